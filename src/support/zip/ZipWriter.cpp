/*
 * Builds a new ZIP archive through libzip. AddFile checks each file at once and registers a Source
 * callback for it, but nothing is read until Close. There, zip_close pulls every member's data
 * through Source::Handle and writes the archive. AddFiles walks a folder tree in sorted order and
 * feeds the matching files to AddFile, while m_plannedBytes keeps a running estimate of the
 * archive size against the classic 4 GB limit. An archive with no members is written by hand as a
 * lone end record.
 */
#include "support/zip/ZipWriter.h"

#include "support/Errors.h"
#include "support/platform/Files.h"
#include "support/zip/ZipNames.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace wh::zip {
namespace {

// The classic format's limits: sizes and offsets are 32-bit, the member count 16-bit.
constexpr std::uint64_t kMaxClassicBytes = 0xFFFFFFFFull;
// AddFile refuses a new member once 65535 are in, the most a 16-bit count holds.
constexpr std::size_t kMaxClassicMembers = 0xFFFF;
// Local header (30) + central header (46) + data descriptor slack, per member.
constexpr std::uint64_t kHeaderBytes = 30 + 46 + 16;
// zlib's fastest level, on its scale of 1 to 9.
constexpr int kDeflateLevel = 1;

// One listed name in a folder and whether it is a folder itself, gathered by AddFolder before
// sorting.
struct DirEntry
{
    std::string name;
    bool isFolder = false;
};

// Orders names by their ASCII uppercase form, with an exact byte comparison breaking ties. For
// example "a.txt" comes before "B.txt", and "A" before "a" because 'A' < 'a'.
bool NameLess(const DirEntry& a, const DirEntry& b)
{
    const auto upper = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return text;
    };
    const std::string ua = upper(a.name);
    const std::string ub = upper(b.name);
    return ua != ub ? ua < ub : a.name < b.name;
}

} // namespace

// One file to be read while the archive is written. libzip calls back into it from zip_close;
// the writer owns it, so the callbacks never outlive it.
struct ZipWriter::Source
{
    std::string diskPath;
    std::string memberName;
    // size and mtime start as AddFile's values. STAT replaces them while the file is not open.
    std::uint64_t size = 0;
    time_t mtime = 0;
    int fd = -1;
    // Bytes handed to libzip since the last OPEN; READ never asks for more than size - done.
    std::uint64_t done = 0;
    // The error libzip reads back through ZIP_SOURCE_ERROR after a callback returns -1.
    zip_error_t error {};
    std::string failure; // what went wrong while reading, for the error message

    // Records a readable message for Close and the libzip error for this source, then returns -1,
    // which tells libzip the command failed.
    zip_int64_t Fail(int zipError, int systemError, const std::string& what)
    {
        failure = what;
        zip_error_set(&error, zipError, systemError);
        return -1;
    }

