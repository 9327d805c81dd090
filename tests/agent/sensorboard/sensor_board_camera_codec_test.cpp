// Camera-control line codecs: request lines byte for byte, and every reply
// parser against a golden line from the simulated board changed one way at a
// time.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "orvex/common/crc.hpp"
#include "sensorboard/sensor_board_camera_codec.h"
#include "sim/sim_board_camera_control.hpp"

namespace {

using orvex::sim::sim_cadence_reply_line;
using orvex::sim::sim_crc_suffixed;

// The encoders end each line with a line feed and count it in the length they return. For
// CLQ3,00000001 that makes 13 characters of body, 9 of CRC suffix and 1 line feed: 23.
std::string with_crc_line(const std::string &body) { return sim_crc_suffixed(body) + "\n"; }

// Replaces characters at `pos` and re-seals the CRC, so that only the field
// change is under test.
std::string patch(const std::string &line, size_t pos, const std::string &text, bool reseal = true) {
  // The text overwrites exactly as many characters as it holds, so the line keeps its length and
  // all later field offsets stay valid.
  std::string s = line;
  s.replace(pos, text.size(), text);
  // Without re-sealing, the old CRC stays on the changed line, which is how the CRC mismatch rows
  // are made.
  if (!reseal) return s;
  // The last 9 characters are the comma and the eight CRC digits. The line must come in without
  // its line feed; otherwise the cut would fall one place late and leave the old comma in the
  // body.
  return sim_crc_suffixed(s.substr(0, s.size() - 9));
}

// One way to change a golden line, and the parser's return value for the result: 0 when the change
// is still legal, else a negative errno.
struct Row {
  const char *name;
  std::function<std::string(const std::string &)> mutate;
  int expect;
};

// Each row starts again from the golden line, so changes do not add up from row to row. Only
// return values are compared here; parsed fields are checked in the tests themselves.
template <typename Out>
void run_table(const std::string &golden, const std::vector<Row> &rows,
               int (*parse)(const char *, size_t, Out *)) {
  Out out{};
  // The unchanged line has to parse first, or the refusals below could all come from a bad golden
  // line. A failed ASSERT leaves this helper only, and the calling test goes on.
  ASSERT_EQ(parse(golden.data(), golden.size(), &out), 0) << golden;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string s = r.mutate(golden);
    EXPECT_EQ(parse(s.data(), s.size(), &out), r.expect) << s;
  }
}

TEST(CameraCodecRequests, ExactLines) {
  char buf[80];
  ASSERT_EQ(sensor_board_live_query_command(buf, sizeof buf, 1), 23);
  EXPECT_EQ(std::string(buf), with_crc_line("CLQ3,00000001"));

  // The body is 34 characters, and suffix and line feed bring it to 44. Ids and generation are
  // eight upper-case hex digits, the camera is one digit and rows are four, so 4096 is sent as
  // 1000.
  ASSERT_EQ(sensor_board_live_set_command(buf, sizeof buf, 0xAB, 0x1234, 2, 3, 4096), 44);
  EXPECT_EQ(std::string(buf), with_crc_line("CLE3,000000AB,00001234,2,0003,1000"));

  ASSERT_EQ(sensor_board_control_query_command(buf, sizeof buf, 0xFFFFFFFF), 23);
  EXPECT_EQ(std::string(buf), with_crc_line("CLQ4,FFFFFFFF"));

  // Rows and gains go out as pairs, rows first: 100, 200, 16 and 900 become 0064, 00C8, 0010 and
  // 0384.
  ASSERT_EQ(sensor_board_control_live_command(buf, sizeof buf, 7, 9, 3, 100, 200, 16, 900), 54);
  EXPECT_EQ(std::string(buf), with_crc_line("CLE4,00000007,00000009,3,0064,00C8,0010,0384"));

  // An idle query sends rows and gain 0 whatever it is given.
  ASSERT_EQ(sensor_board_control_idle_command(buf, sizeof buf, 5, 1, false, 77, 88), 35);
  EXPECT_EQ(std::string(buf), with_crc_line("CMQ4,00000005,1,0000,0000"));
  // With the set flag true the same arguments do reach the line, 77 as 004D and 88 as 0058, and
  // the prefix changes from CMQ4 to CME4.
  ASSERT_EQ(sensor_board_control_idle_command(buf, sizeof buf, 5, 1, true, 77, 88), 35);
  EXPECT_EQ(std::string(buf), with_crc_line("CME4,00000005,1,004D,0058"));

  ASSERT_EQ(cadence_encode_query(buf, sizeof buf, 0x10), 23);
  EXPECT_EQ(std::string(buf), with_crc_line("CQF1,00000010"));
  // The rate travels in hex as well: 1500 is 05DC. The 27-character body plus 10 gives 37.
  ASSERT_EQ(cadence_encode_set(buf, sizeof buf, 0x10, 0x22, 1500), 37);
  EXPECT_EQ(std::string(buf), with_crc_line("CSF1,00000010,00000022,05DC"));
}

