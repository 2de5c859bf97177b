/*
 * Reads, checks, decodes and re-encodes the header of a block-structured table file, and gives
 * access to its fixed-size data blocks. ReadBlockFileHeader stats the file and reads the whole
 * header. DecodeFixedHeader fills the numeric members through the same offset lists that
 * EncodeBlockFileHeader writes back through. ParseBlockFileLayout must run after decoding: it
 * validates sizes and decodes the variable part (field types, table name, field names, field
 * numbers, sort order name). PlaceVariablePart recomputes the info offsets and header size before
 * encoding. BlockFile holds the descriptor and sizes that Attach sets, and reads, writes or walks
 * blocks by number.
 */
#include "support/paradox/BlockFile.h"

#include "support/Errors.h"
#include "support/paradox/Encoding.h"
#include "support/paradox/FormatDetail.h"
#include "support/platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace wh::paradox {

using namespace encoding;
using namespace detail;

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& what)
{
    // Every header problem becomes a TableError whose message starts with the table's path.
    throw TableError("Table \"" + path + "\": " + what);
}

// The header size that the fixed part gives, checked against the `available` bytes of the file.
int CheckedHeaderSize(const std::uint8_t* fixed, std::uint64_t available, const std::string& path)
{
    // The header size is the 16-bit word at 0x02; capping it by `available` keeps every later read
    // of a buffer of that length inside both the file and the buffer.
    const int headerSize = GetU16(fixed + 0x02);
    if (headerSize < kFixedHeader || static_cast<std::uint64_t>(headerSize) > available) {
        Fail(path, "the file is damaged (bad header size).");
    }
    return headerSize;
}

// Where each field of the fixed part and of the level-4 extension lives: the one list that both
// the decoder and the encoder go through, so the two cannot disagree. `field` gets the member,
// its offset and its width in bytes (1, 2 or 4; little-endian).
template <class Header, class Visit> void ForEachFixedField(Header& header, Visit&& field)
{
    field(header.recordSize, 0x00, 2);
    field(header.headerSize, 0x02, 2);
    field(header.fileType, 0x04, 1);
    field(header.blockSizeCode, 0x05, 1);
    field(header.recordCount, 0x06, 4);
    field(header.usedBlocks, 0x0A, 2);
    field(header.fileBlocks, 0x0C, 2);
    field(header.firstBlock, 0x0E, 2);
    field(header.lastBlock, 0x10, 2);
    field(header.changeCounter, 0x12, 2);
    field(header.indexRoot, 0x1E, 2);
    field(header.indexLevels, 0x20, 1);
    field(header.fieldCount, 0x21, 2);
    field(header.keyFieldCount, 0x23, 2);
    field(header.encryption1, 0x25, 4);
    field(header.sortOrder, 0x29, 1);
    field(header.indexCounter, 0x2C, 1);
    field(header.headerWrites, 0x2D, 1);
    field(header.validityCounter, 0x2E, 1);
    field(header.version, 0x39, 1);
    field(header.maxBlocks, 0x3A, 2);
    field(header.tableMark, 0x3E, 2);
    field(header.autoIncrement, 0x49, 4);
    field(header.firstFreeBlock, 0x4D, 2);
    field(header.usedHeaderSize, 0x51, 2);
    field(header.tableMarkByte, 0x56, 1);
}

template <class Header, class Visit> void ForEachExtendedField(Header& header, Visit&& field)
{
    field(header.fileVersion2, 0x58, 2);
    field(header.fileVersion3, 0x5A, 2);
    field(header.encryption2, 0x5C, 4);
    field(header.updateTime, 0x60, 4);
    field(header.highFieldId, 0x64, 2);
    field(header.fieldNumbersInfo, 0x66, 2);
    field(header.unknown68, 0x68, 2);
    field(header.codePage, 0x6A, 2);
    field(header.unknown6C, 0x6C, 2);
    field(header.sortOrderInfo, 0x6E, 2);
    field(header.deleteCounter, 0x70, 2);
    field(header.unknown72, 0x72, 2);
    field(header.editCounter, 0x74, 2);
    field(header.unknown76, 0x76, 2);
}

