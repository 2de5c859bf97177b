/*
 * Decides where a claim's folder lies below the claims directory and whether it may be used. The
 * record's two parts are first checked as text: no absolute path and no empty, "." or ".." part.
 * The joined path is then resolved without regard to case and its links are followed. The real
 * path must lie strictly below the real claims directory. The result carries a state (Found,
 * Missing or Refused) with the path, the relative path and the reason.
 */
#include "upload/ClaimFolder.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "support/Errors.h"
#include "support/paradox/Table.h"
#include "support/platform/Files.h"
#include "support/platform/Paths.h"
#include "support/text/StringUtil.h"

namespace wh::upload {
namespace {

// Why `value`, the text of the record's field `field`, names no folder below another, or empty
// text when every part of it is a plain folder name.
std::string ProblemWithParts(const std::string& field, const std::string& value, bool mayBeAbsolute)
{
    if (text::Trim(value).empty()) {
        return field + " is empty";
    }
    // For example, "C:claims" and "C:\claims" both count as absolute.
    const bool driveLetter = value.size() >= 2 && value[1] == ':' && std::isalpha(static_cast<unsigned char>(value[0]));
    if (value.front() == '/' || value.front() == '\\' || driveLetter) {
        return field + (mayBeAbsolute ? " is an absolute path" : " starts with a separator");
    }
    std::size_t start = 0;
    // The loop runs while start is at most the size, so a trailing separator yields a final empty
    // part. For "A1/", the parts are "A1" and "", which gives "has an empty part".
    while (start <= value.size()) {
        const std::size_t end = std::min(value.find_first_of("/\\", start), value.size());
        const std::string part = value.substr(start, end - start);
        if (text::Trim(part).empty()) {
            return field + " has an empty part";
        }
        if (part == "." || part == "..") {
            return field + " has the part \"" + part + "\"";
        }
        if (part.find('\0') != std::string::npos) {
            return field + " holds a character that no folder name holds";
        }
        start = end + 1;
    }
    return {};
}

// The path with every link followed, or empty text and the reason in `error`.
std::string RealPath(const std::string& path, int& error)
{
    std::string resolved;
    if (!platform::RealPath(path, resolved)) {
        // errno is read at once, before any other call can change it.
        error = errno;
        return {};
    }
    return resolved;
}

} // namespace

ClaimFolder FindClaimFolder(const std::string& claimsDir, const std::string& claimDir, const std::string& claimSubdir)
{
    ClaimFolder found;
    // Sets the state and the message, then returns a copy of `found`, keeping whatever path was
    // filled in so far.
    const auto refuse = [&](const std::string& why) {
        found.state = ClaimFolder::State::Refused;
        found.problem = "the claim folder \"" + claimDir + "\\" + claimSubdir
            + "\" is not a folder below the claims directory " + claimsDir + ": " + why;
        return found;
    };
    if (claimsDir.empty()) {
        return refuse("no claims directory is known");
    }
    // Claimdir is checked first, so its problem is the one reported. The flag changes only the
    // wording; both cases are refused.
    for (const std::string& problem :
         { ProblemWithParts("Claimdir", claimDir, true), ProblemWithParts("ClaimSubdir", claimSubdir, false) }) {
        if (!problem.empty()) {
            return refuse(problem);
        }
    }
    found.path = platform::ResolvePathNoCase(claimsDir, claimDir + "/" + claimSubdir);
    // For example, claimsDir "/data/claims" and path "/data/claims/Smith/C1" give "Smith/C1",
    // provided the resolved path starts with claimsDir.
    found.relative = found.path.substr(platform::JoinPath(claimsDir, "").size());

    // A folder that is not there is passed over as before: its lock-out file cannot be made.
    int error = 0;
    const std::string realClaimsDir = RealPath(claimsDir, error);
    // The folder is followed only when the claims directory could be. Otherwise `error` keeps the
    // claims directory's errno.
    const std::string realFolder = realClaimsDir.empty() ? std::string() : RealPath(found.path, error);
    if (realFolder.empty()) {
        // Only "not there" errors mean Missing. Any other failure to follow refuses the folder.
        if (error != ENOENT && error != ENOTDIR) {
            return refuse("it cannot be followed: " + SystemErrorText(error));
        }
        found.state = ClaimFolder::State::Missing;
        return found;
    }
    const platform::PathPlace place = platform::PlaceOf(realFolder, realClaimsDir);
    // Both sides are real paths, so a link that leads out of the claims directory is caught here.
    if (place != platform::PathPlace::Below) {
        return refuse(place == platform::PathPlace::Itself
                          ? "it leads to the claims directory itself"
                          : "it leads to " + realFolder + ", outside the claims directory");
    }
    platform::EntryInfo info;
    // An entry that exists but is not a folder counts as Missing.
    found.state = platform::Stat(realFolder, info) && info.kind == platform::EntryKind::Folder
        ? ClaimFolder::State::Found
        : ClaimFolder::State::Missing;
    return found;
}

ClaimFolder FindClaimFolder(const std::string& claimsDir, paradox::Table& claimsTable)
{
    // Reads the two parts from the current record. A missing column throws from FieldByName.
    return FindClaimFolder(claimsDir, claimsTable.FieldByName("Claimdir").AsText(),
                           claimsTable.FieldByName("ClaimSubdir").AsText());
}

} // namespace wh::upload