// Limits are tried from both sides where that is cheap. A buffer needs one byte more than the
// returned length, for the terminating NUL: 23 is too small for a 23-character line and 24 is
// enough. The camera and live encoders tell a bad argument (-EINVAL) from a short buffer
// (-ENOSPC), while the cadence encoders answer -1 to both.
TEST(CameraCodecRequests, RefusedArguments) {
  char buf[80];
  // The calls run while the array is being initialised and share one buffer, so only their return
  // values can be compared afterwards, not the text they wrote.
  struct Case {
    const char *name;
    int got;
    int expect;
  } cases[] = {
      {"v3 query id 0", sensor_board_live_query_command(buf, sizeof buf, 0), -EINVAL},
      {"v3 query null", sensor_board_live_query_command(nullptr, 80, 1), -EINVAL},
      {"v3 query buffer = line", sensor_board_live_query_command(buf, 23, 1), -ENOSPC},
      {"v3 query buffer = line+1", sensor_board_live_query_command(buf, 24, 1), 23},
      {"v3 set generation 0", sensor_board_live_set_command(buf, sizeof buf, 1, 0, 0, 3, 3), -EINVAL},
      {"v3 set camera 4", sensor_board_live_set_command(buf, sizeof buf, 1, 1, 4, 3, 3), -EINVAL},
      {"v3 set rows 2", sensor_board_live_set_command(buf, sizeof buf, 1, 1, 0, 3, 2), -EINVAL},
      {"v3 set rows 4097", sensor_board_live_set_command(buf, sizeof buf, 1, 1, 0, 4097, 3), -EINVAL},
      {"v3 set small buffer", sensor_board_live_set_command(buf, 44, 1, 1, 0, 3, 3), -ENOSPC},
      {"v4 live gain 15", sensor_board_control_live_command(buf, sizeof buf, 1, 1, 0, 3, 3, 16, 15), -EINVAL},
      {"v4 live gain 901", sensor_board_control_live_command(buf, sizeof buf, 1, 1, 0, 3, 3, 901, 16), -EINVAL},
      {"v4 live gain 16/900", sensor_board_control_live_command(buf, sizeof buf, 1, 1, 0, 3, 3, 16, 900), 54},
      {"v4 live small buffer", sensor_board_control_live_command(buf, 54, 1, 1, 0, 3, 3, 16, 16), -ENOSPC},
      {"v4 idle set rows 0", sensor_board_control_idle_command(buf, sizeof buf, 1, 0, true, 0, 16), -EINVAL},
      {"v4 idle camera 4", sensor_board_control_idle_command(buf, sizeof buf, 1, 4, false, 0, 0), -EINVAL},
      {"cadence query id 0", cadence_encode_query(buf, sizeof buf, 0), -1},
      {"cadence set epoch 0", cadence_encode_set(buf, sizeof buf, 1, 0, 1000), -1},
      {"cadence set epoch max", cadence_encode_set(buf, sizeof buf, 1, 0xFFFFFFFF, 1000), -1},
      {"cadence set rate 1200", cadence_encode_set(buf, sizeof buf, 1, 1, 1200), -1},
      {"cadence set buffer 37", cadence_encode_set(buf, 37, 1, 1, 1000), -1},
      {"cadence set buffer 38", cadence_encode_set(buf, 38, 1, 1, 1000), 37},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.expect) << c.name;
}

