/*
 * Stores the values of blob fields. A short non-graphic value lives in the record's leader alone.
 * A value of up to 2048 bytes takes a slot in a type 3 block of one unit, which has 64 slots over
 * 16-byte chunks. A longer value takes a type 2 run of whole units. The record's last 10 bytes
 * hold a locator (the block offset, with the slot index in the low byte or 0xFF for a whole
 * block), the length and a modification number. Each write bumps the 2-byte counter at file offset
 * 3. LastBlock uses it with m_lastBlock to avoid rescanning the file. FreeBlob marks freed blocks
 * with type 4.
 */
#include "support/paradox/MemoFile.h"

#include "support/Errors.h"
#include "support/paradox/BlockFile.h"
#include "support/paradox/Encoding.h"
#include "support/paradox/FormatDetail.h"
#include "support/paradox/Table.h"
#include "support/platform/Files.h"
#include "support/platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wh::paradox {

using namespace encoding;
using namespace detail;

namespace {

// Values longer than this get a block of their own.
constexpr int kSmallBlobLimit = 2048;
// The first 16-byte chunk of a sub-allocated block that may hold data; the chunks before it hold
// the 12-byte block head and the 64 five-byte slots.
constexpr int kSmallBlobFirstChunk = 0x150 / 16;

} // namespace

// Builds the file's first unit: a fixed start, a 2-byte value at 0x29, and zeros elsewhere.
std::vector<std::uint8_t> NewMemoHeader()
{
    std::vector<std::uint8_t> block(kMemoUnit, 0);
    static constexpr std::uint8_t kStart[] = { 0x00, 0x01, 0x00, 0x01, 0x00, 0x82, 0x73, 0x02, 0x00, 0x29, 0x00,
                                               0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x40, 0x00, 0x00, 0x08 };
    std::memcpy(block.data(), kStart, sizeof kStart);
    PutU16(block.data() + 0x29, 0x02A1);
    return block;
}

// Only records where the memo file lives; nothing is opened until Open.
void MemoFile::Bind(std::string folder, std::string fileName, std::string tablePath)
{
    m_folder = std::move(folder);
    m_fileName = std::move(fileName);
    m_tablePath = std::move(tablePath);
}

// The last-block knowledge is dropped too, since another writer may change the file before it is
// opened again.
void MemoFile::Close()
{
    if (m_fd >= 0) {
        platform::CloseFile(m_fd);
        m_fd = -1;
    }
    m_lastKnown = false;
}

void MemoFile::Fail(const std::string& what) const
{
    throw TableError("Table \"" + m_tablePath + "\": " + what);
}

void MemoFile::Sync()
{
    if (m_fd >= 0 && m_writable) {
        platform::SyncFile(m_fd);
    }
}

// A writable handle serves reads as well; a read-only handle is closed and reopened when a write
// needs it. A missing file is an error for reads, while a write creates it exclusively with a
// fresh header before opening it.
void MemoFile::Open(bool forWrite)
{
    if (m_fd >= 0 && (m_writable || !forWrite)) {
        return;
    }
    if (m_fd >= 0) {
        platform::CloseFile(m_fd);
        m_fd = -1;
    }
    m_path = Companion(m_folder, m_fileName, ".MB");
    if (!platform::FileExists(m_path)) {
        if (!forWrite) {
            throw TableError("The memo file \"" + m_path + "\" of table \"" + m_tablePath + "\" is missing.");
        }
        const int fd
            = platform::OpenFile(m_path, platform::kReadWrite | platform::kCreate | platform::kExclusive, 0644);
        if (fd < 0) {
            throw TableError("Cannot create the memo file \"" + m_path + "\": " + SystemErrorText(errno));
        }
        platform::UniqueFile guard(fd);
        const auto header = NewMemoHeader();
        WriteAll(fd, m_path, 0, header.data(), header.size());
    }
    int fd = platform::OpenFile(m_path, (forWrite ? platform::kReadWrite : platform::kReadOnly));
    if (fd < 0 && !forWrite) {
        fd = platform::OpenFile(m_path, platform::kReadOnly);
    }
    if (fd < 0) {
        throw TableError("Cannot open the memo file \"" + m_path + "\": " + SystemErrorText(errno));
    }
    m_fd = fd;
    m_writable = forWrite;
}

