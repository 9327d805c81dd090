// The text-field parser, one table of accepted and refused fields per rule.
#include "base/agent_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Checks the helpers that turn text into numbers, chiefly with tables whose rows run through one
// loop comparing the returned flag and the output. In the strict tables (hex, decimal, C notation)
// the output is preloaded with a marker value, so a row with ok false also shows that a refused
// field leaves the caller's variable alone. Those parsers reject signs, blanks and trailing
// characters, while the last test pins a lenient one that stops at the first character it cannot
// use and saturates on overflow. The value column is read only when ok is true.
struct field_case {
  const char *text;
  bool ok;
  uint64_t value;
};

TEST(AgentText, HexFieldsAnyCase) {
  const field_case cases[] = {
      {"00", true, 0},           {"7f", true, 0x7F},       {"A0", true, 0xA0},
      {"ffffffff", true, 0xFFFFFFFF}, {"0123456789abcdef", true, 0x0123456789ABCDEFull},
      {"FFFFFFFFFFFFFFFF", true, UINT64_MAX},
      {"0g", false, 0},          {" 1", false, 0},          {"+1", false, 0},
      {"1-", false, 0},          {"x1", false, 0},          {"1\n", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t v = 12345;
    EXPECT_EQ(agent_text_hex_field(c.text, std::strlen(c.text), &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 12345u);  // untouched on refusal
  }
  // Only `width` characters are read: what follows does not matter.
  uint64_t v = 0;
  EXPECT_TRUE(agent_text_hex_field("12zz", 2, &v));
  EXPECT_EQ(v, 0x12u);
  // Seventeen zeros have the value 0 and are still refused: the limit is on the width, 16 digits
  // of 4 bits for 64 bits, not on the value.
  EXPECT_FALSE(agent_text_hex_field("00000000000000000", 17, &v));
  uint32_t v32 = 0;
  EXPECT_TRUE(agent_text_hex_field32("DEADbeef", 8, &v32));
  EXPECT_EQ(v32, 0xDEADBEEFu);
  // The same width rule for 32 bits: eight digits fit, nine do not, even when they are zeros.
  EXPECT_FALSE(agent_text_hex_field32("000000000", 9, &v32));
}

TEST(AgentText, HexFieldsUpperCaseOnly) {
  const field_case cases[] = {
      {"09AF", true, 0x09AF}, {"FFFF", true, 0xFFFF}, {"09af", false, 0}, {"0a00", false, 0},
      {"G000", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t v = 7;
    // The width is fixed at 4, so a row needs at least four characters. In "0a00" a single
    // lower-case digit is enough for a refusal.
    EXPECT_EQ(agent_text_hex_field32(c.text, 4, &v, agent_hex_case::upper), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 7u);
  }
  EXPECT_EQ(agent_text_hex_digit('f', agent_hex_case::upper), -1);
  EXPECT_EQ(agent_text_hex_digit('F', agent_hex_case::upper), 15);
  EXPECT_EQ(agent_text_hex_digit('f'), 15);
  EXPECT_EQ(agent_text_hex_digit('9'), 9);
  // These four characters are the ASCII neighbours of the digit ranges: '/' comes before '0', ':'
  // after '9', '@' before 'A' and 'G' after 'F'. They catch a range comparison that is off by one.
  EXPECT_EQ(agent_text_hex_digit('/'), -1);
  EXPECT_EQ(agent_text_hex_digit(':'), -1);
  EXPECT_EQ(agent_text_hex_digit('@'), -1);
  EXPECT_EQ(agent_text_hex_digit('G'), -1);
}

TEST(AgentText, HexBytes) {
  uint8_t out[4] = {};
  // The count is in bytes, so 4 reads eight characters, two per byte with the high half first:
  // "7a" becomes 0x7A.
  ASSERT_TRUE(agent_text_hex_bytes("00fF7a80", 4, out));
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x7A);
  EXPECT_EQ(out[3], 0x80);
  // Only the result is checked, so the contents of out after a refusal are not fixed by this test.
  EXPECT_FALSE(agent_text_hex_bytes("00fF7a8g", 4, out));
  EXPECT_FALSE(agent_text_hex_bytes("0 ", 1, out));
  EXPECT_TRUE(agent_text_hex_bytes("", 0, out));
}

TEST(AgentText, DecimalFields) {
  const field_case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x1", false, 0},
      {"12a", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t v = 99;
    EXPECT_EQ(agent_text_decimal_field(c.text, std::strlen(c.text), &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 99u);
  }
}

TEST(AgentText, WholeNumbersInCNotation) {
  struct number_case {
    const char *text;
    // Both bounds are inclusive: with 0 to 100 the text "100" passes and "101" fails, and "4"
    // fails against a minimum of 5.
    uint64_t min, max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"42", 0, 100, true, 42},
      {"0x1f", 0, 100, true, 31},
      {"0X1F", 0, 100, true, 31},
      {"017", 0, 100, true, 15},  // octal, as C reads it
      {"0", 0, 100, true, 0},
      {"100", 0, 100, true, 100},
      {"101", 0, 100, false, 0},
      {"4", 5, 100, false, 0},
      {"08", 0, 100, false, 0},  // not octal, and not the whole text
      {"0x", 0, 100, false, 0},
      {"0xg", 0, 100, false, 0},
      {"", 0, 100, false, 0},
      {" 4", 0, 100, false, 0},
      {"+4", 0, 100, false, 0},
      {"-4", 0, 100, false, 0},
      {"4 ", 0, 100, false, 0},
      {"4k", 0, 100, false, 0},
      {"18446744073709551616", 0, UINT64_MAX, false, 0},
      {"18446744073709551615", 0, UINT64_MAX, true, UINT64_MAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t v = 77;
    // A non-zero start value shows up both a parser that clears errno and one that leaves ERANGE
    // behind on the overflow row.
    errno = 5;
    EXPECT_EQ(agent_text_number(c.text, c.min, c.max, &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 77u);
    EXPECT_EQ(errno, 5);  // left as it was
  }
  uint64_t v = 0;
  EXPECT_FALSE(agent_text_number(nullptr, 0, 1, &v));
}

TEST(AgentText, LeadingDecimalIsLenient) {
  struct leading_case {
    const char *text;
    long long value;
  } cases[] = {
      {"42", 42},   {"  -7", -7},          {"+9x", 9},   {"12abc", 12},
      {"abc", 0},   {"", 0},               {"0x10", 0},  {"-0", 0},
      {"99999999999999999999", LLONG_MAX}, {"-99999999999999999999", LLONG_MIN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Reading stops at the first unusable character, so "0x10" gives 0 and "12abc" gives 12.
    // Values beyond the range stick at LLONG_MAX or LLONG_MIN.
    EXPECT_EQ(agent_text_leading_decimal(c.text), c.value);
  }
}

}  // namespace