    // A plain function pointer for zip_source_function; userdata is the Source that AddFile
    // registered.
    static zip_int64_t Callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        return static_cast<Source*>(userdata)->Handle(data, length, command);
    }

    zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        // Commands not handled fall to the default branch, which reports ZIP_ER_OPNOTSUPP.
        switch (command) {
        case ZIP_SOURCE_STAT: {
            // Sizes are taken again just before the file is read, so a table that changed after
            // it was added goes in as it stands now.
            if (fd < 0) {
                platform::EntryInfo info;
                if (!platform::Stat(diskPath, info)) {
                    const int err = errno;
                    return Fail(ZIP_ER_OPEN, err, "Cannot read " + diskPath + ": " + SystemErrorText(err));
                }
                // Uses the same >= test as AddFile, so a file of exactly 0xFFFFFFFF bytes is
                // refused too.
                if (static_cast<std::uint64_t>(info.size) >= kMaxClassicBytes) {
                    return Fail(ZIP_ER_INVAL, 0, diskPath + " has grown beyond 4 GB while the archive was written");
                }
                size = static_cast<std::uint64_t>(info.size);
                mtime = info.modified;
            }
            // The macro checks that libzip's buffer can hold a zip_stat_t and sets error when it
            // cannot.
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
            if (st == nullptr) {
                return -1;
            }
            zip_stat_init(st);
            // Only size and time are declared; the CRC and the compressed size are left to libzip.
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            st->size = size;
            st->mtime = mtime;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_OPEN:
            // kNonBlock keeps the open from waiting, as it otherwise would on a FIFO.
            fd = platform::OpenFile(diskPath, platform::kReadOnly | platform::kNonBlock);
            if (fd < 0) {
                const int err = errno;
                return Fail(ZIP_ER_OPEN, err, "Cannot read " + diskPath + ": " + SystemErrorText(err));
            }
            platform::AdviseSequentialRead(fd);
            // done restarts at 0, so a source that is opened again is read from the start.
            done = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Caps each read at what is left of the size from STAT, e.g. size 100, done 96 and
            // length 65536 give wanted 4. A file that grew is cut off at that size.
            const std::uint64_t wanted = std::min<std::uint64_t>(length, size - done);
            if (wanted == 0) {
                return 0;
            }
            long long got;
            do {
                got = platform::ReadSome(fd, data, wanted);
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                const int err = errno;
                return Fail(ZIP_ER_READ, err, "Cannot read " + diskPath + ": " + SystemErrorText(err));
            }
            // End of file before size bytes means the file shrank after STAT. Failing here keeps
            // the size recorded for the member true.
            if (got == 0) {
                return Fail(ZIP_ER_READ, 0, diskPath + " became shorter while the archive was written");
            }
            done += static_cast<std::uint64_t>(got);
            return got;
        }
        case ZIP_SOURCE_CLOSE:
            if (fd >= 0) {
                platform::CloseFile(fd);
                fd = -1;
            }
            return 0;
        case ZIP_SOURCE_ERROR:
            // Copies the stored error into libzip's buffer and returns the number of bytes
            // written.
            return zip_error_to_data(&error, data, length);
        // FREE closes the descriptor as well, in case CLOSE was never sent after OPEN.
        case ZIP_SOURCE_FREE:
            if (fd >= 0) {
                platform::CloseFile(fd);
                fd = -1;
            }
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // Only the readable set of commands is offered: no seeking and no writing back.
            return ZIP_SOURCE_SUPPORTS_READABLE;
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

// zip_discard drops every pending change without writing. Close releases the handle instead when
// zip_close succeeds, so this runs only for an archive that was not written.
void ZipWriter::ZipHandle::operator()(struct ::zip* archive) const
{
    zip_discard(archive);
}

ZipWriter::ZipWriter(std::string archivePath)
    : m_path(std::move(archivePath))
{
    int errorCode = 0;
    // ZIP_TRUNCATE starts the archive empty even if a file exists at the path.
    struct ::zip* archive = zip_open(m_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, errorCode);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ArchiveError("Cannot create archive " + m_path + ": " + reason);
    }
    m_zip.reset(archive);
}

ZipWriter::~ZipWriter()
{
    // The archive first: discarding it may still call into the sources.
    m_zip.reset();
}

void ZipWriter::SetComment(std::string comment)
{
    // 0xFFFF is the most the 16-bit comment length can hold.
    if (comment.size() > 0xFFFF) {
        throw ArchiveError("The comment of archive " + m_path + " is longer than 65535 bytes");
    }
    m_comment = std::move(comment);
    m_commentSet = true;
}

// Returns false only when the failure callback answers Skip. Without a callback, or on any other
// answer, it throws ArchiveError, so `return Fail(...)` either skips the member or never returns.
bool ZipWriter::Fail(const std::string& memberName, int code, const std::string& message, int nativeError)
{
    const Failure failure { memberName, Operation::Add, code, message, nativeError };
    if (m_failure && m_failure(failure) == FailureAction::Skip) {
        return false;
    }
    throw ArchiveError(message);
}

