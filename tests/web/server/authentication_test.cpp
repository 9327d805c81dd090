// The login service on its own with a clock the test steers (lifetime,
// eviction, cookie forms), and the login routes on the real server (the
// global cooldown, re-login, logout, 33 sessions).
#include "server/authentication.hpp"

#include <gtest/gtest.h>

#include <set>

#include "server/helpers.hpp"
#include "support/private_run.hpp"
#include "web/server/web_server_process.hpp"

using orvex_web::web::Authentication;
using namespace orvex::test::web;

namespace {

// The service asks the lambda for the time on each use, so adding seconds to now moves its clock
// without waiting. It is given the password's SHA-256 digest, not the password.
class AuthenticationTest : public ::testing::Test {
 protected:
  double now = 1000;
  Authentication auth{orvex_web::web::sha256("pw"), "orvex_session", [this] { return now; }};

  std::string cookie(const std::string &token) { return "orvex_session=" + token; }
};

// The failure at 1000 closes logins until 1010. At 1009.5 the remaining half second is reported as
// 1, rounded up, and even the right password gets 429; at exactly 1010 it is accepted. The user
// name is case-sensitive, so "Admin" opens a new window.
TEST_F(AuthenticationTest, WrongPasswordOrUserOpensTheGlobalCooldown) {
  EXPECT_EQ(auth.login("admin", "wrong").status, 401);
  EXPECT_EQ(auth.cooldown(), 10);
  now += 9.5;
  EXPECT_EQ(auth.login("admin", "pw").status, 429) << "refused unchecked inside the window";
  EXPECT_EQ(auth.cooldown(), 1) << "not extended by a refused login";
  now += 0.5;
  const auto ok = auth.login("admin", "pw");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.token.size(), 64u);
  EXPECT_EQ(auth.login("Admin", "pw").status, 401);
  EXPECT_EQ(auth.cooldown(), 10);
}

// The lifetime is 43200 seconds. The check at 43199.5 succeeds but does not extend it, and at
// exactly 43200 the session is gone.
TEST_F(AuthenticationTest, SessionLivesTwelveHoursFromLoginHoweverUsed) {
  const std::string token = auth.login("admin", "pw").token;
  now += 43199.5;
  EXPECT_TRUE(auth.valid(cookie(token)));
  now += 0.5;
  EXPECT_FALSE(auth.valid(cookie(token)));
}

// The clock stands still, so all 33 logins have the same time and age cannot single out the
// oldest. The test therefore asks only that one session is lost and that the newest is not it.
TEST_F(AuthenticationTest, ThirtyThirdSessionEvictsExactlyOne) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 33; ++i) tokens.push_back(auth.login("admin", "pw").token);
  EXPECT_EQ(auth.sessions(), 32u);
  int invalid = 0;
  for (const auto &t : tokens) invalid += auth.valid(cookie(t)) ? 0 : 1;
  EXPECT_EQ(invalid, 1);
  EXPECT_TRUE(auth.valid(cookie(tokens.back())));
}

TEST_F(AuthenticationTest, CookieHeaderForms) {
  const std::string t = auth.login("admin", "pw").token;
  std::string upper = t;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Spaces before a pair are skipped, but one after the value belongs to it and spoils the match.
  // Two non-empty cookies of this name are refused even when equal, while an empty one beside a
  // good one is ignored. An overlong header is refused despite its correct token.
  const struct {
    std::string header;
    bool valid;
  } cases[] = {
      {"orvex_session=" + t, true},
      {"theme=dark; orvex_session=" + t, true},
      {"theme=dark;   orvex_session=" + t, true},
      {"  orvex_session=" + t + ";  ", true},
      {"orvex_session=" + t + " ", false},
      {"orvex_session=" + upper, false},
      {"orvex_session=" + t.substr(1), false},
      {"orvex_session=" + t + "; orvex_session=" + t, false},
      {"orvex_session=; orvex_session=" + t, true},
      {"xorvex_session=" + t, false},
      {"orvex_session=" + t + "; pad=" + std::string(4100, 'a'), false},
      {"", false},
  };
  for (const auto &c : cases) {
    // Cut to 100 characters to keep the 4100-character padding out of the failure message.
    SCOPED_TRACE(c.header.substr(0, 100));
    EXPECT_EQ(auth.valid(c.header), c.valid);
  }
  // An empty token gives the clearing form, where Max-Age=0 makes the browser delete the cookie.
  EXPECT_EQ(Authentication::cookie("", "orvex_session"),
            "orvex_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(Authentication::cookie(t, "orvex_session"),
            "orvex_session=" + t + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200");
  auth.logout("orvex_session=" + std::string(64, 'a'));  // names no session
  EXPECT_TRUE(auth.valid("orvex_session=" + t));
  auth.logout("orvex_session=" + t);
  EXPECT_FALSE(auth.valid("orvex_session=" + t));
}

// Each test gets its own fixture and so its own server process. A fatal failure in SetUp keeps the
// test body from running.
class LoginRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    ASSERT_TRUE(set_device_serial("rig-0001abcd"));
    ASSERT_TRUE(server.start()) << server.process().stderr_text();
  }
  WebServerProcess server;
};

