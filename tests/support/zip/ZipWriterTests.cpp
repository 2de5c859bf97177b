/*
 * Tests of ZipWriter that judge every archive through readers other than the writer itself:
 * Python's zipfile via InspectArchive, and the unzip command where shown. Each test builds its
 * input files in a TempTree, sets up a writer with its handlers, and adds files singly or by
 * folder pattern. It then closes the writer and compares member names, order, flags and bytes. The
 * confirm handler decides file by file what goes in, and the failure handler decides whether a
 * failure skips or aborts. A writer that is destroyed without Close, or whose Close fails, leaves
 * any earlier archive at its path in place.
 */
#include <gtest/gtest.h>

#include "ZipTestSupport.h"
#include "common/ChildProcess.h"
#include "common/TempTree.h"
#include "support/Errors.h"
#include "support/text/StringUtil.h"
#include "support/zip/ZipWriter.h"

#include <cstdint>
#include <filesystem>

using namespace wh;
using namespace wh::test;
using wh::zip::Failure;
using wh::zip::FailureAction;
using wh::zip::Operation;
using wh::zip::ZipWriter;

namespace {

// Repeats a numbered CRLF line until size is reached, then truncates, so the last line may be cut
// short; a size of 0 gives an empty string. Text this repetitive deflates well.
std::string TextBytes(std::size_t size)
{
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
        text += "Line " + std::to_string(line) + " of the adjuster's notes: roof damage, north slope.\r\n";
    }
    text.resize(size);
    return text;
}

// A xorshift32 sequence in which each byte is the low 8 bits of the next state. The same seed
// always gives the same bytes, which deflate can barely shrink. A seed of zero stays zero and
// gives only zero bytes.
std::string RandomBytes(std::size_t size, std::uint32_t seed)
{
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = static_cast<char>(seed & 0xFF);
    }
    return bytes;
}

// The claim archive filter: lock and log files stay out.
bool KeepFile(const std::string& name)
{
    // Matching is done on the upper-cased name, so any spelling is caught. LOCKOUT.TXT and
    // ERRORLOG.TXT are refused anywhere in the name, XLOCKOUT.TXT included. .LCK and .NET are
    // refused only as the ending, so PARADOX.LCK is left out while lck.txt passes.
    const std::string upper = text::UpperCase(name);
    const auto endsWith = [&](const std::string& tail) { return upper.ends_with(tail); };
    return upper.find("LOCKOUT.TXT") == std::string::npos && upper.find("ERRORLOG.TXT") == std::string::npos
        && !endsWith(".LCK") && !endsWith(".NET");
}

} // namespace

