// Long random runs of appends, edits, key changes, deletes, finds, walks, reopens and a second
// handle against a plain in-memory model of the table. After every batch the engine's walk, the
// family's bookkeeping (counts, block lists, primary index, memo references) and, for tables
// without blob fields, pxlib's reading must all agree with the model. Tables with secondary indexes
// also check, after every batch, `Check`, each maintained index's entries against the ones the model
// calls for, pxlib's reading of the index files, and that a non-maintained index is never touched.
// The seed is fixed; failures name it and the step. WH_MODEL_STEPS makes a run longer,
// WH_MODEL_SEED picks another seed.
#include "ParadoxTestUtil.h"

#include "support/Errors.h"
#include "support/paradox/SecondaryIndex.h"

#ifdef WH_MODEL_HAS_PXLIB
extern "C" {
#include <paradox.h>
}
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

using namespace wh;
using namespace wh::paradox;
using wh::test::ReadFile;
using wh::test::TempTree;

namespace {

enum class Shape { LongKey, AlphaShortKey, Unkeyed, WideLongKey };

// One value as the model keeps it; `null` is an empty field.
struct Cell
{
    bool null = true;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;
    friend bool operator==(const Cell&, const Cell&) = default;
};
using Row = std::vector<Cell>;

std::string Describe(const Row& row);

void PrintTo(const Cell& cell, std::ostream* out)
{
    *out << Describe(Row { cell });
}

std::vector<FieldDef> FieldsOf(Shape shape, bool withBlobs)
{
    std::vector<FieldDef> fields;
    if (shape == Shape::LongKey || shape == Shape::WideLongKey) {
        fields.push_back({ "ID", FieldType::Long, 0 });
    } else if (shape == Shape::AlphaShortKey) {
        fields.push_back({ "Code", FieldType::Alpha, 12 });
        fields.push_back({ "Part", FieldType::Short, 0 });
    }
    const std::vector<FieldDef> rest
        = { { "Name", FieldType::Alpha, 30 },  { "Small", FieldType::Short, 0 },    { "Count", FieldType::Long, 0 },
            { "Ratio", FieldType::Number, 0 }, { "Paid", FieldType::Currency, 0 },  { "Done", FieldType::Logical, 0 },
            { "Day", FieldType::Date, 0 },     { "Stamp", FieldType::Timestamp, 0 } };
    fields.insert(fields.end(), rest.begin(), rest.end());
    if (shape == Shape::WideLongKey) {
        // Records of over 16 KiB: a block of 32 KiB holds one.
        for (int i = 0; i < 64; ++i) {
            fields.push_back({ "Pad" + std::to_string(i), FieldType::Alpha, 255 });
        }
    }
    if (withBlobs) {
        fields.push_back({ "Notes", FieldType::Memo, 20 });
        fields.push_back({ "Data", FieldType::Blob, 10 });
    }
    return fields;
}

int KeyCount(Shape shape)
{
    return shape == Shape::LongKey || shape == Shape::WideLongKey ? 1 : shape == Shape::AlphaShortKey ? 2 : 0;
}

// The model's order of keyed records: key fields compared as the engine stores them (alpha by
// bytes, numbers by value).
struct KeyLess
{
    bool operator()(const Row& a, const Row& b) const
    {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].bytes != b[i].bytes) {
                return a[i].bytes < b[i].bytes;
            }
            if (a[i].integer != b[i].integer) {
                return a[i].integer < b[i].integer;
            }
        }
        return false;
    }
};

// The order of one field in a secondary index: blank first (its stored bytes are all zero), then
// alpha by bytes and numbers by value.
int CompareCells(const Cell& a, const Cell& b)
{
    if (a.null != b.null) {
        return a.null ? -1 : 1;
    }
    if (a.bytes != b.bytes) {
        return a.bytes < b.bytes ? -1 : 1;
    }
    if (a.integer != b.integer) {
        return a.integer < b.integer ? -1 : 1;
    }
    if (a.real != b.real) {
        return a.real < b.real ? -1 : 1;
    }
    return 0;
}

// Any total order of rows, to compare two readings as sets (the pxlib checks, where pxlib is).
[[maybe_unused]] bool RowLess(const Row& a, const Row& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const Cell& x, const Cell& y) { return CompareCells(x, y) < 0; });
}

// A secondary index that a run keeps on its table.
struct IndexPlan
{
    std::vector<std::string> fields = {}; // by name, in index order
    std::vector<bool> descending = {}; // one per field; empty: all ascending
    bool maintained = true;
    bool composite = false;
    std::string name = {}; // .XGn only
    int compositeNumber = 0;
    // Added a quarter into the run, to a table that holds records, so that it is built from them
    // rather than grown with them.
    bool addedLater = false;
};

Cell ReadCell(const Field& field)
{
    Cell cell;
    cell.null = field.IsNull();
    if (cell.null) {
        return cell;
    }
    switch (field.Type()) {
    case FieldType::Alpha:
        cell.bytes = field.AsText();
        break;
    case FieldType::Short:
    case FieldType::Long:
        cell.integer = field.AsInteger();
        break;
    case FieldType::Number:
    case FieldType::Currency:
        cell.real = field.AsFloat();
        break;
    case FieldType::Logical:
        cell.integer = field.AsBoolean() ? 1 : 0;
        break;
    case FieldType::Date:
        cell.integer = std::llround(field.AsDateTime().value);
        break;
    case FieldType::Timestamp:
        cell.integer = std::llround(field.AsDateTime().value * 86400000.0);
        break;
    default:
        cell.bytes = field.AsBytes();
        break;
    }
    return cell;
}

void WriteCell(Field& field, const Cell& cell)
{
    if (cell.null && !field.IsBlob()) {
        field.Clear();
        return;
    }
    switch (field.Type()) {
    case FieldType::Alpha:
        field.SetText(cell.bytes);
        break;
    case FieldType::Short:
    case FieldType::Long:
        field.SetInteger(cell.integer);
        break;
    case FieldType::Number:
    case FieldType::Currency:
        field.SetFloat(cell.real);
        break;
    case FieldType::Logical:
        field.SetBoolean(cell.integer != 0);
        break;
    case FieldType::Date:
        field.SetDateTime({ static_cast<double>(cell.integer) });
        break;
    case FieldType::Timestamp:
        field.SetDateTime({ static_cast<double>(cell.integer) / 86400000.0 });
        break;
    default:
        field.SetBytes(cell.bytes);
        break;
    }
}

std::string Describe(const Row& row)
{
    std::ostringstream out;
    for (const auto& cell : row) {
        if (cell.null) {
            out << "<null> ";
        } else if (!cell.bytes.empty()) {
            out << "'"
                << (cell.bytes.size() > 24 ? cell.bytes.substr(0, 24) + "...(" + std::to_string(cell.bytes.size()) + ")"
                                           : cell.bytes)
                << "' ";
        } else {
            out << cell.integer << "/" << cell.real << " ";
        }
    }
    return out.str();
}

#ifdef WH_MODEL_HAS_PXLIB
struct PxDocDeleter
{
    void operator()(pxdoc_t* doc) const
    {
        PX_close(doc);
        PX_delete(doc);
    }
};
using PxDoc = std::unique_ptr<pxdoc_t, PxDocDeleter>;

