#pragma once

#include <functional>
#include <string>

#include "common/RecordingUserNotice.h"
#include "common/TempTree.h"
#include "env/WarehouseEnv.h"
#include "support/text/Clock.h"

namespace wh::test {

// A workstation in a temporary tree: the program folder with DBAlias.ini naming the claims
// directory (with its Warehouse, Downloads and Uploads folders), the local data folder and the
// temporary folder, a recording UserNotice, a fixed clock and the environment built on them.
struct Workstation
{
    // Makes the program folder (and what it names) in the tree and returns its path.
    using Installer = std::function<std::string(TempTree&)>;

    // prog/ with DBAlias.ini naming claims/, which holds Warehouse/Downloads and Warehouse/Uploads.
    static std::string PlainClaimsDirectory(TempTree& tree)
    {
        tree.Write("prog/DBAlias.ini", "KVXClaimsDB=" + tree.Path("claims") + "\r\n");
        tree.MakeDir("claims/Warehouse/Downloads");
        tree.MakeDir("claims/Warehouse/Uploads");
        return tree.Path("prog");
    }

    // prog/ alone: no alias file and no claims directory, for the tests that write their own.
    static std::string ProgramFolderOnly(TempTree& tree) { return tree.MakeDir("prog"); }

    // root/Program, where the fixture builder puts the program folder of the claims directory that
    // a test builds under root/ (fixtures::BuildClaimsDirectory) once the workstation stands.
    static std::string FixtureProgramFolder(TempTree& tree) { return tree.Path("root/Program"); }

    Workstation()
        : Workstation(PlainClaimsDirectory)
    {
    }

    explicit Workstation(const Installer& install)
        : programEnv("WHUPLOAD_PROGRAM_DIR", install(tree))
        , dataEnv("XDG_DATA_HOME", tree.Path("data"))
        , tmpEnv(kTempFolderVariable, tree.MakeDir("tmp"))
        , env(notice, clock, [this] { ++endRequests; })
    {
    }

    std::string ClaimsPath(const std::string& relative) const { return tree.Path("claims/" + relative); }

    TempTree tree;
    ScopedEnv programEnv;
    ScopedEnv dataEnv;
    ScopedEnv tmpEnv;
    RecordingUserNotice notice;
    text::FixedClock clock { text::EncodeDateTime({ 2026, 3, 4, 14, 5, 9 }) };
    int endRequests = 0; // how often the environment asked the program to end
    env::WarehouseEnv env;
};

} // namespace wh::test
