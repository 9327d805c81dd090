/*
 * Opens a system update ZIP with libzip and accepts it only if its contents match its manifest
 * exactly. The manifest is read first because its format version decides which entries may exist;
 * then the entry list, manifest fields, versions and SHA-256 digests are checked. Format 2 also
 * carries an application archive, which is checked against fixed file lists, after which the
 * package is read again from disk and compared with the validated bytes. ZipArchive owns the
 * libzip handle and reports failure with empty optionals, which the helpers turn into exceptions.
 */
#include "orvex/update_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>

#include "orvex/sha256.hpp"

namespace orvex {
namespace detail {

namespace {

constexpr std::string_view kManifestName = "manifest.ini";
constexpr std::string_view kAgentName = "orvex-agent";
constexpr std::string_view kSensorBoardName = "BOOT.BIN";
constexpr std::string_view kApplicationsName = "applications.zip";
constexpr std::string_view kAgentVersionMarker = "ORVEX_AGENT_VERSION=";

// Unix file-type bits inside the mode: anything set means not a plain file.
constexpr uint32_t kUnixFileTypeBits = 0x7000;
constexpr uint32_t kDosDirectoryAttribute = 0x10;

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

// Explicit ASCII ranges keep the result independent of the locale.
bool versionCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

bool validVersion(std::string_view text, size_t max_length) {
  if (text.empty() || text.size() > max_length) return false;
  return std::all_of(text.begin(), text.end(), versionCharacter);
}

// Uppercase digits are refused because digests are later compared as text with the lowercase
// output of sha256Hex.
bool validDigestText(const std::string &text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool unsafeEntry(const ZipEntryStat &stat) {
  // The Unix mode sits in the upper 16 bits. A regular file with mode 0x81A4 masks to 0, while a
  // symbolic link with 0xA1FF leaves 0x2000 and is refused.
  return ((stat.external_attributes >> 16) & kUnixFileTypeBits) != 0 || stat.encrypted;
}

// The whole file at `path`, read again from disk.
std::vector<uint8_t> readWholeFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("invalid full ZIP size");
  // Closes the descriptor on every way out, including the exceptions thrown by fail.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checking the open descriptor, not the path, ties the result to the file being read, and the
  // size limit applies before memory is allocated.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kPackageTotalSizeLimit) {
    fail("invalid full ZIP size");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of zero means the file ended before the size fstat gave, so a file that shrank is
    // an error.
    if (n <= 0) fail("cannot read full ZIP");
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// Accepts an archive that holds exactly one of the two known file lists, with no extra, missing or
// repeated names.
void checkApplicationArchive(const std::vector<uint8_t> &archive_bytes) {
  auto archive = ZipArchive::openMemory(archive_bytes.data(), archive_bytes.size());
  if (!archive) fail("invalid application ZIP");
  const uint64_t count = archive->entryCount();
  // The entry count selects the list: 35 entries are compared with the base list, any other number
  // with the 54 of the extended one.
  const std::vector<std::string> &expected =
      count == applicationBaseFiles().size() ? applicationBaseFiles() : applicationExtendedFiles();
  if (count != expected.size()) fail("incorrect application file count");
  // With equal counts, expected names only and no repeats, no file can be missing, so no separate
  // search for absent names is needed.
  const std::set<std::string> expected_names(expected.begin(), expected.end());
  std::set<std::string> seen;
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const auto stat = archive->stat(i);
    if (!stat) fail("invalid application entry");
    // The declared size is added before the entry is extracted, so the running total is limited
    // before any of its data is unpacked.
    total += stat->size;
    if (!expected_names.count(stat->name) || !seen.insert(stat->name).second ||
        total > kApplicationsSizeLimit || archive->isDirectory(i) || unsafeEntry(*stat)) {
      fail("unsafe application ZIP entry");
    }
    // Extracting proves the entry intact (CRC-32); the bytes are not kept.
    (void)extractZipFile(*archive, stat->name, kApplicationsSizeLimit);
  }
}

// The package as read again from disk must hold the very bytes validated.
void checkUnchanged(const std::vector<uint8_t> &package_bytes,
                    const std::vector<std::pair<std::string_view, const std::vector<uint8_t> *>>
                        &validated) {
  // Every failure in this block, including those thrown by extractZipFile, becomes the one message
  // in the handler; the empty texts are never seen.
  try {
    auto copy = ZipArchive::openMemory(package_bytes.data(), package_bytes.size());
    if (!copy || copy->entryCount() != validated.size()) fail("");
    for (const auto &[name, bytes] : validated) {
      // The validated length serves as the size limit, so an entry that grew is refused before it
      // is extracted.
      if (extractZipFile(*copy, std::string(name), bytes->size()) != *bytes) fail("");
    }
  } catch (const std::exception &) {
    fail("package changed during validation");
  }
}

}  // namespace

// ---------------------------------------------------------------- ZipArchive

std::optional<ZipArchive> ZipArchive::openFile(const std::string &path) {
  int error = 0;
  ::zip *archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return std::nullopt;
  return ZipArchive(archive);
}

// The archive reads straight from the caller's buffer: the 0 tells libzip not to free it, so data
// must outlive the returned object.
std::optional<ZipArchive> ZipArchive::openMemory(const uint8_t *data, size_t size) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *source = zip_source_buffer_create(data, size, 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  ::zip *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    // A successful open hands the source to the archive; after a failed one it still belongs to
    // this function and must be freed here.
    zip_source_free(source);
    return std::nullopt;
  }
  return ZipArchive(archive);
}

ZipArchive::ZipArchive(ZipArchive &&other) noexcept : archive_(other.archive_) {
  // Clearing the source leaves one owner, so the moved-from object's destructor does nothing.
  other.archive_ = nullptr;
}

ZipArchive &ZipArchive::operator=(ZipArchive &&other) noexcept {
  if (this != &other) {
    // The handle already held is released first, or it would leak when overwritten.
    close();
    archive_ = other.archive_;
    other.archive_ = nullptr;
  }
  return *this;
}

ZipArchive::~ZipArchive() { close(); }

void ZipArchive::close() {
  if (archive_) {
    zip_discard(archive_);  // read-only: nothing to write back
    archive_ = nullptr;
  }
}

uint64_t ZipArchive::entryCount() const {
  if (!archive_) return 0;
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// Returns nothing if the name, size or attributes cannot be read, so callers can treat an entry
// they cannot fully inspect as an error.
std::optional<ZipEntryStat> ZipArchive::stat(uint64_t index) const {
  if (!archive_) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  // ZIP_FL_ENC_RAW gives the name as stored, without character set conversion, so comparisons use
  // the archive's own bytes. Lookup by name uses the same flag.
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) return std::nullopt;
  if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) || !st.name) return std::nullopt;
  uint8_t opsys = 0;
  uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) != 0) {
    return std::nullopt;
  }
  ZipEntryStat out;
  out.name = st.name;
  out.size = st.size;
  out.encrypted =
      (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  out.external_attributes = attributes;
  return out;
}