void IgnoreErrors(pxdoc_t*, int, const char*, void*) { }

// Every record as pxlib reads it, in the model's cells; pxlib's blank long (its smallest value)
// reads as blank. A file pxlib cannot open is a failure unless `opened` is given to learn of it.
std::vector<Row> ReadWithPxlib(const std::string& path, bool* opened = nullptr)
{
    PxDoc doc(PX_new3(IgnoreErrors, nullptr, nullptr, nullptr, nullptr));
    if (opened != nullptr) {
        *opened = PX_open_file(doc.get(), path.c_str()) >= 0;
        if (!*opened) {
            return {};
        }
    } else if (PX_open_file(doc.get(), path.c_str()) < 0) {
        ADD_FAILURE() << "pxlib cannot open " << path;
        return {};
    }
    const int fieldCount = PX_get_num_fields(doc.get());
    const int recordCount = PX_get_num_records(doc.get());
    std::vector<char> record(static_cast<std::size_t>(PX_get_recordsize(doc.get())));
    std::vector<Row> rows;
    for (int r = 0; r < recordCount; ++r) {
        if (PX_get_record(doc.get(), r, record.data()) == nullptr) {
            ADD_FAILURE() << "pxlib cannot read record " << r;
            break;
        }
        Row row;
        int offset = 0;
        for (int f = 0; f < fieldCount; ++f) {
            pxfield_t* field = PX_get_field(doc.get(), f);
            char* data = record.data() + offset;
            offset += field->px_flen;
            Cell cell;
            switch (field->px_ftype) {
            case pxfAlpha: {
                char* value = nullptr;
                if (PX_get_data_alpha(doc.get(), data, field->px_flen, &value) > 0 && value != nullptr) {
                    cell.bytes = value;
                    cell.null = cell.bytes.empty();
                    std::free(value);
                }
                break;
            }
            case pxfShort: {
                short value = 0;
                if (PX_get_data_short(doc.get(), data, field->px_flen, &value) > 0) {
                    cell = { false, value, 0, {} };
                }
                break;
            }
            case pxfLong:
            case pxfDate: {
                long value = 0;
                if (PX_get_data_long(doc.get(), data, field->px_flen, &value) > 0 && value != -2147483648L) {
                    cell = { false, field->px_ftype == pxfDate ? value - 693594 : value, 0, {} };
                }
                break;
            }
            case pxfNumber:
            case pxfCurrency: {
                double value = 0;
                if (PX_get_data_double(doc.get(), data, field->px_flen, &value) > 0) {
                    cell = { false, 0, value, {} };
                }
                break;
            }
            case pxfTimestamp: {
                double value = 0;
                if (PX_get_data_double(doc.get(), data, field->px_flen, &value) > 0) {
                    cell = { false, std::llround(value - 693594.0 * 86400000.0), 0, {} };
                }
                break;
            }
            case pxfLogical: {
                char value = 0;
                if (PX_get_data_byte(doc.get(), data, field->px_flen, &value) > 0) {
                    cell = { false, value ? 1 : 0, 0, {} };
                }
                break;
            }
            default:
                cell.bytes = "?";
                break;
            }
            row.push_back(cell);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}
#endif

int Steps()
{
    const char* steps = std::getenv("WH_MODEL_STEPS");
    return steps != nullptr ? std::atoi(steps) : 2000;
}

class ModelRun
{
public:
    ModelRun(Shape shape, bool withBlobs, std::uint32_t seed, const std::vector<IndexPlan>& indexes = {})
        : m_withBlobs(withBlobs)
        , m_seed(seed)
        , m_random(seed)
        , m_fields(FieldsOf(shape, withBlobs))
        , m_keys(KeyCount(shape))
        , m_keyRange(std::max(3000, Steps()))
    {
        Table::Create(m_tree.Root(), "Model.DB", m_fields, m_keys);
        for (const IndexPlan& plan : indexes) {
            LiveIndex live { plan, {}, {}, {}, {}, {} };
            for (const std::string& name : plan.fields) {
                const auto it = std::find_if(m_fields.begin(), m_fields.end(),
                                             [&](const FieldDef& def) { return def.name == name; });
                EXPECT_NE(it, m_fields.end()) << name;
                live.fields.push_back(static_cast<int>(it - m_fields.begin()));
            }
            if (std::count(plan.descending.begin(), plan.descending.end(), true) > 0) {
                // Descending fields need a level-7 table, which Create makes for blocks over 4 KiB.
                EXPECT_GE(static_cast<unsigned char>(ReadFile(m_tree.Path("Model.DB")).at(0x39)), 0x0C);
            }
            m_indexes.push_back(std::move(live));
        }
        for (LiveIndex& live : m_indexes) {
            if (!live.plan.addedLater) {
                AddIndex(live);
            }
        }
        m_table = std::make_unique<Table>(m_tree.Root(), "Model.DB");
        m_table->Open(OpenMode::Shared);
        m_active = m_table.get();
    }

    void Run(int steps)
    {
        m_steps = steps;
        for (m_step = 0; m_step < steps && !::testing::Test::HasFailure(); ++m_step) {
            if (m_step == steps / 4) {
                AddLaterIndexes();
            }
            Step();
            m_largest = std::max(m_largest, Size());
            m_empties += Size() == 0 ? 1 : 0;
            if (m_step % 20 == 19) {
                CheckAll();
            }
        }
        if (!::testing::Test::HasFailure()) {
            CheckAll();
            // How far the run reached, for reading a long run's log.
            ::testing::Test::RecordProperty("largest", static_cast<int>(m_largest));
            ::testing::Test::RecordProperty("emptied", m_empties);
            m_second.reset();
            m_table->Close();
            m_table->Open(OpenMode::Exclusive);
            m_exclusive = true;
            CheckAll();
        }
    }

private:
    std::string Where() const
    {
        return "seed " + std::to_string(m_seed) + ", step " + std::to_string(m_step) + ", op " + m_op;
    }

    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    bool Chance(int percent) { return Pick(0, 99) < percent; }

    std::size_t Size() const { return m_keys > 0 ? m_keyed.size() : m_plain.size(); }

    std::vector<Row> ModelRows() const
    {
        std::vector<Row> rows;
        if (m_keys > 0) {
            for (const auto& [key, rest] : m_keyed) {
                Row row = key;
                row.insert(row.end(), rest.begin(), rest.end());
                rows.push_back(std::move(row));
            }
        } else {
            rows = m_plain;
        }
        return rows;
    }

    Row RowAt(std::size_t index) const
    {
        if (m_keys == 0) {
            return m_plain[index];
        }
        auto it = m_keyed.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(index));
        Row row = it->first;
        row.insert(row.end(), it->second.begin(), it->second.end());
        return row;
    }

    static Row Current(Table& table)
    {
        Row row;
        for (int i = 0; i < table.FieldCount(); ++i) {
            row.push_back(ReadCell(table.FieldAt(i)));
        }
        return row;
    }

    std::string Text(std::size_t maxLength, bool allowEmpty)
    {
        static const char letters[] = "ABCabcz09 -\xC4\xE9\xFF";
        std::size_t length = static_cast<std::size_t>(Pick(allowEmpty ? 0 : 1, static_cast<int>(maxLength)));
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text.push_back(letters[Pick(0, sizeof letters - 2)]);
        }
        // Alpha values keep no trailing blanks in Paradox readers; avoid relying on them either way.
        while (!text.empty() && text.back() == ' ') {
            text.back() = 'q';
        }
        return text;
    }

    std::string LongValue(bool binary)
    {
        static const std::size_t sizes[]
            = { 0, 1, 9, 10, 11, 20, 21, 100, 1000, 2039, 2040, 2048, 2049, 4087, 4088, 4096, 20000, 70000 };
        const std::size_t size = sizes[Pick(0, sizeof sizes / sizeof sizes[0] - 1)];
        std::string value(size, 'x');
        const int base = Pick(0, 255);
        // Some binary values are made of the bytes 0-3 only, which look like the .MB's own block
        // headers wherever they fall on a 4 KiB boundary of the file.
        const bool lowBytes = binary && Chance(40);
        std::uint32_t state = static_cast<std::uint32_t>(base) * 2654435761u + 1u;
        for (std::size_t i = 0; i < size; ++i) {
            state = state * 1664525u + 1013904223u;
            value[i] = lowBytes ? static_cast<char>((state >> 24) & 3)
                : binary        ? static_cast<char>((base + i * 7 + i / 97) & 0xFF)
                                : static_cast<char>('!' + (base + i * 3) % 90);
        }
        return value;
    }

    Cell Value(const FieldDef& def, bool key)
    {
        if (!key && Chance(15)) {
            return {};
        }
        Cell cell;
        cell.null = false;
        switch (def.type) {
        case FieldType::Alpha:
            cell.bytes = key ? Text(3, false) : Text(static_cast<std::size_t>(def.size), false);
            break;
        case FieldType::Short:
            cell.integer = key ? Pick(-40, 40) : Pick(-32767, 32767);
            break;
        case FieldType::Long:
            cell.integer = key ? Pick(-m_keyRange, m_keyRange)
                               : (Chance(10) ? (Chance(50) ? 2147483647 : -2147483647) : Pick(-1000000, 1000000));
            break;
        case FieldType::Number:
        case FieldType::Currency: {
            static const double specials[] = { 0.0, -0.0, 1e300, -1e-300, 0.1, -2.5 };
            cell.real = Chance(20) ? specials[Pick(0, 5)] : Pick(-10000000, 10000000) / 64.0;
            break;
        }
        case FieldType::Logical:
            cell.integer = Pick(0, 1);
            break;
        case FieldType::Date:
            cell.integer = Pick(-600000, 2900000); // years 0257 to 9839
            if (cell.integer == 0) {
                cell.integer = 1;
            }
            break;
        case FieldType::Timestamp:
            cell.integer = static_cast<std::int64_t>(Pick(1, 100000)) * 86400000LL + Pick(0, 86399999);
            break;
        case FieldType::Memo:
            cell.bytes = LongValue(false);
            cell.null = cell.bytes.empty();
            break;
        default:
            cell.bytes = LongValue(true);
            cell.null = cell.bytes.empty();
            break;
        }
        // -0.0 reads back as 0.0; the model keeps the value as it reads.
        if (cell.real == 0.0) {
            cell.real = 0.0;
        }
        return cell;
    }

    Row NewKey()
    {
        Row key;
        for (int i = 0; i < m_keys; ++i) {
            key.push_back(Value(m_fields[static_cast<std::size_t>(i)], true));
        }
        return key;
    }

    Row NewRest()
    {
        Row rest;
        for (std::size_t i = static_cast<std::size_t>(m_keys); i < m_fields.size(); ++i) {
            rest.push_back(Value(m_fields[i], false));
        }
        return rest;
    }

    std::vector<std::string> KeyTexts(const Row& key) const
    {
        std::vector<std::string> texts;
        for (const auto& cell : key) {
            texts.push_back(cell.bytes.empty() ? std::to_string(cell.integer) : cell.bytes);
        }
        return texts;
    }

    bool Find(Table& table, const Row& key)
    {
        return m_keys == 1 ? table.FindKey(key[0].integer) : table.FindKey(KeyTexts(key));
    }

    // Puts the acting handle on the record at `index` of the model's order.
    void MoveTo(std::size_t index)
    {
        if (m_keys > 0 && Chance(70)) {
            const Row row = RowAt(index);
            ASSERT_TRUE(Find(*m_active, Row(row.begin(), row.begin() + m_keys))) << Where();
            return;
        }
        m_active->First();
        for (std::size_t i = 0; i < index; ++i) {
            m_active->Next();
        }
        ASSERT_FALSE(m_active->Eof()) << Where();
    }

    void Set(std::size_t field, const Cell& cell) { WriteCell(m_active->FieldAt(static_cast<int>(field)), cell); }

    void Step()
    {
        // Long stretches of growth, then shorter ones that shrink the table, often to nothing.
        const int cycle = std::max(500, m_steps / 3);
        m_shrinking = m_step % cycle >= cycle * 17 / 20;
        const int choice = Pick(0, 99);
        if (m_shrinking && choice < 30 && Size() > 0) {
            DeleteRecord();
        } else if (Size() == 0 || choice < 30) {
            const int run = Chance(25) ? Pick(2, 20) : 1;
            for (int i = 0; i < run && !::testing::Test::HasFailure(); ++i) {
                AppendRecord();
            }
        } else if (choice < 45) {
            EditRecord(false);
        } else if (choice < 53) {
            EditRecord(m_keys > 0);
        } else if (choice < 61) {
            DeleteRecord();
        } else if (choice < 78) {
            FindRecord();
        } else if (choice < 81) {
            m_op = "walk";
            CheckWalk(*m_table, "walk");
        } else if (choice < 84) {
            m_op = "last";
            m_table->Last();
            if (Size() == 0) {
                EXPECT_TRUE(m_table->Eof()) << Where();
            } else {
                EXPECT_EQ(Current(*m_table), RowAt(Size() - 1)) << Where();
            }
            EXPECT_EQ(m_table->RecordCount(), static_cast<std::int64_t>(Size())) << Where();
        } else if (choice < 87) {
            m_op = "reopen";
            m_table->Close();
            m_second.reset();
            m_table->Open(Chance(50) ? OpenMode::Shared : OpenMode::Exclusive);
            CheckWalk(*m_table, "reopened");
            m_table->Close();
            m_table->Open(OpenMode::Shared);
        } else if (choice < 90) {
            m_op = "refresh";
            const bool eof = m_table->Eof();
            const Row before = eof ? Row() : Current(*m_table);
            m_table->Refresh();
            EXPECT_EQ(m_table->Eof(), eof) << Where();
            if (!eof && !m_table->Eof() && m_keys > 0) {
                EXPECT_EQ(Current(*m_table), before) << Where();
            }
        } else if (choice < 95) {
            SecondHandle();
        } else {
            InterleavedEdit();
        }
    }

    void OpenSecond()
    {
        if (m_second == nullptr) {
            m_second = std::make_unique<Table>(m_tree.Root(), "model.db");
            m_second->Open(OpenMode::Shared);
        } else {
            m_second->Refresh();
        }
    }

    // The first handle edits a record while the second posts an append or (keyed tables) deletes
    // another record; the first's post then finds its record again and keeps the second's change.
    void InterleavedEdit()
    {
        if (Size() < 2) {
            return;
        }
        m_op = "edit while the second handle posts";
        const auto index = static_cast<std::size_t>(Pick(0, static_cast<int>(Size()) - 1));
        MoveTo(index);
        Row row = RowAt(index);
        m_table->Edit();
        for (std::size_t i = static_cast<std::size_t>(m_keys); i < m_fields.size(); ++i) {
            if (Chance(50)) {
                row[i] = Value(m_fields[i], false);
                Set(i, row[i]);
            }
        }
        OpenSecond();
        m_active = m_second.get();
        const Row before = RowAt(index);
        const int choice = Pick(0, 3);
        if (choice == 0) {
            // The same record: the first's post must not write its stale copy over this change.
            EditRecord(false, index);
            m_active = m_table.get();
            m_op = "post after the second handle edited the same record";
            // After the refused post the first shows its own copy until it refreshes.
            if (RowAt(index) != before) {
                EXPECT_THROW(m_table->Post(), TableError) << Where();
                m_table->Cancel();
                m_table->Refresh();
                return;
            }
            try {
                m_table->Post();
            } catch (const TableError&) {
                // The second rewrote the record with equal values (a memo in a new place).
                m_table->Cancel();
                m_table->Refresh();
                return;
            }
        } else {
            if (m_keys > 0 && choice == 1) {
                m_op = "second handle deletes while the first edits";
                auto other = static_cast<std::size_t>(Pick(0, static_cast<int>(Size()) - 1));
                other = other == index ? (index + 1) % Size() : other;
                MoveTo(other);
                const Row victim = RowAt(other);
                EXPECT_EQ(Current(*m_second), victim) << Where();
                m_second->Delete();
                m_keyed.erase(Row(victim.begin(), victim.begin() + m_keys));
            } else {
                AppendRecord();
            }
            m_active = m_table.get();
            m_op = "post after the second handle's change";
            m_table->Post();
        }
        EXPECT_EQ(Current(*m_table), row) << Where();
        if (m_keys > 0) {
            m_keyed[Row(row.begin(), row.begin() + m_keys)] = Row(row.begin() + m_keys, row.end());
        } else {
            m_plain[index] = row;
        }
    }

    void AppendRecord()
    {
        m_op = "append";
        Row key = NewKey();
        Row rest = NewRest();
        const bool duplicate = m_keys > 0 && m_keyed.contains(key);
        m_active->Append();
        for (std::size_t i = 0; i < key.size(); ++i) {
            Set(i, key[i]);
        }
        for (std::size_t i = 0; i < rest.size(); ++i) {
            Set(key.size() + i, rest[i]);
        }
        if (duplicate) {
            m_op = "append duplicate";
            EXPECT_THROW(m_active->Post(), TableError) << Where();
            m_active->Cancel();
            return;
        }
        m_active->Post();
        Row row = key;
        row.insert(row.end(), rest.begin(), rest.end());
        EXPECT_EQ(Current(*m_active), row) << Where();
        if (m_keys > 0) {
            m_keyed.emplace(key, rest);
        } else {
            m_plain.push_back(row);
        }
    }

    void EditRecord(bool changeKey, std::optional<std::size_t> at = std::nullopt)
    {
        m_op = changeKey ? "edit key" : "edit";
        const auto index = at ? *at : static_cast<std::size_t>(Pick(0, static_cast<int>(Size()) - 1));
        MoveTo(index);
        Row row = RowAt(index);
        EXPECT_EQ(Current(*m_active), row) << Where();
        m_active->Edit();
        for (std::size_t i = static_cast<std::size_t>(m_keys); i < m_fields.size(); ++i) {
            if (Chance(40)) {
                row[i] = Value(m_fields[i], false);
                Set(i, row[i]);
            }
        }
        Row oldKey(row.begin(), row.begin() + m_keys);
        Row newKey = oldKey;
        if (changeKey) {
            newKey = NewKey();
            for (std::size_t i = 0; i < newKey.size(); ++i) {
                Set(i, newKey[i]);
                row[i] = newKey[i];
            }
        }
        if (changeKey && newKey != oldKey && m_keyed.contains(newKey)) {
            m_op = "edit to an existing key";
            EXPECT_THROW(m_active->Post(), TableError) << Where();
            m_active->Cancel();
            return;
        }
        if (Chance(8)) {
            m_op = changeKey ? "edit key, cancelled" : "edit, cancelled";
            m_active->Cancel();
            EXPECT_EQ(Current(*m_active), RowAt(index)) << Where();
            return;
        }
        m_active->Post();
        EXPECT_EQ(Current(*m_active), row) << Where();
        std::size_t placed = index;
        if (m_keys > 0) {
            m_keyed.erase(oldKey);
            placed = static_cast<std::size_t>(
                std::distance(m_keyed.begin(), m_keyed.emplace(newKey, Row(row.begin() + m_keys, row.end())).first));
        } else {
            m_plain[index] = row;
        }
        if (Chance(30)) {
            // The record moved with its key: its neighbour in the new place follows it.
            m_op += ", next";
            m_active->Next();
            if (placed + 1 < Size()) {
                EXPECT_EQ(Current(*m_active), RowAt(placed + 1)) << Where();
            } else {
                EXPECT_TRUE(m_active->Eof()) << Where();
            }
        }
    }

    void DeleteRecord()
    {
        m_op = "delete";
        const auto index = static_cast<std::size_t>(Pick(0, static_cast<int>(Size()) - 1));
        MoveTo(index);
        // A run of deletes: each leaves the record that followed the deleted one current.
        const int run = m_shrinking ? Pick(1, 40) : Chance(90) ? 1 : Pick(2, 10);
        for (int i = 0; i < run && index < Size() && !::testing::Test::HasFailure(); ++i) {
            const Row row = RowAt(index);
            EXPECT_EQ(Current(*m_active), row) << Where();
            m_active->Delete();
            if (m_keys > 0) {
                m_keyed.erase(Row(row.begin(), row.begin() + m_keys));
            } else {
                m_plain.erase(m_plain.begin() + static_cast<std::ptrdiff_t>(index));
            }
            if (index < Size()) {
                EXPECT_EQ(Current(*m_active), RowAt(index)) << Where();
            } else {
                EXPECT_TRUE(m_active->Eof()) << Where();
            }
            EXPECT_EQ(m_active->RecordCount(), static_cast<std::int64_t>(Size())) << Where();
        }
    }

    void FindRecord()
    {
        if (m_keys == 0) {
            m_op = "find (unkeyed)";
            EXPECT_THROW(m_table->FindKey(1), TableError) << Where();
            return;
        }
        m_op = "find";
        if (m_keys == 2 && Chance(25)) {
            // The leading key field alone: the first record with that value, or no move at all.
            m_op = "find by the leading key field";
            const Cell lead
                = Chance(50) ? RowAt(static_cast<std::size_t>(Pick(0, static_cast<int>(Size()) - 1)))[0] : NewKey()[0];
            const bool eof = m_table->Eof();
            const Row before = eof ? Row() : Current(*m_table);
            const auto it = m_keyed.lower_bound(Row { lead, Cell { false, -32768, 0, {} } });
            if (it != m_keyed.end() && it->first[0] == lead) {
                Row row = it->first;
                row.insert(row.end(), it->second.begin(), it->second.end());
                ASSERT_TRUE(m_table->FindKey(std::vector<std::string> { lead.bytes })) << Where();
                EXPECT_EQ(Current(*m_table), row) << Where();
            } else {
                EXPECT_FALSE(m_table->FindKey(std::vector<std::string> { lead.bytes })) << Where();
                EXPECT_EQ(m_table->Eof(), eof) << Where();
                if (!eof) {
                    EXPECT_EQ(Current(*m_table), before) << Where();
                }
            }
            return;
        }
        if (Chance(50)) {
            const Row row = RowAt(static_cast<std::size_t>(Pick(0, static_cast<int>(Size()) - 1)));
            ASSERT_TRUE(Find(*m_table, Row(row.begin(), row.begin() + m_keys))) << Where();
            EXPECT_EQ(Current(*m_table), row) << Where();
            return;
        }
        m_op = "find miss";
        const Row key = NewKey();
        if (m_keyed.contains(key)) {
            return;
        }
        const bool eof = m_table->Eof();
        const Row before = eof ? Row() : Current(*m_table);
        EXPECT_FALSE(Find(*m_table, key)) << Where();
        EXPECT_EQ(m_table->Eof(), eof) << Where();
        if (!eof) {
            EXPECT_EQ(Current(*m_table), before) << Where();
        }
    }

    // A second handle in this process sees what the first posted; what it posts reaches the first
    // through a refresh or through the first's next post, which re-reads the changed table.
    void SecondHandle()
    {
        m_op = "second handle";
        OpenSecond();
        CheckWalk(*m_second, "second handle");
        if (Chance(40)) {
            return;
        }
        m_active = m_second.get();
        const int choice = Pick(0, 3);
        if (choice == 0 || Size() == 0) {
            AppendRecord();
        } else if (choice == 1) {
            EditRecord(false);
        } else if (choice == 2) {
            EditRecord(m_keys > 0);
        } else {
            DeleteRecord();
        }
        m_active = m_table.get();
        if (Chance(50)) {
            m_table->Refresh();
        } else {
            AppendRecord();
        }
    }

    void CheckWalk(Table& table, const char* what)
    {
        const std::vector<Row> expected = ModelRows();
        std::size_t i = 0;
        for (table.First(); !table.Eof(); table.Next(), ++i) {
            ASSERT_LT(i, expected.size()) << what << ": more records than the model, " << Where();
            ASSERT_EQ(Current(table), expected[i])
                << what << ": record " << i << " differs, " << Where() << "\n model: " << Describe(expected[i])
                << "\n table: " << Describe(Current(table));
        }
        ASSERT_EQ(i, expected.size()) << what << ": fewer records than the model, " << Where();
        EXPECT_EQ(table.RecordCount(), static_cast<std::int64_t>(expected.size())) << what << ", " << Where();
    }

    // The family's bookkeeping: record and block counts of the header, and a primary index whose
    // level-1 entries are the data blocks' first keys in chain order.
    void CheckFiles()
    {
        const std::string db = ReadFile(m_tree.Path("Model.DB"));
        std::size_t keySize = 0;
        for (int i = 0; i < m_keys; ++i) {
            const auto& def = m_fields[static_cast<std::size_t>(i)];
            keySize += def.type == FieldType::Alpha ? static_cast<std::size_t>(def.size)
                : def.type == FieldType::Short      ? 2
                                                    : 4;
        }
        const auto blocks = wh::test::EntriesFromData(db, keySize);
        std::int64_t total = 0;
        for (const auto& entry : blocks) {
            total += entry.count;
        }
        EXPECT_EQ(total, static_cast<std::int64_t>(Size())) << Where();
        EXPECT_EQ(static_cast<std::int32_t>(wh::test::U32At(db, 0x06)), static_cast<std::int64_t>(Size())) << Where();
        const std::size_t headerSize = wh::test::U16At(db, 0x02);
        const std::size_t blockSize = static_cast<unsigned char>(db[0x05]) * 1024u;
        EXPECT_EQ(db.size(), headerSize + wh::test::U16At(db, 0x0C) * blockSize) << Where();
        // Every block of the file is either in the chain, linked both ways and ending at the
        // header's last block, or in the free list, once; the used-block count is the chain's.
        const int fileBlocks = wh::test::U16At(db, 0x0C);
        std::vector<int> seen(static_cast<std::size_t>(fileBlocks) + 1, 0);
        int used = 0;
        int previous = 0;
        for (int block = wh::test::U16At(db, 0x0E); block != 0 && block <= fileBlocks && seen[block] == 0;) {
            seen[block] = 1;
            ++used;
            EXPECT_EQ(wh::test::U16At(db, headerSize + (block - 1) * blockSize + 2), previous)
                << "back link of block " << block << ", " << Where();
            previous = block;
            block = wh::test::U16At(db, headerSize + (block - 1) * blockSize);
        }
        EXPECT_EQ(wh::test::U16At(db, 0x10), previous) << Where();
        for (int block = wh::test::U16At(db, 0x4D); block != 0 && block <= fileBlocks && seen[block] == 0;) {
            seen[block] = 2;
            block = wh::test::U16At(db, headerSize + (block - 1) * blockSize);
        }
        EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 0), 0) << "blocks lost, " << Where();
        EXPECT_EQ(wh::test::U16At(db, 0x0A), used) << Where();
        if (m_keys > 0) {
            EXPECT_EQ(wh::test::LevelOneEntries(ReadFile(m_tree.Path("Model.PX"))), blocks) << Where();
        }
    }

    // Memo and blob values: every stored one that a record points at is a live block or slot of the
    // .MB, and no two records share one (freeing one would take the other's value).
    void CheckMemoFile()
    {
        if (!m_withBlobs) {
            return;
        }
        const std::string db = ReadFile(m_tree.Path("Model.DB"));
        const std::string mb
            = std::ifstream(m_tree.Path("Model.MB")).good() ? ReadFile(m_tree.Path("Model.MB")) : std::string();
        const std::size_t headerSize = wh::test::U16At(db, 0x02);
        const std::size_t blockSize = static_cast<unsigned char>(db[0x05]) * 1024u;
        const std::size_t recordSize = wh::test::U16At(db, 0x00);
        std::vector<std::pair<std::size_t, std::size_t>> blobFields; // offset and leader of each
        std::size_t offset = 0;
        for (const auto& def : m_fields) {
            switch (def.type) {
            case FieldType::Alpha:
                offset += static_cast<std::size_t>(def.size);
                break;
            case FieldType::Short:
                offset += 2;
                break;
            case FieldType::Logical:
                offset += 1;
                break;
            case FieldType::Long:
            case FieldType::Date:
                offset += 4;
                break;
            case FieldType::Memo:
            case FieldType::Blob:
                blobFields.emplace_back(offset, static_cast<std::size_t>(def.size));
                offset += static_cast<std::size_t>(def.size) + 10;
                break;
            default:
                offset += 8;
                break;
            }
        }
        ASSERT_EQ(offset, recordSize) << Where();
        std::set<std::uint32_t> locators;
        for (std::size_t block = wh::test::U16At(db, 0x0E); block != 0;) {
            const std::size_t at = headerSize + (block - 1) * blockSize;
            const int count = static_cast<std::int16_t>(wh::test::U16At(db, at + 4)) / static_cast<int>(recordSize) + 1;
            for (int r = 0; r < count; ++r) {
                for (const auto& [fieldOffset, leader] : blobFields) {
                    const std::size_t trailer = at + 6 + r * recordSize + fieldOffset + leader;
                    const std::uint32_t locator = wh::test::U32At(db, trailer);
                    if (locator == 0 || wh::test::U32At(db, trailer + 4) == 0) {
                        continue;
                    }
                    EXPECT_TRUE(locators.insert(locator).second)
                        << "two records share MB value " << locator << ", " << Where();
                    const std::size_t mbBlock = locator & 0xFFFFFF00u;
                    ASSERT_LT(mbBlock + 12 + 5 * 64, mb.size()) << Where();
                    const unsigned index = locator & 0xFF;
                    if (index == 0xFF) {
                        EXPECT_EQ(mb[mbBlock], 2) << "MB value " << locator << ", " << Where();
                    } else {
                        EXPECT_EQ(mb[mbBlock], 3) << "MB value " << locator << ", " << Where();
                        EXPECT_NE(mb[mbBlock + 12 + 5 * index], 0) << "MB value " << locator << ", " << Where();
                    }
                }
            }
            block = wh::test::U16At(db, at);
        }
    }

    void CheckPxlib()
    {
#ifdef WH_MODEL_HAS_PXLIB
        if (m_withBlobs) {
            return;
        }
        std::vector<Row> theirs = ReadWithPxlib(m_tree.Path("Model.DB"));
        std::vector<Row> ours = ModelRows();
        std::sort(theirs.begin(), theirs.end(), RowLess);
        std::sort(ours.begin(), ours.end(), RowLess);
        ASSERT_EQ(theirs.size(), ours.size()) << Where();
        for (std::size_t i = 0; i < ours.size(); ++i) {
            ASSERT_EQ(theirs[i], ours[i])
                << "pxlib, " << Where() << "\n model: " << Describe(ours[i]) << "\n pxlib: " << Describe(theirs[i]);
        }
#endif
    }

    void CheckAll()
    {
        m_op = "check";
        CheckWalk(*m_table, "batch");
        CheckFiles();
        CheckMemoFile();
        const bool withPxlib = m_step % 100 == 99 || m_step >= m_steps;
        if (withPxlib) {
            CheckPxlib();
        }
        CheckIndexes(withPxlib);
    }

    // A secondary index of the run's table and what the run knows of it.
    struct LiveIndex
    {
        IndexPlan plan;
        std::vector<int> fields; // the table's field indexes
        std::string file; // the data file ("Model.X02"); empty until added
        std::string companion; // its .Ynn / .YGn
        std::string fileBytes; // a non-maintained index's files as they were made
        std::string companionBytes;
    };

    void AddIndex(LiveIndex& live)
    {
        SecondaryIndexDef def;
        def.fields = live.fields;
        def.descending = live.plan.descending;
        def.maintained = live.plan.maintained;
        def.composite = live.plan.composite;
        def.name = live.plan.name;
        def.compositeNumber = live.plan.compositeNumber;
        live.file = Table::AddSecondaryIndex(m_tree.Root(), "Model.DB", def);
        live.companion = live.file;
        char& x = live.companion.at(live.companion.size() - 3);
        x = x == 'X' ? 'Y' : 'y';
        if (!live.plan.maintained) {
            live.fileBytes = ReadFile(m_tree.Path(live.file));
            live.companionBytes = ReadFile(m_tree.Path(live.companion));
        }
    }

    void AddLaterIndexes()
    {
        if (std::none_of(m_indexes.begin(), m_indexes.end(),
                         [](const LiveIndex& live) { return live.plan.addedLater; })) {
            return;
        }
        m_op = "add indexes to a table of " + std::to_string(Size()) + " records";
        EXPECT_GT(Size(), 0u) << "the indexes are to be built from records, " << Where();
        m_second.reset();
        m_table->Close();
        for (LiveIndex& live : m_indexes) {
            if (live.plan.addedLater) {
                AddIndex(live);
            }
        }
        m_table->Open(OpenMode::Shared);
        CheckIndexes(true);
    }

    // The entries a secondary index must hold, in its order: the indexed fields, then the primary
    // key, of every record; ordered field by field in each field's direction, ties by the key.
    std::vector<Row> ExpectedEntries(const LiveIndex& live) const
    {
        std::vector<Row> entries;
        for (const Row& row : ModelRows()) {
            Row entry;
            for (int field : live.fields) {
                entry.push_back(row[static_cast<std::size_t>(field)]);
            }
            entry.insert(entry.end(), row.begin(), row.begin() + m_keys);
            entries.push_back(std::move(entry));
        }
        const std::size_t parts = live.fields.size();
        std::sort(entries.begin(), entries.end(), [&](const Row& a, const Row& b) {
            for (std::size_t p = 0; p < parts; ++p) {
                if (const int order = CompareCells(a[p], b[p]); order != 0) {
                    const bool descending = p < live.plan.descending.size() && live.plan.descending[p];
                    return descending ? order > 0 : order < 0;
                }
            }
            return KeyLess()(Row(a.begin() + static_cast<std::ptrdiff_t>(parts), a.end()),
                             Row(b.begin() + static_cast<std::ptrdiff_t>(parts), b.end()));
        });
        return entries;
    }

    // What `table check` finds, each maintained index's entries against the model's, and a
    // non-maintained index's files as they were made.
    void CheckIndexes(bool withPxlib)
    {
        if (m_indexes.empty()) {
            return;
        }
        // A handle of its own, as `table check` has: the run's handle may still show the table as it
        // was before the second handle's last post. A run that holds the table exclusively has just
        // opened it.
        std::unique_ptr<Table> own;
        Table* table = m_table.get();
        if (!m_exclusive) {
            own = std::make_unique<Table>(m_tree.Root(), "Model.DB");
            own->Open(OpenMode::Shared);
            table = own.get();
        }
        const Table::CheckReport report = table->Check();
        std::string listed;
        for (const std::string& difference : report.differences) {
            listed += "\n  " + difference;
        }
        EXPECT_TRUE(report.differences.empty()) << "table check, " << Where() << listed;
        const std::vector<SecondaryIndex*> indexes = table->SecondaryIndexes();
        for (const LiveIndex& live : m_indexes) {
            if (live.file.empty()) {
                continue;
            }
            if (!live.plan.maintained) {
                EXPECT_EQ(
                    std::count_if(report.notes.begin(), report.notes.end(),
                                  [&](const std::string& note) { return note.find(live.file) != std::string::npos; }),
                    1)
                    << "table check names " << live.file << " as not maintained, " << Where();
                EXPECT_TRUE(ReadFile(m_tree.Path(live.file)) == live.fileBytes) << live.file << " changed, " << Where();
                EXPECT_TRUE(ReadFile(m_tree.Path(live.companion)) == live.companionBytes)
                    << live.companion << " changed, " << Where();
                continue;
            }
            const auto found = std::find_if(indexes.begin(), indexes.end(),
                                            [&](SecondaryIndex* index) { return index->FileName() == live.file; });
            ASSERT_NE(found, indexes.end()) << live.file << ", " << Where();
            SecondaryIndex& index = **found;
            EXPECT_TRUE(index.IsMaintained()) << live.file;
            ASSERT_EQ(index.Unsupported(), "") << live.file << ", " << Where();
            ASSERT_NE(index.Rows(), nullptr) << live.file << ", " << Where();
            const std::vector<Row> expected = ExpectedEntries(live);
            const std::size_t width = live.fields.size() + static_cast<std::size_t>(m_keys);
            Table& rows = *index.Rows();
            // The indexed fields, the key fields, then the block hint, which `Check` has compared.
            ASSERT_EQ(rows.FieldCount(), static_cast<int>(width) + 1) << live.file;
            for (std::size_t f = 0; f < width; ++f) {
                const int field = f < live.fields.size() ? live.fields[f] : static_cast<int>(f - live.fields.size());
                EXPECT_EQ(rows.FieldAt(static_cast<int>(f)).Name(), m_fields[static_cast<std::size_t>(field)].name)
                    << live.file;
            }
            EXPECT_EQ(rows.FieldAt(static_cast<int>(width)).Name(), "Blk Num") << live.file;
            std::size_t i = 0;
            for (rows.First(); !rows.Eof(); rows.Next(), ++i) {
                ASSERT_LT(i, expected.size()) << live.file << ": more entries than records, " << Where();
                Row entry;
                for (std::size_t f = 0; f < width; ++f) {
                    entry.push_back(ReadCell(rows.FieldAt(static_cast<int>(f))));
                }
                ASSERT_EQ(entry, expected[i])
                    << live.file << ": entry " << i << " differs, " << Where() << "\n model: " << Describe(expected[i])
                    << "\n index: " << Describe(entry);
            }
            ASSERT_EQ(i, expected.size()) << live.file << ": fewer entries than records, " << Where();
            if (withPxlib) {
                CheckIndexWithPxlib(live, expected);
            }
        }
    }

    // pxlib opens an index data file as it opens a keyed table: its records are the entries, with the
    // block hint last.
    void CheckIndexWithPxlib([[maybe_unused]] const LiveIndex& live, [[maybe_unused]] std::vector<Row> expected)
    {
#ifdef WH_MODEL_HAS_PXLIB
        bool opened = false;
        std::vector<Row> theirs = ReadWithPxlib(m_tree.Path(live.file), &opened);
        ASSERT_TRUE(opened) << "pxlib cannot open " << live.file << ", " << Where();
        const std::size_t width = live.fields.size() + static_cast<std::size_t>(m_keys);
        for (Row& row : theirs) {
            ASSERT_EQ(row.size(), width + 1) << "pxlib, " << live.file;
            row.pop_back();
        }
        std::sort(theirs.begin(), theirs.end(), RowLess);
        std::sort(expected.begin(), expected.end(), RowLess);
        ASSERT_EQ(theirs.size(), expected.size()) << "pxlib, " << live.file << ", " << Where();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(theirs[i], expected[i])
                << "pxlib, " << live.file << ", " << Where() << "\n model: " << Describe(expected[i])
                << "\n pxlib: " << Describe(theirs[i]);
        }
