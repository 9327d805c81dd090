// Sensor Board codecs and the two assemblers, fed directly.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "sensorboard/sensor_board_link_internal.h"
#include "sim/sensor_board.hpp"
#include "support/board_link.hpp"
#include "support/fake_time.hpp"

namespace {

using orvex::sim::SensorBoardState;
using orvex::sim::SimBoard;

// Drives the Sensor Board decoders in two ways: direct parse calls on one line or one 32-byte
// frame, and a link that is created but not started, whose data and control assemblers are fed
// bytes by hand. The simulator renders the input from a state struct; tests tweak that state or
// damage the rendered bytes. Results are read from status snapshots, the sample rings and fields
// of the handle. A link keeps its counters and caches between feeds, so the order of feeds inside
// a test matters.
std::string heartbeat(int form, const std::function<void(SensorBoardState &)> &tweak = {}, uint64_t label_us = 5'000'000,
                      uint32_t ack = 7) {
  SensorBoardState s;
  s.heartbeat_form = form;
  if (tweak) tweak(s);
  return SimBoard::heartbeat_line_for(s, label_us, ack);
}

// Uses a local record when the caller wants only the return code, so the parser still gets an
// output to write to.
int parse(const std::string &line, sensor_board_heartbeat *hb = nullptr) {
  sensor_board_heartbeat tmp{};
  return sensor_board_protocol_parse_heartbeat_line(line.data(), line.size(), hb ? hb : &tmp);
}

// Rewrites a 119-character line's CRC after a column was edited.
std::string recrc(std::string line) {
  if (line.size() == 119) {
    char crc[5];
    // The sum covers columns 0 to 113 and its four digits stand at 115 to 118; column 114 between
    // them is not covered. The fifth array element holds the terminator snprintf writes.
    std::snprintf(crc, sizeof crc, "%04X", orvex::crc16_ccitt_false(line.data(), 114));
    line.replace(115, 4, crc);
  }
  return line;
}

// One state is rendered in all seven forms, so the expectations show from which length each column
// exists. A column the form lacks must leave its field at zero.
TEST(Heartbeat, EveryFormParsesWithItsColumns) {
  for (int form : {70, 73, 93, 105, 108, 111, 119}) {
    SCOPED_TRACE(form);
    const std::string line = heartbeat(form, [](SensorBoardState &s) {
      s.timesync_port_mode = 2;
      s.timesync_boot_status = 3;
      s.product_code = 3;
      s.acquisition_running = true;
      // Sets bits 0 to 4 and 8 to 15. Bit 5 has to stay clear, because a line with it set is
      // rejected.
      s.error_flags = 0xFF1F;
    });
    ASSERT_EQ(static_cast<size_t>(form), line.size());
    sensor_board_heartbeat hb{};
    ASSERT_EQ(0, parse(line, &hb));
    EXPECT_EQ(0x40000000u, hb.imu0_status_word);
    EXPECT_EQ(7u, hb.command_ack_counter);
    EXPECT_EQ(5'000'000u, hb.second_label_us);
    EXPECT_EQ(0x00050200u, hb.firmware_version);
    EXPECT_EQ(0x0F, hb.camera_present_mask);
    EXPECT_EQ(1, hb.acquisition_running);
    EXPECT_EQ(0xFF1Fu, hb.error_flags);
    // The 70-character form has no source column, so the non-zero label yields 1 in place of the
    // state's 2.
    EXPECT_EQ(form == 70 ? 1u : 2u, hb.time_source);
    EXPECT_EQ(form >= 93 ? 1 : 0, hb.nmea_fresh);
    EXPECT_EQ(form >= 93 ? 200000u : 0u, hb.nmea_age_us);
    EXPECT_EQ(form >= 105 ? 1 : 0, hb.pps_valid);
    EXPECT_EQ(form >= 105 ? 20000u : 0u, hb.pps_qualifier);
    EXPECT_EQ(form >= 108 ? 2 : 0, hb.timesync_port_mode);
    EXPECT_EQ(form >= 111 ? 3 : 0, hb.timesync_boot_status);
    EXPECT_EQ(form == 119 ? 3 : 0, hb.product_code);
  }
}

TEST(Heartbeat, ColumnRulesRejectBrokenLines) {
  // Lengths outside the seven forms.
  const std::string full = heartbeat(119);
  // Short lengths are cut from the full line; 120 is the full line with one '0' appended.
  for (size_t len : {71u, 72u, 74u, 118u, 120u, 0u}) EXPECT_EQ(-EINVAL, parse(full.substr(0, len) + std::string(len > 119 ? len - 119 : 0, '0'))) << len;

  struct Case {
    const char *what;
    int form;
    std::function<void(SensorBoardState &)> tweak;
    uint64_t label_us;
    int rc;
  };
  // Each row changes a state that parses as it stands. Limits come in pairs, such as an NMEA age
  // of 800000 beside 800001 and a PPS qualifier of 5000 beside 4999. The port mode 1 rows also set
  // source, NMEA and PPS columns, so that only the rule named in the row is broken.
  const std::vector<Case> cases = {
      {"GNSS source needs a label", 73, [](SensorBoardState &s) { s.time_source = 2; }, 0, -EINVAL},
      {"host source needs a label", 73, [](SensorBoardState &s) { s.time_source = 1; }, 0, -EINVAL},
      {"internal source without label", 73, [](SensorBoardState &s) { s.time_source = 0; }, 0, 0},
      {"source above 2", 73, [](SensorBoardState &s) { s.time_source = 3; }, 5, -EINVAL},
      {"camera mask above 0x0F", 70, [](SensorBoardState &s) { s.camera_present_mask = 0x10; }, 5, -EINVAL},
      {"error flag bit 5", 70, [](SensorBoardState &s) { s.error_flags = 0x20; }, 5, -EINVAL},
      {"NMEA fresh needs GNSS", 93, [](SensorBoardState &s) { s.time_source = 1; }, 5, -EINVAL},
      {"NMEA fresh needs age <= 0.8 s", 93, [](SensorBoardState &s) { s.nmea_age_us = 800001; }, 5, -EINVAL},
      {"NMEA age 0.8 s", 93, [](SensorBoardState &s) { s.nmea_age_us = 800000; }, 5, 0},
      {"PPS valid without detected", 105, [](SensorBoardState &s) { s.pps_flags = 2; }, 5, -EINVAL},
      {"PPS flags above 3", 105, [](SensorBoardState &s) { s.pps_flags = 4; }, 5, -EINVAL},
      {"PPS qualifier 4999", 105, [](SensorBoardState &s) { s.pps_qualifier = 4999; }, 5, -EINVAL},
      {"PPS qualifier 5000", 105, [](SensorBoardState &s) { s.pps_qualifier = 5000; }, 5, 0},
      {"port mode 1 with PPS detected", 108,
       [](SensorBoardState &s) { s.timesync_port_mode = 1; s.time_source = 1; s.nmea_fresh = 0; s.pps_flags = 1; }, 5, -EINVAL},
      {"port mode 1 with GNSS source", 108,
       [](SensorBoardState &s) { s.timesync_port_mode = 1; s.nmea_fresh = 0; s.pps_flags = 0; }, 5, -EINVAL},
      {"port mode 1 on host time", 108,
       [](SensorBoardState &s) { s.timesync_port_mode = 1; s.time_source = 1; s.nmea_fresh = 0; s.pps_flags = 0; }, 5, 0},
      {"port mode 3", 108, [](SensorBoardState &s) { s.timesync_port_mode = 3; }, 5, -EINVAL},
      {"boot status 4", 111, [](SensorBoardState &s) { s.timesync_boot_status = 4; }, 5, -EINVAL},
      {"product 0", 119, [](SensorBoardState &s) { s.product_code = 0; }, 5, -EINVAL},
      {"lower-case hex", 119, [](SensorBoardState &s) { s.heartbeat_lowercase = true; }, 0xABCDEF, 0},
  };
  // The lower-case row uses the label 0xABCDEF to make sure that the line contains hex letters
  // whose case can differ.
  for (const Case &c : cases) EXPECT_EQ(c.rc, parse(heartbeat(c.form, c.tweak, c.label_us))) << c.what;

  // The 70-character form derives the time source from the label.
  sensor_board_heartbeat hb{};
  ASSERT_EQ(0, parse(heartbeat(70, {}, 0), &hb));
  EXPECT_EQ(0u, hb.time_source);
  ASSERT_EQ(0, parse(heartbeat(70, {}, 1), &hb));
  EXPECT_EQ(1u, hb.time_source);

  // CRC: a wrong value fails, and the CRC digits match in either case.
  std::string line = heartbeat(119);
  // Switching between '0' and '1' always gives a different digit that is still valid hex, so only
  // the mismatch can cause the rejection.
  line[118] = line[118] == '0' ? '1' : '0';
  EXPECT_EQ(-EINVAL, parse(line));
  line = heartbeat(119);
  for (size_t i = 115; i < 119; ++i) line[i] = static_cast<char>(std::tolower(line[i]));
  EXPECT_EQ(0, parse(line));

  // Separators and non-hex characters.
  line = heartbeat(93);
  // The 93-character form carries no CRC, so this edit needs no new sum.
  line[76] = ';';
  EXPECT_EQ(-EINVAL, parse(line));
  line = heartbeat(119);
  line[3] = 'G';
  // The CRC is renewed first; otherwise the line would fail on its sum and the bad digit would go
  // untested.
  EXPECT_EQ(-EINVAL, parse(recrc(line)));
  line = heartbeat(119);
  // strtoul accepts a plus sign in front of a number, but a column must consist of hex digits
  // only.
  line[3] = '+';
  EXPECT_EQ(-EINVAL, parse(recrc(line)));

  // The flat forms.
  uint32_t w0, w1, ack, fw, src, ef, q;
  uint64_t label, age;
  uint8_t mask, run, fresh, det, valid;
  line = heartbeat(105);
  // The extended call adds the PPS outputs: detected, valid and qualifier. The shorter call below
  // takes the same 105-character line and simply does not return them.
  EXPECT_EQ(0, sensor_board_protocol_parse_heartbeat_ex(line.c_str(), &w0, &w1, &ack, &label, &fw, &mask, &run, &ef, &src,
                                                        &age, &fresh, &det, &valid, &q));
  EXPECT_EQ(20000u, q);
  EXPECT_EQ(0, sensor_board_protocol_parse_heartbeat(line.c_str(), &w0, &w1, &ack, &label, &fw, &mask, &run, &ef, &src,
                                                     &age, &fresh));
  EXPECT_EQ(-EINVAL, sensor_board_protocol_parse_heartbeat(nullptr, &w0, &w1, &ack, &label, &fw, &mask, &run, &ef,
                                                           &src, &age, &fresh));
}

std::vector<uint8_t> frame(uint8_t type, std::vector<uint8_t> payload) {
  // Pads with zeros or cuts to the 25 payload bytes of a data frame. With five header bytes in
  // front and a two-byte CRC behind, that makes the 32 bytes the parsers expect.
  payload.resize(25);
  return SimBoard::data_frame(type, payload.data());
}

TEST(DataFrames, ParsersCheckEveryField) {
  std::vector<uint8_t> p(25);
  p[0] = 1;
  // 0x83 has bits 0, 1 and 7 set, which come out as the three flags checked below.
  p[1] = 0x83;
  orvex::le::store16(&p[2], 0xBEEF);
  orvex::le::store64(&p[4], 123456789ull);
  // Accelerations start at payload byte 12 and angular rates at 18, two bytes per axis, so byte 22
  // is gyro[2]. The temperature is one signed byte: 0xFE reads as -2.
  orvex::le::store16(&p[12], static_cast<uint16_t>(-4096));
  orvex::le::store16(&p[22], 33);
  p[24] = 0xFE;
  auto f = frame(1, p);
  sensor_board_imu_sample s{};
  ASSERT_EQ(0, sensor_board_protocol_parse_imu_frame(f.data(), f.size(), &s));
  EXPECT_EQ(1, s.imu);
  EXPECT_EQ(0xBEEF, s.sequence);
  EXPECT_EQ(123456789u, s.timestamp_ns);
  EXPECT_EQ(1, s.flag0);
  EXPECT_EQ(1, s.flag1);
  EXPECT_EQ(1, s.flag7);
  EXPECT_EQ(-4096, s.accel[0]);
  EXPECT_EQ(33, s.gyro[2]);
  EXPECT_EQ(-2, s.temperature);

  EXPECT_EQ(-EINVAL, sensor_board_protocol_parse_imu_frame(f.data(), 31, &s));
  EXPECT_EQ(-EINVAL, sensor_board_protocol_parse_imu_frame(f.data(), 32, nullptr));
  sensor_board_gnss_chunk wrong_type{};
  // An intact frame of another type is a protocol error, while -EBADMSG is kept for a failed CRC.
  EXPECT_EQ(-EPROTO, sensor_board_protocol_parse_gnss_frame(f.data(), 32, &wrong_type));
  auto bad = f;
  bad[31] ^= 0x40;
  EXPECT_EQ(-EBADMSG, sensor_board_protocol_parse_imu_frame(bad.data(), 32, &s));
  // Offsets 0 to 4 are the header. The CRC covers the bytes from offset 2, so changes at 2, 3 and
  // 4 break the sum as well; getting -EPROTO shows that the header is checked before the CRC.
  for (size_t at : {0u, 1u, 2u, 3u, 4u}) {
    bad = f;
    bad[at] ^= 0x10;
    EXPECT_EQ(-EPROTO, sensor_board_protocol_parse_imu_frame(bad.data(), 32, &s)) << at;
  }

  // GNSS chunk lengths 1..21.
  sensor_board_gnss_chunk c{};
  for (uint8_t len : {0, 1, 21, 22}) {
    std::vector<uint8_t> g(25, 'x');
    orvex::le::store16(&g[0], 9);
    g[2] = 2;
    g[3] = len;
    // Four of the 25 payload bytes hold sequence, flags and length, which leaves room for 21 data
    // bytes.
    const int want = (len == 0 || len > 21) ? -EPROTO : 0;
    auto gf = frame(3, g);
    EXPECT_EQ(want, sensor_board_protocol_parse_gnss_frame(gf.data(), 32, &c)) << int(len);
  }
  // The last frame parsed had length 22. The record still shows 21, so a rejected frame did not
  // overwrite the length.
  EXPECT_EQ(21, c.length);
  EXPECT_EQ(0, c.data[21]);
  // A length byte damaged on the line is a CRC error, not a protocol error.
  std::vector<uint8_t> g(25, 'x');
  g[3] = 5;
  auto damaged = frame(3, g);
  // Frame offset 8 is payload byte 3, the chunk length. Zero would also be refused as a length,
  // but the CRC is checked before the payload is interpreted.
  damaged[8] = 0;
  EXPECT_EQ(-EBADMSG, sensor_board_protocol_parse_gnss_frame(damaged.data(), 32, &c));

  // IMU status: normalised reasons.
  std::vector<uint8_t> st(25);
  // In this payload byte 1 is the present mask, byte 5 the init error mask, bytes 6 and 10 start
  // the two status words, and bytes 14 and 15 hold the reasons for IMU 0 and IMU 1.
  st[0] = 1;
  st[1] = 0x01;           // IMU 1 absent
  st[5] = 0x03;           // both flagged
  st[14] = 0;             // IMU 0 flagged without a reason -> 5
  st[15] = 1;             // absent IMU 1 reports WHO_AM_I: not an error
  orvex::le::store32(&st[6], 0x48000000);
  auto sf = frame(2, st);
  sensor_board_imu_status rec{};
  ASSERT_EQ(0, sensor_board_protocol_parse_imu_status_frame(sf.data(), 32, &rec));
  // The frame flags both IMUs with 0x03. The absent one is masked out, which leaves 0x01, and its
  // reason is cleared to 0.
  EXPECT_EQ(0x01, rec.init_error_mask);
  EXPECT_EQ(5u, rec.init_error_reason[0]);
  EXPECT_EQ(0u, rec.init_error_reason[1]);
  EXPECT_EQ(0x48000000u, rec.status_word[0]);
  sf[20] = 7;  // damaged on the line
  EXPECT_EQ(-EBADMSG, sensor_board_protocol_parse_imu_status_frame(sf.data(), 32, &rec));
  // Reason 5 is what the parser itself fills in when a flagged IMU gives no reason. A frame that
  // sends 5 is refused even with a valid CRC and even for the absent IMU 1.
  st[15] = 5;
  sf = frame(2, st);
  EXPECT_EQ(-EPROTO, sensor_board_protocol_parse_imu_status_frame(sf.data(), 32, &rec));
  EXPECT_STREQ("WHO_AM_I mismatch", sensor_board_imu_init_error_reason_name(1));
  EXPECT_STREQ("unknown", sensor_board_imu_init_error_reason_name(5));
}

// A link that is created but never started: the assemblers are fed by hand.
class Fed : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = std::make_unique<orvex::test::BoardLink>("", "");  // the default lines, never opened
    sdk_ = link_->sdk();
  }
  void TearDown() override { link_.reset(); }
  void feed_data(const std::vector<uint8_t> &b) { sensor_board_feed_data_bytes(sdk_, b.data(), b.size()); }
  void feed_control(const std::string &s) {
    sensor_board_feed_control_bytes(sdk_, reinterpret_cast<const uint8_t *>(s.data()), s.size());
  }
  // Returns a copy, so a snapshot taken before a feed can be compared with one taken after it.
  sensor_board_status status() {
    sensor_board_status st{};
    sensor_board_uart_sdk_get_status(sdk_, &st);
    return st;
  }
  // A sample from IMU 0 with only its sequence number set, by which tests recognise the frames
  // that got through.
  std::vector<uint8_t> imu(uint16_t seq) {
    std::vector<uint8_t> p(25);
    orvex::le::store16(&p[2], seq);
    return frame(1, p);
  }
  std::unique_ptr<orvex::test::BoardLink> link_;
  // Comes from link_ and is used only while link_ exists.
  sensor_board_uart_sdk *sdk_ = nullptr;
};