// Either sign is enough: a name ending in a slash or the DOS directory attribute. Unreadable
// attributes give false here, but stat fails on the same entry.
bool ZipArchive::isDirectory(uint64_t index) const {
  if (!archive_) return false;
  const char *name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (name && *name && name[std::char_traits<char>::length(name) - 1] == '/') return true;
  uint8_t opsys = 0;
  uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) != 0) return false;
  return (attributes & kDosDirectoryAttribute) != 0;
}

std::optional<uint64_t> ZipArchive::locate(const std::string &name) const {
  if (!archive_) return std::nullopt;
  const zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<uint64_t>(index);
}

// Reads exactly expected_size bytes and succeeds only if the entry ends right there with a correct
// checksum.
std::optional<std::vector<uint8_t>> ZipArchive::extract(uint64_t index,
                                                        uint64_t expected_size) const {
  if (!archive_) return std::nullopt;
  zip_file_t *file = zip_fopen_index(archive_, index, 0);
  if (!file) return std::nullopt;
  // The whole size is allocated at once, so the caller has to bound it first, as extractZipFile
  // does.
  std::vector<uint8_t> bytes(static_cast<size_t>(expected_size));
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const zip_int64_t n = zip_fread(file, bytes.data() + done, bytes.size() - done);
    // Zero counts as failure too: the entry ended before its declared size.
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (ok) {
    // The CRC-32 is checked when the end of the data is read: one more read
    // must find the end, neither more data nor an error.
    uint8_t extra = 0;
    ok = zip_fread(file, &extra, 1) == 0;
  }
  // The entry is closed even after a failed read, and an error on closing also discards the data.
  if (zip_fclose(file) != 0) ok = false;
  if (!ok) return std::nullopt;
  return bytes;
}

