/*
 * The Linux side of the path interface. Folders come from environment variables first, then from
 * the account, and values that must be absolute are dropped when relative. TempDir makes and
 * checks a per-user folder under /tmp through UserTempDir, raising FileError with a remedy, while
 * TempDirPath only names that folder. PlaceOf compares already-resolved paths as plain text.
 */
#include "support/platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/Errors.h"

namespace wh::platform {
namespace {

std::string EnvOrEmpty(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// A lone "/" is kept: "/a//" gives "/a", and "/" stays "/".
std::string WithoutTrailingSeparator(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Only absolute folders count: a relative one would put files wherever the tool was started.
std::string AbsoluteOrEmpty(std::string path)
{
    path = WithoutTrailingSeparator(std::move(path));
    // For example, "data/" gives an empty string, so the caller goes on to its next source.
    return !path.empty() && path.front() == '/' ? path : std::string();
}

std::string HomeDir()
{
    const std::string home = AbsoluteOrEmpty(EnvOrEmpty("HOME"));
    if (!home.empty()) {
        return home;
    }
    // A session without HOME (a service, a scheduled job) still has an account with a home folder.
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return AbsoluteOrEmpty(found->pw_dir);
    }
    return {};
}

} // namespace

std::string LocalDataDir()
{
    const std::string xdg = AbsoluteOrEmpty(EnvOrEmpty("XDG_DATA_HOME"));
    if (!xdg.empty()) {
        return xdg;
    }
    const std::string home = HomeDir();
    if (home.empty()) {
        return {};
    }
    return JoinPath(home, ".local/share");
}

std::string TempDirPath()
{
    const std::string tmp = EnvOrEmpty("TMPDIR");
    if (!tmp.empty()) {
        return WithoutTrailingSeparator(tmp);
    }
    // Uses the same effective user id as TempDir, so both name the same folder.
    return "/tmp/whupload-" + std::to_string(::geteuid());
}

std::string TempDir()
{
    const std::string tmp = EnvOrEmpty("TMPDIR");
    if (!tmp.empty()) {
        return WithoutTrailingSeparator(tmp);
    }
    return UserTempDir("/tmp", ::geteuid());
}

std::string UserTempDir(const std::string& parent, unsigned uid)
{
    const std::string path = JoinPath(parent, "whupload-" + std::to_string(uid));
    const std::string remedy = " Remove it, or set TMPDIR to a folder of your own.";
    // EEXIST is accepted; the checks below decide whether the existing entry may be used.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw FileError("Cannot create the temporary folder \"" + path + "\". " + SystemErrorText(errno)
                        + " Set TMPDIR to a folder of your own.");
    }
    struct stat info = {};
    // lstat, not stat, so a link in the folder's place is seen as a link rather than as its
    // target.
    if (::lstat(path.c_str(), &info) != 0) {
        throw FileError("Cannot use the temporary folder \"" + path + "\". " + SystemErrorText(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        throw FileError("The temporary folder \"" + path + "\" is a link, which another user may have planted."
                        + remedy);
    }
    if (!S_ISDIR(info.st_mode)) {
        throw FileError("The temporary folder \"" + path + "\" is not a folder." + remedy);
    }
    if (info.st_uid != uid) {
        throw FileError("The temporary folder \"" + path + "\" belongs to another user (uid "
                        + std::to_string(info.st_uid) + ")." + remedy);
    }
    // Only group and other bits are taken away: 0755 becomes 0700, and 0700 is left alone.
    if ((info.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        throw FileError("Cannot make the temporary folder \"" + path + "\" private. " + SystemErrorText(errno));
    }
    return path;
}

std::string ProgramDir()
{
    const std::string overridden = EnvOrEmpty("WHUPLOAD_PROGRAM_DIR");
    if (!overridden.empty()) {
        return WithoutTrailingSeparator(overridden);
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        // If /proc/self/exe cannot be read, the working folder is used.
        return WithoutTrailingSeparator(std::filesystem::current_path(ec).string());
    }
    return exe.parent_path().string();
}

bool MatchesNameMask(const std::string& name, const std::string& mask)
{
    // FNM_NOESCAPE makes a backslash an ordinary character, and FNM_CASEFOLD ignores case.
    return ::fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

std::string RuntimeDir()
{
    return WithoutTrailingSeparator(EnvOrEmpty("XDG_RUNTIME_DIR"));
}

std::string CurrentUserKey()
{
    // The real user: the one who started the tool, whatever a set-user-id bit made of it.
    return std::to_string(::getuid());
}

// Trailing slashes are stripped from the folder, keeping a lone "/". Then the path must be longer
// than the folder plus "/" and start with it. With folder "/a/", "/a/b" is Below, "/ab" is
// Elsewhere, and "/a" is Itself.
PathPlace PlaceOf(const std::string& path, const std::string& folder)
{
    std::string below = folder;
    while (below.size() > 1 && below.back() == '/') {
        below.pop_back();
    }
    if (path == below) {
        return PathPlace::Itself;
    }
    if (below != "/") {
        below += '/';
    }
    return path.size() > below.size() && path.compare(0, below.size(), below) == 0 ? PathPlace::Below
                                                                                   : PathPlace::Elsewhere;
}

} // namespace wh::platform
