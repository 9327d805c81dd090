// ZIP and system update package fixtures built by the tests themselves.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvex::test {

// A private directory removed with everything in it on destruction.
class UpdateScratchDir {
 public:
  const std::string &path() const { return dir_.str(); }
  std::string file(const std::string &name) const { return dir_.str() + "/" + name; }

 private:
  TempDir dir_{"orvex-update"};
};

void writeFileBytes(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> bytesOf(const std::string &text);

inline constexpr uint32_t kZipPlainFileAttributes = 0100644u << 16;

struct ZipFixtureEntry {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t external_attributes = kZipPlainFileAttributes;
  uint16_t general_flags = 0;  // raw writer only (bit 0: encrypted)
  bool corrupt_crc = false;    // raw writer only: store a wrong CRC-32
  // Raw writer only: when set, the entry claims this uncompressed size (as a
  // deflated entry whose data are never inflated by a reader that stops early).
  uint32_t declared_size = 0;
};

// The modification time of every entry libzip writes: archives of the same
// entries are the same bytes whenever they are built.
inline constexpr time_t kZipFixtureMtime = 1767268800;  // 2026-01-01 12:00:00 UTC

// A deflate-compressed archive written by libzip (names, data, attributes;
// a name ending in "/" becomes a directory entry).
std::vector<uint8_t> zipWithLibzip(const std::vector<ZipFixtureEntry> &entries);
// A stored archive written byte by byte, for what libzip refuses to write
// (duplicate names, flag bits, wrong checksums).
std::vector<uint8_t> zipRaw(const std::vector<ZipFixtureEntry> &entries);

// The application archive entries for a list of paths (small distinct contents).
std::vector<ZipFixtureEntry> applicationFixtureEntries(const std::vector<std::string> &paths);

// A consistent system update package of format 1 or 2 that tests then spoil.
struct UpdatePackageFixture {
  uint16_t format = 1;
  std::vector<uint8_t> agent;
  std::vector<uint8_t> boot;
  std::vector<uint8_t> applications;  // format 2
  std::vector<std::pair<std::string, std::string>> manifest;
  std::string manifest_line_end = "\n";

  static UpdatePackageFixture good(uint16_t format, const std::string &agent_version = "1.3.0");
  // An agent program with the embedded version marker.
  static std::vector<uint8_t> agentImage(const std::string &version, size_t padding = 4096);

  void set(const std::string &key, const std::string &value);
  void remove(const std::string &key);
  // Recomputes the three digests in the manifest from the current contents.
  void rehash();
  std::string manifestText() const;
  std::vector<ZipFixtureEntry> entries() const;
  std::vector<uint8_t> zip() const { return zipWithLibzip(entries()); }
};

}  // namespace orvex::test
