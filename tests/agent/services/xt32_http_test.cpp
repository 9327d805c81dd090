// The XT32's HTTP set-up: the strict reply rules on their own, then the PTP
// clock check and the standby switch against the simulated XT32.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "services/lidar/lidar_control.h"
#include "services/lidar/xt32_http.h"
#include "sim/xt32_device.hpp"
#include "support/private_net.hpp"

namespace {

// Each header in extra_headers must end with its own CRLF, because the blank line that closes the
// header block is a bare CRLF added right after it. Without a Content-Length among them, the body
// is simply whatever follows the blank line.
std::string http(const std::string &body, const std::string &extra_headers = "",
                 const std::string &status = "HTTP/1.0 200 OK") {
  return status + "\r\nContent-Type: application/json\r\n" + extra_headers + "\r\n" + body;
}

// The smallest useful success reply: the numeric code 0 under Head is what makes it pass, and Body
// is only ballast. It holds no CR or LF, so its size can be used directly as a Content-Length.
const std::string kOk = R"({"Head":{"ErrorCode":0,"Message":"Success"},"Body":{"x":1}})";

TEST(Xt32HttpReply, Accepted) {
  // These are the liberties a reply may take: no length at all, a header name in any case with a
  // tab before the value, either HTTP/1 minor version, and a byte order mark before or whitespace
  // after the JSON.
  const std::string cases[] = {
      http(kOk),
      http(kOk, "Content-Length: " + std::to_string(kOk.size()) + "\r\n"),
      http(kOk, "content-LENGTH:\t " + std::to_string(kOk.size()) + "\r\n"),
      http(kOk, "", "HTTP/1.1 200 OK"),
      http("\xEF\xBB\xBF" + kOk + " \r\n\t"),
      http(R"({"Head":{"ErrorCode":"0"}})"),  // the code as a decimal string
  };
  for (const std::string &reply : cases) {
    rapidjson::Document doc;
    std::string error;
    // The error text is printed on failure because the return code alone does not tell which of
    // the rules turned the reply down.
    EXPECT_EQ(orvex_xt32::check_reply(reply, &doc, &error), 0) << reply << " -> " << error;
    EXPECT_TRUE(doc.IsObject());
  }
}

TEST(Xt32HttpReply, Refused) {
  struct Case {
    const char *name;
    std::string reply;
    int rc;
    const char *error;
  };
  // One byte more than the 32768 limit. Trailing whitespace is acceptable after the JSON, so the
  // reply it is added to can fail only on its size.
  const std::string big(32769, ' ');
  // Most cases break one rule in an otherwise good reply, so the exact text shows which check
  // fired. In the first length case the body is 11 bytes and its first 10 are complete JSON, so
  // cutting at the declared length would hide the extra byte. The NUL case gives its length, 25,
  // by hand: 24 characters of JSON plus the NUL, which a plain C string would lose. The 20000 open
  // brackets stay under the size limit so that they reach the parser.
  const Case cases[] = {
      {"chunked", http(kOk, "Transfer-Encoding: chunked\r\n"), -EPROTO,
       "XT32 control unsupported HTTP transfer encoding: Protocol error"},
      {"length 10 for 11 bytes", http("{\"Head\":1}X", "Content-Length: 10\r\n"), -EPROTO,
       "XT32 control HTTP length mismatch: Protocol error"},
      {"length too short", http(kOk, "Content-Length: 3\r\n"), -EPROTO,
       "XT32 control HTTP length mismatch: Protocol error"},
      {"length twice",
       http(kOk, "Content-Length: " + std::to_string(kOk.size()) +
                     "\r\nContent-Length: " + std::to_string(kOk.size()) + "\r\n"),
       -EPROTO, "XT32 control HTTP length mismatch: Protocol error"},
      {"length with junk", http(kOk, "Content-Length: " + std::to_string(kOk.size()) + "x\r\n"),
       -EPROTO, "XT32 control HTTP length mismatch: Protocol error"},
      {"length without digits", http(kOk, "Content-Length: \r\n"), -EMSGSIZE,
       "XT32 control invalid HTTP length: Message too long"},
      {"length above 32768", http(kOk, "Content-Length: 32769\r\n"), -EMSGSIZE,
       "XT32 control invalid HTTP length: Message too long"},
      {"oversized", http(kOk + big), -EMSGSIZE,
       "XT32 control oversized HTTP reply: Message too long"},
      {"status 404", http(kOk, "", "HTTP/1.0 404 Not Found"), -EPROTO,
       "XT32 control invalid HTTP status/header: Protocol error"},
      {"HTTP/2", http(kOk, "", "HTTP/2 200 OK"), -EPROTO,
       "XT32 control invalid HTTP status/header: Protocol error"},
      {"no header end", "HTTP/1.0 200 OK\r\nContent-Type: x\r\n" + kOk, -EPROTO,
       "XT32 control invalid HTTP status/header: Protocol error"},
      {"header past 8192", http(kOk, "X-Pad: " + std::string(8200, 'a') + "\r\n"), -EPROTO,
       "XT32 control invalid HTTP status/header: Protocol error"},
      {"NUL", http(std::string("{\"Head\":{\"ErrorCode\":0}}\0", 25)), -EPROTO,
       "XT32 control NUL in JSON reply: Protocol error"},
      {"code 0.0", http(R"({"Head":{"ErrorCode":0.0}})"), -EPROTO,
       "XT32 control rejected/malformed reply: Protocol error"},
      {"code 1", http(R"({"Head":{"ErrorCode":1}})"), -EPROTO,
       "XT32 control rejected/malformed reply: Protocol error"},
      {"code -0", http(R"({"Head":{"ErrorCode":"-0"}})"), -EPROTO,
       "XT32 control rejected/malformed reply: Protocol error"},
      {"no Head", http(R"({"Body":{}})"), -EPROTO,
       "XT32 control rejected/malformed reply: Protocol error"},
      {"array", http(R"([{"Head":{"ErrorCode":0}}])"), -EPROTO,
       "XT32 control rejected/malformed reply: Protocol error"},
      {"two values", http(R"({"Head":{"ErrorCode":0}} {})"), -EPROTO,
       "XT32 control rejected/malformed reply: Protocol error"},
      {"not JSON", http("Head"), -EPROTO, "XT32 control rejected/malformed reply: Protocol error"},
      {"deep nesting", http(std::string(20000, '[')), -EPROTO,
       "XT32 control rejected/malformed reply: Protocol error"},
  };
  for (const Case &c : cases) {
    rapidjson::Document doc;
    std::string error;
    EXPECT_EQ(orvex_xt32::check_reply(c.reply, &doc, &error), c.rc) << c.name;
    // The texts end in the system's wording for the errno value, so a change of return code
    // changes the expected string too.
    EXPECT_EQ(error, c.error) << c.name;
  }
}

class Xt32HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests bind several loopback addresses, so they run in a network of their own. A
    // non-empty answer is the reason that could not be set up, and skipping here keeps the test
    // body from running.
    const std::string why = orvex::test::enter_private_network();
    if (!why.empty()) GTEST_SKIP() << why;
    // The host address differs from the device's and from the usual loopback address, so the peer
    // the device records can show that the client bound its socket to it.
    source.host_ip = "127.0.0.5";
    source.lidar_ip = "127.0.0.2";
  }
  // A new fixture is built for each test, so a deadline changed in one does not carry over into
  // the next.
  orvex_xt32::PtpSource source;
  std::string error;
};