bool ZipWriter::AddFile(const std::string& diskPath, const std::string& memberName, const std::string& comment)
{
    // m_zip is null after any Close, whether it succeeded, failed or wrote an empty archive.
    if (!m_zip) {
        throw ArchiveError("Archive " + m_path + " is already closed");
    }
    // The normalised name is used for every check and for storage; memberName appears only in the
    // unsafe-name message.
    const std::string name = StoredName(memberName);
    if (!IsSafeMemberName(name)) {
        return Fail(name, UnsafeName,
                    "Cannot add " + diskPath + " to archive " + m_path + ": the member name " + memberName
                        + " would leave the archive's folder",
                    0);
    }
    // A veto by the confirm callback returns false without being reported as a failure.
    if (m_confirm && !m_confirm(name, Operation::Add)) {
        return false;
    }
    // Linear search over the names added so far, comparing the stored names exactly.
    if (std::find(m_members.begin(), m_members.end(), name) != m_members.end()) {
        return Fail(name, DuplicateName, "Archive " + m_path + " already holds a member " + name, 0);
    }

    platform::EntryInfo info;
    if (!platform::Stat(diskPath, info)) {
        const int err = errno;
        return Fail(name, ReadFailed, "Cannot read " + diskPath + ": " + SystemErrorText(err), err);
    }
    if (info.kind != platform::EntryKind::File) {
        return Fail(name, ReadFailed, "Cannot add " + diskPath + " to archive " + m_path + ": it is not a file", 0);
    }
    // Opened once now so that an unreadable file is reported here, where it can be skipped.
    const int probe = platform::OpenFile(diskPath, platform::kReadOnly | platform::kNonBlock);
    // Closed at once: Source reopens the file itself when zip_close reads it.
    if (probe < 0) {
        const int err = errno;
        return Fail(name, ReadFailed, "Cannot read " + diskPath + ": " + SystemErrorText(err), err);
    }
    platform::CloseFile(probe);

    const auto size = static_cast<std::uint64_t>(info.size);
    // Estimates the archive after this member from the uncompressed data, both headers with slack,
    // the name in each header and the comment. For example, a 1000-byte "a.txt" without a comment
    // adds 1000 + 92 + 10 = 1102.
    const std::uint64_t planned = m_plannedBytes + size + kHeaderBytes + 2 * name.size() + comment.size();
    // A member is refused at exactly 4 GB minus one as well as above it.
    if (size >= kMaxClassicBytes || planned >= kMaxClassicBytes || m_members.size() >= kMaxClassicMembers) {
        return Fail(
            name, TooLarge,
            "Cannot add " + diskPath + " to archive " + m_path + ": the archive would exceed 4 GB or 65535 files", 0);
    }
    // Tested after the size limit, so a comment that is too long throws rather than going through
    // the failure callback.
    if (comment.size() > 0xFFFF) {
        throw ArchiveError("The comment of member " + name + " of archive " + m_path + " is longer than 65535 bytes");
    }

    // Kept in m_sources because libzip holds only the raw pointer. The destructor discards the
    // archive before m_sources goes, so no callback reaches a freed Source.
    auto source = std::make_shared<Source>();
    source->diskPath = diskPath;
    source->memberName = name;
    source->size = size;
    source->mtime = info.modified;
    zip_error_init(&source->error);

    zip_source_t* zipSource = zip_source_function(m_zip.get(), &Source::Callback, source.get());
    if (zipSource == nullptr) {
        throw ArchiveError("Cannot add " + diskPath + " to archive " + m_path + ": " + zip_strerror(m_zip.get()));
    }
    // ZIP_FL_ENC_GUESS lets libzip tell from the bytes whether the name is UTF-8.
    const zip_int64_t index = zip_file_add(m_zip.get(), name.c_str(), zipSource, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        // zip_file_add did not take the source, so it is freed here; the Source itself goes with
        // the shared_ptr.
        zip_source_free(zipSource);
        throw ArchiveError("Cannot add " + diskPath + " to archive " + m_path + ": " + zip_strerror(m_zip.get()));
    }
    m_sources.push_back(std::move(source));

    // Unix mode (a regular file's type and its permissions) in the high half as Info-ZIP stores it,
    // the DOS read-only bit in the low byte.
    constexpr std::uint32_t kUnixRegularFile = 0100000;
    // For example, permissions 0644 give 0x81A40000, while 0444 gives 0x81240000 | 0x01 =
    // 0x81240001.
    const std::uint32_t attributes
        = ((kUnixRegularFile | (info.permissions & 07777)) << 16) | ((info.permissions & 0200) == 0 ? 0x01u : 0x00u);
    const auto idx = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(m_zip.get(), idx, ZIP_CM_DEFLATE, kDeflateLevel) != 0
        || zip_file_set_mtime(m_zip.get(), idx, info.modified, 0) != 0
        || zip_file_set_external_attributes(m_zip.get(), idx, 0, ZIP_OPSYS_UNIX, attributes) != 0
        || (!comment.empty()
            && zip_file_set_comment(m_zip.get(), idx, comment.data(), static_cast<zip_uint16_t>(comment.size()), 0)
                != 0)) {
        throw ArchiveError("Cannot add " + diskPath + " to archive " + m_path + ": " + zip_strerror(m_zip.get()));
    }
    // Recorded only after every libzip call has succeeded, so m_members and m_plannedBytes count
    // exactly the members for which AddFile returned true.
    m_members.push_back(name);
    m_plannedBytes = planned;
    return true;
}