std::string MemoFile::ReadBlob(const Field& field, const std::uint8_t* raw)
{
    // Example: a field 20 bytes wide has a 10-byte leader, with the locator at 10, the length at
    // 14 and the modification number at 18.
    const int leader = field.m_width - 10;
    const std::uint32_t locator = GetU32(raw + leader);
    const std::uint32_t length = GetU32(raw + leader + 4);
    if (length == 0) {
        return {};
    }
    // Locator 0 means the whole value is in the leader.
    if (locator == 0) {
        if (length > static_cast<std::uint32_t>(leader)) {
            Fail("field \"" + field.Name() + "\" is damaged (its value is longer than the record holds).");
        }
        return std::string(reinterpret_cast<const char*>(raw), length);
    }
    Open(false);
    platform::EntryInfo info;
    if (!platform::StatOpen(m_fd, info)) {
        throw TableError("Cannot read the memo file \"" + m_path + "\": " + SystemErrorText(errno));
    }
    const auto mbSize = info.size;
    // Example locators: 0x00003005 is slot 5 of the block at 0x3000; 0x000020FF is a whole-block
    // value at 0x2000.
    const std::uint64_t blockOffset = locator & 0xFFFFFF00u;
    const unsigned index = locator & 0xFF;
    auto damaged = [&]() {
        throw TableError("The memo file \"" + m_path + "\" is damaged (bad value of field \"" + field.Name()
                         + "\" in table \"" + m_tablePath + "\").");
    };
    // The block must start past the file header and have a whole unit inside the file, which also
    // covers the head read below.
    if (blockOffset == 0 || blockOffset + kMemoUnit > mbSize) {
        damaged();
    }
    std::uint8_t head[12 + 64 * 5];
    ReadAt(m_fd, m_path, blockOffset, head, sizeof head);
    std::uint64_t dataOffset = 0;
    if (index == 0xFF) {
        // A type 2 block keeps its unit count at 1, the length at 3 and the data from 9, and the
        // data must fit its units; e.g. 5000 bytes need 9 + 5000 bytes, so 2 units of 4096.
        const std::uint64_t units = GetU16(head + 1);
        if (head[0] != 2 || GetU32(head + 3) != length || units == 0 || blockOffset + units * kMemoUnit > mbSize
            || 9 + static_cast<std::uint64_t>(length) > units * kMemoUnit) {
            damaged();
        }
        dataOffset = blockOffset + 9;
    } else {
        if (head[0] != 3 || index >= 64) {
            damaged();
        }
        // A slot holds the first chunk, the chunk count, a 2-byte modification number and the
        // bytes used in the last chunk. Check example: 40 bytes take 3 chunks with 8 in the last,
        // and (3 - 1) * 16 + 8 = 40.
        const std::uint8_t* slot = head + 12 + 5 * index;
        const unsigned chunks = slot[1];
        const unsigned last = slot[4];
        if (slot[0] == 0 || chunks == 0 || last == 0 || last > 16 || (chunks - 1) * 16 + last != length
            || static_cast<std::uint64_t>(slot[0]) * 16 + length > kMemoUnit) {
            damaged();
        }
        dataOffset = blockOffset + static_cast<std::uint64_t>(slot[0]) * 16;
    }
    std::string value(length, '\0');
    ReadAt(m_fd, m_path, dataOffset, value.data(), value.size());
    return value;
}

