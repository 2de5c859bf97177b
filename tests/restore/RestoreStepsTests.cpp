// The file and table operations of a claim restore, on real folders and real Paradox tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ClaimsFixture.h"
#include "common/RunAs.h"
#include "common/Workstation.h"
#include "restore/RestoreSteps.h"
#include "restore/RestoreStepsDetail.h"
#include "support/Errors.h"
#include "support/paradox/Table.h"

using namespace wh;
using paradox::OpenMode;
using paradox::Table;
using test::ReadFile;
using test::RunAs;
namespace fs = std::filesystem;

namespace {

// Another user of the machine, for the failures that only someone without the owner's rights sees.
constexpr uid_t kOtherUid = 61235;
// The matching group, used together with kOtherUid both when files are handed over with chown and
// when RunAs switches to the other user.
constexpr gid_t kOtherGid = 61235;

// The entries of a folder, sorted, folders marked with a trailing "/".
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    // Only the folder's direct children are listed, so files inside subfolders never show up; the
    // trailing "/" lets a test tell a folder such as "arcs.dir" from a file of the same name.
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    }
    // directory_iterator gives no set order, so sorting makes the result comparable with the
    // expected lists; byte order puts "." and upper case before lower case, e.g. "IMAGE.PX" ahead
    // of "image.db".
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets a new fixture and so a new test::Workstation; the helpers below build and read
// AUTOINCS.DB and deldir.db in that workstation's claims directory.
class RestoreStepsTest : public ::testing::Test
{
protected:
    // With no argument this returns the claims directory itself, which is where the counter and
    // deldir tables are created and opened.
    std::string Claims(const std::string& relative = "") const { return ws.ClaimsPath(relative); }

    // AUTOINCS.DB with one record holding `values` (CounterID, ClaimID, ContactID, InvoiceID).
    void MakeCounterTable(const std::vector<std::int64_t>& values, const std::string& name = "AUTOINCS.DB")
    {
        // The table is created even when `values` is empty, so the "has no record" case finds an
        // existing table with zero records rather than no table.
        Table::Create(Claims(), name, fixtures::AutoIncsFields());
        if (values.empty()) {
            return;
        }
        Table table(Claims(), name);
        // The single record is written under an exclusive open: Append starts it, the fields are
        // set by position, and Post stores it before Close.
        table.Open(OpenMode::Exclusive);
        table.Append();
        for (std::size_t i = 0; i < values.size(); ++i) {
            table.FieldAt(static_cast<int>(i)).SetInteger(values[i]);
        }
        table.Post();
        table.Close();
    }

    // Flattens every field of every record into one list. With the usual single record that gives
    // the four counters in field order, and with no record it gives an empty vector, which is what
    // the empty-table case expects afterwards.
    std::vector<std::int64_t> CounterRecord()
    {
        Table table(Claims(), "AUTOINCS.DB");
        table.Open();
        std::vector<std::int64_t> values;
        for (; !table.Eof(); table.Next()) {
            for (int i = 0; i < table.FieldCount(); ++i) {
                values.push_back(table.FieldAt(i).AsInteger());
            }
        }
        return values;
    }

    // Reads the Directory field of each record in table order, so tests can check that new rows
    // land after the ones already there.
    std::vector<std::string> DeldirRows()
    {
        Table table(Claims(), "deldir.db");
        table.Open();
        std::vector<std::string> rows;
        for (; !table.Eof(); table.Next()) {
            rows.push_back(table.FieldByName("Directory").AsText());
        }
        return rows;
    }

    // Supplies the temporary tree, the env handed to the restore functions, and the notice that
    // collects their messages.
    test::Workstation ws;
};

// --- masks -----------------------------------------------------------------------------------

TEST(RestoreMask, MatchesAsTheWindowsFileSearchDoes)
{
    struct Case
    {
        const char* name;
        const char* mask;
        bool matches;
    };
    // "image.db.bak" matches "image.*" because "*" also spans dots; "xarcs.db" fails because the
    // mask is anchored at the start of the name; "?" takes exactly one character; letter case
    // never matters.
    const Case cases[] = {
        { "image.db", "image.*", true },
        { "IMAGE.MB", "image.*", true },
        { "Image.Px", "IMAGE.*", true },
        { "image", "image.*", true }, // a trailing ".*" also takes a name without extension
        { "images.db", "image.*", false },
        { "image.db.bak", "image.*", true },
        { "xarcs.db", "arcs.*", false },
        { "notes", "*.*", true },
        { ".hidden", "*.*", true },
        { "a.txt", "?.TXT", true },
        { "ab.txt", "?.txt", false },
        { "report[1].doc", "*.*", true },
        { "report[1].doc", "report[1].doc", false }, // brackets are a class, as fnmatch reads them
    };
    for (const Case& c : cases) {
        // The name and mask are streamed into the failure message so that a failing row can be
        // picked out.
        EXPECT_EQ(restore::detail::MatchesMask(c.name, c.mask), c.matches) << c.name << " / " << c.mask;
    }
}

