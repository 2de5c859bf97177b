/*
 * Opens a ZIP archive read-only through libzip and copies each member's metadata into m_entries
 * once, at construction. It extracts the members whose names match a mask, or one member under a
 * given name, below m_baseFolder. Each member is streamed into a uniquely named temporary file in
 * its target folder and checked against its declared size. It is then given its stored time and
 * read-only attribute, and only after that renamed over the target, so a failed member leaves no
 * partial file. Every failure goes through Report, which either throws or lets the failure
 * callback choose between skipping the member and stopping.
 */
#include "support/zip/ZipReader.h"

#include "support/Errors.h"
#include "support/platform/Files.h"
#include "support/zip/ZipNames.h"

#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>

namespace wh::zip {
namespace {

// Size of the stack buffer that each zip_fread call in ExtractEntry fills.
constexpr std::size_t kBufferSize = 64 * 1024;
// ZIP method numbers for stored and deflated data; ExtractEntry refuses any other method before it
// opens the member.
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;

// Turns a libzip error code into its message through a temporary zip_error_t, which is released
// before the text is returned.
std::string ZipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Failures that mean the member itself is damaged, as opposed to the disk failing under us.
bool IsDamage(int zipError)
{
    // A code listed here makes ExtractEntry report BadMember. Any other code, such as a read or
    // open failure, becomes ReadFailed.
    switch (zipError) {
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_COMPRESSED_DATA:
        return true;
    default:
        return false;
    }
}

// After this many names that already exist, the constructor gives up: the file stays unopened and
// errno is EEXIST.
constexpr int kTemporaryNameAttempts = 100;

// A file descriptor of a temporary output file, removed unless it was put in place.
class TemporaryFile
{
public:
    // Opened with the permissions every new file of this process gets (0666 less its umask), the
    // way an ordinary copy would make the file. Sets errno when no file could be made.
    explicit TemporaryFile(const std::string& folder)
    {
        // One generator per thread, seeded once from random_device. It only has to make clashes
        // rare, because kExclusive refuses a name that exists and the loop then draws another.
        thread_local std::minstd_rand names(std::random_device {}());
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
            char suffix[16];
            // Eight hex digits, e.g. 0x1a2b gives "00001a2b" and the name ".whzip-00001a2b" inside
            // the target folder. PlaceAs therefore renames within a single folder.
            std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(names()));
            m_path = folder + "/.whzip-" + suffix;
            // kExclusive together with kNoFollow makes the open fail on any entry already at the
            // chosen name, a link included, rather than write through it.
            m_fd = platform::OpenFile(
                m_path, platform::kWriteOnly | platform::kCreate | platform::kExclusive | platform::kNoFollow, 0666);
            // Any error other than EEXIST, such as a missing permission, ends the loop at once,
            // since another name would fail alike.
            if (m_fd >= 0 || errno != EEXIST) {
                break;
            }
        }
    }
    ~TemporaryFile()
    {
        // PlaceAs sets m_fd to -1 before it closes the file, so a file that was placed is not
        // closed a second time here.
        if (m_fd >= 0) {
            platform::CloseFile(m_fd);
        }
        // m_placed becomes true only after a successful rename, so every early return from
        // ExtractEntry deletes the partial output.
        if (!m_placed) {
            platform::RemoveFile(m_path);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    bool WriteAll(const char* data, std::size_t size)
    {
        // Loops because WriteSome may write fewer bytes than asked. EINTR is retried; any other
        // error returns false with errno kept for the caller's message.
        while (size > 0) {
            const long long written = platform::WriteSome(m_fd, data, size);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }
    // Closes the file and renames it over `target` (a read-only file there is replaced, a link
    // there is replaced itself, never followed).
    bool PlaceAs(const std::string& target)
    {
        // m_fd is cleared before the close, so the destructor never closes the descriptor again,
        // even when this close fails. The temporary file is still removed in that case, because
        // m_placed stays false.
        const int fd = m_fd;
        m_fd = -1;
        if (platform::CloseFile(fd) != 0 || !platform::RenameReplacing(m_path, target)) {
            return false;
        }
        m_placed = true;
        return true;
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_placed = false;
};

// The read-only attribute: the DOS bit, or a Unix mode the owner may not write. Nothing else of
// a stored mode is taken over; a member marked 0777 must not become a file anyone may change.
bool IsReadOnly(const ZipEntry& entry)
{
    // The low byte of the external attributes holds the DOS attributes; bit 0x01 is read-only.
    if ((entry.externalAttributes & 0x01) != 0) {
        return true;
    }
    // For members made on Unix the high 16 bits hold the mode, e.g. 0x81A40000 gives 0100644,
    // which includes owner write and so is not read-only.
    const std::uint32_t unixMode = entry.externalAttributes >> 16;
    // A mode with no permission bits at all counts as not stored. Only a real mode that lacks
    // owner write, such as 0444, makes the member read-only.
    return entry.hostSystem == ZIP_OPSYS_UNIX && (unixMode & 0777) != 0 && (unixMode & 0200) == 0;
}

// Takes every write permission away from the file, leaving the rest as it was created.
void MakeReadOnly(int fd)
{
    platform::EntryInfo info;
    if (platform::StatOpen(fd, info)) {
        // Masks the mode to 0777 and clears every write bit, e.g. a file created 0644 becomes
        // 0444.
        platform::SetPermissionsOpen(fd, info.permissions & 0777 & ~0222u);
    }
}

} // namespace

// Deleter for m_zip. zip_discard frees the handle without writing anything, which is all an
// archive opened read-only needs.
void ZipReader::ZipHandle::operator()(struct ::zip* archive) const
{
    zip_discard(archive);
}

ZipReader::ZipReader(std::string archivePath)
    : m_path(std::move(archivePath))
{
    int errorCode = 0;
    // On failure, libzip leaves its reason in errorCode, which decides below between a file error
    // and a damaged archive.
    struct ::zip* archive = zip_open(m_path.c_str(), ZIP_RDONLY, &errorCode);
    if (archive == nullptr) {
        // These codes mean the file could not be reached, so they become a FileError with the
        // system's text; errno is read before any other call can change it. Every other code means
        // the content is not a valid archive.
        if (errorCode == ZIP_ER_NOENT || errorCode == ZIP_ER_OPEN || errorCode == ZIP_ER_READ) {
            const int err = errno;
            throw FileError(
                "Cannot open archive " + m_path + ": "
                + (errorCode == ZIP_ER_NOENT ? std::string("the file does not exist") : SystemErrorText(err)));
        }
        throw ArchiveError(m_path + " is not a valid ZIP archive: " + ZipErrorText(errorCode));
    }
    // Owned from here on, so a throw inside the loop below still discards the archive as the
    // member's destructor runs.
    m_zip.reset(archive);

    int commentLength = 0;
    // ZIP_FL_ENC_RAW returns the comment and the names as stored bytes, without libzip converting
    // them to UTF-8.
    if (const char* comment = zip_get_archive_comment(archive, &commentLength, ZIP_FL_ENC_RAW)) {
        m_comment.assign(comment, static_cast<std::size_t>(commentLength));
    }
    // Every entry is stat'ed here, once, so Extract and ExtractAs work from m_entries alone.
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0) {
            throw ArchiveError(m_path + " is not a valid ZIP archive: " + zip_strerror(archive));
        }
        ZipEntry entry;
        // A null name from libzip is passed on as an empty string.
        entry.name = StoredName(st.name != nullptr ? st.name : "");
        entry.size = st.size;
        entry.compressedSize = st.comp_size;
        entry.crc = st.crc;
        entry.method = st.comp_method;
        entry.modified = st.mtime;
        entry.encrypted = st.encryption_method != ZIP_EM_NONE;
        // A member is a folder exactly when its stored name ends in '/'.
        entry.isFolder = !entry.name.empty() && entry.name.back() == '/';
        zip_uint32_t length = 0;
        if (const char* comment = zip_file_get_comment(archive, index, &length, ZIP_FL_ENC_RAW)) {
            entry.comment.assign(comment, length);
        }
        zip_uint8_t host = 0;
        zip_uint32_t attributes = 0;
        // When the attributes cannot be read, hostSystem and externalAttributes keep ZipEntry's
        // defaults.
        if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) == 0) {
            entry.hostSystem = host;
            entry.externalAttributes = attributes;
        }
        m_entries.push_back(std::move(entry));
    }
}

