/*
 * Keeps sessions as a map from the token's digest to its expiry time, so the token itself leaves
 * only through the login result. A login stores the digest, and a later request has its cookie
 * parsed, hashed and looked up under the same key, which a logout erases. Sessions and cooldown
 * share one mutex, and expired entries are removed before a login or a lookup uses the map.
 */
#include "server/authentication.hpp"

#include <openssl/crypto.h>

#include <cmath>

#include "server/helpers.hpp"

namespace orvex_web::web {

namespace {

// Uppercase digits fail too, so a token has one accepted spelling before it is hashed.
bool lowerHex64(const std::string &text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Authentication::Authentication(std::string passwordDigest, std::string cookieName,
                               std::function<double()> clock)
    : passwordDigest_(std::move(passwordDigest)),
      clock_(std::move(clock)),
      cookieName_(std::move(cookieName)) {}

// The caller holds lock_. A session ends at its expiry time, not after it: one made at 100 is gone
// at 43300.
void Authentication::purge(double now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second <= now ? sessions_.erase(it) : std::next(it);
  }
}

Authentication::Result Authentication::login(const std::string &user, const std::string &password) {
  std::lock_guard<std::mutex> guard(lock_);
  const double now = clock_();
  purge(now);
  // Tested before the password is hashed, so even the right password gets 429 until the cooldown
  // ends.
  if (cooldownEnd_ > now) return {429, {}};
  const std::string given = sha256(password);
  // CRYPTO_memcmp takes the same time wherever the digests differ; it reads 64 bytes of both,
  // hence the size tests first.
  const bool passwordOk = given.size() == 64 && passwordDigest_.size() == 64 &&
                          CRYPTO_memcmp(given.data(), passwordDigest_.data(), 64) == 0;
  if (!passwordOk || user != "admin") {
    cooldownEnd_ = now + kCooldown;
    return {401, {}};
  }
  std::string token = randomHex(32);
  // The map is ordered by digest, so the session dropped at the limit is the one with the smallest
  // digest, whatever its age.
  if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
  sessions_[sha256(token)] = clock_() + kLifetime;
  return {200, std::move(token)};
}

bool Authentication::valid(const std::string &cookieHeader) {
  const std::string value = token(cookieHeader, cookieName_);
  if (value.empty()) return false;
  const std::string key = sha256(value);
  std::lock_guard<std::mutex> guard(lock_);
  purge(clock_());
  return sessions_.count(key) != 0;
}

void Authentication::logout(const std::string &cookieHeader) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::string value = token(cookieHeader, cookieName_);
  if (!value.empty()) sessions_.erase(sha256(value));
}

long Authentication::cooldown() {
  std::lock_guard<std::mutex> guard(lock_);
  // With 9.2 s left the result is 10, so a client that waits that long finds the login open.
  const double left = cooldownEnd_ - clock_();
  return left > 0 ? static_cast<long>(std::ceil(left)) : 0;
}

size_t Authentication::sessions() {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.size();
}

std::string Authentication::token(const std::string &cookieHeader, const std::string &name) {
  if (cookieHeader.size() > 4096) return {};
  const std::string prefix = name + "=";
  std::string value;
  size_t start = 0;
  while (start <= cookieHeader.size()) {
    size_t end = cookieHeader.find(';', start);
    if (end == std::string::npos) end = cookieHeader.size();
    std::string piece = cookieHeader.substr(start, end - start);
    // At the last piece this becomes size + 1, which ends the loop.
    start = end + 1;
    const size_t first = piece.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    piece.erase(0, first);
    if (piece.compare(0, prefix.size(), prefix) != 0) continue;
    if (!value.empty()) return {};  // two session cookies name no session
    value = piece.substr(prefix.size());
  }
  return lowerHex64(value) ? value : std::string();
}

// An empty value gives Max-Age=0, which makes the browser delete the cookie. The other age must
// stay equal to kLifetime.
std::string Authentication::cookie(const std::string &value, const std::string &name) {
  return name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
         (value.empty() ? "0" : "43200");
}

}  // namespace orvex_web::web