// --- DeleteFolderFiles -----------------------------------------------------------------------

TEST_F(RestoreStepsTest, DeleteFolderFilesTakesEveryMatchingFileOfAnyKindAndLeavesFolders)
{
    const std::string folder = ws.tree.MakeDir("private");
    // The names cover case variants, a name with no extension, a leading-dot name and a near miss;
    // the first four match "arcs.*", while ".arcs.db", "arcsx.db" and "other.txt" do not.
    for (const char* name : { "ARCS.DB", "arcs.px", "Arcs.mb", "arcs", ".arcs.db", "arcsx.db", "other.txt" }) {
        ws.tree.Write(std::string("private/") + name, name);
    }
    ::chmod((folder + "/arcs.px").c_str(), 0444); // read-only in a writable folder goes as well
    // The folder "arcs.dir" matches the mask too, but it is a folder, so both it and its contents
    // have to survive.
    ws.tree.Write("private/arcs.dir/inner.txt", "stays");

    EXPECT_TRUE(restore::DeleteFolderFiles(folder, "arcs.*"));
    EXPECT_EQ(Entries(folder), (std::vector<std::string> { ".arcs.db", "arcs.dir/", "arcsx.db", "other.txt" }));
    EXPECT_EQ(ReadFile(folder + "/arcs.dir/inner.txt"), "stays");

    // "*.*" then takes every file that is left, including the leading-dot ".arcs.db", just as
    // ".hidden" matched in the mask table.
    EXPECT_TRUE(restore::DeleteFolderFiles(folder, "*.*"));
    EXPECT_EQ(Entries(folder), (std::vector<std::string> { "arcs.dir/" })) << "the folder itself stays";
}

TEST_F(RestoreStepsTest, DeleteFolderFilesWithNothingToDeleteSucceeds)
{
    const std::string folder = ws.tree.MakeDir("claim");
    ws.tree.Write("claim/notes.txt", "kept");
    EXPECT_TRUE(restore::DeleteFolderFiles(folder, "arcs.*"));
    EXPECT_TRUE(restore::DeleteFolderFiles(ws.tree.MakeDir("empty"), "*.*"));
    // A folder that does not exist counts as success, in contrast with a folder that exists but
    // cannot be listed, which counts as a failure further down.
    EXPECT_TRUE(restore::DeleteFolderFiles(ws.tree.Path("missing"), "*.*"));
    EXPECT_EQ(Entries(folder), (std::vector<std::string> { "notes.txt" }));
}

TEST(RestoreDeleteFolderFiles, StopsAtTheFirstFileThatCannotBeDeleted)
{
    // A file is undeletable on Linux when its folder denies the deleter: in a sticky folder only
    // the owner of a file may delete it, so b.txt (the superuser's) stays while a.txt and c.txt
    // (the deleter's) could go. That needs the superuser to set up.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser to hand files to another user";
    }
    test::TempTree tree;
    // The root is opened to 0755 so that the other user can pass through it to reach "claim".
    fs::permissions(tree.Root(), fs::perms(0755));
    const std::string folder = tree.MakeDir("claim");
    ::chmod(folder.c_str(), 01777);
    // a.txt and c.txt are handed to the other user, who may therefore delete them in the sticky
    // folder; b.txt stays the superuser's and is also made read-only.
    for (const char* name : { "a.txt", "b.txt", "c.txt" }) {
        const std::string path = tree.Write(std::string("claim/") + name, name);
        if (std::string(name) != "b.txt") {
            ASSERT_EQ(::chown(path.c_str(), kOtherUid, kOtherGid), 0);
        }
    }
    ::chmod((folder + "/b.txt").c_str(), 0444);

    // RunAs runs the lambda as the given user in `folder`; the checks below read 1 as a false
    // result and 3 as the other user being unable to reach the folder.
    const int result = RunAs(kOtherUid, kOtherGid, folder, [&] { return restore::DeleteFolderFiles(folder, "*.*"); });
    if (result == 3) {
        GTEST_SKIP() << "the temporary folder lies below a folder that other users cannot enter";
    }
    EXPECT_EQ(result, 1) << "false, since b.txt stays";
    // Only a.txt is gone, so the files are taken in the order a, b, c, and the loop stops at b.txt
    // instead of carrying on to c.txt.
    EXPECT_EQ(Entries(folder), (std::vector<std::string> { "b.txt", "c.txt" })) << "c.txt is not attempted";
}

