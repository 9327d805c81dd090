/*
 * Splits a key=value text into a map and reads single values out of it as unsigned 64-bit numbers.
 */
#include "recording/manifest.hpp"

#include <stdexcept>

namespace orvexk7m {

std::map<std::string, std::string> parseManifest(const std::string &text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its line feed.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" splits, so "a=b=c" gives key a with value b=c.
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0 ||
        !out.emplace(line.substr(0, equals), line.substr(equals + 1)).second) {
      throw std::runtime_error("Invalid or duplicate dataset manifest field");
    }
  }
  return out;
}

uint64_t manifestNumber(const std::map<std::string, std::string> &manifest, const std::string &key) {
  const std::string &value = manifest.at(key);
  const auto invalid = [&] { return std::runtime_error("Invalid manifest number: " + key); };
  if (value.empty()) throw invalid();
  uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') throw invalid();
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps: at 1844674407370955161 a digit 5 still gives
    // the largest value, 18446744073709551615, while a 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) throw invalid();
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace orvexk7m