void MemoFile::WriteBlob(const Field& field, std::uint8_t* raw, const std::string& value)
{
    const int leader = field.m_width - 10;
    // The field is cleared first, so an empty value leaves all its bytes zero.
    std::memset(raw, 0, static_cast<std::size_t>(field.m_width));
    if (value.empty()) {
        return;
    }
    const bool graphic = field.m_type == FieldType::Graphic;
    // A non-graphic value that fits the leader is stored inline with locator 0 and never touches
    // the memo file.
    if (!graphic && value.size() <= static_cast<std::size_t>(leader)) {
        std::memcpy(raw, value.data(), value.size());
        PutU32(raw + leader + 4, static_cast<std::uint32_t>(value.size()));
        return;
    }
    // The unit count is 2 bytes wide, so a block holds at most 65535 units less its 9-byte head.
    if (value.size() > 65535ULL * kMemoUnit - 9) {
        Fail("the value of field \"" + field.Name() + "\" is too large.");
    }
    Open(true);
    std::uint8_t counterBytes[2];
    ReadAt(m_fd, m_path, 3, counterBytes, 2);
    // The counter wraps from 65535 to 1, never 0.
    std::uint16_t modification = static_cast<std::uint16_t>(GetU16(counterBytes) + 1);
    if (modification == 0) {
        modification = 1;
    }
    platform::EntryInfo info;
    if (!platform::StatOpen(m_fd, info)) {
        throw TableError("Cannot write the memo file \"" + m_path + "\": " + SystemErrorText(errno));
    }
    // The end is rounded up to a whole unit. An empty file first gets its header, so the value's
    // block never sits at offset 0.
    std::uint64_t end = (info.size + kMemoUnit - 1) / kMemoUnit * kMemoUnit;
    if (end == 0) {
        const auto header = NewMemoHeader();
        WriteAll(m_fd, m_path, 0, header.data(), header.size());
        end = kMemoUnit;
    }
    std::uint32_t locator = 0;
    if (value.size() <= static_cast<std::size_t>(kSmallBlobLimit)) {
        // A slot of a sub-allocated block: the last such block of the file when it has room.
        const unsigned chunks = static_cast<unsigned>((value.size() + 15) / 16);
        std::vector<std::uint8_t> block(kMemoUnit, 0);
        std::uint64_t blockOffset = end;
        int slot = -1;
        unsigned dataChunk = kSmallBlobFirstChunk;
        // Only a real block start counts: a 4 KiB unit inside a large value may look like one.
        if (end >= 2 * kMemoUnit && LastBlock(end, GetU16(counterBytes)) == end - kMemoUnit) {
            std::vector<std::uint8_t> lastBlock(kMemoUnit);
            ReadAt(m_fd, m_path, end - kMemoUnit, lastBlock.data(), lastBlock.size());
            // Only a type 3 block one unit long takes more slots.
            if (lastBlock[0] == 3 && GetU16(lastBlock.data() + 1) == 1) {
                unsigned used = kSmallBlobFirstChunk;
                int freeSlot = -1;
                // freeSlot ends as the highest free index, and used as the end of the furthest
                // data, so new data goes after all data already there and never into gaps left by
                // freed slots.
                for (int i = 63; i >= 0; --i) {
                    const std::uint8_t* s = lastBlock.data() + 12 + 5 * i;
                    if (s[0] == 0) {
                        if (freeSlot < 0) {
                            freeSlot = i;
                        }
                    } else {
                        used = std::max(used, static_cast<unsigned>(s[0]) + s[1]);
                    }
                }
                // The value must end within the unit's kMemoUnit / 16 chunks.
                if (freeSlot >= 0 && used + chunks <= kMemoUnit / 16) {
                    block = std::move(lastBlock);
                    blockOffset = end - kMemoUnit;
                    slot = freeSlot;
                    dataChunk = used;
                }
            }
        }
        // A new block at the end of the file puts its first value in slot 63, at
        // kSmallBlobFirstChunk.
        if (slot < 0) {
            block[0] = 3;
            PutU16(block.data() + 1, 1);
            slot = 63;
        }
        std::uint8_t* s = block.data() + 12 + 5 * slot;
        s[0] = static_cast<std::uint8_t>(dataChunk);
        s[1] = static_cast<std::uint8_t>(chunks);
        PutU16(s + 2, modification);
        // Bytes in the last chunk: 40 bytes give 40 - 32 = 8, and 32 bytes give 16.
        s[4] = static_cast<std::uint8_t>(value.size() - (chunks - 1) * 16);
        std::memcpy(block.data() + dataChunk * 16, value.data(), value.size());
        WriteAll(m_fd, m_path, blockOffset, block.data(), block.size());
        locator = static_cast<std::uint32_t>(blockOffset) | static_cast<std::uint32_t>(slot);
        m_lastBlock = blockOffset;
    } else {
        const std::uint64_t units = (9 + value.size() + kMemoUnit - 1) / kMemoUnit;
        std::vector<std::uint8_t> block(units * kMemoUnit, 0);
        block[0] = 2;
        PutU16(block.data() + 1, static_cast<std::uint32_t>(units));
        PutU32(block.data() + 3, static_cast<std::uint32_t>(value.size()));
        PutU16(block.data() + 7, modification);
        std::memcpy(block.data() + 9, value.data(), value.size());
        // The locator keeps the offset in 32 bits with its low byte for 0xFF, so a block must
        // start below 0xFFFFFF00.
        if (end > 0xFFFFFF00ULL - block.size()) {
            Fail("the memo file is full.");
        }
        WriteAll(m_fd, m_path, end, block.data(), block.size());
        locator = static_cast<std::uint32_t>(end) | 0xFF;
        m_lastBlock = end;
    }
    // The counter is written after the value's block, and is remembered with m_lastBlock so the
    // next LastBlock can start from here.
    PutU16(counterBytes, modification);
    WriteAll(m_fd, m_path, 3, counterBytes, 2);
    m_lastKnown = true;
    m_lastCounter = modification;

    // The leader keeps the value's start; a graphic's leader skips its 8-byte prefix.
    const std::size_t skip = graphic && value.size() > 8 ? 8 : 0;
    const std::size_t copy = std::min(static_cast<std::size_t>(leader), value.size() - skip);
    std::memcpy(raw, value.data() + skip, copy);
    PutU32(raw + leader, locator);
    PutU32(raw + leader + 4, static_cast<std::uint32_t>(value.size()));
    PutU16(raw + leader + 8, modification);
}