#endif
    }

    bool m_withBlobs;
    std::uint32_t m_seed;
    std::mt19937 m_random;
    std::vector<FieldDef> m_fields;
    int m_keys;
    TempTree m_tree;
    std::unique_ptr<Table> m_table;
    std::unique_ptr<Table> m_second;
    Table* m_active = nullptr; // the handle that edits: the first, or the second for a while
    std::map<Row, Row, KeyLess> m_keyed; // key cells -> the other cells
    std::vector<Row> m_plain;
    int m_step = 0;
    int m_steps = 0;
    int m_keyRange; // long keys lie within plus or minus this
    bool m_shrinking = false;
    std::size_t m_largest = 0;
    int m_empties = 0;
    std::string m_op;
    std::vector<LiveIndex> m_indexes;
    bool m_exclusive = false; // the run's handle holds the table exclusively (its last check)
};

std::uint32_t Seed()
{
    const char* seed = std::getenv("WH_MODEL_SEED");
    return seed != nullptr ? static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)) : 20261210u;
}

struct ModelCase
{
    const char* name;
    Shape shape;
    bool withBlobs;
    std::vector<IndexPlan> indexes = {};
    std::uint32_t salt = 0; // moves the seed off that of the same shape without indexes
};

// Names a failing case by its name rather than its bytes.
void PrintTo(const ModelCase& c, std::ostream* out)
{
    *out << c.name;
}