TEST_F(Fed, DataAssemblerResynchronises) {
  std::vector<uint8_t> bytes = {0x00, 0xA5, 0xA5, 0x5A};  // a second 0xA5 restarts the header
  auto f = imu(1);
  // The literal above already ends in the two sync bytes, so the frame is appended from its third
  // byte.
  bytes.insert(bytes.end(), f.begin() + 2, f.end());
  // A frame whose length byte is not 25, followed by a valid frame.
  auto broken = imu(2);
  // Only the five header bytes are sent. The assembler has to give up at the length byte and find
  // the next frame straight after it, without counting an error.
  broken[4] = 24;
  bytes.insert(bytes.end(), broken.begin(), broken.begin() + 5);
  f = imu(3);
  bytes.insert(bytes.end(), f.begin(), f.end());
  // Unknown type with a good header counts as a protocol error.
  auto unknown = imu(4);
  // The CRC is not renewed after this edit. The type is judged first, so the frame counts as a
  // protocol error.
  unknown[3] = 9;
  bytes.insert(bytes.end(), unknown.begin(), unknown.end());
  feed_data(bytes);
  // Byte by byte works the same.
  f = imu(5);
  for (uint8_t b : f) feed_data({b});

  sensor_board_status st = status();
  EXPECT_EQ(3u, st.imu_frames);
  EXPECT_EQ(1u, st.protocol_errors);
  sensor_board_imu_sample s{};
  for (uint16_t want : {1, 3, 5}) {
    ASSERT_EQ(0, sensor_board_uart_sdk_read_imu(sdk_, &s, 0));
    EXPECT_EQ(want, s.sequence);
  }
  // Not running: an empty ring reports the stopped link.
  EXPECT_EQ(-ESHUTDOWN, sensor_board_uart_sdk_read_imu(sdk_, &s, 0));
  EXPECT_EQ(-ESHUTDOWN, sensor_board_uart_sdk_read_imu(sdk_, &s, 50));
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_read_imu(sdk_, nullptr, 0));
}

