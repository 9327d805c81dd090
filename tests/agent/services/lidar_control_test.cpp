// LiDAR power and speed: the Livox control frame against bytes laid out by
// hand, the model-text rule, and the Mid-360 power and Mid-360S speed
// conversations with the simulated device's control peer (in a network
// namespace of the test's own, on the device's real ports).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "orvex/common/livox_control.hpp"
#include "services/lidar/lidar_control.h"
#include "sim/livox_device.hpp"
#include "support/private_net.hpp"

namespace {

namespace lc = orvex::livox_control;

TEST(LivoxControlFrame, GoldenBytes) {
  // Query of key 0x8006 with sequence 1: header check 0x5B74 (CRC-16/CCITT-
  // FALSE of bytes 0..17), data check 0xC17C56A0 (CRC-32 of the six data bytes).
  const std::vector<uint8_t> query = {0xAA, 0x00, 0x1E, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x74, 0x5B,
                                      0xA0, 0x56, 0x7C, 0xC1, 0x01, 0x00, 0x00, 0x00, 0x06, 0x80};
  lc::Frame f;
  f.sequence = 1;
  f.command = lc::kCommandQuery;
  f.data = {0x01, 0x00, 0x00, 0x00, 0x06, 0x80};
  EXPECT_EQ(lc::encode(f), query);
  lc::Frame back;
  ASSERT_EQ(lc::decode(query.data(), query.size(), &back), 0);
  EXPECT_EQ(back.sequence, 1u);
  EXPECT_EQ(back.command, lc::kCommandQuery);
  EXPECT_EQ(back.data, f.data);
  // Discovery without data: the data check is 0.
  const std::vector<uint8_t> discovery = {0xAA, 0x00, 0x18, 0x00, 0x02, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x0A, 0x92, 0x00, 0x00, 0x00, 0x00};
  lc::Frame d;
  d.sequence = 2;
  d.command = lc::kCommandDiscovery;
  EXPECT_EQ(lc::encode(d), discovery);

  // Refusals: each broken part alone.
  struct Case {
    const char *name;
    size_t at;
    uint8_t value;
  };
  for (const Case &c : {Case{"start", 0, 0xAB}, Case{"version", 1, 1}, Case{"length", 2, 0x1F},
                        Case{"header check", 18, 0x75}, Case{"data check", 20, 0xA1},
                        Case{"data", 29, 0x81}, Case{"sequence under the check", 4, 2}}) {
    std::vector<uint8_t> b = query;
    b[c.at] = c.value;
    EXPECT_EQ(lc::decode(b.data(), b.size(), &back), -EPROTO) << c.name;
  }
  EXPECT_EQ(lc::decode(query.data(), 23, &back), -EPROTO);
  std::vector<uint8_t> big(1401, 0);
  EXPECT_EQ(lc::decode(big.data(), big.size(), &back), -EPROTO);
}

TEST(LivoxControlFrame, ModelText) {
  struct Case {
    const char *text;
    bool ok;
  };
  for (const Case &c :
       {Case{"Mid-360", true}, Case{"Livox Mid-360", true}, Case{"Livox Mid-360 lidar", true},
        Case{"Livox Mid-360S", true}, Case{"Livox Mid-360s v2", true}, Case{"(Mid-360)", true},
        Case{"Mid-3600", false}, Case{"XMid-360", false}, Case{"Mid-360SS", false},
        Case{"Mid-360_x", false}, Case{"Mid-360-x", false}, Case{"-Mid-360", false},
        Case{"Mid 360", false}, Case{"", false}, Case{"XMid-360 Mid-360", true}}) {
    EXPECT_EQ(orvex_livox_model_text_matches(c.text, std::strlen(c.text)), c.ok) << c.text;
  }
  // Read up to the first NUL.
  const char with_nul[] = "Mid-360\0X";
  EXPECT_TRUE(orvex_livox_model_text_matches(with_nul, sizeof with_nul - 1));
}

class LivoxControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = orvex::test::enter_private_network();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  int power(uint8_t model, uint8_t action, uint32_t timeout_ms = 3000) {
    return orvex_lidar_power("127.0.0.1", "127.0.0.2", model, action, timeout_ms, &power_status,
                             text, sizeof text);
  }
  int speed(uint8_t model, uint8_t action, uint32_t timeout_ms = 3000) {
    return orvex_lidar_speed("127.0.0.1", "127.0.0.2", model, action, timeout_ms, &speed_status,
                             text, sizeof text);
  }
  orvex_lidar_power_status power_status{};
  orvex_lidar_speed_status speed_status{};
  char text[96] = {};
};

TEST_F(LivoxControlTest, PowerReadAndChangeConfirmedByReadBack) {
  orvex::sim::LivoxControlConfig c;
  c.model_text = "Livox Mid-360";
  c.work_state = 6;
  c.transition = {6, 5};
  orvex::sim::LivoxControlPeer peer(c);
  ASSERT_TRUE(peer.start());
  ASSERT_EQ(power(1, 0), 0) << text;
  EXPECT_EQ(power_status.state, 3);
  EXPECT_EQ(power_status.vendor_state, 6u);
  EXPECT_EQ(peer.stats().sets, 0u);
  // To state 1: one set, then read-backs through 6 and 5 every 100 ms.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(power(1, 1), 0) << text;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_EQ(power_status.state, 1);
  EXPECT_EQ(power_status.vendor_state, 1u);
  EXPECT_EQ(peer.work_state(), 1);
  EXPECT_EQ(peer.stats().sets, 1u);
  EXPECT_GE(ms, 200);
  // Already there: no set.
  ASSERT_EQ(power(1, 1), 0) << text;
  EXPECT_EQ(peer.stats().sets, 1u);
  ASSERT_EQ(power(2, 2), 0) << text;
  EXPECT_EQ(power_status.state, 2);
  EXPECT_EQ(peer.stats().sets, 2u);
}

