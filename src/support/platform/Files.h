#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

// Files, folders and byte-range locks as the engines use them, one interface for both systems.
// Files are small integer descriptors on both (on Windows a C runtime descriptor over a handle that
// this layer opened with share modes of its own), paths are UTF-8, and failures return -1 (or
// false) with the reason in errno, so that messages end in SystemErrorText(errno) everywhere.
namespace wh::platform {

enum OpenFlags : unsigned {
    kReadOnly = 0,
    kWriteOnly = 1,
    kReadWrite = 2,
    kCreate = 4, // make the file when it is missing
    kExclusive = 8, // with kCreate: fail with EEXIST when it exists
    kTruncate = 16,
    kNoFollow = 32, // refuse a symbolic link in the last component (ELOOP)
    kNonBlock = 64, // a FIFO or device does not hang the open
};

// Opens a file, never inherited by child processes. Other processes may read, write, rename and
// delete the file while it is open, as on Linux. Linux: open(2) with O_CLOEXEC; `mode` is the
// permission of a new file, less the umask. Windows: CreateFileW sharing reading, writing and
// deletion, under a C runtime descriptor; a new file whose `mode` allows no writing is read-only.
int OpenFile(const std::string& path, unsigned flags, unsigned mode = 0644);
int CloseFile(int fd);
long long ReadSome(int fd, void* data, std::size_t size);
long long WriteSome(int fd, const void* data, std::size_t size);
long long ReadAt(int fd, void* data, std::size_t size, std::uint64_t offset);
long long WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset);
// Writes everything (retrying short writes and interruptions); false with errno on failure.
bool WriteAll(int fd, const void* data, std::size_t size);
int SyncFile(int fd); // the file's data to the disk: fsync(2); Windows: FlushFileBuffers
// A hint that the file is read once from start to end: posix_fadvise(2); Windows: nothing, the
// cache manager notices such reads by itself.
void AdviseSequentialRead(int fd);
int ResizeFile(int fd, std::uint64_t size);
// Cuts (or extends) the file that `path` names to `size` bytes without keeping it open; false with
// errno. Linux: truncate(2); Windows: a handle opened for writing with every share mode.
bool ResizeFileAt(const std::string& path, std::uint64_t size);

// A one-byte lock at `offset` of an open file, held by that descriptor (not the process): other
// descriptors, in this process or another, conflict with it. `wait` blocks until it is granted;
// without it a conflict returns false with errno EWOULDBLOCK. Offsets far beyond any data are used,
// so that the locks never stand in the way of reading or writing the file itself. Linux:
// open-file-description locks (F_OFD_SETLK); Windows: LockFileEx on the descriptor's handle.
bool LockByte(int fd, std::uint64_t offset, bool exclusive, bool wait);
void UnlockByte(int fd, std::uint64_t offset);

// The whole-file lock that other programs on the machine take too (flock(2) on Linux; on Windows a
// lock on one byte far beyond any data, see FileLock). False with errno EWOULDBLOCK when another
// descriptor holds a conflicting one and `wait` is not set.
bool LockWholeFile(int fd, bool exclusive, bool wait);

// Opens and locks a folder (not a link to one) so that no other process removes it while it is
// used: -1 with errno EWOULDBLOCK when another process holds it (`wait` waits instead), ENOENT when
// it went before the lock was taken. Linux: flock(2) on the folder; Windows: a handle that shares
// no deletion, which the holder must close before it removes the folder itself.
int LockFolder(const std::string& folder, bool wait);
#ifdef _WIN32
constexpr bool kFolderLockKeepsOwnerOut = true;
#else
constexpr bool kFolderLockKeepsOwnerOut = false;
#endif
// A new folder from a pattern ending in XXXXXX (replaced in place). Linux: mkdtemp(3), private to
// the user (0700); Windows: a random name made with CreateDirectoryW, with the rights of the folder
// it is in (the user's temporary folder is the user's own).
bool MakeUniqueFolder(std::string& pattern);

enum class EntryKind { Missing, File, Folder, Link, Other };

struct EntryInfo
{
    EntryKind kind = EntryKind::Missing;
    std::uint64_t size = 0;
    unsigned permissions = 0; // rwx bits for owner, group and others (Windows: 0444 or 0666, folders + 0111)
    unsigned owner = 0; // the user id (Windows: 0)
    unsigned group = 0; // the group id (Windows: 0)
    unsigned links = 1; // how many names the file has
    std::uint64_t device = 0; // with `node`: the same file under two names has the same pair
    std::uint64_t node = 0;
    std::time_t modified = 0;
};

