// The credential file, the device serial and the administrator password at
// the real server's start-up: the first start, and each refusal with its
// message and exit status 1. Serial normalisation is checked directly.
#include "server/credentials.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "server/http_error.hpp"
#include "support/private_run.hpp"
#include "web/server/web_server_process.hpp"

namespace fs = std::filesystem;
using namespace orvex::test::web;

namespace {

// Trimming covers both ends but not the middle: "\t0000000a\r" becomes "0000000a", while the inner
// space in "abc def12" is refused. Hyphens pass and a full stop does not.
TEST(NormalizeSerial, TrimsLowersAndChecks) {
  using orvex_web::web::normalizeSerial;
  EXPECT_EQ(normalizeSerial("  ABCdef12-34\n"), "abcdef12-34");
  EXPECT_EQ(normalizeSerial("\t0000000a\r"), "0000000a");
  // The lengths sit at the edges: seven characters fail where the eight of "0000000a" pass, and 65
  // are too many. Sixteen zeros have an acceptable length but are refused for being all zeros.
  for (const std::string &bad : std::vector<std::string>{"1234567", std::string(65, 'a'), std::string(16, '0'), "abc def12",
                                "abcdef12.", ""}) {
    try {
      normalizeSerial(bad);
      // Reached when no exception came. An exception of another type is not caught here and fails
      // the test through GoogleTest.
      ADD_FAILURE() << bad;
    } catch (const orvex_web::web::HttpError &e) {
      EXPECT_EQ(e.status(), 503);
      EXPECT_STREQ(e.what(), "Invalid device serial; authentication fails closed");
    }
  }
}

// SetUp leaves the server stopped, so a test can alter the serial, files or environment before its
// first start. GoogleTest builds a new fixture for each test, so no server object is shared
// between them.
class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    // The padding and capitals are deliberate: the credential file must later hold "rig-0001abcd",
    // which shows that start-up normalises what it reads.
    ASSERT_TRUE(set_device_serial("  RIG-0001abcd\n"));
  }
  // Runs the server expecting start-up to fail: its one line of stderr.
  std::string refusal() {
    WebServerProcess &s = server;
    const int status = s.run_to_exit(s.arguments({}));
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function returning
    // void. A wrong status is recorded and the text is still returned for comparison.
    EXPECT_EQ(status, 1);
    return s.process().stderr_text();
  }
  WebServerProcess server;
};

