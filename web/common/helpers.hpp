// Stateless helpers of the web programs: client-facing refusals, checked
// descriptors, bounded reads and complete writes, random identifiers,
// digests, clocks, UTC text, and the exact-keys check and member validators
// of JSON requests. Every failure is an exception (HttpError for what the
// client caused, std::system_error or std::runtime_error otherwise); nothing
// but interrupted system calls is retried, and descriptors passed in are
// never closed here.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/http_error.hpp"

namespace orvex_web::web {

// Throws HttpError(message, status) when `condition` is false.
void require(bool condition, const std::string &message, int status);

// Returns `fd`; a negative one throws std::system_error with errno and
// "file operation failed".
int checkedFd(int fd);

// Everything up to end of file; more than `limit` bytes throws 400
// "Response/file too large" (at most limit + 1 bytes are read).
std::string readFd(int fd, size_t limit);

// Writes all of `data`; a failed or empty write throws "Write failed".
void writeAll(int fd, std::string_view data);

// 2n lowercase hexadecimal characters from the secure random source.
std::string randomHex(size_t n);

// Lowercase hexadecimal digest of `data`.
std::string digest(std::string_view data, const EVP_MD *md);
inline std::string sha256(std::string_view data) { return digest(data, EVP_sha256()); }

// Seconds of the steady clock.
double monotonic();

// `seconds` since the epoch formatted as UTC with strftime's `format`.
std::string utc(double seconds, const char *format);

// The object has exactly the members `names` ("Missing or unknown fields",
// "Missing field").
void keys(const nlohmann::json &value, std::initializer_list<const char *> names);

// Member validators; every refusal is HttpError 400.
uint64_t integer(const nlohmann::json &object, const std::string &name, uint64_t minimum,
                 uint64_t maximum, uint64_t step);
uint32_t ipv4(const nlohmann::json &value);
bool boolean(const nlohmann::json &object, const std::string &name);

}  // namespace orvex_web::web
