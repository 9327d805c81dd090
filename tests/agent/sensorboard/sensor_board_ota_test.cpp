// Firmware transfer to the simulated Sensor Board: frames and chunking, the
// restart, rejections, lost replies, and a board that never comes back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_ota.h"
#include "support/board_link.hpp"

namespace {

using orvex::sim::SimBoardCommands;

class FirmwareTransfer : public orvex::test::BoardLinkFixture {
 protected:
  void SetUp() override {
    BoardLinkFixture::SetUp();
    char tmpl[] = "/tmp/orvex-sbfw-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path = tmpl;
    // Retries and the restart wait are real protocol steps; only their
    // lengths are shortened.
    sensor_board_command_timing t;
    t.ota_request_ms = 300;
    t.ota_commit_ms = 300;
    t.ota_abort_ms = 300;
    t.ota_restart_ms = 1500;
    sensor_board_command_timing_set(&t);
  }
  void TearDown() override {
    ::unlink(path.c_str());
    BoardLinkFixture::TearDown();
  }

  std::vector<uint8_t> write_image(size_t size) {
    std::vector<uint8_t> img(size);
    // Every byte value, including the ones that need escaping on the line.
    for (size_t i = 0; i < size; ++i) img[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (size) {
      EXPECT_EQ(std::fwrite(img.data(), 1, size, f), size);
    }
    std::fclose(f);
    return img;
  }

  static void record(const sensor_board_ota_progress *p, void *user) {
    static_cast<std::vector<sensor_board_ota_progress> *>(user)->push_back(*p);
  }

  std::vector<uint8_t> opcodes() const {
    std::vector<uint8_t> ops;
    for (auto &r : ext->ota_requests()) ops.push_back(r.opcode);
    return ops;
  }

  std::string path;
  std::vector<sensor_board_ota_progress> progress;
};

TEST_F(FirmwareTransfer, ImageGoesAsChunksAndTheBoardRestarts) {
  ASSERT_TRUE(wait_online());
  const auto img = write_image(2500);
  ASSERT_EQ(sensor_board_uart_sdk_set_acquisition_enabled_confirmed(sdk, 1, 2500), 0);
  sensor_board_camera_profile p{};
  ASSERT_EQ(sensor_board_uart_sdk_query_camera_profile(sdk, 0, 1000, &p), 0);

  ASSERT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, path.c_str(), 1024, record, &progress), 0);

  const auto reqs = ext->ota_requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{1, 2, 2, 2, 3}));
  const uint32_t crc = orvex::crc32(img.data(), img.size());
  EXPECT_EQ(orvex::le::load32(&reqs[0].payload[0]), 2500u);
  EXPECT_EQ(orvex::le::load32(&reqs[0].payload[4]), crc);
  const uint32_t offsets[] = {0, 1024, 2048};
  const size_t sizes[] = {1024, 1024, 452};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(orvex::le::load32(&reqs[1 + i].payload[0]), offsets[i]);
    EXPECT_EQ(reqs[1 + i].payload.size(), 4 + sizes[i]);
  }
  EXPECT_EQ(reqs[4].payload, reqs[0].payload);
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].sequence, static_cast<uint16_t>(reqs[0].sequence + i));
  EXPECT_EQ(ext->installed_image(), img);
  EXPECT_EQ(ext->restarts(), 1);

  // Acquisition was switched off first; one progress record per reply.
  EXPECT_FALSE(board->state().acquisition_running);
  EXPECT_EQ(distinct_lines().back(), "RUN,0");
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[3].done, 2500u);
  EXPECT_GT(progress[4].stage, 2);

  // The board is back; the old profile cache is gone until queried again.
  sensor_board_status st{};
  ASSERT_EQ(sensor_board_uart_sdk_get_status(sdk, &st), 0);
  EXPECT_TRUE(st.online);
  EXPECT_EQ(sensor_board_uart_sdk_get_camera_profile(sdk, 0, &p), -ENODATA);
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 30, 800), 0);
}

TEST_F(FirmwareTransfer, SilenceAfterCommitTimesOutAndAborts) {
  ASSERT_TRUE(wait_online());
  write_image(2500);
  SimBoardCommands::Faults f;
  f.never_restart = true;
  ext->set_faults(f);
  EXPECT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, path.c_str(), 1024, record, &progress), -ETIMEDOUT);
  // Unanswered frames may still be on their way through the line.
  EXPECT_TRUE(wait_for([&] { return opcodes().size() >= 8; }));
  const auto ops = opcodes();
  ASSERT_GE(ops.size(), 6u);
  EXPECT_EQ(std::vector<uint8_t>(ops.begin(), ops.begin() + 5), (std::vector<uint8_t>{1, 2, 2, 2, 3}));
  // The abort goes out (three tries: the silent board does not answer).
  EXPECT_EQ(std::vector<uint8_t>(ops.begin() + 5, ops.end()), (std::vector<uint8_t>{4, 4, 4}));
}

