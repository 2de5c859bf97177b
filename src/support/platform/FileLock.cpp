/*
 * Implements FileLock over the descriptor calls of Files.h. Acquire opens the file, falling back
 * to read-only when writing to an existing file is refused, then takes the whole-file lock without
 * waiting. The object owns the descriptor, and closing it in Release, the destructor or a move
 * assignment drops the lock.
 */
#include "support/platform/FileLock.h"

#include <cerrno>
#include <utility>

#include "support/platform/Files.h"

namespace wh::platform {

// The source is left with -1, so its destructor closes nothing and the lock passes over whole.
FileLock::FileLock(FileLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_errorNumber(other.m_errorNumber)
    , m_readOnlyReason(other.m_readOnlyReason)
{
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        // Any lock this object held is dropped before it takes the other's.
        Release();
        m_fd = std::exchange(other.m_fd, -1);
        m_errorNumber = other.m_errorNumber;
        m_readOnlyReason = other.m_readOnlyReason;
    }
    return *this;
}

FileLock::~FileLock()
{
    Release();
}

FileLock::Outcome FileLock::Acquire(const std::string& path, Mode mode, bool create)
{
    // Releasing first means a failed attempt leaves the object unlocked rather than still holding
    // an earlier lock.
    Release();
    m_readOnlyReason = 0;
    int fd = OpenFile(path, kReadWrite | (create ? kCreate : kReadOnly), 0644);
    if (fd < 0 && !create && (errno == EACCES || errno == EROFS)) {
        const int refused = errno;
        fd = OpenFile(path, kReadOnly); // a read-only file can still carry a lock
        m_readOnlyReason = fd >= 0 ? refused : 0;
    }
    if (fd < 0) {
        m_errorNumber = errno;
        return Outcome::CannotOpen;
    }
    if (!LockWholeFile(fd, mode == Mode::Exclusive, false)) {
        // errno is saved before closing, so the close cannot change the reason reported.
        m_errorNumber = errno;
        CloseFile(fd);
        return m_errorNumber == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::CannotOpen;
    }
    m_fd = fd;
    m_errorNumber = 0;
    return Outcome::Locked;
}

void FileLock::Release()
{
    if (m_fd >= 0) {
        CloseFile(m_fd); // closing the file drops its lock
        m_fd = -1;
    }
}

} // namespace wh::platform
