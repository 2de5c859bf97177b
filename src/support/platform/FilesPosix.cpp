/*
 * Implements the Linux half of Files.h as thin wrappers over POSIX calls. Each failure returns -1
 * or false and leaves the call's errno in place. Reads, writes and locks retry when a signal
 * interrupts them. Stat and StatOpen share one conversion from struct stat. Locks come in three
 * kinds: flock for whole files and folders, and open-file-description locks for single bytes.
 */
#include "support/platform/Files.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wh::platform {

int OpenFile(const std::string& path, unsigned flags, unsigned mode)
{
    int osFlags = O_CLOEXEC;
    // kReadWrite is tested first, so flags 3 (both bits) give O_RDWR; with neither bit set
    // (kReadOnly is 0) the file opens for reading.
    osFlags |= (flags & kReadWrite) ? O_RDWR : (flags & kWriteOnly) ? O_WRONLY : O_RDONLY;
    osFlags |= (flags & kCreate) ? O_CREAT : 0;
    osFlags |= (flags & kExclusive) ? O_EXCL : 0;
    osFlags |= (flags & kTruncate) ? O_TRUNC : 0;
    osFlags |= (flags & kNoFollow) ? O_NOFOLLOW : 0;
    osFlags |= (flags & kNonBlock) ? O_NONBLOCK : 0;
    // The mode matters only when O_CREAT makes the file, and the umask still removes bits from it.
    return ::open(path.c_str(), osFlags, static_cast<mode_t>(mode));
}

int CloseFile(int fd)
{
    return ::close(fd);
}