// The offsets that the extension's info words count from.
constexpr std::size_t kInfoBase = 0x58;

std::uint32_t GetLE(const std::uint8_t* p, int width)
{
    // Any width other than 1 or 2 reads four bytes; the field lists only ever pass 1, 2 or 4.
    return width == 1 ? p[0] : width == 2 ? GetU16(p) : GetU32(p);
}

void PutLE(std::uint8_t* p, int width, std::uint32_t value)
{
    if (width == 1) {
        p[0] = static_cast<std::uint8_t>(value);
    } else if (width == 2) {
        PutU16(p, value);
    } else {
        PutU32(p, value);
    }
}

// The offset where a table or .Xnn header's variable part starts.
std::size_t VariablePartStart(const BlockFileHeader& header)
{
    // This test looks at the version alone, not at HasExtendedPart, so for file types 1, 4 and 7
    // at version 5 or above the variable part still starts after the extension's space.
    return static_cast<std::size_t>(header.version >= 5 ? kExtendedHeader : kFixedHeader);
}

// The offset where the field names start: after the type and size pairs, the table name pointer,
// the field name pointers and the table name.
std::size_t FieldNamesStart(const BlockFileHeader& header, int fieldCount)
{
    // Each field takes 6 bytes: a 2-byte type/size pair and a 4-byte name pointer; the 4 is the
    // table name pointer. For 3 fields the names start at the variable part's start + 18 + 4 + the
    // table name slot.
    return VariablePartStart(header) + 6 * static_cast<std::size_t>(fieldCount) + 4 + TableNameLength(header.version);
}

} // namespace

bool HasExtendedPart(int fileType, int version, int headerSize)
{
    // File types 1, 4 and 7 never carry the extension, even when the version and header size would
    // allow it.
    return version >= 5 && headerSize >= kExtendedHeader && fileType != 1 && fileType != 4 && fileType != 7;
}