TEST_F(Fed, ControlLinesOverflowAndFirmwareFrames) {
  // A 600-character line is dropped and counted once; the next one parses.
  feed_control(std::string(600, 'X') + "\n" + heartbeat(93) + "\n");
  sensor_board_status st = status();
  EXPECT_EQ(1u, st.protocol_errors);
  EXPECT_EQ(1u, st.heartbeat_count);
  // 599 characters is still a line (ignored, not an error).
  feed_control(std::string(599, 'X') + "\n");
  EXPECT_EQ(1u, status().protocol_errors);

  // '~' inside a text line discards the partial line.
  const std::string hb = heartbeat(93);
  // The first tilde drops the 40 characters and opens a frame, and the second closes it empty,
  // which costs no error. The complete heartbeat behind them then parses.
  feed_control(hb.substr(0, 40) + "~~" + hb + "\n");
  st = status();
  EXPECT_EQ(2u, st.heartbeat_count);
  EXPECT_EQ(1u, st.protocol_errors);

  // A firmware reply with bytes that must be escaped.
  std::vector<uint8_t> reply = {'Z', 'O', 'T', 'A', 1, 0x81};
  reply.push_back(0x7E);  // sequence 0x0A7E: both bytes need escaping
  reply.push_back(0x0A);
  reply.push_back(16);
  reply.push_back(0);
  // Record byte 4 becomes 0x7D, so that the payload needs an escape as well as the header.
  for (int i = 0; i < 16; ++i) reply.push_back(static_cast<uint8_t>(i == 4 ? 0x7D : i));
  uint8_t crc[4];
  orvex::le::store32(crc, orvex::crc32(reply.data(), reply.size()));
  // The CRC is taken over the unescaped bytes and appended before the escaping loop, so any
  // special byte in the CRC itself is escaped too.
  reply.insert(reply.end(), crc, crc + 4);
  std::string wire = "~";
  for (uint8_t b : reply) {
    if (b == 0x0A || b == 0x0D || b == 0x7D || b == 0x7E) {
      wire.push_back(0x7D);
      wire.push_back(static_cast<char>(b ^ 0x20));
    } else {
      wire.push_back(static_cast<char>(b));
    }
  }
  wire.push_back('~');
  feed_control(wire);
  // No request was sent, yet the reply is stored: the assembler checks the frame and keeps its
  // sequence number and record, without matching them to a request.
  EXPECT_EQ(1, sdk_->ota_reply_ready);
  EXPECT_EQ(0x0A7E, sdk_->ota_reply_sequence);
  EXPECT_EQ(0x7D, sdk_->ota_reply[4]);

  // A reply whose CRC does not match is dropped silently.
  sdk_->ota_reply_ready = 0;
  // Index 10 is the second half of the escaped 0x0A. It changes from 0x2A to 0x2B, which unescapes
  // to 0x0B, so the sequence no longer fits the CRC.
  wire[10] ^= 1;
  feed_control(wire);
  EXPECT_EQ(0, sdk_->ota_reply_ready);
}

