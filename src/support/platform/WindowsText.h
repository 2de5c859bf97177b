#pragma once

// Windows only: the boundary between the UTF-8 paths of the program and the wide calls of the
// system, and the system's error codes as errno values (so that messages read alike on both).
#include <string>
#include <windows.h>

namespace wh::platform::windows {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
// The errno value that tells the same as a GetLastError() code.
int ErrnoOf(DWORD error);
// The name of the entry at `path` as the file system stores it (its letter case); empty when
// there is none.
std::string StoredName(const std::string& path);
// Sets errno from GetLastError() and returns false, for `return Failed();`.
bool Failed();

} // namespace wh::platform::windows
