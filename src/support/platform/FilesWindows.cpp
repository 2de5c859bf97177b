/*
 * Maps the POSIX-style file interface (int descriptors, errno, mode bits) onto Win32 handles. Each
 * routine turns its UTF-8 path into UTF-16 with Wide before the Win32 call, and most failures set
 * errno through ErrnoOf, often by way of Failed, so callers test errno as they would on Linux.
 * OpenFile and LockFolder wrap a CreateFileW handle in a CRT descriptor with _open_osfhandle, and
 * the I/O and lock routines turn the descriptor back into a handle with HandleOf. Opens share
 * reading, writing and deletion. Removal, rename and permission changes clear or set the read-only
 * attribute so that Linux rules about who may delete or replace a file still hold.
 */
#include "support/platform/Files.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/platform/FileLock.h"
#include "support/platform/WindowsText.h"

namespace wh::platform {
namespace windows {

// Converts in two passes: the first call, with no buffer, returns the number of UTF-16 units
// needed, and the second fills a string of exactly that size. Empty input returns at once, so no
// call is made with a length of zero.
std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty()) {
        return {};
    }
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

// Same two-pass scheme as Wide in the other direction: measure the UTF-8 byte count, then fill.
std::string Utf8(const std::wstring& wide)
{
    if (wide.empty()) {
        return {};
    }
    const int length
        = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr,
                          nullptr);
    return utf8;
}

// Several Win32 codes fold into one errno value: every kind of missing path becomes ENOENT, and
// sharing or privilege refusals become EACCES. Any code not listed becomes EIO, so callers never
// see errno left at zero after a failure.
int ErrnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EACCES;
    // Lock conflicts read as EWOULDBLOCK, as a non-waiting POSIX lock reports them.
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
        return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    default:
        return EIO;
    }
}

// Returns only the final component, with the case the file system stored, taken from the first
// match. Empty when nothing matches, which the caller treats as "keep the spelling given".
std::string StoredName(const std::string& path)
{
    WIN32_FIND_DATAW entry = {};
    HANDLE find = ::FindFirstFileW(Wide(path).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        return {};
    }
    ::FindClose(find);
    return Utf8(entry.cFileName);
}

// Must run straight after the failing Win32 call, before any other call can overwrite the thread's
// last error. Returning false lets callers write "ok ? true : Failed()".
bool Failed()
{
    errno = ErrnoOf(::GetLastError());
    return false;
}

} // namespace windows

using windows::Failed;
using windows::Wide;

