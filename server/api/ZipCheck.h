#pragma once

#include <cstddef>
#include <string>

namespace wh::server {

// A classic ZIP archive whose every byte is accounted for: the end record, a central directory
// right before it, and for each of its entries a local header with the member's data, one after
// the other from the first byte on. A file that merely starts and ends like an archive is none.
// `size` is the file's size in bytes. Claim archives and auxiliary files are checked so.
bool LooksLikeZip(const std::string& path, std::size_t size);

} // namespace wh::server
