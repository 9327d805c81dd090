/*
 * Small building blocks for the web programs: descriptor I/O, random and digest text, clocks, and
 * validation of JSON requests. They share no state and report failure by throwing. The JSON
 * validators go through `require`, which turns a failed condition into an HttpError with the given
 * status, while system and library failures become other exceptions.
 */
#include "common/helpers.hpp"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <vector>

namespace orvex_web::web {

namespace {

std::string hex(const unsigned char *bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

void require(bool condition, const std::string &message, int status) {
  if (!condition) throw HttpError(message, status);
}

int checkedFd(int fd) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "file operation failed");
  return fd;
}

// Asks for up to one byte beyond the limit, which is how an oversized input is told from one that
// fits exactly. With a limit of 10, an 11th byte ends the loop and throws, while a 10-byte file
// gets a final read of 0 and is returned.
std::string readFd(int fd, size_t limit) {
  std::string out;
  char buffer[8192];
  while (out.size() <= limit) {
    const size_t want = std::min(sizeof buffer, limit - out.size() + 1);
    const ssize_t n = read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "file operation failed");
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  if (out.size() > limit) throw HttpError("Response/file too large", 400);
  return out;
}

void writeAll(int fd, std::string_view data) {
  size_t done = 0;
  // A write may accept only part of the data, so the loop continues from `done`. A result of 0
  // counts as failure, otherwise the loop could spin without progress.
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Write failed");
    done += static_cast<size_t>(n);
  }
}

std::string randomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  // With n = 0 the random source is not called and the result is empty.
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("Secure random unavailable");
  }
  return hex(bytes.data(), n);
}

std::string digest(std::string_view data, const EVP_MD *md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) {
    throw std::runtime_error("Digest unavailable");
  }
  return hex(out, length);
}

// The steady clock has no fixed epoch, so only differences between two readings are meaningful.
double monotonic() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ns) / 1e9;
}

std::string utc(double seconds, const char *format) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  char buffer[80];
  if (gmtime_r(&t, &parts) == nullptr) throw std::runtime_error("Invalid UTC");
  const size_t n = strftime(buffer, sizeof buffer, format, &parts);
  // strftime returns 0 when the text does not fit in the 80-byte buffer, and also when the format
  // yields no text; both are refused.
  if (n == 0) throw std::runtime_error("Invalid UTC");
  return std::string(buffer, n);
}

void keys(const nlohmann::json &value, std::initializer_list<const char *> names) {
  // Equal counts plus the presence of every name rule out extra members, provided the names passed
  // in are distinct.
  require(value.is_object() && value.size() == names.size(), "Missing or unknown fields", 400);
  for (const char *name : names) require(value.contains(name), "Missing field", 400);
}

uint64_t integer(const nlohmann::json &object, const std::string &name, uint64_t minimum,
                 uint64_t maximum, uint64_t step) {
  require(object.is_object() && object.contains(name) && object.at(name).is_number_integer(),
          name + ": integer required", 400);
  const nlohmann::json &member = object.at(name);
  uint64_t value = 0;
  // JSON integers may be held as signed or unsigned. The signed path rejects negatives before the
  // cast, which would otherwise turn -1 into a huge value.
  if (member.is_number_unsigned()) {
    value = member.get<uint64_t>();
  } else {
    const int64_t v = member.get<int64_t>();
    require(v >= 0, "Negative integer", 400);
    value = static_cast<uint64_t>(v);
  }
  // The step applies to the value itself, not to its distance from the minimum: with minimum 1 and
  // step 2, 2 passes and 3 does not. Testing for step 0 first avoids a division by zero.
  require(value >= minimum && value <= maximum && step != 0 && value % step == 0,
          name + ": out of range", 400);
  return value;
}

uint32_t ipv4(const nlohmann::json &value) {
  require(value.is_string(), "Invalid IPv4 address", 400);
  in_addr address{};
  require(inet_pton(AF_INET, value.get_ref<const std::string &>().c_str(), &address) == 1,
          "Invalid IPv4 address", 400);
  return ntohl(address.s_addr);
}

bool boolean(const nlohmann::json &object, const std::string &name) {
  require(object.is_object() && object.contains(name) && object.at(name).is_boolean(),
          name + ": boolean required", 400);
  return object.at(name).get<bool>();
}

}  // namespace orvex_web::web