namespace {

// An unknown descriptor gives -1, which becomes INVALID_HANDLE_VALUE, so the following Win32 call
// fails with ERROR_INVALID_HANDLE and errno becomes EBADF.
HANDLE HandleOf(int fd)
{
    const intptr_t handle = ::_get_osfhandle(fd);
    return handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

// Splits a 64-bit offset into the two OVERLAPPED halves; for example, 0x100000005 gives Offset 5
// and OffsetHigh 1.
OVERLAPPED At(std::uint64_t offset)
{
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

// A handle for asking about an entry (no read or write access, folders too).
HANDLE OpenForQuery(const std::string& path, bool followLinks)
{
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Without followLinks the
    // reparse point itself is opened, as lstat would see it.
    return ::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// FILETIME counts 100-nanosecond ticks from its own epoch. Dividing by 10,000,000 gives seconds,
// and subtracting the epoch gap gives Unix time, so 116444736000000000 ticks gives 11644473600
// seconds and then 0. The fraction of a second is dropped.
std::time_t UnixTime(const FILETIME& time)
{
    const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<std::time_t>(ticks / 10000000ULL) - 11644473600LL;
}

// The read-only attribute is the only source of permissions: 0444 or 0666, plus 0111 for folders
// so they read as searchable. A link is reported only when links are not followed. Owner and group
// are always 0. The volume serial and the file index together identify a file as st_dev and st_ino
// do.
void Fill(const BY_HANDLE_FILE_INFORMATION& found, bool followLinks, EntryInfo& info)
{
    const DWORD attributes = found.dwFileAttributes;
    if (!followLinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        info.kind = EntryKind::Link;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        info.kind = EntryKind::Folder;
    } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
        info.kind = EntryKind::Other;
    } else {
        info.kind = EntryKind::File;
    }
    info.size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    info.permissions = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (info.kind == EntryKind::Folder) {
        info.permissions |= 0111;
    }
    info.owner = 0;
    info.group = 0;
    info.links = found.nNumberOfLinks;
    info.device = found.dwVolumeSerialNumber;
    info.node = (static_cast<std::uint64_t>(found.nFileIndexHigh) << 32) | found.nFileIndexLow;
    info.modified = UnixTime(found.ftLastWriteTime);
}

// The same struct that was read is written back, so every attribute but read-only keeps its value.
bool SetReadOnly(HANDLE handle, bool readOnly)
{
    FILE_BASIC_INFO basic = {};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return Failed();
    }
    basic.FileAttributes = readOnly ? (basic.FileAttributes | FILE_ATTRIBUTE_READONLY)
                                    : (basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // An attribute word of zero tells SetFileInformationByHandle to leave the attributes alone, so
    // clearing the last bit would not take effect. FILE_ATTRIBUTE_NORMAL states "no attributes"
    // instead.
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) ? true : Failed();
}

} // namespace

// Creation follows open(2): kCreate with kExclusive gives CREATE_NEW, which fails with EEXIST when
// the name exists; with kTruncate it gives CREATE_ALWAYS; otherwise OPEN_ALWAYS. kTruncate alone
// truncates only an existing file.
int OpenFile(const std::string& path, unsigned flags, unsigned mode)
{
    const bool write = (flags & (kWriteOnly | kReadWrite)) != 0;
    DWORD access = (flags & kReadWrite) ? GENERIC_READ | GENERIC_WRITE
        : (flags & kWriteOnly)          ? GENERIC_WRITE
                                        : GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    if (flags & kCreate) {
        disposition = (flags & kExclusive) ? CREATE_NEW : (flags & kTruncate) ? CREATE_ALWAYS : OPEN_ALWAYS;
    } else if (flags & kTruncate) {
        disposition = TRUNCATE_EXISTING;
    }
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    // Of the mode bits, only the write bits count, and only when creating: 0444 or 0400 makes the
    // new file read-only, and the rest of the mode is ignored.
    if ((flags & kCreate) && (mode & 0222) == 0) {
        attributes = FILE_ATTRIBUTE_READONLY;
    }
    // Shared for reading, writing and deleting, as files are on Linux: the product and the tool
    // open the same tables, and a file may be replaced by rename while someone reads it.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD options = (flags & kNoFollow) ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    HANDLE handle
        = ::CreateFileW(Wide(path).c_str(), access, share, nullptr, disposition, attributes | options, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Failed();
        return -1;
    }
    // The reparse point itself was opened, so a link is refused with ELOOP, as open with
    // O_NOFOLLOW refuses one. If the attributes cannot be read, the open goes ahead.
    if ((flags & kNoFollow) != 0) {
        BY_HANDLE_FILE_INFORMATION found = {};
        if (::GetFileInformationByHandle(handle, &found) && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            ::CloseHandle(handle);
            errno = ELOOP;
            return -1;
        }
    }
    // From here the descriptor owns the handle, and closing the descriptor closes the handle. If
    // wrapping fails, the handle is closed here so it does not leak.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | (write ? 0 : _O_RDONLY));
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

int CloseFile(int fd)
{
    return ::_close(fd);
}

// Reads once at the current position and may return fewer bytes than asked. A pipe whose writer
// has closed (ERROR_BROKEN_PIPE) reads as end of data, 0, as on Linux.
long long ReadSome(int fd, void* data, std::size_t size)
{
    DWORD got = 0;
    if (!::ReadFile(HandleOf(fd), data, static_cast<DWORD>(size), &got, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        Failed();
        return -1;
    }
    return got;
}

// Writes once and may write fewer bytes than asked; the caller loops on the count returned.
long long WriteSome(int fd, const void* data, std::size_t size)
{
    DWORD written = 0;
    if (!::WriteFile(HandleOf(fd), data, static_cast<DWORD>(size), &written, nullptr)) {
        Failed();
        return -1;
    }
    return written;
}

// Reads at an explicit offset. An offset at or past the end gives ERROR_HANDLE_EOF, which becomes
// 0 as pread returns.
long long ReadAt(int fd, void* data, std::size_t size, std::uint64_t offset)
{
    OVERLAPPED where = At(offset);
    DWORD got = 0;
    if (!::ReadFile(HandleOf(fd), data, static_cast<DWORD>(size), &got, &where)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        Failed();
        return -1;
    }
    return got;
}

long long WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset)
{
    OVERLAPPED where = At(offset);
    DWORD written = 0;
    if (!::WriteFile(HandleOf(fd), data, static_cast<DWORD>(size), &written, &where)) {
        Failed();
        return -1;
    }
    return written;
}

// Returns 0 or -1 with errno, as fsync does.
int SyncFile(int fd)
{
    return ::FlushFileBuffers(HandleOf(fd)) ? 0 : (Failed(), -1);
}

void AdviseSequentialRead(int)
{
    // The cache manager notices sequential reads by itself.
}

// Sets the end of file directly, which both shrinks and grows the file, as ftruncate does.
int ResizeFile(int fd, std::uint64_t size)
{
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(HandleOf(fd), FileEndOfFileInfo, &end, sizeof end) ? 0 : (Failed(), -1);
}

bool ResizeFileAt(const std::string& path, std::uint64_t size)
{
    // Windows has no call on a name: through a handle of our own, which shares everything, so
    // that a writer holding the file open (the log's own) does not stand in the way.
    const int fd = OpenFile(path, kWriteOnly);
    if (fd < 0) {
        return false;
    }
    const bool resized = ResizeFile(fd, size) == 0;
    // Saved so that CloseFile cannot overwrite the error from the resize.
    const int err = errno;
    CloseFile(fd);
    errno = err;
    return resized;
}

// Locks the single byte at offset through the handle. Without wait, a conflicting holder makes it
// fail at once with EWOULDBLOCK. UnlockByte must name the same offset to release it.
bool LockByte(int fd, std::uint64_t offset, bool exclusive, bool wait)
{
    OVERLAPPED where = At(offset);
    const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (::LockFileEx(HandleOf(fd), flags, 0, 1, 0, &where)) {
        return true;
    }
    const DWORD error = ::GetLastError();
    // ERROR_IO_PENDING is taken as a conflict too, not as a generic error.
    errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK : windows::ErrnoOf(error);
    return false;
}

void UnlockByte(int fd, std::uint64_t offset)
{
    OVERLAPPED where = At(offset);
    ::UnlockFileEx(HandleOf(fd), 0, 1, 0, &where);
}

// Every party locks the same agreed byte, FileLock::kWholeFileLockOffset, and that byte stands for
// the whole file.
bool LockWholeFile(int fd, bool exclusive, bool wait)
{
    return LockByte(fd, FileLock::kWholeFileLockOffset, exclusive, wait);
}

// Holds the folder open with DELETE access while not sharing deletion, so a second such open, or a
// delete or rename of the folder, is refused until the returned descriptor is closed. With wait it
// retries every 20 ms. A link or a non-folder is refused with ENOTDIR.
int LockFolder(const std::string& folder, bool wait)
{
    const std::wstring wide = Wide(folder);
    for (;;) {
        // Asking for deletion while sharing none: a second holder (or a sweeper) is refused.
        HANDLE handle
            = ::CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION found = {};
            if (!::GetFileInformationByHandle(handle, &found)
                || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0
                || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                ::CloseHandle(handle);
                errno = ENOTDIR;
                return -1;
            }
            const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
            if (fd < 0) {
                ::CloseHandle(handle);
                errno = EMFILE;
            }
            return fd;
        }
        const DWORD error = ::GetLastError();
        // Only a sharing violation or access denied is taken as "held by someone"; any other
        // error, such as a missing folder, ends at once.
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
            errno = windows::ErrnoOf(error);
            return -1;
        }
        if (!wait) {
            errno = EWOULDBLOCK;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Works like mkdtemp. The pattern must end in "XXXXXX", and those six characters are rewritten in
// place with random letters and digits, so on success the pattern holds the path that was made.
// Only EEXIST leads to another try, up to 100 tries.
bool MakeUniqueFolder(std::string& pattern)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    if (pattern.size() < 6 || pattern.compare(pattern.size() - 6, 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return false;
    }
    std::random_device seed;
    std::minstd_rand random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = pattern.size() - 6; i < pattern.size(); ++i) {
            // The "- 1" leaves out the terminating NUL, so indices run 0 to 35 over the 36 letters
            // and digits.
            pattern[i] = kLetters[random() % (sizeof kLetters - 1)];
        }
        if (MakeFolder(pattern)) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

bool Stat(const std::string& path, EntryInfo& info, bool followLinks)
{
    // Reset first, so a failure leaves default fields rather than stale ones.
    info = EntryInfo();
    HANDLE handle = OpenForQuery(path, followLinks);
    if (handle == INVALID_HANDLE_VALUE) {
        return Failed();
    }
    BY_HANDLE_FILE_INFORMATION found = {};
    const bool ok = ::GetFileInformationByHandle(handle, &found) != 0;
    if (!ok) {
        // errno is taken before CloseHandle so that the close cannot overwrite the error.
        Failed();
    }
    ::CloseHandle(handle);
    if (ok) {
        Fill(found, followLinks, info);
    }
    return ok;
}

bool StatOpen(int fd, EntryInfo& info)
{
    info = EntryInfo();
    BY_HANDLE_FILE_INFORMATION found = {};
    if (!::GetFileInformationByHandle(HandleOf(fd), &found)) {
        return Failed();
    }
    // Passes true, so an open descriptor is never reported as a link.
    Fill(found, true, info);
    return true;
}

// Enumerates folder + "\*", adding a separator unless one is already there; an empty folder means
// the working folder. "." and ".." are left out, and the other names come in the order the file
// system returns them.
bool ListFolder(const std::string& folder, std::vector<std::string>& names)
{
    names.clear();
    std::wstring pattern = Wide(folder.empty() ? std::string(".") : folder);
    if (pattern.back() != L'\\' && pattern.back() != L'/') {
        pattern.push_back(L'\\');
    }
    pattern.push_back(L'*');
    WIN32_FIND_DATAW entry = {};
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        // ERROR_FILE_NOT_FOUND from the first search means there are no entries, which counts as
        // success with an empty list.
        return ::GetLastError() == ERROR_FILE_NOT_FOUND ? true : Failed();
    }
    do {
        const std::string name = windows::Utf8(entry.cFileName);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    } while (::FindNextFileW(find, &entry));
    // The loop ends when FindNextFileW fails. The error is read before FindClose, and only
    // ERROR_NO_MORE_FILES means the listing is complete.
    const DWORD error = ::GetLastError();
    ::FindClose(find);
    if (error != ERROR_NO_MORE_FILES) {
        errno = windows::ErrnoOf(error);
        return false;
    }
    return true;
}

// The mode argument is ignored; the folder gets the default security.
bool MakeFolder(const std::string& path, unsigned)
{
    return ::CreateDirectoryW(Wide(path).c_str(), nullptr) ? true : Failed();
}

namespace {

// When a plain delete fails on a read-only file, the attribute is cleared and the delete retried.
// If the retry fails too, the attribute is restored so the file is left as it was.
bool DeleteNamed(const std::wstring& wide)
{
    if (::DeleteFileW(wide.c_str())) {
        return true;
    }
    // A read-only file can be removed on Linux when its folder allows it; so here.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (::GetLastError() == ERROR_ACCESS_DENIED
        || (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))) {
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)
            && ::SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
            if (::DeleteFileW(wide.c_str())) {
                return true;
            }
            const DWORD error = ::GetLastError();
            ::SetFileAttributesW(wide.c_str(), attributes);
            errno = windows::ErrnoOf(error);
            return false;
        }
    }
    // Every other case reports the last Win32 error through Failed.
    return Failed();
}

} // namespace

