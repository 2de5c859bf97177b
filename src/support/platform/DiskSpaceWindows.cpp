/*
 * Asks Windows for the bytes free to the calling user on the folder's volume, with the UTF-8 path
 * widened to UTF-16 first.
 */
#include "support/platform/DiskSpace.h"

#include "support/Errors.h"
#include "support/platform/WindowsText.h"

namespace wh::platform {

std::uint64_t FreeBytes(const std::string& folder)
{
    ULARGE_INTEGER available = {};
    if (!::GetDiskFreeSpaceExW(windows::Wide(folder).c_str(), &available, nullptr, nullptr)) {
        // The Windows error is read at once, before any later call can replace it.
        const int err = windows::ErrnoOf(::GetLastError());
        throw FileError("Cannot read the free space of " + folder + ": " + SystemErrorText(err));
    }
    return available.QuadPart;
}

} // namespace wh::platform