class ParadoxModel : public ::testing::TestWithParam<ModelCase>
{
};

} // namespace

TEST_P(ParadoxModel, RandomOperationsMatchTheModel)
{
    const std::uint32_t seed = Seed() + static_cast<std::uint32_t>(GetParam().shape) * 101u
        + (GetParam().withBlobs ? 7u : 0u) + GetParam().salt;
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun run(GetParam().shape, GetParam().withBlobs, seed, GetParam().indexes);
    // Wide records cost a block each: fewer steps reach as many block splits and merges.
    run.Run(GetParam().shape == Shape::WideLongKey ? Steps() / 4 : Steps());
}

INSTANTIATE_TEST_SUITE_P(Shapes, ParadoxModel,
                         ::testing::Values(ModelCase { "LongKey", Shape::LongKey, true },
                                           ModelCase { "LongKeyNoBlobs", Shape::LongKey, false },
                                           ModelCase { "AlphaShortKey", Shape::AlphaShortKey, true },
                                           ModelCase { "AlphaShortKeyNoBlobs", Shape::AlphaShortKey, false },
                                           ModelCase { "Unkeyed", Shape::Unkeyed, true },
                                           ModelCase { "UnkeyedNoBlobs", Shape::Unkeyed, false },
                                           ModelCase { "WideLongKeyNoBlobs", Shape::WideLongKey, false }),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Tables with secondary indexes: alpha, numeric, date and logical fields, single and composite,
// ascending, descending and mixed, over one- and two-field keys, made with the empty table or
// built from its records, and one index left alone because it is not maintained.
INSTANTIATE_TEST_SUITE_P(
    Indexes, ParadoxModel,
    ::testing::Values(
        ModelCase { "LongKeyIndexed",
                    Shape::LongKey,
                    false,
                    { { .fields = { "Name" } },
                      { .fields = { "Count" }, .maintained = false },
                      { .fields = { "Day", "Small" }, .composite = true, .name = "DaySmall", .addedLater = true } },
                    5003 },
        ModelCase { "AlphaShortKeyIndexed",
                    Shape::AlphaShortKey,
                    true,
                    { { .fields = { "Day", "Small" }, .composite = true, .name = "ByDay", .compositeNumber = 1 },
                      { .fields = { "Name" }, .addedLater = true } },
                    5003 },
        ModelCase {
            "WideLongKeyIndexed",
            Shape::WideLongKey,
            false,
            { { .fields = { "Day", "Small" }, .descending = { true, false }, .composite = true, .name = "Latest" },
              { .fields = { "Count" }, .descending = { true }, .composite = true, .compositeNumber = 2 },
              { .fields = { "Ratio", "Done" },
                .descending = { true, true },
                .composite = true,
                .name = "RatioDone",
                .compositeNumber = 3,
                .addedLater = true } },
            5003 }),
    [](const auto& testCase) { return std::string(testCase.param.name); });

namespace {

std::map<std::string, std::string> FolderContents(const TempTree& tree)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(tree.Root())) {
        files[entry.path().filename().string()] = ReadFile(entry.path().string());
    }
    return files;
}

} // namespace

