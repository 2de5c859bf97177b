// The header encoder against the decoder: every header of the original engine's sample tables and
// every header Table::Create writes encodes back to its own bytes from its decoded fields.
#include "ParadoxTestUtil.h"

#include "support/Errors.h"
#include "support/paradox/BlockFile.h"
#include "support/paradox/Table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

using namespace wh;
using namespace wh::paradox;
using wh::test::ReadFile;
using wh::test::SamplesDir;
using wh::test::TempTree;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadBytes(const std::string& path)
{
    const std::string text = ReadFile(path);
    return Bytes(text.begin(), text.end());
}

// Tables and secondary index files have field names; primary indexes and .Ynn files do not.
bool HasFieldNames(int fileType)
{
    return fileType != 1 && fileType != 4 && fileType != 7;
}

// The first bytes at which two byte strings differ, as text for a failure message.
std::string FirstDifference(const Bytes& got, const Bytes& want)
{
    if (got.size() != want.size()) {
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    }
    const auto at = std::mismatch(got.begin(), got.end(), want.begin());
    if (at.first == got.end()) {
        return "";
    }
    const auto offset = static_cast<std::size_t>(at.first - got.begin());
    return "offset 0x" +
        [&] {
            char text[16];
            std::snprintf(text, sizeof text, "%zX", offset);
            return std::string(text);
        }()
        + ": " + std::to_string(*at.first) + " instead of " + std::to_string(*at.second);
}

// A header decoded from `file` as the engine reads it: the fixed part, and the variable part where
// the file type has one (an encrypted table's stays undecoded).
BlockFileHeader Decode(const Bytes& file, const std::string& path)
{
    BlockFileHeader header = DecodeFixedHeader(file, file.size(), path);
    if (HasFieldNames(header.fileType)) {
        try {
            ParseBlockFileLayout(header, path);
        } catch (const TableError&) {
            header.fields.clear();
        }
    }
    return header;
}

} // namespace

TEST(BlockFileHeader, SampleHeadersEncodeToTheirOwnBytes)
{
    WH_REQUIRE_PARADOX_SAMPLES();
    int files = 0;
    int withFields = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SamplesDir())) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
        const bool blockFile = ext == ".DB" || ext == ".PX" || (ext.size() == 4 && (ext[1] == 'X' || ext[1] == 'Y'));
        if (!entry.is_regular_file() || !blockFile) {
            continue;
        }
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        const Bytes file = ReadBytes(path);
        const BlockFileHeader header = Decode(file, path);
        const Bytes original(file.begin(), file.begin() + header.headerSize);
        ++files;
        EXPECT_EQ(FirstDifference(EncodeBlockFileHeader(header), original), "");
        if (header.fields.empty()) {
            continue;
        }
        ++withFields;
        // The variable part comes from the decoded fields alone: with the base's pairs, table
        // name, field names, field numbers and sort order name gone (the pointers between them
        // stay, as no field holds them), a level-4+ table's header still encodes to its bytes.
        if ((header.fileType == 0 || header.fileType == 2)
            && HasExtendedPart(header.fileType, header.version, header.headerSize)) {
            BlockFileHeader bare = header;
            const std::size_t start = 0x78;
            const std::size_t pointers = start + 2 * header.fields.size();
            const std::size_t names = pointers + 4 + 4 * header.fields.size();
            std::fill(bare.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                      bare.bytes.begin() + static_cast<std::ptrdiff_t>(pointers), 0);
            std::fill(bare.bytes.begin() + static_cast<std::ptrdiff_t>(names), bare.bytes.end(), 0);
            EXPECT_EQ(FirstDifference(EncodeBlockFileHeader(bare), original), "");
        }
    }
    EXPECT_GT(files, 60);
    EXPECT_GT(withFields, 40);
}

TEST(BlockFileHeader, CreatedHeadersEncodeFromTheirFieldsAlone)
{
    struct Shape
    {
        std::string name;
        std::vector<FieldDef> fields;
        int keyFields;
    };
    std::vector<FieldDef> everyType;
    const std::vector<std::pair<FieldType, int>> types = {
        { FieldType::Alpha, 30 },   { FieldType::Date, 0 },      { FieldType::Short, 0 },   { FieldType::Long, 0 },
        { FieldType::Currency, 0 }, { FieldType::Number, 0 },    { FieldType::Logical, 0 }, { FieldType::Memo, 20 },
        { FieldType::Blob, 0 },     { FieldType::FmtMemo, 11 },  { FieldType::Ole, 12 },    { FieldType::Graphic, 13 },
        { FieldType::Time, 0 },     { FieldType::Timestamp, 0 }, { FieldType::AutoInc, 0 }, { FieldType::Bcd, 2 },
        { FieldType::Bytes, 9 },
    };
    for (const auto& [type, size] : types) {
        everyType.push_back({ "Field" + std::to_string(everyType.size()), type, size });
    }
    std::vector<Shape> shapes = {
        { "Every.DB", everyType, 0 },
        { "Keyed.db",
          { { "Id", FieldType::Long, 0 }, { "Name", FieldType::Alpha, 40 }, { "Note", FieldType::Memo, 40 } },
          2 },
        // Records too long for 4 KiB blocks make a level-7 header with its longer table name.
        { "Wide.DB", {}, 1 },
    };
    for (char letter = 'A'; letter < 'I'; ++letter) {
        shapes.back().fields.push_back({ std::string(1, letter), FieldType::Alpha, 255 });
    }
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        TempTree tree;
        Table::Create(tree.Root(), shape.name, shape.fields, shape.keyFields);
        const Bytes file = ReadBytes(tree.Path(shape.name));
        BlockFileHeader header = Decode(file, shape.name);
        ASSERT_EQ(header.fields.size(), shape.fields.size());
        EXPECT_EQ(header.version, shape.name == "Wide.DB" ? 0x0C : 0x0B);
        const Bytes original(file.begin(), file.begin() + header.headerSize);
        header.bytes.clear();
        EXPECT_EQ(FirstDifference(EncodeBlockFileHeader(header), original), "");
    }
}
