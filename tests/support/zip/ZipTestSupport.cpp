/*
 * Test helpers that judge an archive only through an outside reader and writer, and that read or
 * set file metadata for comparisons. InspectArchive and MakeArchive both run zip_inspect.py under
 * Python. The first uses the "dump" command and parses its output as JSON. The second uses "make"
 * and passes the member list as a single JSON argument. MemberNames then reads the "members" array
 * of an inspection. Every path handed to the script goes through HostPath first, and the metadata
 * helpers work through std::filesystem.
 */
#include "ZipTestSupport.h"

#include "common/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace wh::test {
namespace {

namespace fs = std::filesystem;

// WH_SOURCE_DIR is a macro fixed at build time, so the script is found from the source tree
// wherever the tests run.
const std::string kScript = std::string(WH_SOURCE_DIR) + "/tests/support/zip/zip_inspect.py";
#ifdef _WIN32
const std::string kPython = "/usr/bin/python3"; // the machine's own, a Linux program under Wine
#else
const std::string kPython = "python3";
#endif

} // namespace

json::Value InspectArchive(const std::string& archivePath)
{
    std::string output;
    const int code = RunCommand({ kPython, HostPath(kScript), "dump", HostPath(archivePath) }, &output);
    // A nonzero exit means the script, and so Python's zipfile, could not read the archive; the
    // exit code goes into the message.
    if (code != 0) {
        throw std::runtime_error("python3 zipfile cannot read " + archivePath + " (exit " + std::to_string(code) + ")");
    }
    auto value = json::Parse(output);
    // Output that does not parse as JSON is put into the message whole, so whatever the script
    // printed shows in the failed test.
    if (!value) {
        throw std::runtime_error("unreadable inspection of " + archivePath + ": " + output);
    }
    return *value;
}

void MakeArchive(const std::string& archivePath, const json::Value& members)
{
    // Members copied from a file name it as the script sees it.
    json::Value hostMembers = members;
    // The copy leaves the caller's list untouched; only members with a "file" key have a path
    // rewritten, and all others pass unchanged.
    for (auto& member : hostMembers) {
        if (member.contains("file")) {
            member["file"] = HostPath(member["file"].get<std::string>());
        }
    }
    if (RunCommand({ kPython, HostPath(kScript), "make", HostPath(archivePath), hostMembers.dump() }) != 0) {
        throw std::runtime_error("python3 zipfile cannot write " + archivePath);
    }
}

std::vector<std::string> MemberNames(const json::Value& inspected)
{
    std::vector<std::string> names;
    for (const auto& member : inspected["members"]) {
        names.push_back(member["name"].get<std::string>());
    }
    return names;
}

void SetMode(const std::string& path, mode_t mode)
{
    std::error_code error;
    // With replace, exactly the given bits are set and any bit not in mode is cleared; the
    // error_code overload lets the thrown message carry the path.
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace, error);
    if (error) {
        throw std::runtime_error("cannot set the permissions of " + path + ": " + error.message());
    }
}

mode_t ModeOf(const std::string& path)
{
    std::error_code error;
    // symlink_status reads a link's own mode rather than its target's; a missing path gives 0
    // instead of an error.
    const fs::file_status status = fs::symlink_status(path, error);
    if (error) {
        return 0;
    }
    // mask keeps the permission, set-uid, set-gid and sticky bits and drops nothing else the tests
    // compare.
    return static_cast<mode_t>(status.permissions() & fs::perms::mask);
}

mode_t Comparable(mode_t mode)
{
#ifdef _WIN32
    return mode & 0200;
#else
    return mode;
#endif
}

std::int64_t ModifiedTime(const std::string& path)
{
    // to_sys moves file_clock time onto the system clock before counting, and duration_cast drops
    // any fraction of a second.
    const auto time = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

void SetModifiedTime(const std::string& path, std::int64_t seconds)
{
    const std::chrono::sys_seconds time { std::chrono::seconds(seconds) };
    // from_sys turns whole system-clock seconds back into file_clock time for the filesystem call;
    // a failure throws filesystem_error.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(time));
}

std::vector<std::string> ListTree(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string relative = fs::relative(entry.path(), folder).generic_string(); // "/" on Windows too
        // is_directory follows links, so a link to a folder would also count. The iterator does
        // not descend into linked folders by default, and this check keeps such a link listed
        // without the "/".
        if (entry.is_directory() && !entry.is_symlink()) {
            relative += "/";
        }
        entries.push_back(relative);
    }
    // The iteration order depends on the filesystem, so sorting is what makes two listings
    // comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace wh::test