TEST(CameraCodecReplies, LiveRowsContext) {
  // Rows 3 and 4096 are the two ends of the accepted range; the table below steps just past each,
  // to 2 and 4097.
  const std::string golden = orvex::sim::sim_live_context_line(0x42, 0x99, 0xF, {3, 4096, 500, 1000});
  ASSERT_EQ(golden.size(), 53u);
  sensor_board_live_rows_context ctx{};
  ASSERT_EQ(sensor_board_live_context_parse(golden.data(), golden.size(), &ctx), 0);
  EXPECT_EQ(ctx.id, 0x42u);
  EXPECT_EQ(ctx.generation, 0x99u);
  EXPECT_EQ(ctx.active_mask, 0xF);
  EXPECT_EQ(ctx.rows[1], 4096);
  EXPECT_EQ(ctx.rows[3], 1000);
  // Offsets used by the rows: id at 5, generation at 14, active mask at 23, the four row counts at
  // 25, 30, 35 and 40, CRC from 45. The unsealed change to 0004 is a legal row count, so only the
  // stale CRC can refuse it. Mask 7 clears the fourth camera's bit, after which its row count may
  // be 0.
  run_table<sensor_board_live_rows_context>(
      golden,
      {
          {"one short", [](auto s) { return s.substr(1); }, -EPROTO},
          {"prefix", [](auto s) { return patch(s, 0, "CLS3"); }, -EPROTO},
          {"separator", [](auto s) { return patch(s, 22, ";"); }, -EPROTO},
          {"lower-case CRC digit", [](auto s) {
             // The digit is changed in place and not re-sealed, since sealing again would write
             // the CRC back in upper case.
             for (size_t i = 45; i < 53; ++i)
               if (s[i] >= 'A') { s[i] = static_cast<char>(s[i] + 32); return s; }
             // A CRC made of decimal digits alone has no letter to lower, so a character that is
             // not hex takes its place and the row still expects -EBADMSG.
             s[45] = 'g';
             return s;
           }, -EBADMSG},
          {"CRC mismatch", [](auto s) { return patch(s, 25, "0004", false); }, -EBADMSG},
          {"lower-case field digit", [](auto s) { return patch(s, 25, "01f4"); }, -EPROTO},
          {"id 0", [](auto s) { return patch(s, 5, "00000000"); }, -EPROTO},
          {"generation 0", [](auto s) { return patch(s, 14, "00000000"); }, -EPROTO},
          {"rows 2 on active camera", [](auto s) { return patch(s, 25, "0002"); }, -EPROTO},
          {"rows 4097 on active camera", [](auto s) { return patch(s, 30, "1001"); }, -EPROTO},
          {"rows 0 on inactive camera", [](auto s) { return patch(patch(s, 23, "7"), 40, "0000"); }, 0},
      },
      &sensor_board_live_context_parse);
}