bool RemoveFile(const std::string& path)
{
    // Windows keeps the name of a file removed while a handle has it open until the last handle
    // closes, where Linux frees it at once (the engine removes a family it holds locked and makes it
    // anew). The file goes to a name of its own beside it first, then away.
    const std::wstring wide = Wide(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // The atomic counter keeps threads of one process apart, and the process id keeps
        // processes apart. For example, the first removal of "a.log" in process 42 uses
        // "a.log.removed-42-1".
        static std::atomic<unsigned> removals { 0 };
        const std::wstring aside
            = wide + L".removed-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++removals);
        if (::MoveFileExW(wide.c_str(), aside.c_str(), 0)) {
            if (DeleteNamed(aside)) {
                return true;
            }
            // If the file cannot be deleted under its aside name, it is moved back so the original
            // name is not lost, and the delete's errno is kept.
            const int error = errno;
            ::MoveFileExW(aside.c_str(), wide.c_str(), 0);
            errno = error;
            return false;
        }
    }
    // Reached for folders, missing names, or when the move aside fails: a plain delete under the
    // original name.
    return DeleteNamed(wide);
}

bool RemoveFolder(const std::string& path)
{
    // RemoveDirectoryW removes only empty folders.
    return ::RemoveDirectoryW(Wide(path).c_str()) ? true : Failed();
}

