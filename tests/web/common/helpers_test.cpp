// The web helpers: bounded reads, complete writes, random text, digests, UTC
// text, the exact-keys check and the member validators.
#include "common/helpers.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "support/agent_runtime_fixture.hpp"
#include "support/web_refusals.hpp"

using namespace orvex_web::web;
using nlohmann::json;

namespace {

// A call that does not throw gives status 0, which the keys test uses to show acceptance.
std::pair<int, std::string> refusal(const std::function<void()> &f) { return orvex::test::status_and_text(f); }

TEST(HelpersTest, ReadFdAcceptsExactlyTheLimit) {
  orvex::test::TempDir dir;
  const auto path = dir.path() / "f";
  std::ofstream(path) << std::string(4096, 'a');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(readFd(fd, 4096).size(), 4096u);
  close(fd);
  std::ofstream(path, std::ios::app) << "b";
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(refusal([&] { readFd(fd, 4096); }), std::make_pair(400, std::string("Response/file too large")));
  // The one byte past the limit is how a file of exactly 4096 bytes is told from a longer one.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4097) << "reads at most limit + 1";
  close(fd);
  try {
    checkedFd(open((dir.path() / "missing").c_str(), O_RDONLY | O_CLOEXEC));
    ADD_FAILURE();
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(HelpersTest, RandomDigestAndUtc) {
  // The argument counts bytes, so 32 gives 64 hex digits.
  const std::string r = randomHex(32);
  EXPECT_EQ(r.size(), 64u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(r, randomHex(32));
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(utc(1577836800, "%Y-%m-%dT%H:%M:%SZ"), "2020-01-01T00:00:00Z");
  EXPECT_THROW(utc(0, ""), std::runtime_error);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  writeAll(fds[1], "hello");
  // The write end is closed before the read: with 5 bytes in the pipe and a limit of 100, readFd
  // would otherwise wait for more and never see the end of the file.
  close(fds[1]);
  EXPECT_EQ(readFd(fds[0], 100), "hello");
  close(fds[0]);
}

TEST(HelpersTest, KeysAndValidators) {
  const auto missing = std::make_pair(400, std::string("Missing field"));
  const auto unknown = std::make_pair(400, std::string("Missing or unknown fields"));
  // The right number of members with a wrong name gives the short text; a wrong number, or an
  // array in place of an object, gives the longer one.
  EXPECT_EQ(refusal([] { keys(json{{"a", 1}}, {"b"}); }), missing);
  EXPECT_EQ(refusal([] { keys(json{{"a", 1}}, {"a", "b"}); }), unknown);
  EXPECT_EQ(refusal([] { keys(json::object(), {}); }).first, 0);
  EXPECT_EQ(refusal([] { keys(json::array(), {}); }), unknown);

  const json o = {{"n", 30}, {"neg", -1}, {"f", 1.5}, {"b", true}, {"s", "x"}};
  EXPECT_EQ(integer(o, "n", 1, 30, 1), 30u);
  EXPECT_EQ(refusal([&] { integer(o, "n", 1, 29, 1); }).second, "n: out of range");
  // The last argument is a step: 30 lies between 0 and 100, but 30 % 7 = 2, so it is refused with
  // the range text.
  EXPECT_EQ(refusal([&] { integer(o, "n", 0, 100, 7); }).second, "n: out of range");
  EXPECT_EQ(refusal([&] { integer(o, "neg", 0, 5, 1); }).second, "Negative integer");
  EXPECT_EQ(refusal([&] { integer(o, "f", 0, 5, 1); }).second, "f: integer required");
  EXPECT_EQ(refusal([&] { integer(o, "b", 0, 5, 1); }).second, "b: integer required");
  EXPECT_EQ(refusal([&] { integer(o, "absent", 0, 5, 1); }).second, "absent: integer required");
  EXPECT_TRUE(boolean(o, "b"));
  EXPECT_EQ(refusal([&] { boolean(o, "n"); }).second, "n: boolean required");
  // The first octet goes into the top byte: 192, 168, 1, 2 become C0, A8, 01, 02.
  EXPECT_EQ(ipv4(json("192.168.1.2")), 0xC0A80102u);
  EXPECT_EQ(refusal([] { ipv4(json("192.168.1")); }).second, "Invalid IPv4 address");
  EXPECT_EQ(refusal([] { ipv4(json(5)); }).second, "Invalid IPv4 address");
}

}  // namespace
