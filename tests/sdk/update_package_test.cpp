// The system update package reader against packages the tests build.
#include <gtest/gtest.h>
#include <zip.h>

#include <functional>
#include <string>
#include <vector>

#include "orvex/sha256.hpp"
#include "orvex/update_package.hpp"
#include "support/update_zip_fixture.hpp"

namespace {

using orvex::detail::readSystemUpgradePackage;
using orvex::test::bytesOf;
using orvex::test::UpdatePackageFixture;
using orvex::test::UpdateScratchDir;
using orvex::test::writeFileBytes;
using orvex::test::ZipFixtureEntry;
using Entries = std::vector<ZipFixtureEntry>;

std::string failureOf(const std::string &path, const std::function<void()> &hook = {}) {
  try {
    (void)readSystemUpgradePackage(path, hook);
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "accepted";
}

class UpdatePackageTest : public ::testing::Test {
 protected:
  std::string write(const std::vector<uint8_t> &zip, const std::string &name = "update.zip") {
    const std::string path = dir_.file(name);
    writeFileBytes(path, zip);
    return path;
  }
  std::string failure(const std::vector<uint8_t> &zip) { return failureOf(write(zip)); }

  UpdateScratchDir dir_;
};

TEST_F(UpdatePackageTest, GoodFormat1PackageIsReadAndDescribed) {
  const auto fixture = UpdatePackageFixture::good(1);
  const std::string path = write(fixture.zip());
  const auto contents = readSystemUpgradePackage(path);
  EXPECT_EQ(contents.format_version, 1);
  EXPECT_EQ(contents.package_version, "2026.12.1");
  EXPECT_EQ(contents.agent_version, "1.3.0");
  EXPECT_EQ(contents.sensor_board_version, "1.4.2");
  EXPECT_EQ(contents.agent_image, fixture.agent);
  EXPECT_EQ(contents.sensor_board_image, fixture.boot);
  EXPECT_EQ(contents.agent_size, fixture.agent.size());
  EXPECT_EQ(contents.sensor_board_size, fixture.boot.size());
  EXPECT_EQ(contents.agent_sha256, orvex::detail::sha256Hex(fixture.agent));
  EXPECT_EQ(contents.sensor_board_sha256, orvex::detail::sha256Hex(fixture.boot));
  EXPECT_TRUE(contents.package_bytes.empty());

  const auto info = orvex::inspectSystemUpgradePackage(path);
  EXPECT_EQ(info.format_version, 1);
  EXPECT_EQ(info.agent_sha256, contents.agent_sha256);
  EXPECT_EQ(info.sensor_board_size, fixture.boot.size());

  auto crlf = fixture;
  crlf.manifest_line_end = "\r\n";
  EXPECT_EQ(failure(crlf.zip()), "accepted");
}

TEST_F(UpdatePackageTest, GoodFormat2PackagesKeepTheWholeFile) {
  for (const auto *set : {&orvex::detail::applicationBaseFiles(),
                          &orvex::detail::applicationExtendedFiles()}) {
    auto fixture = UpdatePackageFixture::good(2);
    fixture.applications =
        orvex::test::zipWithLibzip(orvex::test::applicationFixtureEntries(*set));
    fixture.rehash();
    const auto zip = fixture.zip();
    const auto contents = readSystemUpgradePackage(write(zip));
    EXPECT_EQ(contents.format_version, 2);
    EXPECT_EQ(contents.package_bytes, zip);
    EXPECT_EQ(contents.agent_image, fixture.agent);
  }
  EXPECT_EQ(orvex::detail::applicationBaseFiles().size(), 35u);
  EXPECT_EQ(orvex::detail::applicationExtendedFiles().size(), 54u);
}

// Tests compare a package with what the agent received after building it
// more than once; the archives must not carry the time they were built.
TEST_F(UpdatePackageTest, FixtureArchivesDoNotRecordWhenTheyWereBuilt) {
  const auto zip = UpdatePackageFixture::good(2).zip();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *src = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  ASSERT_NE(src, nullptr);
  zip_t *archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  EXPECT_GT(n, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st), 0);
    EXPECT_EQ(st.mtime, orvex::test::kZipFixtureMtime) << st.name;
  }
  zip_discard(archive);
}

