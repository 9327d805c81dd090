// The auxiliary digest map: which files the flags choose, what a map holds,
// and how a stored map that no longer matches the files is refused.
#include "recording/auxiliary.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "server/http_error.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using orvexk7m::auxiliaryIntegrity;
using orvexk7m::auxiliaryNames;
using orvexk7m::verifyAuxiliaryIntegrity;

// Truncation makes a second call on the same path replace the old bytes. The temporary stream
// closes at the end of the statement, so the file is complete before the caller reads it.
void put(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Turns a refusal into its text so that a test can compare messages, checking the 503 status on
// the way. Only HttpError is caught: a std::system_error passes through, so cases that expect one
// catch it themselves.
template <class F>
std::string httpText(F &&f) {
  try {
    f();
  } catch (const orvex_web::web::HttpError &e) {
    EXPECT_EQ(e.status(), 503);
    return e.what();
  }
  return "no error";
}

TEST(AuxiliaryTest, FlagsChooseGroupsInWriterOrder) {
  EXPECT_TRUE(auxiliaryNames(json::object()).empty());
  // A flag that is false chooses the same as one that is absent: nothing.
  EXPECT_TRUE(auxiliaryNames(json{{"imu_recorded", false}, {"lidar_recorded", false}, {"gnss_recorded", false}}).empty());
  EXPECT_EQ(auxiliaryNames(json{{"imu_recorded", true}, {"lidar_recorded", true}}),
            (std::vector<std::string>{"imu0.tum", "imu_metadata.csv", "lidar-events.bin", "lidar-events.jsonl"}));
  const auto gnss = auxiliaryNames(json{{"gnss_recorded", true}});
  // Fatal on a mismatch, because front() and back() below are undefined on an empty vector.
  ASSERT_EQ(gnss.size(), 11u);
  EXPECT_EQ(gnss.front(), "gnss_observations.bin");
  EXPECT_EQ(gnss.back(), "gnss_raw_status.csv");
  // The number 1 does not pass for true; a flag must be a JSON boolean.
  EXPECT_THROW(auxiliaryNames(json{{"imu_recorded", 1}}), json::type_error);
  EXPECT_THROW(auxiliaryNames(json::array()), json::type_error);
}

// Two small files that match the IMU flag, one of them empty, so each case starts from a set that
// auxiliaryIntegrity accepts and then spoils one thing.
class AuxiliaryFiles : public ::testing::Test {
 protected:
  orvex::test::TempDir dir{"orvex-aux"};
  json status{{"imu_recorded", true}};
  void SetUp() override {
    put(dir.path() / "imu0.tum", "");
    put(dir.path() / "imu_metadata.csv", "abc");
  }
};

TEST_F(AuxiliaryFiles, MapHoldsSizesAndDigests) {
  const json map = auxiliaryIntegrity(dir.path(), status);
  EXPECT_EQ(map.dump(),
            R"({"imu0.tum":{"bytes":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
            R"("imu_metadata.csv":{"bytes":3,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}})");
  EXPECT_EQ(auxiliaryIntegrity(dir.path(), json::object()), json::object());
  json expected = status;
  // The map goes through text and back, as a stored one would, so the comparison must hold for
  // parsed numbers too.
  expected["auxiliary_sha256"] = json::parse(map.dump());
  EXPECT_NO_THROW(verifyAuxiliaryIntegrity(dir.path(), expected));
  EXPECT_NO_THROW(verifyAuxiliaryIntegrity(dir.path(), status));  // nothing stored, nothing checked
}

TEST_F(AuxiliaryFiles, StoredMapThatDiffersIsRefused) {
  const json map = auxiliaryIntegrity(dir.path(), status);
  const std::string mismatch = "Auxiliary recording missing, truncated or modified";
  json extra = map, missing = map, longer = map;
  extra["x.csv"] = map["imu0.tum"];
  missing.erase("imu0.tum");
  // The real size is 3 and the digest stays right, so the byte count alone must cause the refusal.
  longer["imu_metadata.csv"]["bytes"] = 4;
  // json("{}") is a JSON string of two characters, not an empty object: a stored value of the
  // wrong type gets the same message.
  for (const json &stored : {extra, missing, longer, json("{}")}) {
    json expected = status;
    expected["auxiliary_sha256"] = stored;
    EXPECT_EQ(httpText([&] { verifyAuxiliaryIntegrity(dir.path(), expected); }), mismatch) << stored.dump();
  }
  json expected = status;
  expected["auxiliary_sha256"] = map;
  // Still three bytes long, so only the digest can tell it from "abc".
  put(dir.path() / "imu_metadata.csv", "abd");
  EXPECT_EQ(httpText([&] { verifyAuxiliaryIntegrity(dir.path(), expected); }), mismatch);
}

TEST_F(AuxiliaryFiles, OddFilesAreRefusedWithTheirOwnErrors) {
  std::filesystem::remove(dir.path() / "imu0.tum");
  std::filesystem::create_directory(dir.path() / "imu0.tum");
  EXPECT_EQ(httpText([&] { auxiliaryIntegrity(dir.path(), status); }), "Invalid auxiliary recording file");
  std::filesystem::remove(dir.path() / "imu0.tum");
  // A FIFO without a writer blocks a plain open for reading, so this case also shows that the
  // check returns instead of hanging.
  ASSERT_EQ(mkfifo((dir.path() / "imu0.tum").c_str(), 0600), 0);
  EXPECT_EQ(httpText([&] { auxiliaryIntegrity(dir.path(), status); }), "Invalid auxiliary recording file");
  std::filesystem::remove(dir.path() / "imu0.tum");
  // The target is a regular file, so the refusal can only come from the link itself.
  put(dir.path() / "target", "");
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "imu0.tum");
  try {
    auxiliaryIntegrity(dir.path(), status);
    ADD_FAILURE() << "a symbolic link was followed";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code().value(), ELOOP);
    EXPECT_NE(std::string(e.what()).find("file operation failed"), std::string::npos);
  }
  std::filesystem::remove(dir.path() / "imu0.tum");
  EXPECT_THROW(auxiliaryIntegrity(dir.path(), status), std::system_error);  // missing: the system error
}

TEST_F(AuxiliaryFiles, FileGrowingWhileReadIsRefused) {
  // Big enough that the reader is still at it while the writer appends.
  const auto path = dir.path() / "imu0.tum";
  put(path, std::string(16 << 20, 'x'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    while (!stop) {
      // Each byte is flushed at once, so the file really grows on disk instead of in the stream's
      // buffer.
      out << 'y';
      out.flush();
    }
  });
  std::string text;
  // An append may miss the span of one read, so up to 20 attempts are made, ending at the first
  // that reports the change.
  for (int i = 0; i < 20 && text != "Auxiliary recording changed during verification"; ++i)
    text = httpText([&] { auxiliaryIntegrity(dir.path(), status); });
  stop = true;
  writer.join();
  EXPECT_EQ(text, "Auxiliary recording changed during verification");
}

}  // namespace