int ZipWriter::AddFiles(const std::string& baseFolder, const std::string& relativeMask, bool recurse)
{
    const std::string mask = StoredName(relativeMask);
    const std::size_t slash = mask.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : mask.substr(0, slash);
    const std::string nameMask = slash == std::string::npos ? mask : mask.substr(slash + 1);
    int added = 0;
    AddFolder(baseFolder, folder, nameMask, recurse, added);
    return added;
}

void ZipWriter::AddFolder(const std::string& baseFolder, const std::string& relativeFolder, const std::string& nameMask,
                          bool recurse, int& added)
{
    const std::string folderPath = relativeFolder.empty() ? baseFolder : baseFolder + "/" + relativeFolder;
    std::vector<std::string> names;
    if (!platform::ListFolder(folderPath, names)) {
        const int err = errno;
        // A missing folder adds nothing and is not a failure. Other errors go through Fail, which
        // may throw or let the walk go on.
        if (err == ENOENT || err == ENOTDIR) {
            return;
        }
        Fail(relativeFolder + "/", ReadFailed, "Cannot read the folder " + folderPath + ": " + SystemErrorText(err),
             err);
        return;
    }
    std::vector<DirEntry> entries;
    for (const std::string& name : names) {
        platform::EntryInfo info;
        // With false the entry itself is examined, so a link shows up as Link here.
        if (!platform::Stat((folderPath + "/" + name), info, false)) {
            continue; // gone since the listing
        }
        // Links to folders are left alone: they could lead outside the folder or round in a loop.
        // Links to files go in with the file's content.
        platform::EntryInfo target;
        if (info.kind == platform::EntryKind::Link && platform::Stat((folderPath + "/" + name), target)
            && target.kind == platform::EntryKind::Folder) {
            continue;
        }
        entries.push_back({ name, info.kind == platform::EntryKind::Folder });
    }
    // Sorting gives the same member order whatever order the listing returned.
    std::sort(entries.begin(), entries.end(), NameLess);

    // This folder's files go in before any subfolder is entered, so they come ahead of their
    // subfolders' files in the archive.
    for (const DirEntry& entry : entries) {
        if (!entry.isFolder && MatchesMask(entry.name, nameMask)) {
            const std::string member = relativeFolder.empty() ? entry.name : relativeFolder + "/" + entry.name;
            if (AddFile(folderPath + "/" + entry.name, member)) {
                ++added;
            }
        }
    }
    // Every subfolder is walked when recursing, because the mask applies to file names only.
    if (recurse) {
        for (const DirEntry& entry : entries) {
            if (entry.isFolder) {
                AddFolder(baseFolder, relativeFolder.empty() ? entry.name : relativeFolder + "/" + entry.name, nameMask,
                          recurse, added);
            }
        }
    }
}

