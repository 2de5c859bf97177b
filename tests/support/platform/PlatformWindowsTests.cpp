// Where Windows differs from Linux: locks held by another process (wh_hold, a second process),
// renames over files that are open, drive letters, backslashes and letters beyond ASCII in paths,
// and line ends written as they are given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <windows.h>

#include "common/HeldElsewhere.h"
#include "common/TempTree.h"
#include "env/IniFile.h"
#include "support/Errors.h"
#include "support/paradox/Table.h"
#include "support/platform/FileLock.h"
#include "support/platform/Files.h"
#include "support/platform/Paths.h"
#include "support/platform/WindowsText.h"
#include "upload/ClaimFolder.h"
#include "upload/ClaimLockOut.h"

using namespace wh;
using paradox::FieldType;
using paradox::OpenMode;
using paradox::Table;

namespace {

std::string OpenError(const std::string& folder, const std::string& name, OpenMode mode)
{
    Table table(folder, name);
    try {
        table.Open(mode);
    } catch (const TableError& e) {
        return e.what();
    }
    return {};
}

void MakeTable(const std::string& folder, const std::string& name)
{
    Table::Create(folder, name, { { "Id", FieldType::Long }, { "Name", FieldType::Alpha, 20 } }, 1);
}

std::string Bytes(const std::string& path)
{
    return test::ReadFile(path);
}

} // namespace

TEST(WindowsTableSharing, AnotherProcessHoldingTheTableRefusesTheExclusiveOpen)
{
    test::TempTree tree;
    MakeTable(tree.Root(), "Claims.DB");
    {
        test::HeldElsewhere product(tree.Root(), "Claims.DB", OpenMode::Shared);
        ASSERT_TRUE(product.Holding()) << product.Answer();
        const std::string error = OpenError(tree.Root(), "Claims.DB", OpenMode::Exclusive);
        EXPECT_NE(error.find("the table is in use by another program and cannot be opened exclusively."),
                  std::string::npos)
            << error;
        // The product and the tool share the table: a shared open beside it reads and writes.
        Table table(tree.Root(), "Claims.DB");
        table.Open(OpenMode::Shared);
        table.Append();
        table.FieldByName("Id").SetInteger(7);
        table.FieldByName("Name").SetText("shared");
        table.Post();
        EXPECT_EQ(table.RecordCount(), 1);
    }
    // Ended (not closed by hand): its lock went with the process.
    EXPECT_EQ(OpenError(tree.Root(), "Claims.DB", OpenMode::Exclusive), "");
}

TEST(WindowsTableSharing, AnExclusiveHolderRefusesEveryOtherOpen)
{
    test::TempTree tree;
    MakeTable(tree.Root(), "Claims.DB");
    test::HeldElsewhere product(tree.Root(), "Claims.DB", OpenMode::Exclusive);
    ASSERT_TRUE(product.Holding()) << product.Answer();
    const std::string error = OpenError(tree.Root(), "Claims.DB", OpenMode::Shared);
    EXPECT_NE(error.find("the table is opened exclusively by another program."), std::string::npos) << error;
    product.End();
    EXPECT_EQ(OpenError(tree.Root(), "Claims.DB", OpenMode::Shared), "");
}

TEST(WindowsTableSharing, TheWholeFileLockLeavesTheDataReadable)
{
    // The lock sits on a byte far beyond the data: a plain read of the locked file still works, as
    // the product's own reads of a table the tool holds must.
    test::TempTree tree;
    MakeTable(tree.Root(), "Claims.DB");
    platform::FileLock lock;
    ASSERT_EQ(lock.Acquire(tree.Path("Claims.DB"), platform::FileLock::Mode::Exclusive, false),
              platform::FileLock::Outcome::Locked);
    EXPECT_GT(Bytes(tree.Path("Claims.DB")).size(), 0u);
    platform::FileLock other;
    EXPECT_EQ(other.Acquire(tree.Path("Claims.DB"), platform::FileLock::Mode::Shared, false),
              platform::FileLock::Outcome::HeldElsewhere);
}

