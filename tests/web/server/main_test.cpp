// orvex-web-server's command line and process life as a real process: option
// refusals, --help, a busy port, a dual-stack bind, and the orderly stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include "support/private_run.hpp"
#include "support/sanitizer_slowdown.hpp"
#include "web/server/web_server_process.hpp"

using namespace orvex::test::web;

namespace {

// Runs the server program as a real child process and judges it by exit status, standard error and
// what its port answers. A test either runs the program to its end, for refusals, help and the
// busy port, or starts it and talks HTTP to it; the last two tests then stop it with SIGTERM. The
// helper here tells whether a connection to the port succeeds, which the stop tests use to see the
// listening socket go away. It closes its probe at once, so repeated polling uses up no
// descriptors.
bool port_open(int port) {
  const int fd = connect_to(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

class ServerLife : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    ASSERT_TRUE(set_device_serial("rig-0001abcd"));
  }
  // Start-up with `args` (after the fixture's own): exit status and stderr.
  std::pair<int, std::string> run(const std::vector<std::string> &args) {
    // The error text is read only after the exit, so the tests can compare it whole instead of
    // searching in it.
    const int status = server.run_to_exit(server.arguments(args));
    return {status, server.process().stderr_text()};
  }
  WebServerProcess server;
};

TEST_F(ServerLife, OptionRefusals) {
  // Two kinds of refusal are kept apart: 0 and 65536 parse as numbers and fail the range check,
  // while -1, 8x and the eleven-digit 12345678901 already fail the parsing and give the other
  // message.
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--port", "0"}, "Invalid port or reserve\n"},
      {{"--port", "65536"}, "Invalid port or reserve\n"},
      {{"--reserve-mib", "63"}, "Invalid port or reserve\n"},
      {{"--reserve-mib", "1048577"}, "Invalid port or reserve\n"},
      {{"--port", "-1"}, "Invalid numeric option\n"},
      {{"--port", "8x"}, "Invalid numeric option\n"},
      {{"--port", "12345678901"}, "Invalid numeric option\n"},
      {{"--frobnicate"}, "Unknown argument\n"},
      {{"--bind"}, "Missing argument\n"},
      {{"--product", "T3X9"}, "Unknown product\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const auto [status, text] = run(c.args);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, c.message);
  }
  // Set only after the loop, because with this variable present the --product option is refused as
  // an override, whatever the cases above expect.
  server.env().set("ORVEX_PRODUCT_STATE_FILE", (server.dir() / "state").string());
  const auto [status, text] = run({"--product", "R7I"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(text, "Managed product selection cannot be overridden\n");
}

TEST_F(ServerLife, HelpPrintsUsageAndExits) {
  // Standard output is /dev/null for the child; the status tells.
  EXPECT_EQ(server.run_to_exit({"--port", "80", "--help", "--bogus"}), 0);
  // The unknown --bogus after --help leaves no message, so parsing ends at --help.
  EXPECT_EQ(server.process().stderr_text(), "");
}

TEST_F(ServerLife, BusyPortFailsAfterTheCredentialFileIsVerified) {
  const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The blocker holds the loopback address on the very port the server is given, so the server's
  // own bind must fail.
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  const auto [status, text] = run({});
  close(blocker);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(text, "Cannot bind HTTP port\n");
  EXPECT_TRUE(fs::exists(server.auth_file()));
}

TEST_F(ServerLife, DualStackBindComparesMappedAddressesAsIpv4) {
  std::vector<std::string> args = server.arguments({});
  // The second argument is the value of the bind option; "::" replaces the address the fixture put
  // there.
  args[1] = "::";
  ASSERT_TRUE(server.start_raw(args)) << server.process().stderr_text();
  const std::string port = std::to_string(server.port());
  const auto get = [&](const char *address, const std::string &host) {
    return exchange(server.port(), "GET /api/login-status HTTP/1.1\r\nHost: " + host + "\r\n\r\n", address).status;
  };
  EXPECT_EQ(get("127.0.0.1", "127.0.0.1:" + port), 200);
  EXPECT_EQ(get("127.0.0.1", "localhost:" + port), 200);
  EXPECT_EQ(get("127.0.0.1", "[::ffff:7f00:1]:" + port), 403);
  EXPECT_EQ(get("::1", "[::1]:" + port), 200);
  EXPECT_EQ(get("::1", "localhost:" + port), 200);
  EXPECT_EQ(get("::1", "127.0.0.1:" + port), 403);
}

TEST_F(ServerLife, SigtermEndsWithStatusZero) {
  ASSERT_TRUE(server.start()) << server.process().stderr_text();
  EXPECT_EQ(server.get("/api/login-status").status, 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.process().stop(SIGTERM, 10000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3) * orvex::test::kSanitizerSlowdown);
  EXPECT_FALSE(port_open(server.port())) << "the port is closed";
}

TEST_F(ServerLife, RequestInProgressFinishesAcrossTheStop) {
  ASSERT_TRUE(server.start()) << server.process().stderr_text();
  // A request whose head is still arriving when the stop comes.
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /api/login-status HTTP/1.1\r\n");
  // Taken by a handler thread (a connection still in the listen backlog
  // would be reset with the listening socket).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A thread blocked in recvfrom shows that a handler has the connection and waits for the rest of
  // the head.
  while (threads_in(server.process().pid(), SYS_recvfrom) < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(server.process().pid(), SIGTERM);
  // The listening socket goes away while the request is still served.
  while (port_open(server.port()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The blank line completes the head only now, after the port has closed or the deadline has
  // passed.
  send_all(fd, "Host: " + server.host() + "\r\n\r\n");
  const Reply r = parse_reply(read_all(fd));
  close(fd);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(server.process().wait(10000), 0);
}

}  // namespace