// ------------------------------------------------------------------ helpers

bool validPackageVersion(std::string_view text) { return validVersion(text, 31); }
// The limit of 15 matches the longest version detectAgentVersion will return.
bool validAgentVersion(std::string_view text) { return validVersion(text, 15); }

// Finds the first marker in the binary and returns the text up to its zero byte: the marker
// followed by "1.4.2" and a zero gives "1.4.2". Later markers are not tried, and an unusable one
// gives an empty string, which cannot equal a validated manifest version.
std::string detectAgentVersion(const std::vector<uint8_t> &image) {
  const auto it = std::search(image.begin(), image.end(), kAgentVersionMarker.begin(),
                              kAgentVersionMarker.end());
  if (it == image.end()) return {};
  std::string version;
  for (auto p = it + static_cast<std::ptrdiff_t>(kAgentVersionMarker.size()); p != image.end();
       ++p) {
    const char c = static_cast<char>(*p);
    if (c == '\0') return version;
    // The zero byte is tested first, so exactly 15 characters are accepted and a sixteenth is
    // refused.
    if (version.size() == 15 || !versionCharacter(c)) return {};
    version.push_back(c);
  }
  return {};  // the image ended before the terminating zero byte
}

PackageManifest parsePackageManifest(const std::vector<uint8_t> &manifest) {
  // Embedded zero bytes are refused along with empty and oversized input.
  if (manifest.empty() || manifest.size() > kManifestSizeLimit ||
      std::find(manifest.begin(), manifest.end(), 0) != manifest.end()) {
    fail("invalid system update manifest");
  }
  PackageManifest fields;
  const std::string text(manifest.begin(), manifest.end());
  size_t start = 0;
  // Using <= lets the loop look once past a final newline. For "a=b\n" the second pass starts at
  // 4, finds an empty line and skips it, and start becomes 5.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Accepts Windows line endings by dropping one carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    // Key and value must both be non-empty. The first equals sign splits the line, so "k=a=b"
    // gives the value "a=b".
    if (eq == std::string::npos || eq == 0 || eq + 1 == line.size()) {
      fail("malformed system update manifest line");
    }
    std::string key = line.substr(0, eq);
    if (fields.count(key)) fail("duplicate system update manifest field: " + key);
    fields.emplace(std::move(key), line.substr(eq + 1));
  }
  return fields;
}

std::string requireManifestField(const PackageManifest &manifest, const std::string &key) {
  const auto it = manifest.find(key);
  if (it == manifest.end() || it->second.empty()) {
    fail("missing system update manifest field: " + key);
  }
  return it->second;
}

// Looks up an entry by name, checks its declared size against the limit, and only then extracts
// it. Empty entries are refused, so a returned vector is never empty.
std::vector<uint8_t> extractZipFile(const ZipArchive &archive, const std::string &name,
                                    uint64_t size_limit) {
  const auto index = archive.locate(name);
  if (!index) fail("system update package missing " + name);
  const auto stat = archive.stat(*index);
  if (!stat || stat->size == 0 || stat->size > size_limit) fail("invalid size for " + name);
  auto bytes = archive.extract(*index, stat->size);
  if (!bytes || bytes->size() != stat->size) fail("failed to extract " + name);
  // Moving out of the optional avoids copying what may be a large image.
  return std::move(*bytes);
}

// The list is built on the first call and kept for the life of the program, so the returned
// reference stays valid.
const std::vector<std::string> &applicationBaseFiles() {
  static const std::vector<std::string> files = [] {
    static const char *const kWeb[] = {
        "index.html",        "login.html",        "view-mode.js",      "simple.js",
        "simple.css",        "app.js",            "preview.js",        "settings.js",
        "timesync.js",       "gnss.js",           "i18n.js",           "auth.js",
        "session.js",        "timing.js",         "device-info.js",    "cors.js",
        "sky-cache.js",      "lidar-power.js",    "settings.css",      "preview.css",
        "gnss.css",          "device-info.css",   "httplib.LICENSE",   "json.LICENSE",
        "orvex-web-server",  "orvex-web-query",   "orvex-web-capture", "orvex-web-control",
        "orvex-web-gnss",    "orvex-web-device-info"};
    std::vector<std::string> out;
    for (const char *f : kWeb) out.push_back(std::string("usr/lib/orvex-web/") + f);
    for (const char *f :
         {"usr/lib/orvex-network/gateway.py", "usr/sbin/orvex-sensor-board-upgrade",
          "usr/sbin/orvex-web-verify-raw12", "lib/systemd/system/orvex-web.service",
          "lib/systemd/system/orvex-network.service"}) {
      out.push_back(f);
    }
    return out;
  }();
  return files;
}