// Nothing in an .XGn header says whether it ignores letter case, so the engine cannot keep one over
// an alpha field in order: adding a maintained one is refused, and the family stays as it was (an
// index file left behind would make the table read-only). A table with records, so that the refusal
// cannot hide behind an empty build.
TEST(ParadoxModelRegressions, MaintainedCompositeIndexOverAnAlphaFieldIsRefused)
{
    struct RefusedCase
    {
        const char* what;
        std::vector<int> fields;
        std::string name;
    };
    const std::vector<RefusedCase> cases = {
        { "the alpha field alone, named", { 1 }, "ByName" },
        { "the alpha field after a number", { 2, 1 }, "" },
        { "the alpha field before a number", { 1, 2 }, "NameCount" },
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        Table::Create(
            tree.Root(), "Refused.DB",
            { { "ID", FieldType::Long, 0 }, { "Name", FieldType::Alpha, 20 }, { "Count", FieldType::Long, 0 } }, 1);
        {
            Table table(tree.Root(), "Refused.DB");
            table.Open();
            for (int id : { 3, 1, 2 }) {
                table.Append();
                table.FieldAt(0).SetInteger(id);
                table.FieldAt(1).SetText(id == 2 ? "b" : "B");
                table.FieldAt(2).SetInteger(10 - id);
                table.Post();
            }
        }
        const auto before = FolderContents(tree);
        SecondaryIndexDef def;
        def.fields = c.fields;
        def.composite = true;
        def.name = c.name;
        EXPECT_THROW(Table::AddSecondaryIndex(tree.Root(), "Refused.DB", def), TableError);
        const auto after = FolderContents(tree);
        for (const auto& [name, bytes] : after) {
            EXPECT_TRUE(before.contains(name)) << name << " was left behind";
        }
        for (const auto& [name, bytes] : before) {
            EXPECT_TRUE(after.contains(name) && after.at(name) == bytes) << name << " changed";
        }
        // And the table is still writable.
        Table table(tree.Root(), "Refused.DB");
        table.Open();
        EXPECT_NO_THROW({
            table.Append();
            table.FieldAt(0).SetInteger(4);
            table.Post();
        });
        EXPECT_EQ(table.RecordCount(), 4);
    }
}

