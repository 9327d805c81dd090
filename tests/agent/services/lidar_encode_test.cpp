// LIDAR_POINTS payloads of whole batches (limits, golden header bytes) and
// the merge of contiguous Livox packets.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "services/lidar/lidar_encode.h"
#include "support/agent_lidar_batch.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Timestamps, interval and handle are made of differing bytes, so a wrong byte order or a shifted
// field shows up in the golden bytes. For example, the handle 0x0C01A8C0 is written as c0 a8 01
// 0c.
std::unique_ptr<orvex_lidar_batch> livox_batch(uint16_t count) {
  auto b = orvex::test::empty_livox_batch();
  b->timestamp_flags = 3;
  b->handle = 0x0C01A8C0;
  b->raw_timestamp_ns = 0x0102030405060708ull;
  b->resolved_timestamp_us = 0x1112131415161718ull;
  b->time_interval = 0x1234;
  b->point_count = count;
  for (uint16_t i = 0; i < count; ++i)
    b->points[i] = orvex_lidar_point{static_cast<int32_t>(i), -1, 2, 9, 0, static_cast<uint8_t>(i % 4), 1};
  return b;
}

// A Livox point takes 16 bytes, after a header of 40 bytes in version 1 or 48 in version 2. A full
// batch is therefore 40 + 1280 * 16 = 20520 or 48 + 1280 * 16 = 20528 bytes, and one byte less of
// room gives -ENOSPC.
TEST(LidarEncode, LivoxPayloadHeadersAndLimits) {
  auto b = livox_batch(1280);
  Bytes out(ORVEX_LIDAR_POINTS_CAPACITY);
  // A full batch fills the stream writer's buffer exactly with version 2.
  EXPECT_EQ(orvex_livox_encode(b.get(), 5, true, out.data(), out.size()), 20528);
  EXPECT_EQ(orvex_livox_encode(b.get(), 5, true, out.data(), 20527), -ENOSPC);
  EXPECT_EQ(orvex_livox_encode(b.get(), 5, false, out.data(), out.size()), 20520);
  EXPECT_EQ(orvex_livox_encode(b.get(), 5, false, out.data(), 20519), -ENOSPC);

  b->point_count = 1281;
  EXPECT_EQ(orvex_livox_encode(b.get(), 5, true, out.data(), out.size()), -EINVAL);
  b->point_count = 0;
  EXPECT_EQ(orvex_livox_encode(b.get(), 5, true, out.data(), out.size()), -EINVAL);
  b->point_count = 1;
  // Model 3 belongs to the XT32 encoder, so the Livox one refuses it. The count is set to a valid
  // 1 first, which leaves the model as the only cause.
  b->model = 3;
  EXPECT_EQ(orvex_livox_encode(b.get(), 5, true, out.data(), out.size()), -EINVAL);
  b->model = 1;

  // Version 1: no flags, no resolved time; one point.
  const Bytes v1 = {0x01, 0x00, 0x28, 0x00, 0x01, 0x09, 0x01, 0x01, 0xc0, 0xa8, 0x01, 0x0c,
                    0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x34, 0x12, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00,
                    0x09, 0x00, 0x00, 0x01};
  // 40 header bytes and one point of 16. The flags at 34 must be zero here although the batch has
  // 3 in them.
  ASSERT_EQ(orvex_livox_encode(b.get(), 5, false, out.data(), out.size()), 56);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 56), v1);
  // Version 2 carries the flags at 34 and the resolved time at 40.
  ASSERT_EQ(orvex_livox_encode(b.get(), 5, true, out.data(), out.size()), 64);
  EXPECT_EQ(out[0], 2);
  // The header gives its own length. Version 2 is 8 bytes longer, just the room for the resolved
  // time.
  EXPECT_EQ(out[2], 48);
  EXPECT_EQ(out[34], 3);
  const Bytes resolved = {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(Bytes(out.begin() + 40, out.begin() + 48), resolved);

  // The whole-batch encoder writes what the point encoder writes, point by point.
  b = livox_batch(1280);
  // Negative, shifted and near-maximum values differ from point to point, so swapped fields or a
  // point written at the wrong index cannot pass unnoticed.
  for (int i = 0; i < 1280; ++i)
    b->points[i] = orvex_lidar_point{-i * 7, i << 12, 0x7fffffff - i, static_cast<uint8_t>(i * 3),
                                     static_cast<uint8_t>(i >> 4), static_cast<uint8_t>(i % 4), 1};
  ASSERT_EQ(orvex_livox_encode(b.get(), 5, true, out.data(), out.size()), 20528);
  uint8_t one[16];
  // Steps of 97 sample 14 points, from 0 to 1261. Point i starts at 48 + 16 * i, so point 97 is at
  // byte 1600.
  for (int i = 0; i < 1280; i += 97) {
    orvex_livox_encode_point(&b->points[i], one);
    EXPECT_EQ(Bytes(one, one + 16), Bytes(out.begin() + 48 + 16 * i, out.begin() + 64 + 16 * i)) << i;
  }
}