TEST_F(Fed, StrayTildeCostsAtMostTheLineInProgress) {
  // Frames escape line feed and carriage return, so a bare one ends a frame
  // opened by noise: counted once, and the text that followed the noise is
  // still a line when the noise came between lines.
  const std::string hb = heartbeat(119);
  struct Case {
    const char *name;
    std::string bytes;
    uint64_t heartbeats, errors;
  };
  // A stray tilde opens a frame, and the next line ending closes it at the price of one error.
  // Where the tilde cuts a heartbeat at column 50, the first part is dropped and the other 69
  // characters are no valid heartbeat, so only the second copy counts.
  const Case cases[] = {
      {"noise between lines", "~" + hb + "\n", 1, 1},
      {"noise before a CR LF line", "~" + hb + "\r\n", 1, 1},
      {"noise before a bare CR", "~\r\n" + hb + "\n", 1, 1},
      {"escape then line feed", "~}\n" + hb + "\n", 1, 1},
      {"noise inside a line loses that line only", hb.substr(0, 50) + "~" + hb.substr(50) + "\n" + hb + "\n", 1, 1},
      {"noise inside a CR LF line", hb.substr(0, 50) + "~" + hb.substr(50) + "\r\n" + hb + "\n", 1, 1},
      {"two noise bytes close an empty frame", "~~" + hb + "\n", 1, 0},
      {"heartbeats around the noise", hb + "\n~" + hb + "\n" + hb + "\n", 3, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one link and its counters keep running, so each row is judged by the
    // difference it makes.
    const sensor_board_status before = status();
    feed_control(c.bytes);
    const sensor_board_status after = status();
    EXPECT_EQ(c.heartbeats, after.heartbeat_count - before.heartbeat_count);
    EXPECT_EQ(c.errors, after.protocol_errors - before.protocol_errors);
    // A frame left open would swallow the start of the next row.
    EXPECT_EQ(0, sdk_->ota_in_frame);
  }

  // Fed a byte at a time, the same.
  const uint64_t count = status().heartbeat_count;
  // Each character is a separate call, so the open-frame state and the partial line have to
  // survive between calls.
  for (char ch : "~" + hb + "\n") feed_control(std::string(1, ch));
  EXPECT_EQ(count + 1, status().heartbeat_count);

  // A frame left open by noise and longer than any line still gives up the
  // line it swallowed, but never reports an overflow of its own.
  const uint64_t errors = status().protocol_errors;
  feed_control(std::string("~").append(700, 'X').append("\n").append(hb).append("\n"));
  EXPECT_EQ(errors + 1, status().protocol_errors);
  EXPECT_EQ(count + 2, status().heartbeat_count);
}

TEST_F(Fed, RejectedDescriptorIsLoggedWithItsControlBytesEscaped) {
  // This parser refuses every descriptor, which sends each CPS line to the log.
  ASSERT_EQ(0, sensor_board_set_profile_parser(sdk_, [](const char *, size_t, sensor_board_camera_profile *) {
    return -EPROTO;
  }));
  testing::internal::CaptureStderr();
  // An escape sequence, a bare carriage return, a backslash and a high byte.
  const char noisy[] = "CPS1,0,\x1b[2J\rfake\\x\xff\r\n";
  // The explicit length leaves out the literal's own terminating zero.
  feed_control(std::string(noisy, sizeof noisy - 1));
  feed_control("CPS1,1," + std::string(200, 'A') + "\n");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "sensor-board-sdk: invalid CPS descriptor length=19 line=CPS1,0,\\x1b[2J\\x0dfake\\\\x\\xff\n"
            "sensor-board-sdk: invalid CPS descriptor length=207 line=CPS1,1," + std::string(113, 'A') + "\n");
}