long long ReadSome(int fd, void* data, std::size_t size)
{
    long long got;
    do {
        // Retried on EINTR so a signal is never reported as a failure; a short count is returned
        // as it is, and 0 means end of file.
        got = ::read(fd, data, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

long long WriteSome(int fd, const void* data, std::size_t size)
{
    long long written;
    do {
        // A short write is returned as it is; WriteAll loops over it, and a 0 is treated there as
        // EIO.
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    return written;
}

long long ReadAt(int fd, void* data, std::size_t size, std::uint64_t offset)
{
    long long got;
    do {
        // pread leaves the descriptor's own file position untouched, so readers at different
        // offsets do not disturb each other.
        got = ::pread(fd, data, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

long long WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset)
{
    long long written;
    do {
        written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    } while (written < 0 && errno == EINTR);
    return written;
}

int SyncFile(int fd)
{
    return ::fsync(fd);
}

// Offset 0 with length 0 covers the whole file; the result is not checked, as it is only a hint.
void AdviseSequentialRead(int fd)
{
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

int ResizeFile(int fd, std::uint64_t size)
{
    // A size beyond the end extends the file, and the new bytes read as zeros.
    return ::ftruncate(fd, static_cast<off_t>(size));
}

bool ResizeFileAt(const std::string& path, std::uint64_t size)
{
    return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

bool LockWholeFile(int fd, bool exclusive, bool wait)
{
    // Without `wait`, LOCK_NB turns a conflict into an immediate failure with EWOULDBLOCK.
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    int result;
    // The loop retries only EINTR, so a waiting lock interrupted by a signal starts waiting again.
    while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) { }
    return result == 0;
}

int LockFolder(const std::string& folder, bool wait)
{
    // O_DIRECTORY refuses anything that is not a folder, and O_NOFOLLOW refuses a link in the last
    // component; reading is enough for flock.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info = {};
    // errno is saved across close so the caller sees why the lock or fstat failed, not a close
    // error.
    if (!LockWholeFile(fd, true, wait) || ::fstat(fd, &info) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // A link count of 0 means the folder was removed between the open and the lock, for instance
    // while this call waited, so the lock guards nothing and ENOENT is reported.
    if (info.st_nlink == 0) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

bool MakeUniqueFolder(std::string& pattern)
{
    // mkdtemp writes the six random characters into the string's own buffer, so `pattern` names
    // the new folder afterwards.
    return ::mkdtemp(pattern.data()) != nullptr;
}

bool LockByte(int fd, std::uint64_t offset, bool exclusive, bool wait)
{
    // Open-file-description locks: owned by the descriptor, like the Windows handle's locks, not
    // by the process as classic POSIX record locks are.
    struct flock lock = {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    // A length of 1 locks the one byte at `offset`; locks at different offsets never conflict.
    lock.l_len = 1;
    int result;
    while ((result = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock)) != 0 && errno == EINTR) { }
    // A conflict may come back as EACCES or EAGAIN, so both become EWOULDBLOCK, the one value
    // callers test, as with LockWholeFile.
    if (result != 0 && (errno == EACCES || errno == EAGAIN)) {
        errno = EWOULDBLOCK;
    }
    return result == 0;
}

// The unlock's result is not looked at; no caller gets an error from UnlockByte.
void UnlockByte(int fd, std::uint64_t offset)
{
    struct flock lock = {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &lock);
}

namespace {

void Fill(const struct stat& st, EntryInfo& info)
{
    // A FIFO, device or socket becomes Other; Link appears only from lstat, since stat follows the
    // link.
    info.kind = S_ISREG(st.st_mode) ? EntryKind::File
        : S_ISDIR(st.st_mode)       ? EntryKind::Folder
        : S_ISLNK(st.st_mode)       ? EntryKind::Link
                                    : EntryKind::Other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    // 07777 keeps the permission, set-id and sticky bits and drops the file-type bits.
    info.permissions = st.st_mode & 07777;
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.links = static_cast<unsigned>(st.st_nlink);
    info.device = st.st_dev;
    info.node = st.st_ino;
    info.modified = st.st_mtime;
}

} // namespace

bool Stat(const std::string& path, EntryInfo& info, bool followLinks)
{
    struct stat st = {};
    // The result is reset first, so on failure the caller holds defaults with kind Missing, not
    // stale fields.
    info = EntryInfo();
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        return false;
    }
    Fill(st, info);
    return true;
}

bool StatOpen(int fd, EntryInfo& info)
{
    struct stat st = {};
    info = EntryInfo();
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    Fill(st, info);
    return true;
}

bool ListFolder(const std::string& folder, std::vector<std::string>& names)
{
    names.clear();
    // An empty folder name means the current folder; the unique_ptr closes the stream on every
    // return.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir);
    if (!dir) {
        return false;
    }
    // readdir returns null both at the end and on an error, so errno is cleared before the loop
    // and checked after it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return errno == 0;
}

bool MakeFolder(const std::string& path, unsigned mode)
{
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool RemoveFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

bool RemoveFolder(const std::string& path)
{
    return ::rmdir(path.c_str()) == 0;
}

bool RenameReplacing(const std::string& from, const std::string& to)
{
    // rename replaces an existing `to` in one step; it fails with EXDEV when the two names lie on
    // different file systems.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool HardLink(const std::string& existing, const std::string& newName)
{
    return ::link(existing.c_str(), newName.c_str()) == 0;
}

bool RealPath(const std::string& path, std::string& resolved)
{
    // realpath writes at most PATH_MAX bytes, so a buffer of that size holds any result.
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) {
        return false;
    }
    resolved = buffer;
    return true;
}

bool MayWrite(const std::string& path)
{
    return ::access(path.c_str(), W_OK) == 0;
}

bool TakeOwnershipOf(int fd, const EntryInfo& original)
{
    // The owner goes first, as a change of owner clears set-id bits that the mode then restores.
    struct stat made = {};
    // Reading the file back with fstat shows whether the owner, group and mode really took; any
    // difference makes the result false.
    return ::fchown(fd, original.owner, original.group) == 0 && ::fchmod(fd, original.permissions & 07777) == 0
        && ::fstat(fd, &made) == 0 && made.st_uid == original.owner && made.st_gid == original.group
        && (made.st_mode & 07777) == (original.permissions & 07777);
}

bool SetModifiedTime(int fd, std::time_t modified)
{
    // The first entry, the access time, is UTIME_OMIT and left as it is; the second sets the
    // modification time in whole seconds.
    const struct timespec times[2] = { { 0, UTIME_OMIT }, { modified, 0 } };
    return ::futimens(fd, times) == 0;
}

bool SetPermissions(const std::string& path, unsigned permissions)
{
    return ::chmod(path.c_str(), static_cast<mode_t>(permissions)) == 0;
}

bool SetPermissionsOpen(int fd, unsigned permissions)
{
    return ::fchmod(fd, static_cast<mode_t>(permissions)) == 0;
}

int MakeUniqueFile(std::string& pattern)
{
    // mkstemp creates the file with mode 0600, open for reading and writing, and fills in the
    // XXXXXX in place.
    const int fd = ::mkstemp(pattern.data());
    // mkstemp sets no close-on-exec flag, so it is added once the file exists.
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
}

std::FILE* OpenStream(const std::string& path, const char* mode)
{
    // On Linux a UTF-8 path is already the byte string the system takes, so it goes to fopen
    // unchanged.
    return std::fopen(path.c_str(), mode);
}

std::filesystem::path FsPath(const std::string& path)
{
    // The path is built directly from the bytes, which are the native form here.
    return std::filesystem::path(path);
}

int StreamDescriptor(std::FILE* stream)
{
    return ::fileno(stream);
}

bool StandardInputIsTerminal()
{
    return ::isatty(STDIN_FILENO) != 0;
}

bool IsIpAddress(const std::string& host)
{
    // The buffer is sized for in6_addr, the larger of the two address forms, so one buffer serves
    // both attempts; inet_pton returns 1 only when the whole text parses.
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

int ProcessId()
{
    return static_cast<int>(::getpid());
}

bool LocalTime(std::time_t seconds, std::tm& local)
{
    // localtime_r fills the caller's tm instead of a shared static one, so calls from several
    // threads do not overwrite each other.
    return ::localtime_r(&seconds, &local) != nullptr;
}

} // namespace wh::platform