const std::vector<std::string> &applicationExtendedFiles() {
  static const std::vector<std::string> files = [] {
    // Starts from the base list, so a name added there is expected in extended archives as well.
    std::vector<std::string> out = applicationBaseFiles();
    for (const char *f : {"etc/default/orvex-ptp",
                          "etc/systemd/system/orvex-phc2sys.service",
                          "etc/systemd/system/orvex-ptp4l.service",
                          "etc/linuxptp/orvex-ptp4l-ptp.conf",
                          "etc/linuxptp/orvex-ptp4l-gnss.conf",
                          "etc/linuxptp/orvex-ptp4l-host.conf",
                          "usr/sbin/orvex-ptp-timescale",
                          "usr/sbin/orvex-time-source-select",
                          "usr/sbin/orvex-power-profile",
                          "usr/lib/orvex-update/full_update.py",
                          "lib/systemd/system/orvex-full-update-recovery.service",
                          "etc/systemd/system/orvex-sensor-dma.service",
                          "etc/systemd/system/orvex-agent.service.d/35-sensor-dma.conf",
                          "etc/systemd/system/orvex-agent.service.d/36-usb-output.conf",
                          "usr/lib/orvex/sensor-dma/sensor_dma_boot.py",
                          "usr/lib/orvex/sensor-dma/uart3_dma_r33.py",
                          "usr/lib/orvex/sensor-dma/uart4_dma_r32.py",
                          "usr/lib/orvex/sensor-dma/uart3-dma-r33.dtbo",
                          "usr/lib/orvex/sensor-dma/uart4-dma-r32.dtbo"}) {
      out.push_back(f);
    }
    return out;
  }();
  return files;
}

// ----------------------------------------------------------- package reader

