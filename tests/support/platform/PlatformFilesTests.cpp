// The file calls that the rest of the tree has instead of std::filesystem, on both systems: a
// folder removed with everything below it, a file cut by name, and the user's key. Names carry
// letters beyond ASCII, which the Windows half must pass to the system as UTF-16.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/TempTree.h"
#include "support/Errors.h"
#include "support/platform/Files.h"
#include "support/platform/Paths.h"

using namespace wh;

namespace {

bool Exists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(platform::FsPath(path), error));
}

constexpr const char* kUmlautFolder = "\xC3\x84renden"; // "Ärenden"
constexpr const char* kUmlautFile = "Sch\xC3\xA4" // "Schä-den.DB"
                                    "-den.DB";

} // namespace

TEST(RemoveTree, RemovesAFolderWithEverythingBelowItOrAFileOrNothing)
{
    test::TempTree tree;
    struct Case
    {
        const char* what;
        std::string path; // what is made below, then removed
    };
    tree.Write(std::string("full/") + kUmlautFolder + "/" + kUmlautFile, "table");
    tree.Write(std::string("full/") + kUmlautFolder + "/deeper/still/x.PX", "index");
    tree.Write("full/top.MB", "memo");
    tree.MakeDir("full/empty");
    tree.MakeDir("emptyOnly");
    tree.Write(std::string("single ") + kUmlautFile, "one file");
    const Case cases[] = {
        { "a tree of folders and files", tree.Path("full") },
        { "an empty folder", tree.Path("emptyOnly") },
        { "a single file", tree.Path(std::string("single ") + kUmlautFile) },
        { "a path that is not there", tree.Path("never/made") },
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_TRUE(platform::RemoveTree(c.path)) << c.what << ": " << SystemErrorText(errno);
        EXPECT_FALSE(Exists(c.path)) << c.what;
    }
    EXPECT_TRUE(Exists(tree.Root()));
}

#ifndef _WIN32
// A link is removed, never followed: what it points to stays whole.
TEST(RemoveTree, RemovesLinksWithoutFollowingThem)
{
    test::TempTree tree;
    const std::string kept = tree.Write("elsewhere/kept.DB", "not ours");
    tree.MakeDir("staging");
    std::filesystem::create_directory_symlink(tree.Path("elsewhere"), tree.Path("staging/to-folder"));
    std::filesystem::create_symlink(kept, tree.Path("staging/to-file.DB"));

    ASSERT_TRUE(platform::RemoveTree(tree.Path("staging"))) << SystemErrorText(errno);
    EXPECT_FALSE(Exists(tree.Path("staging")));
    EXPECT_EQ(test::ReadFile(kept), "not ours");
}

// A removal that fails says why in errno and leaves the folder; what went before it is gone. The
// last step, removing the folder itself, cannot succeed for a name ending in "." (rmdir refuses it
// for every user, the superuser too).
TEST(RemoveTree, StopsAtAnEntryThatCannotBeRemovedWithItsReason)
{
    test::TempTree tree;
    tree.Write("staging/old/mtadds.DB", "table");
    errno = 0;
    EXPECT_FALSE(platform::RemoveTree(tree.Path("staging/.")));
    EXPECT_EQ(errno, EINVAL) << SystemErrorText(errno);
    EXPECT_TRUE(Exists(tree.Path("staging")));
    EXPECT_FALSE(Exists(tree.Path("staging/old")));
}
#endif

TEST(ResizeFileAt, CutsTheNamedFileAndSaysWhyWhenItCannot)
{
    test::TempTree tree;
    const std::string log = tree.Write(std::string(kUmlautFolder) + "/" + kUmlautFile, "0123456789");
    ASSERT_TRUE(platform::ResizeFileAt(log, 4)) << SystemErrorText(errno);
    EXPECT_EQ(test::ReadFile(log), "0123");
    ASSERT_TRUE(platform::ResizeFileAt(log, 0)) << SystemErrorText(errno);
    EXPECT_EQ(test::ReadFile(log), "");

    // A writer that holds the file open does not stand in the way (on Windows neither).
    const int writer = platform::OpenFile(log, platform::kWriteOnly);
    ASSERT_GE(writer, 0) << SystemErrorText(errno);
    ASSERT_TRUE(platform::WriteAll(writer, "abc", 3));
    EXPECT_TRUE(platform::ResizeFileAt(log, 1)) << SystemErrorText(errno);
    platform::CloseFile(writer);
    EXPECT_EQ(test::ReadFile(log), "a");

    errno = 0;
    EXPECT_FALSE(platform::ResizeFileAt(tree.Path("missing.log"), 0));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Exists(tree.Path("missing.log"))) << "cutting a file never makes one";
}

TEST(CurrentUserKey, NamesThisUserTheSameWayEachTime)
{
    const std::string key = platform::CurrentUserKey();
#ifdef _WIN32
    EXPECT_EQ(key.rfind("S-1-", 0), 0u) << key; // a security identifier
#else
    EXPECT_EQ(key, std::to_string(::getuid()));
#endif
    EXPECT_EQ(platform::CurrentUserKey(), key);
}