ZipReader::~ZipReader() = default;

// Counts every failure in result.failed, whichever way it is then handled. Without m_failure the
// error is thrown: FileError for WriteFailed, ArchiveError for everything else. With m_failure,
// Skip counts the member as skipped and the caller goes on; any other answer sets aborted and
// returns Aborted, which stops Extract's loop.
ZipReader::Outcome ZipReader::Report(const ZipEntry& entry, int code, const std::string& message, int nativeError,
                                     ExtractResult& result)
{
    ++result.failed;
    const Failure failure { entry.name, Operation::Extract, code, message, nativeError };
    if (!m_failure) {
        if (code == WriteFailed) {
            throw FileError(message);
        }
        throw ArchiveError(message);
    }
    if (m_failure(failure) == FailureAction::Skip) {
        ++result.skipped;
        return Outcome::Skipped;
    }
    result.aborted = true;
    return Outcome::Aborted;
}

void ZipReader::CheckBaseFolder() const
{
    platform::EntryInfo info;
    // Checked once per call, before any member is touched, so a missing destination throws once
    // rather than being reported for each member.
    if (!platform::Stat(m_baseFolder, info) || info.kind != platform::EntryKind::Folder) {
        throw FileError("Cannot extract archive " + m_path + ": the folder " + m_baseFolder + " does not exist");
    }
}