TEST_F(UpdatePackageTest, SensorBoardImageLimitIsTheSlotSize) {
  auto fixture = UpdatePackageFixture::good(1);
  fixture.boot.assign(8323072, 0xA5);
  fixture.rehash();
  EXPECT_EQ(failure(fixture.zip()), "accepted");
  fixture.boot.push_back(0xA5);
  fixture.rehash();
  EXPECT_EQ(failure(fixture.zip()), "invalid size for BOOT.BIN");
}

struct BadPackage {
  const char *what;
  std::function<std::vector<uint8_t>()> build;
  const char *message;
};

std::vector<uint8_t> withEntries(const UpdatePackageFixture &f,
                                 const std::function<void(Entries &)> &edit, bool raw = false) {
  Entries e = f.entries();
  edit(e);
  return raw ? orvex::test::zipRaw(e) : orvex::test::zipWithLibzip(e);
}

std::vector<uint8_t> withManifest(const std::function<void(UpdatePackageFixture &)> &edit,
                                  uint16_t format = 1) {
  auto f = UpdatePackageFixture::good(format);
  edit(f);
  return f.zip();
}

std::vector<uint8_t> withApplications(const Entries &apps, bool raw = false) {
  auto f = UpdatePackageFixture::good(2);
  f.applications = raw ? orvex::test::zipRaw(apps) : orvex::test::zipWithLibzip(apps);
  f.rehash();
  return f.zip();
}

Entries baseApps() {
  return orvex::test::applicationFixtureEntries(orvex::detail::applicationBaseFiles());
}

ZipFixtureEntry *find(Entries &e, const std::string &name) {
  for (auto &x : e) {
    if (x.name == name) return &x;
  }
  return nullptr;
}

