/*
 * Gives each TempTree its own temporary folder, writes files and folders under it by relative
 * UTF-8 path, and deletes it all on destruction. ScopedEnv sets or removes an environment variable
 * for its lifetime and then restores the earlier state.
 */
#include "common/TempTree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/platform/Files.h"
#include "support/platform/Paths.h"

namespace fs = std::filesystem;

namespace wh::test {
namespace {

std::string Utf8Of(const fs::path& path)
{
    // The u8string is copied byte for byte into std::string, which keeps UTF-8 without a locale
    // conversion.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The environment in UTF-8 on both systems (on Windows through the wide environment).
const char* GetEnv(const std::string& name, std::string& value)
{
#ifdef _WIN32
    const wchar_t* found = ::_wgetenv(platform::FsPath(name).c_str());
    if (!found) {
        return nullptr;
    }
    value = Utf8Of(fs::path(found));
    return value.c_str();
#else
    const char* found = std::getenv(name.c_str());
    if (found) {
        value = found;
    }
    return found;
#endif
}

// A null value removes the variable; on Windows this goes through _wputenv_s with an empty value.
void SetEnv(const std::string& name, const std::string* value)
{
#ifdef _WIN32
    ::_wputenv_s(platform::FsPath(name).c_str(), value ? platform::FsPath(*value).c_str() : L"");
#else
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

} // namespace

TempTree::TempTree()
{
    // MakeUniqueFolder replaces the XXXXXX, leaving pattern naming the created folder.
    std::string pattern = platform::JoinPath(Utf8Of(fs::temp_directory_path()), "whtest-XXXXXX");
    if (!platform::MakeUniqueFolder(pattern)) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    m_root = pattern;
}

TempTree::~TempTree()
{
    std::error_code ec;
    // Read-only files and folders left by a test must not keep the tree alive.
    for (auto it = fs::recursive_directory_iterator(platform::FsPath(m_root), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Permissions are added, not replaced; a failed step only ends the loop, and remove_all
        // runs regardless.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(platform::FsPath(m_root), ec);
}

std::string TempTree::Path(const std::string& relative) const
{
    return Utf8Of(platform::FsPath(m_root) / platform::FsPath(relative));
}

std::string TempTree::Write(const std::string& relative, const std::string& bytes) const
{
    const fs::path path = platform::FsPath(m_root) / platform::FsPath(relative);
    // Missing parent folders are made first; without an error_code, a failure there throws.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Because the check comes once after writing, it catches a file that failed to open as well as
    // a short write.
    if (!out) {
        throw std::runtime_error("cannot write " + Utf8Of(path));
    }
    return Utf8Of(path);
}

std::string TempTree::MakeDir(const std::string& relative) const
{
    const fs::path path = platform::FsPath(m_root) / platform::FsPath(relative);
    fs::create_directories(path);
    return Utf8Of(path);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(platform::FsPath(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::size_t CountOf(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    // Searching resumes past each match, so matches never overlap: "aaaa" counts "aa" twice.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// The old value is read in the initializer list, before SetEnv changes it, so the destructor can
// restore it or remove a variable that did not exist.
ScopedEnv::ScopedEnv(const std::string& name, const std::string& value)
    : m_name(name)
    , m_hadPrevious(GetEnv(name, m_previous) != nullptr)
{
    SetEnv(name, &value);
}

ScopedEnv::ScopedEnv(const std::string& name)
    : m_name(name)
    , m_hadPrevious(GetEnv(name, m_previous) != nullptr)
{
    SetEnv(name, nullptr);
}

ScopedEnv::~ScopedEnv()
{
    SetEnv(m_name, m_hadPrevious ? &m_previous : nullptr);
}

} // namespace wh::test
