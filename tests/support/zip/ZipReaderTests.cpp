/*
 * Checks how zip archives are read back, from how a mask chooses member names to what lands on
 * disk. Each test builds an archive in a TempTree, either with ZipWriter from real files or with
 * MakeArchive from a JSON list of members. It then opens the archive with ZipReader and sets the
 * base folder and options before calling Extract or ExtractAs. The ExtractResult counts and the
 * failures a handler records are compared with the files left behind. RecordedFailures collects
 * the failures and answers each one with a fixed FailureAction. The umask is pinned where modes
 * are checked.
 */
#include <gtest/gtest.h>

#include "ZipTestSupport.h"
#include "common/TempTree.h"
#include "support/Errors.h"
#include "support/zip/ZipReader.h"
#include "support/zip/ZipWriter.h"

#include <filesystem>
#include <sys/stat.h>

using namespace wh;
using namespace wh::test;
using wh::zip::Failure;
using wh::zip::FailureAction;
using wh::zip::Operation;
using wh::zip::ZipReader;
using wh::zip::ZipWriter;

namespace {

namespace fs = std::filesystem;

// A claim archive as the upload builds it: the claim folder under its relative path, the ARCS
// family at the root.
std::string WriteClaimArchive(const TempTree& tree)
{
    // C00012 has C0001's name as a prefix. So a mask for "2024\C0001\*.*" must stop at the folder
    // boundary and leave stray.txt alone.
    tree.Write("src/2024/C0001/Claims.DB", "claims record");
    tree.Write("src/2024/C0001/autoincs.db", "counter");
    tree.Write("src/2024/C0001/notes.txt", "notes");
    tree.Write("src/2024/C0001/LOCKOUT.TXT", "lock");
    tree.Write("src/2024/C0001/photos/p1.jpg", "jpeg bytes");
    tree.Write("src/2024/C00012/stray.txt", "a neighbouring claim");
    tree.Write("src/ARCS.DB", "arcs db");
    tree.Write("src/ARCS.PX", "arcs px");
    const std::string archive = tree.Path("57.KVZ");
    ZipWriter writer(archive);
    // With true, the stored names keep the folders below src (later tests find
    // "2024/C0001/photos/p1.jpg"). The second call takes only the ARCS family from the root.
    writer.AddFiles(tree.Path("src"), "2024/*.*", true);
    writer.AddFiles(tree.Path("src"), "ARCS.*", false);
    writer.Close();
    return archive;
}

#ifdef _WIN32
// Windows has no umask: a new file is writable unless it is marked read-only.
struct ScopedUmask
{
    // Takes the mask and does nothing with it, so the tests below build unchanged on both systems.
    explicit ScopedUmask(mode_t) { }
};
#else
// Sets the process's umask for the life of the object.
class ScopedUmask
{
public:
    // umask returns the previous mask. The destructor puts it back, so one test's mask does not
    // carry into the next. Copying is deleted so the restore happens only once.
    explicit ScopedUmask(mode_t mask)
        : m_saved(::umask(mask))
    {
    }
    ~ScopedUmask() { ::umask(m_saved); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_saved;
};
#endif

// Keeps every failure the reader reports, in order, and answers each one with the same action
// (Skip unless a test changes it).
struct RecordedFailures
{
    std::vector<Failure> failures;
    FailureAction action = FailureAction::Skip;

