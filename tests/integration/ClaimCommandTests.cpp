/*
 * Tests the claim subcommand of whupload-cli by running the built binary against a fixture claims
 * directory with two claims. Cli points the program folder, data folder, temporary folder and home
 * into one temporary tree, so everything the tool writes stays inside it. DocumentOf builds a
 * claim's JSON in this process, straight from Claims.DB, so the command's output can be compared
 * with it byte for byte. The archive tests unpack the produced .KVZ with Info-ZIP and open its
 * ARCS table again.
 */
#include <gtest/gtest.h>

#include "ClaimsFixture.h"
#include "common/ChildProcess.h"
#include "common/TempTree.h"
#include "support/json/Json.h"
#include "support/paradox/Table.h"
#include "upload/ClaimDocument.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <strings.h>
#include <vector>

using namespace wh;
using test::RunCommand;

namespace {

#ifdef _WIN32
const std::string kUnzip = "/usr/bin/unzip"; // the machine's own Info-ZIP, a Linux program under Wine
#else
const std::string kUnzip = "unzip";
#endif

const std::string kCli = WH_BINARY_DIR "/cli/whupload-cli";

// A fixture claims directory with two claims, and the tool's folders in the same temporary tree.
class ClaimCommandTest : public ::testing::Test
{
protected:
    // tree is declared before layout, so it is built first and tree.Path is usable here; swapping
    // the two members would break this.
    ClaimCommandTest()
        : layout(fixtures::BuildClaimsDirectory({ .root = tree.Path("root"), .claims = 2 }))
    {
        tree.MakeDir("tmp");
    }

    int Cli(const std::vector<std::string>& arguments, std::string& output)
    {
        std::vector<std::string> argv { kCli };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // XDG_DATA_HOME decides where the tool's data folder, and with it the Upload folder, lands
        // inside the tree.
        return RunCommand(argv, &output,
                          { "WHUPLOAD_PROGRAM_DIR=" + layout.programDir, "XDG_DATA_HOME=" + tree.Path("data"),
                            "TMPDIR=" + tree.Path("tmp"), "HOME=" + tree.Root() });
    }

    // The document of a claim as the core builds it in this process.
    std::string DocumentOf(int claimId)
    {
        paradox::Table claims(layout.claimsDir, "Claims.DB");
        claims.Open();
        // FindKey puts the table on the claim's record, and BuildClaimJSON reads that current
        // record.
        EXPECT_TRUE(claims.FindKey(claimId));
        json::ObjectBuilder document;
        BuildClaimJSON(claims, document);
        return document.Text();
    }

    test::TempTree tree;
    fixtures::ClaimsDirLayout layout;
};

} // namespace

TEST_F(ClaimCommandTest, JsonPrintsTheDocumentOfTheChosenClaimAndNothingElse)
{
    std::string output;
    ASSERT_EQ(Cli({ "claim", "json", "2" }, output), 0) << output;
    EXPECT_EQ(output, DocumentOf(2));
    // Comparing against claim 1 as well shows the output depends on the chosen id and is not just
    // any claim's document.
    EXPECT_NE(output, DocumentOf(1));
    ASSERT_FALSE(output.empty());
    // Together with the equality above, this means the command prints the document exactly, with
    // no trailing newline.
    EXPECT_EQ(output.back(), '}') << "no line break after the document";
    const auto parsed = json::Parse(output);
    ASSERT_TRUE(parsed.has_value()) << output;
    EXPECT_EQ((*parsed)["claimnumber"], "CLM-00002") << output;

    // The fixture has only claims 1 and 2, so 99 fails with exit code 1 and leaves the captured
    // output empty.
    EXPECT_EQ(Cli({ "claim", "json", "99" }, output), 1);
    EXPECT_EQ(output, "") << "errors go to standard error";
}

