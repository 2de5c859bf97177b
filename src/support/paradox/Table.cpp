// The open table: opening and reading, navigation and lookups, edits and posts with their block
// chain and primary index, and emptying. Creating a table family is in TableCreate.cpp.
#include "support/paradox/Table.h"

#include "support/Errors.h"
#include "support/paradox/Encoding.h"
#include "support/paradox/FormatDetail.h"
#include "support/paradox/SecondaryIndex.h"
#include "support/platform/Files.h"
#include "support/platform/Paths.h"
#include "support/text/StringUtil.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wh::paradox {

using namespace encoding;
using namespace detail;

namespace {

// A byte far beyond any table's data: writers hold a byte-range lock on it while they post, so
// that posts of several processes (or handles) never interleave. It is independent of the
// whole-file lock.
constexpr std::uint64_t kWriteLockOffset = 0x7FFFFFFF00ULL;
// The post lock byte must differ from the whole-file lock's offset, so that holding one lock never
// counts as holding the other.
static_assert(kWriteLockOffset != platform::FileLock::kWholeFileLockOffset);

// Open and Refresh take Read around loading the header and chain. Post and Delete take Write for
// their whole run. This way a load never sees a post that is half written.
enum class RangeLockType { Read, Write };

// A byte-range lock held by the table's descriptor, waited for, released on scope exit.
class RangeLock
{
public:
    // The last argument asks LockByte to wait until the lock is granted. The descriptor is kept
    // only so the destructor can unlock the same byte.
    RangeLock(int fd, RangeLockType type)
        : m_fd(fd)
    {
        platform::LockByte(fd, kWriteLockOffset, type == RangeLockType::Write, true);
    }
    // Unlocking in the destructor drops the lock on every exit path, including a Fail thrown
    // partway through a Post or Delete.
    ~RangeLock() { platform::UnlockByte(m_fd, kWriteLockOffset); }
    // Copying is deleted so that one lock is never unlocked twice.
    RangeLock(const RangeLock&) = delete;
    RangeLock& operator=(const RangeLock&) = delete;

private:
    int m_fd;
};

} // namespace

// Returns a one-character view into kLetters, picked by the enum's integer value. The enum's order
// must therefore match the string's order, and the value must be below the string's length of 17.
// The view points into static storage, so it stays valid after the call.
std::string_view TypeLetter(FieldType type)
{
    static constexpr const char* kLetters = "ADSI$NLMBFOGT@+#Y";
    const auto index = static_cast<std::size_t>(type);
    return std::string_view(kLetters + index, 1);
}

// ---------------------------------------------------------------------------------------------
// Construction, files and header

Table::Table(std::string folder, std::string fileName)
    : m_folder(std::move(folder))
    , m_fileName(WithExtension(fileName))
    , m_tableName(m_fileName)
{
}

// The index-file constructor keeps the file name as given, without WithExtension, because the
// extension is what tells one index from another. The flag it sets changes which file types
// LoadHeader accepts and where PrimaryIndexPath looks.
Table::Table(std::string folder, std::string fileName, IndexFileTag)
    : m_folder(std::move(folder))
    , m_fileName(std::move(fileName))
    , m_tableName(m_fileName)
    , m_isIndexFile(true)
{
}

Table::~Table()
{
    // Close discards any edit that was not posted and releases the lock, so destroying an open
    // table leaves no locks held.
    Close();
}

void Table::Fail(const std::string& what) const
{
    // Once the table is open, the message names the resolved path; before that, it names the file
    // name.
    throw TableError("Table \"" + (m_dbPath.empty() ? m_fileName : m_dbPath) + "\": " + what);
}

bool Table::Exists(const std::string& folder, const std::string& fileName)
{
    return platform::FileExists(platform::ResolveNoCase(folder, WithExtension(fileName)));
}

void Table::Open(OpenMode mode)
{
    // Opening a table that is already open does nothing, even when a different mode is asked for.
    if (IsOpen()) {
        return;
    }
    // The path is found regardless of letter case, and the memo file is bound to the same folder
    // and name before existence is checked.
    m_dbPath = platform::ResolveNoCase(m_folder, m_fileName);
    m_memo.Bind(m_folder, m_fileName, m_dbPath);
    if (!platform::FileExists(m_dbPath)) {
        Fail("the table does not exist.");
    }
    using platform::FileLock;
    const auto outcome = m_lock.Acquire(
        m_dbPath, mode == OpenMode::Exclusive ? FileLock::Mode::Exclusive : FileLock::Mode::Shared, false);
    if (outcome == FileLock::Outcome::HeldElsewhere) {
        Fail(mode == OpenMode::Exclusive ? "the table is in use by another program and cannot be opened exclusively."
                                         : "the table is opened exclusively by another program.");
    }
    if (outcome == FileLock::Outcome::CannotOpen) {
        Fail("cannot open the table: " + SystemErrorText(m_lock.ErrorNumber()));
    }
    // From here on, all block and header I/O goes through the descriptor that the lock owns; Close
    // resets it to -1.
    m_fd = m_lock.Descriptor();
    m_writable = m_lock.IsWritable();
    // When the lock could only open the file read-only, the system error is kept so CheckWritable
    // can say why writes are refused.
    m_readOnlyReason = m_writable ? 0 : m_lock.ReadOnlyReason();
    m_indexFiles.clear();
    if (!m_isIndexFile) {
        // Only companion files whose third-from-last character is X are kept as secondary indexes.
        // An index file never scans for indexes of its own.
        for (const std::string& name : SecondaryIndexFiles(m_folder, m_fileName)) {
            if (std::toupper(static_cast<unsigned char>(name[name.size() - 3])) == 'X') {
                m_indexFiles.push_back(name);
            }
        }
    }
    // The header and chain are read under the read lock so that no post is seen half done. On any
    // failure the table is closed again and is not left half open.
    try {
        RangeLock readLock(m_fd, RangeLockType::Read);
        LoadHeader();
        LoadChain();
    } catch (...) {
        Close();
        throw;
    }
    // The state is set to Browse before First, so First does not try to post. First then loads the
    // first record, or sets EOF on an empty table.
    m_state = State::Browse;
    First();
}

void Table::Close()
{
    m_state = State::Browse;
    m_pendingBlobs.clear();
    m_memo.Close();
    m_indexes.clear();
    m_indexesRepaired = false;
    m_lock.Release();
    m_fd = -1;
    m_fields.clear();
    ChainClear();
    m_eof = true;
    // SIZE_MAX means that m_block holds no chain block, so the next LoadBlock reads from disk.
    m_loadedChainIndex = SIZE_MAX;
}

