// The correction-service settings file: generations, atomic replacement and
// every refusal of a file that is not exactly ours.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sensorboard/cors_store.h"
#include "support/temp_dir.hpp"

namespace {

// Saves correction-service settings into a real directory, loads them back and checks the exact
// error code when something on disk has been changed. A fresh directory with mode 0700 is made for
// each test, since the store refuses a directory that its group can write to. The tests first save
// a valid file, then damage its mode, links, owner or bytes behind the store's back and load
// again. Whatever a test breaks on the way must be restored before its next check, or the old
// damage would explain the new error.
class CorsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<orvex::test::TempDir>("orvex-cors");
    dir_ = tmp_->str();
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  }
  void TearDown() override { tmp_.reset(); }

  std::string file() const { return dir_ + "/cors.config"; }

  // Builds settings that pass the store's checks as they stand. The address holds its first octet
  // in the lowest byte, so 10 | (1 << 24) is 10.0.0.1. An empty password turns them into the
  // refused case, because they stay enabled.
  static orvex_cors_config settings(const char *password = "s3cret") {
    orvex_cors_config c{};
    c.enabled = 1;
    c.port = 2101;
    c.ipv4 = 10 | (1u << 24);
    std::snprintf(c.mountpoint, sizeof c.mountpoint, "RTCM32");
    std::snprintf(c.user, sizeof c.user, "rover");
    std::snprintf(c.password, sizeof c.password, "%s", password);
    return c;
  }

  // Lists visible names plus those starting with ".cors-", so a leftover temporary file shows up,
  // while ".", ".." and the lasting ".cors.lock" stay hidden.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' || std::strncmp(e->d_name, ".cors-", 6) == 0) out.push_back(e->d_name);
    closedir(d);
    return out;
  }

  std::unique_ptr<orvex::test::TempDir> tmp_;
  std::string dir_;
};

TEST_F(CorsStore, NothingSavedIsENOENT) {
  orvex_cors_config c{};
  // A missing directory and an existing but empty one give the same answer: nothing has been saved
  // yet.
  EXPECT_EQ(orvex_cors_store_load((dir_ + "/missing").c_str(), &c), -ENOENT);
  EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), &c), -ENOENT);
  EXPECT_EQ(orvex_cors_store_load("relative/dir", &c), -EINVAL);
  EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), nullptr), -EINVAL);
}

TEST_F(CorsStore, GenerationsGrowAndFollowTheMinimum) {
  orvex_cors_config saved{}, loaded{};
  auto c = settings();
  c.generation = 999;  // the caller's generation is not trusted
  ASSERT_EQ(orvex_cors_store_save(dir_.c_str(), &c, 0, &saved), 0);
  EXPECT_EQ(saved.generation, 1u);
  ASSERT_EQ(orvex_cors_store_save(dir_.c_str(), &c, 0, &saved), 0);
  EXPECT_EQ(saved.generation, 2u);
  // The new generation is one more than the larger of the stored one and the given minimum: stored
  // 2 with minimum 10 gives 11, then stored 11 with minimum 3 gives 12.
  ASSERT_EQ(orvex_cors_store_save(dir_.c_str(), &c, 10, &saved), 0);
  EXPECT_EQ(saved.generation, 11u);
  ASSERT_EQ(orvex_cors_store_save(dir_.c_str(), &c, 3, &saved), 0);
  EXPECT_EQ(saved.generation, 12u);
  ASSERT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), 0);
  EXPECT_EQ(loaded.generation, 12u);
  EXPECT_STREQ(loaded.password, "s3cret");
  EXPECT_STREQ(loaded.mountpoint, "RTCM32");
  // One more than this minimum does not fit in 32 bits, so the save fails instead of wrapping to
  // 0.
  EXPECT_EQ(orvex_cors_store_save(dir_.c_str(), &c, 0xFFFFFFFFu, &saved), -EOVERFLOW);

  struct stat st;
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/.cors.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"cors.config"});
}