// What `path` is; follows a link in the last component unless `followLinks` is false. False with
// errno when it cannot be asked (ENOENT when it does not exist). Linux: stat(2) or lstat(2).
// Windows: the handle's file information; a reparse point (symbolic link, junction) not followed is
// a Link, `device` is the volume's serial number and `node` the file index.
bool Stat(const std::string& path, EntryInfo& info, bool followLinks = true);
bool StatOpen(int fd, EntryInfo& info);
EntryKind KindOf(const std::string& path, bool followLinks = true); // Missing when it cannot be asked
// The names in a folder, without "." and ".."; false with errno when it cannot be read.
// Linux: readdir(3); Windows: FindFirstFileW and FindNextFileW, the names in UTF-8.
bool ListFolder(const std::string& folder, std::vector<std::string>& names);
// False with errno (EEXIST when it exists). Windows: `mode` is not used; the folder takes the rights
// of its parent.
bool MakeFolder(const std::string& path, unsigned mode = 0755);
// False with errno. Linux: unlink(2). Windows: the file first goes to a name of its own beside it,
// so that its name is free at once even while another handle has it open (Windows keeps the name
// of a removed file until the last handle closes); a read-only file goes too, as on Linux.
bool RemoveFile(const std::string& path);
bool RemoveFolder(const std::string& path); // an empty folder; false with errno (rmdir(2), RemoveDirectoryW)
// Removes a file, or a folder with everything below it; links are removed, never followed. A path
// that is not there is no failure. Stops at the first entry that cannot be removed, false with
// its errno.
bool RemoveTree(const std::string& path);
// Gives `to` the content of `from`, replacing `to` when it exists; on Windows also when another
// process holds `to` open, retrying a moment while a virus scanner or indexer has it.
bool RenameReplacing(const std::string& from, const std::string& to);
bool HardLink(const std::string& existing, const std::string& newName); // false with errno (link, CreateHardLinkW)
// The absolute path with links and "." / ".." resolved; false with errno. Linux: realpath(3).
// Windows: GetFinalPathNameByHandleW, without its "\\?\" prefix ("C:\x", "\\server\share\x").
bool RealPath(const std::string& path, std::string& resolved);
// Whether this process may write the file, or create files in the folder. Linux: access(2) W_OK.
// Windows: only a file's read-only attribute says no (a folder's never keeps files out).
bool MayWrite(const std::string& path);
// Gives an open file the owner, group and permissions of `original` and checks that they took
// (some file systems accept a change without making it). Windows: the read-only attribute only.
bool TakeOwnershipOf(int fd, const EntryInfo& original);
// Sets the time an open file was last changed; the time it was read stays.
bool SetModifiedTime(int fd, std::time_t modified);
// Sets the permission bits (Windows: only whether the file may be written).
bool SetPermissions(const std::string& path, unsigned permissions);
bool SetPermissionsOpen(int fd, unsigned permissions);
// A new empty file from a pattern ending in XXXXXX (replaced in place), open for reading and writing.
// Linux: mkstemp(3), private to the user (0600); Windows: a random name opened with CREATE_NEW.
int MakeUniqueFile(std::string& pattern);

// fopen for a UTF-8 path; never inherited. Windows: _wfopen with "N" (the narrow fopen takes the
// ANSI code page).
std::FILE* OpenStream(const std::string& path, const char* mode);
// The path for the file streams (std::ifstream and the like), from UTF-8 on both systems. Windows:
// through UTF-16, so that letters beyond ASCII reach the system whole.
std::filesystem::path FsPath(const std::string& path);

// The descriptor under a stream, for SyncFile and StatOpen.
int StreamDescriptor(std::FILE* stream);
// Whether standard input is a terminal (someone can answer a question).
bool StandardInputIsTerminal();

// Whether the text is an IPv4 or IPv6 address (as inet_pton reads them, Winsock's on Windows), not
// a host name.
bool IsIpAddress(const std::string& host);

int ProcessId(); // getpid(2); Windows: GetCurrentProcessId
// The local time of `seconds`; false when it cannot be told (localtime_r; Windows: localtime_s).
bool LocalTime(std::time_t seconds, std::tm& local);

// An open descriptor closed at the end of its scope.
class UniqueFile
{
public:
    explicit UniqueFile(int fd = -1)
        : m_fd(fd)
    {
    }
    ~UniqueFile() { Reset(); }
    UniqueFile(UniqueFile&& other) noexcept
        : m_fd(other.Release())
    {
    }
    UniqueFile& operator=(UniqueFile&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    int Get() const { return m_fd; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0) {
            CloseFile(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

} // namespace wh::platform
