// The simulated board's command side on its own: acknowledgements, queries
// and a firmware transfer driven with the agent's own encoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex/common/crc.hpp"
#include "sensorboard/sensor_board_codec.h"
#include "sensorboard/sensor_board_ota_codec.h"
#include "sim/sim_board_commands.hpp"

namespace {

using orvex::sim::SimBoardCommands;

// A board whose output piles up in `out`, so a test feeds bytes in and reads the answers back
// without a serial line. The sender holds `this`, so a Capture must stay where it was built.
struct Capture {
  std::string out;
  SimBoardCommands board{"R7I"};
  Capture() { board.set_sender([this](std::string_view s) { out.append(s); }); }

  // Decodes the reply frames written so far.
  std::vector<std::pair<uint16_t, sensor_board_ota_progress>> replies() {
    // Each frame has its own opening and closing 0x7E, so `in` flips at every one and text between
    // frames is passed over. A frame that fails to parse is left out, so callers check the number
    // of replies as well as their contents.
    std::vector<std::pair<uint16_t, sensor_board_ota_progress>> r;
    std::vector<uint8_t> f;
    bool in = false, esc = false;
    for (char ch : out) {
      auto b = static_cast<uint8_t>(ch);
      if (b == 0x7E) {
        if (in) {
          uint16_t seq;
          sensor_board_ota_progress p;
          if (sensor_board_ota_parse_reply(f.data(), f.size(), &seq, &p) == 0) r.emplace_back(seq, p);
        }
        in = !in;
        f.clear();
        continue;
      }
      if (!in) continue;
      // Undoes the byte stuffing: 0x7D is dropped and the byte after it is XORed with 0x20, so 7D
      // 5E becomes 7E. A bare 0x7E can therefore only be a delimiter.
      if (esc) { esc = false; b ^= 0x20; } else if (b == 0x7D) { esc = true; continue; }
      f.push_back(b);
    }
    return r;
  }
  void ota(uint8_t op, uint16_t seq, const std::vector<uint8_t> &payload) {
    uint8_t wire[SENSOR_BOARD_OTA_MAX_WIRE];
    int n = sensor_board_ota_encode(op, seq, payload.data(), payload.size(), wire, sizeof wire);
    // A failed ASSERT leaves only this helper; the calling test runs on and shows the loss as a
    // missing reply.
    ASSERT_GT(n, 0);
    board.feed(wire, static_cast<size_t>(n));
  }
};

TEST(SimBoardCommands, AcknowledgesAcceptedCommandsOnly) {
  Capture c;
  c.board.feed("RUN,1\n");
  EXPECT_EQ(c.board.heartbeat_view().ack_counter, 1u);
  EXPECT_TRUE(c.board.heartbeat_view().acquisition_running);
  c.board.feed("TSM,1\n");  // refused while acquisition runs
  c.board.feed("XYZ\n");
  EXPECT_EQ(c.board.heartbeat_view().ack_counter, 1u);
  c.board.feed("CFG,001E,0320\n");
  EXPECT_EQ(c.board.camera_fps(), 30u);
  EXPECT_EQ(c.board.imu_hz(), 800u);
  SimBoardCommands::Faults f;
  // The first accepted command after this goes uncounted and the next counts twice: the counter
  // stays at 2, then jumps to 4.
  f.skip_acks = 1;
  f.double_acks = 1;
  c.board.set_faults(f);
  c.board.feed("RUN,0\n");
  EXPECT_EQ(c.board.heartbeat_view().ack_counter, 2u);
  c.board.feed("RUN,0\n");
  EXPECT_EQ(c.board.heartbeat_view().ack_counter, 4u);
  // The command whose acknowledgement was skipped was still received.
  EXPECT_EQ(c.board.count_lines("RUN,0\n"), 2u);
}

TEST(SimBoardCommands, AnswersProfileAndRowsQueries) {
  Capture c;
  c.board.feed("CPQ1,2\n");
  ASSERT_EQ(c.out.size(), 64u);
  sensor_board_camera_profile p{};
  // The parser takes the line without its line feed, so 63 of the 64 bytes, and 29 of 30 for the
  // rows reply below.
  EXPECT_EQ(sensor_board_camera_profile_parse(c.out.data(), 63, &p), 0);
  EXPECT_EQ(p.kind, 2);
  c.out.clear();
  c.board.feed("CME1,0005,1,0200\n");
  ASSERT_EQ(c.out, "CMS1,0005,1,00,0200,0220,1E78\n");
  sensor_board_manual_rows_reply r{};
  EXPECT_EQ(sensor_board_manual_rows_parse(c.out.data(), 29, &r), 0);
  EXPECT_EQ(c.board.manual_rows(1), 0x200);
}

TEST(SimBoardCommands, FirmwareTransferRestartsTheBoard) {
  Capture c;
  c.board.set_restart_gap(std::chrono::milliseconds(0));
  std::vector<uint8_t> image(2500);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  const uint32_t crc = orvex::crc32(image.data(), image.size());
  std::vector<uint8_t> sz(8);
  sensor_board_ota_size_payload(sz.data(), 2500, crc);
  c.ota(SENSOR_BOARD_OTA_BEGIN, 1, sz);
  uint16_t seq = 2;
  // Three chunks, at offsets 0, 1024 and 2048, the last with 452 bytes. The offset travels low
  // byte first; its upper two bytes stay zero because the image is shorter than 65536 bytes.
  for (uint32_t off = 0; off < 2500; off += 1024) {
    std::vector<uint8_t> pl(4);
    pl[0] = static_cast<uint8_t>(off);
    pl[1] = static_cast<uint8_t>(off >> 8);
    size_t n = std::min<size_t>(1024, 2500 - off);
    pl.insert(pl.end(), image.begin() + off, image.begin() + off + static_cast<long>(n));
    c.ota(SENSOR_BOARD_OTA_DATA, seq++, pl);
  }
  c.ota(SENSOR_BOARD_OTA_COMMIT, seq, sz);
  auto r = c.replies();
  // One reply each for BEGIN, the three DATA frames and COMMIT, so r[3] answers the last chunk and
  // r[4] the commit.
  ASSERT_EQ(r.size(), 5u);
  for (auto &[s, p] : r) EXPECT_EQ(p.error, 0) << s;
  EXPECT_EQ(r[3].second.done, 2500u);
  EXPECT_GT(r[4].second.stage, 2);
  EXPECT_EQ(c.board.installed_image(), image);
  (void)c.board.heartbeat_view();  // zero gap: the board is back at once
  EXPECT_EQ(c.board.restarts(), 1);
}

}  // namespace
