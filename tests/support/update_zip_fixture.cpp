/*
 * Builds ZIP archives and whole update packages in memory, so that tests can spoil them in
 * controlled ways. There are two writers: one goes through libzip and yields well-formed deflated
 * archives, the other lays out the ZIP records by hand and checks nothing. A package starts as a
 * consistent set of contents and manifest pairs, and its archive is assembled from them only when
 * asked for. Digests do not follow later edits: a test that changes contents calls `rehash()` to
 * stay consistent, or leaves it out to get a mismatch.
 */
#include "support/update_zip_fixture.hpp"

#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "orvex/common/crc.hpp"
#include "orvex/sha256.hpp"
#include "orvex/update_package.hpp"

namespace orvex::test {

void writeFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> bytesOf(const std::string &text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> zipWithLibzip(const std::vector<ZipFixtureEntry> &entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!target) throw std::runtime_error("zip_source_buffer_create failed");
  // Closing the archive gives up its reference to the source. This extra one keeps the buffer
  // alive for reading back, and the `zip_source_free` at the end drops it.
  zip_source_keep(target);
  zip_t *archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source failed");
  for (const ZipFixtureEntry &e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // libzip does not copy these bytes and reads them only at `zip_close`, so `entries` must
      // stay unchanged until then.
      zip_source_t *src = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      // A successful add takes over the source; after a failed one it still belongs to the caller.
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(archive));
    if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX, e.external_attributes) != 0) {
      throw std::runtime_error("zip_file_set_external_attributes failed");
    }
    // Left alone, each entry records the wall clock (DOS time, 2 s steps), and
    // two builds of the same fixture differ when a tick falls between them.
    if (zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), kZipFixtureMtime, 0) != 0) {
      throw std::runtime_error("zip_file_set_mtime failed");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::vector<uint8_t> out;
  if (zip_source_open(target) == 0) {
    zip_source_seek(target, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(target);
    zip_source_seek(target, 0, SEEK_SET);
    out.resize(static_cast<size_t>(size));
    if (size > 0 && zip_source_read(target, out.data(), static_cast<zip_uint64_t>(size)) != size) {
      throw std::runtime_error("zip_source_read failed");
    }
    zip_source_close(target);
  }
  zip_source_free(target);
  return out;
}

// Local headers and data go straight to `out`, while the central directory grows in its own buffer
// because it must follow the last entry. Names, flags and sizes are written as given, so
// duplicates pass through.
std::vector<uint8_t> zipRaw(const std::vector<ZipFixtureEntry> &entries) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> central;
  // ZIP fields are little-endian: 0x04034b50 comes out as 50 4b 03 04.
  auto put16 = [](std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  };
  auto put32 = [&](std::vector<uint8_t> &v, uint32_t x) {
    put16(v, static_cast<uint16_t>(x));
    put16(v, static_cast<uint16_t>(x >> 16));
  };
  for (const ZipFixtureEntry &e : entries) {
    uint32_t crc = crc32(e.data.data(), e.data.size());
    // XOR with a nonzero constant always changes the value. Both headers get the same wrong CRC,
    // so they agree with each other but not with the data.
    if (e.corrupt_crc) crc ^= 0x5a5a5a5au;
    const auto size = static_cast<uint32_t>(e.data.size());
    // Ten data bytes with `declared_size` 1000 give compressed size 10, uncompressed size 1000 and
    // method 8 (deflate), though the data are stored as they are. With 0 the sizes match and the
    // method is 0 (stored).
    const uint32_t usize = e.declared_size ? e.declared_size : size;
    const uint16_t method = e.declared_size ? 8 : 0;
    // Taken before the local header is appended, since the central record must point at that
    // header. After a first entry "a" with 5 bytes, the second starts at 30 + 1 + 5 = 36.
    const auto offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.general_flags);
    put16(out, method);
    put16(out, 0);
    // DOS date 1980-01-01, fixed so that the output depends on the entries alone.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, size);
    put32(out, usize);
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.data.begin(), e.data.end());

    put32(central, 0x02014b50);
    // The Unix host byte tells readers to take the file mode from the upper half of the external
    // attributes.
    put16(central, (3 << 8) | 20);  // made by Unix
    put16(central, 20);
    put16(central, e.general_flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, usize);
    put16(central, static_cast<uint16_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.external_attributes);
    put32(central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  const auto central_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

std::vector<ZipFixtureEntry> applicationFixtureEntries(const std::vector<std::string> &paths) {
  std::vector<ZipFixtureEntry> out;
  for (const std::string &p : paths) out.push_back({p, bytesOf("contents of " + p + "\n")});
  return out;
}

// The default padding and version "1.3.0" give 8 + 4096 + 25 + 1 + 64 = 4194 bytes, the marker
// lying between the padding and a short tail.
std::vector<uint8_t> UpdatePackageFixture::agentImage(const std::string &version, size_t padding) {
  std::vector<uint8_t> image = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  for (size_t i = 0; i < padding; ++i) image.push_back(static_cast<uint8_t>(i * 31 + 7));
  const std::string marker = "ORVEX_AGENT_VERSION=" + version;
  image.insert(image.end(), marker.begin(), marker.end());
  image.push_back(0);
  for (size_t i = 0; i < 64; ++i) image.push_back(static_cast<uint8_t>(i));
  return image;
}

UpdatePackageFixture UpdatePackageFixture::good(uint16_t format, const std::string &agent_version) {
  UpdatePackageFixture p;
  p.format = format;
  p.agent = agentImage(agent_version);
  p.boot.resize(70000);
  // The `i >> 8` term makes neighbouring 256-byte blocks differ: byte 0 is 0, byte 256 is 1.
  for (size_t i = 0; i < p.boot.size(); ++i) p.boot[i] = static_cast<uint8_t>((i * 13) ^ (i >> 8));
  p.manifest = {{"format", "orvex-system-update"},
                {"format_version", std::to_string(format)},
                {"package_version", "2026.12.1"},
                {"agent_file", "orvex-agent"},
                {"agent_version", agent_version},
                {"agent_sha256", ""},
                {"sensor_board_file", "BOOT.BIN"},
                {"sensor_board_version", "1.4.2"},
                {"sensor_board_sha256", ""}};
  // The digest keys must be in the manifest before `rehash()`, which fills existing pairs and adds
  // none.
  if (format == 2) {
    p.applications = zipWithLibzip(
        applicationFixtureEntries(detail::applicationBaseFiles()));
    p.manifest.push_back({"applications_file", "applications.zip"});
    p.manifest.push_back({"applications_sha256", ""});
  }
  p.rehash();
  return p;
}

// Replaces the first match in place, keeping the line order, or appends a new pair. Only the
// manifest changes: a new "agent_version" leaves the marker inside `agent` as it was.
void UpdatePackageFixture::set(const std::string &key, const std::string &value) {
  for (auto &kv : manifest) {
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  }
  manifest.push_back({key, value});
}

void UpdatePackageFixture::remove(const std::string &key) {
  std::erase_if(manifest, [&](const auto &kv) { return kv.first == key; });
}

// Overwrites digests given through `set()`, but a digest line taken out with `remove()` stays out.
void UpdatePackageFixture::rehash() {
  for (auto &kv : manifest) {
    if (kv.first == "agent_sha256") kv.second = detail::sha256Hex(agent);
    if (kv.first == "sensor_board_sha256") kv.second = detail::sha256Hex(boot);
    if (kv.first == "applications_sha256") kv.second = detail::sha256Hex(applications);
  }
}

std::string UpdatePackageFixture::manifestText() const {
  std::string text = "# Orvex system update" + manifest_line_end;
  for (const auto &[k, v] : manifest) text += k + "=" + v + manifest_line_end;
  return text;
}

// The `format` field decides here, not the manifest: setting "format_version" to "2" on a format 1
// package adds no applications archive.
std::vector<ZipFixtureEntry> UpdatePackageFixture::entries() const {
  std::vector<ZipFixtureEntry> out = {
      {"manifest.ini", bytesOf(manifestText())}, {"orvex-agent", agent}, {"BOOT.BIN", boot}};
  if (format == 2) out.push_back({"applications.zip", applications});
  return out;
}

}  // namespace orvex::test
