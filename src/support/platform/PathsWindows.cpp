#include "support/platform/Paths.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <shlobj.h>
#include <string>
#include <vector>

#include "support/Errors.h"
#include "support/platform/Files.h"
#include "support/platform/WindowsText.h"

#include <sddl.h> // after <windows.h>, whose types it takes for granted

namespace wh::platform {
namespace {

using windows::Utf8;
using windows::Wide;

// Environment values in UTF-8 (the narrow getenv gives them in the ANSI code page).
std::string EnvOrEmpty(const char* name)
{
    const wchar_t* value = ::_wgetenv(Wide(name).c_str());
    return value ? Utf8(value) : std::string();
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

std::string WithoutTrailingSeparator(std::string path)
{
    // "C:\" keeps its separator: without it, it names the drive's current folder.
    while (path.size() > 1 && IsSeparator(path.back()) && !(path.size() == 3 && path[1] == ':')) {
        path.pop_back();
    }
    return path;
}

// "C:\x", "C:/x" or "\\server\share\x": relative ones (and "\x", relative to the current drive)
// would put files wherever the tool was started.
bool IsAbsolute(const std::string& path)
{
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':'
        && IsSeparator(path[2])) {
        return true;
    }
    return path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

std::string KnownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    std::string result;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) {
        result = Utf8(path);
    }
    ::CoTaskMemFree(path);
    return result;
}

} // namespace

std::string LocalDataDir()
{
    // XDG_DATA_HOME, where set to an absolute folder, stands in for the folder as on Linux (tests and
    // portable installs); otherwise the user's local application data.
    const std::string overridden = WithoutTrailingSeparator(EnvOrEmpty("XDG_DATA_HOME"));
    if (IsAbsolute(overridden)) {
        return overridden;
    }
    return WithoutTrailingSeparator(KnownFolder(FOLDERID_LocalAppData));
}

std::string TempDirPath()
{
    // TMPDIR is not asked: under Wine it is the Linux side's (a Unix folder that Wine itself uses).
    // GetTempPathW gives the user's own temporary folder (TMP, TEMP, else the profile's).
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1) {
        return {};
    }
    return WithoutTrailingSeparator(Utf8(std::wstring(buffer, length)));
}

std::string TempDir()
{
    const std::string path = TempDirPath();
    if (path.empty()) {
        throw FileError("Cannot find the temporary folder. Set TMP to a folder of your own.");
    }
    if (!DirectoryExists(path) && !MakeFolder(path) && errno != EEXIST) {
        throw FileError("Cannot create the temporary folder \"" + path + "\". " + SystemErrorText(errno)
                        + " Set TMP to a folder of your own.");
    }
    return path;
}

std::string UserTempDir(const std::string& parent, unsigned uid)
{
    // The temporary folder of a Windows account is private to it already; the folder below it is
    // made and checked as on Linux, less the owner and mode checks that have no meaning here.
    const std::string path = JoinPath(parent, "whupload-" + std::to_string(uid));
    const std::string remedy = " Remove it, or set TMP to a folder of your own.";
    if (!MakeFolder(path) && errno != EEXIST) {
        throw FileError("Cannot create the temporary folder \"" + path + "\". " + SystemErrorText(errno)
                        + " Set TMP to a folder of your own.");
    }
    switch (KindOf(path, false)) {
    case EntryKind::Folder:
        return path;
    case EntryKind::Link:
        throw FileError("The temporary folder \"" + path + "\" is a link, which another user may have planted."
                        + remedy);
    default:
        throw FileError("The temporary folder \"" + path + "\" is not a folder." + remedy);
    }
}

std::string ProgramDir()
{
    const std::string overridden = EnvOrEmpty("WHUPLOAD_PROGRAM_DIR");
    if (!overridden.empty()) {
        return WithoutTrailingSeparator(overridden);
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    const std::string exe = Utf8(buffer);
    const std::size_t slash = exe.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : WithoutTrailingSeparator(exe.substr(0, slash + 1));
}

bool MatchesNameMask(const std::string& name, const std::string& mask)
{
    // Back-tracking over the last "*" only: enough for masks, linear in practice.
    std::size_t n = 0;
    std::size_t m = 0;
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || (mask[m] != '*' && same(mask[m], name[n])))) {
            ++n;
            ++m;
        } else if (m < mask.size() && mask[m] == '*') {
            star = m++;
            resume = n;
        } else if (star != std::string::npos) {
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') {
        ++m;
    }
    return m == mask.size();
}

std::string RuntimeDir()
{
    return {}; // the single-instance lock and socket are Qt's own on Windows
}

std::string CurrentUserKey()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::string key;
    LPWSTR text = nullptr;
    if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)
        && ::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        key = Utf8(text);
        ::LocalFree(text);
    }
    ::CloseHandle(token);
    return key;
}

PathPlace PlaceOf(const std::string& path, const std::string& folder)
{
    // Compared as the file system compares names: one separator, letters without case (the wide
    // letters, so that "Ä" and "ä" are one).
    const auto comparable = [](const std::string& text) {
        std::wstring wide = Wide(text);
        for (wchar_t& c : wide) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        if (!wide.empty()) {
            ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
        }
        return wide;
    };
    const std::wstring whole = comparable(path);
    std::wstring below = comparable(folder);
    if (below.empty()) {
        return PathPlace::Elsewhere;
    }
    while (below.size() > 3 && below.back() == L'\\') { // "C:\" keeps its separator
        below.pop_back();
    }
    if (whole == below || (whole.size() + 1 == below.size() && below.back() == L'\\' && below.starts_with(whole))) {
        return PathPlace::Itself;
    }
    if (below.back() != L'\\') {
        below += L'\\';
    }
    return whole.size() > below.size() && whole.starts_with(below) ? PathPlace::Below : PathPlace::Elsewhere;
}

} // namespace wh::platform