void ReadAt(int fd, const std::string& path, std::uint64_t offset, void* data, std::size_t size)
{
    auto* bytes = static_cast<std::uint8_t*>(data);
    // Partial reads continue at the advanced offset, and EINTR retries. Zero bytes means the file
    // ended early, reported with the offset the read needed to reach.
    while (size > 0) {
        const long long got = platform::ReadAt(fd, bytes, size, static_cast<std::uint64_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw TableError("Cannot read table file \"" + path + "\": " + SystemErrorText(errno));
        }
        if (got == 0) {
            throw TableError("Table file \"" + path + "\" is damaged: it ends before offset "
                             + std::to_string(offset + size) + ".");
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
}

void WriteAll(int fd, const std::string& path, std::uint64_t offset, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Same loop as ReadAt: partial writes continue where they stopped, and EINTR retries.
    while (size > 0) {
        const long long written = platform::WriteAt(fd, bytes, size, static_cast<std::uint64_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw TableError("Cannot write table file \"" + path + "\": " + SystemErrorText(errno));
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
}

BlockFileHeader ReadBlockFileHeader(int fd, const std::string& path)
{
    platform::EntryInfo info;
    // The size is needed first, so that a header shorter than the fixed part or longer than the
    // file is rejected before reading.
    if (!platform::StatOpen(fd, info)) {
        Fail(path, "cannot read the table: " + SystemErrorText(errno));
    }
    const std::uint64_t fileSize = info.size;
    if (fileSize < kFixedHeader) {
        Fail(path, "the file is damaged (shorter than a table header).");
    }
    std::uint8_t fixed[kFixedHeader];
    // Only the fixed part is read at first, to learn the header size; the whole header is then
    // read again from offset 0.
    ReadAt(fd, path, 0, fixed, sizeof fixed);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(CheckedHeaderSize(fixed, fileSize, path)), 0);
    ReadAt(fd, path, 0, bytes.data(), bytes.size());
    return DecodeFixedHeader(std::move(bytes), fileSize, path);
}

BlockFileHeader DecodeFixedHeader(std::vector<std::uint8_t> bytes, std::uint64_t fileSize, const std::string& path)
{
    // This check is repeated here because callers may pass bytes that did not come from
    // ReadBlockFileHeader.
    if (bytes.size() < kFixedHeader || fileSize < kFixedHeader) {
        Fail(path, "the file is damaged (shorter than a table header).");
    }
    BlockFileHeader header;
    header.fileSize = fileSize;
    // Capping by the smaller of the file size and the buffer size means the header size can never
    // exceed what `bytes` holds, so the resize below only shrinks.
    header.headerSize = CheckedHeaderSize(bytes.data(), std::min<std::uint64_t>(fileSize, bytes.size()), path);
    bytes.resize(static_cast<std::size_t>(header.headerSize));
    header.bytes = std::move(bytes);
    const std::uint8_t* h = header.bytes.data();
    auto decode = [h](auto& member, std::size_t at, int width) {
        // The little-endian value is cast to the member's own type, so a member narrower than the
        // field's width keeps only the low bytes.
        member = static_cast<std::remove_reference_t<decltype(member)>>(GetLE(h + at, width));
    };
    ForEachFixedField(header, decode);
    if (HasExtendedPart(header.fileType, header.version, header.headerSize)) {
        ForEachExtendedField(header, decode);
    } else {
        // Without the extension, the code page defaults to 437.
        header.codePage = 437;
    }
    return header;
}

void ParseBlockFileLayout(BlockFileHeader& header, const std::string& path)
{
    const std::uint8_t* h = header.bytes.data();
    const int blockCode = header.blockSizeCode;
    const int fieldCount = header.fieldCount;
    const bool dataTable = header.fileType == 0 || header.fileType == 2;
    if (blockCode < 1 || blockCode > 32) {
        Fail(path, "the file is damaged (bad block size).");
    }
    // Codes 1 to 32 give 1 KiB to 32 KiB blocks; for example, code 2 gives 2048 bytes.
    header.blockSize = blockCode * 1024;
    // A record has to fit in a block after the 6-byte block head that WalkChain reads.
    if (header.recordSize < 1 || header.recordSize > header.blockSize - 6) {
        Fail(path, "the file is damaged (bad record size).");
    }
    if (fieldCount < 1 || fieldCount > 1024 || header.keyFieldCount > fieldCount
        || (dataTable && (header.fileType == 0) != (header.keyFieldCount > 0))) {
        Fail(path, "the file is damaged (bad field count).");
    }
    // 64-bit arithmetic keeps the product of up to 65535 blocks of up to 32 KiB from overflowing
    // int.
    if (static_cast<std::uint64_t>(header.headerSize) + static_cast<std::uint64_t>(header.fileBlocks) * header.blockSize
        > header.fileSize) {
        Fail(path, "the file is damaged (it is shorter than its blocks).");
    }
    const bool extended = HasExtendedPart(header.fileType, header.version, header.headerSize);
    // The key comes from the extension when there is one. Before version 5, the marker in
    // encryption1 means no key. Any non-zero key stops the open.
    header.cryptKey = extended ? header.encryption2 : header.encryption1;
    if (header.encryption1 == kEncryptionMarker && header.version < 5) {
        header.cryptKey = 0;
    }
    if (header.cryptKey != 0) {
        Fail(path, "the table is protected by a password, which this program cannot open.");
    }

    // Variable part: type/size pairs, pointers, the table name, then the field names.
    const std::size_t nameLength = TableNameLength(header.version);
    std::size_t pos = VariablePartStart(header);
    auto need = [&](std::size_t bytes) {
        // `pos` is the running read position in the header; each part of the variable part is
        // checked against the header's length before it is read.
        if (pos + bytes > header.bytes.size()) {
            Fail(path, "the file is damaged (its header is cut short).");
        }
    };
    need(2 * static_cast<std::size_t>(fieldCount));
    struct RawField
    {
        const TypeInfo* info;
        int sizeByte;
    };
    std::vector<RawField> raw;
    for (int i = 0; i < fieldCount; ++i) {
        // Each field has a type code and a size byte; an unknown code stops the parse before any
        // names are read.
        const TypeInfo* info = InfoForCode(h[pos]);
        if (info == nullptr) {
            Fail(path, "the file has a field of unknown type " + std::to_string(h[pos]) + ".");
        }
        raw.push_back({ info, h[pos + 1] });
        pos += 2;
    }
    pos = FieldNamesStart(header, fieldCount);
    // need(0) only proves that `pos` is inside the header, so the table name slot just before it,
    // which ends at the field names, is inside too.
    need(0);
    const char* tableName = reinterpret_cast<const char*>(h + pos - nameLength);
    // The name ends at its first NUL, or at the slot's end if there is none.
    header.tableName.assign(tableName, std::find(tableName, tableName + nameLength, '\0'));
    std::vector<FieldLayout> fields;
    int offset = 0;
    int keySize = 0;
    for (int i = 0; i < fieldCount; ++i) {
        const char* begin = reinterpret_cast<const char*>(h + pos);
        // The search is bounded by the header's end. At the very end the length is 0, memchr finds
        // nothing and the parse fails.
        const void* end = std::memchr(begin, 0, header.bytes.size() - pos);
        if (end == nullptr) {
            Fail(path, "the file is damaged (a field name runs past the header).");
        }
        std::string name(begin, static_cast<const char*>(end));
        pos += name.size() + 1;
        const int width = FieldWidth(raw[i].info->type, raw[i].sizeByte);
        // FieldWidth gives 0 for a type and size byte that do not go together.
        if (width == 0) {
            Fail(path, "the file is damaged (field \"" + name + "\" has a bad size).");
        }
        // For blob types the stored size byte is the declared size plus 10; a byte of 15 gives a
        // size of 5.
        const int size = IsBlobType(raw[i].info->type) ? raw[i].sizeByte - 10 : raw[i].sizeByte;
        fields.push_back({ std::move(name), raw[i].info->type, size, offset, width });
        // Fields lie back to back in a record, so each offset is the sum of the widths before it;
        // the first keyFieldCount fields form the key.
        offset += width;
        if (i < header.keyFieldCount) {
            keySize += width;
        }
    }
    if (offset != header.recordSize) {
        Fail(path, "the file is damaged (its fields do not add up to the record size).");
    }
    header.fields = std::move(fields);
    header.keySize = keySize;

    // Where the extension says: the field numbers, then the sort order's name.
    header.fieldNumbers.clear();
    header.sortOrderName.clear();
    if (extended) {
        // Info words count from 0x58. The numbers are taken only if all of them fit in the header;
        // otherwise the list stays empty and no error is raised.
        const std::size_t numbersAt = kInfoBase + header.fieldNumbersInfo;
        if (numbersAt + 2 * static_cast<std::size_t>(fieldCount) <= header.bytes.size()) {
            for (int i = 0; i < fieldCount; ++i) {
                header.fieldNumbers.push_back(GetU16(h + numbersAt + 2 * static_cast<std::size_t>(i)));
            }
        }
        const std::size_t sortOrderAt = kInfoBase + header.sortOrderInfo;
        // The sort order name is kept only if its terminating NUL lies inside the header.
        if (sortOrderAt < header.bytes.size()) {
            const char* begin = reinterpret_cast<const char*>(h + sortOrderAt);
            const void* end = std::memchr(begin, 0, header.bytes.size() - sortOrderAt);
            if (end != nullptr) {
                header.sortOrderName.assign(begin, static_cast<const char*>(end));
            }
        }
    }
}

std::vector<std::uint8_t> EncodeBlockFileHeader(const BlockFileHeader& header)
{
    // Starting from the raw bytes keeps every byte that no member covers; growing to the header
    // size zero-fills the new bytes.
    std::vector<std::uint8_t> bytes = header.bytes;
    bytes.resize(static_cast<std::size_t>(std::max(header.headerSize, kFixedHeader)), 0);
    std::uint8_t* h = bytes.data();
    auto encode = [h](const auto& member, std::size_t at, int width) {
        PutLE(h + at, width, static_cast<std::uint32_t>(member));
    };
    ForEachFixedField(header, encode);
    const bool extended = HasExtendedPart(header.fileType, header.version, header.headerSize);
    if (extended) {
        ForEachExtendedField(header, encode);
    }
    if (header.fields.empty()) {
        // Without fields, only the numeric members are written.
        return bytes;
    }
    // The variable part, in the order ParseBlockFileLayout reads it; what does not fit the header
    // is left out.
    auto put = [&bytes](std::size_t at, const void* data, std::size_t size) {
        // A piece that would cross the end is dropped whole, never cut short.
        if (at + size <= bytes.size()) {
            std::memcpy(bytes.data() + at, data, size);
        }
    };
    std::size_t pos = VariablePartStart(header);
    for (const FieldLayout& field : header.fields) {
        const std::uint8_t pair[2]
            = { InfoForType(field.type).code, static_cast<std::uint8_t>(SizeByte(field.type, field.size)) };
        put(pos, pair, sizeof pair);
        pos += 2;
    }
    const std::size_t nameLength = TableNameLength(header.version);
    // Truncating to nameLength - 1 leaves room for the NUL. The name goes after the pairs, the
    // table name pointer and one 4-byte pointer per field; those pointer bytes keep whatever
    // header.bytes held.
    const std::string tableName = header.tableName.substr(0, nameLength - 1);
    put(pos + 4 + 4 * header.fields.size(), tableName.c_str(), tableName.size() + 1);
    pos = FieldNamesStart(header, static_cast<int>(header.fields.size()));
    for (const FieldLayout& field : header.fields) {
        put(pos, field.name.c_str(), field.name.size() + 1);
        pos += field.name.size() + 1;
    }
    if (extended) {
        // The field numbers and the sort order name go where fieldNumbersInfo and sortOrderInfo
        // point, which PlaceVariablePart sets.
        std::size_t numbersAt = kInfoBase + header.fieldNumbersInfo;
        for (std::uint16_t number : header.fieldNumbers) {
            std::uint8_t word[2];
            PutU16(word, number);
            put(numbersAt, word, sizeof word);
            numbersAt += 2;
        }
        if (!header.sortOrderName.empty()) {
            put(kInfoBase + header.sortOrderInfo, header.sortOrderName.c_str(), header.sortOrderName.size() + 1);
        }
    }
    return bytes;
}

void PlaceVariablePart(BlockFileHeader& header)
{
    // Field numbers are laid out right after the field names, followed by the sort order name and
    // its NUL; both info words count from 0x58.
    std::size_t pos = FieldNamesStart(header, static_cast<int>(header.fields.size()));
    for (const FieldLayout& field : header.fields) {
        pos += field.name.size() + 1;
    }
    header.fieldNumbersInfo = static_cast<std::uint16_t>(pos - kInfoBase);
    pos += 2 * header.fieldNumbers.size();
    header.sortOrderInfo = static_cast<std::uint16_t>(pos - kInfoBase);
    pos += header.sortOrderName.size() + 1;
    header.usedHeaderSize = static_cast<int>(pos);
    // The header size is rounded up to a multiple of 0x800: a used size of 0x913 gives 0x1000, and
    // exactly 0x800 stays 0x800. Run this before EncodeBlockFileHeader, because that sizes its
    // buffer from headerSize and drops whatever falls outside it.
    header.headerSize = static_cast<int>((pos + 0x7FF) / 0x800 * 0x800);
}

void BlockFile::Attach(int fd, std::string path, int headerSize, int blockSize)
{
    // The block reads and writes below go through this descriptor, and BlockOffset uses these
    // sizes, so Attach must come first.
    m_fd = fd;
    m_path = std::move(path);
    m_headerSize = headerSize;
    m_blockSize = blockSize;
}

void BlockFile::ReadAt(std::uint64_t offset, void* data, std::size_t size) const
{
    paradox::ReadAt(m_fd, m_path, offset, data, size);
}

void BlockFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size)
{
    WriteAll(m_fd, m_path, offset, data, size);
}

void BlockFile::ReadBlock(std::uint16_t number, std::vector<std::uint8_t>& block) const
{
    // The caller's vector is resized to one block, so the same buffer can be reused from block to
    // block.
    block.resize(static_cast<std::size_t>(m_blockSize));
    ReadAt(BlockOffset(number), block.data(), block.size());
}

void BlockFile::WriteBlock(std::uint16_t number, const std::vector<std::uint8_t>& block)
{
    // As many bytes are written as the vector holds, starting at the block's offset.
    WriteAt(BlockOffset(number), block.data(), block.size());
}

void BlockFile::WalkChain(std::uint16_t first, std::uint64_t fileSize, int recordSize, std::size_t keyBytes,
                          const std::function<void(ChainBlock block, const std::uint8_t* firstKey)>& visit) const
{
    // The chain of blocks is the truth about the records. A post writes its blocks before the
    // header, so after a crash the header may lag behind: a block past the header's block count
    // (but inside the file) and a record count that differs are read as the chain says.
    const std::uint64_t available
        = std::min<std::uint64_t>(0xFFFF, (fileSize - static_cast<std::uint64_t>(m_headerSize)) / m_blockSize);
    // Only whole blocks after the header count, capped at 0xFFFF because block numbers are 16-bit.
    // For example, a file with 5 blocks and 100 spare bytes after the header gives 5. Numbers
    // start at 1, and 0 ends the chain.
    std::uint16_t block = first;
    // Indexed by block number; a block seen twice means the chain loops, and that fails instead of
    // running forever.
    std::vector<bool> seen(static_cast<std::size_t>(available) + 1, false);
    // For example, a 2048-byte block and 20-byte records give (2048 - 6) / 20 = 102 records.
    const int capacity = (m_blockSize - 6) / recordSize;
    // Only each block's 6-byte head and the first record's leading keyBytes are read. `firstKey`
    // points into this buffer, so it is valid only during the call to `visit`.
    std::vector<std::uint8_t> head(6 + keyBytes);
    while (block != 0) {
        if (block > available || seen[block]) {
            Fail(m_path, "the file is damaged (broken block chain at block " + std::to_string(block) + ").");
        }
        seen[block] = true;
        ReadAt(BlockOffset(block), head.data(), head.size());
        // The word at 4 is the signed offset of the last record. With 20-byte records, 40 means 3
        // records and -20 means an empty block; any value that is not a whole record step, or that
        // exceeds capacity, fails.
        const auto lastOffset = static_cast<std::int16_t>(GetU16(head.data() + 4));
        if (lastOffset < -recordSize || (lastOffset + recordSize) % recordSize != 0
            || (lastOffset + recordSize) / recordSize > capacity) {
            Fail(m_path, "the file is damaged (bad record count in block " + std::to_string(block) + ").");
        }
        const int count = (lastOffset + recordSize) / recordSize;
        visit({ block, count }, head.data() + 6);
        // The first word of the head is the next block's number.
        block = GetU16(head.data());
    }
}

} // namespace wh::paradox
