#include "upload/ClaimLockOut.h"

#include "support/platform/Files.h"
#include "support/platform/Paths.h"

namespace wh::upload {

ClaimLockOut::~ClaimLockOut()
{
    ReleaseClaimLockOut();
}

bool ClaimLockOut::AcquireClaimLockOut(const std::string& claimFolder)
{
    ReleaseClaimLockOut();
    m_path = platform::ResolveNoCase(claimFolder, "LockOut.txt");
    const int fd = platform::OpenFile(m_path, platform::kReadWrite | platform::kCreate | platform::kNoFollow, 0666);
    if (fd < 0) {
        return false;
    }
    // Truncating before the lock is ours would empty a file the product is using.
    if (!platform::LockWholeFile(fd, true, false) || platform::ResizeFile(fd, 0) != 0) {
        platform::CloseFile(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void ClaimLockOut::ReleaseClaimLockOut()
{
    if (m_fd >= 0) {
        // Removed while still locked, so nobody takes a file that is about to vanish.
        platform::RemoveFile(m_path);
        platform::CloseFile(m_fd);
        m_fd = -1;
        return;
    }
    if (m_path.empty()) {
        return;
    }
    // A file left behind closed is removed; one that another program holds under its lock stays.
    const int fd = platform::OpenFile(m_path, platform::kReadOnly | platform::kNoFollow);
    if (fd < 0) {
        return;
    }
    if (platform::LockWholeFile(fd, true, false)) {
        platform::RemoveFile(m_path);
    }
    platform::CloseFile(fd);
}

} // namespace wh::upload