// Found by the model run: a large value whose bytes at a 4 KiB boundary of the .MB read like a
// sub-allocated block's header was taken for the file's last block, and the next small value was
// written over its data.
TEST(ParadoxModelRegressions, SmallValueAfterALargeOneThatLooksLikeABlockHeader)
{
    TempTree tree;
    Table::Create(tree.Root(), "Blobs.DB", { { "ID", FieldType::Long, 0 }, { "Data", FieldType::Blob, 10 } }, 1);
    // The value starts 9 bytes into its block, so its byte 4087 lies at the block's second unit.
    std::string large(5000, '\0');
    large[4087] = '\x03';
    large[4088] = '\x01';
    const std::string small(100, 's');
    {
        Table table(tree.Root(), "Blobs.DB");
        table.Open();
        for (const auto& [id, value] : { std::pair { 1, small }, std::pair { 2, large }, std::pair { 3, small } }) {
            table.Append();
            table.FieldAt(0).SetInteger(id);
            table.FieldAt(1).SetBytes(value);
            table.Post();
        }
    }
    Table table(tree.Root(), "Blobs.DB");
    table.Open();
    ASSERT_TRUE(table.FindKey(2));
    EXPECT_EQ(table.FieldAt(1).AsBytes(), large);
    ASSERT_TRUE(table.FindKey(3));
    EXPECT_EQ(table.FieldAt(1).AsBytes(), small);
}