TEST_F(Xt32HttpTest, PtpClockIsSwitchedAndReadBack) {
  orvex::sim::Xt32Device device({});
  ASSERT_TRUE(device.start());
  ASSERT_EQ(orvex_xt32::ensure_ptp_clock(source, &error), 0) << error;
  EXPECT_EQ(device.clock_source(), 1);
  EXPECT_EQ(device.last_http_peer(), "127.0.0.5");  // bound to the host address
  // The order matters: identity is read before anything is written, the current setting decides
  // whether a set is needed, and the last read proves that the set took effect.
  const std::vector<std::string> expected = {
      "action=get&object=device_info", "action=get&object=lidar_config",
      "action=set&object=lidar&key=clock_source&value=1", "action=get&object=lidar_config"};
  EXPECT_EQ(device.http_queries(), expected);
  // Already on PTP: two reads, no set.
  ASSERT_EQ(orvex_xt32::ensure_ptp_clock(source, &error), 0) << error;
  // The device's query log keeps growing across calls: 4 from the first call plus 2 from the
  // second.
  EXPECT_EQ(device.http_queries().size(), 6u);
}

TEST_F(Xt32HttpTest, PtpClockRefusals) {
  struct Case {
    const char *name;
    orvex::sim::Xt32Config config;
    const char *error;
    // The number of requests the device saw shows where the exchange stopped: 1 after the
    // identity, 2 after the configuration, 4 after the set and its read-back. A refused device
    // must receive no set request.
    size_t queries;
  };
  std::vector<Case> cases;
  {
    orvex::sim::Xt32Config c;
    // The refused name is the very one the error message prints. The string a device must report
    // is the shorter one, as in the canned reply at the end of the last test.
    c.prod_name = "PandarXT-32";
    cases.push_back(
        {"product name", c, "XT32 control device is not PandarXT-32: Protocol error", 1});
  }
  {
    orvex::sim::Xt32Config c;
    c.laser_num = 16;
    cases.push_back({"16 lasers", c, "XT32 control device is not PandarXT-32: Protocol error", 1});
  }
  {
    orvex::sim::Xt32Config c;
    c.clock_source = 2;
    cases.push_back({"clock source 2", c, "XT32 control unknown clock source: Protocol error", 2});
  }
  {
    orvex::sim::Xt32Config c;
    // The device answers the set but keeps its old source, so only the read-back can reveal the
    // failure.
    c.clock_switch_ignored = true;
    cases.push_back(
        {"switch ignored", c, "XT32 control clock source readback is not PTP: Protocol error", 4});
  }
  for (const Case &c : cases) {
    // The device lives for one pass of the loop, so the next one can take over the same address.
    orvex::sim::Xt32Device device(c.config);
    ASSERT_TRUE(device.start());
    EXPECT_EQ(orvex_xt32::ensure_ptp_clock(source, &error), -EPROTO) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(device.http_queries().size(), c.queries) << c.name;
  }
  {
    // A reply fault from the device: chunked transfer encoding.
    orvex::sim::Xt32Device device({});
    ASSERT_TRUE(device.start());
    device.set_http_reply("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + kOk);
    EXPECT_EQ(orvex_xt32::ensure_ptp_clock(source, &error), -EPROTO);
    EXPECT_EQ(error, "XT32 control unsupported HTTP transfer encoding: Protocol error");
    // The body is 11 bytes, one more than the length declared.
    device.set_http_reply("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n{\"Head\":{}}");
    EXPECT_EQ(orvex_xt32::ensure_ptp_clock(source, &error), -EPROTO);
    EXPECT_EQ(error, "XT32 control HTTP length mismatch: Protocol error");
  }
  // Nobody listening; invalid sources.
  EXPECT_EQ(orvex_xt32::ensure_ptp_clock(source, &error), -ECONNREFUSED);
  // This relies on the block above having ended: its device is gone, so nothing accepts the
  // connection.
  EXPECT_EQ(error, "XT32 control HTTP connect: Connection refused");
  orvex_xt32::PtpSource bad = source;
  bad.deadline_ms = 0;
  EXPECT_EQ(orvex_xt32::ensure_ptp_clock(bad, &error), -EINVAL);
  EXPECT_EQ(error, "XT32 control invalid HTTP address/port/deadline: Invalid argument");
  bad = source;
  // This address comes from a range reserved for documentation and is not on any interface here,
  // so the bind fails before a connection is tried.
  bad.host_ip = "192.0.2.200";
  EXPECT_EQ(orvex_xt32::ensure_ptp_clock(bad, &error), -EADDRNOTAVAIL);
  EXPECT_EQ(error, "XT32 control HTTP bind host IP: Cannot assign requested address");
}

TEST_F(Xt32HttpTest, StandbyConfirmedByReadBack) {
  orvex::sim::Xt32Config c;
  c.standby = 1;
  // After a set, two reads still return the old value and the third returns the new one.
  c.standby_settle_reads = 2;
  orvex::sim::Xt32Device device(c);
  ASSERT_TRUE(device.start());
  source.deadline_ms = 3000;
  bool standby = false;
  // Already in standby: no set request.
  ASSERT_EQ(orvex_xt32::power_mode(source, 2, &standby, &error), 0) << error;
  EXPECT_TRUE(standby);
  EXPECT_EQ(device.http_queries().size(), 2u);
  // Leaving standby takes two more read-backs.
  ASSERT_EQ(orvex_xt32::power_mode(source, 1, &standby, &error), 0) << error;
  EXPECT_FALSE(standby);
  EXPECT_EQ(device.standby(), 0);
  const std::vector<std::string> q = device.http_queries();
  // Two reads from the first call, then two reads, one set and three read-backs from the second, 8
  // in all. The set is therefore at index 4.
  ASSERT_EQ(q.size(), 2u + 2u + 1u + 3u);
  EXPECT_EQ(q[4], "action=set&object=lidar_data&key=standbymode&value=0");
  // Read only.
  ASSERT_EQ(orvex_xt32::power_mode(source, 0, &standby, &error), 0);
  EXPECT_FALSE(standby);

  // Through the LiDAR power entry: model 3 enters standby, state 2, vendor 1.
  orvex_lidar_power_status status{};
  char text[96];
  // The fourth argument is the same request as in power_mode: 2 enters standby, 1 leaves it and 0
  // only reads.
  ASSERT_EQ(orvex_lidar_power("127.0.0.5", "127.0.0.2", 3, 2, 3000, &status, text, sizeof text), 0)
      << text;
  EXPECT_EQ(status.state, 2);
  EXPECT_EQ(status.vendor_state, 1u);
  ASSERT_EQ(orvex_lidar_power("127.0.0.5", "127.0.0.2", 3, 0, 3000, &status, text, sizeof text), 0)
      << text;
  EXPECT_EQ(status.state, 2);
  ASSERT_EQ(orvex_lidar_power("127.0.0.5", "127.0.0.2", 3, 1, 3000, &status, text, sizeof text), 0)
      << text;
  EXPECT_EQ(status.state, 1);
  EXPECT_EQ(status.vendor_state, 0u);
}

TEST_F(Xt32HttpTest, StandbyNotConfirmed) {
  orvex::sim::Xt32Config c;
  // So many stale reads that the new value cannot show up before the deadline.
  c.standby_settle_reads = 1000;
  orvex::sim::Xt32Device device(c);
  ASSERT_TRUE(device.start());
  source.deadline_ms = 600;
  bool standby = true;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(orvex_xt32::power_mode(source, 2, &standby, &error), -ETIMEDOUT);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // The lower bound shows that polling goes on instead of stopping at the first stale read; it
  // sits below the 600 ms deadline to leave room for an early last attempt. The upper bound leaves
  // slack for a loaded machine.
  EXPECT_GE(ms, 400);
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(error, "XT32 control power state not confirmed: Connection timed out");
  orvex_lidar_power_status status{};
  // A value no result uses, so the 0 checked below must have been written by the failing call.
  status.state = 9;
  char text[96];
  EXPECT_EQ(orvex_lidar_power("127.0.0.5", "127.0.0.2", 3, 2, 500, &status, text, sizeof text),
            -ETIMEDOUT);
  EXPECT_EQ(status.state, 0);
  EXPECT_STREQ(text, "XT32 control power state not confirmed: Connection timed out");
  // An unknown standby value.
  device.set_http_reply(
      "HTTP/1.0 200 OK\r\n\r\n{\"Head\":{\"ErrorCode\":0},\"Body\":{\"LaserNum\":32,"
      "\"ProdName\":\"PandarXT\",\"standbymode\":2}}");
  // The canned reply answers every request alike, so it carries the identity fields as well as the
  // standby value; without them the identity check would fail first.
  EXPECT_EQ(orvex_xt32::power_mode(source, 0, &standby, &error), -EPROTO);
  EXPECT_EQ(error, "XT32 control unknown standby readback: Protocol error");
  // The canned reply is still in place, so -EINVAL instead of -EPROTO shows that the request value
  // is judged before the device's answer.
  EXPECT_EQ(orvex_xt32::power_mode(source, 3, &standby, &error), -EINVAL);
  EXPECT_EQ(error, "XT32 control invalid power request: Invalid argument");
}

}  // namespace
