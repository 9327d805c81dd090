// IQ black level: the document's paths and their error texts as a table,
// the file-size limit, the flat fallback, and interpolation by analog gain.
#include "camera/iq_black_level.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

const char *kIso = "[50,100,200,400,800,1600,3200,6400,12800,25600,51200,102400,204800]";

// One dyn object with the four IQ values (16 × the 8-bit level).
std::string dyn(int r, int gr, int gb, int b) {
  char buf[200];
  std::snprintf(buf, sizeof(buf),
                "{\"obcPreTnr\":{\"hw_blcC_obR_val\":%d,\"hw_blcC_obGr_val\":%d,"
                "\"hw_blcC_obGb_val\":%d,\"hw_blcC_obB_val\":%d}}",
                r, gr, gb, b);
  return buf;
}

std::string auto_dyn() {
  std::string s = "[";
  for (int i = 0; i < 13; ++i) {
    if (i) s += ",";
    s += dyn(16 * (10 + i), 16 * (10 + i), 16 * (10 + i), 16 * (20 + 2 * i));
  }
  return s + "]";
}

std::string doc(const std::string &iso, const std::string &blc) {
  return "{\"sensor_calib\":{\"iso_list\":" + iso +
         "},\"main_scene\":[{\"name\":\"night\"},{\"name\":\"normal\",\"sub_scene\":["
         "{\"name\":\"day\",\"scene_isp39\":{\"blc\":" +
         blc + "}}]}]}";
}

std::string blc(const std::string &en, const std::string &bypass, const std::string &mode,
                const std::string &table) {
  return "{\"en\":" + en + ",\"bypass\":" + bypass + ",\"opMode\":\"" + mode + "\"," + table +
         "}";
}

std::string manual(const std::string &dyn_object) {
  return blc("true", "false", "RK_AIQ_OP_MODE_MANUAL", "\"stMan\":{\"dyn\":" + dyn_object + "}");
}

bool parse(const std::string &text, orvex_black_level_table *t, std::string *error) {
  char buf[160] = "untouched";
  bool ok = orvex_black_level_parse(t, text.data(), text.size(), buf, sizeof(buf));
  *error = buf;
  return ok;
}

void expect_defaults(const orvex_black_level_table &t) {
  EXPECT_EQ(t.iso[0], 50.0);
  EXPECT_EQ(t.iso[12], 204800.0);
  for (const auto &row : t.level) {
    for (double l : row) EXPECT_EQ(l, 13.0);
  }
}

