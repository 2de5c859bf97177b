#pragma once

#include <string>
#include <string_view>

// The user's folders and the paths below them, one interface for both systems. Paths are UTF-8 on
// both; where a routine asks the system, each half below says what it asks (PathsPosix.cpp and
// PathsWindows.cpp); the routines without a note are the same on both (Paths.cpp).
namespace wh::platform {

// The per-user data folder, never with a trailing separator. Empty when none is known at all.
// Linux: $XDG_DATA_HOME, else ~/.local/share, where the home folder is $HOME or, without it, the
// one the password database gives. Relative values are ignored, so the tool's tree never lands in
// the working folder.
// Windows: XDG_DATA_HOME when it is an absolute folder (tests, portable installs), else the
// user's local application data (SHGetKnownFolderPath(FOLDERID_LocalAppData)).
std::string LocalDataDir();

// The user's temporary-files folder, never with a trailing separator, made when missing. Raises a
// FileError that names the variable to set when it cannot be made or is not safely the user's.
// Linux: $TMPDIR when set, else a folder of the user's own below /tmp (see UserTempDir).
// Windows: GetTempPathW, which takes TMP, else TEMP, else the profile's folder (TMPDIR is not
// asked: under Wine it is the Linux side's).
std::string TempDir();

// The folder TempDir gives, without making or checking it. Windows: empty when the system names
// none.
std::string TempDirPath();

// The folder `parent`/whupload-<uid>, made when missing; a link or a file in its place is refused
// with a FileError that says what to do.
// Linux: made with mode 0700, tightened to 0700 when it is the user's own. /tmp is shared by every
// user of the machine, so a folder there that belongs to someone else is refused too.
// Windows: the account's temporary folder is private to it already; no owner or mode checks.
std::string UserTempDir(const std::string& parent, unsigned uid);

// The folder of the running program file; WHUPLOAD_PROGRAM_DIR overrides it (tests, packaging).
// Linux: the folder of /proc/self/exe, else the working folder. Windows: the folder of
// GetModuleFileNameW; empty when the system cannot tell.
std::string ProgramDir();

// The folder that holds the single-instance lock and socket, or empty text when there is none
// and the temporary folder serves instead.
// Linux: $XDG_RUNTIME_DIR when set. Windows: always empty (the session has no such folder).
std::string RuntimeDir();

// A text that tells the user this process runs for from every other user of the machine, for
// names that all users share (the temporary folder of a machine without XDG_RUNTIME_DIR).
// Linux: the real user id in decimal. Windows: the account's security identifier ("S-1-5-21-...");
// empty when the process token cannot be read.
std::string CurrentUserKey();

// Joins a folder and a name with one separator (no doubled separator when the folder ends in one).
// The separator added is "/" on both; Windows also takes a "\" the folder ends in as one.
std::string JoinPath(std::string_view folder, std::string_view name);

// The path of the entry of `folder` whose name equals `name` without regard to case; the exact
// spelling wins when both exist. When none matches, folder + "/" + name as given.
// Windows: the file system finds the name without regard to case itself; the name comes back as
// it is stored.
std::string ResolveNoCase(std::string_view folder, std::string_view name);

// Resolves every component of a relative path (with "/" or "\" separators) below `base`
// without regard to case, as the Windows file system would.
std::string ResolvePathNoCase(std::string_view base, std::string_view relative);

// Whether a file name matches a mask of the shell ("*" any run, "?" one character) without regard
// to case, as Windows matches names. A backslash is an ordinary character.
// Linux: fnmatch(3), which also knows "[...]". Windows: "*" and "?" only, letters beyond ASCII
// compared as they are.
bool MatchesNameMask(const std::string& name, const std::string& mask);

// Where a resolved path (see RealPath) lies against a resolved folder: the folder itself, below it,
// or elsewhere. Linux: "/" is the separator and letters compare exactly. Windows: "\\" and "/" are
// one separator and letters compare without regard to case (CharUpperBuffW), as the file system
// names them.
enum class PathPlace { Itself, Below, Elsewhere };
PathPlace PlaceOf(const std::string& path, const std::string& folder);

bool FileExists(const std::string& path); // a regular file (or a link to one)
bool DirectoryExists(const std::string& path); // a folder (or a link to one)

} // namespace wh::platform