TEST_F(ClaimCommandTest, ArchiveBuildsWhatAnUploadSendsAndPrintsItsPath)
{
    std::string output;
    ASSERT_EQ(Cli({ "claim", "archive", "2", "812" }, output), 0) << output;
    // The second argument names the archive: 812 gives Upload/812.KVZ under the tool's data
    // folder.
    const std::string archive = tree.Path("data/Korvan/Warehouse/Upload/812.KVZ");
    EXPECT_EQ(output, archive + "\n");

    // Info-ZIP lists the claim folder's files under inbox/2.kvx/, then the ARCS table.
    std::string listing;
    ASSERT_EQ(RunCommand({ kUnzip, "-Z1", test::HostPath(archive) }, &listing), 0);
    std::vector<std::string> expected;
    for (const auto& entry : std::filesystem::directory_iterator(layout.claims[1].folder)) {
        expected.push_back("inbox/2.kvx/" + entry.path().filename().string());
    }
    // The archive must list the claim files in case-insensitive name order, so the expected list
    // is sorted with strcasecmp before the two ARCS files are added.
    std::sort(expected.begin(), expected.end(),
              [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    expected.push_back("ARCS.DB");
    expected.push_back("ARCS.MB");
    std::string joined;
    for (const std::string& name : expected) {
        joined += name + "\n";
    }
    EXPECT_EQ(listing, joined);
    // -tq makes unzip check every entry's integrity without extracting anything.
    ASSERT_EQ(RunCommand({ kUnzip, "-tq", test::HostPath(archive) }), 0);

    // The ARCS table that travels holds the record of claim 2, with its memo.
    tree.MakeDir("arcs");
    ASSERT_EQ(RunCommand({ kUnzip, "-q", test::HostPath(archive), "ARCS.*", "-d", test::HostPath(tree.Path("arcs")) }),
              0);
    paradox::Table arcs(tree.Path("arcs"), "ARCS.DB");
    arcs.Open();
    ASSERT_EQ(arcs.RecordCount(), 1);
    EXPECT_EQ(arcs.FieldByName("ClaimID").AsInteger(), 2);
    EXPECT_EQ(arcs.FieldByName("ClaimNumber").AsText(), "CLM-00002");
    // rfind with position 0 only matches at the start, so this checks that the memo begins with
    // the text.
    EXPECT_EQ(arcs.FieldByName("Remarks").AsText().rfind("Inspection done.", 0), 0u);
    arcs.Close();

    // Building again for another claim replaces the ARCS record rather than adding one.
    ASSERT_EQ(Cli({ "claim", "archive", "1", "812" }, output), 0) << output;
    std::filesystem::remove_all(tree.Path("arcs"));
    tree.MakeDir("arcs");
    ASSERT_EQ(RunCommand({ kUnzip, "-q", test::HostPath(archive), "ARCS.*", "-d", test::HostPath(tree.Path("arcs")) }),
              0);
    paradox::Table again(tree.Path("arcs"), "ARCS.DB");
    again.Open();
    ASSERT_EQ(again.RecordCount(), 1);
    EXPECT_EQ(again.FieldByName("ClaimID").AsInteger(), 1);
}

TEST_F(ClaimCommandTest, ArchiveFailsWithExitCodeOneWhenNothingCanBeBuilt)
{
    std::string output;
    // Claim 7 is not in the fixture, so the command fails with exit code 1 and prints nothing.
    EXPECT_EQ(Cli({ "claim", "archive", "7", "812" }, output), 1);
    EXPECT_EQ(output, "");

    // claims[0] is claim 1's folder; once it is removed the build fails, the output starts with
    // "Exception: ", and no archive file may be left behind.
    std::filesystem::remove_all(layout.claims[0].folder);
    EXPECT_EQ(Cli({ "claim", "archive", "1", "812" }, output), 1);
    EXPECT_EQ(output.rfind("Exception: ", 0), 0u) << output;
    EXPECT_FALSE(std::filesystem::exists(tree.Path("data/Korvan/Warehouse/Upload/812.KVZ")));
}