// A record so wide that a block holds just one: a key that falls between two records splits a
// full block, and the new record must get a block of its own rather than a second slot.
TEST(ParadoxModelRegressions, InsertBetweenRecordsWhenABlockHoldsOneRecord)
{
    TempTree tree;
    std::vector<FieldDef> fields = { { "ID", FieldType::Long, 0 } };
    for (int i = 0; i < 66; ++i) {
        fields.push_back({ "Wide" + std::to_string(i), FieldType::Alpha, 255 });
    }
    Table::Create(tree.Root(), "Wide.DB", fields, 1);
    {
        Table table(tree.Root(), "Wide.DB");
        table.Open();
        for (int id : { 10, 30, 20, 5, 25, 40 }) {
            table.Append();
            table.FieldAt(0).SetInteger(id);
            table.FieldAt(66).SetText("last " + std::to_string(id));
            table.Post();
        }
    }
    Table table(tree.Root(), "Wide.DB");
    table.Open();
    std::vector<std::string> seen;
    for (table.First(); !table.Eof(); table.Next()) {
        seen.push_back(table.FieldAt(0).AsText() + ":" + table.FieldAt(66).AsText());
    }
    EXPECT_EQ(seen,
              (std::vector<std::string> { "5:last 5", "10:last 10", "20:last 20", "25:last 25", "30:last 30",
                                          "40:last 40" }));
    const std::string db = ReadFile(tree.Path("Wide.DB"));
    EXPECT_EQ(wh::test::LevelOneEntries(ReadFile(tree.Path("Wide.PX"))), wh::test::EntriesFromData(db, 4));
}

