// The agent's bridge master against the simulated RTK module, message by
// message (the Sensor Board carries the same bytes as hex lines).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "orvex/common/le.hpp"
#include "sensorboard/bridge_master.h"
#include "sim/gnss_source.h"
#include "sim/rtk_module.h"

namespace le = orvex::le;

namespace {

// Both sides run in one process: the module and master are real objects, and a test moves each
// message by calling exchange(). gtest builds a new fixture per test, so no session or queue
// carries over.
class MasterAndModule : public ::testing::Test {
 protected:
  // Sends the master's pending request through the module's control-line
  // handling and offers the answer back. Returns whether it was accepted.
  bool exchange() {
    const std::string line = "BRC," + orvex::sim::bridge::to_hex({m.request, m.request + m.request_length});
    std::string back = module.control_line(line);
    // An empty string is the module staying silent. The master is not told, so its request stays
    // pending.
    if (back.empty()) return false;
    EXPECT_EQ(back.rfind("BRR,", 0), 0u);
    std::vector<uint8_t> bytes;
    // The length drops the four-character prefix and the closing newline: "BRR,0102\n" has 9
    // characters, so 4 hex digits are taken from position 4.
    EXPECT_TRUE(orvex::sim::bridge::from_hex(back.substr(4, back.size() - 5), &bytes));
    orvex_bridge_message msg{};
    if (orvex_bridge_decode(bytes.data(), bytes.size(), &msg) != 0) return false;
    return orvex_bridge_master_reply(&m, &msg, &result);
  }

  // The ASSERT macros need a void function, which is why exchange() uses EXPECT and returns a bool
  // instead.
  void connect() {
    ASSERT_TRUE(orvex_bridge_master_init(&m, 0x5EED));
    ASSERT_TRUE(exchange());
    ASSERT_TRUE(m.connected);
    EXPECT_EQ(module.session(), 0x5EEDu);
  }

  orvex::sim::RtkModule module;
  orvex_bridge_master m{};
  orvex_bridge_result result{};
};

TEST_F(MasterAndModule, OutputPollsAndGaps) {
  connect();
  EXPECT_EQ(m.capabilities, 0x1F);
  ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_POLL_OUTPUT, 244, nullptr), 0);
  ASSERT_TRUE(exchange());
  // An empty queue is still an answered poll, told apart by its code and not by a zero length.
  EXPECT_EQ(result.code, ORVEX_BRIDGE_RESULT_NO_OUTPUT);
  orvex::sim::GnssSource rx;
  auto epoch = rx.epoch(1000);
  module.queue_output(epoch);
  std::vector<uint8_t> got;
  // 244 is the most data one reply holds, so an epoch may need several polls. One of 600 bytes
  // would take at least three.
  while (got.size() < epoch.size()) {
    ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_POLL_OUTPUT, 244, nullptr), 0);
    ASSERT_TRUE(exchange());
    ASSERT_EQ(result.code, ORVEX_BRIDGE_RESULT_OUTPUT);
    // The bytes are appended at once because the next exchange() writes into the same result.
    got.insert(got.end(), result.data, result.data + result.data_length);
  }
  EXPECT_EQ(got, epoch);
  module.lose_output(77);
  ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_POLL_OUTPUT, 244, nullptr), 0);
  ASSERT_TRUE(exchange());
  EXPECT_EQ(result.code, ORVEX_BRIDGE_RESULT_OUTPUT_GAP);
  EXPECT_EQ(result.lost, 77u);
  module.queue_second_output({1, 2, 3});
  ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_POLL_SECOND, 244, nullptr), 0);
  ASSERT_TRUE(exchange());
  EXPECT_EQ(result.code, ORVEX_BRIDGE_RESULT_SECOND_OUTPUT);
  EXPECT_EQ(m.last_sequence, module.last_sequence());
}