    zip::FailureHandler Handler()
    {
        // Captures this, so the RecordedFailures must live as long as the reader may call the
        // handler. Each test keeps both in one scope.
        return [this](const Failure& failure) {
            failures.push_back(failure);
            return action;
        };
    }
};

} // namespace

TEST(ZipMask, MatchesStoredPathsWithoutRegardToCase)
{
    struct Case
    {
        const char* path;
        const char* mask;
        bool matches;
    };
    // A mask with no folder matches only root-level names. A folder mask's "*.*" also matches
    // dotless names and anything in subfolders. "\" and "/" count as the same separator, and "?"
    // takes exactly one character. "abcb" fails "a*b*c" because the name must end in c.
    const Case cases[] = {
        { "ARCS.DB", "arcs.*", true },
        { "arcs.px", "ARCS.*", true },
        { "ARCS", "arcs.*", true }, // a bare name, as the folder search takes it
        { "2024/C0001/ARCS.DB", "arcs.*", false },
        { "ARCS2.DB", "arcs.*", false },
        { "2024/C0001/notes.txt", "2024\\C0001\\*.*", true },
        { "2024/C0001/photos/p1.jpg", "2024\\c0001\\*.*", true },
        { "2024/C0001/README", "2024\\C0001\\*.*", true },
        { "2024/C00012/stray.txt", "2024\\C0001\\*.*", false },
        { "2023/C0001/notes.txt", "2024\\C0001\\*.*", false },
        { "2024\\C0001\\notes.txt", "2024/C0001/*.*", true }, // a name stored with "\"
        { "anything/at/all", "*.*", true },
        { "mtadds.DB", "MTADDS.*", true },
        { "CustomCat.DB", "Custom.*", false },
        { "Custom.DB", "Custom.*", true },
        { "a1.txt", "a?.txt", true },
        { "a12.txt", "a?.txt", false },
        { "abc", "a*b*c", true },
        { "abcb", "a*b*c", false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zip::MatchesMask(c.path, c.mask), c.matches) << c.path << " against " << c.mask;
    }
}

TEST(ZipReader, ExtractsFoldersContentTimesAndPermissions)
{
    // The umask is 022, so a new file gets 0666 & ~022 = 0644. That is what plain.txt must end up
    // with, even though its source mode is 0640.
    const ScopedUmask umask(022);
    TempTree tree;
    const std::string plain = tree.Write("src/docs/plain.txt", std::string(100000, 'x'));
    const std::string readOnly = tree.Write("src/docs/locked.txt", "locked");
    SetModifiedTime(plain, 1706702400); // 2024-01-31 12:00 UTC
    SetMode(plain, 0640);
    SetMode(readOnly, 0444);
    {
        ZipWriter writer(tree.Path("a.zip"));
        writer.AddFiles(tree.Path("src"), "*.*", true);
        writer.Close();
    }

    ZipReader reader(tree.Path("a.zip"));
    // Both files sit under docs, and locked.txt comes first. Method 8 is deflate, which packs the
    // 100000 repeated bytes well below 1000.
    ASSERT_EQ(reader.Entries().size(), 2u);
    EXPECT_EQ(reader.Entries()[0].name, "docs/locked.txt");
    EXPECT_EQ(reader.Entries()[1].size, 100000u);
    EXPECT_EQ(reader.Entries()[1].method, 8);
    EXPECT_LT(reader.Entries()[1].compressedSize, 1000u);

    const std::string out = tree.MakeDir("out");
    reader.SetBaseFolder(out);
    const zip::ExtractResult result = reader.Extract("*.*");
    EXPECT_EQ(result.extracted, 2);
    EXPECT_FALSE(result.aborted);
    EXPECT_EQ(ReadFile(out + "/docs/plain.txt"), std::string(100000, 'x'));
    EXPECT_EQ(ReadFile(out + "/docs/locked.txt"), "locked");
    EXPECT_EQ(Comparable(ModeOf(out + "/docs/plain.txt")), Comparable(0644u)); // as the umask makes any new file
    EXPECT_EQ(Comparable(ModeOf(out + "/docs/locked.txt")), Comparable(0444u));
    EXPECT_NEAR(static_cast<double>(ModifiedTime(out + "/docs/plain.txt")), 1706702400.0,
                2.0); // DOS times have 2-second steps

    // Archives made on Windows carry DOS attributes: the read-only bit is honoured.
    MakeArchive(tree.Path("dos.zip"), json::Value::parse(R"([{"name":"ro.txt","data":"r","system":0,"attr":33},
                                       {"name":"rw.txt","data":"w","system":0,"attr":32}])"));
    ZipReader dos(tree.Path("dos.zip"));
    dos.SetBaseFolder(out);
    EXPECT_EQ(dos.Extract("*.*").extracted, 2);
    // The read-only file must have no write bit at all, while the plain file must keep the owner's
    // write bit.
    EXPECT_EQ(ModeOf(out + "/ro.txt") & 0222, 0u);
    EXPECT_NE(ModeOf(out + "/rw.txt") & 0200, 0u);
}

// A stored mode is the archive's word, not ours: files get the permissions the process gives any
// new file, and only the read-only mark is taken over.
TEST(ZipReader, PermissionsComeFromTheUmaskAndTheReadOnlyMark)
{
    // With umask 027 a new file gets 0666 & ~027 = 0640, and a read-only mark clears the write bit
    // to give 0440. A Unix mode is stored in the high 16 bits of the attributes. So 0777,
    // set-user-id and 0600 all come out as 0640, and only 0444 becomes 0440.
    const ScopedUmask umask(027);
    TempTree tree;
    struct Case
    {
        std::string name;
        int system; // 3 Unix, 0 DOS
        std::uint32_t attr;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        { "world-writable", 3, 0100777u << 16, 0640 },
        { "set-user-id", 3, 0104755u << 16, 0640 },
        { "owner-only", 3, 0100600u << 16, 0640 },
        { "unix-read-only", 3, 0100444u << 16, 0440 },
        { "dos-read-only", 0, 0x21, 0440 },
        { "dos-plain", 0, 0x20, 0640 },
        { "no-attributes", 3, 0, 0640 },
    };
    json::Value layout = json::Value::array();
    for (const Case& c : cases) {
        layout.push_back({ { "name", c.name }, { "data", c.name }, { "system", c.system }, { "attr", c.attr } });
    }
    MakeArchive(tree.Path("modes.zip"), layout);

    ZipReader reader(tree.Path("modes.zip"));
    const std::string out = tree.MakeDir("out");
    reader.SetBaseFolder(out);
    // The member names here have no dot, so the mask "*" chooses all seven.
    EXPECT_EQ(reader.Extract("*").extracted, static_cast<int>(cases.size()));
    for (const Case& c : cases) {
        EXPECT_EQ(Comparable(ModeOf(out + "/" + c.name)), Comparable(c.mode))
            << c.name << " has mode " << std::oct << ModeOf(out + "/" + c.name);
        EXPECT_EQ(ReadFile(out + "/" + c.name), c.name);
    }
}

TEST(ZipReader, ExtractsBareNamesOfTheMembersAMaskChooses)
{
    TempTree tree;
    const std::string archive = WriteClaimArchive(tree);
    const std::string engineDir = tree.MakeDir("private");
    const std::string claimDir = tree.MakeDir("inbox/40213.kvx");
    std::vector<std::pair<std::string, Operation>> asked;

    ZipReader reader(archive);
    // Without recreated folders each member is written under its bare name in the base folder, so
    // photos/p1.jpg becomes p1.jpg.
    reader.SetRecreateFolders(false);
    // A false answer skips the member and counts it as skipped. Trace: arcs.* asks about 2 members
    // and the C0001 mask asks about 5. LOCKOUT.TXT is refused, giving 4 extracted and 1 skipped.
    // Seven questions in all means stray.txt was never even offered.
    reader.SetConfirmHandler([&](const std::string& name, Operation operation) {
        asked.emplace_back(name, operation);
        return name.find("LOCKOUT.TXT") == std::string::npos;
    });
    reader.SetBaseFolder(engineDir);
    EXPECT_EQ(reader.Extract("arcs.*").extracted, 2);
    EXPECT_EQ(ListTree(engineDir), (std::vector<std::string> { "ARCS.DB", "ARCS.PX" }));

    reader.SetBaseFolder(claimDir);
    const zip::ExtractResult result = reader.Extract("2024\\C0001\\*.*");
    EXPECT_EQ(result.extracted, 4);
    EXPECT_EQ(result.skipped, 1);
    EXPECT_EQ(ListTree(claimDir), (std::vector<std::string> { "Claims.DB", "autoincs.db", "notes.txt", "p1.jpg" }));
    EXPECT_EQ(ReadFile(claimDir + "/p1.jpg"), "jpeg bytes");
    ASSERT_EQ(asked.size(), 7u);
    for (const auto& [name, operation] : asked) {
        EXPECT_EQ(operation, Operation::Extract) << name;
    }
}

// One member under a name of the caller's choosing, as a restore that keeps same-named files needs.
TEST(ZipReader, ExtractsOneMemberUnderAGivenName)
{
    TempTree tree;
    const std::string archive = WriteClaimArchive(tree);
    const std::string claimDir = tree.MakeDir("claim");
    ZipReader reader(archive);
    reader.SetBaseFolder(claimDir);
    // Searches the entries one by one. A missing name records a test failure and returns 0 so the
    // test can go on.
    const auto indexOf = [&reader](const std::string& name) {
        for (std::size_t i = 0; i < reader.Entries().size(); ++i) {
            if (reader.Entries()[i].name == name) {
                return i;
            }
        }
        ADD_FAILURE() << name << " is not in the archive";
        return std::size_t { 0 };
    };

    EXPECT_EQ(reader.ExtractAs(indexOf("2024/C0001/photos/p1.jpg"), "p1 (2).jpg").extracted, 1);
    EXPECT_EQ(ListTree(claimDir), std::vector<std::string> { "p1 (2).jpg" });
    EXPECT_EQ(ReadFile(claimDir + "/p1 (2).jpg"), "jpeg bytes");

    // The name given must be a bare file name: it cannot lead anywhere else either.
    RecordedFailures recorded;
    reader.SetFailureHandler(recorded.Handler());
    // Names with a separator, "..", and "." are each refused as UnsafeName with one failure and
    // nothing written. The checks below confirm the claim folder still holds only the earlier file
    // and nothing appeared beside it.
    for (const char* name : { "../p1.jpg", "photos/p1.jpg", "..", "." }) {
        SCOPED_TRACE(name);
        const zip::ExtractResult result = reader.ExtractAs(indexOf("2024/C0001/photos/p1.jpg"), name);
        EXPECT_EQ(result.extracted, 0);
        EXPECT_EQ(result.failed, 1);
    }
    ASSERT_EQ(recorded.failures.size(), 4u);
    for (const Failure& failure : recorded.failures) {
        EXPECT_EQ(failure.code, zip::UnsafeName) << failure.message;
    }
    EXPECT_EQ(ListTree(tree.Path("claim")), std::vector<std::string> { "p1 (2).jpg" });
    EXPECT_FALSE(fs::exists(tree.Path("p1.jpg")));
}

TEST(ZipReader, ReplacesExistingFilesAndNeverFollowsLinks)
{
#ifdef _WIN32
    GTEST_SKIP() << "no symbolic links on Windows (they need a privilege, and the Windows C++ library makes none)";
#endif
    TempTree tree;
    const std::string archive = WriteClaimArchive(tree);
    const std::string claimDir = tree.MakeDir("claim");
    // A read-only file and a link that points outside already sit in the claim folder. There is no
    // confirm handler, so all 5 C0001 members are written, LOCKOUT.TXT included, and both old
    // names are replaced.
    SetMode(tree.Write("claim/notes.txt", "older notes, read-only"), 0444);
    const std::string outside = tree.Write("outside.jpg", "must stay");
    // Writing through this link would overwrite outside.jpg. The checks expect a regular file in
    // its place and outside.jpg unchanged.
    fs::create_symlink(outside, claimDir + "/p1.jpg");

    ZipReader reader(archive);
    reader.SetRecreateFolders(false);
    reader.SetBaseFolder(claimDir);
    EXPECT_EQ(reader.Extract("2024/C0001/*.*").extracted, 5);

    EXPECT_EQ(ReadFile(claimDir + "/notes.txt"), "notes");
    EXPECT_FALSE(fs::is_symlink(claimDir + "/p1.jpg"));
    EXPECT_EQ(ReadFile(claimDir + "/p1.jpg"), "jpeg bytes");
    EXPECT_EQ(ReadFile(outside), "must stay");
}

TEST(ZipReader, DamagedMembersReportCodeFour)
{
    TempTree tree;
    const std::string archive = tree.Path("damaged.zip");
    // Two sound members surround three bad ones: two marked "flip" and one with an unsupported
    // method. Skip should then give 2 extracted and 3 failed, in archive order.
    MakeArchive(archive, json::Value::parse(R"([
        {"name":"first.txt","data":"first"},
        {"name":"crc.txt","data":"0123456789abcdefghij","flip":true},
        {"name":"deflated.txt","data":"the quick brown fox jumps over the lazy dog, again and again","method":"deflated","flip":true},
        {"name":"IMAGE.MB","data":"bzip2 is no method of ours","method":"bzip2"},
        {"name":"last.txt","data":"last"}])"));
    const std::string out = tree.MakeDir("out");

    RecordedFailures skip;
    ZipReader reader(archive);
    reader.SetBaseFolder(out);
    reader.SetFailureHandler(skip.Handler());
    const zip::ExtractResult result = reader.Extract("*.*");
    EXPECT_EQ(result.extracted, 2);
    EXPECT_EQ(result.failed, 3);
    EXPECT_FALSE(result.aborted);
    ASSERT_EQ(skip.failures.size(), 3u);
    EXPECT_EQ(skip.failures[0].name, "crc.txt");
    EXPECT_EQ(skip.failures[1].name, "deflated.txt");
    EXPECT_EQ(skip.failures[2].name, "IMAGE.MB");
    for (const Failure& failure : skip.failures) {
        EXPECT_EQ(failure.code, zip::BadMember) << failure.name << ": " << failure.message;
        EXPECT_EQ(failure.operation, Operation::Extract);
        // The message must name the archive's path, not only the member.
        EXPECT_NE(failure.message.find(archive), std::string::npos) << failure.message;
    }
    EXPECT_EQ(ListTree(out), (std::vector<std::string> { "first.txt", "last.txt" })); // nothing half-written

    // Abort stops quietly after the first damaged member.
    const std::string out2 = tree.MakeDir("out2");
    // Abort ends the run at crc.txt. So one failure is recorded and only first.txt, which came
    // before it, is on disk.
    RecordedFailures abort;
    abort.action = FailureAction::Abort;
    reader.SetBaseFolder(out2);
    reader.SetFailureHandler(abort.Handler());
    const zip::ExtractResult aborted = reader.Extract("*.*");
    EXPECT_TRUE(aborted.aborted);
    EXPECT_EQ(abort.failures.size(), 1u);
    EXPECT_EQ(ListTree(out2), std::vector<std::string> { "first.txt" });

    // Without a handler the damage is an error naming the member.
    ZipReader plain(archive);
    plain.SetBaseFolder(tree.MakeDir("out3"));
    try {
        plain.Extract("crc.*");
        ADD_FAILURE() << "no error for a bad checksum";
    } catch (const ArchiveError& error) {
        EXPECT_NE(std::string(error.what()).find("crc.txt"), std::string::npos) << error.what();
    }
}

TEST(ZipReader, RefusesNamesThatLeaveTheBaseFolder)
{
    TempTree tree;
    const std::string archive = tree.Path("hostile.zip");
    const std::string absolute = tree.Path("abs.txt");
    // The absolute name is inserted at index 1, making six members: five that must be refused and
    // ok/fine.txt. The bases sit two levels down in "deep". "../evil.txt" and "a/../../up.txt"
    // would land in deep/ itself, and the listing at the end checks for that.
    json::Value members = json::Value::parse(R"([
        {"name":"../evil.txt","data":"x"},
        {"name":"C:/drive.txt","data":"x"},
        {"name":"a/../../up.txt","data":"x"},
        {"name":"..\\win.txt","data":"x"},
        {"name":"ok/fine.txt","data":"fine"}])");
    // This machine's own absolute name (on Windows with a drive and backslashes), second.
    members.insert(members.begin() + 1, json::Value { { "name", absolute }, { "data", "x" } });
    MakeArchive(archive, members);