TEST(ZipWriter, ClaimArchiveLayoutAsAnIndependentReaderSeesIt)
{
    TempTree tree;
    const std::string notes = TextBytes(300000);
    const std::string photo = RandomBytes(150000, 7);
    tree.Write("claims/2024/C0001/Claims.DB", TextBytes(4096));
    tree.Write("claims/2024/C0001/notes.txt", notes);
    tree.Write("claims/2024/C0001/LockOut.txt", "locked");
    tree.Write("claims/2024/C0001/PDOXUSRS.NET", "net");
    tree.Write("claims/2024/C0001/PARADOX.LCK", "lck");
    tree.Write("claims/2024/C0001/ERRORLOG.TXT", "log");
    tree.Write("claims/2024/C0001/.hidden", "hidden");
    tree.Write("claims/2024/C0001/empty.txt", "");
    SetMode(tree.Write("claims/2024/C0001/readonly.txt", "read only"), 0444);
    tree.Write("claims/2024/C0001/photos/p1.jpg", photo);
    tree.Write("claims/2024/C0002/other.txt", "another claim");
    tree.Write("temparcs/ARCS.DB", TextBytes(2048));
    tree.Write("temparcs/ARCS.PX", "px");
    tree.Write("temparcs/arcs.mb", "mb");
    tree.Write("temparcs/Arcs2.DB", "not the family");
    tree.MakeDir("upload");
    const std::string archive = tree.Path("upload/57.KVZ");

    std::vector<std::pair<std::string, Operation>> asked;
    ZipWriter writer(archive);
    writer.SetConfirmHandler([&](const std::string& name, Operation operation) {
        asked.emplace_back(name, operation);
        return KeepFile(name);
    });
    // Ten files lie under C0001, photos/p1.jpg among them, and C0002 does not match the pattern.
    // KeepFile refuses four of the ten, which leaves 6.
    EXPECT_EQ(writer.AddFiles(tree.Path("claims"), "2024\\C0001\\*.*", true), 6);
    // ARCS.* matches ARCS.DB, ARCS.PX and arcs.mb whatever their case, but not Arcs2.DB, so 3; the
    // ten earlier files plus these three make the 13 confirm calls.
    EXPECT_EQ(writer.AddFiles(tree.Path("temparcs"), "ARCS.*", false), 3);
    writer.Close();

    const json::Value inspected = InspectArchive(archive);
    // Within a folder, the expected order puts files by name regardless of case ahead of the
    // contents of subfolders. The second AddFiles call's members follow the first's, and names use
    // "/" even though the pattern used backslashes.
    const std::vector<std::string> expected = {
        "2024/C0001/.hidden",
        "2024/C0001/Claims.DB",
        "2024/C0001/empty.txt",
        "2024/C0001/notes.txt",
        "2024/C0001/readonly.txt",
        "2024/C0001/photos/p1.jpg",
        "ARCS.DB",
        "arcs.mb",
        "ARCS.PX",
    };
    EXPECT_EQ(MemberNames(inspected), expected);
    EXPECT_EQ(asked.size(), 13u); // every file offered once, the filtered ones included
    for (const auto& [name, operation] : asked) {
        EXPECT_EQ(operation, Operation::Add) << name;
    }
    EXPECT_TRUE(inspected["bad"].is_null()); // every CRC checks out
    EXPECT_FALSE(inspected["zip64"].get<bool>());
    EXPECT_EQ(inspected["comment"], "");
    // Among ZIP's general-purpose flags, bit 0 marks encryption and bit 3 a data descriptor, while
    // bits 1 and 2 hold the deflate level, 0x04 alone being fast. System 3 is Unix and method 8 is
    // deflate.
    for (const auto& member : inspected["members"]) {
        const std::string name = member["name"];
        EXPECT_EQ(member["comment"], "") << name;
        EXPECT_EQ(member["extra"], "") << name << ": no ZIP64 or other extra fields";
        EXPECT_EQ(member["flags"].get<int>() & 0x09, 0) << name << ": neither encrypted nor with a data descriptor";
        EXPECT_EQ(member["system"], 3) << name;
        // Only non-empty members must be deflated; an empty one, here empty.txt, may be stored, so
        // its method and level bits are not checked.
        if (member["size"].get<int>() > 0) {
            EXPECT_EQ(member["method"], 8) << name << " is deflated";
            EXPECT_EQ(member["flags"].get<int>() & 0x06, 0x04) << name << ": deflate's fast level";
        }
    }
    // Index 4 is readonly.txt in the expected order. The high 16 bits of its external attributes
    // hold the Unix mode, a regular file (0100000) with 0444, and the low bit is the DOS read-only
    // mark.
    const auto& readOnly = inspected["members"][4];
    EXPECT_EQ(readOnly["attr"].get<std::uint32_t>() >> 16, 0100444u);
    EXPECT_EQ(readOnly["attr"].get<std::uint32_t>() & 0x01, 1u); // DOS read-only bit

    // Info-ZIP agrees: the archive tests clean and gives the bytes back.
    std::string listing;
#ifdef _WIN32
    const std::string unzip = "/usr/bin/unzip"; // the machine's own, a Linux program under Wine
#else
    const std::string unzip = "unzip";
#endif
    const std::string hostArchive = HostPath(archive);
    // unzip -Z -v prints a detailed listing whose wording these searches rely on; -tq tests every
    // member's CRC quietly, and -p writes one member's bytes to standard output.
    ASSERT_EQ(RunCommand({ unzip, "-Z", "-v", hostArchive }, &listing), 0);
    EXPECT_NE(listing.find("compression method:                             deflated"), std::string::npos);
    EXPECT_EQ(listing.find("Zip64"), std::string::npos);
    ASSERT_EQ(RunCommand({ unzip, "-tq", hostArchive }), 0);
    std::string unpacked;
    ASSERT_EQ(RunCommand({ unzip, "-p", hostArchive, "2024/C0001/notes.txt" }, &unpacked), 0);
    // Both the compressible text and the random bytes must come back byte for byte.
    EXPECT_EQ(unpacked, notes);
    ASSERT_EQ(RunCommand({ unzip, "-p", hostArchive, "2024/C0001/photos/p1.jpg" }, &unpacked), 0);
    EXPECT_EQ(unpacked, photo);
}