TEST_F(UpdatePackageTest, EachBadPackageFailsWithItsMessage) {
  const auto g1 = UpdatePackageFixture::good(1);
  const auto g2 = UpdatePackageFixture::good(2);
  const std::vector<BadPackage> cases = {
      {"manifest missing",
       [&] { return withEntries(g1, [](Entries &e) { e.erase(e.begin()); }); },
       "system update package missing manifest.ini"},
      {"manifest name in another case",
       [&] { return withEntries(g1, [](Entries &e) { e[0].name = "MANIFEST.INI"; }); },
       "system update package missing manifest.ini"},
      {"empty manifest", [&] { return withEntries(g1, [](Entries &e) { e[0].data.clear(); }); },
       "invalid size for manifest.ini"},
      {"manifest above 64 KiB",
       [&] { return withEntries(g1, [](Entries &e) { e[0].data.resize(65537, '#'); }); },
       "invalid size for manifest.ini"},
      {"manifest with a zero byte",
       [&] { return withEntries(g1, [](Entries &e) { e[0].data.push_back(0); }); },
       "invalid system update manifest"},
      {"corrupted agent",
       [&] { return withEntries(g1, [](Entries &e) { e[1].corrupt_crc = true; }, true); },
       "failed to extract orvex-agent"},
      {"line without a value",
       [] { return withManifest([](auto &f) { f.manifest.push_back({"extra", ""}); }); },
       "malformed system update manifest line"},
      {"line starting with =",
       [] { return withManifest([](auto &f) { f.manifest.push_back({"", "x"}); }); },
       "malformed system update manifest line"},
      {"duplicate key",
       [] { return withManifest([](auto &f) { f.manifest.push_back({"agent_file", "x"}); }); },
       "duplicate system update manifest field: agent_file"},
      {"no format_version", [] { return withManifest([](auto &f) { f.remove("format_version"); }); },
       "missing system update manifest field: format_version"},
      {"directory entry",
       [&] { return withEntries(g1, [](Entries &e) { e.push_back({"docs/", {}}); }); },
       "directories are not allowed in update ZIP"},
      {"symbolic link",
       [&] {
         return withEntries(g1, [](Entries &e) { e[2].external_attributes = 0120777u << 16; });
       },
       "unsafe or oversized update ZIP"},
      {"character device",
       [&] {
         return withEntries(g1, [](Entries &e) { e[2].external_attributes = 0020644u << 16; });
       },
       "unsafe or oversized update ZIP"},
      {"encrypted entry",
       [&] { return withEntries(g1, [](Entries &e) { e[2].general_flags = 1; }, true); },
       "unsafe or oversized update ZIP"},
      {"entries above 64 MiB together",
       [&] {
         return withEntries(
             g1, [](Entries &e) { e[1].declared_size = 67108864 - 100; }, true);
       },
       "unsafe or oversized update ZIP"},
      {"unexpected file",
       [&] { return withEntries(g1, [](Entries &e) { e.push_back({"notes.txt", {1}}); }); },
       "unexpected file in system update package: notes.txt"},
      {"applications.zip in format 1",
       [&] {
         return withEntries(g1, [&](Entries &e) { e.push_back({"applications.zip", g2.applications}); });
       },
       "unexpected file in system update package: applications.zip"},
      {"duplicate entry",
       [&] { return withEntries(g1, [](Entries &e) { e.push_back(e[2]); }, true); },
       "duplicate file in system update package: BOOT.BIN"},
      {"BOOT.BIN missing",
       [&] { return withEntries(g1, [](Entries &e) { e.pop_back(); }); },
       "system update package must contain exactly one BOOT.BIN"},
      {"format 2 without applications.zip",
       [&] { return withEntries(g2, [](Entries &e) { e.pop_back(); }); },
       "system update package must contain exactly one applications.zip"},
      {"empty agent",
       [&] { return withEntries(g1, [](Entries &e) { e[1].data.clear(); }); },
       "invalid size for orvex-agent"},
      {"tenth key", [] { return withManifest([](auto &f) { f.set("comment", "x"); }); },
       "system update manifest contains missing or unsupported fields"},
      {"format 2 with nine keys",
       [] { return withManifest([](auto &f) { f.remove("applications_file"); }, 2); },
       "system update manifest contains missing or unsupported fields"},
      {"common key replaced",
       [] {
         return withManifest([](auto &f) {
           f.remove("package_version");
           f.set("package_name", "x");
         });
       },
       "system update manifest contains missing or unsupported fields"},
      {"other format", [] { return withManifest([](auto &f) { f.set("format", "zip"); }); },
       "unsupported system update package format"},
      {"format_version 3", [] { return withManifest([](auto &f) { f.set("format_version", "3"); }); },
       "unsupported system update package version"},
      {"agent_file renamed",
       [] { return withManifest([](auto &f) { f.set("agent_file", "agent"); }); },
       "system update package uses unexpected filenames"},
      {"sensor_board_file renamed",
       [] { return withManifest([](auto &f) { f.set("sensor_board_file", "boot.bin"); }); },
       "system update package uses unexpected filenames"},
      {"agent version of 16 characters",
       [] {
         return withManifest([](auto &f) {
           f.agent = UpdatePackageFixture::agentImage("1.3.0-abcdefghij");
           f.set("agent_version", "1.3.0-abcdefghij");
           f.rehash();
         });
       },
       "invalid version in system update manifest"},
      {"package version with a slash",
       [] { return withManifest([](auto &f) { f.set("package_version", "2026/12"); }); },
       "invalid version in system update manifest"},
      {"sensor board version with a space",
       [] { return withManifest([](auto &f) { f.set("sensor_board_version", "1.4 2"); }); },
       "invalid version in system update manifest"},
      {"upper-case digest",
       [] {
         return withManifest([](auto &f) {
           std::string d = orvex::detail::sha256Hex(f.boot);
           for (char &c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           f.set("sensor_board_sha256", d);
         });
       },
       "system update manifest contains an invalid SHA-256 digest"},
      {"short digest",
       [] { return withManifest([](auto &f) { f.set("agent_sha256", "abc"); }); },
       "system update manifest contains an invalid SHA-256 digest"},
      {"agent image of another version",
       [] {
         return withManifest([](auto &f) {
           f.agent = UpdatePackageFixture::agentImage("1.3.1");
           f.rehash();
         });
       },
       "agent image version does not match system update manifest"},
      {"agent image without marker",
       [] {
         return withManifest([](auto &f) {
           f.agent.assign(1000, 'x');
           f.rehash();
         });
       },
       "agent image version does not match system update manifest"},
      {"agent digest wrong",
       [] { return withManifest([](auto &f) { f.agent.back() ^= 1; }); },
       "agent SHA-256 does not match manifest"},
      {"sensor board digest wrong",
       [] { return withManifest([](auto &f) { f.boot[0] ^= 1; }); },
       "sensor-board SHA-256 does not match manifest"},
      {"application digest wrong",
       [] { return withManifest([](auto &f) { f.applications.back() ^= 1; }, 2); },
       "application archive hash/filename mismatch"},
      {"applications_file renamed",
       [] { return withManifest([](auto &f) { f.set("applications_file", "apps.zip"); }, 2); },
       "application archive hash/filename mismatch"},
      {"application archive not a ZIP",
       [] {
         return withManifest(
             [](auto &f) {
               f.applications = bytesOf("not a zip archive at all");
               f.rehash();
             },
             2);
       },
       "invalid application ZIP"},
      {"36 application files",
       [] {
         auto apps = baseApps();
         apps.push_back({"usr/sbin/orvex-power-profile", bytesOf("x")});
         return withApplications(apps);
       },
       "incorrect application file count"},
      {"application outside the set",
       [] {
         auto apps = baseApps();
         apps.back().name = "usr/bin/evil";
         return withApplications(apps);
       },
       "unsafe application ZIP entry"},
      {"application symbolic link",
       [] {
         auto apps = baseApps();
         apps[3].external_attributes = 0120777u << 16;
         return withApplications(apps);
       },
       "unsafe application ZIP entry"},
      {"application duplicate",
       [] {
         auto apps = baseApps();
         apps[1] = apps[0];
         return withApplications(apps, true);
       },
       "unsafe application ZIP entry"},
      {"application directory",
       [] {
         auto apps = baseApps();
         apps[0].external_attributes |= 0x10;
         return withApplications(apps, true);
       },
       "unsafe application ZIP entry"},
      {"application encrypted",
       [] {
         auto apps = baseApps();
         apps[5].general_flags = 1;
         return withApplications(apps, true);
       },
       "unsafe application ZIP entry"},
      {"empty application file",
       [] {
         auto apps = baseApps();
         find(apps, "usr/lib/orvex-web/app.js")->data.clear();
         return withApplications(apps);
       },
       "invalid size for usr/lib/orvex-web/app.js"},
      {"corrupted application file",
       [] {
         auto apps = baseApps();
         apps[7].corrupt_crc = true;
         return withApplications(apps, true);
       },
       "failed to extract usr/lib/orvex-web/settings.js"},
  };
  for (const BadPackage &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure(c.build()), c.message);
  }
}