    for (const bool recreate : { true, false }) {
        const std::string base = tree.MakeDir(recreate ? "deep/base1" : "deep/base2");
        RecordedFailures recorded;
        ZipReader reader(archive);
        reader.SetBaseFolder(base);
        reader.SetRecreateFolders(recreate);
        reader.SetFailureHandler(recorded.Handler());
        const zip::ExtractResult result = reader.Extract("*.*");
        EXPECT_EQ(result.extracted, 1);
        ASSERT_EQ(recorded.failures.size(), 5u);
        for (const Failure& failure : recorded.failures) {
            EXPECT_EQ(failure.code, zip::UnsafeName) << failure.name;
        }
        const std::vector<std::string> expected
            = recreate ? std::vector<std::string> { "ok/", "ok/fine.txt" } : std::vector<std::string> { "fine.txt" };
        EXPECT_EQ(ListTree(base), expected);
    }
    EXPECT_EQ(ListTree(tree.Path("deep")),
              (std::vector<std::string> { "base1/", "base1/ok/", "base1/ok/fine.txt", "base2/", "base2/fine.txt" }));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(tree.Path("evil.txt")));
}

TEST(ZipReader, StopsAMemberThatInflatesBeyondItsStoredSize)
{
    TempTree tree;
    const std::string archive = tree.Path("bomb.zip");
    // Eight megabytes of zeros that claim to unpack to one kilobyte.
    MakeArchive(
        archive,
        json::Value::parse(R"([{"name":"bomb.txt","method":"deflated","declare":1024,"data":"0","repeat":8388608}])"));
    ZipReader reader(archive);
    ASSERT_EQ(reader.Entries().size(), 1u);
    EXPECT_EQ(reader.Entries()[0].size, 1024u);
    RecordedFailures recorded;
    reader.SetBaseFolder(tree.MakeDir("out"));
    reader.SetFailureHandler(recorded.Handler());
    EXPECT_EQ(reader.Extract("*.*").extracted, 0);
    ASSERT_EQ(recorded.failures.size(), 1u);
    EXPECT_EQ(recorded.failures[0].code, zip::BadMember);
    EXPECT_NE(recorded.failures[0].message.find("larger than its stored size"), std::string::npos)
        << recorded.failures[0].message;
    // A member cut off for growing too large leaves no partial file behind.
    EXPECT_TRUE(ListTree(tree.Path("out")).empty());
}

TEST(ZipReader, OpenErrorsNameTheFile)
{
    TempTree tree;
    const std::string missing = tree.Path("missing.kvz");
    // The text is not a zip, so the constructor itself throws ArchiveError. A missing path throws
    // FileError instead; both name the file.
    const std::string junk = tree.Write("junk.kvz", "Error Code : 500\r\nInternal Server Error");
    try {
        ZipReader reader(missing);
        ADD_FAILURE() << "a missing archive opened";
    } catch (const FileError& error) {
        EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
    }
    try {
        ZipReader reader(junk);
        ADD_FAILURE() << "a text file opened as an archive";
    } catch (const ArchiveError& error) {
        EXPECT_NE(std::string(error.what()).find(junk), std::string::npos) << error.what();
    }
    // The archive is sound but the base folder does not exist. Extract throws FileError rather
    // than making the folder.
    ZipWriter writer(tree.Path("ok.zip"));
    writer.AddFile(junk, "junk.kvz");
    writer.Close();
    ZipReader reader(tree.Path("ok.zip"));
    reader.SetBaseFolder(tree.Path("no-such-folder"));
    EXPECT_THROW(reader.Extract("*.*"), FileError);
}
