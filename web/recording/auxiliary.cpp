/*
 * Ties a dataset's side recordings to SHA-256 digests so that later damage shows. The status flags
 * choose the file names, each named file is hashed as a stream, and the results form one JSON map.
 * Verification runs the same path over the stored status and compares the fresh map with the
 * stored one, so both sides must build it identically. Errors travel as exceptions, and no state
 * is kept between calls.
 */
#include "recording/auxiliary.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "recording/gnss_dataset.hpp"

#include "server/helpers.hpp"

namespace orvexk7m {

namespace {

using orvex_web::web::HttpError;

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

struct DigestFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

bool flag(const nlohmann::json &status, const char *name) {
  if (!status.is_object()) (void)status.get<nlohmann::json::object_t>();  // the library's own type error
  const auto it = status.find(name);
  if (it == status.end()) return false;
  return it->get<bool>();
}

nlohmann::json fileDigest(const std::filesystem::path &path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // below then refuses it.
  const int fd = orvex_web::web::checkedFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  FdCloser closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) throw HttpError("Invalid auxiliary recording file", 503);
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw HttpError("Cannot initialize dataset digest", 503);
  std::vector<unsigned char> buffer(65536);
  uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw HttpError("Cannot read auxiliary recording file", 503);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
      throw HttpError("Dataset digest failed", 503);
    count += static_cast<uint64_t>(n);
  }
  // Size, byte count and modification time must all agree with the first fstat. A file of 100
  // bytes that grows to 120 during the loop gives count 120 against 100 and is refused.
  struct stat after {};
  if (::fstat(fd, &after) != 0 || after.st_size != before.st_size ||
      count != static_cast<uint64_t>(before.st_size) || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    throw HttpError("Auxiliary recording changed during verification", 503);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &length) != 1 || length != 32) throw HttpError("Dataset digest failed", 503);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  // High half first: byte 0xA7 becomes a7, and the 32 bytes give 64 characters.
  for (unsigned i = 0; i < length; ++i) {
    hex.push_back(digits[md[i] >> 4]);
    hex.push_back(digits[md[i] & 15]);
  }
  return nlohmann::json{{"bytes", count}, {"sha256", hex}};
}

}  // namespace

std::vector<std::string> auxiliaryNames(const nlohmann::json &status) {
  std::vector<std::string> names;
  if (flag(status, "imu_recorded")) names.insert(names.end(), {"imu0.tum", "imu_metadata.csv"});
  if (flag(status, "lidar_recorded")) names.insert(names.end(), {"lidar-events.bin", "lidar-events.jsonl"});
  if (flag(status, "gnss_recorded"))
    names.insert(names.end(), orvex_gnss_dataset::fileNames().begin(), orvex_gnss_dataset::fileNames().end());
  return names;
}

nlohmann::json auxiliaryIntegrity(const std::filesystem::path &directory, const nlohmann::json &status) {
  nlohmann::json map = nlohmann::json::object();
  for (const auto &name : auxiliaryNames(status)) map[name] = fileDigest(directory / name);
  return map;
}

void verifyAuxiliaryIntegrity(const std::filesystem::path &directory, const nlohmann::json &expected) {
  if (!expected.is_object()) return;
  const auto it = expected.find("auxiliary_sha256");
  if (it == expected.end()) return;
  // `expected` serves twice: its flags choose the files and its member holds the digests. An entry
  // for a file whose flag is off therefore also makes the maps unequal.
  if (!it->is_object() || auxiliaryIntegrity(directory, expected) != *it)
    throw HttpError("Auxiliary recording missing, truncated or modified", 503);
}

}  // namespace orvexk7m
