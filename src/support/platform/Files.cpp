// The calls of Files.h that are the same on every system, built on the system's own half.
#include "support/platform/Files.h"

#include <cerrno>

#include "support/platform/Paths.h"

namespace wh::platform {

bool WriteAll(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const long long n = WriteSome(fd, bytes + done, size - done);
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

EntryKind KindOf(const std::string& path, bool followLinks)
{
    EntryInfo info;
    return Stat(path, info, followLinks) ? info.kind : EntryKind::Missing;
}

bool RemoveTree(const std::string& path)
{
    EntryInfo info;
    if (!Stat(path, info, false)) {
        return errno == ENOENT;
    }
    // Entries that another process removes meanwhile are gone all the same.
    if (info.kind == EntryKind::Folder) {
        std::vector<std::string> names;
        if (!ListFolder(path, names)) {
            return errno == ENOENT;
        }
        for (const std::string& name : names) {
            if (!RemoveTree(JoinPath(path, name))) {
                return false;
            }
        }
        return RemoveFolder(path) || errno == ENOENT;
    }
    if (RemoveFile(path) || errno == ENOENT) {
        return true;
    }
    // A link to a folder is a folder entry on Windows, removed as one; on Linux it is a file, and
    // the first error stands.
    const int fileError = errno;
    if (info.kind == EntryKind::Link && RemoveFolder(path)) {
        return true;
    }
    errno = fileError;
    return false;
}

} // namespace wh::platform