TEST(RestoreDeleteFolderFiles, AFolderWhoseFilesCannotBeListedIsAFailure)
{
    test::TempTree tree;
    fs::permissions(tree.Root(), fs::perms(0755));
    const std::string folder = tree.MakeDir("claim");
    tree.Write("claim/a.txt", "a");
    ::chmod(folder.c_str(), 0333); // enter and write, but not read
    // The superuser reads any folder, so the deleter is another user then.
    const bool root = ::geteuid() == 0;
    // A runner that is not the superuser runs the call as itself, because mode 0333 already keeps
    // even the owner from listing the folder.
    const int result = RunAs(root ? kOtherUid : ::geteuid(), root ? kOtherGid : ::getegid(), folder,
                             [&] { return restore::DeleteFolderFiles(folder, "*.*"); });
    ::chmod(folder.c_str(), 0755);
    if (result == 3) {
        GTEST_SKIP() << "the temporary folder lies below a folder that other users cannot enter";
    }
    EXPECT_EQ(result, 1);
    // a.txt is still there, so the false result came from the listing failing and not from a
    // partial delete.
    EXPECT_EQ(Entries(folder), (std::vector<std::string> { "a.txt" }));
}

// --- MakeTempClaimFolder ---------------------------------------------------------------------

TEST_F(RestoreStepsTest, MakeTempClaimFolderMakesNewNumberedFolders)
{
    const std::string parent = ws.tree.MakeDir("claims/ClaimDir");
    std::set<std::string> names;
    // Twenty calls are made, and each one has to create a folder under a name not used before.
    for (int i = 0; i < 20; ++i) {
        const std::string name = restore::MakeTempClaimFolder(parent, ".kvx");
        // A number 0-65534 without leading zeros, then ".kvx".
        const std::string number = name.size() > 4 ? name.substr(0, name.size() - 4) : std::string();
        // The number must be one to five digits, have no leading zero unless it is just "0", and
        // be at most 65534.
        ASSERT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".kvx" && !number.empty() && number.size() <= 5
                    && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })
                    && (number == "0" || number[0] != '0') && std::stol(number) <= 65534)
            << name;
        // std::stoi stops parsing at the '.', so it reads only the leading number of a name like
        // "40213.kvx".
        EXPECT_LE(std::stoi(name), 65534);
        EXPECT_TRUE(fs::is_directory(parent + "/" + name)) << name;
        names.insert(name);
    }
    // A set of 20 entries means that no name came back twice.
    EXPECT_EQ(names.size(), 20u) << "every call made a folder of its own";
    // Twenty entries on disk means every call really created its folder and nothing else was left
    // in the parent.
    EXPECT_EQ(Entries(parent).size(), 20u);
}

TEST_F(RestoreStepsTest, MakeTempClaimFolderPassesOverTakenNames)
{
    const std::string parent = ws.tree.MakeDir("claims/ClaimDir");
    // Names count as taken whether the entry is a folder, as with 5.kvx, or a plain file, as with
    // 7.kvx.
    ws.tree.MakeDir("claims/ClaimDir/5.kvx");
    ws.tree.Write("claims/ClaimDir/7.kvx", "a file, not a folder, but the name is taken all the same");
    // The draws 5, 7 and 5 are all taken and 0 is free, so 9 should never be drawn.
    std::vector<int> script { 5, 7, 5, 0, 9 };
    std::size_t drawn = 0;
    // The detail overload takes the number source as a callable, which lets the test decide
    // exactly which numbers are drawn.
    const std::string name = restore::detail::MakeTempClaimFolder(parent, ".kvx", [&] { return script.at(drawn++); });
    EXPECT_EQ(name, "0.kvx");
    // Exactly four draws were made, so the search stops at the first free name.
    EXPECT_EQ(drawn, 4u);
    EXPECT_EQ(Entries(parent), (std::vector<std::string> { "0.kvx/", "5.kvx/", "7.kvx" }));
    // The file already named 7.kvx is left as it was, not replaced by a folder.
    EXPECT_EQ(ReadFile(parent + "/7.kvx").substr(0, 6), "a file");
}

