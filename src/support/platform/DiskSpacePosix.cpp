/*
 * Asks statvfs about the file system holding the folder and turns its count of blocks free to
 * unprivileged users into bytes.
 */
#include "support/platform/DiskSpace.h"

#include "support/Errors.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace wh::platform {

std::uint64_t FreeBytes(const std::string& folder)
{
    struct statvfs info = {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        const int err = errno;
        throw FileError("Cannot read the free space of " + folder + ": " + SystemErrorText(err));
    }
    // Counted in f_frsize-sized blocks: 1000 free blocks of 4096 bytes give 4,096,000.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

} // namespace wh::platform