TEST_F(StartUp, FirstStartPublishesThePrivateCredentialFile) {
  ASSERT_TRUE(server.start()) << server.process().stderr_text();
  const fs::path dir = server.auth_file().parent_path();
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(server.auth_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(server.auth_file());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared byte for byte, so key order and the lack of spaces matter too.
  EXPECT_EQ(text, R"({"scheme":"service-credential-directory/sha256","serial":"rig-0001abcd","version":2})");
  for (const auto &entry : fs::directory_iterator(dir)) {
    // Searching backwards from position 0 can match only at the start of the name, so this is a
    // prefix test.
    EXPECT_EQ(entry.path().filename().string().rfind(".auth-", 0), std::string::npos);
  }
  EXPECT_EQ(server.process().stop(SIGTERM, 10000), 0);
  // The second start verifies the same file and leaves it unchanged.
  const auto written = fs::last_write_time(server.auth_file());
  ASSERT_TRUE(server.start()) << server.process().stderr_text();
  EXPECT_EQ(fs::last_write_time(server.auth_file()), written);
}

TEST_F(StartUp, RefusesUnsafeOrForeignCredentials) {
  ASSERT_TRUE(server.start()) << server.process().stderr_text();
  ASSERT_EQ(server.process().stop(SIGTERM, 10000), 0);
  const fs::path file = server.auth_file();
  const fs::path dir = file.parent_path();
  std::ifstream in(file);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // server runs. The mode is then set explicitly, since one left to the umask could bring the
  // permissions refusal instead of the one about content.
  const auto rewrite = [&](const std::string &text) {
    fs::remove(file);
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  };

  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(refusal(), "Credential directory must be private and owned by service user\n");
  // Restored so that the next refusal can come only from the file's own mode.
  fs::permissions(dir, fs::perms::owner_all);

  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  EXPECT_EQ(refusal(), "Invalid credential file permissions\n");

  // Scheme and version stay valid here, which leaves the serial as the sole difference.
  rewrite(R"({"scheme":"service-credential-directory/sha256","serial":"other-device","version":2})");
  EXPECT_EQ(refusal(), "Credential identity mismatch\n");
  rewrite(R"({"scheme":"service-credential-directory/sha256","serial":"rig-0001abcd","version":1})");
  EXPECT_EQ(refusal(), "Credential scheme mismatch; explicit migration required\n");
  rewrite(R"({"extra":0,"scheme":"service-credential-directory/sha256","serial":"rig-0001abcd","version":2})");
  EXPECT_EQ(refusal(), "Credential scheme mismatch; explicit migration required\n");
  rewrite(R"({"scheme":"plain","serial":"rig-0001abcd","version":2})");
  EXPECT_EQ(refusal(), "Credential scheme mismatch; explicit migration required\n");
  rewrite("not json");
  EXPECT_NE(refusal().find("parse error"), std::string::npos);

  // A symbolic link to a good file is not followed.
  rewrite(good);
  fs::rename(file, dir / "real.json");
  fs::create_symlink(dir / "real.json", file);
  EXPECT_EQ(refusal().rfind("file operation failed: ", 0), 0u);
  // Removing a symbolic link leaves its target, so the rename puts the good file back under its
  // own name and the server starts again.
  fs::remove(file);
  fs::rename(dir / "real.json", file);
  ASSERT_TRUE(server.start()) << server.process().stderr_text();
}

TEST_F(StartUp, NoUsableSerialWritesNothing) {
  set_device_serial("");
  EXPECT_EQ(refusal(), "Cannot identify device serial; authentication fails closed\n");
  // The refusal comes before even the directory is created.
  EXPECT_FALSE(fs::exists(server.auth_file().parent_path()));
  set_device_serial(std::string(16, '0'));
  EXPECT_EQ(refusal(), "Cannot identify device serial; authentication fails closed\n");
}

TEST_F(StartUp, PasswordComesOnlyFromAPrivateCredentialFile) {
  const fs::path password = server.credentials() / "orvex-web-admin-password";
  server.env().unset("CREDENTIALS_DIRECTORY");
  EXPECT_NE(refusal().find("Administrator password missing"), std::string::npos);
  // Put back so that the following cases reach the password file itself.
  server.env().set("CREDENTIALS_DIRECTORY", server.credentials().string());

  fs::remove(password);
  EXPECT_NE(refusal().find("Administrator password missing: cannot open"), std::string::npos);

  server.write_password("x");
  fs::permissions(password, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_NE(refusal().find("must be a regular file owned by the service user"), std::string::npos);

  server.write_password("");
  EXPECT_NE(refusal().find("must be 1 to 128 bytes"), std::string::npos);
  // One byte on disk, but nothing remains once the line feed is dropped.
  server.write_password("\n");
  EXPECT_NE(refusal().find("must be 1 to 128 bytes"), std::string::npos);
  server.write_password(std::string(129, 'p'));
  EXPECT_NE(refusal().find("must be 1 to 128 bytes"), std::string::npos);

  // 127 characters and a line feed: the line feed is not part of it.
  const std::string longest(127, 'p');
  server.write_password(longest + "\n");
  ASSERT_TRUE(server.start()) << server.process().stderr_text();
  EXPECT_FALSE(server.login(longest).empty());
  // Read after the login, so the check covers start-up and the login request.
  const std::string log = server.process().stderr_text();
  EXPECT_EQ(log.find(longest), std::string::npos) << "the password never shows";
}

}  // namespace