TEST_F(RestoreStepsTest, MakeTempClaimFolderGivesUpAfterEveryDrawHitAnExistingFolder)
{
    const std::string parent = ws.tree.MakeDir("claims/ClaimDir");
    for (const char* name : { "0.kvx", "1.kvx", "65534.kvx" }) {
        ws.tree.MakeDir(std::string("claims/ClaimDir/") + name);
    }
    const int taken[] = { 0, 1, 65534 };
    int drawn = 0;
    // The modulo makes the draws cycle through 0, 1 and 65534 forever, and every one of those
    // names is already taken.
    const std::string name = restore::detail::MakeTempClaimFolder(parent, ".kvx", [&] { return taken[drawn++ % 3]; });
    // An empty name means the search gave up; it is not an error raised.
    EXPECT_EQ(name, "");
    // The number of draws equals kTempNameAttempts exactly, so the search neither gives up early
    // nor goes past that limit.
    EXPECT_EQ(drawn, restore::detail::kTempNameAttempts);
    EXPECT_EQ(Entries(parent), (std::vector<std::string> { "0.kvx/", "1.kvx/", "65534.kvx/" })) << "nothing made";
}

TEST_F(RestoreStepsTest, MakeTempClaimFolderRaisesWhenTheFolderCannotBeMade)
{
    const std::string parent = ws.tree.Path("claims/NoSuchClaimDir");
    try {
        // Unlike a taken name, a folder that cannot be created at all raises a FileError instead
        // of returning "".
        restore::MakeTempClaimFolder(parent, ".kvx");
        FAIL() << "no error raised";
    } catch (const FileError& error) {
        // The message names the attempted path, which starts with the parent followed by "/", and
        // it carries the system text for ENOENT.
        EXPECT_NE(std::string(error.what()).find(parent + "/"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(SystemErrorText(ENOENT)), std::string::npos) << error.what();
    }
    // The missing parent is not created along the way.
    EXPECT_FALSE(fs::exists(parent));
}

// --- NextAutoIncValue ------------------------------------------------------------------------

TEST_F(RestoreStepsTest, NextAutoIncValueGivesOutTheNextNumberOfItsFieldAndKeepsIt)
{
    // The fields are CounterID 1, ClaimID 417, ContactID 100 and InvoiceID 1000.
    MakeCounterTable({ 1, 417, 100, 1000 });
    // Field 1 is ClaimID, so the call gives 417 + 1 = 418 and stores 418 back into the record.
    EXPECT_EQ(restore::NextAutoIncValue(ws.env, 1), 418);
    EXPECT_EQ(CounterRecord(), (std::vector<std::int64_t> { 1, 418, 100, 1000 }));
    EXPECT_EQ(restore::NextAutoIncValue(ws.env, 1), 419);
    EXPECT_EQ(restore::NextAutoIncValue(ws.env, 3), 1001);
    EXPECT_EQ(restore::NextAutoIncValue(ws.env, 0), 2);
    // Each field counts on its own: field 0 went from 1 to 2 and field 3 from 1000 to 1001, while
    // ContactID stayed at 100.
    EXPECT_EQ(CounterRecord(), (std::vector<std::int64_t> { 2, 419, 100, 1001 }));
}

TEST_F(RestoreStepsTest, NextAutoIncValueFindsTheTableWithoutRegardToCase)
{
    MakeCounterTable({ 1, 7, 0, 0 }, "autoincs.db");
    // The table file is named in lower case and is still found, giving 7 + 1.
    EXPECT_EQ(restore::NextAutoIncValue(ws.env, 1), 8);
}

TEST_F(RestoreStepsTest, NextAutoIncValueRaisesTableErrorsAndGivesOutNothing)
{
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        int fieldIndex;
        const char* messagePart;
        std::vector<std::int64_t> after; // the counter table's values afterwards
    };
    // In the last case this holds a second exclusive open on the table; it is reset after each
    // case so that CounterRecord can read the table again.
    std::unique_ptr<Table> holder;
    const Case cases[] = {
        { "an empty counter table", [&] { MakeCounterTable({}); }, 1, "has no record", {} },
        { "no such field",
          [&] {
              MakeCounterTable({ 1, 5, 0, 0 });
          },
          4,
          "no field number 4",
          { 1, 5, 0, 0 } },
        { "the counter is full",
          [&] {
              // A counter already at INT32_MAX has no next number, so the call must raise and
              // leave the stored value as it was.
              MakeCounterTable({ 1, INT32_MAX, 0, 0 });
          },
          1,
          "largest number",
          { 1, INT32_MAX, 0, 0 } },
        { "the product holds the table exclusively",
          [&] {
              MakeCounterTable({ 1, 5, 0, 0 });
              holder = std::make_unique<Table>(Claims(), "AUTOINCS.DB");
              holder->Open(OpenMode::Exclusive);
          },
          1,
          "opened exclusively",
          { 1, 5, 0, 0 } },
    };
    // Any exception other than TableError escapes the catch and fails the test, so this checks the
    // type of the error as well as its message.
    auto expectError = [&](const std::string& what, int fieldIndex, const std::string& messagePart) {
        try {
            restore::NextAutoIncValue(ws.env, fieldIndex);
            ADD_FAILURE() << what << ": no error raised";
        } catch (const TableError& error) {
            EXPECT_NE(std::string(error.what()).find(messagePart), std::string::npos) << what << ": " << error.what();
        }
    };
    // This first call runs before any counter table has been created.
    expectError("no counter table", 1, "does not exist");
    for (const Case& c : cases) {
        c.arrange();
        expectError(c.what, c.fieldIndex, c.messagePart);
        holder.reset();
        // A call that gives out nothing must also leave the stored values unchanged.
        EXPECT_EQ(CounterRecord(), c.after) << c.what;
    }
}