TEST(CameraCodecReplies, LiveRowsSet) {
  const std::string golden = orvex::sim::sim_live_reply_line(7, 9, 2, 0, 300, 10, 12, 12);
  ASSERT_EQ(golden.size(), 68u);
  // With status 0, mark_b must be mark_a + 2 and mark_c must equal mark_b: 10, 12, 12 passes,
  // while 11 as mark_b does not. This parser takes the line without its line feed.
  run_table<sensor_board_live_rows_reply>(
      golden,
      {
          {"mark_b = mark_a + 1", [](auto s) { return patch(s, 42, "0000000B"); }, -EPROTO},
          {"mark_c != mark_b", [](auto s) { return patch(s, 51, "0000000D"); }, -EPROTO},
          {"mark_a 0", [](auto) { return orvex::sim::sim_live_reply_line(7, 9, 2, 0, 300, 0, 2, 2); }, -EPROTO},
          {"mark_a FFFFFFFD", [](auto) {
             // The largest mark_a that works: adding 2 gives FFFFFFFF without wrapping.
             return orvex::sim::sim_live_reply_line(7, 9, 2, 0, 300, 0xFFFFFFFD, 0xFFFFFFFF, 0xFFFFFFFF);
           }, 0},
          {"mark_a FFFFFFFE", [](auto) {
             // One higher, the sum wraps to 0. The marks agree modulo 2^32, yet the reply is
             // refused.
             return orvex::sim::sim_live_reply_line(7, 9, 2, 0, 300, 0xFFFFFFFE, 0, 0);
           }, -EPROTO},
          {"camera 4", [](auto s) { return patch(s, 23, "4"); }, -EPROTO},
          {"status 10", [](auto s) { return patch(s, 25, "0A"); }, -EPROTO},
          {"rows 2 with status 0", [](auto s) { return patch(s, 28, "0002"); }, -EPROTO},
          {"status 9 leaves fields free", [](auto) {
             // Rows 1 and marks 5, 5, 0 would all be refused with status 0; a failure status lifts
             // those checks.
             return orvex::sim::sim_live_reply_line(7, 9, 2, 9, 1, 5, 5, 0);
           }, 0},
          {"with line feed", [](auto s) { return s + "\n"; }, -EPROTO},
      },
      &sensor_board_live_reply_parse);
}

TEST(CameraCodecReplies, ControlV4) {
  // Gains 16 and 900 are the ends of the gain range, so 15 and 901 in the rows are the nearest
  // values outside it.
  const std::string ctx = orvex::sim::sim_v4_context_line(3, 4, 0xF, {10, 20, 30, 40}, {16, 100, 200, 900});
  ASSERT_EQ(ctx.size(), 73u);
  sensor_board_control_v4_context c{};
  ASSERT_EQ(sensor_board_control_context_parse(ctx.data(), ctx.size(), &c), 0);
  EXPECT_EQ(c.gain[3], 900);
  EXPECT_EQ(c.rows[2], 30);
  run_table<sensor_board_control_v4_context>(
      ctx,
      {
          {"gain 15 on active camera", [](auto s) { return patch(s, 45, "000F"); }, -EPROTO},
          {"gain 901", [](auto s) { return patch(s, 60, "0385"); }, -EPROTO},
          {"generation 0 with cameras", [](auto s) { return patch(s, 14, "00000000"); }, -EPROTO},
          {"generation 0, no camera", [](auto) {
             // Generation 0 is accepted here together with an empty camera mask; the row above
             // shows it refused while cameras are active.
             return orvex::sim::sim_v4_context_line(3, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0});
           }, 0},
          {"CRC", [](auto s) { return patch(s, 66, "0", false); }, -EBADMSG},
      },
      &sensor_board_control_context_parse);

  const std::string live = orvex::sim::sim_v4_live_reply_line(3, 4, 1, 0, 500, 64, 100, 102, 102);
  ASSERT_EQ(live.size(), 73u);
  // The marks follow the same rule as in the v3 reply: 0x65 is 101, where mark_a 100 calls for
  // 102.
  run_table<sensor_board_control_v4_reply>(
      live,
      {
          {"generation 0 with status 0", [](auto s) { return patch(s, 14, "00000000"); }, -EPROTO},
          {"gain 901", [](auto s) { return patch(s, 33, "0385"); }, -EPROTO},
          {"marks", [](auto s) { return patch(s, 47, "00000065"); }, -EPROTO},
          {"status 6, all zero", [](auto) {
             // Unlike status 9 in the v3 reply, status 6 here requires rows, gain and marks to be
             // zero; the next two rows each set one of them.
             return orvex::sim::sim_v4_live_reply_line(3, 4, 1, 6, 0, 0, 0, 0, 0);
           }, 0},
          {"status 6 with rows", [](auto) {
             return orvex::sim::sim_v4_live_reply_line(3, 4, 1, 6, 5, 0, 0, 0, 0);
           }, -EPROTO},
          {"status 6 with a mark", [](auto) {
             return orvex::sim::sim_v4_live_reply_line(3, 4, 1, 6, 0, 0, 0, 0, 1);
           }, -EPROTO},
      },
      &sensor_board_control_live_parse);

  const std::string idle = orvex::sim::sim_v4_idle_reply_line(3, 2, 0, 600, 48, 4128, 7800);
  ASSERT_EQ(idle.size(), 47u);
  // 101F is 4127 and 1E79 is 7801, one off the golden 4128 and 7800. Status 8 is the last one
  // accepted, and it must carry zero in the fields after it.
  run_table<sensor_board_control_v4_idle_reply>(
      idle,
      {
          {"frame length 4127", [](auto s) { return patch(s, 29, "101F"); }, -EPROTO},
          {"line length 7801", [](auto s) { return patch(s, 34, "1E79"); }, -EPROTO},
          {"status 9", [](auto) { return orvex::sim::sim_v4_idle_reply_line(3, 2, 9, 0, 0, 0, 0); }, -EPROTO},
          {"status 8, all zero", [](auto) { return orvex::sim::sim_v4_idle_reply_line(3, 2, 8, 0, 0, 0, 0); }, 0},
          {"status 8 with frame length", [](auto) {
             return orvex::sim::sim_v4_idle_reply_line(3, 2, 8, 0, 0, 4128, 0);
           }, -EPROTO},
          {"camera 4", [](auto s) { return patch(s, 14, "4"); }, -EPROTO},
          {"prefix CMS1", [](auto s) { return patch(s, 3, "1"); }, -EPROTO},
      },
      &sensor_board_control_idle_parse);
}

