// The system update package reader: the ZIP container (libzip through the
// SDK's archive wrapper), the manifest parser and the whole package check.
//
// Input: byte 0 picks the part, the rest is the file. Invariants: every
// refusal is an exception derived from std::exception; an accepted package
// holds images whose sizes and SHA-256 digests are the manifest's, versions
// that pass their own rules and sizes within the limits; the archive wrapper
// never hands out more bytes than an entry's size or the caller's limit; a
// parsed manifest has no empty key.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "orvex/sha256.hpp"
#include "orvex/update_package.hpp"

namespace {

namespace d = orvex::detail;

std::string lower(std::string s) {
  for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

void whole_package(const uint8_t *data, size_t size) {
  static const std::string path = "/tmp/orvex-fuzz-package-" + std::to_string(getpid()) + ".zip";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
  close(fd);
  d::SystemUpgradePackageContents c;
  try {
    c = d::readSystemUpgradePackage(path);
  } catch (const std::exception &) {
    return;
  }
  FUZZ_CHECK(c.format_version == 1 || c.format_version == 2);
  FUZZ_CHECK(d::validPackageVersion(c.package_version));
  FUZZ_CHECK(d::validAgentVersion(c.agent_version));
  FUZZ_CHECK(c.agent_image.size() == c.agent_size && c.agent_size <= d::kAgentImageSizeLimit);
  FUZZ_CHECK(c.sensor_board_image.size() == c.sensor_board_size &&
             c.sensor_board_size <= d::kSensorBoardImageSizeLimit);
  FUZZ_CHECK(d::sha256Hex(c.agent_image) == lower(c.agent_sha256));
  FUZZ_CHECK(d::sha256Hex(c.sensor_board_image) == lower(c.sensor_board_sha256));
  FUZZ_CHECK(d::detectAgentVersion(c.agent_image) == c.agent_version);
  if (c.format_version == 2) FUZZ_CHECK(c.package_bytes.size() == size);
}

void archive(const uint8_t *data, size_t size) {
  auto opened = d::ZipArchive::openMemory(data, size);
  if (!opened) return;
  const uint64_t count = opened->entryCount();
  for (uint64_t i = 0; i < count && i < 64; ++i) {
    const auto st = opened->stat(i);
    if (!st) continue;
    opened->isDirectory(i);
    const auto found = opened->locate(st->name);
    if (found) FUZZ_CHECK(*found <= i);  // the first entry of that name
    if (st->size > 1 << 20) continue;
    const auto bytes = opened->extract(i, st->size);
    if (bytes) FUZZ_CHECK(bytes->size() == st->size);
    try {
      const auto limited = d::extractZipFile(*opened, st->name, 1024);
      FUZZ_CHECK(limited.size() <= 1024);
    } catch (const std::exception &) {
    }
  }
}

void manifest(const uint8_t *data, size_t size) {
  try {
    const d::PackageManifest m = d::parsePackageManifest(std::vector<uint8_t>(data, data + size));
    for (const auto &[key, value] : m) FUZZ_CHECK(!key.empty());
  } catch (const std::exception &) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  switch (data[0] % 3) {
    case 0: whole_package(data + 1, size - 1); break;
    case 1: archive(data + 1, size - 1); break;
    default: manifest(data + 1, size - 1); break;
  }
  return 0;
}