TEST_F(RestoreStepsTest, NextAutoIncValueNeverGivesTheSameNumberToTwoProcesses)
{
    // Three processes each take 150 numbers starting after 5000, so 450 numbers from 5001 to 5450
    // are expected.
    constexpr int kStart = 5000;
    constexpr int kProcesses = 3;
    constexpr int kPerProcess = 150;
    MakeCounterTable({ 1, kStart, 0, 0 });
    // No child can start before the parent closes the write end of the pipe, which gives all three
    // the same start.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)::read(gate[0], &c, 1); // all start together once the parent closes the gate
            std::string taken;
            // Status 1 tells the parent that this child stopped on an error.
            int status = 0;
            try {
                for (int i = 0; i < kPerProcess; ++i) {
                    taken += std::to_string(restore::NextAutoIncValue(ws.env, 1)) + "\n";
                }
            } catch (const std::exception& error) {
                taken += std::string("error: ") + error.what() + "\n";
                status = 1;
            }
            // After fork the children share no memory, so each one writes what it took to a file
            // of its own for the parent to read.
            ws.tree.Write("taken-" + std::to_string(p) + ".txt", taken);
            ::_exit(status);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // Every child is waited for before any file is read, so all the writes are complete.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process failed to take its numbers";
    }
    std::multiset<int> numbers;
    for (int p = 0; p < kProcesses; ++p) {
        std::istringstream lines(ReadFile(ws.tree.Path("taken-" + std::to_string(p) + ".txt")));
        std::string line;
        int last = 0;
        while (std::getline(lines, line)) {
            if (line.starts_with("error: ")) {
                ADD_FAILURE() << "process " << p << ": " << line;
                continue;
            }
            const int n = std::stoi(line);
            // Within one process the numbers must strictly rise, even though the other processes
            // take numbers in between.
            EXPECT_GT(n, last) << "each process sees its numbers rise";
            last = n;
            numbers.insert(n);
        }
    }
    // All 450 numbers must be present, so no process dropped any lines.
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kProcesses * kPerProcess));
    const std::set<int> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), numbers.size()) << "a number was given out twice";
    EXPECT_EQ(*distinct.begin(), kStart + 1);
    // With 450 distinct values, the lowest at 5001 and the highest at 5450, the numbers fill that
    // range with no gap.
    EXPECT_EQ(*distinct.rbegin(), kStart + kProcesses * kPerProcess);
    // The stored ClaimID ends at the last number given out, 5450.
    EXPECT_EQ(CounterRecord()[1], kStart + kProcesses * kPerProcess);
}