void Table::LoadHeader()
{
    BlockFileHeader header = ReadBlockFileHeader(m_fd, m_dbPath);
    m_fileSize = header.fileSize;
    m_header = header.bytes;
    m_recordSize = header.recordSize;
    m_fileType = header.fileType;
    m_version = header.version;
    m_keyFields = header.keyFieldCount;
    m_sortOrder = header.sortOrder;
    m_fileBlocks = header.fileBlocks;
    // Data tables and index files accept different sets of file types; any other type is refused
    // before the layout is parsed.
    if (m_isIndexFile ? (m_fileType != 3 && m_fileType != 5 && m_fileType != 6 && m_fileType != 8)
                      : (m_fileType != 0 && m_fileType != 2)) {
        Fail(m_isIndexFile ? "the file is not a Paradox secondary index." : "the file is not a Paradox data table.");
    }
    ParseBlockFileLayout(header, m_dbPath);
    if (m_isIndexFile) {
        LoadIndexFileLayout(header);
    }
    // The data file learns the header and block sizes here; every BlockOffset and block read below
    // depends on them.
    m_dataFile.Attach(m_fd, m_dbPath, header.headerSize, header.blockSize);
    m_cryptKey = header.cryptKey;
    m_codePage = header.codePage;
    std::vector<std::unique_ptr<Field>> fields;
    for (auto& layout : header.fields) {
        // Each field's index is its position in the record layout, and that index is what
        // m_pendingBlobs and FieldAt use.
        const int index = static_cast<int>(fields.size());
        fields.push_back(std::unique_ptr<Field>(
            new Field(this, index, std::move(layout.name), layout.type, layout.size, layout.offset, layout.width)));
    }
    // On a reload, the existing Field objects stay in place, since callers hold pointers to them.
    // Type, width and name are compared field by field, and any difference fails instead of
    // silently changing the layout.
    if (!m_fields.empty()) {
        // A reload keeps the Field objects that callers hold, as long as the structure is the same.
        bool same = m_fields.size() == fields.size();
        for (std::size_t i = 0; same && i < fields.size(); ++i) {
            same = m_fields[i]->m_type == fields[i]->m_type && m_fields[i]->m_width == fields[i]->m_width
                && m_fields[i]->m_name == fields[i]->m_name;
        }
        if (!same) {
            Fail("its structure was changed by another program; close and open it again.");
        }
    } else {
        m_fields = std::move(fields);
    }
    m_keySize = header.keySize;
    // The record buffer is only reallocated when the record size changes. Otherwise it keeps the
    // current record's bytes across a reload.
    if (m_current.size() != static_cast<std::size_t>(m_recordSize)) {
        m_current.assign(static_cast<std::size_t>(m_recordSize), 0);
    }
    // -1 makes AssignAutoInc rescan the stored values once after every load, because another
    // writer may have added higher ones.
    m_maxAutoInc = -1;
}

void Table::LoadChain()
{
    ChainClear();
    m_loadedChainIndex = SIZE_MAX;
    std::int64_t total = 0;
    // The walk starts from the block number in the header word at 0x0E, which InsertRecord sets
    // when it creates the first block. The callback appends each block in chain order, together
    // with its first key.
    m_dataFile.WalkChain(GetU16(m_header.data() + 0x0E), m_fileSize, m_recordSize, static_cast<std::size_t>(m_keySize),
                         [&](ChainBlock block, const std::uint8_t* firstKey) {
                             ChainInsert(m_chain.size(), block, firstKey);
                             total += block.count;
                             // m_fileBlocks is raised to the highest block number that is actually
                             // linked. WriteHeader later counts any such block that the header
                             // missed.
                             m_fileBlocks = std::max(m_fileBlocks, block.number);
                         });
    m_recordCount = total;
    // The primary index object is told to forget its state, since the chain it describes was just
    // reread.
    m_primaryIndex.Forget();
}

void Table::WriteBlockRaw(std::uint16_t number, const std::vector<std::uint8_t>& block)
{
    m_dataFile.WriteBlock(number, block);
    // Writing past the current end grows m_fileSize, so ReloadIfChanged's size comparison matches
    // the file this handle wrote.
    m_fileSize = std::max<std::uint64_t>(m_fileSize, m_dataFile.BlockOffset(number) + block.size());
    // If the written block is the one cached in m_block, the cache is replaced so that reads do
    // not return the old bytes.
    if (m_loadedChainIndex < m_chain.size() && m_chain[m_loadedChainIndex].number == number) {
        m_block = block;
    }
}

void Table::LoadBlock(std::size_t chainIndex)
{
    if (m_loadedChainIndex == chainIndex) {
        return;
    }
    m_dataFile.ReadBlock(m_chain[chainIndex].number, m_block);
    // The chain was read under the lock; a block that changed since is re-checked here.
    const auto lastOffset = static_cast<std::int16_t>(GetU16(m_block.data() + 4));
    const int count = (lastOffset + m_recordSize) / m_recordSize;
    if (lastOffset < -m_recordSize || count != m_chain[chainIndex].count) {
        // The cache mark is cleared before failing, so the next access reads the block again
        // instead of trusting the rejected bytes.
        m_loadedChainIndex = SIZE_MAX;
        Fail("the table was changed by another program; refresh it.");
    }
    m_loadedChainIndex = chainIndex;
}

// ---------------------------------------------------------------------------------------------
// Navigation

void Table::ClearRecordBuffer()
{
    std::fill(m_current.begin(), m_current.end(), 0);
}

void Table::PositionAt(std::size_t chainIndex, int record)
{
    // A position past a block's record count, including any position in an empty block, moves on
    // to record 0 of the next block. Callers can therefore pass "one past the end" freely.
    while (chainIndex < m_chain.size() && record >= m_chain[chainIndex].count) {
        ++chainIndex;
        record = 0;
    }
    m_chainIndex = chainIndex;
    m_record = record;
    if (chainIndex >= m_chain.size()) {
        m_eof = true;
        // Past the last block the buffer is zeroed, so field reads at EOF see an empty record.
        ClearRecordBuffer();
        return;
    }
    m_eof = false;
    LoadBlock(chainIndex);
    // Records start at byte 6 of a block, after the next link, the previous link and the
    // last-record offset.
    std::memcpy(m_current.data(), m_block.data() + 6 + static_cast<std::size_t>(record) * m_recordSize,
                static_cast<std::size_t>(m_recordSize));
}

void Table::First()
{
    if (!IsOpen()) {
        Fail("the table is not open.");
    }
    // Moving with an edit pending posts it first. If that post throws, the position does not
    // change.
    if (IsEditing()) {
        Post();
    }
    PositionAt(0, 0);
}

void Table::Next()
{
    if (!IsOpen()) {
        Fail("the table is not open.");
    }
    if (IsEditing()) {
        Post();
    }
    // At EOF, Next stays at EOF instead of wrapping around.
    if (m_eof) {
        return;
    }
    PositionAt(m_chainIndex, m_record + 1);
}

void Table::Last()
{
    if (!IsOpen()) {
        Fail("the table is not open.");
    }
    if (IsEditing()) {
        Post();
    }
    // Empty blocks can sit in the chain, so the scan runs backwards to the last block that holds a
    // record. With none, the table is left at EOF.
    for (std::size_t i = m_chain.size(); i > 0; --i) {
        if (m_chain[i - 1].count > 0) {
            PositionAt(i - 1, m_chain[i - 1].count - 1);
            return;
        }
    }
    PositionAt(m_chain.size(), 0);
}

std::int64_t Table::RecordCount() const
{
    if (!IsOpen()) {
        Fail("the table is not open.");
    }
    return m_recordCount;
}