TEST(CameraCodecReplies, Cadence) {
  // The kind and id are what the caller is waiting for, so a well-formed line can still be refused
  // for answering another request.
  struct Case {
    const char *name;
    std::string line;  // with its line end
    char kind;
    uint32_t id;
    int expect;
  };
  // A query reply carries flag 0 and, to be accepted, switch mark 0.
  auto R = [](uint32_t id, unsigned status, uint32_t mark, unsigned state, uint32_t rate = 2000,
              uint32_t epoch = 5) {
    return sim_cadence_reply_line('R', id, epoch, status, 0, rate, mark, 12500000, state) + "\n";
  };
  // A set reply carries flag 1. Its mark must be nonzero with status 0 and zero when the set was
  // refused.
  auto A = [](uint32_t id, unsigned status, uint32_t mark, unsigned state) {
    return sim_cadence_reply_line('A', id, 5, status, 1, 2000, mark, 12500000, state) + "\n";
  };
  const std::string good = R(9, 0, 0, 7);
  // Here the line feed is part of what the decoder takes: 62 characters and the line end. Offsets
  // 54 to 61 hold the CRC.
  ASSERT_EQ(good.size(), 63u);
  std::string crlf = good.substr(0, 62) + "\r\n";
  std::string lower = good;
  // If this CRC digit is a decimal one, the copy stays equal to the good line, and the case is
  // left out further down because it would then be accepted.
  lower[57] = lower[57] >= 'A' ? static_cast<char>(lower[57] + 32) : lower[57];
  std::vector<Case> cases = {
      {"query reply", good, 'R', 9, 0},
      {"query status 4", R(9, 4, 0, 7), 'R', 9, 0},
      {"query status 1", R(9, 1, 0, 7), 'R', 9, -1},
      {"query with switch mark", R(9, 0, 3, 7), 'R', 9, -1},
      {"other id", good, 'R', 10, -1},
      {"wrong kind", good, 'A', 9, -1},
      {"CR LF ending", crlf, 'R', 9, -1},
      {"no line feed", good.substr(0, 62) + " ", 'R', 9, -1},
      {"epoch 0", R(9, 0, 0, 7, 2000, 0), 'R', 9, -1},
      {"rate 1200", R(9, 0, 0, 7, 1200), 'R', 9, -1},
      {"state 0 status 4", R(9, 4, 0, 0), 'R', 9, 0},
      {"state 0 status 0", R(9, 0, 0, 0), 'R', 9, -1},
      {"state 3", R(9, 4, 0, 3), 'R', 9, -1},
      {"set done", A(9, 0, 44, 7), 'A', 9, 0},
      {"set status 0 mark 0", A(9, 0, 0, 7), 'A', 9, -1},
      {"set refused, mark 0", A(9, 1, 0, 7), 'A', 9, 0},
      {"set refused with mark", A(9, 1, 44, 7), 'A', 9, -1},
      {"status 5", A(9, 5, 0, 7), 'A', 9, -1},
      {"flag 2", sim_cadence_reply_line('R', 9, 5, 0, 2, 2000, 0, 12500000, 7) + "\n", 'R', 9, -1},
      {"period 0", sim_cadence_reply_line('R', 9, 5, 0, 0, 2000, 0, 0, 7) + "\n", 'R', 9, -1},
      {"CRC mismatch", patch(good.substr(0, 62), 28, "05DC", false) + "\n", 'R', 9, -1},
  };
  if (lower != good) cases.push_back({"lower-case CRC", lower, 'R', 9, -1});
  for (const Case &c : cases) {
    sensor_board_cadence_reply out{};
    EXPECT_EQ(cadence_decode_reply(c.line.data(), c.line.size(), c.kind, c.id, &out), c.expect) << c.name;
  }
  // The table checks return codes alone, so one accepted set reply is also read back field by
  // field. Rate, period and flag are the constants built into the helper above.
  sensor_board_cadence_reply out{};
  std::string set = A(0x77, 0, 0x1234, 7);
  ASSERT_EQ(cadence_decode_reply(set.data(), set.size(), 'A', 0x77, &out), 0);
  EXPECT_EQ(out.kind, 'A');
  EXPECT_EQ(out.switch_mark, 0x1234u);
  EXPECT_EQ(out.period_cycles, 12500000u);
  EXPECT_EQ(out.rate_mfps, 2000);
  EXPECT_EQ(out.flag, 1);
  EXPECT_EQ(out.state, 7);
}

TEST(CameraCodecReplies, StatusTable) {
  // Indexed by wire status. Statuses 4, 8 and 9 share -EIO, and 7 shares -EPROTO with numbers out
  // of range, so the errno does not identify the status.
  const int expect[] = {0, -EBUSY, -ENODEV, -ERANGE, -EIO, -ETIMEDOUT, -ECANCELED, -EPROTO, -EIO, -EIO};
  for (unsigned s = 0; s < 10; ++s) EXPECT_EQ(sensor_board_live_status_errno(s), expect[s]) << s;
  EXPECT_EQ(sensor_board_live_status_errno(10), -EPROTO);
}

TEST(CameraCodecCadence, SeedIsRandomAndInRange) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(sensor_board_cadence_seed_id(&a), 0);
  ASSERT_EQ(sensor_board_cadence_seed_id(&b), 0);
  EXPECT_GE(a, 1u);
  // Staying at or below 0x80000000 leaves 0x7FFFFFFF higher ids before a 32-bit count would wrap
  // to 0, an id the encoder refuses.
  EXPECT_LE(a, 0x80000000u);
  EXPECT_LE(b, 0x80000000u);
  EXPECT_NE(a, b);  // 2^-31 chance of a false alarm
}

}  // namespace