TEST_F(LivoxControlTest, PowerFaults) {
  {
    orvex::sim::LivoxControlConfig c;
    c.work_state = 2;
    c.transition = {9, 4};
    orvex::sim::LivoxControlPeer peer(c);
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(power(1, 1), -EIO);
    EXPECT_STREQ(text, std::strerror(EIO));
    EXPECT_EQ(power_status.state, 0);
  }
  {
    orvex::sim::LivoxControlConfig c;
    c.model_text = "Livox Mid-3600";
    orvex::sim::LivoxControlPeer peer(c);
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(power(1, 2), -ENODEV);
    EXPECT_EQ(peer.stats().sets, 0u);
    EXPECT_EQ(peer.stats().queries, 1u);
  }
  {
    orvex::sim::LivoxControlConfig c;
    c.bad_data_check = true;
    orvex::sim::LivoxControlPeer peer(c);
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(power(1, 0), -EPROTO);
  }
  {
    // Answers for another sequence are ignored until the 300 ms limit and the
    // query is sent again; here each right answer follows a wrong one.
    orvex::sim::LivoxControlConfig c;
    c.stale_sequence_first = true;
    orvex::sim::LivoxControlPeer peer(c);
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(power(1, 0), 0) << text;
    EXPECT_EQ(power_status.state, 1);
  }
  {
    // A lost answer: the query is repeated with a new sequence.
    orvex::sim::LivoxControlConfig c;
    c.silent_queries = 1;
    orvex::sim::LivoxControlPeer peer(c);
    ASSERT_TRUE(peer.start());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(power(1, 0), 0) << text;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 290);
    EXPECT_EQ(peer.stats().queries, 3u);  // model text twice, then work state
  }
  {
    // The state never arrives: the read-back ends at the deadline.
    orvex::sim::LivoxControlConfig c;
    c.transition = std::vector<uint8_t>(100, 5);
    orvex::sim::LivoxControlPeer peer(c);
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(power(1, 2, 500), -ETIMEDOUT);
  }
  // Nobody answers at all.
  EXPECT_EQ(power(1, 0, 400), -ETIMEDOUT);
  // Refused before anything is sent.
  EXPECT_EQ(power(4, 0), -EINVAL);
  EXPECT_EQ(power(1, 3), -EINVAL);
  EXPECT_EQ(power(1, 0, 0), -EINVAL);
  EXPECT_EQ(power(1, 0, 30001), -EINVAL);
  EXPECT_EQ(orvex_lidar_power("127.0.0.1", "127.0.0.2", 1, 0, 100, &power_status, nullptr, 0),
            -EINVAL);
  EXPECT_EQ(orvex_mid360_power("127.0.0.1", "0.0.0.0", 56100, 1, 0, 100, &power_status), -EINVAL);
  EXPECT_EQ(orvex_mid360_power("127.0.0.1", "127.0.0.2", 56100, 3, 0, 100, &power_status), -EINVAL);
}

TEST_F(LivoxControlTest, SpeedOfAMid360S) {
  orvex::sim::LivoxControlConfig c;
  orvex::sim::LivoxControlPeer peer(c);
  ASSERT_TRUE(peer.start());
  ASSERT_EQ(speed(2, 0), 0) << text;
  EXPECT_EQ(speed_status.mode, 1);
  EXPECT_EQ(speed_status.device_type, 35u);
  EXPECT_EQ(peer.stats().discoveries, 1u);
  ASSERT_EQ(speed(2, 2), 0) << text;
  EXPECT_EQ(speed_status.mode, 2);
  EXPECT_EQ(peer.speed(), 1);
  EXPECT_EQ(peer.stats().sets, 1u);
  ASSERT_EQ(speed(2, 2), 0) << text;  // already low: no set
  EXPECT_EQ(peer.stats().sets, 1u);
  ASSERT_EQ(speed(2, 1), 0) << text;
  EXPECT_EQ(peer.speed(), 0);

  // Another model: refused with no traffic at all.
  const uint32_t frames = peer.stats().frames;
  EXPECT_EQ(speed(1, 2), -EOPNOTSUPP);
  EXPECT_STREQ(text, std::strerror(EOPNOTSUPP));
  EXPECT_EQ(speed(3, 0), -EOPNOTSUPP);
  EXPECT_EQ(peer.stats().frames, frames);
}

TEST_F(LivoxControlTest, SpeedDiscoveryRefusals) {
  {
    orvex::sim::LivoxControlConfig c;
    c.device_type = 9;
    orvex::sim::LivoxControlPeer peer(c);
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(speed(2, 2), -EOPNOTSUPP);
    EXPECT_EQ(peer.stats().queries, 0u);
  }
  {
    orvex::sim::LivoxControlConfig c;
    c.announced_port = 56101;
    orvex::sim::LivoxControlPeer peer(c);
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(speed(2, 0), -EPROTO);
  }
  {
    orvex::sim::LivoxControlConfig c;
    c.announced_ip = "127.0.0.7";
    orvex::sim::LivoxControlPeer peer(c);
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(speed(2, 0), -EPROTO);
  }
  EXPECT_EQ(speed(2, 0, 10001), -EINVAL);
}

}  // namespace