void Table::Refresh()
{
    if (!IsOpen()) {
        Fail("the table is not open.");
    }
    if (IsEditing()) {
        Post();
    }
    // The current record's bytes and position are saved before the reload, which replaces the
    // chain they refer to.
    const std::vector<std::uint8_t> before = m_current;
    const bool wasEof = m_eof;
    const std::size_t chainIndex = m_chainIndex;
    const int record = m_record;
    {
        RangeLock readLock(m_fd, RangeLockType::Read);
        LoadHeader();
        LoadChain();
    }
    std::size_t foundChain = 0;
    int foundRecord = 0;
    // A keyed table finds the old record again by its key, even if another writer moved it to
    // another block. If the key is gone, the old chain index and record number are used instead,
    // and PositionAt moves on past any that no longer exist.
    if (!wasEof && IsKeyed() && LocateKey(before.data(), foundChain, foundRecord)) {
        PositionAt(foundChain, foundRecord);
    } else if (wasEof) {
        PositionAt(m_chain.size(), 0);
    } else {
        PositionAt(std::min(chainIndex, m_chain.size()), record);
    }
}

int Table::CompareKeys(const std::uint8_t* a, const std::uint8_t* b) const
{
    // With no key parts, keys compare as raw bytes over the first m_keySize bytes. Otherwise each
    // part is compared at its own offset and width, and a descending part reverses its result.
    if (m_keyParts.empty()) {
        return std::memcmp(a, b, static_cast<std::size_t>(m_keySize));
    }
    for (const KeyPart& part : m_keyParts) {
        const int order = std::memcmp(a + part.offset, b + part.offset, static_cast<std::size_t>(part.width));
        if (order != 0) {
            return part.descending ? -order : order;
        }
    }
    return 0;
}

