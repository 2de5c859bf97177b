/*
 * Tests of BuildClaimArchive, and of ClaimArchiveWriter's confirm rule, against a claims directory
 * from the fixture builder. The fixture class prepares one workstation's local folders and writes
 * files into claim folder 2024/C0001. It runs the builder with standard output captured, so each
 * test checks both the returned failure text and what was printed. Archives land in the upload
 * folder named by the server id with ".KVZ". They are judged by Python's zipfile through
 * InspectArchive and by unzip. The last test calls ArcConfirmProcessFile directly, one name and
 * operation at a time.
 */
#include <gtest/gtest.h>

#include "ClaimsFixture.h"
#include "common/ChildProcess.h"
#include "common/RecordingUserNotice.h"
#include "common/TempTree.h"
#include "common/Workstation.h"
#include "env/WarehouseEnv.h"
#include "support/json/Json.h"
#include "support/text/Clock.h"
#include "support/zip/ZipTestSupport.h"
#include "upload/BuildClaimArchive.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace wh;
using test::InspectArchive;
using test::MemberNames;
using test::RunCommand;

namespace {

// A claims directory from the fixture builder, the tool's local folders prepared, and a claim
// folder 2024/C0001 of our own making.
class BuildClaimArchiveTest : public ::testing::Test, protected test::Workstation
{
protected:
    // Base classes are built before members, so the workstation base, which supplies tree and env
    // here, exists when layout's initializer uses tree; PrepareLocalFolders runs after both.
    BuildClaimArchiveTest()
        : test::Workstation(FixtureProgramFolder)
        , layout(fixtures::BuildClaimsDirectory({ .root = tree.Path("root"), .claims = 1, .filesPerClaim = 1 }))
    {
        env.PrepareLocalFolders();
    }

    std::string ClaimFile(const std::string& relative, const std::string& bytes)
    {
        // Every claim file lands under the fixture's Claims folder, in 2024/C0001 spelled in that
        // case on disk.
        return tree.Write("root/Claims/2024/C0001/" + relative, bytes);
    }

    // Runs the builder with standard output captured; returns what it printed.
    std::string Build(const std::string& claimDir, const std::string& claimSubdir, std::int64_t serverId,
                      bool includeImageTables)
    {
        ::testing::internal::CaptureStdout();
        // failure receives the returned text, and a throw is reported as a test failure instead of
        // escaping the helper.
        EXPECT_NO_THROW(failure = BuildClaimArchive(env, claimDir, claimSubdir, serverId, includeImageTables));
        const std::string printed = ::testing::internal::GetCapturedStdout();
        // What is printed is what the caller is told.
        EXPECT_EQ(printed.empty() ? std::string() : "Exception: " + failure + "\n", printed);
        return printed;
    }

    std::string Archive(std::int64_t serverId) const
    {
        // For server id 57 this gives the upload folder followed by /57.KVZ.
        return env.UploadDir() + "/" + std::to_string(serverId) + ".KVZ";
    }

    std::string failure; // what the last build returned
    // The fixture's directory paths; claimsDir is used below to build the paths a failure message
    // must name.
    fixtures::ClaimsDirLayout layout;
};

} // namespace