bool RenameReplacing(const std::string& from, const std::string& to)
{
    const std::wstring source = Wide(from);
    const std::wstring target = Wide(to);
    // A scanner or indexer that opened the target without sharing deletion refuses the rename
    // for a moment; a holder that shares deletion (as every open of ours does) lets ReplaceFileW
    // through where MoveFileExW is refused.
    // A folder in the way is refused as rename(2) refuses it (Wine would replace an empty one).
    const DWORD targetAttributes = ::GetFileAttributesW(target.c_str());
    const DWORD sourceAttributes = ::GetFileAttributesW(source.c_str());
    // A file renamed onto a folder is refused with EISDIR before anything has been changed.
    if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_DIRECTORY)
        && sourceAttributes != INVALID_FILE_ATTRIBUTES && !(sourceAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return false;
    }
    // Linux replaces a read-only file by rename (the folder decides); Windows refuses it.
    if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_READONLY)
        && (targetAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::SetFileAttributesW(target.c_str(), targetAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    DWORD error = ERROR_SUCCESS;
    // Up to 20 tries. A transient refusal falls back to ReplaceFileW, and if that is refused as
    // well the loop sleeps 50 ms and tries again, about one second in all. Any other error ends
    // the loop.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            if (::ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                               nullptr)) {
                return true;
            }
            const DWORD replaceError = ::GetLastError();
            if (replaceError != ERROR_ACCESS_DENIED && replaceError != ERROR_SHARING_VIOLATION
                && replaceError != ERROR_UNABLE_TO_REMOVE_REPLACED) {
                error = replaceError;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        break;
    }
    // On failure the target gets back the read-only attribute that was cleared above.
    if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_READONLY)) {
        ::SetFileAttributesW(target.c_str(), targetAttributes);
    }
    errno = windows::ErrnoOf(error);
    return false;
}