TEST(ZipWriter, ReplacesAnEarlierArchiveAndWritesCommentsOnlyWhereAsked)
{
    TempTree tree;
    const std::string archive = tree.Path("out.zip");
    {
        // A first archive at the same path, so the second writer has to replace it rather than
        // append to it: old.txt is absent afterwards.
        ZipWriter old(archive);
        old.AddFile(tree.Write("old.txt", "old"), "old.txt");
        old.Close();
    }
    ZipWriter writer(archive);
    writer.SetComment("Korvan Date WareHouse");
    writer.AddFile(tree.Write("db/rpttmpgr.DB", "a"), "rpttmpgr.DB");
    writer.AddFile(tree.Write("db/rpttmpgr.PX", "b"), "rpttmpgr.PX");
    writer.AddFile(tree.Write("db/notes.txt", "c"), "notes.txt", "own comment");
    // Called after the members it names have been added. The pattern matches both rpttmpgr members
    // regardless of case, but not notes.txt, which keeps the comment it got at AddFile.
    writer.SetMemberComment("RPTTMPGR.*", "Korvan Templates WareHouse");
    // A pattern that matches no member is an error, not a silent no-op.
    EXPECT_THROW(writer.SetMemberComment("rpttmpl2.*", "x"), ArchiveError);
    writer.Close();

    const json::Value inspected = InspectArchive(archive);
    EXPECT_EQ(MemberNames(inspected), (std::vector<std::string> { "rpttmpgr.DB", "rpttmpgr.PX", "notes.txt" }));
    EXPECT_EQ(inspected["comment"], "Korvan Date WareHouse");
    EXPECT_EQ(inspected["members"][0]["comment"], "Korvan Templates WareHouse");
    EXPECT_EQ(inspected["members"][1]["comment"], "Korvan Templates WareHouse");
    EXPECT_EQ(inspected["members"][2]["comment"], "own comment");
}

TEST(ZipWriter, AnArchiveWithoutMembersIsStillWritten)
{
    TempTree tree;
    // The archive path already holds a plain file, and Close replaces it even though nothing was
    // added.
    const std::string archive = tree.Write("out.zip", "an earlier file");
    tree.Write("src/LockOut.txt", "x");
    ZipWriter writer(archive);
    writer.SetConfirmHandler([](const std::string& name, Operation) { return KeepFile(name); });
    writer.SetComment("note");
    // The only source file is refused by the confirm handler, and a folder that does not exist
    // adds nothing instead of failing, so both calls return 0.
    EXPECT_EQ(writer.AddFiles(tree.Path("src"), "*.*", true), 0);
    EXPECT_EQ(writer.AddFiles(tree.Path("missing"), "*.*", true), 0);
    writer.Close();

    const json::Value inspected = InspectArchive(archive);
    EXPECT_TRUE(inspected["members"].empty());
    EXPECT_EQ(inspected["comment"], "note");
}

TEST(ZipWriter, FailuresGoToTheFailureHandler)
{
    TempTree tree;
    const std::string good = tree.Write("good.txt", "good");
    tree.MakeDir("folder");
    std::vector<Failure> failures;
    ZipWriter writer(tree.Path("out.zip"));
    // Skip makes each failing AddFile return false while the writer carries on, so every failure
    // gets recorded and later good names still go in.
    writer.SetFailureHandler([&](const Failure& failure) {
        failures.push_back(failure);
        return FailureAction::Skip;
    });
    EXPECT_TRUE(writer.AddFile(good, "good.txt"));
    EXPECT_FALSE(writer.AddFile(tree.Path("missing.txt"), "missing.txt"));
    // A folder given as a single file fails as ReadFailed, the same code as a missing file, as
    // failures[1] checks.
    EXPECT_FALSE(writer.AddFile(tree.Path("folder"), "folder"));
    // Adding the same name a second time is a DuplicateName failure, not a replacement.
    EXPECT_FALSE(writer.AddFile(good, "good.txt"));
    // Names that climb above the archive root, are absolute, carry a drive letter, or are empty
    // are each refused as UnsafeName.
    for (const char* unsafe : { "../up.txt", "/abs.txt", "C:\\drive.txt", "a/../../up.txt", "" }) {
        EXPECT_FALSE(writer.AddFile(good, unsafe)) << unsafe;
    }
    // A backslash is read as a folder separator and stored as "/", so this member becomes
    // sub/copy.txt.
    EXPECT_TRUE(writer.AddFile(good, "sub\\copy.txt"));
    writer.Close();

    // One missing file, one folder, one duplicate and five unsafe names make 8, recorded in the
    // order they were added.
    ASSERT_EQ(failures.size(), 8u);
    EXPECT_EQ(failures[0].code, zip::ReadFailed);
    EXPECT_EQ(failures[0].name, "missing.txt");
    EXPECT_NE(failures[0].message.find(tree.Path("missing.txt")), std::string::npos);
    EXPECT_EQ(failures[1].code, zip::ReadFailed);
    EXPECT_EQ(failures[2].code, zip::DuplicateName);
    for (std::size_t i = 3; i < failures.size(); ++i) {
        EXPECT_EQ(failures[i].code, zip::UnsafeName) << failures[i].name;
        EXPECT_EQ(failures[i].operation, Operation::Add);
    }
    EXPECT_EQ(MemberNames(InspectArchive(tree.Path("out.zip"))),
              (std::vector<std::string> { "good.txt", "sub/copy.txt" }));
}