// Members are taken in archive order. The loop stops at the first Aborted outcome, so later
// matching members are not tried.
ExtractResult ZipReader::Extract(std::string_view mask)
{
    CheckBaseFolder();
    ExtractResult result;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (!MatchesMask(m_entries[i].name, mask)) {
            continue;
        }
        if (ExtractEntry(i, {}, result) == Outcome::Aborted) {
            break;
        }
    }
    return result;
}

// m_entries.at throws std::out_of_range for a bad index. A folder member gives an empty result
// without asking the confirm callback.
ExtractResult ZipReader::ExtractAs(std::size_t index, const std::string& fileName)
{
    CheckBaseFolder();
    ExtractResult result;
    if (!m_entries.at(index).isFolder) {
        ExtractEntry(index, fileName, result);
    }
    return result;
}

// The folder a member goes into, created when stored folders are recreated. Empty with
// `failure` set when it cannot be had.
std::string ZipReader::TargetFolder(const ZipEntry& entry, std::string& failure) const
{
    // For "a/b/c.txt" the last part is the file's own name and is dropped, leaving "a" and "b". A
    // folder member such as "a/b/" keeps all its parts.
    std::vector<std::string> parts = NameParts(entry.name);
    if (!entry.isFolder) {
        parts.pop_back();
    }
    std::string folder = m_baseFolder;
    // Without recreation every file lands directly in the base folder; this is why ExtractEntry
    // skips folder members in that mode.
    if (!m_recreateFolders) {
        return folder;
    }
    for (const std::string& part : parts) {
        folder += "/" + part;
        platform::EntryInfo info;
        // Stat with false does not follow links, so a link standing where a folder part should be
        // is seen as a link and refused.
        if (platform::Stat(folder, info, false)) {
            // Only real folders are entered: a link could lead out of the base folder.
            if (info.kind != platform::EntryKind::Folder) {
                failure = "Cannot create the folder " + folder + ": a file or link of that name is in the way";
                return {};
            }
        } else if (!platform::MakeFolder(folder, 0755) && errno != EEXIST) {
            failure = "Cannot create the folder " + folder + ": " + SystemErrorText(errno);
            return {};
        }
    }
    return folder;
}

