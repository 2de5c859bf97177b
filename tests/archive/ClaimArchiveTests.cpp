/*
 * Exercises the archive helpers against real temporary folders and zip files: first the
 * lock-or-log name test and the failure record format, then the auxiliary writer and reader, which
 * skip lock and log files and record a failure but keep going, and finally the claim reader, which
 * tolerates only damaged image memo members. Archives to read are built by MakeArchive from JSON
 * member lists, and written archives are checked through InspectArchive and MemberNames.
 */
#include <gtest/gtest.h>

#include "archive/ClaimArchive.h"
#include "common/TempTree.h"
#include "support/json/Json.h"
#include "support/zip/ZipTestSupport.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace wh;
using test::InspectArchive;
using test::ListTree;
using test::MakeArchive;
using test::MemberNames;

namespace {

// Builds one member entry for MakeArchive; with damaged set it adds the flip key, so that member
// fails when extracted.
json::Value Member(const std::string& name, const std::string& data, bool damaged = false)
{
    json::Value member = { { "name", name }, { "data", data } };
    if (damaged) {
        member["flip"] = true; // stored: the checksum no longer matches
    }
    return member;
}

} // namespace

TEST(LockOrLogFiles, AreKnownByTheirBareNameInAnyCase)
{
    struct Case
    {
        std::string name;
        bool lockOrLog;
    };
    // Only the part after the last slash or backslash counts, so a\b\pdoxusrs.net matches but
    // net.lck/notes.txt does not; a bare lck or lck.txt is not a lock file, while lockout.txt.lck
    // is.
    const Case cases[] = {
        { "LockOut.txt", true },
        { "2024/C0001/XLOCKOUT.TXT", true },
        { "errorlog.txt", true },
        { "ERRORLOG.TXT.1", true },
        { "PARADOX.LCK", true },
        { "a\\b\\pdoxusrs.net", true },
        { "lockout.txt.lck", true },
        { "notes.txt", false },
        { "lck", false },
        { "lck.txt", false },
        { "net.lck/notes.txt", false },
        { "network.db", false },
        { "IMAGE.DB", false },
    };
    for (const Case& c : cases) {
        // Streaming the name shows which case broke.
        EXPECT_EQ(IsLockOrLogFile(c.name), c.lockOrLog) << c.name;
    }
    // Both separators split the name, even mixed in one path.
    EXPECT_EQ(BareFileName("2024/C0001\\photos/p1.jpg"), "p1.jpg");
}

TEST(FailureRecord, NamesTheOperationCodeMessageAndFile)
{
    // The record is the operation name, a colon, the code, " : ", the message, then CR LF and the
    // file name.
    EXPECT_EQ(archive::FailureRecord("mtadds.DB", zip::Operation::Add, 1, "Cannot read /c/mtadds.DB: denied"),
              "Add: 1 : Cannot read /c/mtadds.DB: denied\r\nmtadds.DB");
    EXPECT_EQ(archive::FailureRecord("x", zip::Operation::Extract, 4, "bad"), "Extract: 4 : bad\r\nx");
    EXPECT_EQ(archive::FailureRecord("x", zip::Operation::Test, 2, "m"), "Test: 2 : m\r\nx");
}

#ifndef _WIN32 // (a file that fails: a named pipe, which Windows folders do not hold)
TEST(AuxArchiveWriter, LeavesOutLockFilesAndSkipsAFileThatFailsWithoutStopping)
{
    test::TempTree tree;
    for (const char* name : { "rpttmpgr.DB", "rpttmpgr.PX", "rpttmpl2.DB", "rpttmpl2.MB", "PDOXUSRS.NET", "PARADOX.LCK",
                              "ErrorLog.txt" }) {
        tree.Write(std::string("c/") + name, std::string("content of ") + name);
    }
    // A pipe cannot be packed; the writer notes it and goes on.
    ASSERT_EQ(::mkfifo(tree.Path("c/rpttmpgr.QUE").c_str(), 0644), 0);
    const std::string archive = tree.Path("templates.zip");
    {
        archive::AuxArchiveWriter writer(archive);
        EXPECT_FALSE(writer.Failed);
        writer.SetComment("Korvan Date WareHouse");
        // The pattern also matches the rpttmpgr.QUE pipe, which fails to pack, so only DB and PX
        // are counted.
        EXPECT_EQ(writer.AddFiles(tree.Path("c"), "rpttmpgr.*", false), 2);
        EXPECT_EQ(writer.AddFiles(tree.Path("c"), "rpttmpl2.*", false), 2);
        // The three lock and log files are filtered out, and the four tables are already in the
        // archive, so nothing new is added.
        EXPECT_EQ(writer.AddFiles(tree.Path("c"), "*.*", false), 0) << "filtered or already held";
        EXPECT_TRUE(writer.Failed);
        // FailureText starts with the operation written by FailureRecord.
        EXPECT_EQ(writer.FailureText.rfind("Add: ", 0), 0u) << writer.FailureText;
        // Close finishes the archive before InspectArchive reads it, and the block ends the writer
        // before that check.
        writer.Close();
    }
    const json::Value inspected = InspectArchive(archive);
    EXPECT_EQ(MemberNames(inspected),
              (std::vector<std::string> { "rpttmpgr.DB", "rpttmpgr.PX", "rpttmpl2.DB", "rpttmpl2.MB" }));
    EXPECT_EQ(inspected["comment"], "Korvan Date WareHouse");

    // The handler alone: only additions are filtered.
    archive::AuxArchiveWriter writer(tree.Path("other.zip"));
    bool confirm = true;
    // An extraction leaves confirm as it was, so a lock file would still be extracted.
    writer.ZipConfirmProcessFile("PARADOX.LCK", zip::Operation::Extract, confirm);
    EXPECT_TRUE(confirm);
    // For an addition of a lock file, the handler clears confirm.
    writer.ZipConfirmProcessFile("PARADOX.LCK", zip::Operation::Add, confirm);
    EXPECT_FALSE(confirm);
}

