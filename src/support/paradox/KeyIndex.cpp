/*
 * Writes and reads the tree-shaped key index files that sit beside a table. NewIndexHeader lays
 * out a fresh header. KeyIndex::Build turns a list of leaf entries into levels of blocks, from the
 * leaves up to a single root, and writes only the blocks that changed. ReadKeyIndex walks a file
 * from the root down, checks every reference, and returns the levels with the leaves first.
 * Between calls, Build keeps the header and block bytes it last wrote in m_header and m_blocks;
 * Forget drops them, so the next Build reads the file again. Each entry is the key bytes followed
 * by three 2-byte fields: a block number, a record count and a zero.
 */
#include "support/paradox/KeyIndex.h"

#include "support/Errors.h"
#include "support/paradox/BlockFile.h"
#include "support/paradox/Encoding.h"
#include "support/paradox/FormatDetail.h"
#include "support/platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wh::paradox {

using namespace encoding;
using namespace detail;

namespace {

// Every index header takes this many bytes, and block n starts right after it, at 0x800 + (n - 1)
// * blockSize.
constexpr int kIndexHeaderSize = 0x800;

// File type 1 is reported in messages as the primary index; any other type is reported as a
// secondary index.
std::string IndexKind(std::uint8_t fileType)
{
    return fileType == 1 ? "primary index" : "secondary index";
}

} // namespace

// Record size is the key plus 6 bytes for the entry's three 2-byte fields. The block size code is
// the size in KiB, e.g. 2048 gives 2. Used header size example: two key fields at a version below
// 0x0C take 0x58 + 4 + 4 + 79 = 175 bytes.
std::vector<std::uint8_t> NewIndexHeader(const IndexHeaderParams& params)
{
    const std::size_t nameLength = TableNameLength(params.version);
    const int keyFields = params.keyFieldCount;
    BlockFileHeader fixed;
    fixed.recordSize = params.keySize + 6;
    fixed.headerSize = kIndexHeaderSize;
    fixed.fileType = params.fileType;
    fixed.blockSizeCode = params.blockSize / 1024;
    fixed.changeCounter = static_cast<std::uint16_t>(params.tableCounter);
    fixed.indexRoot = 1;
    fixed.fieldCount = keyFields;
    fixed.sortOrder = params.sortOrder;
    fixed.indexCounter = params.indexCounter;
    fixed.headerWrites = 2;
    fixed.validityCounter = 1;
    fixed.version = params.version;
    fixed.usedHeaderSize = static_cast<int>(kFixedHeader + 2 * keyFields + 4 + nameLength);
    // An index header has no extension: its variable part, the key fields' type and size pairs,
    // a pointer and the table name, follows the fixed part.
    std::vector<std::uint8_t> header = EncodeBlockFileHeader(fixed);
    std::uint8_t* p = header.data();
    // The key fields' type and size pairs are copied raw at 2 bytes each, so params.fieldPairs
    // must hold at least 2 * keyFields bytes.
    std::memcpy(p + kFixedHeader, params.fieldPairs, 2 * static_cast<std::size_t>(keyFields));
    const std::string& base = params.tableBaseName;
    // At most nameLength - 1 bytes of the base name are copied, so this copy never writes the last
    // byte of the name's room.
    std::memcpy(p + kFixedHeader + 2 * keyFields + 4, base.data(), std::min(base.size(), nameLength - 1));
    return header;
}

// After this, the next Build rereads header and blocks from the file instead of comparing against
// what this handle last wrote.
void KeyIndex::Forget()
{
    m_header.clear();
    m_blocks.clear();
}

