#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The shape that .DB, .PX, .Xnn and .Ynn share: a header whose first 0x58 bytes hold the same
// fields in every file type, then numbered blocks of one size, each starting with a 6-byte head
// (next block, previous block, offset of its last record), chained in key or insertion order.
namespace wh::paradox {

enum class FieldType;

// Positional reads and writes that go on until every byte is through; a failure or a file that
// ends early throws TableError naming the file.
void ReadAt(int fd, const std::string& path, std::uint64_t offset, void* data, std::size_t size);
void WriteAll(int fd, const std::string& path, std::uint64_t offset, const void* data, std::size_t size);

// A field as the header's variable part describes it.
struct FieldLayout
{
    std::string name;
    FieldType type;
    int size; // as FieldDef has it: the leader length of blob fields, the size byte otherwise
    int offset; // within the record
    int width; // bytes in the record
};

struct BlockFileHeader
{
    std::vector<std::uint8_t> bytes; // the whole header, `headerSize` bytes
    std::uint64_t fileSize = 0; // of the file when the header was read

    // The fixed part (0x00-0x57, the same in every file type), decoded by DecodeFixedHeader and
    // encoded by EncodeBlockFileHeader, both from one list of the fields' offsets and widths.
    int recordSize = 0; // 0x00: a record, or an index entry
    int headerSize = 0; // 0x02
    int fileType = 0; // 0x04: 0 keyed table, 1 primary index, 2 unkeyed table, 3-8 secondary index files
    int blockSizeCode = 0; // 0x05: the block size in KiB
    std::uint32_t recordCount = 0; // 0x06
    std::uint16_t usedBlocks = 0; // 0x0A
    std::uint16_t fileBlocks = 0; // 0x0C
    std::uint16_t firstBlock = 0; // 0x0E
    std::uint16_t lastBlock = 0; // 0x10
    std::uint16_t changeCounter = 0; // 0x12: moves on as records or blocks are added
    std::uint16_t indexRoot = 0; // 0x1E: index files: the root block
    int indexLevels = 0; // 0x20: index files: the levels of the tree
    int fieldCount = 0; // 0x21
    int keyFieldCount = 0; // 0x23
    std::uint32_t encryption1 = 0; // 0x25: level 3 the password checksum; level 4+ tables kEncryptionMarker
    int sortOrder = 0; // 0x29
    int indexCounter = 0; // 0x2C: primary index: moves on with every change of the index
    int headerWrites = 0; // 0x2D: moves on as the header is written again
    int validityCounter = 0; // 0x2E: the first byte of a current .VAL file
    int version = 0; // 0x39
    std::uint16_t maxBlocks = 0; // 0x3A
    std::uint16_t tableMark = 0; // 0x3E: kTableMark in tables
    std::uint32_t autoIncrement = 0; // 0x49
    std::uint16_t firstFreeBlock = 0; // 0x4D
    int usedHeaderSize = 0; // 0x51: the header bytes in use
    int tableMarkByte = 0; // 0x56: kTableMarkByte in tables

    // The level-4 extension (0x58-0x77) of tables and their .Xnn files, where HasExtendedPart.
    std::uint16_t fileVersion2 = 0; // 0x58: 0x0100 + version
    std::uint16_t fileVersion3 = 0; // 0x5A: the same
    std::uint32_t encryption2 = 0; // 0x5C: the password checksum, or 0
    std::uint32_t updateTime = 0; // 0x60
    std::uint16_t highFieldId = 0; // 0x64: fieldCount + 1
    std::uint16_t fieldNumbersInfo = 0; // 0x66: + 0x58 is the offset of `fieldNumbers`
    std::uint16_t unknown68 = 0; // 0x68
    int codePage = 0; // 0x6A; 437 in headers without the extension
    std::uint16_t unknown6C = 0; // 0x6C
    std::uint16_t sortOrderInfo = 0; // 0x6E: + 0x58 is the offset of `sortOrderName`
    std::uint16_t deleteCounter = 0; // 0x70: moves on as records are deleted
    std::uint16_t unknown72 = 0; // 0x72
    std::uint16_t editCounter = 0; // 0x74: moves on as records are edited
    std::uint16_t unknown76 = 0; // 0x76

