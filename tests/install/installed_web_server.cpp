// The web server as installed: started from the prefix that
// ORVEX_INSTALL_PREFIX names (install_test.cmake sets it), it finds its
// browser assets beside itself and serves the sign-in page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/private_run.hpp"
#include "web/server/web_server_process.hpp"

namespace {

using namespace orvex::test::web;

TEST(InstalledWebServer, ServesItsSignInPage) {
  ORVEX_REQUIRE_PRIVATE_RUN();
  const char *prefix = std::getenv("ORVEX_INSTALL_PREFIX");
  ASSERT_NE(prefix, nullptr);
  const std::string program = std::string(prefix) + "/" ORVEX_WEB_INSTALL_DIR "/orvex-web-server";
  ASSERT_TRUE(std::filesystem::is_regular_file(program)) << program;
  ASSERT_TRUE(set_device_serial("rig-0001abcd"));
  WebServerProcess server(program);
  ASSERT_TRUE(server.start()) << server.process().stderr_text();
  const Reply page = server.request("GET /login HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
  EXPECT_EQ(page.status, 200) << page.raw;
  EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("<script src=\"/auth.js\""), std::string::npos) << page.body;
}

}  // namespace