TEST(AuxArchiveWriter, FirstFailureOfAPipeIsRecordedWithItsName)
{
    test::TempTree tree;
    ASSERT_EQ(::mkfifo(tree.Path("mtadds.QUE").c_str(), 0644), 0);
    archive::AuxArchiveWriter writer(tree.Path("phone.zip"));
    // AddFile reports the failure as false rather than throwing, and sets Failed.
    EXPECT_FALSE(writer.AddFile(tree.Path("mtadds.QUE"), "mtadds.QUE"));
    EXPECT_TRUE(writer.Failed);
    EXPECT_EQ(writer.FailureText.rfind("Add: 1 : ", 0), 0u) << writer.FailureText;
    EXPECT_NE(writer.FailureText.find(tree.Path("mtadds.QUE")), std::string::npos) << writer.FailureText;
    // The tail is CR LF plus the ten characters of mtadds.QUE, which makes twelve characters.
    EXPECT_EQ(writer.FailureText.substr(writer.FailureText.size() - 12), "\r\nmtadds.QUE");
}
#endif

TEST(AuxArchiveReader, SkipsLockFilesAndFailedMembersAndGoesOn)
{
    test::TempTree tree;
    const std::string archive = tree.Path("reference.zip"); // (not aux.zip: AUX names a device on Windows)
    // Of the six members, only mtadds.DB and mtadds.MB should land: two are lock files, one is
    // damaged, and one names a path above the base folder.
    MakeArchive(archive,
                json::Value::array({ Member("PARADOX.LCK", "lock"), Member("mtadds.DB", "table"),
                                     Member("mtadds.PX", "index", true), Member("../escape.txt", "out"),
                                     Member("PDOXUSRS.NET", "net"), Member("mtadds.MB", "memo") }));
    tree.MakeDir("claims");
    archive::AuxArchiveReader reader(archive);
    reader.SetBaseFolder(tree.Path("claims"));
    const zip::ExtractResult result = reader.Extract("*.*");
    // Failed members do not abort the run.
    EXPECT_FALSE(result.aborted);
    EXPECT_EQ(ListTree(tree.Path("claims")), (std::vector<std::string> { "mtadds.DB", "mtadds.MB" }));
    // The member ../escape.txt must not be written to the parent of claims.
    EXPECT_FALSE(std::filesystem::exists(tree.Path("escape.txt")));
    EXPECT_TRUE(reader.Failed);
    // The last failure is the one on record.
    EXPECT_EQ(reader.FailureText.rfind("Extract: 3 : ", 0), 0u) << reader.FailureText;
    EXPECT_EQ(reader.FailureText.substr(reader.FailureText.find("\r\n")), "\r\n../escape.txt");
}

TEST(ClaimArchiveReader, PassesOverDamagedImageMemosAndStopsAtAnyOtherFailure)
{
    struct Case
    {
        std::string what;
        std::vector<json::Value> members;
        std::vector<std::string> extracted;
        bool failed;
    };
    // Outside the pattern's folder, ARCS.DB and C0002 are not extracted. A damaged IMAGE.MB or
    // scndoc.mb is passed over without setting ExtractFailed. A damaged notes.txt sets it and
    // stops the run, so z.txt never lands. An IMAGE.MB whose path leaves the folder is not
    // tolerated either.
    const std::vector<Case> cases = {
        { "damaged IMAGE.MB",
          { Member("2024/C0001/autoincs.db", "a"), Member("2024/C0001/IMAGE.MB", "img", true),
            Member("2024/C0001/photos/p1.jpg", "p"), Member("2024/C0001/LOCKOUT.TXT", "l"),
            Member("2024/C0001/ERRORLOG.TXT", "e"), Member("2024/C0001/PARADOX.LCK", "k"),
            Member("2024/C0001/PDOXUSRS.NET", "n"), Member("2024/C0002/other.txt", "o"), Member("ARCS.DB", "r") },
          { "autoincs.db", "p1.jpg" },
          false },
        { "damaged scndoc.mb in a subfolder",
          { Member("2024/C0001/docs/scndoc.mb", "s", true), Member("2024/C0001/autoincs.db", "a") },
          { "autoincs.db" },
          false },
        { "damaged notes.txt",
          { Member("2024/C0001/autoincs.db", "a"), Member("2024/C0001/notes.txt", "n", true),
            Member("2024/C0001/z.txt", "z") },
          { "autoincs.db" },
          true },
        { "IMAGE.MB whose name leaves the folder",
          { Member("2024/C0001/../IMAGE.MB", "i"), Member("2024/C0001/autoincs.db", "a") },
          {},
          true },
    };
    for (const Case& c : cases) {
        test::TempTree tree;
        const std::string archive = tree.Path("57.kvz");
        MakeArchive(archive, json::Value(c.members));
        tree.MakeDir("new");
        archive::ClaimArchiveReader reader(archive);
        EXPECT_FALSE(reader.ExtractFailed);
        // With folders not recreated, photos/p1.jpg lands as p1.jpg directly in new.
        reader.SetRecreateFolders(false);
        reader.SetBaseFolder(tree.Path("new"));
        // The pattern uses backslashes, yet it matches members stored with forward slashes.
        reader.Extract("2024\\C0001\\*.*");
        EXPECT_EQ(ListTree(tree.Path("new")), c.extracted) << c.what;
        EXPECT_EQ(reader.ExtractFailed, c.failed) << c.what;
    }
}