TEST(WindowsLockOut, AFileHeldByAnotherProcessIsNotTaken)
{
    test::TempTree tree;
    const std::string claim = tree.MakeDir("Claim1");
    {
        test::HeldElsewhere other({ "lockout", claim });
        ASSERT_TRUE(other.Holding()) << other.Answer();
        upload::ClaimLockOut lockOut;
        EXPECT_FALSE(lockOut.AcquireClaimLockOut(claim));
        lockOut.ReleaseClaimLockOut();
        EXPECT_TRUE(platform::FileExists(platform::JoinPath(claim, "LockOut.txt"))) << "the holder's file stays";
    }
    // The holder ended without releasing it: the file is left, but its lock is gone.
    upload::ClaimLockOut lockOut;
    EXPECT_TRUE(lockOut.AcquireClaimLockOut(claim));
    lockOut.ReleaseClaimLockOut();
    EXPECT_FALSE(platform::FileExists(platform::JoinPath(claim, "LockOut.txt")));
}

TEST(WindowsRename, ReplacesAFileAnotherProcessHoldsOpen)
{
    test::TempTree tree;
    const std::string target = tree.Write("settings.ini", "old");
    const std::string replacement = tree.Write("settings.new", "new");
    test::HeldElsewhere reader({ "open", target });
    ASSERT_TRUE(reader.Holding()) << reader.Answer();
    ASSERT_TRUE(platform::RenameReplacing(replacement, target)) << SystemErrorText(errno);
    EXPECT_EQ(Bytes(target), "new");
    EXPECT_FALSE(platform::FileExists(replacement));
}

TEST(WindowsRename, AReadOnlyTargetIsReplacedAsOnLinux)
{
    test::TempTree tree;
    const std::string target = tree.Write("image.db", "old");
    ASSERT_TRUE(platform::SetPermissions(target, 0444));
    ASSERT_TRUE(platform::RenameReplacing(tree.Write("image.tmp", "new"), target)) << SystemErrorText(errno);
    EXPECT_EQ(Bytes(target), "new");
}

TEST(WindowsRename, AFileWhoseNameIsKeptIsRefusedAndTheSettingsAreRewrittenInPlace)
{
    test::TempTree tree;
    const std::string path = tree.Write("whupload.ini", "[Server]\r\nAddress=old\r\n");
    test::HeldElsewhere product({ "open-keep-name", path });
    ASSERT_TRUE(product.Holding()) << product.Answer();
    EXPECT_FALSE(platform::RenameReplacing(tree.Write("other.ini", "x"), path));
    EXPECT_EQ(errno, EACCES);

    env::IniFile ini;
    ASSERT_TRUE(ini.Load(path));
    ASSERT_TRUE(ini.WriteString("Server", "Address", "new"));
    EXPECT_TRUE(ini.Save(path));
    EXPECT_EQ(Bytes(path), "[Server]\r\nAddress=new\r\n");
}

TEST(WindowsPaths, DriveLettersBackslashesAndLettersBeyondAscii)
{
    test::TempTree tree;
    ASSERT_EQ(tree.Root()[1], ':') << tree.Root();
    // "Ärenden\Übersicht" with backslashes, as a Windows user types it.
    const std::string folder = tree.Root()
        + "\\\xC3\x84renden\\\xC3\x9C"
          "bersicht";
    ASSERT_TRUE(platform::MakeFolder(tree.Root() + "\\\xC3\x84renden"));
    ASSERT_TRUE(platform::MakeFolder(folder));
    EXPECT_TRUE(platform::DirectoryExists(folder));

    MakeTable(folder,
              "Sch\xC3\xA4"
              "den.DB");
    EXPECT_TRUE(Table::Exists(folder,
                              "sch\xC3\xA4"
                              "den.db"))
        << "found without regard to the case of ASCII letters";
    Table table(folder,
                "Sch\xC3\xA4"
                "den.DB");
    table.Open(OpenMode::Exclusive);
    table.Append();
    table.FieldByName("Id").SetInteger(1);
    table.Post();
    EXPECT_EQ(table.RecordCount(), 1);
    table.Close();

    EXPECT_EQ(platform::ResolvePathNoCase(tree.Root(),
                                          "\xC3\x84RENDEN\\\xC3\x9C"
                                          "bersicht"),
              platform::JoinPath(platform::JoinPath(tree.Root(), "\xC3\x84renden"),
                                 "\xC3\x9C"
                                 "bersicht"))
        << "the names as they are stored";
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListFolder(folder, names));
    EXPECT_NE(std::find(names.begin(), names.end(),
                        "Sch\xC3\xA4"
                        "den.DB"),
              names.end());

    std::string real;
    ASSERT_TRUE(platform::RealPath(folder + "\\..\\..\\\xC3\x84renden", real)) << SystemErrorText(errno);
    EXPECT_EQ(platform::windows::Wide(real), platform::windows::Wide(tree.Root() + "\\\xC3\x84renden"));
}