TEST_F(BuildClaimArchiveTest, PacksTheClaimFolderThenTheArcsTableWithoutLockAndLogFiles)
{
    const std::string notes = "Inspection notes.\r\n" + std::string(3000, 'n');
    const std::string photo = fixtures::DocumentBytes(20000, 5);
    ClaimFile("Claims.DB", fixtures::DocumentBytes(2048, 1));
    ClaimFile("notes.txt", notes);
    for (const char* left : { "LockOut.txt", "PDOXUSRS.NET", "PARADOX.LCK", "ERRORLOG.TXT" }) {
        ClaimFile(left, "lock or log");
    }
    ClaimFile("photos/p1.jpg", photo);

    // The empty result means nothing was printed.
    EXPECT_EQ(Build("2024", "C0001", 57, true), "");
    // ClaimArchivePath must name the same file that this fixture looks for in the upload folder.
    ASSERT_EQ(ClaimArchivePath(env, 57), Archive(57));
    ASSERT_TRUE(std::filesystem::exists(Archive(57)));

    // Python's zipfile: names, order, deflate at the fast level, no comments, no ZIP64.
    const json::Value inspected = InspectArchive(Archive(57));
    // The claim folder's files come first with the subfolder last, then the ARCS table files the
    // fixture prepared, and none of the four lock or log files.
    const std::vector<std::string> expected
        = { "2024/C0001/Claims.DB", "2024/C0001/notes.txt", "2024/C0001/photos/p1.jpg", "ARCS.DB", "ARCS.MB" };
    EXPECT_EQ(MemberNames(inspected), expected);
    EXPECT_TRUE(inspected["bad"].is_null());
    EXPECT_FALSE(inspected["zip64"].get<bool>());
    EXPECT_EQ(inspected["comment"], "");
    for (const auto& member : inspected["members"]) {
        const std::string name = member["name"];
        EXPECT_EQ(member["method"], 8) << name << " is deflated";
        // Bit 0 clear means not encrypted, and bits 1 and 2 equal to 0x04 mean deflate's fast
        // level.
        EXPECT_EQ(member["flags"].get<int>() & 0x07, 0x04) << name << ": fast deflate, not encrypted";
        EXPECT_EQ(member["comment"], "") << name;
        EXPECT_EQ(member["extra"], "") << name;
    }

    // Info-ZIP agrees on the level and gives the bytes back.
    std::string listing;
    ASSERT_EQ(RunCommand({ "unzip", "-Z", "-v", Archive(57) }, &listing), 0);
    // Counts every occurrence of text in the listing, searching again from one character past each
    // match.
    const auto count = [&listing](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = listing.find(text); at != std::string::npos; at = listing.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    // unzip prints these lines once per member, so each count equals the five expected members,
    // while the archive-comment line appears once.
    EXPECT_EQ(count("compression sub-type (deflation):               fast\n"), expected.size()) << listing;
    EXPECT_EQ(count("There is no file comment.\n"), expected.size()) << listing;
    EXPECT_EQ(count("There is no zipfile comment.\n"), 1u) << listing;
    std::string unpacked;
    ASSERT_EQ(RunCommand({ "unzip", "-p", Archive(57), "2024/C0001/notes.txt" }, &unpacked), 0);
    EXPECT_EQ(unpacked, notes);
    ASSERT_EQ(RunCommand({ "unzip", "-p", Archive(57), "2024/C0001/photos/p1.jpg" }, &unpacked), 0);
    EXPECT_EQ(unpacked, photo);
    ASSERT_EQ(RunCommand({ "unzip", "-p", Archive(57), "ARCS.DB" }, &unpacked), 0);
    // ARCS.DB must match, byte for byte, the copy in the tool's temporary ARCS folder.
    EXPECT_EQ(unpacked, test::ReadFile(env.TempArcsDir() + "/ARCS.DB"));
}

TEST_F(BuildClaimArchiveTest, TakesEveryFileAtAnyDepthUnderTheFoldersSpellingOnDisk)
{
    ClaimFile(".hidden", "hidden");
    ClaimFile("a/b/c/deep.txt", "deep");
    // A read-only file is still packed.
    chmod(ClaimFile("readonly.txt", "read only").c_str(), 0444);
    ClaimFile("a/XLOCKOUT.TXT", "left out wherever it lies");

    // The record spells the folder in another case than the disk does.
    EXPECT_EQ(Build("2024", "c0001", 9, true), "");
    // XLOCKOUT.TXT in a subfolder is refused, yet a/b/c/deep.txt still comes in after the folder's
    // own files.
    const std::vector<std::string> expected
        = { "2024/C0001/.hidden", "2024/C0001/readonly.txt", "2024/C0001/a/b/c/deep.txt", "ARCS.DB", "ARCS.MB" };
    EXPECT_EQ(MemberNames(InspectArchive(Archive(9))), expected);
}

TEST_F(BuildClaimArchiveTest, ImageTablesGoInOnlyWhenAsked)
{
    // IMAGE.DB, IMAGE.MB, IMAGE.PX and image.db are image table files; notes.txt and images.txt
    // are not, although images.txt shares the prefix.
    for (const char* name : { "IMAGE.DB", "IMAGE.MB", "IMAGE.PX", "image.db", "notes.txt", "images.txt" }) {
        ClaimFile(name, name);
    }
    Build("2024", "C0001", 57, false);
    EXPECT_EQ(MemberNames(InspectArchive(Archive(57))),
              (std::vector<std::string> { "2024/C0001/images.txt", "2024/C0001/notes.txt", "ARCS.DB", "ARCS.MB" }));

    // A second build at the same id replaces the first archive, this time with the image tables;
    // IMAGE.DB and image.db both go in, differing only in case.
    Build("2024", "C0001", 57, true);
    EXPECT_EQ(MemberNames(InspectArchive(Archive(57))),
              (std::vector<std::string> { "2024/C0001/IMAGE.DB", "2024/C0001/image.db", "2024/C0001/IMAGE.MB",
                                          "2024/C0001/IMAGE.PX", "2024/C0001/images.txt", "2024/C0001/notes.txt",
                                          "ARCS.DB", "ARCS.MB" }));
}

TEST_F(BuildClaimArchiveTest, ReplacesAnEarlierArchiveRatherThanAddingToIt)
{
    // A stale archive holding a member the claim no longer has and an older ARCS.DB; the build
    // must leave only the current members, each of them once.
    test::MakeArchive(Archive(57), json::Value::parse(R"([{"name": "2024/C0001/old.txt", "data": "stale"},
                                                          {"name": "ARCS.DB", "data": "stale"}])"));
    ClaimFile("notes.txt", "current");
    Build("2024", "C0001", 57, true);
    EXPECT_EQ(MemberNames(InspectArchive(Archive(57))),
              (std::vector<std::string> { "2024/C0001/notes.txt", "ARCS.DB", "ARCS.MB" }));
}

TEST_F(BuildClaimArchiveTest, AFailureIsPrintedAndLeavesNoArchiveToSend)
{
    struct Case
    {
        std::string what;
        std::string claimSubdir;
        std::string mentioned; // a part of the printed message
    };
    ClaimFile("notes.txt", "notes");
    // A pipe in the claim folder cannot be packed: the build stops there.
    const std::string pipe = layout.claimsDir + "/2024/C0001/queue";
    // mkfifo makes a named pipe, which the builder cannot pack. It stays for all three cases,
    // though only the first case packs C0001.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const Case cases[] = {
        { "unpackable file", "C0001", pipe },
        { "missing claim folder", "C0002", layout.claimsDir + "/2024/C0002" },
        { "no claim folder named", "", "claims directory" },
    };
    for (const Case& c : cases) {
        // Each case starts with a stale archive, so a failed build has to remove it, not merely
        // refrain from writing a new one.
        test::MakeArchive(Archive(57), json::Value::parse(R"([{"name": "old.txt", "data": "stale"}])"));
        const std::string printed = Build("2024", c.claimSubdir, 57, true);
        // rfind at position 0 tests that the text starts with "Exception: ".
        EXPECT_EQ(printed.rfind("Exception: ", 0), 0u) << c.what << ": " << printed;
        EXPECT_NE(printed.find(c.mentioned), std::string::npos) << c.what << ": " << printed;
        EXPECT_EQ(printed.back(), '\n') << c.what;
        // The only newline being the last character means the message is a single line.
        EXPECT_EQ(printed.find('\n'), printed.size() - 1) << c.what << ": one line";
        // Neither the earlier archive nor a partial one stands where the upload looks for it.
        EXPECT_FALSE(std::filesystem::exists(Archive(57))) << c.what;
        // A directory_iterator equal to the end iterator means the upload folder is empty.
        EXPECT_EQ(std::filesystem::directory_iterator(env.UploadDir()), std::filesystem::directory_iterator())
            << c.what << ": no temporary file left behind";
    }
}