TEST_F(Fed, HeartbeatContinuityGuardsTheProfileCache) {
  static int profiles_parsed = 0;
  // Accepts only eight-character lines and takes the kind from the last one: "CPS1,1,1" gives kind
  // 1, while "CPS1,2,bad" has ten characters and fails.
  ASSERT_EQ(0, sensor_board_set_profile_parser(sdk_, [](const char *line, size_t len, sensor_board_camera_profile *out) {
    ++profiles_parsed;
    if (len != 8) return -EPROTO;
    out->kind = static_cast<uint8_t>(line[7] - '0');
    return 0;
  }));
  // The mask has one bit per camera index and is read under state_mutex, which guards the handle's
  // state.
  auto valid_mask = [&] {
    pthread_mutex_lock(&sdk_->state_mutex);
    const uint8_t m = sdk_->profile_valid_mask;
    pthread_mutex_unlock(&sdk_->state_mutex);
    return m;
  };

  feed_control("CPS1,0,2\n");
  EXPECT_EQ(1, valid_mask());  // the first heartbeat never invalidates
  feed_control(heartbeat(119) + "\n");
  EXPECT_EQ(1, valid_mask());
  feed_control("CPS1,1,1\r\nCPS1,2,bad\n");
  // Bits 0 and 1 make 3. The refused descriptor for index 2 sets no bit and leaves the others
  // alone.
  EXPECT_EQ(3, valid_mask());
  EXPECT_EQ(1, sdk_->profiles[1].kind);
  EXPECT_EQ(1u, sdk_->profile_receive_counters[1]);

  // Same session, counter moving on: the cache stays.
  feed_control(heartbeat(119, {}, 5'000'000, 8) + "\n");
  EXPECT_EQ(3, valid_mask());
  // Counter running backwards, firmware change, camera mask change: each drops it.
  const std::vector<std::string> breaks = {
      heartbeat(119, {}, 5'000'000, 3),
      heartbeat(119, [](SensorBoardState &s) { s.firmware_version = 0x00050300; }),
      heartbeat(119, [](SensorBoardState &s) { s.camera_present_mask = 0x07; }),
  };
  for (const std::string &b : breaks) {
    // Going back to the default heartbeat can itself drop the cache after the previous break, so
    // the descriptor has to come after it to leave something for the next break to clear.
    feed_control(heartbeat(119, {}, 5'000'000, 8) + "\nCPS1,0,2\n");
    ASSERT_NE(0, valid_mask());
    feed_control(b + "\n");
    EXPECT_EQ(0, valid_mask()) << b;
  }

  // A 93-character heartbeat after a 105-character one keeps the PPS columns.
  feed_control(heartbeat(105, [](SensorBoardState &s) { s.pps_qualifier = 0x2345; }) + "\n");
  feed_control(heartbeat(93, [](SensorBoardState &s) { s.pps_flags = 0; s.pps_qualifier = 0; }) + "\n");
  sensor_board_status st = status();
  EXPECT_EQ(1, st.pps_valid);
  EXPECT_EQ(0x2345u, st.pps_qualifier);

  // CRC form tracking and the product code.
  feed_control(heartbeat(119, [](SensorBoardState &s) { s.product_code = 3; }) + "\n");
  st = status();
  EXPECT_EQ(1, st.crc_form_fresh);
  // The mode reported for the CRC form is the product code of its latest valid line.
  EXPECT_EQ(3, st.crc_form_mode);
  EXPECT_EQ(1, st.crc_form_mode_changed);
  std::string broken = heartbeat(119);
  broken[118] ^= 1;
  feed_control(broken + "\n");
  st = status();
  // A 119-character line with a bad CRC ends freshness at once, without waiting for the time-out.
  // The seen flag records the past and stays set.
  EXPECT_EQ(0, st.crc_form_fresh);
  EXPECT_EQ(1, st.crc_form_seen);
}