// Two handles edit the same keyed record: the second posts a new memo (freeing the old one), then
// the first posts its stale copy. Keeping that copy would point the record at the freed memo,
// whose space the next memo takes; the first's post must fail instead, as it does for unkeyed
// tables, and the second's change stay.
TEST(ParadoxModelRegressions, StalePostOfAKeyedRecordChangedByAnotherHandleFails)
{
    TempTree tree;
    Table::Create(tree.Root(), "Notes.DB",
                  { { "ID", FieldType::Long, 0 }, { "Name", FieldType::Alpha, 10 }, { "Notes", FieldType::Memo, 5 } },
                  1);
    Table first(tree.Root(), "Notes.DB");
    first.Open();
    for (int id : { 1, 2 }) {
        first.Append();
        first.FieldAt(0).SetInteger(id);
        first.FieldAt(2).SetText("original memo " + std::to_string(id));
        first.Post();
    }
    ASSERT_TRUE(first.FindKey(1));
    first.Edit();
    first.FieldAt(1).SetText("first");

    Table second(tree.Root(), "Notes.DB");
    second.Open();
    ASSERT_TRUE(second.FindKey(1));
    second.Edit();
    second.FieldAt(2).SetText("the second handle's memo");
    second.Post();

    EXPECT_THROW(first.Post(), TableError);
    first.Cancel();
    // Another memo takes the freed space.
    ASSERT_TRUE(second.FindKey(2));
    second.Edit();
    second.FieldAt(2).SetText("a newer memo for record 2");
    second.Post();

    Table reader(tree.Root(), "Notes.DB");
    reader.Open();
    ASSERT_TRUE(reader.FindKey(1));
    EXPECT_EQ(reader.FieldAt(2).AsText(), "the second handle's memo");
    ASSERT_TRUE(reader.FindKey(2));
    EXPECT_EQ(reader.FieldAt(2).AsText(), "a newer memo for record 2");
}
