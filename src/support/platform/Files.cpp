// The calls of Files.h that are the same on every system, built on the system's own half.
#include "support/platform/Files.h"

#include <cerrno>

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

} // namespace wh::platform