    // The variable part of a table or .Xnn header, read by ParseBlockFileLayout.
    int blockSize = 0;
    std::uint32_t cryptKey = 0;
    std::string tableName;
    std::vector<FieldLayout> fields;
    int keySize = 0; // the bytes of the first `keyFieldCount` fields
    std::vector<std::uint16_t> fieldNumbers; // where HasExtendedPart: 1, 2, ... n
    std::string sortOrderName; // where HasExtendedPart, e.g. "DBWINUS0"
};

// The marker that level-4+ tables hold in `encryption1`, and the marks that tables carry.
constexpr std::uint32_t kEncryptionMarker = 0xFF00FF00;
constexpr std::uint16_t kTableMark = 0x0F1F;
constexpr int kTableMarkByte = 0x20;

// Whether a header has the level-4 extension at 0x58: tables and their .Xnn files of level 4 or
// later do; primary indexes and .Ynn files never do.
bool HasExtendedPart(int fileType, int version, int headerSize);

// Reads the header of the block file open as `fd` and decodes its fixed part; a file too short for
// its header is an error naming `path`.
BlockFileHeader ReadBlockFileHeader(int fd, const std::string& path);
// The same for a header already in memory (`bytes` may run past the header; they are cut to it).
BlockFileHeader DecodeFixedHeader(std::vector<std::uint8_t> bytes, std::uint64_t fileSize, const std::string& path);
// Checks the fixed part and reads the variable part (field types and sizes, table name, field
// names) of a table or secondary index file (file types 0 and 2-8; a primary index has no field
// names). Which file types the caller accepts is for the caller to check before.
void ParseBlockFileLayout(BlockFileHeader& header, const std::string& path);

// The inverse of DecodeFixedHeader and ParseBlockFileLayout: the `headerSize` bytes of a header
// with the fields of `header`. They start from `header.bytes` (zeros past its end), so bytes that
// no field names (runtime pointers, unknown bytes) stay as they were. The variable part is written
// when `header.fields` is not empty: type and size pairs, the table name, the field names, and
// where HasExtendedPart the field numbers and the sort order name at the offsets that
// `fieldNumbersInfo` and `sortOrderInfo` give.
std::vector<std::uint8_t> EncodeBlockFileHeader(const BlockFileHeader& header);
// For a new table header whose fields, table name, field numbers and sort order name are set:
// places the field numbers and the sort order name right after the field names, and sets the
// header bytes in use and the header size (whole 2 KiB units) to match.
void PlaceVariablePart(BlockFileHeader& header);

// A block of a chain: its number and how many records (or index entries) it holds.
struct ChainBlock
{
    std::uint16_t number;
    int count;
};

// The blocks of one open file: numbered from 1, right after the header.
class BlockFile
{
public:
    void Attach(int fd, std::string path, int headerSize, int blockSize);

    int HeaderSize() const { return m_headerSize; }
    int BlockSize() const { return m_blockSize; }
    const std::string& Path() const { return m_path; }

    std::uint64_t BlockOffset(std::uint16_t number) const
    {
        return static_cast<std::uint64_t>(m_headerSize) + static_cast<std::uint64_t>(number - 1) * m_blockSize;
    }
    void ReadAt(std::uint64_t offset, void* data, std::size_t size) const;
    void WriteAt(std::uint64_t offset, const void* data, std::size_t size);
    void ReadBlock(std::uint16_t number, std::vector<std::uint8_t>& block) const;
    void WriteBlock(std::uint16_t number, const std::vector<std::uint8_t>& block);

    // Follows the chain from block `first` in a file of `fileSize` bytes whose records are
    // `recordSize` bytes, checking every link and record count; `visit` gets each block with the
    // first `keyBytes` bytes of its first record.
    void WalkChain(std::uint16_t first, std::uint64_t fileSize, int recordSize, std::size_t keyBytes,
                   const std::function<void(ChainBlock block, const std::uint8_t* firstKey)>& visit) const;

private:
    int m_fd = -1;
    std::string m_path;
    int m_headerSize = 0;
    int m_blockSize = 0;
};

} // namespace wh::paradox
