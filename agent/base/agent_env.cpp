/*
 * Reads and changes environment variables with one mutex held across the libc call and the copy of
 * its result, so a pointer from getenv is not used after the lock is dropped. The yes/no and
 * number readers build on the string copy and parse it without the lock. The mutex is not
 * recursive: code holding it must not call another of these functions.
 */
#include "base/agent_env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex &env_lock() {
  // Built on first use, so calls made during static initialization also find a constructed mutex.
  static std::mutex lock;
  return lock;
}

}  // namespace

int agent_getenv_copy(const char *name, char *out, size_t size) {
  if (name == nullptr || out == nullptr || size == 0) return -EINVAL;
  std::lock_guard<std::mutex> guard(env_lock());
  const char *value = std::getenv(name);
  if (value == nullptr) {
    out[0] = '\0';
    return -ENOENT;
  }
  const size_t len = std::strlen(value);
  // The terminator needs a byte too: size 4 takes "abc" but refuses "abcd".
  if (len >= size) {
    out[0] = '\0';
    return -ERANGE;
  }
  std::memcpy(out, value, len + 1);
  return 0;
}

int agent_getenv_string(const char *name, std::string *out) {
  if (name == nullptr || out == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> guard(env_lock());
  const char *value = std::getenv(name);
  if (value == nullptr) return -ENOENT;
  out->assign(value);
  return 0;
}

int agent_setenv(const char *name, const char *value, int overwrite) {
  if (name == nullptr || value == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> guard(env_lock());
  return setenv(name, value, overwrite) == 0 ? 0 : -errno;
}

int agent_unsetenv(const char *name) {
  if (name == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> guard(env_lock());
  return unsetenv(name) == 0 ? 0 : -errno;
}

bool agent_env_set(const char *name) {
  std::string v;
  return agent_getenv_string(name, &v) == 0;
}

bool agent_env_on(const char *name) {
  std::string v;
  return agent_getenv_string(name, &v) == 0 && v != "0";
}

bool agent_env_is(const char *name, const char *value) {
  std::string v;
  return value != nullptr && agent_getenv_string(name, &v) == 0 && v == value;
}

long agent_env_whole(const char *name, long lo, long hi, long fallback) {
  std::string v;
  if (agent_getenv_string(name, &v) != 0 || v.empty()) return fallback;
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(v.c_str(), &end, 10);
  // errno catches numbers too big for long, end the texts without digits or with a tail such as
  // "12x".
  if (errno != 0 || end == v.c_str() || *end != '\0' || n < lo || n > hi) return fallback;
  return n;
}
