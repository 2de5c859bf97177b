/*
 * Holds one table that links each field type to the type code stored in headers and a
 * one-character symbol. It derives record widths from size bytes, and size bytes from requested
 * sizes. It also builds the names of a table's companion files: it adds ".DB" when the name has no
 * extension, matches the case of the table's extension, and finds .Xnn and .Ynn index files in the
 * folder.
 */
#include "support/paradox/FormatDetail.h"

#include "support/platform/Files.h"
#include "support/platform/Paths.h"
#include "support/text/StringUtil.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace wh::paradox::detail {

namespace {

// Looked up by linear search from both sides: by header code in InfoForCode and by type in
// InfoForType.
constexpr TypeInfo kTypes[] = {
    { FieldType::Alpha, 0x01, 'A' },   { FieldType::Date, 0x02, 'D' },      { FieldType::Short, 0x03, 'S' },
    { FieldType::Long, 0x04, 'I' },    { FieldType::Currency, 0x05, '$' },  { FieldType::Number, 0x06, 'N' },
    { FieldType::Logical, 0x09, 'L' }, { FieldType::Memo, 0x0C, 'M' },      { FieldType::Blob, 0x0D, 'B' },
    { FieldType::FmtMemo, 0x0E, 'F' }, { FieldType::Ole, 0x0F, 'O' },       { FieldType::Graphic, 0x10, 'G' },
    { FieldType::Time, 0x14, 'T' },    { FieldType::Timestamp, 0x15, '@' }, { FieldType::AutoInc, 0x16, '+' },
    { FieldType::Bcd, 0x17, '#' },     { FieldType::Bytes, 0x18, 'Y' },
};

} // namespace

const TypeInfo* InfoForCode(std::uint8_t code)
{
    for (const auto& info : kTypes) {
        if (info.code == code) {
            return &info;
        }
    }
    return nullptr;
}

const TypeInfo& InfoForType(FieldType type)
{
    for (const auto& info : kTypes) {
        if (info.type == type) {
            return info;
        }
    }
    // A type not in the table falls back to the Alpha entry.
    return kTypes[0];
}

bool IsBlobType(FieldType type)
{
    return type == FieldType::Memo || type == FieldType::Blob || type == FieldType::FmtMemo || type == FieldType::Ole
        || type == FieldType::Graphic;
}

// Returns 0 when the size byte is not valid for the type. A BCD field is always 17 bytes wide for
// up to 32 decimals. Blob widths equal the size byte, which holds the leader plus 10.
int FieldWidth(FieldType type, int sizeByte)
{
    switch (type) {
    case FieldType::Alpha:
    case FieldType::Bytes:
        return sizeByte >= 1 ? sizeByte : 0;
    case FieldType::Date:
    case FieldType::Long:
    case FieldType::Time:
    case FieldType::AutoInc:
        return sizeByte == 4 ? 4 : 0;
    case FieldType::Short:
        return sizeByte == 2 ? 2 : 0;
    case FieldType::Currency:
    case FieldType::Number:
    case FieldType::Timestamp:
        return sizeByte == 8 ? 8 : 0;
    case FieldType::Logical:
        return sizeByte == 1 ? 1 : 0;
    case FieldType::Bcd:
        return sizeByte <= 32 ? 17 : 0;
    case FieldType::Memo:
    case FieldType::Blob:
    case FieldType::FmtMemo:
    case FieldType::Ole:
    case FieldType::Graphic:
        return sizeByte >= 10 ? sizeByte : 0;
    }
    return 0;
}

// The size is only checked against the type's range: a problem is written when `problem` is not
// null, and a value is returned either way. Types of fixed width ignore `size`. A blob's size byte
// is its leader plus 10, so a Memo with a 20-byte leader gives 30, and only Memo needs a leader of
// at least 1.
int SizeByte(FieldType type, int size, std::string* problem)
{
    auto check = [&](int low, int high, const std::string& need) {
        if ((size < low || size > high) && problem != nullptr) {
            *problem = need;
        }
    };
    switch (type) {
    case FieldType::Alpha:
    case FieldType::Bytes:
        check(1, 255, "needs a size of 1 to 255");
        return size;
    case FieldType::Memo:
    case FieldType::Blob:
    case FieldType::FmtMemo:
    case FieldType::Ole:
    case FieldType::Graphic: {
        const bool memo = type == FieldType::Memo;
        check(memo ? 1 : 0, 240, std::string("needs a leader size of ") + (memo ? "1" : "0") + " to 240");
        return size + 10;
    }
    case FieldType::Bcd:
        check(0, 32, "needs 0 to 32 decimals");
        return size;
    case FieldType::Short:
        return 2;
    case FieldType::Logical:
        return 1;
    case FieldType::Currency:
    case FieldType::Number:
    case FieldType::Timestamp:
        return 8;
    case FieldType::Date:
    case FieldType::Long:
    case FieldType::Time:
    case FieldType::AutoInc:
        return 4;
    }
    return 4;
}

std::string WithExtension(const std::string& fileName)
{
    const auto slash = fileName.find_last_of('/');
    const auto dot = fileName.find_last_of('.');
    // A dot counts only after the last slash, so "data.d/T" becomes "data.d/T.DB".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return fileName + ".DB";
    }
    return fileName;
}

std::string BaseName(const std::string& fileName)
{
    const std::string withExt = WithExtension(fileName);
    return withExt.substr(0, withExt.find_last_of('.'));
}

// `extension` must include its dot, because BaseName drops the dot. When the table's extension has
// any lowercase letter, the companion's extension is lowercased too, so "orders.db" with ".PX"
// gives "orders.px".
std::string CompanionName(const std::string& fileName, const char* extension)
{
    const std::string withExt = WithExtension(fileName);
    const std::string ext = withExt.substr(withExt.find_last_of('.'));
    const bool lower = std::any_of(ext.begin(), ext.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    return BaseName(fileName) + (lower ? text::LowerCase(extension) : std::string(extension));
}

std::string Companion(const std::string& folder, const std::string& fileName, const char* extension)
{
    return platform::ResolveNoCase(folder, CompanionName(fileName, extension));
}

std::vector<std::string> SecondaryIndexFiles(const std::string& folder, const std::string& fileName)
{
    std::vector<std::string> names;
    const std::string stem = text::UpperCase(BaseName(fileName)) + ".";
    std::vector<std::string> entries;
    // An empty folder means the current folder. A folder that cannot be listed gives no names.
    if (!platform::ListFolder(folder.empty() ? "." : folder, entries)) {
        return names;
    }
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (const std::string& name : entries) {
        const std::string upper = text::UpperCase(name);
        if (upper.size() != stem.size() + 3 || upper.compare(0, stem.size(), stem) != 0) {
            continue;
        }
        const char kind = upper[stem.size()];
        const char first = upper[stem.size() + 1];
        const char second = upper[stem.size() + 2];
        // Names are matched without regard to case: the stem, then X or Y, then a hex digit or
        // 'G', then a hex digit. For example, "orders.xg1" matches the stem "ORDERS.", but
        // "orders.x1" does not.
        if ((kind == 'X' || kind == 'Y') && (isHex(first) || first == 'G') && isHex(second)) {
            names.push_back(name);
        }
    }
    // Sorts the names as they appear on disk, so differences in case can change the order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace wh::paradox::detail
