// The system update package: a ZIP holding a manifest, the agent program, the
// Sensor Board firmware and (format 2) an archive of application files. The
// reader validates every entry, manifest key and digest before any byte is
// sent to a device, and holds the validated contents in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace orvex {

// What a package contains, without its byte buffers.
struct SystemUpgradePackageInfo {
  uint16_t format_version = 0;
  std::string package_version;
  std::string agent_version;
  std::string sensor_board_version;
  uint64_t agent_size = 0;
  uint64_t sensor_board_size = 0;
  std::string agent_sha256;
  std::string sensor_board_sha256;
};

// Validates the package at `path` like the uploader does and describes it.
// Throws std::runtime_error with the reason on the first failed check.
SystemUpgradePackageInfo inspectSystemUpgradePackage(const std::string &path);

namespace detail {

inline constexpr uint64_t kManifestSizeLimit = 65536;
inline constexpr uint64_t kAgentImageSizeLimit = 67108864;         // 64 MiB
inline constexpr uint64_t kSensorBoardImageSizeLimit = 8323072;    // 0x7F0000, the A/B slot
inline constexpr uint64_t kApplicationsSizeLimit = 67108864;
inline constexpr uint64_t kPackageTotalSizeLimit = 67108864;

// The validated package as the uploader sends it: its description and its
// byte buffers.
struct SystemUpgradePackageContents : SystemUpgradePackageInfo {
  std::vector<uint8_t> agent_image;
  std::vector<uint8_t> sensor_board_image;
  std::vector<uint8_t> package_bytes;  // format 2 only: the whole package file
};

// Statistics of one archive entry. `name` is the raw stored name.
struct ZipEntryStat {
  std::string name;
  uint64_t size = 0;  // uncompressed
  bool encrypted = false;
  uint32_t external_attributes = 0;
};

// A read-only ZIP archive (libzip). Names are compared byte for byte, with
// no character-set conversion.
class ZipArchive {
 public:
  // Both return nullopt when the archive cannot be opened. The memory form
  // does not copy: `data` must outlive the archive.
  static std::optional<ZipArchive> openFile(const std::string &path);
  static std::optional<ZipArchive> openMemory(const uint8_t *data, size_t size);

  ZipArchive(ZipArchive &&other) noexcept;
  ZipArchive &operator=(ZipArchive &&other) noexcept;
  ZipArchive(const ZipArchive &) = delete;
  ZipArchive &operator=(const ZipArchive &) = delete;
  ~ZipArchive();

  uint64_t entryCount() const;
  std::optional<ZipEntryStat> stat(uint64_t index) const;
  // A name ending in "/" or the DOS directory attribute.
  bool isDirectory(uint64_t index) const;
  std::optional<uint64_t> locate(const std::string &name) const;
  // Extracts the whole entry; nullopt on any failure, including a CRC-32
  // mismatch or a byte count that differs from `expected_size`.
  std::optional<std::vector<uint8_t>> extract(uint64_t index, uint64_t expected_size) const;
  void close();

 private:
  explicit ZipArchive(::zip *archive) : archive_(archive) {}
  ::zip *archive_ = nullptr;
};

// `before_reread`, when set, runs after the application archive was checked
// and before the package file is read again (tests change the file there).
SystemUpgradePackageContents readSystemUpgradePackage(
    const std::string &path, const std::function<void()> &before_reread = {});

using PackageManifest = std::map<std::string, std::string>;
PackageManifest parsePackageManifest(const std::vector<uint8_t> &manifest);
// Absent (or empty) keys throw "missing system update manifest field: <key>".
std::string requireManifestField(const PackageManifest &manifest, const std::string &key);

std::vector<uint8_t> extractZipFile(const ZipArchive &archive, const std::string &name,
                                    uint64_t size_limit);

bool validPackageVersion(std::string_view text);  // 1..31 characters
bool validAgentVersion(std::string_view text);    // 1..15 characters

// The version that follows "ORVEX_AGENT_VERSION=" in an agent program, or "".
std::string detectAgentVersion(const std::vector<uint8_t> &image);

// The application archive's two accepted file sets (35 and 54 paths).
const std::vector<std::string> &applicationBaseFiles();
const std::vector<std::string> &applicationExtendedFiles();

}  // namespace detail
}  // namespace orvex
