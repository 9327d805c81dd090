// The numeric text-field parser; see agent_text.h. Refusals are reported as
// false, never logged.
#include "base/agent_text.h"

#include <cerrno>
#include <cstdlib>

int agent_text_hex_digit(char c, agent_hex_case letters) {
  if (c >= '0' && c <= '9') return c - '0';
  // Lower case counts only under the any rule; with upper, 'b' falls through to -1.
  if (letters == agent_hex_case::any && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool agent_text_hex_field(const char *p, size_t width, uint64_t *out, agent_hex_case letters) {
  // Sixteen digits fill 64 bits; one more would shift the first digit out.
  if (width > 16) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    const int h = agent_text_hex_digit(p[i], letters);
    if (h < 0) return false;
    // Each digit moves the earlier ones up four bits: "1F" gives 1, then 31.
    v = (v << 4) | static_cast<uint64_t>(h);
  }
  *out = v;
  return true;
}

bool agent_text_hex_field32(const char *p, size_t width, uint32_t *out, agent_hex_case letters) {
  uint64_t v = 0;
  // At most eight digits, so the narrowing below loses nothing.
  if (width > 8 || !agent_text_hex_field(p, width, &v, letters)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool agent_text_hex_bytes(const char *p, size_t count, uint8_t *out) {
  for (size_t i = 0; i < count; ++i) {
    // Both characters of a pair are read before either is judged. "3A" gives 3 and 10, stored as
    // 58.
    const int hi = agent_text_hex_digit(p[2 * i]), lo = agent_text_hex_digit(p[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool agent_text_decimal_field(const char *p, size_t n, uint64_t *out) {
  if (n == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    const auto d = static_cast<uint64_t>(p[i] - '0');
    // Tested before multiplying, because the product could wrap unnoticed. After
    // 1844674407370955161 a final 5 just fits, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool agent_text_number(const char *text, uint64_t min, uint64_t max, uint64_t *out) {
  // strtoull alone would also take leading blanks and signs; the text must be
  // the number itself.
  if (text == nullptr || out == nullptr || text[0] < '0' || text[0] > '9') return false;
  const int saved = errno;
  // strtoull reports overflow only through errno, so it starts from 0; the caller's value is put
  // back afterwards.
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  // Base 0 picks the notation from the prefix. "08" is refused, since octal parsing stops at the
  // 8.
  const bool ok = errno == 0 && end != text && *end == '\0' && v >= min && v <= max;
  errno = saved;
  if (!ok) return false;
  *out = v;
  return true;
}

long long agent_text_leading_decimal(const char *text) { return std::strtoll(text, nullptr, 10); }