TEST_F(FirmwareTransfer, UnansweredCommitIsTriedThreeTimesThenAborted) {
  ASSERT_TRUE(wait_online());
  write_image(100);
  SimBoardCommands::Faults f;
  f.silent_opcodes = 1u << 3;
  ext->set_faults(f);
  EXPECT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, path.c_str(), 0, nullptr, nullptr), -ETIMEDOUT);
  const auto reqs = ext->ota_requests();
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{1, 2, 3, 3, 3, 4}));
  // A resent request keeps its sequence number.
  EXPECT_EQ(reqs[2].sequence, reqs[3].sequence);
  EXPECT_EQ(reqs[3].sequence, reqs[4].sequence);
  EXPECT_TRUE(ext->installed_image().empty());
}

TEST_F(FirmwareTransfer, BoardRejectionFailsWithRemoteError) {
  ASSERT_TRUE(wait_online());
  write_image(3000);
  SimBoardCommands::Faults f;
  f.reject_error = 4;
  f.reject_detail = 0xBAD;
  f.reject_opcode = 2;
  ext->set_faults(f);
  EXPECT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, path.c_str(), 1024, record, &progress), -EREMOTEIO);
  // The rejected first chunk ends the transfer before the second.
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{1, 2, 4}));
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].error, 4);
  EXPECT_EQ(progress[1].detail, 0xBADu);

  f.reject_opcode = 3;
  f.reject_error = 3;
  ext->set_faults(f);
  EXPECT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, path.c_str(), 1024, nullptr, nullptr), -EREMOTEIO);
  EXPECT_EQ(opcodes().back(), 4);
  EXPECT_EQ(ext->restarts(), 0);
}

TEST_F(FirmwareTransfer, LostAndStaleRepliesAreResent) {
  ASSERT_TRUE(wait_online());
  const auto img = write_image(2100);
  SimBoardCommands::Faults f;
  f.drop_ota_replies = 1;  // the begin reply is lost
  ext->set_faults(f);
  ASSERT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, path.c_str(), 1024, nullptr, nullptr), 0);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{1, 1, 2, 2, 2, 3}));
  EXPECT_EQ(ext->installed_image(), img);

  // A reply naming the previous request is not taken for this one.
  ASSERT_TRUE(wait_online());
  f = {};
  f.stale_ota_reply = true;
  ext->set_faults(f);
  ASSERT_EQ(sensor_board_uart_sdk_abort_firmware_upgrade(sdk), 0);
  const auto reqs = ext->ota_requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[reqs.size() - 1].opcode, 4);
  EXPECT_EQ(reqs[reqs.size() - 2].opcode, 4);
  EXPECT_EQ(reqs[reqs.size() - 1].sequence, reqs[reqs.size() - 2].sequence);
}

TEST_F(FirmwareTransfer, ImageSizeLimits) {
  ASSERT_TRUE(wait_online());
  write_image(0);
  EXPECT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, path.c_str(), 1024, nullptr, nullptr), -EINVAL);
  ASSERT_EQ(truncate(path.c_str(), 0x7F0001), 0);
  EXPECT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, path.c_str(), 1024, nullptr, nullptr), -EFBIG);
  EXPECT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, path.c_str(), 1025, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, "/nonexistent/boot.bin", 1024, nullptr, nullptr), -ENOENT);
  EXPECT_TRUE(ext->ota_requests().empty());
  EXPECT_TRUE(board->received_lines().empty());

  // Exactly the limit is acceptable: the board is asked to take it (and
  // here refuses at once, so the test does not move 8 MB).
  ASSERT_EQ(truncate(path.c_str(), 0x7F0000), 0);
  SimBoardCommands::Faults f;
  f.reject_error = 5;
  f.reject_opcode = 1;
  ext->set_faults(f);
  EXPECT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, path.c_str(), 1024, nullptr, nullptr), -EREMOTEIO);
  const auto reqs = ext->ota_requests();
  ASSERT_EQ(opcodes(), (std::vector<uint8_t>{1, 4}));
  EXPECT_EQ(orvex::le::load32(&reqs[0].payload[0]), 0x7F0000u);
}

TEST_F(FirmwareTransfer, StoppedLinkIsRefused) {
  ASSERT_TRUE(wait_online());
  write_image(10);
  sensor_board_uart_sdk_stop(sdk);
  EXPECT_EQ(sensor_board_uart_sdk_upgrade_firmware(sdk, path.c_str(), 1024, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(sensor_board_uart_sdk_abort_firmware_upgrade(sdk), -EINVAL);
}

}  // namespace