// An XT32 point takes 24 bytes after a 48-byte header, so a full batch of 256 needs 48 + 256 * 24
// = 6192 bytes. The batch maximum is lower than the 1280 points of the Livox encoder.
TEST(LidarEncode, Xt32PayloadAndCapacity) {
  auto b = livox_batch(256);
  b->model = 3;
  b->device_type = 0;
  b->time_interval = 0;
  b->timestamp_flags = 1;
  // The extra values lie in an array beside the points and share their index. The encoder joins
  // both into one record.
  for (int i = 0; i < 256; ++i) b->xt32[i] = orvex_lidar_xt32_extra{-500, 31, 3, 0x9c, 0};
  Bytes out(ORVEX_LIDAR_POINTS_CAPACITY);
  EXPECT_EQ(orvex_xt32_encode(b.get(), 7, out.data(), 6192), 6192);
  EXPECT_EQ(orvex_xt32_encode(b.get(), 7, out.data(), 6191), -ENOSPC);
  b->point_count = 257;
  EXPECT_EQ(orvex_xt32_encode(b.get(), 7, out.data(), out.size()), -EINVAL);
  b->point_count = 0;
  EXPECT_EQ(orvex_xt32_encode(b.get(), 7, out.data(), out.size()), -EINVAL);
  // The count is made valid again so that the null pointers and the wrong model below are each
  // refused for their own reason.
  b->point_count = 1;
  EXPECT_EQ(orvex_xt32_encode(nullptr, 7, out.data(), out.size()), -EINVAL);
  EXPECT_EQ(orvex_xt32_encode(b.get(), 7, nullptr, out.size()), -EINVAL);
  b->model = 1;
  EXPECT_EQ(orvex_xt32_encode(b.get(), 7, out.data(), out.size()), -EINVAL);
  b->model = 3;
  ASSERT_EQ(orvex_xt32_encode(b.get(), 7, out.data(), out.size()), 72);
  // The byte 0x30 is the header length of 48 and 0x18 the point size of 24. The offset -500 is
  // 0xFFFFFE0C in two's complement, written as 0c fe ff ff.
  const Bytes golden = {0x03, 0x00, 0x30, 0x00, 0x03, 0x00, 0x03, 0x02, 0xc0, 0xa8, 0x01, 0x0c,
                        0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00,
                        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
                        // x 0, y -1, z 2, reflectivity 9, 0, channel 31, offset -500, code 3, 0x9c, 0
                        0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00,
                        0x09, 0x00, 0x1f, 0x00, 0x0c, 0xfe, 0xff, 0xff, 0x03, 0x9c, 0x00, 0x00};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 72), golden);
}

// One 96-point packet starting at `raw` with `interval` (0.1 µs).
std::unique_ptr<orvex_livox_batch> packet(uint64_t raw, uint16_t interval, uint16_t count = 96) {
  auto p = orvex::test::empty_livox_batch<orvex_livox_batch>();
  p->handle = 7;
  p->raw_timestamp_ns = raw;
  p->time_interval = interval;
  p->point_count = count;
  // With 100 ns between points, x runs on from one contiguous packet to the next: raw time
  // 1,000,000 starts at 10000 and 1,009,600 starts at 10096. This identifies the points after a
  // merge.
  for (uint16_t i = 0; i < count; ++i) p->points[i].x = static_cast<int32_t>(raw / 100 + i);
  return p;
}

