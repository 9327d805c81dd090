// The single-user login of the web server: one account, "admin", whose
// password is known only as a SHA-256 digest. A login creates a session: a
// random token handed to the browser in a cookie, of which only the digest is
// kept, for at most 12 hours and at most 32 sessions at once. A failed login
// closes logins for everyone for 10 s. Sessions live in memory only.
// Malformed cookies are never errors; they carry no session.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace orvex_web::web {

class Authentication {
 public:
  static constexpr double kLifetime = 43200;
  static constexpr size_t kMaxSessions = 32;
  static constexpr double kCooldown = 10;

  struct Result {
    int status;         // 200, 401 or 429
    std::string token;  // set with 200 only
  };

  Authentication(std::string passwordDigest, std::string cookieName, std::function<double()> clock);
  Authentication(const Authentication &) = delete;
  Authentication &operator=(const Authentication &) = delete;

  Result login(const std::string &user, const std::string &password);
  bool valid(const std::string &cookieHeader);
  void logout(const std::string &cookieHeader);
  // Remaining cooldown in whole seconds, rounded up; 0 when none.
  long cooldown();
  size_t sessions();
  const std::string &cookieName() const { return cookieName_; }

  static std::string token(const std::string &cookieHeader, const std::string &name);
  static std::string cookie(const std::string &value, const std::string &name);

 private:
  void purge(double now);

  std::mutex lock_;
  std::string passwordDigest_;
  std::map<std::string, double> sessions_;
  std::function<double()> clock_;
  double cooldownEnd_ = 0;
  std::string cookieName_;
};

}  // namespace orvex_web::web