// --- RecordUndeletedFolder -------------------------------------------------------------------

TEST_F(RestoreStepsTest, RecordUndeletedFolderMakesTheTableOnceAndAddsARecordPerCall)
{
    const std::string first = Claims("ClaimDir/40213.kvx");
    const std::string second = Claims("ClaimDir/12.kvx");
    // The first call has to create deldir.db, since no such table exists yet.
    restore::RecordUndeletedFolder(ws.env, first);
    {
        Table table(Claims(), "deldir.db");
        table.Open();
        // The table created holds a single unkeyed Alpha field named Directory, 255 characters
        // wide.
        ASSERT_EQ(table.FieldCount(), 1);
        EXPECT_EQ(table.FieldAt(0).Name(), "Directory");
        EXPECT_EQ(table.FieldAt(0).Type(), paradox::FieldType::Alpha);
        EXPECT_EQ(table.FieldAt(0).Size(), 255);
        EXPECT_FALSE(table.IsKeyed());
    }
    EXPECT_EQ(DeldirRows(), (std::vector<std::string> { first }));
    restore::RecordUndeletedFolder(ws.env, second);
    // The second path is added after the first, and the first one is kept.
    EXPECT_EQ(DeldirRows(), (std::vector<std::string> { first, second }));
    // Only the table itself is left in the claims directory, no scratch folder.
    for (const std::string& entry : Entries(Claims())) {
        EXPECT_TRUE(entry == "deldir.db" || entry == "Warehouse/") << entry;
    }
}

TEST_F(RestoreStepsTest, RecordUndeletedFolderAddsToTheProductsTableWhateverItsCase)
{
    // Here the table already exists, created with an upper-case file name and holding one row.
    Table::Create(Claims(), "DELDIR.DB", fixtures::DeldirFields());
    {
        Table table(Claims(), "DELDIR.DB");
        table.Open();
        table.Append();
        table.FieldAt(0).SetText("C:\\Claims\\old.kvx");
        table.Post();
    }
    restore::RecordUndeletedFolder(ws.env, Claims("ClaimDir/7.kvx"));
    // On a case-sensitive file system a lower-case deldir.db would be a separate file, so its
    // absence shows the existing table was used.
    EXPECT_FALSE(fs::exists(Claims("deldir.db"))) << "no second table beside DELDIR.DB";
    EXPECT_EQ(DeldirRows(), (std::vector<std::string> { "C:\\Claims\\old.kvx", Claims("ClaimDir/7.kvx") }));
}

TEST_F(RestoreStepsTest, RecordUndeletedFolderRefusesAPathTheFieldWouldCut)
{
    const std::string base = Claims("ClaimDir/");
    // The path is exactly 255 characters long; for example, with a 40-character base it takes 215
    // 'f's.
    const std::string fits = base + std::string(255 - base.size(), 'f');
    // The path is 256 characters long, one more than the field holds.
    const std::string tooLong = base + std::string(256 - base.size(), 'g');
    restore::RecordUndeletedFolder(ws.env, fits);
    try {
        restore::RecordUndeletedFolder(ws.env, tooLong);
        FAIL() << "no error raised";
    } catch (const TableError& error) {
        EXPECT_NE(std::string(error.what()).find(tooLong), std::string::npos);
        // The error names the full path and tells the user to remove it by hand, because the
        // record was not written.
        EXPECT_NE(std::string(error.what()).find("remove it by hand"), std::string::npos);
    }
    // Only the path that fits was recorded, and no cut-down copy of the long one was added.
    EXPECT_EQ(DeldirRows(), (std::vector<std::string> { fits })) << "the full path, and no cut one";
}

// --- CopyEmptyClaimComponent and CopyClaimComponent ------------------------------------------

class ComponentCopyTest : public RestoreStepsTest
{
protected:
    // The Empty folder holds the blank templates: three image.* files and notes.db.
    ComponentCopyTest()
    {
        for (const char* name : { "image.db", "image.px", "image.mb" }) {
            // The content "blank <name>" lets tests tell a copied template from a file the claim
            // already had.
            ws.tree.Write(std::string("claims/Empty/") + name, std::string("blank ") + name);
        }
        ws.tree.Write("claims/Empty/notes.db", "blank notes.db");
    }
};