TEST_F(UpdatePackageTest, UnreadablePackagesFailToOpen) {
  const std::string garbage = write(bytesOf("this is not a ZIP file"), "garbage.zip");
  EXPECT_EQ(failureOf(garbage), "failed to open Orvex system update ZIP: " + garbage);
  const std::string missing = dir_.file("absent.zip");
  EXPECT_EQ(failureOf(missing), "failed to open Orvex system update ZIP: " + missing);
}

TEST_F(UpdatePackageTest, PackageReplacedDuringValidationIsRefused) {
  auto fixture = UpdatePackageFixture::good(2);
  const std::string path = write(fixture.zip());

  // Another, equally valid package (other Sensor Board image) moved over the
  // path while the first one is being validated.
  auto other = UpdatePackageFixture::good(2);
  other.boot[10] ^= 0xff;
  other.rehash();
  const std::string replacement = write(other.zip(), "other.zip");
  EXPECT_EQ(failureOf(path, [&] { std::rename(replacement.c_str(), path.c_str()); }),
            "package changed during validation");

  // A package grown by an extra entry is a change too, and so is a truncated file.
  writeFileBytes(path, fixture.zip());
  auto grown = fixture.entries();
  grown.push_back({"extra", {1, 2, 3}});
  EXPECT_EQ(failureOf(path, [&] { writeFileBytes(path, orvex::test::zipWithLibzip(grown)); }),
            "package changed during validation");
  writeFileBytes(path, fixture.zip());
  EXPECT_EQ(failureOf(path, [&] { writeFileBytes(path, {}); }), "invalid full ZIP size");
}