TEST(ZipWriter, AbortedOrFailedBuildsLeaveTheEarlierArchive)
{
    TempTree tree;
    const std::string archive = tree.Path("out.zip");
    {
        ZipWriter old(archive);
        old.AddFile(tree.Write("old.txt", "old"), "old.txt");
        old.Close();
    }
    const auto expectOldArchive
        = [&] { EXPECT_EQ(MemberNames(InspectArchive(archive)), std::vector<std::string> { "old.txt" }); };

    { // no failure handler: the first failure is an error that names the file
        // Here the writer is destroyed without Close after the error, and that must leave the file
        // at the archive path untouched.
        ZipWriter writer(archive);
        writer.AddFile(tree.Write("a.txt", "a"), "a.txt");
        try {
            writer.AddFile(tree.Path("missing.txt"), "missing.txt");
            ADD_FAILURE() << "no error for a missing file";
        } catch (const ArchiveError& error) {
            EXPECT_NE(std::string(error.what()).find(tree.Path("missing.txt")), std::string::npos) << error.what();
        }
    }
    expectOldArchive();

    { // the handler aborts
        ZipWriter writer(archive);
        writer.SetFailureHandler([](const Failure&) { return FailureAction::Abort; });
        // Abort turns the failure into an ArchiveError thrown from AddFile itself.
        EXPECT_THROW(writer.AddFile(tree.Path("missing.txt"), "missing.txt"), ArchiveError);
    }
    expectOldArchive();

    { // a file that disappears before the archive is written
        ZipWriter writer(archive);
        writer.AddFile(tree.Write("a.txt", "a"), "a.txt");
        writer.AddFile(tree.Write("gone.txt", "soon gone"), "gone.txt");
        // AddFile has already succeeded, so the file's contents are read only when Close writes
        // the archive; removing the file now makes Close fail and name the file.
        std::filesystem::remove(tree.Path("gone.txt"));
        try {
            writer.Close();
            ADD_FAILURE() << "no error for a vanished file";
        } catch (const ArchiveError& error) {
            EXPECT_NE(std::string(error.what()).find(tree.Path("gone.txt")), std::string::npos) << error.what();
        }
    }
    expectOldArchive();
    // Only the inputs and the earlier archive remain, with no temporary archive left by the three
    // failed builds; gone.txt was removed by the test.
    EXPECT_EQ(ListTree(tree.Root()), (std::vector<std::string> { "a.txt", "old.txt", "out.zip" }));
}

TEST(ZipWriter, FolderWalkTakesLinkedFilesButNotLinkedFolders)
{
#ifdef _WIN32
    GTEST_SKIP() << "no symbolic links on Windows (they need a privilege, and the Windows C++ library makes none)";
#endif
    TempTree tree;
    tree.Write("claim/notes.txt", "notes");
    tree.Write("elsewhere/secret.txt", "not part of the claim");
    // Three links: one to a folder outside the claim, one to a file inside it, and one in sub that
    // points back at claim itself, which would loop if followed.
    std::filesystem::create_symlink(tree.Path("elsewhere"), tree.Path("claim/linked-folder"));
    std::filesystem::create_symlink(tree.Path("claim/notes.txt"), tree.Path("claim/linked-notes.txt"));
    tree.MakeDir("claim/sub");
    std::filesystem::create_symlink(tree.Path("claim"), tree.Path("claim/sub/loop"));
    ZipWriter writer(tree.Path("out.zip"));
    // Only notes.txt and the file link count. Neither folder link is entered, so secret.txt never
    // goes in and the walk through sub ends.
    EXPECT_EQ(writer.AddFiles(tree.Root(), "claim/*.*", true), 2);
    writer.Close();

    const json::Value inspected = InspectArchive(tree.Path("out.zip"));
    EXPECT_EQ(MemberNames(inspected), (std::vector<std::string> { "claim/linked-notes.txt", "claim/notes.txt" }));
    // members[0] is linked-notes.txt, and its size is the target's, 5 bytes for "notes", so the
    // target's content is stored rather than the link.
    EXPECT_EQ(inspected["members"][0]["size"], 5);
}