TEST_F(Fed, HeartbeatRebuildsImuStatusAndRoutesReplies) {
  // IMU 0 present with init error reason 2; IMU 1 absent reporting WHO_AM_I.
  feed_control(heartbeat(70, [](SensorBoardState &s) {
    s.imu0_status_word = 0xE2ABCDEF;  // bits 31, 30, 29, 27 (reason 2), status byte 0xAB
    s.imu1_status_word = 0x09000000;  // bit 27, reason 1, not present
  }) + "\n");
  sensor_board_status st = status();
  EXPECT_EQ(1, st.imu0_bit31);
  EXPECT_EQ(1, st.imu0_present);
  EXPECT_EQ(1, st.imu0_bit29);
  EXPECT_EQ(0, st.imu0_bit28);
  // Bit 27 is the init error flag. The top byte 0xE2 is 1110 0010 in binary, so the flag is clear
  // and the 2 in the low three bits raises no error. IMU 1 has the flag set, but its present bit
  // 30 is clear, so it is left out of the error mask too.
  EXPECT_EQ(0, st.imu0_init_error);
  // Bits 16 to 23 give the status byte and bits 0 to 15 the low part: 0xAB and 0xCDEF from
  // 0xE2ABCDEF.
  EXPECT_EQ(0xAB, st.imu0_status_byte);
  EXPECT_EQ(0xCDEF, st.imu0_status_low);
  EXPECT_EQ(1, st.imu_status.present_count);
  EXPECT_EQ(0x01, st.imu_status.present_mask);
  EXPECT_EQ(0x00, st.imu_status.init_error_mask);
  EXPECT_EQ(0u, st.imu_status.init_error_reason[1]);
  feed_control(heartbeat(70, [](SensorBoardState &s) { s.imu0_status_word = 0x4F000000; }) + "\n");
  st = status();
  EXPECT_EQ(0x01, st.imu_status.init_error_mask);
  // The top byte 0x4F is 0100 1111: present, flag set, reason 7. A reason outside the known range
  // is stored as 5.
  EXPECT_EQ(5u, st.imu_status.init_error_reason[0]);  // reason 7 is out of range

  // Reply lines without a consumer are counted; with one, they reach it.
  // (The command side and the RTK bridge consume their lines from create on;
  // unplug every consumer here.)
  for (int r = 0; r < SENSOR_BOARD_ROUTE_COUNT; ++r)
    ASSERT_EQ(0, sensor_board_set_line_handler(sdk_, static_cast<sensor_board_line_route>(r), nullptr, nullptr));
  ASSERT_EQ(0, sensor_board_set_profile_parser(sdk_, nullptr));
  feed_control("CLR4,1\nCLS3,2\nCMS1,3\nCRF1,4\nBRD\nBRR,5\nCPS1,0,1\nXYZ\n");
  // Eight lines go in and seven are counted. XYZ belongs to no route and is ignored, while the CPS
  // line counts because its parser was removed.
  EXPECT_EQ(7u, status().unhandled_lines);
  // Static, so that the handler lambda can reach it without a capture.
  static std::vector<std::string> got;
  static bool locked_during_v4 = false;
  auto collect = [](sensor_board_uart_sdk *sdk, const char *line, size_t len, void *) {
    got.emplace_back(line, len);
    // A non-zero trylock result means the mutex is already held while the handler runs. A handler
    // for CLR4 lines must therefore not lock state_mutex itself.
    if (std::string(line, 4) == "CLR4") locked_during_v4 = pthread_mutex_trylock(&sdk->state_mutex) != 0;
  };
  for (int r = 0; r < SENSOR_BOARD_ROUTE_COUNT; ++r)
    sensor_board_set_line_handler(sdk_, static_cast<sensor_board_line_route>(r), collect, nullptr);
  feed_control("CLR4,1\r\nCLS3,2\nCMS2,3\nCAF1,4\r\nBRD\nBRR,5\n");
  // The CAF1 line reaches its handler with the carriage return still attached, while CLR4 arrives
  // without it. Stripping depends on the route, so a handler has to know which ending it gets.
  const std::vector<std::string> want = {"CLR4,1", "CLS3,2", "CMS2,3", "CAF1,4\r", "BRD", "BRR,5"};
  EXPECT_EQ(want, got);
  EXPECT_TRUE(locked_during_v4);
  // The count is one past the last valid route.
  EXPECT_EQ(-EINVAL, sensor_board_set_line_handler(sdk_, SENSOR_BOARD_ROUTE_COUNT, collect, nullptr));
}