ZipReader::Outcome ZipReader::ExtractEntry(std::size_t index, const std::string& fileName, ExtractResult& result)
{
    const ZipEntry& entry = m_entries[index];
    // The confirm callback can veto a member before any check is made; a veto counts as skipped,
    // not failed.
    if (m_confirm && !m_confirm(entry.name, Operation::Extract)) {
        ++result.skipped;
        return Outcome::Skipped;
    }
    const std::string what = "Cannot extract " + entry.name + " from archive " + m_path + ": ";
    // The stored name is checked even when ExtractAs supplies a name of its own.
    if (!IsSafeMemberName(entry.name)) {
        return Report(entry, UnsafeName, what + "the name leads outside the destination folder", 0, result);
    }
    // A replacement name must be a single plain part, with no separator of either kind.
    if (!fileName.empty()
        && (!IsSafeMemberName(fileName) || fileName.find_first_of("/\\") != std::string::npos
            || NameParts(fileName).size() != 1)) {
        return Report(entry, UnsafeName, what + "the name " + fileName + " is not a bare file name", 0, result);
    }
    // Folders passed over this way are neither counted as extracted nor reported.
    if (entry.isFolder && !m_recreateFolders) {
        return Outcome::Done; // bare names only: stored folders mean nothing here
    }
    if (entry.encrypted) {
        return Report(entry, BadMember, what + "the member is encrypted", 0, result);
    }
    // Both the encryption check and this one come before the member is opened, so neither case
    // reads any data.
    if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
        return Report(entry, BadMember,
                      what + "compression method " + std::to_string(entry.method) + " is not supported", 0, result);
    }

    std::string failure;
    // With a given fileName the stored folders are ignored, and the file goes straight into the
    // base folder.
    const std::string folder = fileName.empty() ? TargetFolder(entry, failure) : m_baseFolder;
    if (folder.empty()) {
        return Report(entry, WriteFailed, what + failure, 0, result);
    }
    // TargetFolder has already made every folder of a folder member, so nothing more is written
    // for it.
    if (entry.isFolder) {
        ++result.extracted;
        return Outcome::Done;
    }
    // For "a/b/c.txt" with folders recreated, the target is the base folder + "/a/b/c.txt";
    // without recreation it is the base folder + "/c.txt".
    const std::string target = folder + "/" + (fileName.empty() ? NameParts(entry.name).back() : fileName);

    // zip_fclose is the deleter, so every early return below closes the member.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(zip_fopen_index(m_zip.get(), index, 0), &zip_fclose);
    if (!member) {
        const zip_error_t* error = zip_get_error(m_zip.get());
        const int code = zip_error_code_zip(error);
        return Report(entry, IsDamage(code) ? BadMember : ReadFailed,
                      what + zip_error_strerror(zip_get_error(m_zip.get())), code, result);
    }
    TemporaryFile output(folder);
    if (!output.IsOpen()) {
        const int err = errno;
        return Report(entry, WriteFailed, what + "cannot write in " + folder + ": " + SystemErrorText(err), err,
                      result);
    }

    std::array<char, kBufferSize> buffer;
    std::uint64_t total = 0;
    for (;;) {
        // A negative result comes with the member file's own error, which IsDamage sorts into
        // BadMember or ReadFailed.
        const zip_int64_t got = zip_fread(member.get(), buffer.data(), buffer.size());
        if (got < 0) {
            zip_error_t* error = zip_file_get_error(member.get());
            const int code = zip_error_code_zip(error);
            return Report(entry, IsDamage(code) ? BadMember : ReadFailed, what + zip_error_strerror(error), code,
                          result);
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(got);
        // Checked before writing, e.g. for a member declared as 100 bytes the check fails once the
        // total reaches 101. The chunk that overshoots is never written, and at most one buffer
        // beyond the declared size is read.
        if (total > entry.size) {
            // The bomb guard: never more than the archive declared for this member.
            return Report(entry, BadMember, what + "the data is larger than its stored size", 0, result);
        }
        if (!output.WriteAll(buffer.data(), static_cast<std::size_t>(got))) {
            const int err = errno;
            return Report(entry, WriteFailed, what + "cannot write " + target + ": " + SystemErrorText(err), err,
                          result);
        }
    }
    // Too little data fails as well, so a truncated member is never put in place.
    if (total != entry.size) {
        return Report(entry, BadMember, what + "the data is shorter than its stored size", 0, result);
    }

    // The time and the read-only bits are set through the open descriptor before the rename, so
    // the target appears only in its finished state.
    platform::SetModifiedTime(output.Fd(), entry.modified);
    if (IsReadOnly(entry)) {
        MakeReadOnly(output.Fd());
    }
    // PlaceAs renames over whatever is at the target. If it fails, output's destructor removes the
    // temporary file.
    if (!output.PlaceAs(target)) {
        const int err = errno;
        return Report(entry, WriteFailed, what + "cannot write " + target + ": " + SystemErrorText(err), err, result);
    }
    ++result.extracted;
    return Outcome::Done;
}

} // namespace wh::zip
