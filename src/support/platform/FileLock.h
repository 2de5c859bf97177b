#pragma once

#include <string>

namespace wh::platform {

// A whole-file advisory lock, never waiting: the convention that the lock-out files and the table
// opens share with other programs on the machine. On Linux it is flock(2); on Windows a LockFileEx
// lock on a byte far beyond any data (kWholeFileLockOffset), so that it never stands in the way of
// reading or writing the file. The lock lives as long as the object; moving passes it on.
class FileLock
{
public:
    enum class Mode { Shared, Exclusive };
    enum class Outcome { Locked, HeldElsewhere, CannotOpen };

    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Opens (creating it when `create` is set) and locks the file. On failure the object stays
    // unlocked and `errorNumber` tells why the file could not be opened.
    Outcome Acquire(const std::string& path, Mode mode, bool create);

    // The byte that stands for the whole file where locks are byte ranges (Windows).
    static constexpr unsigned long long kWholeFileLockOffset = 0x7FFFFFFE00ULL;

    bool IsLocked() const { return m_fd >= 0; }
    // Whether the file is open for writing (not only for reading, see ReadOnlyReason).
    bool IsWritable() const { return m_fd >= 0 && m_readOnlyReason == 0; }
    int Descriptor() const { return m_fd; }
    int ErrorNumber() const { return m_errorNumber; }
    // Why the file was opened for reading only (EACCES, EROFS); 0 when it is open for writing.
    int ReadOnlyReason() const { return m_readOnlyReason; }
    void Release();

private:
    int m_fd = -1;
    int m_errorNumber = 0;
    int m_readOnlyReason = 0;
};

} // namespace wh::platform