// The claims directory as DBAlias.ini and the tool join it (mixed separators, any letter case)
// against the folder the system resolves (backslashes, the stored case): a claim folder below it
// is found, one beside it refused.
TEST(WindowsPaths, AClaimFolderIsBelowTheClaimsDirectoryWhateverTheSeparatorsAndCase)
{
    test::TempTree tree;
    ASSERT_TRUE(platform::MakeFolder(tree.Path("Claims")));
    ASSERT_TRUE(platform::MakeFolder(tree.Path("Claims/inbox")));
    ASSERT_TRUE(platform::MakeFolder(tree.Path("Claims/inbox/1.kvx")));
    ASSERT_TRUE(platform::MakeFolder(tree.Path("ClaimsBeside")));
    ASSERT_TRUE(platform::MakeFolder(tree.Path("ClaimsBeside/2.kvx")));
    for (const std::string& claimsDir :
         { tree.Root() + "/Claims", tree.Root() + "\\Claims", tree.Root() + "\\CLAIMS\\" }) {
        const upload::ClaimFolder found = upload::FindClaimFolder(claimsDir, "inbox", "1.kvx");
        EXPECT_EQ(found.state, upload::ClaimFolder::State::Found) << claimsDir << ": " << found.problem;
        const upload::ClaimFolder beside = upload::FindClaimFolder(claimsDir, "..\\ClaimsBeside", "2.kvx");
        EXPECT_EQ(beside.state, upload::ClaimFolder::State::Refused) << claimsDir;
    }
    EXPECT_EQ(platform::PlaceOf("C:\\Claims\\inbox", "c:/claims"), platform::PathPlace::Below);
    EXPECT_EQ(platform::PlaceOf("C:\\Claims", "c:/claims/"), platform::PathPlace::Itself);
    EXPECT_EQ(platform::PlaceOf("C:\\ClaimsBeside\\2", "C:\\Claims"), platform::PathPlace::Elsewhere);
    EXPECT_EQ(platform::PlaceOf("C:\\Claims", "C:\\"), platform::PathPlace::Below);
}

TEST(WindowsPaths, TheUsersFolders)
{
    test::ScopedEnv noData("XDG_DATA_HOME");
    // TMPDIR is the Linux side's under Wine (a Unix folder, which Wine itself reads): the Windows
    // program takes its temporary folder from TMP alone.
    test::ScopedEnv unixTemp("TMPDIR", "/tmp");
    const std::string data = platform::LocalDataDir();
    ASSERT_GE(data.size(), 3u);
    EXPECT_EQ(data[1], ':') << data;
    EXPECT_TRUE(platform::DirectoryExists(data)) << data;

    wchar_t temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    std::string expected = platform::windows::Utf8(std::wstring(temp, length));
    expected.pop_back(); // no trailing separator
    EXPECT_EQ(platform::TempDir(), expected);

    test::ScopedEnv override("XDG_DATA_HOME", "D:\\Data\\");
    EXPECT_EQ(platform::LocalDataDir(), "D:\\Data");
    test::ScopedEnv relative("XDG_DATA_HOME", "Data");
    EXPECT_EQ(platform::LocalDataDir(), data) << "a relative folder is never taken";

    const std::string program = platform::ProgramDir();
    EXPECT_TRUE(platform::FileExists(program + "\\platform_windows_tests.exe")) << program;
}