TEST_F(CorsStore, DisabledEmptySettingsSaveButEnabledWithoutPasswordDoesNot) {
  orvex_cors_config off{}, saved{};
  ASSERT_EQ(orvex_cors_store_save(dir_.c_str(), &off, 0, &saved), 0);
  EXPECT_EQ(saved.generation, 1u);
  auto nopass = settings("");
  EXPECT_EQ(orvex_cors_store_save(dir_.c_str(), &nopass, 0, &saved), -EINVAL);
  orvex_cors_config loaded{};
  // The refused save must leave the earlier file in place, so the disabled settings are still what
  // loads.
  ASSERT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), 0);
  EXPECT_EQ(loaded.enabled, 0);
}

TEST_F(CorsStore, RefusesFilesThatAreNotPrivateAndOurs) {
  orvex_cors_config saved{}, loaded{};
  auto c = settings();
  ASSERT_EQ(orvex_cors_store_save(dir_.c_str(), &c, 0, &saved), 0);

  ASSERT_EQ(chmod(file().c_str(), 0644), 0);
  EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), -EPERM) << "mode 0644";
  EXPECT_EQ(orvex_cors_store_save(dir_.c_str(), &c, 0, &saved), -EPERM) << "save refuses too";
  ASSERT_EQ(chmod(file().c_str(), 0600), 0);

  // A second name raises the file's link count to 2; removing it brings the count back to 1.
  ASSERT_EQ(link(file().c_str(), (dir_ + "/other").c_str()), 0);
  EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), -EPERM) << "hard link";
  ASSERT_EQ(unlink((dir_ + "/other").c_str()), 0);

  ASSERT_EQ(rename(file().c_str(), (dir_ + "/real").c_str()), 0);
  // The link's target keeps its correct mode and owner, so the refusal can come only from the link
  // itself.
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), file().c_str()), 0);
  EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), -EPERM) << "symbolic link";
  ASSERT_EQ(unlink(file().c_str()), 0);
  ASSERT_EQ(rename((dir_ + "/real").c_str(), file().c_str()), 0);

  if (geteuid() == 0) {  // only root can hand the file to someone else
    ASSERT_EQ(chown(file().c_str(), 4321, 4321), 0);
    EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), -EPERM) << "foreign owner";
    ASSERT_EQ(chown(file().c_str(), geteuid(), getegid()), 0);
  }

  ASSERT_EQ(chmod((dir_ + "/.cors.lock").c_str(), 0640), 0);
  EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), -EPERM) << "lock file mode";
  ASSERT_EQ(chmod((dir_ + "/.cors.lock").c_str(), 0600), 0);

  ASSERT_EQ(chmod(dir_.c_str(), 0770), 0);
  EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), -EPERM) << "group-writable directory";
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);

  // With all the damage undone the same file loads again, which shows that the refusals did not
  // alter it.
  ASSERT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), 0);
}

TEST_F(CorsStore, EveryFlippedByteIsDetected) {
  orvex_cors_config saved{}, loaded{};
  auto c = settings();
  ASSERT_EQ(orvex_cors_store_save(dir_.c_str(), &c, 0, &saved), 0);
  std::ifstream in(file(), std::ios::binary);
  std::vector<char> orig((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The 6 + 5 + 6 in the middle are the lengths of "RTCM32", "rover" and "s3cret": the strings
  // take just their own characters, with no padding, for 45 bytes in total.
  ASSERT_EQ(orig.size(), 8 + 16 + 6 + 5 + 6 + 4u);
  auto write_file = [&](const std::vector<char> &bytes) {
    // Rewriting in place, without creating a new file, keeps mode 0600 and the owner. The load
    // therefore gets past the permission checks and judges the contents.
    int fd = open(file().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  };
  for (size_t i = 0; i < orig.size(); ++i) {
    auto bad = orig;
    // Flips a single bit, so 'R' (0x52) becomes 'V' (0x56), which is still a plausible letter and
    // has to be caught by more than a character check.
    bad[i] ^= 0x04;
    write_file(bad);
    EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), -EBADMSG) << "byte " << i;
  }
  auto shorter = orig;
  shorter.pop_back();
  write_file(shorter);
  EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), -EBADMSG);
  write_file(std::vector<char>(218, 'x'));
  EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), -EBADMSG);
  // The original bytes, written the same way, load again, so the errors above came from the
  // contents and not from the rewriting.
  write_file(orig);
  EXPECT_EQ(orvex_cors_store_load(dir_.c_str(), &loaded), 0);
}

}  // namespace