// Returns the offset where the last block before end starts, or UINT64_MAX when the walk meets a
// head it cannot follow. Each block head holds a type byte and, at offset 1, its length in units.
std::uint64_t MemoFile::LastBlock(std::uint64_t end, std::uint16_t counter)
{
    // Blocks are not chained: the last one is found by stepping over whole blocks from the header
    // or from the last block this handle saw, when no other writer has written a value since.
    std::uint64_t at = m_lastKnown && m_lastCounter == counter && m_lastBlock < end ? m_lastBlock : 0;
    std::uint64_t last = at;
    while (at < end) {
        std::uint8_t head[3];
        ReadAt(m_fd, m_path, at, head, sizeof head);
        const std::uint16_t units = GetU16(head + 1);
        // A unit count of 0 would never advance, types above 4 are unknown, and the block at
        // offset 0 must be the type 0 header.
        if (units == 0 || head[0] > 4 || (at == 0 && head[0] != 0)) {
            m_lastKnown = false;
            return UINT64_MAX; // a layout this program does not know: nothing is reused
        }
        last = at;
        at += static_cast<std::uint64_t>(units) * kMemoUnit;
    }
    m_lastKnown = true;
    m_lastBlock = last;
    m_lastCounter = counter;
    return last;
}

// Only values stored in the memo file are freed; inline values (locator 0) and empty ones need
// nothing. A whole block becomes type 4. A slot is cleared, and its block becomes type 4 once no
// slot is in use. Errors, including a failed Open, are swallowed.
void MemoFile::FreeBlob(const Field& field, const std::uint8_t* raw)
{
    const int leader = field.m_width - 10;
    const std::uint32_t locator = GetU32(raw + leader);
    if (locator == 0 || GetU32(raw + leader + 4) == 0) {
        return;
    }
    try {
        Open(true);
        const std::uint64_t blockOffset = locator & 0xFFFFFF00u;
        const unsigned index = locator & 0xFF;
        std::vector<std::uint8_t> head(12 + 64 * 5);
        ReadAt(m_fd, m_path, blockOffset, head.data(), head.size());
        if (index == 0xFF && head[0] == 2) {
            const std::uint8_t freeType = 4;
            WriteAll(m_fd, m_path, blockOffset, &freeType, 1);
        } else if (index < 64 && head[0] == 3) {
            std::memset(head.data() + 12 + 5 * index, 0, 5);
            bool anyUsed = false;
            for (int i = 0; i < 64; ++i) {
                anyUsed = anyUsed || head[12 + 5 * i] != 0;
            }
            if (!anyUsed) {
                head[0] = 4;
            }
            WriteAll(m_fd, m_path, blockOffset, head.data(), head.size());
        }
    } catch (const TableError&) {
        // The old value is unreachable already; a damaged block only leaks its space.
    }
}

} // namespace wh::paradox