TEST_F(ComponentCopyTest, CopyEmptyClaimComponentFillsOnlyWhatTheClaimLacks)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> present; // files already in the claim folder
        std::vector<std::string> after; // the folder afterwards
    };
    // A file already present, whatever its case, is never overwritten or doubled; image.db being
    // present stops the whole copy, while a lone memo file gets the other two files added beside
    // it.
    const Case cases[] = {
        { "an empty claim folder", {}, { "image.db", "image.mb", "image.px" } },
        { "the main table is there", { "image.db" }, { "image.db" } },
        { "the main table is there in another case", { "IMAGE.DB" }, { "IMAGE.DB" } },
        { "only the memo file is there", { "image.mb" }, { "image.db", "image.mb", "image.px" } },
        { "the memo file in another case", { "IMAGE.MB" }, { "IMAGE.MB", "image.db", "image.px" } },
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case uses a numbered folder of its own, so the cases cannot disturb one another.
        const std::string relative = "claims/ClaimDir/" + std::to_string(++n) + ".kvx";
        const std::string folder = ws.tree.MakeDir(relative);
        for (const std::string& name : c.present) {
            ws.tree.Write(relative + "/" + name, "own " + name);
        }
        EXPECT_TRUE(restore::CopyEmptyClaimComponent(ws.env, folder, "image.*")) << c.what;
        EXPECT_EQ(Entries(folder), c.after) << c.what;
        for (const std::string& name : c.after) {
            // Files the claim already had keep their "own " content, and only the copied files
            // carry "blank ".
            const bool own = std::find(c.present.begin(), c.present.end(), name) != c.present.end();
            EXPECT_EQ(ReadFile(folder + "/" + name), (own ? "own " : "blank ") + name) << c.what;
        }
    }
    EXPECT_TRUE(ws.notice.messages.empty());
}

TEST_F(ComponentCopyTest, CopyEmptyClaimComponentWithoutTemplatesCopiesNothing)
{
    const std::string folder = ws.tree.MakeDir("claims/ClaimDir/1.kvx");
    // No template matches "photo.*", and that still counts as success.
    EXPECT_TRUE(restore::CopyEmptyClaimComponent(ws.env, folder, "photo.*"));
    fs::remove_all(Claims("Empty"));
    // Even with the Empty folder removed entirely, the call succeeds and copies nothing.
    EXPECT_TRUE(restore::CopyEmptyClaimComponent(ws.env, folder, "image.*"));
    EXPECT_TRUE(Entries(folder).empty());
    EXPECT_TRUE(ws.notice.messages.empty());
}

TEST_F(ComponentCopyTest, CopiesLeaveOutTheClaimFoldersOwnFilesAndFolders)
{
    for (const char* name : { "LockOut.txt", "ERRORLOG.TXT", "errorlog.txt.bak" }) {
        ws.tree.Write(std::string("claims/Empty/") + name, "x");
        ws.tree.Write(std::string("claims/ClaimDir/old.kvx/") + name, "x");
    }
    ws.tree.Write("claims/Empty/sub/inner.db", "x");
    ws.tree.Write("claims/ClaimDir/old.kvx/sub/inner.db", "x");
    ws.tree.Write("claims/ClaimDir/old.kvx/image.db", "old image.db");

    const std::string fromEmpty = ws.tree.MakeDir("claims/ClaimDir/1.kvx");
    EXPECT_TRUE(restore::CopyEmptyClaimComponent(ws.env, fromEmpty, "*.*"));
    // LockOut.txt, ERRORLOG.TXT and the subfolder are left out, but "errorlog.txt.bak" is copied,
    // so the exclusion goes by the whole name, whatever its case.
    EXPECT_EQ(Entries(fromEmpty),
              (std::vector<std::string> { "errorlog.txt.bak", "image.db", "image.mb", "image.px", "notes.db" }));

    const std::string fromClaim = ws.tree.MakeDir("claims/ClaimDir/2.kvx");
    EXPECT_TRUE(restore::CopyClaimComponent(ws.env, Claims("ClaimDir/old.kvx"), fromClaim, "*.*"));
    // The same exclusions apply when copying from another claim; notes.db and the image files
    // other than image.db are not there to copy.
    EXPECT_EQ(Entries(fromClaim), (std::vector<std::string> { "errorlog.txt.bak", "image.db" }));
    EXPECT_TRUE(ws.notice.messages.empty());
}

