/*
 * Decides whether a file is a classic ZIP archive on one disk with no gap anywhere. It reads at
 * most the last 65,557 bytes (the end record plus its longest comment) and finds the end record
 * there. It then reads the central directory that the record points to. Finally it walks the local
 * headers in offset order: each member must start where the previous one ended, and the last must
 * end where the directory starts. Any failed read, wrong signature or mismatch returns false.
 */
#include "server/api/ZipCheck.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace wh::server {
namespace {

// The file descriptor of an archive while it is checked.
class OpenFile
{
public:
    explicit OpenFile(int fd)
        : m_fd(fd)
    {
    }
    ~OpenFile()
    {
        // A negative descriptor, which a failed open gives, is not closed.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

std::uint32_t Le16(const unsigned char* p)
{
    return p[0] | (p[1] << 8);
}

std::uint32_t Le32(const unsigned char* p)
{
    // The top byte is cast before the shift so that a value of 0x80 or more does not shift into
    // the sign bit of int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

} // namespace

bool LooksLikeZip(const std::string& path, std::size_t size)
{
    constexpr std::size_t kEndRecord = 22;
    // Fewer than 22 bytes cannot hold an end record, and the 32-bit offsets of the classic format
    // cannot reach past 4 GiB - 1.
    if (size < kEndRecord || size > 0xFFFFFFFFu) {
        return false;
    }
    OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Fd() < 0) {
        return false;
    }
    // Only a read of exactly length bytes counts as success.
    const auto readAt = [&](std::string& into, std::size_t length, std::size_t offset) {
        into.assign(length, '\0');
        return ::pread(file.Fd(), into.data(), length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    };
    const std::size_t tailSize = std::min<std::size_t>(size, kEndRecord + 65535);
    std::string tail;
    if (!readAt(tail, tailSize, size - tailSize)) {
        return false;
    }
    // The end record: the last one whose comment reaches exactly to the end of the file.
    std::size_t end = std::string::npos;
    // Walks i down from tailSize - 22 to 0. For a 100-byte file the whole file is the tail, and a
    // record at i = 78 with an empty comment fits, since 78 + 22 + 0 = 100.
    for (std::size_t i = tailSize - kEndRecord + 1; i-- > 0;) {
        const auto* p = reinterpret_cast<const unsigned char*>(tail.data() + i);
        if (Le32(p) == 0x06054b50 && i + kEndRecord + Le16(p + 20) == tailSize) {
            end = i;
            break;
        }
    }
    if (end == std::string::npos) {
        return false;
    }
    const auto* record = reinterpret_cast<const unsigned char*>(tail.data() + end);
    const std::size_t endOffset = size - tailSize + end;
    const std::uint32_t entries = Le16(record + 10);
    const std::uint32_t directorySize = Le32(record + 12);
    const std::uint32_t directoryOffset = Le32(record + 16);
    // Both disk numbers must be 0 and this disk's entry count must equal the total. The directory
    // must also end exactly where the record begins.
    if (Le16(record + 4) != 0 || Le16(record + 6) != 0 || Le16(record + 8) != entries
        || static_cast<std::size_t>(directoryOffset) + directorySize != endOffset) {
        return false;
    }
    std::string directory;
    if (!readAt(directory, directorySize, directoryOffset)) {
        return false;
    }
    struct Member
    {
        std::uint32_t offset;
        std::uint32_t compressedSize;
        bool descriptor;
    };
    std::vector<Member> members;
    std::size_t at = 0;
    // With zero entries the directory is empty and must start at byte 0, so a file of only the end
    // record and its comment passes.
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (at + 46 > directory.size()) {
            return false;
        }
        const auto* entry = reinterpret_cast<const unsigned char*>(directory.data() + at);
        if (Le32(entry) != 0x02014b50) {
            return false;
        }
        // Takes the local header offset, the compressed size and flag bit 3, which marks a data
        // descriptor after the data.
        members.push_back({ Le32(entry + 42), Le32(entry + 20), (Le16(entry + 8) & 8) != 0 });
        at += 46 + Le16(entry + 28) + Le16(entry + 30) + Le16(entry + 32);
    }
    if (at != directory.size()) {
        return false;
    }
    // Two entries with one offset fail below, since the second finds expected already past it.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.offset < b.offset; });
    std::size_t expected = 0;
    std::string header;
    for (const Member& member : members) {
        if (member.offset != expected || !readAt(header, 30, member.offset)) {
            return false;
        }
        const auto* local = reinterpret_cast<const unsigned char*>(header.data());
        if (Le32(local) != 0x04034b50) {
            return false;
        }
        expected = static_cast<std::size_t>(member.offset) + 30 + Le16(local + 26) + Le16(local + 28)
            + member.compressedSize;
        if (member.descriptor) {
            std::string signature;
            if (!readAt(signature, 4, expected)) {
                return false;
            }
            // A descriptor with its optional signature takes 16 bytes, and one without takes 12.
            expected += Le32(reinterpret_cast<const unsigned char*>(signature.data())) == 0x08074b50 ? 16 : 12;
        }
        if (expected > directoryOffset) {
            return false;
        }
    }
    return expected == directoryOffset;
}

} // namespace wh::server