bool HardLink(const std::string& existing, const std::string& newName)
{
    // CreateHardLinkW takes the new name first and the existing file second, the reverse of this
    // function's arguments.
    return ::CreateHardLinkW(Wide(newName).c_str(), Wide(existing).c_str(), nullptr) ? true : Failed();
}

bool RealPath(const std::string& path, std::string& resolved)
{
    HANDLE handle = OpenForQuery(path, true);
    if (handle == INVALID_HANDLE_VALUE) {
        return Failed();
    }
    std::wstring buffer(MAX_PATH, L'\0');
    // If MAX_PATH is too small, the call returns the size needed including the terminator. The
    // buffer is grown to that size and the call repeated.
    DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    }
    // Read before CloseHandle so that the close cannot change it; it matters only when length is
    // 0.
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (length == 0) {
        errno = windows::ErrnoOf(error);
        return false;
    }
    buffer.resize(length);
    // "\\?\C:\x" is the plain "C:\x"; "\\?\UNC\server\share" is "\\server\share".
    if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        // Drops the 8 characters of "\\?\UNC\" and puts back the leading "\\".
        buffer = L"\\\\" + buffer.substr(8);
    } else if (buffer.rfind(L"\\\\?\\", 0) == 0) {
        buffer = buffer.substr(4);
    }
    resolved = windows::Utf8(buffer);
    return true;
}