// Linux frees a removed file's name at once, while a handle still has the file open; Windows keeps
// the name until the last handle closes. The engine replaces a table it holds locked by removing and
// making the family anew, so the name must be free at once here too.
TEST(WindowsFiles, ARemovedFileFreesItsNameWhileStillOpen)
{
    test::TempTree tree;
    const std::string path = tree.Write("held.DB", "old");
    platform::UniqueFile held(platform::OpenFile(path, platform::kReadOnly));
    ASSERT_GE(held.Get(), 0);
    ASSERT_TRUE(platform::RemoveFile(path)) << SystemErrorText(errno);
    platform::UniqueFile made(
        platform::OpenFile(path, platform::kWriteOnly | platform::kCreate | platform::kExclusive));
    ASSERT_GE(made.Get(), 0) << SystemErrorText(errno);
    ASSERT_TRUE(platform::WriteAll(made.Get(), "new", 3));
    made.Reset();
    held.Reset();
    EXPECT_EQ(test::ReadFile(path), "new");
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListFolder(tree.Root(), names));
    EXPECT_EQ(names, std::vector<std::string> { "held.DB" }) << "nothing is left beside it";
}

TEST(WindowsFiles, LineEndsAreWrittenAsGiven)
{
    // Files are binary on Windows too: CR LF stays CR LF, and a lone LF is not widened.
    test::TempTree tree;
    const std::string path = tree.Path("crlf.txt");
    platform::UniqueFile file(platform::OpenFile(path, platform::kWriteOnly | platform::kCreate | platform::kTruncate));
    ASSERT_GE(file.Get(), 0);
    ASSERT_TRUE(platform::WriteAll(file.Get(), "a\r\nb\nc", 6));
    file.Reset();
    EXPECT_EQ(Bytes(path), "a\r\nb\nc");
    std::FILE* stream = platform::OpenStream(path, "ab");
    ASSERT_NE(stream, nullptr);
    std::fputs("\r\nd\n", stream);
    std::fclose(stream);
    EXPECT_EQ(Bytes(path), "a\r\nb\nc\r\nd\n");
}

TEST(WindowsFiles, ErrorsReadAsOnLinux)
{
    test::TempTree tree;
    EXPECT_LT(platform::OpenFile(tree.Path("missing"), platform::kReadOnly), 0);
    EXPECT_EQ(errno, ENOENT);
    const std::string path = tree.Write("there", "x");
    EXPECT_LT(platform::OpenFile(path, platform::kWriteOnly | platform::kCreate | platform::kExclusive), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(platform::MakeFolder(path));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_NE(SystemErrorText(ENOENT).find("No such file"), std::string::npos) << SystemErrorText(ENOENT);
}

TEST(WindowsFiles, ByteLocksConflictBetweenDescriptorsAndWaitersAreServed)
{
    test::TempTree tree;
    const std::string path = tree.Write("t.db", "data");
    platform::UniqueFile first(platform::OpenFile(path, platform::kReadWrite));
    platform::UniqueFile second(platform::OpenFile(path, platform::kReadWrite));
    ASSERT_TRUE(platform::LockByte(first.Get(), 0x7FFFFFFF00ULL, true, false));
    EXPECT_FALSE(platform::LockByte(second.Get(), 0x7FFFFFFF00ULL, false, false));
    EXPECT_EQ(errno, EWOULDBLOCK);
    platform::UnlockByte(first.Get(), 0x7FFFFFFF00ULL);
    EXPECT_TRUE(platform::LockByte(second.Get(), 0x7FFFFFFF00ULL, false, false));
    EXPECT_TRUE(platform::LockByte(first.Get(), 0x7FFFFFFF00ULL, false, false)) << "shared locks go together";
    char data[4] = {};
    EXPECT_EQ(platform::ReadAt(second.Get(), data, 4, 0), 4) << "the data is not locked";
}