TEST_F(Fed, AStalledLogDoesNotHoldTheStateMutex) {
  sensor_board_set_profile_parser(sdk_, [](const char *, size_t, sensor_board_camera_profile *) { return 0; });
  // Puts a profile in the cache; without one the next heartbeat would have nothing to invalidate
  // and nothing to log.
  feed_control(heartbeat(119) + "\nCPS1,0,x\n");
  // Standard error becomes a full pipe: the invalidation log line blocks.
  int p[2];
  ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  // Non-blocking only while filling, so that the loops end with an error once the pipe is full.
  fcntl(p[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'f');
  while (write(p[1], fill.data(), fill.size()) > 0) {
  }
  // A 4096-byte write to a pipe is all or nothing on Linux and can fail with some space left.
  // Single bytes use up that rest, so that even a short log line has to wait.
  while (write(p[1], "f", 1) > 0) {
  }
  // Blocking mode must be back before the pipe becomes standard error, or the log write would fail
  // at once and never stall.
  fcntl(p[1], F_SETFL, 0);
  dup2(p[1], 2);
  // Runs on its own thread because this call is meant to get stuck in the log write.
  std::thread feeder([&] { feed_control(heartbeat(119, [](SensorBoardState &s) { s.firmware_version = 0x00060000; }) + "\n"); });
  // The cache is dropped; the mutex must come free while the log line waits.
  bool free_after_invalidation = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!free_after_invalidation && std::chrono::steady_clock::now() < deadline) {
    // trylock keeps the test from hanging: if the mutex were held during the write, a plain lock
    // would wait for a pipe that nobody is reading yet.
    if (pthread_mutex_trylock(&sdk_->state_mutex) == 0) {
      // A free mutex alone proves nothing, since the feeder may not have started. The empty mask
      // shows that the invalidation has already happened.
      free_after_invalidation = sdk_->profile_valid_mask == 0;
      pthread_mutex_unlock(&sdk_->state_mutex);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Let the log line through, then put standard error back.
  char sink[8192];
  std::string drained;
  while (drained.find("invalidated by heartbeat discontinuity") == std::string::npos) {
    struct pollfd pfd = {p[0], POLLIN, 0};
    // Ends the loop after two seconds without data, in case the log line never arrives.
    if (poll(&pfd, 1, 2000) <= 0) break;
    const ssize_t n = read(p[0], sink, sizeof sink);
    if (n <= 0) break;
    drained.append(sink, static_cast<size_t>(n));
  }
  // Joining is possible only after the pipe was drained, because the feeder stays blocked until
  // its log line fits.
  feeder.join();
  dup2(saved, 2);
  close(saved);
  close(p[0]);
  close(p[1]);
  // Checked last, when standard error is itself again and no descriptor is left open by a failure.
  EXPECT_TRUE(free_after_invalidation);
}

TEST_F(Fed, DataLineGnssAndImuStatusCounters) {
  auto gnss = [](uint16_t seq, uint8_t flags, uint8_t len) {
    std::vector<uint8_t> p(25, 'g');
    orvex::le::store16(&p[0], seq);
    p[2] = flags;
    p[3] = len;
    return frame(3, p);
  };
  std::vector<uint8_t> bytes;
  // The arguments are sequence, flags and length. The frames with lengths 0 and 22 have a valid
  // CRC but must be refused.
  for (const auto &f : {gnss(10, 0, 5), gnss(11, 1, 21), gnss(13, 2, 1), gnss(14, 3, 0), gnss(15, 0, 22)})
    bytes.insert(bytes.end(), f.begin(), f.end());
  auto bad_crc = gnss(14, 0, 4);
  bad_crc[20] ^= 0x01;
  bytes.insert(bytes.end(), bad_crc.begin(), bad_crc.end());
  auto after = gnss(14, 0, 2);  // 13 -> 14 continues: the rejected frames do not count
  bytes.insert(bytes.end(), after.begin(), after.end());
  // An IMU status frame replaces the present mask the samples built up.
  auto sample = imu(1);
  sample[5] = 5;  // IMU index 5
  // The index was edited after the frame was built, so the CRC is renewed. It covers the 28 bytes
  // from offset 2 to 29, without the sync pair, and is stored at 30.
  orvex::le::store16(&sample[30], orvex::crc16_ccitt_false(&sample[2], 28));
  bytes.insert(bytes.end(), sample.begin(), sample.end());
  std::vector<uint8_t> st(25);
  st[0] = 1;
  st[1] = 0x02;
  orvex::le::store32(&st[10], 0x40000000);
  auto status_frame = frame(2, st);
  bytes.insert(bytes.end(), status_frame.begin(), status_frame.end());
  status_frame[25] ^= 0x01;  // bad CRC: an IMU CRC error
  bytes.insert(bytes.end(), status_frame.begin(), status_frame.end());
  feed_data(bytes);

  const sensor_board_status s = status();
  EXPECT_EQ(4u, s.gnss_frames);
  EXPECT_EQ(5u + 21u + 1u + 2u, s.gnss_bytes);
  EXPECT_EQ(1u, s.gnss_sequence_gaps);  // 11 -> 13
  // Flags 1 and 2 each arrive once in an accepted frame. The frame with flags 3 has length 0, so
  // it adds to neither counter.
  EXPECT_EQ(1u, s.gnss_uart_errors);
  EXPECT_EQ(1u, s.gnss_fifo_overflows);
  EXPECT_EQ(1u, s.gnss_crc_errors);
  EXPECT_EQ(2u, s.protocol_errors);  // lengths 0 and 22
  EXPECT_EQ(14, s.gnss_last_sequence);
  EXPECT_EQ(1u, s.imu_status_frames);
  EXPECT_EQ(1u, s.imu_crc_errors);
  // The sample from IMU 5 stands for bit 5, or 0x20. Only 0x02 remains, so the status frame
  // replaces the mask and does not add to it.
  EXPECT_EQ(0x02u, s.imu_present_mask);
  EXPECT_EQ(0x02, s.imu_status.present_mask);
  EXPECT_EQ(0x40000000u, s.imu_status.status_word[1]);
  EXPECT_EQ(0u, s.imu_slot[0].samples);  // only IMUs 0 and 1 have a slot
  sensor_board_gnss_chunk c{};
  // Only the accepted frames reach the ring, in the order they arrived.
  for (uint16_t want : {10, 11, 13, 14}) {
    ASSERT_EQ(0, sensor_board_uart_sdk_read_gnss(sdk_, &c, 0));
    EXPECT_EQ(want, c.sequence);
  }
}

TEST_F(Fed, FreshnessAgesWithTheClock) {
  // Set up before the first feed, so that receive times and later age checks come from the same
  // clock.
  orvex::test::FakeTime time;
  feed_control(heartbeat(119) + "\n");
  feed_data(imu(1));
  sensor_board_status s = status();
  EXPECT_EQ(1, s.crc_form_fresh);
  EXPECT_EQ(1, s.imu_slot[0].fresh);

  // The board drops to a form without CRC: still online, but the CRC form
  // is no longer fresh once its last line is older than the time-out.
  time.advance_ms(1001);
  // At an age of 1001 ms the sample is no longer fresh, although the slot still remembers having
  // seen one.
  EXPECT_EQ(0, status().imu_slot[0].fresh);
  EXPECT_EQ(1, status().imu_slot[0].seen);
  time.advance_ms(1000);
  feed_control(heartbeat(111, {}, 5'000'000, 8) + "\n");
  time.advance_ms(999);  // the CRC-form line is exactly 3000 ms old
  EXPECT_EQ(1, status().crc_form_fresh);
  // At 3001 ms the CRC form is stale, while at 3000 it was still fresh, so the limit itself is
  // included. The shorter heartbeats keep the board online meanwhile.
  time.advance_ms(1);
  feed_control(heartbeat(111, {}, 5'000'000, 9) + "\n");
  s = status();
  EXPECT_EQ(1, s.online);
  EXPECT_EQ(0, s.crc_form_fresh);
  EXPECT_EQ(1, s.crc_form_seen);

  // Offline after the time-out without any heartbeat.
  time.advance_ms(3001);
  s = status();
  EXPECT_EQ(0, s.online);
  EXPECT_EQ(0, s.crc_form_fresh);
}

TEST(LinkConfig, CreateValidatesItsConfiguration) {
  sensor_board_uart_sdk *sdk = nullptr;
  ASSERT_EQ(0, sensor_board_uart_sdk_create(nullptr, &sdk));
  EXPECT_STREQ("/dev/ttyS3", sdk->control_device);
  EXPECT_STREQ("/dev/ttyS4", sdk->data_device);
  EXPECT_EQ(1000000, sdk->control_baud);
  EXPECT_EQ(3000u, sdk->heartbeat_timeout_ms);
  EXPECT_EQ(0, sdk->gprmc_enabled);
  // Starts at 1, in line with the sequence counter, which never hands out 0.
  EXPECT_EQ(1, sdk->ota_sequence);
  EXPECT_EQ(0, sensor_board_uart_sdk_stop(sdk));  // stopping a stopped link is harmless
  // The GNSS line may not share a device with the control line. The calls below refuse a path
  // without a leading slash and a baud rate of 4800.
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_set_gnss_device(sdk, "/dev/ttyS3", 115200));
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_set_gnss_device(sdk, "ttyS5", 115200));
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_set_gnss_device(sdk, "/dev/ttyS5", 4800));
  // A slash plus 127 letters makes 128 characters, the same path length that create refuses below.
  EXPECT_EQ(-ENAMETOOLONG, sensor_board_uart_sdk_set_gnss_device(sdk, std::string("/").append(127, 'g').c_str(), 115200));
  EXPECT_EQ(0, sensor_board_uart_sdk_set_gnss_device(sdk, "/dev/ttyS5", 115200));
  sensor_board_gnss_uart_status g{};
  ASSERT_EQ(0, sensor_board_uart_sdk_get_gnss_uart_status(sdk, &g));
  EXPECT_EQ(1, g.configured);
  // Setting the device only records it; the link was never started, so nothing has been opened.
  EXPECT_EQ(0, g.open);
  sensor_board_uart_sdk_destroy(sdk);
  sensor_board_uart_sdk_destroy(nullptr);

  struct Case {
    const char *what;
    std::function<void(sensor_board_uart_config &)> tweak;
    int rc;
  };
  const std::vector<Case> cases = {
      {"same paths", [](auto &c) { std::strcpy(c.data_device, c.control_device); }, -EINVAL},
      {"no control path", [](auto &c) { c.control_device[0] = 0; }, -EINVAL},
      {"zero time-out", [](auto &c) { c.heartbeat_timeout_ms = 0; }, -EINVAL},
      {"GPRMC offset 1000", [](auto &c) { c.gprmc_offset_ms = 1000; }, -EINVAL},
      {"baud 57600", [](auto &c) { c.data_baud = 57600; }, -EINVAL},
      {"128-character path", [](auto &c) { std::memset(c.control_device, 'a', 128); }, -ENAMETOOLONG},
      {"16-character latitude", [](auto &c) { std::strcpy(c.gprmc_latitude, "0000.00000000000"); }, -ENAMETOOLONG},
      {"2000000 baud", [](auto &c) { c.control_baud = 2000000; }, 0},
  };
  for (const Case &c : cases) {
    sensor_board_uart_config cfg;
    // Each row starts from fresh defaults and changes a single setting, so the result can be
    // traced to that setting.
    sensor_board_uart_config_default(&cfg);
    c.tweak(cfg);
    // Cleared for each row, because destroy runs after refused configurations too and accepts a
    // null handle.
    sdk = nullptr;
    EXPECT_EQ(c.rc, sensor_board_uart_sdk_create(&cfg, &sdk)) << c.what;
    sensor_board_uart_sdk_destroy(sdk);
  }
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_create(nullptr, nullptr));
  EXPECT_EQ(nullptr, sensor_board_uart_config_default(nullptr));
}

}  // namespace