TEST(UpdateManifestTest, LineEndsCommentsAndValues) {
  const auto lf = orvex::detail::parsePackageManifest(
      bytesOf("# comment\n\nformat=orvex-system-update\nkey=a=b=c\nlast=x"));
  const auto crlf = orvex::detail::parsePackageManifest(
      bytesOf("# comment\r\n\r\nformat=orvex-system-update\r\nkey=a=b=c\r\nlast=x"));
  EXPECT_EQ(lf, crlf);
  EXPECT_EQ(lf.at("key"), "a=b=c");
  EXPECT_EQ(lf.at("last"), "x");
  EXPECT_EQ(lf.size(), 3u);
  // Keys and values are not trimmed.
  EXPECT_EQ(orvex::detail::parsePackageManifest(bytesOf(" k = v \n")).at(" k "), " v ");

  for (const char *bad : {"key=\n", "=value\n", "no equals sign\n", "key=\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(
        {
          try {
            (void)orvex::detail::parsePackageManifest(bytesOf(bad));
          } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "malformed system update manifest line");
            throw;
          }
        },
        std::runtime_error);
  }
  orvex::detail::PackageManifest m = {{"a", "1"}};
  EXPECT_EQ(orvex::detail::requireManifestField(m, "a"), "1");
  try {
    (void)orvex::detail::requireManifestField(m, "b");
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "missing system update manifest field: b");
  }
}

TEST(UpdateManifestTest, VersionRules) {
  EXPECT_TRUE(orvex::detail::validAgentVersion("123456789012345"));
  EXPECT_FALSE(orvex::detail::validAgentVersion("1234567890123456"));
  EXPECT_TRUE(orvex::detail::validPackageVersion(std::string(31, 'a')));
  EXPECT_FALSE(orvex::detail::validPackageVersion(std::string(32, 'a')));
  EXPECT_TRUE(orvex::detail::validAgentVersion("A+b-c.d_9"));
  EXPECT_FALSE(orvex::detail::validAgentVersion(""));
  EXPECT_FALSE(orvex::detail::validAgentVersion("1.3 0"));
  EXPECT_FALSE(orvex::detail::validAgentVersion("1/3"));
}

TEST(UpdateManifestTest, EmbeddedAgentVersion) {
  using orvex::detail::detectAgentVersion;
  auto image = [](const std::string &tail) {
    std::vector<uint8_t> v = bytesOf("\x7f" "ELF....ORVEX_AGENT_VERSION=");
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(detectAgentVersion(image(std::string("1.3.0\0rest", 10))), "1.3.0");
  EXPECT_EQ(detectAgentVersion(image(std::string("1.3.0\0ORVEX_AGENT_VERSION=9.9.9\0", 32))),
            "1.3.0");
  EXPECT_EQ(detectAgentVersion(image(std::string("123456789012345\0", 16))), "123456789012345");
  EXPECT_EQ(detectAgentVersion(image(std::string("1234567890123456\0", 17))), "");
  EXPECT_EQ(detectAgentVersion(image(std::string("\0", 1))), "");
  EXPECT_EQ(detectAgentVersion(image(std::string("1.3 0\0", 6))), "");
  EXPECT_EQ(detectAgentVersion(image("1.3.0")), "");  // no terminating zero byte
  EXPECT_EQ(detectAgentVersion(bytesOf("no marker here")), "");
}

}  // namespace
