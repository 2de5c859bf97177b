/*
 * Chooses the folders the database engine uses. The private folder is a "Warehouse" folder under
 * the user's temporary folder, made with mode 0700, or the temporary folder itself when it cannot
 * be made. Problems are shown to the user, yet a private folder is still returned. The network
 * folder is the claims directory's "Network".
 */
#include "env/EnginePaths.h"

#include <cerrno>

#include "env/WarehouseEnv.h"
#include "support/Errors.h"
#include "support/platform/Files.h"
#include "support/platform/Paths.h"

namespace wh::env {

EngineFolders SetEnginePaths(WarehouseEnv& env)
{
    EngineFolders folders;
    const auto showEngineError = [&env](const std::string& folder, const std::string& reason) {
        env.Notice().ShowMessage(MessageKind::Error,
                                 "Could not set BDE Private Directory to\r\n  " + folder + "\r\n" + "ERROR: " + reason
                                     + "\r\n" + "Please contact Technical Support");
    };
    std::string temp;
    try {
        temp = GetShortPath(platform::TempDir());
    } catch (const FileError& e) {
        // The user's temporary folder is not safely theirs: name the folder it would have been.
        folders.privateDir = platform::JoinPath(GetShortPath(platform::TempDirPath()), "Warehouse");
        showEngineError(folders.privateDir, e.what());
    }
    // Empty after a caught FileError, so the fallback name set in the handler stands.
    if (!temp.empty()) {
        std::string privateDir = platform::JoinPath(temp, "Warehouse");
        if (!platform::DirectoryExists(privateDir) && !platform::MakeFolder(privateDir, 0700)) {
            // A folder that is neither there nor makeable leaves the temporary folder itself in
            // use.
            privateDir = temp;
        }
        if (!platform::MayWrite(privateDir)) {
            // Shown, but the folder is still used.
            showEngineError(privateDir, SystemErrorText(errno));
        }
        folders.privateDir = privateDir;
    }
    // An empty claims directory gives "/Network".
    folders.networkDir = env.GetClaimsDir() + "/Network";
    return folders;
}

} // namespace wh::env
