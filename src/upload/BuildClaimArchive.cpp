/*
 * Builds the upload archive of one claim. It checks the upload folders, deletes any archive
 * already at the claim's path, finds how the claim folder is spelled on disk, then packs that
 * folder and the ARCS.* files. The packing goes through a ClaimArchiveWriter, whose confirm
 * handler filters each file. Every failure is thrown inside BuildClaimArchive and caught there, so
 * the caller only ever sees text: empty text or a message.
 */
#include "upload/BuildClaimArchive.h"

#include "archive/ClaimArchive.h"
#include "env/WarehouseEnv.h"
#include "support/Errors.h"
#include "support/platform/Files.h"
#include "support/platform/Paths.h"
#include "support/text/StringUtil.h"
#include "upload/ClaimFolder.h"

#include <cerrno>
#include <cstdio>

namespace wh {
namespace {

// An earlier archive must not outlive a failed build: the caller sends whatever stands at the
// path, and an old claim version would then be stored as the current one.
void RemoveEarlierArchive(const std::string& archivePath)
{
    // A missing file (ENOENT) is the usual case for a first build and is not an error. Any other
    // failure stops the build.
    if (!platform::RemoveFile(archivePath) && errno != ENOENT) {
        throw ArchiveError("Cannot replace the earlier archive " + archivePath + ": " + SystemErrorText(errno));
    }
}

// The claim folder's path below the claims directory as it is spelled on disk, so that the walk
// finds it whatever case the record uses.
std::string ClaimFolderOnDisk(const std::string& claimsDir, const std::string& claimDir, const std::string& claimSubdir)
{
    const upload::ClaimFolder folder = upload::FindClaimFolder(claimsDir, claimDir, claimSubdir);
    // Refused and Missing both stop the build. Any other state yields the path relative to
    // claimsDir, which the walk pattern is built on.
    if (folder.state == upload::ClaimFolder::State::Refused) {
        throw ArchiveError("The archive cannot be built: " + folder.problem);
    }
    if (folder.state == upload::ClaimFolder::State::Missing) {
        throw ArchiveError("The claim folder " + folder.path + " does not exist");
    }
    return folder.relative;
}

} // namespace

ClaimArchiveWriter::ClaimArchiveWriter(std::string archivePath, bool includeImageTables)
    : Engine(std::move(archivePath))
    , IncludeImageTables(includeImageTables)
{
    // Every engine confirmation goes through ArcConfirmProcessFile with confirm set to true, so a
    // file is added unless the filter clears it. The lambda captures this, so the writer must stay
    // at its address while the engine runs.
    Engine.SetConfirmHandler([this](const std::string& name, zip::Operation operation) {
        bool confirm = true;
        ArcConfirmProcessFile(name, operation, confirm);
        return confirm;
    });
}

void ClaimArchiveWriter::ArcConfirmProcessFile(const std::string& fileName, zip::Operation operation,
                                               bool& confirm) const
{
    // Operations other than add, update and extract pass without any check.
    if (operation != zip::Operation::Add && operation != zip::Operation::Update
        && operation != zip::Operation::Extract) {
        return;
    }
    if (IsLockOrLogFile(fileName)) {
        confirm = false;
        return;
    }
    if (!IncludeImageTables) {
        // The match is a substring test on the upper-cased name. For example, "image.px" becomes
        // "IMAGE.PX" and is skipped, and so would "OLDIMAGE.DB".
        const std::string name = text::UpperCase(BareFileName(fileName));
        for (const char* imageTable : { "IMAGE.DB", "IMAGE.MB", "IMAGE.PX" }) {
            if (name.find(imageTable) != std::string::npos) {
                confirm = false;
                return;
            }
        }
    }
}

std::string ClaimArchivePath(const env::WarehouseEnv& environment, std::int64_t serverClaimID)
{
    // For example, server claim id 4521 gives UploadDir joined with "4521.KVZ".
    return platform::JoinPath(environment.UploadDir(), std::to_string(serverClaimID) + ".KVZ");
}

std::string BuildClaimArchive(env::WarehouseEnv& environment, const std::string& claimDir,
                              const std::string& claimSubdir, std::int64_t serverClaimID, bool includeImageTables)
{
    const std::string claimsDir = environment.GetClaimsDir();
    const std::string archivePath = ClaimArchivePath(environment, serverClaimID);
    try {
        // This runs before the removal, so nothing is deleted when the folders were never set up.
        if (environment.UploadDir().empty() || environment.TempArcsDir().empty()) {
            throw ArchiveError("The tool's upload folders are not prepared; the archive of claim "
                               + std::to_string(serverClaimID) + " cannot be built");
        }
        // The removal comes before the checks that can still fail, so any later failure leaves no
        // earlier archive to be sent.
        RemoveEarlierArchive(archivePath);
        if (claimsDir.empty()) {
            throw ArchiveError("The claims directory is not known; the archive " + archivePath + " cannot be built");
        }
        const std::string claimFolder = ClaimFolderOnDisk(claimsDir, claimDir, claimSubdir);
        ClaimArchiveWriter holder(archivePath, includeImageTables);
        // The pattern is relative to claimsDir, so entries keep the claim folder's on-disk path.
        // The ARCS.* files go in after the claim folder.
        holder.Engine.AddFiles(claimsDir, claimFolder + "/*.*", true);
        holder.Engine.AddFiles(environment.TempArcsDir(), "ARCS.*", false);
        // Close is inside the try, so a failure while finishing the archive is reported like any
        // other.
        holder.Engine.Close();
        return {};
    } catch (const std::exception& e) {
        // A console, when there is one, shows it as it happens; the caller tells the user.
        const std::string line = std::string("Exception: ") + e.what() + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        // The message text becomes the result, and non-empty text is how the caller recognises a
        // failure.
        return e.what();
    }
}

} // namespace wh
