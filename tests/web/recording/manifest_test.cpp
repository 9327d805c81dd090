// The native dataset.info reader: what a line becomes, which texts are
// rejected whole, and the strict unsigned numbers.
#include "recording/manifest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

using Map = std::map<std::string, std::string>;

// Each line splits at its first "=", so "a=b=c" gives key "a" and value "b=c". One trailing
// carriage return is dropped, so "b\r\r" keeps one. Spaces are never trimmed, which makes " #x" a
// key, while a "#" in the first column starts a skipped line.
TEST(ManifestTest, LinesBecomeKeysAndValuesAsWritten) {
  const struct {
    const char *text;
    Map expected;
  } rows[] = {
      {"format=orvex-raw12-dataset-v1\ncomplete=1\n", {{"format", "orvex-raw12-dataset-v1"}, {"complete", "1"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"k=", {{"k", ""}}},
      {"a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"\r\n\n#x=y\na=1", {{"a", "1"}}},
      {"a=b\r\r\n", {{"a", "b\r"}}},
      {" k = v", {{" k ", " v"}}},
      {" #x=y", {{" #x", "y"}}},
      {"", {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(orvexk7m::parseManifest(row.text), row.expected);
  }
}

// A repeated key is refused even when both values agree, and good lines around a bad one do not
// save the text.
TEST(ManifestTest, ABadLineOrARepeatedKeyRejectsTheWholeText) {
  for (const char *text : {"=v\n", "novalue\n", "a=1\na=1\n", "a=1\na=2", "ok=1\nbad\nlater=2\n"}) {
    SCOPED_TRACE(text);
    try {
      orvexk7m::parseManifest(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "Invalid or duplicate dataset manifest field");
    }
  }
}

// The largest accepted value is 2^64 - 1, and one more is refused. Both have 20 digits, so a
// length check alone could not tell them apart. Leading zeros are allowed: "007" reads as 7.
TEST(ManifestTest, NumbersAreUnsignedDecimalDigitsWithoutOverflow) {
  const Map accepted = {{"a", "007"}, {"b", "0"}, {"max", "18446744073709551615"}};
  EXPECT_EQ(orvexk7m::manifestNumber(accepted, "a"), 7u);
  EXPECT_EQ(orvexk7m::manifestNumber(accepted, "b"), 0u);
  EXPECT_EQ(orvexk7m::manifestNumber(accepted, "max"), UINT64_MAX);
  for (const char *value : {"", "+1", "-1", "1.0", "0x10", " 1", "1 ", "18446744073709551616",
                            "99999999999999999999"}) {
    SCOPED_TRACE(value);
    try {
      orvexk7m::manifestNumber({{"period_ms", value}}, "period_ms");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "Invalid manifest number: period_ms");
    }
  }
  // A missing key surfaces as the out_of_range of map::at, not as the runtime_error used for a
  // malformed value, so a handler for runtime_error alone does not catch it.
  try {
    orvexk7m::manifestNumber({}, "absent");
    ADD_FAILURE() << "accepted";
  } catch (const std::out_of_range &e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
}

}  // namespace