SystemUpgradePackageContents readSystemUpgradePackage(const std::string &path,
                                                      const std::function<void()> &before_reread) {
  auto opened = ZipArchive::openFile(path);
  if (!opened) fail("failed to open Orvex system update ZIP: " + path);
  ZipArchive archive = std::move(*opened);

  std::set<std::string> expected = {std::string(kManifestName), std::string(kAgentName),
                                    std::string(kSensorBoardName)};
  const std::vector<uint8_t> manifest_bytes =
      extractZipFile(archive, std::string(kManifestName), kManifestSizeLimit);
  const PackageManifest manifest = parsePackageManifest(manifest_bytes);
  const std::string format_version = requireManifestField(manifest, "format_version");
  // Any other version is treated as format 1 for the entry check and refused further down unless
  // it is "1".
  const bool format2 = format_version == "2";
  if (format2) expected.insert(std::string(kApplicationsName));

  std::set<std::string> seen;
  uint64_t total = 0;
  const uint64_t count = archive.entryCount();
  for (uint64_t i = 0; i < count; ++i) {
    if (archive.isDirectory(i)) fail("directories are not allowed in update ZIP");
    const auto stat = archive.stat(i);
    if (!stat) fail("cannot inspect system update ZIP entry");
    // This first pass uses declared sizes only, so the two images are not unpacked until the whole
    // entry list has been accepted.
    total += stat->size;
    if (total > kPackageTotalSizeLimit || unsafeEntry(*stat)) fail("unsafe or oversized update ZIP");
    if (!expected.count(stat->name)) fail("unexpected file in system update package: " + stat->name);
    if (!seen.insert(stat->name).second) fail("duplicate file in system update package: " + stat->name);
  }
  for (const std::string &name : expected) {  // std::set iterates in byte order
    if (!seen.count(name)) fail("system update package must contain exactly one " + name);
  }

  SystemUpgradePackageContents out;
  out.agent_image = extractZipFile(archive, std::string(kAgentName), kAgentImageSizeLimit);
  out.sensor_board_image =
      extractZipFile(archive, std::string(kSensorBoardName), kSensorBoardImageSizeLimit);

  static const char *const kCommonKeys[] = {
      "format",        "format_version",      "package_version",
      "agent_file",    "agent_version",       "agent_sha256",
      "sensor_board_file", "sensor_board_version", "sensor_board_sha256"};
  const size_t key_count = format2 ? 11 : 9;
  // An exact field count plus the presence of all nine common keys leaves no room for unknown
  // fields in format 1. In format 2 the two remaining keys are checked by name later.
  bool keys_ok = manifest.size() == key_count;
  for (const char *key : kCommonKeys) keys_ok = keys_ok && manifest.count(key) != 0;
  if (!keys_ok) fail("system update manifest contains missing or unsupported fields");

  if (requireManifestField(manifest, "format") != "orvex-system-update") {
    fail("unsupported system update package format");
  }
  if (!format2 && format_version != "1") fail("unsupported system update package version");
  if (requireManifestField(manifest, "agent_file") != kAgentName ||
      requireManifestField(manifest, "sensor_board_file") != kSensorBoardName) {
    fail("system update package uses unexpected filenames");
  }

  out.format_version = format2 ? 2 : 1;
  out.package_version = requireManifestField(manifest, "package_version");
  out.agent_version = requireManifestField(manifest, "agent_version");
  out.sensor_board_version = requireManifestField(manifest, "sensor_board_version");
  out.agent_sha256 = requireManifestField(manifest, "agent_sha256");
  out.sensor_board_sha256 = requireManifestField(manifest, "sensor_board_sha256");
  out.agent_size = out.agent_image.size();
  out.sensor_board_size = out.sensor_board_image.size();

  if (!validPackageVersion(out.package_version) || !validPackageVersion(out.sensor_board_version) ||
      !validAgentVersion(out.agent_version)) {
    fail("invalid version in system update manifest");
  }
  if (!validDigestText(out.agent_sha256) || !validDigestText(out.sensor_board_sha256)) {
    fail("system update manifest contains an invalid SHA-256 digest");
  }
  // The version embedded in the agent binary must agree with the manifest, so a correct digest
  // alone is not enough.
  if (detectAgentVersion(out.agent_image) != out.agent_version) {
    fail("agent image version does not match system update manifest");
  }
  if (sha256Hex(out.agent_image) != out.agent_sha256) fail("agent SHA-256 does not match manifest");
  if (sha256Hex(out.sensor_board_image) != out.sensor_board_sha256) {
    fail("sensor-board SHA-256 does not match manifest");
  }
  // Format 1 ends here: there is no second read, before_reread is not called, and package_bytes
  // keeps its initial value.
  if (!format2) return out;

  const std::vector<uint8_t> applications =
      extractZipFile(archive, std::string(kApplicationsName), kApplicationsSizeLimit);
  const auto applications_file = manifest.find("applications_file");
  const auto applications_sha = manifest.find("applications_sha256");
  // Both application keys must exist before their values are used, and the short-circuit order
  // guarantees that.
  if (applications_file == manifest.end() || applications_sha == manifest.end() ||
      applications_file->second != kApplicationsName ||
      applications_sha->second != sha256Hex(applications)) {
    fail("application archive hash/filename mismatch");
  }
  checkApplicationArchive(applications);

  // The optional callback runs after validation and just before the second read, so a file change
  // made inside it is seen by the comparison.
  if (before_reread) before_reread();
  std::vector<uint8_t> package_bytes = readWholeFile(path);
  // Compares the fresh copy with the bytes validated above. The name and pointer pairs refer to
  // locals and to members of out, so these must stay unmodified until the call returns.
  checkUnchanged(package_bytes, {{kManifestName, &manifest_bytes},
                                 {kAgentName, &out.agent_image},
                                 {kSensorBoardName, &out.sensor_board_image},
                                 {kApplicationsName, &applications}});
  // Moved only after the comparison, so the returned bytes are the ones that were compared, not a
  // further read.
  out.package_bytes = std::move(package_bytes);
  return out;
}

}  // namespace detail

SystemUpgradePackageInfo inspectSystemUpgradePackage(const std::string &path) {
  detail::SystemUpgradePackageContents contents = detail::readSystemUpgradePackage(path);
  // Runs the full validation but keeps only the SystemUpgradePackageInfo part. The cast selects
  // that base, and moving from it avoids copying its strings while the images are dropped with
  // contents.
  return std::move(static_cast<SystemUpgradePackageInfo &>(contents));
}

}  // namespace orvex
