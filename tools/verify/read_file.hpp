// Reads a small file whole, refusing anything but a regular file reached
// without a final symbolic link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace orvex_web::web {

// The content of the regular file at `path`, at most `limit` bytes. Throws
// std::system_error "file operation failed" when it cannot be opened (a final
// symbolic link included), std::runtime_error "Not a regular file", and
// HttpError 400 "Response/file too large" past `limit`.
std::string readFile(const std::filesystem::path &path, size_t limit);

// Throws std::system_error "file operation failed" unless `path` names a
// directory reached without a final symbolic link.
void requireDirectory(const std::filesystem::path &path);

}  // namespace orvex_web::web
