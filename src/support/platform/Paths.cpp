/*
 * Path helpers shared by both systems: joining with exactly one separator, and finding entries by
 * name without regard to case. ResolvePathNoCase splits a relative path into components and passes
 * each through ResolveNoCase, so every step starts from the folder the previous step resolved.
 * ResolveNoCase checks the exact spelling first and lists the folder only when that name is
 * missing.
 */
#include "support/platform/Paths.h"

#include <vector>

#include "support/platform/Files.h"
#ifdef _WIN32
#include "support/platform/WindowsText.h"
#endif
#include "support/text/StringUtil.h"

namespace wh::platform {
namespace {

bool IsSeparator(char c)
{
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

} // namespace

std::string JoinPath(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    if (!path.empty() && !IsSeparator(path.back())) {
        path.push_back('/');
    }
    // Leading separators are dropped only when there is a folder: JoinPath("a/", "/b") gives
    // "a/b", while JoinPath("", "/b") keeps "/b".
    while (!name.empty() && IsSeparator(name.front()) && !path.empty()) {
        name.remove_prefix(1);
    }
    path.append(name);
    return path;
}

std::string ResolveNoCase(std::string_view folder, std::string_view name)
{
    const std::string exact = JoinPath(folder, name);
    if (KindOf(exact, false) != EntryKind::Missing) {
#ifdef _WIN32
        // The file system found it without regard to case: take the name as it is stored, as the
        // lookup below would on Linux.
        const std::string stored = windows::StoredName(exact);
        if (!stored.empty()) {
            return JoinPath(folder, stored);
        }
#endif
        return exact;
    }
    std::vector<std::string> names;
    // If the folder cannot be listed, the exact spelling is returned.
    if (!ListFolder(folder.empty() ? std::string(".") : std::string(folder), names)) {
        return exact;
    }
    // The first case-blind match in listing order wins.
    for (const std::string& entry : names) {
        if (text::EqualsIgnoreCase(entry, name)) {
            return JoinPath(folder, entry);
        }
    }
    return exact;
}

std::string ResolvePathNoCase(std::string_view base, std::string_view relative)
{
    std::string current(base);
    std::string piece;
    auto flush = [&] {
        if (!piece.empty()) {
            current = ResolveNoCase(current, piece);
            piece.clear();
        }
    };
    // Both separators split the path on every system. Doubled separators leave an empty piece,
    // which flush skips.
    for (char c : relative) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            piece.push_back(c);
        }
    }
    flush();
    return current;
}

bool FileExists(const std::string& path)
{
    return KindOf(path) == EntryKind::File;
}

bool DirectoryExists(const std::string& path)
{
    return KindOf(path) == EntryKind::Folder;
}

} // namespace wh::platform
