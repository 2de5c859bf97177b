/*
 * Stages request bodies: RequestBody collects each arriving chunk, in memory for JSON or in an
 * UploadFile that it creates on the first chunk, and counts anything beyond its limit without
 * keeping it. An UploadFile is a mkstemp file in the incoming folder, held under flock for its
 * whole life and unlinked by its destructor unless MoveTo renamed it. RemoveLeftUploads, run at
 * startup, deletes upload files whose lock no process holds. The order a handler relies on is
 * Append for each chunk, Check, then File(), which fsyncs, before MoveTo.
 */
#include "server/api/UploadStaging.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/http/RequestError.h"

namespace wh::server {
namespace {

namespace fs = std::filesystem;

// The name of an unfinished upload in the incoming folder: the prefix and six letters or digits.
constexpr std::string_view kUploadPrefix = "upload-";

// "upload-" plus six letters or digits, 13 characters in all, e.g. "upload-a1B2c3", the shape
// mkstemp's "XXXXXX" produces.
bool IsUploadName(std::string_view name)
{
    return name.size() == kUploadPrefix.size() + 6 && name.starts_with(kUploadPrefix)
        && std::all_of(name.begin() + kUploadPrefix.size(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Whether `fd` is the file that `path` names.
bool IsNamedBy(int fd, const std::string& path)
{
    struct stat held
    {
    };
    struct stat named
    {
    };
    // lstat does not follow a symlink, so a link at `path` pointing to the open file does not
    // count as naming it.
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev
        && held.st_ino == named.st_ino;
}

} // namespace

UploadFile::UploadFile(const std::string& folder)
{
    fs::create_directories(folder);
    while (true) {
        std::string pattern = folder + "/" + std::string(kUploadPrefix) + "XXXXXX";
        // mkstemp replaces the "XXXXXX" in `pattern` in place, which then holds the real file
        // name.
        m_fd = ::mkstemp(pattern.data());
        if (m_fd < 0) {
            throw std::runtime_error("cannot create a file in " + folder + ": " + std::strerror(errno));
        }
        if (::flock(m_fd, LOCK_EX) != 0) {
            const int error = errno;
            ::unlink(pattern.c_str());
            ::close(m_fd);
            throw std::runtime_error("cannot lock the upload file " + pattern + ": " + std::strerror(error));
        }
        // A server starting this very moment may have taken the new file for a left-over one
        // and removed it before the lock was in place: then take another.
        if (IsNamedBy(m_fd, pattern)) {
            m_path = pattern;
            break;
        }
        ::close(m_fd);
    }
}

// Unlinking before close keeps the lock in place while the name is removed, so RemoveLeftUploads
// never sees an unlocked upload file.
UploadFile::~UploadFile()
{
    // Removed while still locked; the lock goes with the descriptor.
    if (!m_moved) {
        ::unlink(m_path.c_str());
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// Loops over partial writes and retries EINTR; a zero-byte write counts as failure. m_size counts
// only bytes written, and is what LooksLikeZip is given.
bool UploadFile::Write(const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(m_fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
        m_size += static_cast<std::size_t>(n);
    }
    return true;
}

// The fsync runs until it succeeds once; later calls return the cached success without syncing
// again.
bool UploadFile::Finish()
{
    if (!m_synced) {
        m_synced = ::fsync(m_fd) == 0;
    }
    return m_synced;
}

void UploadFile::MoveTo(const std::string& target)
{
    // fs::rename throws on failure, leaving m_moved false so the destructor still removes the
    // staged file.
    fs::rename(m_path, target);
    m_moved = true;
}

void RemoveLeftUploads(const std::string& folder)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        // A missing incoming folder is normal before the first upload and is not logged.
        if (error != std::errc::no_such_file_or_directory) {
            std::cerr << "warehouse-server: cannot look for unfinished uploads in " << folder << ": " << error.message()
                      << std::endl;
        }
        return;
    }
    int removed = 0;
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!IsUploadName(name)) {
            continue;
        }
        const std::string path = entry.path().string();
        // O_NOFOLLOW refuses a symlink and O_NONBLOCK keeps a FIFO from blocking the open.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue; // gone meanwhile, or no plain file
        }
        struct stat info
        {
        };
        // The non-blocking lock fails while a live process holds the file, which is then left
        // alone; the identity check makes sure the name still points at the file that was locked
        // before it is removed.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
            && IsNamedBy(fd, path)) {
            if (::unlink(path.c_str()) == 0) {
                ++removed;
            } else if (errno != ENOENT) {
                std::cerr << "warehouse-server: cannot remove the unfinished upload " << path << ": "
                          << std::strerror(errno) << std::endl;
            }
        }
        ::close(fd);
    }
    if (removed > 0) {
        std::cerr << "warehouse-server: removed " << removed << " unfinished upload" << (removed == 1 ? "" : "s")
                  << " left in " << folder << std::endl;
    }
}

// A None body gets limit 0, so its first byte already counts as overflow.
RequestBody::RequestBody(Kind kind, std::uint64_t limit, std::string tempDir)
    : m_kind(kind)
    , m_limit(kind == Kind::None ? 0 : limit)
    , m_tempDir(std::move(tempDir))
{
}

RequestBody::~RequestBody() = default;

void RequestBody::Append(const char* data, std::size_t length)
{
    // Once over the limit, every later chunk is only counted. Example: limit 1,048,576 with
    // 1,048,000 received and a 1,000-byte chunk gives 1,049,000, so those 1,000 bytes become
    // overflow and none of the chunk is kept.
    if (m_overflow > 0 || m_received + length > m_limit) {
        m_overflow += length;
        m_file.reset(); // what came so far will never be used
        return;
    }
    m_received += length;
    if (m_kind == Kind::Text) {
        m_text.append(data, length);
        return;
    }
    // After a write failure the rest is dropped but still counted in m_received; Check reports the
    // failure.
    if (!m_writeError.empty()) {
        return;
    }
    try {
        if (!m_file) {
            m_file = std::make_unique<UploadFile>(m_tempDir);
        }
        if (!m_file->Write(data, length)) {
            m_writeError = "cannot store an upload in " + m_file->Path() + ": " + std::strerror(errno);
        }
    } catch (const std::exception& error) {
        m_writeError = error.what();
    }
}

// Overflow becomes 413 with the message matching the kind; a write failure becomes a
// runtime_error, which Finish turns into a 500.
void RequestBody::Check() const
{
    if (m_overflow > 0) {
        throw RequestError(413,
                           (m_kind == Kind::File ? "The archive is larger than " : "The request body is larger than ")
                               + std::to_string(m_limit) + " bytes");
    }
    if (!m_writeError.empty()) {
        throw std::runtime_error(m_writeError);
    }
}

// An empty archive body still gets an (empty) file here, so a handler always has a path; the fsync
// is done before the file is handed out.
UploadFile& RequestBody::File()
{
    if (!m_file) {
        m_file = std::make_unique<UploadFile>(m_tempDir); // an empty body
    }
    if (!m_file->Finish()) {
        throw std::runtime_error("cannot store an upload in " + m_file->Path());
    }
    return *m_file;
}

} // namespace wh::server