// Each block's first key becomes its entry one level up, so the leaves are expected in key order.
// Errors throw TableError naming the table.
void KeyIndex::Build(const std::string& path, const std::string& tablePath, std::vector<IndexLeaf> leaves,
                     const IndexHeaderParams& params)
{
    const std::string kind = IndexKind(params.fileType);
    auto fail = [&](const std::string& what) { throw TableError("Table \"" + tablePath + "\": " + what); };
    // The file is created when absent; the descriptor is owned by guard below and closed on every
    // exit.
    const int fd = platform::OpenFile(path, platform::kReadWrite | platform::kCreate, 0644);
    if (fd < 0) {
        fail("cannot write the " + kind + " \"" + path + "\": " + SystemErrorText(errno));
    }
    platform::UniqueFile guard(fd);
    // What is cached of the index matches the file only once a build has written it whole; a
    // build cut short (a full disk, an I/O error) forgets it, so that the next build reads the
    // file again rather than skip blocks it believes are already there.
    struct ForgetUnlessWritten
    {
        KeyIndex& index;
        bool written = false;
        // Runs on every way out of Build, including the throws from fail, ReadAt and WriteAll;
        // only the last line of Build sets written.
        ~ForgetUnlessWritten()
        {
            if (!written) {
                index.m_header.clear();
                index.m_blocks.clear();
            }
        }
    } forget { *this };
    // Runs on the first build, or after Forget or a failed build, when nothing of the file is
    // cached.
    if (m_header.empty()) {
        // Keep the index's own header (its counters and unknown bytes) when it fits this table.
        std::vector<std::uint8_t> header(kIndexHeaderSize, 0);
        platform::EntryInfo info;
        const bool sized = platform::StatOpen(fd, info);
        bool reuse = false;
        if (sized && info.size >= static_cast<std::uint64_t>(kIndexHeaderSize)) {
            ReadAt(fd, path, 0, header.data(), header.size());
            // The old header is reused only if it has header size 0x800 at 0x02, the same file
            // type at 0x04, the same key field count at 0x21, and a block size code of 1 to 32 at
            // 0x05.
            reuse = GetU16(header.data() + 0x02) == kIndexHeaderSize && header[0x04] == params.fileType
                && GetU16(header.data() + 0x21) == params.keyFieldCount && header[0x05] >= 1 && header[0x05] <= 32;
        }
        if (!reuse) {
            header = NewIndexHeader(params);
        }
        // The record size at offset 0 is rewritten even in a reused header, because the key size
        // may have changed.
        PutU16(header.data(), static_cast<std::uint32_t>(params.keySize + 6));
        m_header = std::move(header);
        m_blocks.clear();
        // Everything after the header is cached as the blocks last written; e.g. a file of 0x800 +
        // 2 * 2048 bytes caches 4096 bytes.
        const std::uint64_t size = sized ? info.size : 0;
        if (size > static_cast<std::uint64_t>(kIndexHeaderSize)) {
            m_blocks.resize(static_cast<std::size_t>(size - kIndexHeaderSize));
            ReadAt(fd, path, kIndexHeaderSize, m_blocks.data(), m_blocks.size());
        }
    }
    std::uint8_t* p = m_header.data();
    // The index counter follows the table's by the distance the two had before.
    p[0x2C] = static_cast<std::uint8_t>(p[0x2C] + 1);

    // The block size comes from the header in use, so a reused header keeps its own block size
    // rather than params.blockSize.
    const std::size_t blockSize = static_cast<std::size_t>(p[0x05]) * 1024;
    const std::size_t keySize = static_cast<std::size_t>(params.keySize);
    const std::size_t entrySize = keySize + 6;
    // Example: with 2048-byte blocks and a 10-byte key, each entry is 16 bytes, so (2048 - 6) / 16
    // = 127 entries fit in a block.
    const std::size_t perBlock = (blockSize - 6) / entrySize;
    // With one entry per block, every level would have as many blocks as the level below, and the
    // loop below would never reach a single root.
    if (perBlock < 2) {
        fail("the key is too long for the " + kind + ".");
    }
    std::vector<std::vector<IndexLeaf>> levels(1);
    levels[0] = std::move(leaves);
    // Blocks per level, from the leaves up to a single root; the root is numbered 1 and each
    // lower level follows it.
    std::vector<std::size_t> blocksPerLevel;
    // Example: 300 leaves at 127 per block need 3 blocks, whose 3 entries fit in 1, so
    // blocksPerLevel is {3, 1}. With no leaves it is {0}.
    for (std::size_t entriesAtLevel = levels[0].size();;) {
        const std::size_t blocks = (entriesAtLevel + perBlock - 1) / perBlock;
        blocksPerLevel.push_back(blocks);
        if (blocks <= 1) {
            break;
        }
        entriesAtLevel = blocks;
    }
    levels.resize(blocksPerLevel.size());
    std::vector<std::size_t> firstNumber(levels.size());
    std::size_t nextNumber = 1;
    // Numbers are handed out from the root down: for {3, 1} the root is 1 and the leaves are 2 to
    // 4; nextNumber ends at 5, giving 4 blocks.
    for (std::size_t l = levels.size(); l > 0; --l) {
        firstNumber[l - 1] = nextNumber;
        nextNumber += blocksPerLevel[l - 1];
    }
    // With no leaves nothing is written, and the file is cut back to its header below.
    const std::size_t totalBlocks = levels[0].empty() ? 0 : nextNumber - 1;
    // Block numbers are stored in 2 bytes.
    if (totalBlocks > 0xFFFF) {
        fail("the " + kind + " is too large.");
    }
    for (std::size_t l = 0; l + 1 < levels.size(); ++l) {
        for (std::size_t b = 0; b < blocksPerLevel[l]; ++b) {
            const std::size_t begin = b * perBlock;
            const std::size_t end = std::min(levels[l].size(), begin + perBlock);
            std::int64_t sum = 0;
            for (std::size_t i = begin; i < end; ++i) {
                sum += levels[l][i].count;
            }
            // One entry per lower block: its first key, its number, and the sum of its entries'
            // counts.
            levels[l + 1].push_back({ levels[l][begin].key, static_cast<std::uint16_t>(firstNumber[l] + b), sum });
        }
    }
    std::vector<std::uint8_t> data(totalBlocks * blockSize, 0);
    std::int64_t entries = 0;
    for (std::size_t l = 0; totalBlocks > 0 && l < levels.size(); ++l) {
        const auto& level = levels[l];
        for (std::size_t b = 0; b < blocksPerLevel[l]; ++b) {
            const std::size_t number = firstNumber[l] + b;
            std::uint8_t* block = data.data() + (number - 1) * blockSize;
            const std::size_t begin = b * perBlock;
            const std::size_t end = std::min(level.size(), begin + perBlock);
            // Blocks of one level are linked to the next and previous block, with 0 at either end.
            // Offset 4 holds the offset of the last entry, e.g. 3 entries of 16 bytes give 32.
            PutU16(block, static_cast<std::uint32_t>(b + 1 < blocksPerLevel[l] ? number + 1 : 0));
            PutU16(block + 2, static_cast<std::uint32_t>(b > 0 ? number - 1 : 0));
            PutU16(block + 4,
                   static_cast<std::uint16_t>((static_cast<int>(end - begin) - 1) * static_cast<int>(entrySize)));
            for (std::size_t i = begin; i < end; ++i) {
                std::uint8_t* e = block + 6 + (i - begin) * entrySize;
                std::memcpy(e, level[i].key, keySize);
                EncodeInteger(e + keySize, 2, level[i].block);
                // The count is capped at 32767 so that it fits the 2-byte field.
                EncodeInteger(e + keySize + 2, 2, std::min<std::int64_t>(level[i].count, 32767));
                EncodeInteger(e + keySize + 4, 2, 0);
                // Entries on every level are counted, not only the leaves.
                ++entries;
            }
        }
    }
    // 0x06 takes the entry count; 0x0A, 0x0C and 0x3A take the block count; 0x0E is 1 when there
    // are blocks; 0x10 takes the last leaf block, which is the highest number; 0x1E is root block
    // 1 and 0x20 the level count, which ReadKeyIndex starts from.
    PutU32(p + 0x06, static_cast<std::uint32_t>(entries));
    PutU16(p + 0x0A, static_cast<std::uint32_t>(totalBlocks));
    PutU16(p + 0x0C, static_cast<std::uint32_t>(totalBlocks));
    PutU16(p + 0x0E, totalBlocks > 0 ? 1 : 0);
    PutU16(p + 0x10, static_cast<std::uint32_t>(totalBlocks > 0 ? firstNumber[0] + blocksPerLevel[0] - 1 : 0));
    PutU16(p + 0x1E, 1);
    p[0x20] = static_cast<std::uint8_t>(totalBlocks > 0 ? levels.size() : 0);
    PutU16(p + 0x3A, static_cast<std::uint32_t>(totalBlocks));
    // Only the blocks that differ from the index as last written go to disk.
    for (std::size_t b = 0; b < totalBlocks; ++b) {
        const std::size_t offset = b * blockSize;
        // A block beyond the cached bytes, or one that differs from them, is written.
        if (offset + blockSize <= m_blocks.size()
            && std::memcmp(m_blocks.data() + offset, data.data() + offset, blockSize) == 0) {
            continue;
        }
        WriteAll(fd, path, kIndexHeaderSize + offset, data.data() + offset, blockSize);
    }
    // The file is resized only when the tree changed size; shrinking drops the blocks of a larger
    // earlier tree.
    if (data.size() != m_blocks.size()
        && platform::ResizeFile(fd, static_cast<std::uint64_t>(kIndexHeaderSize + data.size())) != 0) {
        fail("cannot write the " + kind + " \"" + path + "\": " + SystemErrorText(errno));
    }
    // The header goes last, after every block and the resize.
    WriteAll(fd, path, 0, m_header.data(), m_header.size());
    m_blocks = std::move(data);
    forget.written = true;
}