TEST(IqBlackLevel, EveryRefusalHasItsText) {
  const std::string good_blc = manual(dyn(64, 64, 64, 64));
  struct Case {
    std::string text;
    const char *error;
  } cases[] = {
      {"{\"a\":", "invalid IQ JSON"},
      {doc(kIso, good_blc) + " x", "invalid IQ JSON"},
      {"[1,2]", "missing 13-point sensor ISO axis"},
      {doc("[50,100,200,400,800,1600,3200,6400,12800,25600,51200,102400]", good_blc),
       "missing 13-point sensor ISO axis"},
      {doc("[50,\"100\",200,400,800,1600,3200,6400,12800,25600,51200,102400,204800]", good_blc),
       "invalid ISO value"},
      {doc("[50,100,100,400,800,1600,3200,6400,12800,25600,51200,102400,204800]", good_blc),
       "ISO axis is not positive/increasing"},
      {doc("[0,100,200,400,800,1600,3200,6400,12800,25600,51200,102400,204800]", good_blc),
       "ISO axis is not positive/increasing"},
      {"{\"sensor_calib\":{\"iso_list\":" + std::string(kIso) +
           "},\"main_scene\":[{\"name\":\"normal\",\"sub_scene\":[{\"name\":\"night\"}]}]}",
       "missing normal/day ISP39 BLC"},
      {doc(kIso, blc("2", "false", "RK_AIQ_OP_MODE_MANUAL", "\"stMan\":{\"dyn\":{}}")),
       "invalid BLC enable/bypass"},
      {doc(kIso, blc("true", "\"no\"", "RK_AIQ_OP_MODE_MANUAL", "\"stMan\":{\"dyn\":{}}")),
       "invalid BLC enable/bypass"},
      {doc(kIso, blc("1", "0", "RK_AIQ_OP_MODE_SEMI", "\"stMan\":{\"dyn\":{}}")),
       "invalid BLC mode"},
      {doc(kIso, blc("1", "0", "RK_AIQ_OP_MODE_AUTO", "\"stAuto\":{\"dyn\":[" +
                                                          dyn(1, 1, 1, 1) + "]}")),
       "invalid BLC table"},
      {doc(kIso, blc("1", "0", "RK_AIQ_OP_MODE_MANUAL", "\"stAuto\":{\"dyn\":{}}")),
       "invalid BLC table"},
      {doc(kIso, manual("{\"other\":1}")), "missing pre-TNR black level"},
      {doc(kIso, manual(dyn(64, 64, 4065, 64))), "invalid pre-TNR black level"},
      {doc(kIso, manual(dyn(64, 64, -1, 64))), "invalid pre-TNR black level"},
      {doc(kIso, manual("{\"obcPreTnr\":{\"hw_blcC_obR_val\":1}}")),
       "invalid pre-TNR black level"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    orvex_black_level_table t;
    std::string error;
    EXPECT_FALSE(parse(c.text, &t, &error));
    EXPECT_EQ(error, c.error);
    expect_defaults(t);
  }
  orvex_black_level_table t;
  char buf[160];
  EXPECT_FALSE(orvex_black_level_parse(&t, nullptr, 0, buf, sizeof(buf)));
  EXPECT_STREQ(buf, "missing IQ data");
}

TEST(IqBlackLevel, ManualAutoAndBypassTables) {
  orvex_black_level_table t;
  std::string error;
  // A manual table of 64 for R gives R level 4 at every ISO; a BOM may lead.
  ASSERT_TRUE(parse("\xEF\xBB\xBF" + doc(kIso, manual(dyn(64, 208, 208, 4064))) + "\n ", &t,
                    &error))
      << error;
  for (const auto &row : t.level) {
    EXPECT_EQ(row[0], 4.0);
    EXPECT_EQ(row[1], 13.0);
    EXPECT_EQ(row[3], 254.0);
  }
  ASSERT_TRUE(parse(doc(kIso, blc("1", "0", "RK_AIQ_OP_MODE_AUTO", "\"stAuto\":{\"dyn\":" +
                                                                        auto_dyn() + "}")),
                    &t, &error))
      << error;
  EXPECT_EQ(t.level[0][0], 10.0);
  EXPECT_EQ(t.level[12][3], 44.0);
  // Bypassed or disabled: every level 0.
  ASSERT_TRUE(parse(doc(kIso, blc("true", "true", "RK_AIQ_OP_MODE_MANUAL",
                                  "\"stMan\":{\"dyn\":" + dyn(64, 64, 64, 64) + "}")),
                    &t, &error));
  for (const auto &row : t.level) {
    for (double l : row) EXPECT_EQ(l, 0.0);
  }
  ASSERT_TRUE(parse(doc(kIso, blc("0", "0", "RK_AIQ_OP_MODE_MANUAL",
                                  "\"stMan\":{\"dyn\":" + dyn(64, 64, 64, 64) + "}")),
                    &t, &error));
  EXPECT_EQ(t.level[5][2], 0.0);
}

TEST(IqBlackLevel, ResolveInterpolatesByGain) {
  orvex_black_level_table t;
  std::string error;
  ASSERT_TRUE(parse(doc(kIso, blc("1", "0", "RK_AIQ_OP_MODE_AUTO", "\"stAuto\":{\"dyn\":" +
                                                                        auto_dyn() + "}")),
                    &t, &error));
  uint32_t q[4];
  uint32_t q0[4];
  orvex_black_level_resolve(&t, 0, -1, q0);
  orvex_black_level_resolve(&t, 1024, -1, q);
  EXPECT_EQ(std::vector<uint32_t>(q, q + 4), std::vector<uint32_t>(q0, q0 + 4));
  EXPECT_EQ(q[0], 10u);
  EXPECT_EQ(q[3], 20u);
  // Gain 3.0 is ISO 150, half-way between rows 1 and 2: R 11.5 -> 12, B 23.
  orvex_black_level_resolve(&t, 3072, -1, q);
  EXPECT_EQ(q[0], 12u);
  EXPECT_EQ(q[3], 23u);
  // Beyond the last point: the last row.
  orvex_black_level_resolve(&t, 0xFFFFFFFFu, -1, q);
  EXPECT_EQ(q[0], 22u);
  EXPECT_EQ(q[3], 44u);
  orvex_black_level_resolve(&t, 3072, 254, q);
  for (uint32_t l : q) EXPECT_EQ(l, 254u);
  orvex_black_level_resolve(&t, 3072, 255, q);  // not an override
  EXPECT_EQ(q[0], 12u);
  orvex_black_level_resolve(nullptr, 3072, -1, q);
  for (uint32_t l : q) EXPECT_EQ(l, 13u);
  orvex_black_level_resolve(&t, 0, -1, nullptr);  // nothing to write
}

TEST(IqBlackLevel, LoadFallsBackAndKeepsTheSizeLimit) {
  orvex::test::TempDir dir("orvex-iq");
  orvex_black_level_table t;
  char error[160];
  EXPECT_FALSE(orvex_black_level_load(&t, nullptr, error, sizeof(error)));
  EXPECT_STREQ(error, "missing IQ filename");
  EXPECT_FALSE(orvex_black_level_load(&t, (dir.str() + "/none.json").c_str(), error,
                                      sizeof(error)));
  EXPECT_STREQ(error, "cannot open active IQ file");
  expect_defaults(t);
  // A good document padded with blanks to exactly 8 MiB parses; one byte
  // more is refused.
  std::string body = doc(kIso, manual(dyn(64, 64, 64, 64)));
  body.resize(ORVEX_BLACK_LEVEL_MAX_FILE, ' ');
  std::string path = dir.str() + "/FakeCamera0.json";
  std::ofstream(path, std::ios::binary) << body;
  ASSERT_TRUE(orvex_black_level_load(&t, path.c_str(), error, sizeof(error))) << error;
  EXPECT_EQ(t.level[0][0], 4.0);
  std::ofstream(path, std::ios::binary) << body << ' ';
  EXPECT_FALSE(orvex_black_level_load(&t, path.c_str(), error, sizeof(error)));
  EXPECT_STREQ(error, "IQ read failed or exceeds 8 MiB");
  expect_defaults(t);
  // A directory cannot be read.
  EXPECT_FALSE(orvex_black_level_load(&t, dir.str().c_str(), error, sizeof(error)));
}

}  // namespace

