// The preparation evidence store and its bounded writer: names, modes and
// contents of saved originals, the limits, the reserve (through the storage
// seam), the first failure rethrown, and a queue saved before destruction.
#include "recording/preparation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <regex>

#include "recording/storage_space.hpp"
#include "server/http_error.hpp"
#include "support/temp_dir.hpp"
#include "support/web_refusals.hpp"
#include "web/recording/free_space.hpp"

namespace {

using orvex::capture::ProfileImage;
using orvexk7m::PreparationStore;
using orvexk7m::PreparationWriter;
using orvex::test::native::Space;
constexpr uint64_t GiB = 1ull << 30;

std::shared_ptr<const ProfileImage> item(uint32_t id, uint8_t camera = 1, size_t size = 100) {
  auto p = std::make_shared<ProfileImage>();
  p->camera = camera;
  p->kind = 4;
  p->frame_id = id;
  p->bytes.assign(size, static_cast<uint8_t>(id));
  return p;
}

std::string text(const std::function<void()> &f, int *status = nullptr) {
  return orvex::test::text_thrown(f, "ok", status);
}

TEST(PreparationStoreTest, CreationNeedsReservePlusHalfAGigabyte) {
  orvex::test::TempDir dir("orvex-prep");
  Space space(8 * GiB + 512 * (1ull << 20));  // a 1 GiB reserve counts as 8 GiB
  int status = 0;
  EXPECT_EQ(text([&] { PreparationStore s(dir.path() / "root", GiB); }, &status),
            "Insufficient space to preserve startup RAW");
  EXPECT_EQ(status, 507);
  space.set(8 * GiB + 512 * (1ull << 20) + 1);
  PreparationStore store(dir.path() / "root", GiB);
  EXPECT_TRUE(std::regex_match(store.directory().filename().string(), std::regex("preparation-[0-9a-f]{24}")));
  struct stat st {};
  ASSERT_EQ(::stat(store.directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PreparationStoreTest, SavesOnceWithinLimitsAndReserve) {
  orvex::test::TempDir dir("orvex-prep");
  Space space(100 * GiB);
  PreparationStore store(dir.path(), 0);
  store.save(*item(1234, 2), true);
  store.save(*item(1234, 3), false);  // same transfer number: nothing more
  store.save(*item(7, 0), false);
  const auto saved = store.directory() / "preparation-cam2-transfer1234.ovg";
  std::ifstream in(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(100, static_cast<char>(1234 & 0xFF)));
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(store.directory() / "failure-cam0-transfer7.ovg"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.directory()), {}), 2);

  const std::string limit = "Bounded startup/failure evidence limit reached";
  EXPECT_EQ(text([&] { store.save(*item(0), true); }), limit);
  EXPECT_EQ(text([&] { store.save(*item(9, 4), true); }), limit);
  EXPECT_EQ(text([&] { store.save(*item(10, 1, 26214401), true); }), limit);
  store.save(*item(11, 1, 26214400), true);
  space.set(8 * GiB + 100);  // reserve 8 GiB: the item must fit above it
  EXPECT_EQ(text([&] { store.save(*item(12), true); }), "Storage reserve reached");
  space.set(8 * GiB + 101);
  store.save(*item(12), true);
  // A file already there (another writer's) is never overwritten.
  std::ofstream(store.directory() / "preparation-cam1-transfer13.ovg") << "x";
  EXPECT_NE(text([&] { store.save(*item(13), true); }).find("file operation failed"), std::string::npos);
}

TEST(PreparationWriterTest, BoundedQueueAndSessionLimits) {
  orvex::test::TempDir dir("orvex-prep");
  Space space(100 * GiB);
  std::filesystem::path where;
  {
    PreparationWriter writer(dir.path(), 0);
    where = writer.directory();
    space.hold(true);  // the saver waits on its first reserve check
    writer.save(item(1), true);
    writer.save(item(1), true);  // accepted before: nothing queued
    for (uint32_t id = 2; id <= 16; ++id) writer.save(item(id), true);
    // One is with the saver, fifteen queued: a sixteenth fits, then none.
    const std::string full = "Bounded preparation writer full";
    std::string refused;
    for (uint32_t id = 17; id <= 18 && refused.empty(); ++id) {
      const auto t = text([&] { writer.save(item(id), true); });
      if (t != "ok") refused = t;
    }
    EXPECT_EQ(refused, full);
    EXPECT_EQ(text([&] { writer.save(nullptr, true); }), "Missing preparation original");
    EXPECT_EQ(text([&] { writer.save(item(0), true); }), "Missing preparation original");
    space.hold(false);
  }  // destruction saves the queue first
  const auto saved = std::distance(std::filesystem::directory_iterator(where), {});
  EXPECT_GE(saved, 16);
  EXPECT_LE(saved, 17);

  PreparationWriter writer(dir.path(), 0);
  for (uint32_t id = 1; id <= 24; ++id) {
    // The saver fsyncs each one: wait for room in the queue, not for more.
    std::string t;
    for (int tries = 0; tries < 5000 && (t = text([&] { writer.save(item(id), true); })) != "ok"; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(t, "ok");
  }
  EXPECT_EQ(text([&] { writer.save(item(25), true); }), "Bounded preparation writer full");
  EXPECT_EQ(text([&] { writer.save(item(26, 1, 26214401), true); }), "Bounded preparation writer full");
}

TEST(PreparationWriterTest, FirstFailureIsRethrownForEveryLaterSave) {
  orvex::test::TempDir dir("orvex-prep");
  Space space(100 * GiB);
  PreparationWriter writer(dir.path(), 0);
  space.set(8 * GiB);  // at the reserve: the saver fails
  writer.save(item(1), true);
  std::string first;
  for (int i = 0; i < 2000 && first.empty(); ++i) {
    const auto t = text([&] { writer.save(item(static_cast<uint32_t>(2 + i)), true); });
    if (t != "ok") first = t;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(first, "Storage reserve reached");
  space.set(100 * GiB);
  int status = 0;
  EXPECT_EQ(text([&] { writer.save(item(5000), true); }, &status), "Storage reserve reached");
  EXPECT_EQ(status, 507);
}

}  // namespace