TEST_F(MasterAndModule, SettingsStatusPublicViewAndPositioning) {
  connect();
  orvex_cors_config c{};
  c.enabled = 1;
  c.port = 2101;
  // The first octet goes in the lowest byte: 192 fills bits 0 to 7 and 5 fills bits 24 to 31.
  c.ipv4 = 192 | (168u << 8) | (1u << 16) | (5u << 24);
  c.generation = 4;
  std::strcpy(c.mountpoint, "RTCM3");
  std::strcpy(c.user, "rover");
  std::strcpy(c.password, "pa55");
  // The answer to a config carries just its four-byte generation, so a limit of 4 is enough.
  ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_CORS_CONFIG, 4, &c), 0);
  ASSERT_TRUE(exchange());
  EXPECT_EQ(result.code, ORVEX_BRIDGE_RESULT_CONFIG_ACCEPTED);
  EXPECT_EQ(module.settings().password, "pa55");

  ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_CORS_STATUS, 244, nullptr), 0);
  ASSERT_TRUE(exchange());
  ASSERT_EQ(result.code, ORVEX_BRIDGE_RESULT_CORS_STATUS);
  // The counter is kept to compare with the one read after the restart below.
  const uint32_t counter = le::load32(result.status.body);
  EXPECT_EQ(le::load32(result.status.body + 4), 4u) << "generation at record bytes 20..23";

  ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_CORS_PUBLIC, 244, nullptr), 0);
  ASSERT_TRUE(exchange());
  ASSERT_EQ(result.code, ORVEX_BRIDGE_RESULT_CORS_PUBLIC);
  EXPECT_EQ(result.public_view.generation, 4u);
  EXPECT_EQ(result.public_view.password_set, 1);
  EXPECT_STREQ(result.public_view.user, "rover");

  for (uint8_t index : {1, 2, 5}) {
    ASSERT_EQ(orvex_bridge_master_request_info(&m, index), 0);
    ASSERT_TRUE(exchange());
    EXPECT_EQ(result.code, ORVEX_BRIDGE_RESULT_INFO) << int(index);
  }
  ASSERT_EQ(orvex_bridge_master_request_info(&m, 7), 0);
  ASSERT_TRUE(exchange());
  EXPECT_EQ(result.code, ORVEX_BRIDGE_RESULT_INFO_ABSENT);

  // The last field must equal the stored generation, 4. With 3 the exchange itself succeeds and
  // the refusal arrives as a result code.
  orvex_bridge_positioning wrong{1, 1, 1, 3};
  ASSERT_EQ(orvex_bridge_master_request_positioning(&m, &wrong), 0);
  ASSERT_TRUE(exchange());
  EXPECT_EQ(result.code, ORVEX_BRIDGE_RESULT_POSITIONING_REFUSED) << "generation mismatch";
  orvex_bridge_positioning on{1, 1, 1, 4};
  ASSERT_EQ(orvex_bridge_master_request_positioning(&m, &on), 0);
  ASSERT_TRUE(exchange());
  EXPECT_EQ(result.code, ORVEX_BRIDGE_RESULT_POSITIONING_ACCEPTED);
  EXPECT_EQ(module.positioning_state(), 1);
  // Acceptance leaves state 1; this further exchange gives the module the chance to move on to 2.
  ASSERT_EQ(orvex_bridge_master_request_info(&m, 5), 0);
  ASSERT_TRUE(exchange());
  EXPECT_EQ(module.positioning_state(), 2) << "running after the next look";

  // A restart forgets the session: the next request goes unanswered and a
  // new handshake finds a status counter that went back and no settings.
  module.restart();
  // The master cannot see the restart, so it still builds the request and returns 0. Only the
  // missing answer shows the loss.
  ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_CORS_STATUS, 244, nullptr), 0);
  EXPECT_FALSE(exchange());
  EXPECT_TRUE(m.pending);
  ASSERT_TRUE(orvex_bridge_master_init(&m, 0x5EEE));
  ASSERT_TRUE(exchange());
  ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_CORS_STATUS, 244, nullptr), 0);
  ASSERT_TRUE(exchange());
  // Less than counter + 1 means at most the old counter, so an equal value passes too.
  EXPECT_LT(le::load32(result.status.body), counter + 1);
  EXPECT_EQ(le::load32(result.status.body + 4), 0u);
}

TEST_F(MasterAndModule, DisconnectAndSilence) {
  EXPECT_EQ(module.control_line("BRC,0"), "BRD\n");
  // Muting covers the plain control line as well as bridge messages, so the line answered above
  // now gets an empty string.
  module.set_answering(false);
  ASSERT_TRUE(orvex_bridge_master_init(&m, 9));
  EXPECT_FALSE(exchange());
  EXPECT_EQ(module.control_line("BRC,0"), "");
}

}  // namespace
