// Creating a table family: Table::Create checks the field definitions, chooses the block size and
// header level, builds the .DB header through the header encoder (EncodeBlockFileHeader), and
// replaces any family of that name with the new .DB, .MB (when there are blob fields) and .PX
// (when keyed). Reading and changing tables is in Table.cpp.
#include "support/Errors.h"
#include "support/paradox/BlockFile.h"
#include "support/paradox/FormatDetail.h"
#include "support/paradox/KeyIndex.h"
#include "support/paradox/MemoFile.h"
#include "support/paradox/Table.h"
#include "support/platform/FileLock.h"
#include "support/platform/Files.h"
#include "support/platform/Paths.h"
#include "support/text/StringUtil.h"

#include <cerrno>

namespace wh::paradox {

using namespace detail;

namespace {

// Removes the files of the family `fileName` in `folder`: .DB, .PX, .MB, .VAL and the secondary
// indexes, in any letter case.
void RemoveFamily(const std::string& folder, const std::string& fileName)
{
    const std::string base = text::UpperCase(BaseName(fileName));
    std::vector<std::string> names;
    if (!platform::ListFolder(folder, names)) {
        return;
    }
    std::vector<std::string> victims;
    for (const std::string& name : names) {
        const std::string upper = text::UpperCase(name);
        if (upper.size() <= base.size() + 1 || upper.compare(0, base.size() + 1, base + ".") != 0) {
            continue;
        }
        const std::string ext = upper.substr(base.size() + 1);
        const bool secondary = ext.size() == 3 && (ext[0] == 'X' || ext[0] == 'Y');
        if (ext == "DB" || ext == "PX" || ext == "MB" || ext == "VAL" || secondary) {
            victims.push_back(platform::JoinPath(folder, name));
        }
    }
    for (const auto& path : victims) {
        platform::RemoveFile(path);
    }
}

// Writes `bytes` as the whole new file `path`; errors go to `fail`.
template <class Fail> void WriteNewFile(const std::string& path, const std::vector<std::uint8_t>& bytes, Fail&& fail)
{
    const int fd = platform::OpenFile(path, platform::kWriteOnly | platform::kCreate | platform::kTruncate, 0644);
    if (fd < 0) {
        fail(SystemErrorText(errno));
    }
    platform::UniqueFile guard(fd);
    WriteAll(fd, path, 0, bytes.data(), bytes.size());
}

} // namespace

void Table::Create(const std::string& folder, const std::string& fileName, const std::vector<FieldDef>& fields,
                   int keyFieldCount)
{
    const std::string name = WithExtension(fileName);
    const std::string dbPathGuess = platform::JoinPath(folder, name);
    auto fail
        = [&](const std::string& what) { throw TableError("Cannot create table \"" + dbPathGuess + "\": " + what); };
    if (fields.empty() || fields.size() > 255) {
        fail("a table needs 1 to 255 fields.");
    }
    if (keyFieldCount < 0 || keyFieldCount > 16 || keyFieldCount > static_cast<int>(fields.size())) {
        fail("bad number of key fields.");
    }
    std::vector<FieldLayout> layouts;
    int recordSize = 0;
    int keySize = 0;
    bool hasBlob = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& def = fields[i];
        if (def.name.empty() || def.name.size() > 25) {
            fail("field names need 1 to 25 characters (\"" + def.name + "\").");
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (text::EqualsIgnoreCase(fields[j].name, def.name)) {
                fail("the field name \"" + def.name + "\" is used twice.");
            }
        }
        std::string problem;
        const int sizeByte = SizeByte(def.type, def.size, &problem);
        if (!problem.empty()) {
            fail("field \"" + def.name + "\" " + problem + ".");
        }
        hasBlob = hasBlob || IsBlobType(def.type);
        if (static_cast<int>(i) < keyFieldCount && (IsBlobType(def.type) || def.type == FieldType::Logical)) {
            fail("field \"" + def.name + "\" cannot be part of the key.");
        }
        const int width = FieldWidth(def.type, sizeByte);
        layouts.push_back({ def.name, def.type, def.size, recordSize, width });
        recordSize += width;
        if (static_cast<int>(i) < keyFieldCount) {
            keySize += width;
        }
    }
    // 2 KiB blocks as the product's engine uses by default; larger ones when fewer than four
    // records would fit, since a table holds at most 65535 blocks.
    int blockCode = 2;
    while (blockCode < 32 && ((blockCode * 1024 - 6) / recordSize < 4 || (keySize + 6) * 3 > blockCode * 1024)) {
        blockCode *= 2;
    }
    if (blockCode * 1024 - 6 < recordSize) {
        fail("the record is too long.");
    }
    // Blocks above 4 KiB need the level-7 header with its longer table name.
    const std::uint8_t version = blockCode > 4 ? 0x0C : 0x0B;

    // An empty table: no records, no blocks; the counters and marks as the original engine's new
    // tables have them.
    const int n = static_cast<int>(fields.size());
    BlockFileHeader header;
    header.recordSize = recordSize;
    header.fileType = keyFieldCount > 0 ? 0 : 2;
    header.blockSizeCode = blockCode;
    header.changeCounter = 3;
    header.fieldCount = n;
    header.keyFieldCount = keyFieldCount;
    header.encryption1 = kEncryptionMarker;
    header.sortOrder = kSortOrderAscii;
    header.headerWrites = 2;
    header.validityCounter = 1;
    header.version = version;
    header.tableMark = kTableMark;
    header.tableMarkByte = kTableMarkByte;
    header.fileVersion2 = static_cast<std::uint16_t>(0x0100u | version);
    header.fileVersion3 = header.fileVersion2;
    header.highFieldId = static_cast<std::uint16_t>(n + 1);
    header.codePage = 1252;
    header.unknown6C = 0x0101;
    header.deleteCounter = 1;
    header.tableName = name;
    header.fields = std::move(layouts);
    for (int i = 1; i <= n; ++i) {
        header.fieldNumbers.push_back(static_cast<std::uint16_t>(i));
    }
    header.sortOrderName = "DBWINUS0";
    PlaceVariablePart(header);
    const std::vector<std::uint8_t> dbHeader = EncodeBlockFileHeader(header);

    // Replace an existing family only while nobody has it open.
    const std::string existing = platform::ResolveNoCase(folder, name);
    platform::FileLock lock;
    if (platform::FileExists(existing)) {
        if (lock.Acquire(existing, platform::FileLock::Mode::Exclusive, false) != platform::FileLock::Outcome::Locked) {
            fail("the table is in use by another program.");
        }
    }
    RemoveFamily(folder, name);
    WriteNewFile(platform::JoinPath(folder, name), dbHeader, fail);
    if (hasBlob) {
        WriteNewFile(platform::JoinPath(folder, CompanionName(name, ".MB")), NewMemoHeader(), fail);
    }
    if (keyFieldCount > 0) {
        // An empty primary index: header only, no blocks, root 1 at level 0.
        IndexHeaderParams params;
        params.fileType = 1;
        params.blockSize = blockCode * 1024;
        params.keySize = keySize;
        params.keyFieldCount = keyFieldCount;
        params.fieldPairs = dbHeader.data() + kExtendedHeader;
        params.tableBaseName = BaseName(name);
        params.sortOrder = kSortOrderAscii;
        params.version = version;
        params.tableCounter = 4;
        params.indexCounter = 2;
        WriteNewFile(platform::JoinPath(folder, CompanionName(name, ".PX")), NewIndexHeader(params), fail);
    }
}

} // namespace wh::paradox