TEST(ArcConfirmProcessFile, LeavesOutLockLogAndUnwantedImageFilesOnlyWhenPacking)
{
    test::TempTree tree;
    struct Case
    {
        std::string name;
        bool withImages; // passes when the image tables are wanted
        bool withoutImages; // passes when they are not
    };
    // The table expects LOCKOUT.TXT and ERRORLOG.TXT refused anywhere in a name, and .LCK and .NET
    // only at the end. It expects names containing IMAGE with a .DB, .MB or .PX ending refused in
    // any case, and only when image tables are not wanted.
    const Case cases[] = {
        { "2024/C0001/notes.txt", true, true },
        { "2024/C0001/LOCKOUT.TXT", false, false },
        { "2024/C0001/xlockout.txt", false, false },
        { "2024/C0001/ErrorLog.txt.bak", false, false },
        { "2024/C0001/PARADOX.LCK", false, false },
        { "2024/C0001/pdoxusrs.net", false, false },
        { "2024/C0001/network.txt", true, true },
        { "2024/C0001/lck.txt", true, true },
        { "2024/C0001/notes.lck.txt", true, true },
        { "2024/C0001/Image.Db", true, false },
        { "2024/C0001/IMAGE.MB", true, false },
        { "2024/C0001/myimage.px", true, false },
        { "2024/C0001/IMAGE.TV", true, true },
        { "2024/C0001/SCNDOC.MB", true, true },
        { "ARCS.DB", true, true },
    };
    // Two writers that differ only in whether image tables are wanted; here they are used for
    // nothing but their confirm method.
    ClaimArchiveWriter with(tree.Path("a.zip"), true);
    ClaimArchiveWriter without(tree.Path("b.zip"), false);
    EXPECT_TRUE(with.IncludeImageTables);
    EXPECT_FALSE(without.IncludeImageTables);
    for (const Case& c : cases) {
        for (const zip::Operation operation :
             { zip::Operation::Add, zip::Operation::Update, zip::Operation::Extract }) {
            // confirm starts true for each call, so a name that is kept shows up as confirm left
            // true.
            bool confirm = true;
            with.ArcConfirmProcessFile(c.name, operation, confirm);
            EXPECT_EQ(confirm, c.withImages) << c.name;
            confirm = true;
            without.ArcConfirmProcessFile(c.name, operation, confirm);
            EXPECT_EQ(confirm, c.withoutImages) << c.name;
        }
        // Move, Delete and Test let every name through; only the stricter writer, without, is
        // checked for them.
        for (const zip::Operation operation : { zip::Operation::Move, zip::Operation::Delete, zip::Operation::Test }) {
            bool confirm = true;
            without.ArcConfirmProcessFile(c.name, operation, confirm);
            EXPECT_TRUE(confirm) << c.name << ": other operations pass";
        }
    }
}
