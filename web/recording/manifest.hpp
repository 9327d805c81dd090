// The reader of a native dataset's dataset.info: one key=value fact per
// line, the first being the format. Strict: a line it cannot classify or a
// key seen twice rejects the whole text, so a damaged or hand-edited
// manifest is never half-read. Failures are exceptions; nothing is kept.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orvexk7m {

// Keys to values as written after the first "=" (no trimming, no
// unescaping). Empty lines, lines of one carriage return and lines whose
// first byte is "#" are skipped; one trailing carriage return is removed.
// A line without "=", with an empty key, or repeating a key throws
// std::runtime_error "Invalid or duplicate dataset manifest field".
std::map<std::string, std::string> parseManifest(const std::string &text);

// The value of `key` as an unsigned 64-bit decimal number (digits only,
// leading zeros allowed). A missing key throws std::out_of_range ("map::at");
// anything else that is not such a number, or overflows, throws
// std::runtime_error "Invalid manifest number: <key>".
uint64_t manifestNumber(const std::map<std::string, std::string> &manifest, const std::string &key);

}  // namespace orvexk7m