// The wrong password comes last because the cooldown it opens is global and would turn the earlier
// logins into 429.
TEST_F(LoginRoutes, LoginCooldownLogoutAndRelogin) {
  // Malformed requests never touch the cooldown.
  for (const std::string &body : std::vector<std::string>{
           R"({"username":"admin"})", R"({"username":"admin","password":1})",
        R"({"username":")" + std::string(33, 'a') + R"(","password":"x"})",
        R"({"username":"admin","password":"x","extra":1})"}) {
    const Reply r = server.post("/api/login", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":"Invalid login request"})");
  }
  // A zero here shows that none of the four malformed bodies was counted as a failed login.
  EXPECT_EQ(server.get("/api/login-status").body, R"({"retry_after":0})");

  const std::string cookie = server.login();
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(server.get("/api/status", cookie).status, 200);
  Reply r = server.get("/login", cookie);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/");

  // A re-login from a request carrying the session replaces it.
  const Reply again = server.post("/api/login", std::string(R"({"username":"admin","password":")") + kPassword + "\"}", cookie);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"username":"admin"})");
  const std::string set = again.header("set-cookie");
  EXPECT_NE(set.find("; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200"), std::string::npos) << set;
  // The part before the first semicolon is the name and value, which is what a client sends back;
  // the attributes are not returned.
  const std::string second = set.substr(0, set.find(';'));
  EXPECT_EQ(server.get("/api/status", cookie).status, 401);
  EXPECT_EQ(server.get("/api/status", second).status, 200);

  r = server.post("/api/logout", "{}", second);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"logged_out":true})");
  EXPECT_EQ(r.header("set-cookie"), "orvex_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(server.get("/api/status", second).status, 401);

  // A wrong password: 401 with the cooldown; then 429 even for the right one.
  r = server.post("/api/login", R"({"username":"admin","password":"nope"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"Invalid username or password","retry_after":10})");
  EXPECT_EQ(r.header("retry-after"), "10");
  r = server.post("/api/login", std::string(R"({"username":"admin","password":")") + kPassword + "\"}");
  EXPECT_EQ(r.status, 429);
  // The server runs on real time, so the remaining seconds are only known as a range. The body
  // must still repeat the exact number given in the header.
  const int retry = std::stoi(r.header("retry-after"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 10);
  EXPECT_EQ(r.body, R"({"error":"Login cooldown active","retry_after":)" + std::to_string(retry) + "}");
  EXPECT_EQ(server.get("/api/login-status").status, 200);
  EXPECT_NE(server.get("/api/login-status").body, R"({"retry_after":0})");
}

TEST_F(LoginRoutes, ThirtyThreeLoginsLeaveThirtyTwoSessions) {
  std::vector<std::string> cookies;
  for (int i = 0; i < 33; ++i) {
    cookies.push_back(server.login());
    ASSERT_FALSE(cookies.back().empty()) << i;
  }
  int refused = 0;
  // Every cookie is tried after all the logins, so the single 401 is the session evicted when the
  // 33rd was opened.
  for (const auto &c : cookies) refused += server.get("/api/status", c).status == 401 ? 1 : 0;
  EXPECT_EQ(refused, 1);
}

}  // namespace