bool Table::LocateKey(const std::uint8_t* key, std::size_t& chainIndex, int& record)
{
    // The last block whose first key is not above the key, then a search inside it.
    std::size_t target = 0;
    std::size_t low = 0;
    std::size_t high = m_chain.size();
    // An empty block has no meaningful first key, so the binary search is only used when every
    // block holds records. Otherwise a linear scan skips empty blocks and stops at the first block
    // whose first key is above the key.
    const bool anyEmpty = std::any_of(m_chain.begin(), m_chain.end(), [](const ChainBlock& b) { return b.count == 0; });
    // Example: with first keys 10, 20, 30 and a key of 25, the last block not above the key is the
    // second one. A key of 5 leaves target at 0.
    auto notAbove = [&](std::size_t index) { return CompareKeys(FirstKey(index), key) <= 0; };
    if (anyEmpty) {
        for (std::size_t i = 0; i < m_chain.size(); ++i) {
            if (m_chain[i].count == 0) {
                continue;
            }
            if (!notAbove(i)) {
                break;
            }
            target = i;
        }
    } else {
        while (low < high) {
            const std::size_t mid = (low + high) / 2;
            if (notAbove(mid)) {
                target = mid;
                low = mid + 1;
            } else {
                high = mid;
            }
        }
    }
    chainIndex = target;
    record = 0;
    // On an empty chain there is nothing to search; the caller gets chain 0, record 0 and false.
    if (m_chain.empty()) {
        return false;
    }
    LoadBlock(target);
    int lo = 0;
    int hi = m_chain[target].count;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        // Inside the block, a binary search compares records in place; the key bytes sit at the
        // start of each record.
        const int order = CompareKeys(m_block.data() + 6 + static_cast<std::size_t>(mid) * m_recordSize, key);
        if (order == 0) {
            record = mid;
            return true;
        }
        if (order < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // On a miss, record is the insertion point. It can equal the block's count: InsertRecord then
    // appends in that block, and PositionAt moves on to the next block.
    record = lo;
    return false;
}

bool Table::FindKey(const std::vector<std::string>& keyValues)
{
    if (!IsOpen()) {
        Fail("the table is not open.");
    }
    if (!IsKeyed()) {
        Fail("the table has no primary key.");
    }
    // From one value up to m_keyFields values are accepted. The key fields are the first
    // m_keyFields fields, in order.
    if (keyValues.size() > static_cast<std::size_t>(m_keyFields) || keyValues.empty()) {
        Fail("a key needs " + std::to_string(m_keyFields) + " value(s).");
    }
    if (IsEditing()) {
        Post();
    }
    // Encode the key through the fields' own setters on a scratch record.
    const std::vector<std::uint8_t> saved = m_current;
    const State savedState = m_state;
    // The fields' setters write into m_current, so the state is switched to Insert on a scratch
    // buffer. The buffer and state are put back afterwards, even when a setter throws.
    m_state = State::Insert;
    std::vector<std::uint8_t> key;
    try {
        ClearRecordBuffer();
        for (std::size_t i = 0; i < keyValues.size(); ++i) {
            m_fields[i]->SetText(keyValues[i]);
        }
        // Fields not given stay as zero bytes, which sort lowest under a plain byte comparison. A
        // partial key therefore lands at or before the first record that shares its leading
        // fields.
        key.assign(m_current.begin(), m_current.begin() + m_keySize);
    } catch (...) {
        m_current = saved;
        m_state = savedState;
        throw;
    }
    m_current = saved;
    m_state = savedState;
    std::size_t chainIndex = 0;
    int record = 0;
    if (keyValues.size() == static_cast<std::size_t>(m_keyFields)) {
        if (!LocateKey(key.data(), chainIndex, record)) {
            return false;
        }
        PositionAt(chainIndex, record);
        return true;
    }
    // A partial key: the first record whose leading key fields match.
    const std::size_t prefix = static_cast<std::size_t>(m_fields[keyValues.size()]->m_offset);
    LocateKey(key.data(), chainIndex, record);
    // The insertion point can lie past the end of a block; it is moved on to the next block's
    // first record before the prefix is compared.
    while (chainIndex < m_chain.size() && record >= m_chain[chainIndex].count) {
        ++chainIndex;
        record = 0;
    }
    if (chainIndex >= m_chain.size()) {
        return false;
    }
    LoadBlock(chainIndex);
    if (std::memcmp(m_block.data() + 6 + static_cast<std::size_t>(record) * m_recordSize, key.data(), prefix) != 0) {
        return false;
    }
    PositionAt(chainIndex, record);
    return true;
}

// An integer key is passed through the text path as a single value, so the first key field's
// setter encodes it.
bool Table::FindKey(std::int64_t key)
{
    return FindKey(std::vector<std::string> { std::to_string(key) });
}

bool Table::FindFirstNoCase(std::string_view fieldName, std::string_view value)
{
    // The field is looked up before any post, so an unknown name throws without writing anything.
    Field& field = FieldByName(fieldName);
    if (IsEditing()) {
        Post();
    }
    const std::size_t chainIndex = m_chainIndex;
    const int record = m_record;
    const bool wasEof = m_eof;
    // This is a linear scan from the first record that compares the field's text without regard to
    // case. On a match the table stays on the found record.
    for (PositionAt(0, 0); !m_eof; PositionAt(m_chainIndex, m_record + 1)) {
        if (text::EqualsIgnoreCase(field.AsText(), value)) {
            return true;
        }
    }
    // With no match, the table goes back to where it was, including EOF.
    if (wasEof) {
        PositionAt(m_chain.size(), 0);
    } else {
        PositionAt(chainIndex, record);
    }
    return false;
}

Field& Table::FieldAt(int index)
{
    if (index < 0 || index >= FieldCount()) {
        Fail("there is no field number " + std::to_string(index) + ".");
    }
    return *m_fields[static_cast<std::size_t>(index)];
}

Field* Table::FindField(std::string_view name)
{
    for (auto& field : m_fields) {
        // Names match without regard to case, and the first field that matches wins. FindField
        // returns null when no field matches; FieldByName throws instead.
        if (text::EqualsIgnoreCase(field->Name(), name)) {
            return field.get();
        }
    }
    return nullptr;
}

Field& Table::FieldByName(std::string_view name)
{
    if (Field* field = FindField(name)) {
        return *field;
    }
    throw TableError("Field \"" + std::string(name) + "\" not found in table \""
                     + (m_dbPath.empty() ? m_fileName : m_dbPath) + "\".");
}

// ---------------------------------------------------------------------------------------------
// Editing

void Table::CheckWritable()
{
    if (!IsOpen()) {
        Fail("the table is not open.");
    }
    if (!m_writable) {
        // Say why (a read-only disk, no permission), or the user cannot tell what to mend.
        Fail(m_readOnlyReason ? "the table is read-only: " + SystemErrorText(m_readOnlyReason) + "."
                              : std::string("the table is read-only."));
    }
    // Keyed tables of a version below 5 are only ever read.
    if (m_version < 5 && IsKeyed()) {
        Fail("tables of this old format can only be read.");
    }
    // CompareKeys orders keys with memcmp, so an alpha key under a sort order other than 0x00 or
    // the ASCII one could not be kept in order, and writes are refused.
    if (IsKeyed() && m_sortOrder != 0x00 && m_sortOrder != kSortOrderAscii) {
        for (int i = 0; i < m_keyFields; ++i) {
            if (m_fields[static_cast<std::size_t>(i)]->Type() == FieldType::Alpha) {
                Fail("the table's alpha key uses a sort order that this program cannot keep; it can only be read.");
            }
        }
    }
    // PrepareIndexes runs only after every refusal above has passed.
    PrepareIndexes();
}

void Table::Edit()
{
    CheckWritable();
    if (IsEditing()) {
        return;
    }
    // On an empty table at EOF, Edit starts an append instead of failing.
    if (m_eof && m_recordCount == 0) {
        Append();
        return;
    }
    if (m_eof) {
        Fail("there is no current record to edit.");
    }
    // The snapshot is what Post uses to find the record unchanged on disk and what Cancel
    // restores. A non-empty m_original therefore marks an edit, and an empty one marks an insert.
    m_original = m_current;
    m_pendingBlobs.clear();
    m_state = State::Edit;
}

void Table::Append()
{
    CheckWritable();
    if (IsEditing()) {
        Post();
    }
    m_original.clear();
    m_pendingBlobs.clear();
    // A new record starts from all-zero bytes, so every field begins empty.
    ClearRecordBuffer();
    m_state = State::Insert;
}

void Table::Cancel()
{
    if (!IsEditing()) {
        return;
    }
    m_state = State::Browse;
    m_pendingBlobs.clear();
    // An edit gets its snapshot back. An insert rereads whatever record sits at the position, or
    // zeros at EOF.
    if (!m_original.empty()) {
        m_current = m_original;
    } else {
        PositionAt(m_chainIndex, m_record);
    }
}

void Table::ReloadIfChanged()
{
    // The first min(HeaderSize, kExtendedHeader) bytes on disk are compared with the cached
    // header; this is the same span that WriteHeaderBytes writes.
    std::vector<std::uint8_t> onDisk(static_cast<std::size_t>(std::min(m_dataFile.HeaderSize(), kExtendedHeader)));
    platform::EntryInfo info;
    platform::StatOpen(m_fd, info);
    m_dataFile.ReadAt(0, onDisk.data(), onDisk.size());
    // Tables below version 5 are always reloaded. Any other table is reloaded when its size or its
    // header bytes differ from what this handle last saw or wrote.
    const bool same
        = m_version >= 5 && info.size == m_fileSize && std::equal(onDisk.begin(), onDisk.end(), m_header.begin());
    if (!same) {
        LoadHeader();
        LoadChain();
        // Another writer was here: its index writes are checked again before ours.
        m_indexesRepaired = false;
    }
}

void Table::AssignAutoInc(std::vector<std::uint8_t>& record)
{
    for (const auto& field : m_fields) {
        if (field->Type() != FieldType::AutoInc) {
            continue;
        }
        // The scan runs once per load and visits every record of every block. Its result is the
        // highest stored value, with empty values counted as 0.
        if (m_maxAutoInc < 0) {
            // The highest stored value, once per load: the header counter alone is not trusted.
            m_maxAutoInc = 0;
            std::vector<std::uint8_t> block;
            for (const auto& ref : m_chain) {
                m_dataFile.ReadBlock(ref.number, block);
                for (int r = 0; r < ref.count; ++r) {
                    const auto value = DecodeInteger(block.data() + 6 + r * m_recordSize + field->m_offset, 4);
                    m_maxAutoInc = std::max(m_maxAutoInc, value.value_or(0));
                }
            }
        }
        std::uint8_t* raw = record.data() + field->m_offset;
        auto counter = static_cast<std::int64_t>(GetU32(m_header.data() + 0x49));
        auto value = DecodeInteger(raw, 4);
        // Only an empty field gets a value: max(header counter, highest stored) + 1. For example,
        // a counter of 7 with 9 stored gives 10. A value already present, including on an edit, is
        // kept and only raises the counter.
        if (!value) {
            value = std::max(counter, m_maxAutoInc) + 1;
            if (!EncodeInteger(raw, 4, *value)) {
                Fail("the autoincrement field \"" + field->Name() + "\" has run out of values.");
            }
        }
        m_maxAutoInc = std::max(m_maxAutoInc, *value);
        // The counter changes only in m_header here; WriteHeader puts it on disk later in the
        // Post.
        PutU32(m_header.data() + 0x49, static_cast<std::uint32_t>(std::max(counter, *value)));
    }
}

std::uint16_t Table::AllocateBlock()
{
    std::uint8_t* h = m_header.data();
    // The word at 0x4D heads a list of free blocks. Each freed block stores the next free number
    // in its first two bytes, as ReleaseBlock writes it.
    std::uint16_t number = GetU16(h + 0x4D);
    if (number != 0) {
        if (number > m_fileBlocks) {
            Fail("the file is damaged (bad free-block list).");
        }
        std::uint8_t head[2];
        m_dataFile.ReadAt(m_dataFile.BlockOffset(number), head, 2);
        const std::uint16_t next = GetU16(head);
        // A link that points beyond the file or back to the same block ends the list, so a damaged
        // link cannot hand out the same block twice.
        PutU16(h + 0x4D, next <= m_fileBlocks && next != number ? next : 0);
    } else {
        if (m_fileBlocks == 0xFFFF) {
            Fail("the table is full.");
        }
        // With no free block, the file grows by one block number, up to 0xFFFF. The header words
        // at 0x0C and 0x3A follow m_fileBlocks.
        number = ++m_fileBlocks;
        PutU16(h + 0x0C, m_fileBlocks);
        PutU16(h + 0x3A, m_fileBlocks);
    }
    // The word at 0x0A goes up by one for every block handed out here, and down by one in
    // ReleaseBlock.
    PutU16(h + 0x0A, static_cast<std::uint32_t>(GetU16(h + 0x0A) + 1));
    return number;
}

void Table::ReleaseBlock(std::size_t chainIndex)
{
    std::uint8_t* h = m_header.data();
    const std::uint16_t number = m_chain[chainIndex].number;
    // The freed block is written as zeros, with its first word linking the old list head and its
    // last-record offset set to -recordSize, so it reads as holding 0 records. The caller must
    // already have unlinked it from its neighbours.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(m_dataFile.BlockSize()), 0);
    PutU16(block.data(), GetU16(h + 0x4D));
    PutU16(block.data() + 4, static_cast<std::uint16_t>(-m_recordSize));
    WriteBlockRaw(number, block);
    PutU16(h + 0x4D, number);
    PutU16(h + 0x0A, static_cast<std::uint32_t>(GetU16(h + 0x0A) - 1));
    ChainErase(chainIndex);
    // Releasing shifts every later chain index, so the cached block mark is cleared.
    m_loadedChainIndex = SIZE_MAX;
}

namespace {

void SetBlockLinks(std::vector<std::uint8_t>& block, std::uint16_t next, std::uint16_t prev, int count, int recordSize)
{
    PutU16(block.data(), next);
    PutU16(block.data() + 2, prev);
    // Count 1 gives an offset of 0, and count 0 gives -recordSize, the empty form that LoadBlock
    // reads back as 0.
    PutU16(block.data() + 4, static_cast<std::uint16_t>((count - 1) * recordSize));
}

} // namespace

void Table::SetFirstKey(std::size_t chainIndex, const std::vector<std::uint8_t>& block)
{
    // Tables without a key keep no first keys, since m_firstKeys holds m_keySize bytes per chain
    // entry.
    if (m_keySize == 0) {
        return;
    }
    std::memcpy(m_firstKeys.data() + chainIndex * static_cast<std::size_t>(m_keySize), block.data() + 6,
                static_cast<std::size_t>(m_keySize));
}

void Table::ChainInsert(std::size_t chainIndex, ChainBlock ref, const std::uint8_t* firstKey)
{
    const auto keySize = static_cast<std::size_t>(m_keySize);
    m_chain.insert(m_chain.begin() + static_cast<std::ptrdiff_t>(chainIndex), ref);
    // m_firstKeys is one flat array with keySize bytes for each chain entry. It is inserted into
    // and erased from in step with m_chain so that index i always names the same block.
    m_firstKeys.insert(m_firstKeys.begin() + static_cast<std::ptrdiff_t>(chainIndex * keySize), firstKey,
                       firstKey + keySize);
}

void Table::ChainErase(std::size_t chainIndex)
{
    const auto keySize = static_cast<std::size_t>(m_keySize);
    m_chain.erase(m_chain.begin() + static_cast<std::ptrdiff_t>(chainIndex));
    const auto at = m_firstKeys.begin() + static_cast<std::ptrdiff_t>(chainIndex * keySize);
    m_firstKeys.erase(at, at + static_cast<std::ptrdiff_t>(keySize));
}

void Table::ChainClear()
{
    m_chain.clear();
    m_firstKeys.clear();
}

void Table::InsertRecord(const std::vector<std::uint8_t>& record)
{
    const auto rs = static_cast<std::size_t>(m_recordSize);
    // Capacity is the number of whole records after the 6-byte block header. For example, a
    // 2048-byte block with 100-byte records holds 20.
    const int capacity = (m_dataFile.BlockSize() - 6) / m_recordSize;
    std::vector<std::uint8_t> block;
    std::size_t ci = 0;
    int pos = 0;
    // The first record creates the first block, and the header's first-block and last-block words
    // both name it.
    if (m_chain.empty()) {
        const std::uint16_t number = AllocateBlock();
        block.assign(static_cast<std::size_t>(m_dataFile.BlockSize()), 0);
        std::memcpy(block.data() + 6, record.data(), rs);
        SetBlockLinks(block, 0, 0, 1, m_recordSize);
        ChainInsert(0, { number, 1 }, record.data());
        WriteBlockRaw(number, block);
        PutU16(m_header.data() + 0x0E, number);
        PutU16(m_header.data() + 0x10, number);
    } else {
        if (IsKeyed()) {
            if (LocateKey(record.data(), ci, pos)) {
                Fail("key violation: a record with this key exists already.");
            }
        } else {
            // Without a key, records always go at the end of the last block.
            ci = m_chain.size() - 1;
            pos = m_chain[ci].count;
        }
        // The block is reread from the file and not taken from m_block, which LocateKey may have
        // loaded.
        m_dataFile.ReadBlock(m_chain[ci].number, block);
        int count = m_chain[ci].count;
        const std::uint16_t number = m_chain[ci].number;
        const std::uint16_t next = GetU16(block.data());
        const std::uint16_t prev = GetU16(block.data() + 2);
        if (count < capacity) {
            // When there is room, the records from pos onward move up one slot and the new record
            // fills the gap.
            std::memmove(block.data() + 6 + (pos + 1) * rs, block.data() + 6 + pos * rs, (count - pos) * rs);
            std::memcpy(block.data() + 6 + pos * rs, record.data(), rs);
            ++count;
            SetBlockLinks(block, next, prev, count, m_recordSize);
            m_chain[ci].count = count;
            SetFirstKey(ci, block);
            WriteBlockRaw(number, block);
        } else {
            // A full block: the record starts a new block after the last one, or the block is
            // split in half into a new block linked right after it.
            const std::uint16_t fresh = AllocateBlock();
            std::vector<std::uint8_t> other(static_cast<std::size_t>(m_dataFile.BlockSize()), 0);
            const bool atEnd = ci + 1 == m_chain.size() && pos == count;
            // An append at the very end keeps the old block full and starts the new block.
            // Otherwise half the records stay. For example, with 20 records and pos 15, 10 stay,
            // 10 move right, and the new record lands at position 5 of the new block, which ends
            // with 11. With pos 5, the old block ends with 11 and the new one with 10.
            int keep = atEnd ? count : count / 2;
            const bool toRight = pos > keep || atEnd;
            if (toRight && count - keep + 1 > capacity) {
                // A block of one record: the new one after it gets the new block to itself.
                keep = count;
            }
            const int moved = count - keep;
            std::memcpy(other.data() + 6, block.data() + 6 + keep * rs, moved * rs);
            // When secondary indexes are kept, every record that changes block is collected so
            // that UpdateIndexes can point them at their new place.
            for (int r = 0; m_collectMoves && r < moved; ++r) {
                const std::uint8_t* at = other.data() + 6 + r * rs;
                m_movedRecords.emplace_back(at, at + rs);
            }
            std::memset(block.data() + 6 + keep * rs, 0, moved * rs);
            int leftCount = keep;
            int rightCount = moved;
            std::size_t targetChain = ci;
            int targetPos = pos;
            std::vector<std::uint8_t>* target = &block;
            if (toRight) {
                target = &other;
                targetChain = ci + 1;
                targetPos = pos - keep;
                ++rightCount;
            } else {
                ++leftCount;
            }
            // targetCount is how many records the target block held before the new one, which
            // bounds the shift.
            const int targetCount = target == &block ? leftCount - 1 : rightCount - 1;
            std::memmove(target->data() + 6 + (targetPos + 1) * rs, target->data() + 6 + targetPos * rs,
                         (targetCount - targetPos) * rs);
            std::memcpy(target->data() + 6 + targetPos * rs, record.data(), rs);
            // The new block is linked between the old block and its former next block.
            SetBlockLinks(other, next, number, rightCount, m_recordSize);
            SetBlockLinks(block, fresh, prev, leftCount, m_recordSize);
            m_chain[ci].count = leftCount;
            SetFirstKey(ci, block);
            ChainInsert(ci + 1, { fresh, rightCount }, other.data() + 6);
            SetFirstKey(ci + 1, other);
            m_loadedChainIndex = SIZE_MAX;
            // The new block first: until the old one links it, it is unreachable.
            WriteBlockRaw(fresh, other);
            WriteBlockRaw(number, block);
            if (next != 0) {
                std::uint8_t prevLink[2];
                PutU16(prevLink, fresh);
                // The former next block's previous link, at bytes 2-3, is patched to the new
                // block. Without a next block, the new block becomes the header's last block.
                m_dataFile.WriteAt(m_dataFile.BlockOffset(next) + 2, prevLink, 2);
            } else {
                PutU16(m_header.data() + 0x10, fresh);
            }
            ci = targetChain;
            pos = targetPos;
        }
    }
    ++m_recordCount;
    // The record count changes in the cached header only; WriteHeader writes it.
    PutU32(m_header.data() + 0x06, static_cast<std::uint32_t>(m_recordCount));
    m_loadedChainIndex = SIZE_MAX;
    // The position names the inserted record, so Post can reload it with PositionAt.
    m_chainIndex = ci;
    m_record = pos;
}

void Table::RemoveRecord(std::size_t ci, int pos)
{
    const auto rs = static_cast<std::size_t>(m_recordSize);
    std::vector<std::uint8_t> block;
    m_dataFile.ReadBlock(m_chain[ci].number, block);
    int count = m_chain[ci].count;
    const std::uint16_t number = m_chain[ci].number;
    const std::uint16_t next = GetU16(block.data());
    const std::uint16_t prev = GetU16(block.data() + 2);
    // The records after pos move down one slot, and the freed last slot is zeroed.
    std::memmove(block.data() + 6 + pos * rs, block.data() + 6 + (pos + 1) * rs, (count - pos - 1) * rs);
    std::memset(block.data() + 6 + (count - 1) * rs, 0, rs);
    --count;
    m_chain[ci].count = count;
    std::uint8_t* h = m_header.data();
    m_loadedChainIndex = SIZE_MAX;
    // A block that keeps records is rewritten in place, with its first key refreshed in case
    // record 0 was removed.
    if (count > 0) {
        SetBlockLinks(block, next, prev, count, m_recordSize);
        SetFirstKey(ci, block);
        WriteBlockRaw(number, block);
    } else if (m_chain.size() == 1) {
        // The last record: the table returns to its empty form, a header without blocks.
        ChainClear();
        m_fileBlocks = 0;
        // Removing the only record clears the block count, free list and first and last links, and
        // the file is cut back to its header.
        for (int offset : { 0x0A, 0x0C, 0x0E, 0x10, 0x3A, 0x4D }) {
            PutU16(h + offset, 0);
        }
        if (platform::ResizeFile(m_fd, m_dataFile.HeaderSize()) != 0) {
            Fail("cannot shrink the table: " + SystemErrorText(errno));
        }
        m_fileSize = static_cast<std::uint64_t>(m_dataFile.HeaderSize());
    } else if (ci == 0) {
        // The first block stays first: it takes over the records of the next block.
        std::vector<std::uint8_t> second;
        m_dataFile.ReadBlock(next, second);
        const std::uint16_t afterNext = GetU16(second.data());
        const int moved = m_chain[1].count;
        std::memset(block.data() + 6, 0, block.size() - 6);
        std::memcpy(block.data() + 6, second.data() + 6, moved * rs);
        for (int r = 0; m_collectMoves && r < moved; ++r) {
            const std::uint8_t* at = block.data() + 6 + r * rs;
            m_movedRecords.emplace_back(at, at + rs);
        }
        SetBlockLinks(block, afterNext, prev, moved, m_recordSize);
        m_chain[0].count = moved;
        SetFirstKey(0, block);
        WriteBlockRaw(number, block);
        if (afterNext != 0) {
            std::uint8_t link[2];
            PutU16(link, number);
            m_dataFile.WriteAt(m_dataFile.BlockOffset(afterNext) + 2, link, 2);
        } else {
            PutU16(h + 0x10, number);
        }
        ReleaseBlock(1);
    } else {
        std::uint8_t link[2];
        PutU16(link, next);
        // A middle or last block that empties is unlinked: the previous block's next link at bytes
        // 0-1 skips it, and the next block's previous link, or the header's last-block word,
        // points back past it.
        m_dataFile.WriteAt(m_dataFile.BlockOffset(prev), link, 2);
        if (next != 0) {
            PutU16(link, prev);
            m_dataFile.WriteAt(m_dataFile.BlockOffset(next) + 2, link, 2);
        } else {
            PutU16(h + 0x10, prev);
        }
        ReleaseBlock(ci);
    }
    --m_recordCount;
    PutU32(h + 0x06, static_cast<std::uint32_t>(m_recordCount));
}

void Table::WriteHeader()
{
    std::uint8_t* h = m_header.data();
    // If blocks were written beyond what the header counts, the header counts them now. For
    // example, if the header counts 5 and m_fileBlocks is 7, the word at 0x0A rises by 2.
    if (GetU16(h + 0x0C) < m_fileBlocks) {
        // Blocks that a post wrote before it could update the header are counted again.
        PutU16(h + 0x0A, static_cast<std::uint32_t>(GetU16(h + 0x0A) + m_fileBlocks - GetU16(h + 0x0C)));
        PutU16(h + 0x0C, m_fileBlocks);
        PutU16(h + 0x3A, m_fileBlocks);
    }
    if (m_version >= 5 && m_dataFile.HeaderSize() >= kExtendedHeader && !m_isIndexFile) {
        // The engine's edit counter: other openers see from it that the table changed.
        PutU16(h + 0x74, static_cast<std::uint32_t>(GetU16(h + 0x74) + 1));
    }
    if (IsKeyed() || HasIndexFiles()) {
        // The primary index is rewritten with every change; its counter moves in step. Secondary
        // indexes keep the value they were last brought up to date with.
        int counter = h[0x2D] + 1;
        // The byte at 0x2D steps by one and wraps from 255 to 2, never to 0 or 1.
        if (counter > 255) {
            counter = 2;
        }
        h[0x2D] = static_cast<std::uint8_t>(counter);
    }
    WriteHeaderBytes();
}

void Table::WriteHeaderBytes()
{
    m_dataFile.WriteAt(0, m_header.data(),
                       static_cast<std::size_t>(std::min(m_dataFile.HeaderSize(), kExtendedHeader)));
}

std::string Table::PrimaryIndexPath() const
{
    if (!m_isIndexFile) {
        // A data table's primary index is its .PX companion.
        return Companion(m_folder, m_fileName, ".PX");
    }
    // NAME.X02 has NAME.Y02, NAME.XG0 has NAME.YG0.
    const std::string ext = ".Y" + text::UpperCase(m_fileName.substr(m_fileName.size() - 2));
    return Companion(m_folder, m_fileName, ext.c_str());
}

void Table::RebuildPrimaryIndex()
{
    std::vector<IndexLeaf> leaves;
    for (std::size_t i = 0; i < m_chain.size(); ++i) {
        if (m_chain[i].count > 0) {
            // One leaf is made for each block that holds records, carrying its first key, block
            // number and count; empty blocks get no leaf.
            leaves.push_back({ FirstKey(i), m_chain[i].number, m_chain[i].count });
        }
    }
    IndexHeaderParams params;
    params.fileType = m_isIndexFile ? (m_fileType == 3 || m_fileType == 5 ? 4 : 7) : 1;
    params.blockSize = m_dataFile.BlockSize();
    params.keySize = m_keySize;
    params.keyFieldCount = m_keyFields;
    params.fieldPairs = m_header.data() + kExtendedHeader;
    params.tableBaseName = BaseName(m_fileName);
    params.sortOrder = m_sortOrder;
    params.version = m_version;
    params.tableCounter = static_cast<std::uint32_t>(GetU16(m_header.data() + 0x12) + 1);
    // The index counter is taken from the byte that WriteHeader has just advanced, so Post, Delete
    // and EmptyTable call WriteHeader first.
    params.indexCounter = static_cast<std::uint8_t>(m_header[0x2D] - 1);
    m_primaryIndex.Build(PrimaryIndexPath(), m_dbPath, std::move(leaves), params);
}

void Table::RetryPrimaryIndex() noexcept
{
    // A primary index cut short by a failed write no longer matches the blocks; it is built once
    // more from them, so that a passing fault leaves a table that checks clean.
    if (!IsKeyed()) {
        return;
    }
    try {
        RebuildPrimaryIndex();
    } catch (const std::exception&) {
        // Still refused: the index stays marked, and the next write builds it again.
    }
}

void Table::RefuseDuplicateKey(const std::vector<std::uint8_t>& record)
{
    std::size_t ci = 0;
    int pos = 0;
    // Checking before MarkIndexesInProgress makes a duplicate fail before anything is marked or
    // written; InsertRecord also checks again.
    if (IsKeyed() && LocateKey(record.data(), ci, pos)) {
        Fail("key violation: a record with this key exists already.");
    }
}

void Table::Post()
{
    if (!IsEditing()) {
        return;
    }
    CheckWritable();
    // The write lock is held for the whole post. The reload that follows makes the edit land on
    // the latest header and chain written by any other writer.
    RangeLock writeLock(m_fd, RangeLockType::Write);
    ReloadIfChanged();
    RepairIndexes();
    // Until this write has reached the indexes too, they count as unchecked: a failure on the way
    // leaves them for the next write to repair.
    m_indexesRepaired = false;
    std::vector<std::vector<std::uint8_t>> removed;
    m_movedRecords.clear();
    // The post works on a copy, so m_current is untouched until PositionAt rereads the stored
    // record at the end.
    std::vector<std::uint8_t> record = m_current;
    // New memo and blob values go to the .MB before the record points at them.
    for (const auto& [index, value] : m_pendingBlobs) {
        const Field& field = *m_fields[static_cast<std::size_t>(index)];
        m_memo.WriteBlob(field, record.data() + field.m_offset, value);
    }
    if (m_state == State::Insert) {
        AssignAutoInc(record);
        RefuseDuplicateKey(record);
        // Indexes are marked in progress right before the first block write, after the checks that
        // can refuse the post.
        MarkIndexesInProgress();
        InsertRecord(record);
    } else {
        // Find the record being edited again (another writer may have moved it). It must still be
        // as this edit began: posting over another writer's change would lose it and keep memo and
        // blob values that the other writer has freed.
        std::size_t ci = m_chainIndex;
        int pos = m_record;
        // A keyed record is found again by its key. A record without a key is found by its old
        // position. In both cases it must match the edit's snapshot byte for byte.
        if (!LocateUnchanged(m_original, ci, pos)) {
            Fail("the record was changed or deleted by another user.");
        }
        AssignAutoInc(record);
        if (m_collectMoves) {
            // The record's old version is passed to UpdateIndexes as removed.
            removed.push_back(m_original);
        }
        if (IsKeyed() && CompareKeys(record.data(), m_original.data()) != 0) {
            // A new key: insert first, then remove the old record, so a crash in between keeps both.
            RefuseDuplicateKey(record);
            MarkIndexesInProgress();
            InsertRecord(record);
            std::size_t oldChain = 0;
            int oldPos = 0;
            if (LocateKey(m_original.data(), oldChain, oldPos)) {
                RemoveRecord(oldChain, oldPos);
            }
            // Removing the old record can shift the new one within its block, so it is located
            // again before the position is kept.
            LocateKey(record.data(), ci, pos);
            m_chainIndex = ci;
            m_record = pos;
        } else {
            MarkIndexesInProgress();
            std::vector<std::uint8_t> block;
            m_dataFile.ReadBlock(m_chain[ci].number, block);
            // With the key unchanged, the record keeps its slot and is overwritten in place.
            std::memcpy(block.data() + 6 + pos * static_cast<std::size_t>(m_recordSize), record.data(), record.size());
            WriteBlockRaw(m_chain[ci].number, block);
            m_chainIndex = ci;
            m_record = pos;
        }
        // Memo and blob values that were replaced are freed only after the record on disk points
        // at the new ones.
        for (const auto& [index, value] : m_pendingBlobs) {
            const Field& field = *m_fields[static_cast<std::size_t>(index)];
            m_memo.FreeBlob(field, m_original.data() + field.m_offset);
        }
    }
    try {
        WriteHeader();
        if (IsKeyed()) {
            RebuildPrimaryIndex();
        }
        if (m_collectMoves) {
            // The touched records are those moved by splits or merges plus the new record itself,
            // so every secondary index entry that changed place is rewritten.
            std::vector<std::vector<std::uint8_t>> touched = std::move(m_movedRecords);
            touched.push_back(record);
            UpdateIndexes(removed, touched);
        }
    } catch (const std::exception&) {
        // A new record whose header or indexes could not be written is taken out of its block
        // again: a failed Post must not leave a record the caller believes was never added. The
        // indexes stay marked for the next write to repair.
        if (m_state == State::Insert && IsKeyed()) {
            try {
                std::size_t ci = 0;
                int pos = 0;
                if (LocateKey(record.data(), ci, pos)) {
                    RemoveRecord(ci, pos);
                    WriteHeader();
                }
            } catch (const std::exception&) {
                // The disk refuses even that; the record stays for the caller's take-back.
            }
        }
        RetryPrimaryIndex();
        m_loadedChainIndex = SIZE_MAX;
        throw;
    }
    // On success the stored record is reread into m_current, so the buffer shows values assigned
    // during the post, such as autoincrement numbers.
    m_state = State::Browse;
    m_pendingBlobs.clear();
    m_original.clear();
    m_loadedChainIndex = SIZE_MAX;
    PositionAt(m_chainIndex, m_record);
}

bool Table::LocateUnchanged(const std::vector<std::uint8_t>& seen, std::size_t& chainIndex, int& record)
{
    bool found = false;
    if (IsKeyed()) {
        found = LocateKey(seen.data(), chainIndex, record);
    } else {
        // Without a key, the old position is trusted as long as it still exists; the byte
        // comparison below decides whether the record is unchanged.
        found = chainIndex < m_chain.size() && record < m_chain[chainIndex].count;
    }
    if (!found) {
        return false;
    }
    LoadBlock(chainIndex);
    return std::memcmp(m_block.data() + 6 + record * static_cast<std::size_t>(m_recordSize), seen.data(), seen.size())
        == 0;
}

void Table::Delete()
{
    CheckWritable();
    if (IsEditing()) {
        // An edit pending at Delete is dropped, not posted, and an insert falls back to the record
        // at its position.
        Cancel();
    }
    if (m_eof) {
        Fail("there is no current record to delete.");
    }
    RangeLock writeLock(m_fd, RangeLockType::Write);
    // The victim is the record as this handle sees it. Its memo and blob values are freed after
    // the delete, and its secondary index entries are removed.
    const std::vector<std::uint8_t> victim = m_current;
    ReloadIfChanged();
    RepairIndexes();
    m_indexesRepaired = false;
    m_movedRecords.clear();
    std::size_t ci = m_chainIndex;
    int pos = m_record;
    // As for a post: the memo and blob values to free are those of the record as this handle saw it.
    if (!LocateUnchanged(victim, ci, pos)) {
        Fail("the record was changed or deleted by another user.");
    }
    // The chain length before removal shows afterwards whether a block was dropped.
    const std::size_t chainBefore = m_chain.size();
    MarkIndexesInProgress();
    RemoveRecord(ci, pos);
    // Extended headers of version 5 and above also count deletions in the word at 0x70.
    if (m_version >= 5 && m_dataFile.HeaderSize() >= kExtendedHeader) {
        PutU16(m_header.data() + 0x70, static_cast<std::uint32_t>(GetU16(m_header.data() + 0x70) + 1));
    }
    try {
        WriteHeader();
        if (IsKeyed()) {
            RebuildPrimaryIndex();
        }
        if (m_collectMoves) {
            UpdateIndexes({ victim }, m_movedRecords);
        }
    } catch (const std::exception&) {
        // A record whose removal could not reach the header or the indexes is put back into its
        // block, as a failed Post takes its record out: a failed Delete must not leave a record
        // gone that the caller believes is still there. Its memo and blob values are still held.
        if (IsKeyed()) {
            try {
                InsertRecord(victim);
                WriteHeader();
            } catch (const std::exception&) {
                // The disk refuses even that; the record stays removed, as the caller can see.
            }
        }
        RetryPrimaryIndex();
        m_loadedChainIndex = SIZE_MAX;
        throw;
    }
    // Only a record that is gone for good gives up its memo and blob values. Should the memo file
    // refuse, they stay allocated and unused: the record is deleted all the same.
    try {
        // Every blob field of the deleted record gives up its value; errors from the memo file are
        // ignored.
        for (const auto& field : m_fields) {
            if (field->IsBlob()) {
                m_memo.FreeBlob(*field, victim.data() + field->m_offset);
            }
        }
    } catch (const std::exception&) {
    }
    // Stay at the record that followed the deleted one.
    if (m_chain.size() < chainBefore && ci >= m_chain.size()) {
        PositionAt(m_chain.size(), 0);
    } else {
        PositionAt(ci, pos);
    }
}

void Table::Flush()
{
    if (!IsOpen()) {
        return;
    }
    if (IsEditing()) {
        Post();
    }
    // Only a writable table is synced; a read-only one has nothing of its own to flush.
    if (m_writable && platform::SyncFile(m_fd) != 0) {
        Fail("cannot flush the table to disk: " + SystemErrorText(errno));
    }
    m_memo.Sync();
    if (IsKeyed() && m_writable) {
        const std::string pxPath = PrimaryIndexPath();
        // The primary index is opened read-only only to sync it to disk, and a failure there is
        // ignored.
        const int fd = platform::OpenFile(pxPath, platform::kReadOnly);
        if (fd >= 0) {
            platform::UniqueFile guard(fd);
            platform::SyncFile(fd);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Emptying (creating is in TableCreate.cpp)

void Table::EmptyTable(const std::string& folder, const std::string& fileName)
{
    Table table(folder, fileName);
    // The table is opened exclusively so that no other opener sees the blocks vanish.
    // CheckWritable refuses read-only or unsupported tables before any byte changes.
    table.Open(OpenMode::Exclusive);
    table.CheckWritable();
    std::uint8_t* h = table.m_header.data();
    for (int offset : { 0x0A, 0x0C, 0x0E, 0x10, 0x3A, 0x4D }) {
        PutU16(h + offset, 0);
    }
    PutU32(h + 0x06, 0);
    table.ChainClear();
    table.m_recordCount = 0;
    table.m_fileBlocks = 0;
    // The header that counts no blocks is written before the blocks go: a process that dies in
    // between leaves blocks that nothing counts, never a header counting blocks that are gone.
    table.WriteHeader();
    if (table.IsKeyed()) {
        // Rebuilding from the now-empty chain writes a primary index with no leaves.
        table.RebuildPrimaryIndex();
    }
    if (platform::ResizeFile(table.m_fd, table.m_dataFile.HeaderSize()) != 0) {
        table.Fail("cannot empty the table: " + SystemErrorText(errno));
    }
    for (const auto& index : table.m_indexes) {
        // Only maintained secondary indexes are rebuilt to match the empty table.
        if (index->IsMaintained()) {
            index->Rebuild();
        }
    }
    const std::string mbPath = Companion(folder, fileName, ".MB");
    if (platform::FileExists(mbPath)) {
        const int fd = platform::OpenFile(mbPath, platform::kReadWrite);
        if (fd >= 0) {
            platform::UniqueFile guard(fd);
            std::uint8_t head[kMemoUnit];
            long long got = platform::ReadAt(fd, head, sizeof head, 0);
            // The memo file is cut back to one unit only when a full unit can be read and its
            // first byte is 0; otherwise it is left as it is.
            if (got == kMemoUnit && head[0] == 0) {
                if (platform::ResizeFile(fd, kMemoUnit) != 0) {
                    table.Fail("cannot empty the memo file: " + SystemErrorText(errno));
                }
            }
        }
    }
    // Flush syncs the data file, memo file and primary index before the exclusive lock is
    // released.
    table.Flush();
    table.Close();
}

} // namespace wh::paradox
