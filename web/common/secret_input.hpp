// Standard input that may hold a secret (the correction-service password):
// read straight into one buffer reserved up front, so no copy is left behind
// by a reallocation, and wiped when done; and a wipe of every string inside a
// parsed JSON value.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace orvex_web {

// Like web::readFd: everything up to end of file, at most `limit` bytes
// (400 "Response/file too large" beyond), a read interrupted by a signal is
// repeated, other read errors throw std::system_error.
std::string readSecretFd(int fd, size_t limit);

// Overwrites the characters of `text` with zeros (its length is kept).
void wipe(std::string &text);
// Overwrites every string inside `value`, member names excepted.
void wipeStrings(nlohmann::json &value);

}  // namespace orvex_web