bool MayWrite(const std::string& path)
{
    // A folder's read-only attribute does not keep files from being made in it; a file's does.
    const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return Failed();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// On Windows only the owner-write bit of the original carries over, as the read-only attribute; no
// owner is changed.
bool TakeOwnershipOf(int fd, const EntryInfo& original)
{
    return SetReadOnly(HandleOf(fd), (original.permissions & 0200) == 0);
}

bool SetModifiedTime(int fd, std::time_t modified)
{
    // The inverse of UnixTime: 0 gives 116444736000000000 ticks. Only the last-write time is set,
    // and the null pointers leave creation and access times as they are.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(modified) + 11644473600ULL) * 10000000ULL;
    FILETIME written;
    written.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ::SetFileTime(HandleOf(fd), nullptr, nullptr, &written) ? true : Failed();
}

bool SetPermissions(const std::string& path, unsigned permissions)
{
    const std::wstring wide = Wide(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return Failed();
    }
    // Only the owner-write bit 0200 counts: without it the path becomes read-only, and all other
    // bits are ignored.
    const DWORD wanted = (permissions & 0200) ? (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
                                              : (attributes | FILE_ATTRIBUTE_READONLY);
    // The call is skipped when the attribute already matches.
    return wanted == attributes || ::SetFileAttributesW(wide.c_str(), wanted) ? true : Failed();
}

bool SetPermissionsOpen(int fd, unsigned permissions)
{
    return SetReadOnly(HandleOf(fd), (permissions & 0200) == 0);
}

// Works like mkstemp, with the same in-place pattern rule as MakeUniqueFolder. The file is opened
// read-write and exclusive with 0600, so it is never created read-only. Only EEXIST leads to
// another name.
int MakeUniqueFile(std::string& pattern)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    if (pattern.size() < 6 || pattern.compare(pattern.size() - 6, 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    std::random_device seed;
    std::minstd_rand random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = pattern.size() - 6; i < pattern.size(); ++i) {
            pattern[i] = kLetters[random() % (sizeof kLetters - 1)];
        }
        const int fd = OpenFile(pattern, kReadWrite | kCreate | kExclusive, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

std::FILE* OpenStream(const std::string& path, const char* mode)
{
    // "N": not inherited by child processes, like O_CLOEXEC.
    return ::_wfopen(Wide(path).c_str(), Wide(std::string(mode) + "N").c_str());
}

// Built from the UTF-16 form, so non-ASCII UTF-8 is not read through the narrow code page.
std::filesystem::path FsPath(const std::string& path)
{
    return std::filesystem::path(Wide(path));
}

int StreamDescriptor(std::FILE* stream)
{
    return ::_fileno(stream);
}

bool StandardInputIsTerminal()
{
    return ::_isatty(::_fileno(stdin)) != 0;
}

bool IsIpAddress(const std::string& host)
{
    // Large enough for either form, since an IPv6 address is the larger. inet_pton returns 1 only
    // for a complete literal.
    unsigned char buffer[sizeof(IN6_ADDR)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

int ProcessId()
{
    return static_cast<int>(::GetCurrentProcessId());
}

bool LocalTime(std::time_t seconds, std::tm& local)
{
    // Returns false when localtime_s cannot convert the time.
    return ::localtime_s(&local, &seconds) == 0;
}

} // namespace wh::platform