// Returns the entries level by level, leaves first, or no levels when the header's level count is
// 0. Damage throws TableError.
std::vector<std::vector<IndexEntry>> ReadKeyIndex(const std::string& path)
{
    const int fd = platform::OpenFile(path, platform::kReadOnly);
    if (fd < 0) {
        throw TableError("Cannot open the index \"" + path + "\": " + SystemErrorText(errno));
    }
    platform::UniqueFile guard(fd);
    auto damaged
        = [&](const std::string& what) { throw TableError("Table file \"" + path + "\" is damaged (" + what + ")."); };
    const BlockFileHeader header = ReadBlockFileHeader(fd, path);
    // Codes 1 to 32 allow blocks of 1024 to 32768 bytes.
    if (header.blockSizeCode < 1 || header.blockSizeCode > 32) {
        damaged("bad block size");
    }
    const int blockSize = header.blockSizeCode * 1024;
    const int entrySize = header.recordSize;
    const auto keySize = static_cast<std::size_t>(entrySize - 6);
    // An entry needs at least one key byte and must fit in a block beside the 6-byte block head.
    if (entrySize <= 6 || entrySize > blockSize - 6) {
        damaged("bad entry size");
    }
    const int perBlock = (blockSize - 6) / entrySize;
    const std::uint8_t* h = header.bytes.data();
    const int levelCount = h[0x20];
    if (levelCount == 0) {
        return {};
    }
    BlockFile file;
    file.Attach(fd, path, header.headerSize, blockSize);
    // Only blocks the file holds, capped at the 2-byte limit, may be referenced.
    const std::uint64_t available = std::min<std::uint64_t>(
        0xFFFF, (header.fileSize - static_cast<std::uint64_t>(header.headerSize)) / blockSize);
    // Each block may be visited once, so a cycle or a block shared by two parents is reported as
    // damage and the walk always ends.
    std::vector<bool> seen(static_cast<std::size_t>(available) + 1, false);
    std::vector<std::vector<IndexEntry>> levels;
    std::vector<std::uint16_t> blocksOfLevel { GetU16(h + 0x1E) };
    std::vector<std::uint8_t> block;
    for (int l = 0; l < levelCount; ++l) {
        std::vector<IndexEntry> entries;
        for (const std::uint16_t number : blocksOfLevel) {
            if (number == 0 || number > available || seen[number]) {
                damaged("bad reference to block " + std::to_string(number));
            }
            seen[number] = true;
            file.ReadBlock(number, block);
            // The last-entry offset is signed: with 16-byte entries, -16 means an empty block and
            // 32 means 3 entries.
            const auto lastOffset = static_cast<std::int16_t>(GetU16(block.data() + 4));
            if (lastOffset < -entrySize || (lastOffset + entrySize) % entrySize != 0
                || (lastOffset + entrySize) / entrySize > perBlock) {
                damaged("bad entry count in block " + std::to_string(number));
            }
            const int count = (lastOffset + entrySize) / entrySize;
            for (int i = 0; i < count; ++i) {
                const std::uint8_t* e = block.data() + 6 + static_cast<std::size_t>(i) * entrySize;
                const auto target = DecodeInteger(e + keySize, 2);
                const auto records = DecodeInteger(e + keySize + 2, 2);
                // A target must decode and lie in 1 to 0xFFFF, and the count must decode.
                if (!target || *target < 1 || *target > 0xFFFF || !records) {
                    damaged("bad entry " + std::to_string(i) + " in block " + std::to_string(number));
                }
                entries.push_back(
                    { std::vector<std::uint8_t>(e, e + keySize), static_cast<std::uint16_t>(*target), *records });
            }
        }
        // The next level's blocks are the targets of this level's entries, in order. The leaf
        // entries' targets are never followed, because the loop stops after levelCount levels.
        blocksOfLevel.clear();
        for (const auto& entry : entries) {
            blocksOfLevel.push_back(entry.block);
        }
        levels.push_back(std::move(entries));
    }
    // The walk collects the root first, so the levels are reversed to put the leaves at index 0.
    std::reverse(levels.begin(), levels.end());
    return levels;
}

} // namespace wh::paradox