void ZipWriter::SetMemberComment(const std::string& mask, const std::string& comment)
{
    if (!m_zip) {
        throw ArchiveError("Archive " + m_path + " is already closed");
    }
    if (comment.size() > 0xFFFF) {
        throw ArchiveError("A member comment of archive " + m_path + " is longer than 65535 bytes");
    }
    bool matched = false;
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        // The member's position i in m_members is passed to libzip as its index.
        if (MatchesMask(m_members[i], mask)) {
            if (zip_file_set_comment(m_zip.get(), i, comment.data(), static_cast<zip_uint16_t>(comment.size()), 0)
                != 0) {
                throw ArchiveError("Cannot set a comment in archive " + m_path + ": " + zip_strerror(m_zip.get()));
            }
            // Each matching member adds the comment's size to the estimate.
            m_plannedBytes += comment.size();
            matched = true;
        }
    }
    // A mask that matches nothing throws, whereas AddFiles simply adds nothing.
    if (!matched) {
        throw ArchiveError("No member of archive " + m_path + " matches " + mask);
    }
}

void ZipWriter::Close()
{
    if (!m_zip) {
        throw ArchiveError("Archive " + m_path + " is already closed");
    }
    if (m_members.empty()) {
        // libzip removes an archive without members; the callers expect a valid, empty one.
        m_zip.reset();
        // m_zip is already null, so a later call sees the archive as closed even if this write
        // throws.
        WriteEmptyArchive();
        return;
    }
    // The archive comment is applied only here, so SetComment may be called at any time before
    // Close.
    if (m_commentSet
        && zip_set_archive_comment(m_zip.get(), m_comment.data(), static_cast<zip_uint16_t>(m_comment.size())) != 0) {
        throw ArchiveError("Cannot set the comment of archive " + m_path + ": " + zip_strerror(m_zip.get()));
    }
    // zip_close reads every Source now, and a failure in any of them fails the whole archive.
    if (zip_close(m_zip.get()) != 0) {
        std::string reason = zip_strerror(m_zip.get());
        // A Source's message names the file that failed, so the first one found replaces libzip's
        // general text.
        for (const auto& source : m_sources) {
            if (!source->failure.empty()) {
                reason = source->failure;
                break;
            }
        }
        // After a failed zip_close the handle is still open, so it is discarded here.
        m_zip.reset();
        throw ArchiveError("Cannot write archive " + m_path + ": " + reason);
    }
    (void)m_zip.release(); // zip_close freed it
}

// Writes the 22-byte end record and the comment to a unique temporary file next to the archive,
// then renames it over m_path. The temporary file is removed on every failure.
void ZipWriter::WriteEmptyArchive()
{
    // End-of-central-directory record alone: signature, zero counts and offsets, the comment.
    std::string record("PK\x05\x06", 4);
    // 16 zero bytes: the disk numbers, both entry counts, and the directory's size and offset.
    record.append(16, '\0');
    const auto commentSize = static_cast<std::uint16_t>(m_commentSet ? m_comment.size() : 0);
    // The comment length in little-endian order, e.g. 300 gives the bytes 0x2C and then 0x01.
    record.push_back(static_cast<char>(commentSize & 0xFF));
    record.push_back(static_cast<char>(commentSize >> 8));
    if (m_commentSet) {
        record += m_comment;
    }
    std::string temporary = m_path + ".XXXXXX";
    platform::UniqueFile file(platform::MakeUniqueFile(temporary));
    if (file.Get() < 0) {
        throw ArchiveError("Cannot write archive " + m_path + ": " + SystemErrorText(errno));
    }
    platform::SetPermissionsOpen(file.Get(), 0644);
    if (!platform::WriteAll(file.Get(), record.data(), record.size())) {
        const int err = errno;
        file.Reset();
        platform::RemoveFile(temporary);
        throw ArchiveError("Cannot write archive " + m_path + ": " + SystemErrorText(err));
    }
    // Release hands the descriptor out, so UniqueFile does not close it again; a failed close is
    // treated as a failed write.
    if (platform::CloseFile(file.Release()) != 0) {
        const int err = errno;
        platform::RemoveFile(temporary);
        throw ArchiveError("Cannot write archive " + m_path + ": " + SystemErrorText(err));
    }
    // Because of the rename, m_path holds either the complete record or nothing new.
    if (!platform::RenameReplacing(temporary, m_path)) {
        const int err = errno;
        platform::RemoveFile(temporary);
        throw ArchiveError("Cannot write archive " + m_path + ": " + SystemErrorText(err));
    }
}

} // namespace wh::zip