TEST_F(ComponentCopyTest, CopyEmptyClaimComponentReportsAFailedCopyAndKeepsWhatWasCopied)
{
    const std::string folder = ws.tree.MakeDir("claims/ClaimDir/1.kvx");
    // A folder where the copy of image.px writes its data makes that one copy fail.
    ws.tree.MakeDir("claims/ClaimDir/1.kvx/image.px.part");
    EXPECT_FALSE(restore::CopyEmptyClaimComponent(ws.env, folder, "image.*"));
    // image.db and image.mb, which come before image.px, were copied and stay.
    EXPECT_EQ(Entries(folder), (std::vector<std::string> { "image.db", "image.mb", "image.px.part/" }));
    ASSERT_EQ(ws.notice.messages.size(), 1u);
    EXPECT_EQ(ws.notice.messages[0].kind, MessageKind::Error);
    // The notice joins the system error text, the source path, and the step's name and advice,
    // using "\r\n" line breaks.
    EXPECT_EQ(ws.notice.messages[0].text,
              SystemErrorText(EISDIR) + " : Error Copying File : " + Claims("Empty") + "/image.px"
                  + "\r\nCopyEmptyClaimComponent Failed,\r\nCall Korvan Support.");
}

TEST_F(ComponentCopyTest, CopyClaimComponentReplacesTheTargetsFilesWhateverTheirCase)
{
    for (const char* name : { "image.db", "image.px", "image.mb" }) {
        ws.tree.Write(std::string("claims/ClaimDir/old.kvx/") + name, std::string("old claim's ") + name);
    }
    ws.tree.Write("claims/ClaimDir/old.kvx/notes.db", "not part of the component");
    const std::string target = ws.tree.MakeDir("claims/ClaimDir/new.kvx");
    ws.tree.Write("claims/ClaimDir/new.kvx/image.db", "new claim's blank image.db");
    ws.tree.Write("claims/ClaimDir/new.kvx/IMAGE.PX", "new claim's blank IMAGE.PX");

    EXPECT_TRUE(restore::CopyClaimComponent(ws.env, Claims("ClaimDir/old.kvx"), target, "image.*"));
    // IMAGE.PX keeps its upper-case name but now holds the old claim's content; no lower-case
    // duplicate is added, and notes.db is not copied.
    EXPECT_EQ(Entries(target), (std::vector<std::string> { "IMAGE.PX", "image.db", "image.mb" }));
    EXPECT_EQ(ReadFile(target + "/image.db"), "old claim's image.db");
    EXPECT_EQ(ReadFile(target + "/IMAGE.PX"), "old claim's image.px");
    EXPECT_EQ(ReadFile(target + "/image.mb"), "old claim's image.mb");
    EXPECT_TRUE(ws.notice.messages.empty());
}

TEST_F(ComponentCopyTest, CopyClaimComponentReportsAFailedCopyAndKeepsWhatWasCopied)
{
    for (const char* name : { "image.db", "image.mb", "image.px" }) {
        ws.tree.Write(std::string("claims/ClaimDir/old.kvx/") + name, name);
    }
    const std::string target = ws.tree.MakeDir("claims/ClaimDir/new.kvx");
    ws.tree.MakeDir("claims/ClaimDir/new.kvx/image.mb.part");
    EXPECT_FALSE(restore::CopyClaimComponent(ws.env, Claims("ClaimDir/old.kvx"), target, "image.*"));
    // The copy stops at image.mb, so image.px, which comes after it, is never copied.
    EXPECT_EQ(Entries(target), (std::vector<std::string> { "image.db", "image.mb.part/" })) << "stops at image.mb";
    ASSERT_EQ(ws.notice.messages.size(), 1u);
    EXPECT_EQ(ws.notice.messages[0].kind, MessageKind::Error);
    EXPECT_EQ(ws.notice.messages[0].text,
              SystemErrorText(EISDIR) + " : Error Copying File : " + Claims("ClaimDir/old.kvx")
                  + "/image.mb\r\nCoy Claim Component Failed");

    // A source folder that is gone has nothing to copy.
    ws.notice.messages.clear();
    // Copying from a source folder that is gone succeeds without posting a notice.
    EXPECT_TRUE(restore::CopyClaimComponent(ws.env, Claims("ClaimDir/gone.kvx"), target, "image.*"));
    EXPECT_TRUE(ws.notice.messages.empty());
}

} // namespace