TEST(LidarMerge, AppendsOnlyExactlyContiguousPackets) {
  struct Case {
    const char *name;
    uint64_t second_raw;
    uint16_t second_interval;
    bool merged;
  };
  // Spacing 100 ns: interval 95 (9.5 µs), the next packet 96 spacings later.
  const Case cases[] = {
      {"contiguous", 1'000'000 + 9600, 95, true},
      {"one ns late", 1'000'000 + 9601, 95, false},
      {"other spacing", 1'000'000 + 9600, 96, false},
      {"same time", 1'000'000, 95, false},
  };
  // Each case has a new batch and a new state, since a successful append changes the batch.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = packet(1'000'000, 95);
    auto next = packet(c.second_raw, c.second_interval);
    orvex_livox_batch_merge_state s{};
    // The state is prepared from the first packet, and this must come before an append to that
    // batch.
    orvex_livox_batch_merge_begin(&s, batch.get());
    EXPECT_EQ(orvex_livox_batch_merge_append(&s, batch.get(), next.get()), c.merged);
    if (c.merged) {
      EXPECT_EQ(batch->point_count, 192);
      // 192 points have 191 gaps of 100 ns, which is 19,100 ns or 191 units of 0.1 µs. The gap
      // between the two packets counts too, so the interval is not 95 + 95.
      EXPECT_EQ(batch->time_interval, 191);
      EXPECT_EQ(batch->raw_timestamp_ns, 1'000'000u);
      EXPECT_EQ(batch->points[96].x, next->points[0].x);
    } else {
      // A refused append leaves the batch as it was, so the caller can still send it and start
      // again with the next packet.
      EXPECT_EQ(batch->point_count, 96);
      EXPECT_EQ(batch->time_interval, 95);
    }
  }

  // A first packet of 100 points never merges.
  auto odd = packet(1'000'000, 99, 100);
  auto follow = packet(1'000'000 + 10000, 95);
  orvex_livox_batch_merge_state s{};
  orvex_livox_batch_merge_begin(&s, odd.get());
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(orvex_livox_batch_merge_append(&s, odd.get(), follow.get()));

  // Another handle or flags: not the same stream.
  auto batch = packet(1'000'000, 95);
  // Contiguous in time with the batch, so that only the handle, and after that only the flags, can
  // be the cause of the refusal.
  auto other = packet(1'000'000 + 9600, 95);
  other->handle = 8;
  orvex_livox_batch_merge_begin(&s, batch.get());
  EXPECT_FALSE(orvex_livox_batch_merge_append(&s, batch.get(), other.get()));
  other->handle = 7;
  other->timestamp_flags = 1;
  EXPECT_FALSE(orvex_livox_batch_merge_append(&s, batch.get(), other.get()));
}

TEST(LidarMerge, TwelvePacketsAtMost) {
  // The Mid-360's own rate: 5 µs spacing, 480 µs per 96-point packet.
  auto batch = packet(1'000'000'000, 4750);
  orvex_livox_batch_merge_state s{};
  orvex_livox_batch_merge_begin(&s, batch.get());
  // The loop starts at 1 because the batch already holds the first packet. Eleven appends make 12
  // packets and 12 * 96 = 1152 points.
  for (int k = 1; k < 12; ++k) {
    auto next = packet(1'000'000'000 + k * 480'000ull, 4750);
    ASSERT_TRUE(orvex_livox_batch_merge_append(&s, batch.get(), next.get())) << k;
  }
  EXPECT_EQ(batch->point_count, 1152);
  EXPECT_EQ(s.packets, 12u);
  EXPECT_EQ(batch->time_interval, 1151 * 5000 / 100);
  // This packet is contiguous as well, and 13 * 96 = 1248 points would still be under the
  // encoder's 1280. It is the number of packets that ends the merge.
  auto thirteenth = packet(1'000'000'000 + 12 * 480'000ull, 4750);
  EXPECT_FALSE(orvex_livox_batch_merge_append(&s, batch.get(), thirteenth.get()));
}

// Waiting needs between 1 and 11 queued packets and a second argument below 10000. An empty queue
// has nothing to wait for, and 12 packets already fill a whole merge.
TEST(LidarMerge, DequeueWaitsForYoungSmallQueues) {
  EXPECT_FALSE(orvex_livox_batch_dequeue_should_wait(0, 0));
  EXPECT_TRUE(orvex_livox_batch_dequeue_should_wait(5, 4000));
  EXPECT_TRUE(orvex_livox_batch_dequeue_should_wait(11, 9999));
  EXPECT_FALSE(orvex_livox_batch_dequeue_should_wait(5, 10000));
  EXPECT_FALSE(orvex_livox_batch_dequeue_should_wait(12, 0));
}

}  // namespace