// Nesting is bounded and never reaches the stack's end: a file of nothing but
// brackets (the size of a large IQ file) and a good document buried one
// level past the limit are refused as invalid JSON with the defaults kept;
// the same document at the deepest accepted level still parses.
TEST(IqBlackLevel, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  orvex::test::TempDir dir("orvex-iq");
  orvex_black_level_table t;
  char error[160];
  const std::string path = dir.str() + "/FakeCamera0.json";
  for (char open : {'[', '{'}) {
    std::string brackets(ORVEX_BLACK_LEVEL_MAX_FILE, open);
    if (open == '{') {
      // Objects nest through keys: {"a":{"a":...
      brackets.clear();
      while (brackets.size() + 5 <= ORVEX_BLACK_LEVEL_MAX_FILE) brackets += "{\"a\":";
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << brackets;
    EXPECT_FALSE(orvex_black_level_load(&t, path.c_str(), error, sizeof(error))) << open;
    EXPECT_STREQ(error, "invalid IQ JSON") << open;
    expect_defaults(t);
  }
  // The manual document nests ten levels (down to "obcPreTnr"); wrapped in
  // 54 arrays it reaches the limit of 64 and is read as JSON (then refused as
  // a table, its root being an array), in 55 it is past the limit.
  const std::string good = doc(kIso, manual(dyn(64, 64, 64, 64)));
  std::string e;
  auto wrapped = [&](int levels) {
    return std::string(static_cast<size_t>(levels), '[') + good + std::string(static_cast<size_t>(levels), ']');
  };
  EXPECT_FALSE(parse(wrapped(54), &t, &e));
  EXPECT_EQ(e, "missing 13-point sensor ISO axis");
  EXPECT_FALSE(parse(wrapped(55), &t, &e));
  EXPECT_EQ(e, "invalid IQ JSON");
  expect_defaults(t);
  EXPECT_TRUE(parse(good, &t, &e)) << e;
}
