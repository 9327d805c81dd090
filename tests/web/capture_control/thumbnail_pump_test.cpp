/*
 * Feeds a ThumbnailPump hand-built VIDEO_CHUNK and IMU_SAMPLE frames and checks what reaches its
 * delivery, original and acknowledgement callbacks. A shared synthetic scene is wrapped in an
 * envelope per camera and frame id, cut into chunks and ingested; poll(true) then waits for the
 * queued verifications and hands on their results. A gate in the verification hook makes the
 * asynchronous part repeatable by holding checks until the test has seen or filled the queue.
 * Several tests close the pump's scope before looking at the sink, because destroying the pump
 * still passes on originals.
 */
#include "capture_control/thumbnail_pump.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/records/imu_sample.hpp"
#include "orvex/records/video_frames.hpp"
#include "support/camera_item_fixtures.hpp"

namespace {

namespace items = orvex::test::items;
using Bytes = std::vector<uint8_t>;
using livek7m::ThumbnailPump;
using orvex::records::VideoChunkHeader;

// The members are initialised in declaration order, and both the thumbnail and the container are
// computed from the samples, so samples must stay first.
struct Scene {
  std::vector<uint16_t> samples = items::scene(3);
  Bytes thumb = items::thumbnail(samples);
  Bytes container = items::container(samples, items::payload(samples, [](size_t, const uint16_t *) { return -1; }));
};

// The function-local static is built at the first call and then shared read-only; item() copies
// the container before it relabels it.
const Scene &scene() {
  static const Scene s;
  return s;
}

// Frames of the integer-row start-up: every camera at rows 0 reports 0 us;
// start-up frames gain 0, later ones the formal 1024.
items::Ovg1Meta meta(uint8_t camera, uint32_t id) {
  // The timestamps step by 500,000 us per frame with the camera number added, so no two cameras
  // share one: camera 2's frame 3 gets 1,000,000 + 1,500,000 + 2 = 2,500,002.
  items::Ovg1Meta m;
  m.camera = camera;
  m.source_index = camera;
  m.frame_id = id;
  m.exposure_us = 0;
  m.gain_x1024 = id <= 3 ? 0 : 1024;
  m.timing = 4;
  m.timestamp_us = 1'000'000 + uint64_t{id} * 500'000 + camera;
  return m;
}

// The OTN1 item of a frame, with the scene's original relabelled to the
// frame (its header carries no CRC of its own) when asked.
Bytes item(const items::Ovg1Meta &m, bool with_original) {
  // Stays empty when no original is asked for, and the envelope then carries the thumbnail alone.
  Bytes original;
  if (with_original) {
    original = scene().container;
    // Each identity field of the original is overwritten with the value that the envelope gets
    // from the same meta, so both describe one frame.
    original[7] = m.source_index;
    items::put32(original, 24, m.frame_id);
    items::put32(original, 28, m.exposure_us);
    items::put32(original, 32, m.gain_x1024);
    original[37] = m.camera;
    original[38] = m.timing;
    items::put64(original, 40, m.timestamp_us);
  }
  return items::envelope(scene().thumb, original, m);
}

// Cuts one item into VIDEO_CHUNK frames as the transport carries it. All chunks of an item share
// its transfer id, total size and timestamp; offset and length place each piece. The transfer id
// belongs to the transport and is separate from the source frame id inside the envelope. Empty
// input gives no frames.
std::vector<orvex::Frame> chunks(const Bytes &bytes, uint8_t camera, uint32_t transfer, uint64_t timestamp) {
  std::vector<orvex::Frame> out;
  for (size_t off = 0; off < bytes.size();) {
    const size_t len = std::min<size_t>(VideoChunkHeader::kProfileData, bytes.size() - off);
    VideoChunkHeader h;
    h.camera = camera;
    h.kind = 5;
    // The flags follow from the offsets, so an item that fits one chunk carries both FIRST and
    // LAST.
    h.flags = VideoChunkHeader::kProfile | (off == 0 ? VideoChunkHeader::kFirst : 0) |
              (off + len == bytes.size() ? VideoChunkHeader::kLast : 0);
    h.width = 640;
    h.height = 384;
    h.frame_id = transfer;
    h.total_size = static_cast<uint32_t>(bytes.size());
    h.offset = static_cast<uint32_t>(off);
    h.length = static_cast<uint32_t>(len);
    h.capture_us = timestamp;
    orvex::Frame f;
    f.type = orvex::FrameType::VIDEO_CHUNK;
    // The header is encoded into the first kSize bytes, so the payload needs that size before
    // encode() writes and before the item's bytes are appended.
    f.payload.resize(VideoChunkHeader::kSize);
    orvex::records::encode(h, f.payload.data());
    f.payload.insert(f.payload.end(), bytes.begin() + off, bytes.begin() + off + len);
    out.push_back(std::move(f));
    off += len;
  }
  return out;
}

orvex::Frame imu(uint32_t id, uint64_t timestamp, uint16_t flags = 0x80) {
  orvex::records::ImuSample s;
  s.sample_id = id;
  s.timestamp_us = timestamp;
  s.flags = flags;
  orvex::Frame f;
  f.type = orvex::FrameType::IMU_SAMPLE;
  f.payload.resize(orvex::records::ImuSample::kSize);
  orvex::records::encode(s, f.payload.data());
  return f;
}

// What the callbacks saw.
struct Sink {
  // One delivered item, reduced to what the tests compare; `original` only tells whether a
  // full-size image came with it.
  struct Delivery {
    uint32_t transfer;
    uint32_t camera, source;
    bool startup, original;
  };
  std::vector<Delivery> delivered;
  std::vector<uint32_t> originals;  // transfer ids of originals passed on
  std::vector<uint32_t> acks;

  // The callbacks capture this sink by pointer, so it must outlive the pump, whose destructor may
  // still call original(). The tests therefore declare the sink before the pump.
  ThumbnailPump::Deliver deliver() {
    return [this](ThumbnailPump::Verified &&v, bool startup) {
      // The size of an 8-bit bitmap of 640 by 384: 54 bytes of headers, 1,024 of palette and
      // 245,760 of pixels make 246,838.
      EXPECT_EQ(v.bitmap.size(), 246838u);
      delivered.push_back({v.transfer_frame_id, v.image.camera, v.image.frame_id, startup, bool(v.original)});
    };
  }
  ThumbnailPump::Original original() {
    return [this](std::shared_ptr<const orvex::capture::ProfileImage> o) {
      // A fatal assertion returns from this lambda only, which is enough to keep the lines below
      // from dereferencing a null pointer.
      ASSERT_TRUE(o);
      EXPECT_EQ(o->kind, 4);
      originals.push_back(o->frame_id);
    };
  }
  ThumbnailPump::Acknowledge acknowledge() {
    return [this](uint32_t id) { acks.push_back(id); };
  }
};

// Holds every verification at its start until released.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    // The predicate lets a check that arrives after the release pass at once. Nothing closes the
    // gate again, so one release also frees all later verifications.
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex, so a waiter cannot test it, miss the notification and
      // then sleep for good.
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Returns the message of the exception that f throws, or an empty string when it throws none,
// which is why the tables use "" for input that must be accepted.
std::string failure(const std::function<void()> &f) {
  try {
    f();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

void feed(ThumbnailPump &p, const std::vector<orvex::Frame> &frames) {
  for (const auto &f : frames) p.ingest(f);
}

// Frames 1..`last` of four cameras in round-robin order, transfer ids from 1.
void feedRounds(ThumbnailPump &p, uint32_t last, bool originals = false, uint32_t *transfer = nullptr) {
  // One transfer sequence runs over all cameras: camera c's frame id gets 4 * (id - 1) + c + 1, so
  // camera 2's frame 3 travels as 11. There is no poll between items, so verifications held by a
  // gate pile up.
  uint32_t t = 1;
  for (uint32_t id = 1; id <= last; ++id)
    for (uint8_t c = 0; c < 4; ++c) {
      const auto m = meta(c, id);
      feed(p, chunks(item(m, originals), c, t++, m.timestamp_us));
    }
  if (transfer) *transfer = t;
}

TEST(ThumbnailPump, DeliversInArrivalOrderHoldingBackUntilTheBarrier) {
  Sink sink;
  {
    ThumbnailPump pump(sink.deliver(), sink.original(), sink.acknowledge());
    // Verifications finish in any order; all are queued before any finishes
    // for the first round of four.
    Gate gate;
    pump.setVerificationHook([&] { gate.wait(); });
    uint32_t t = 1;
    for (uint8_t c = 0; c < 4; ++c) {
      const auto m = meta(c, 1);
      feed(pump, chunks(item(m, false), c, t++, m.timestamp_us));
    }
    // With the gate shut all four items are queued, and none may reach the sink before its check
    // has finished.
    EXPECT_EQ(pump.pending(), 4u);
    EXPECT_TRUE(sink.delivered.empty());
    gate.release();
    pump.poll(true);
    EXPECT_EQ(sink.delivered.size(), 4u);
    for (uint32_t id = 2; id <= 5; ++id)
      for (uint8_t c = 0; c < 4; ++c) {
        const auto m = meta(c, id);
        feed(pump, chunks(item(m, false), c, t++, m.timestamp_us));
        // The test feeds faster than a camera could: wait for each
        // verification so that the four-deep queue never fills.
        pump.poll(true);
        if (id == 4 && c < 3) {
          // Frame 4 is the first past start-up. Cameras 0, 1 and 2 leave 1, 2 and 3 items held
          // back, and only camera 3's frame 4 opens the barrier.
          EXPECT_FALSE(pump.barrierOpen());
          EXPECT_EQ(pump.heldBack(), c + 1u);
        }
      }
    pump.poll(true);
    EXPECT_TRUE(pump.barrierOpen());
    EXPECT_EQ(pump.audit().state, livek7m::SessionAudit::BarrierPassed);
  }
  ASSERT_EQ(sink.delivered.size(), 20u);
  // Arrival order fixes every field: index 13 is transfer 14, camera 1, source frame 4. The first
  // 12 deliveries are frames 1 to 3 of four cameras, the start-up ones.
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(sink.delivered[i].transfer, i + 1);
    EXPECT_EQ(sink.delivered[i].camera, i % 4);
    EXPECT_EQ(sink.delivered[i].source, i / 4 + 1);
    EXPECT_EQ(sink.delivered[i].startup, i < 12);
    EXPECT_EQ(sink.acks[i], i + 1);
  }
  EXPECT_TRUE(sink.originals.empty());
}

TEST(ThumbnailPump, AssemblyFailuresAreStickyTable) {
  const auto m0 = meta(0, 1);
  const auto m1 = meta(1, 1);
  const Bytes a = item(m0, false);
  struct Case {
    const char *name;
    std::function<std::vector<orvex::Frame>()> frames;
    const char *error;
  } cases[] = {
      {"transfer ids 7, 8, 10",
       [&] {
         // The sequence may begin at any id, here 7, and is checked across cameras: 8 on camera 1
         // continues it, while 10 on camera 2 skips 9.
         auto f = chunks(a, 0, 7, m0.timestamp_us);
         for (auto &x : chunks(item(m1, false), 1, 8, m1.timestamp_us)) f.push_back(x);
         const auto m2 = meta(2, 1);
         for (auto &x : chunks(item(m2, false), 2, 10, m2.timestamp_us)) f.push_back(x);
         return f;
       },
       "Thumbnail transfer gap or duplicate"},
      {"first chunk while the camera's item is incomplete",
       [&] {
         auto f = chunks(a, 0, 1, m0.timestamp_us);
         // The second FIRST chunk arrives while camera 0 still lacks the rest of its item.
         return std::vector<orvex::Frame>{f[0], f[0]};
       },
       "Replaced/incomplete thumbnail frame"},
      {"chunk out of place",
       [&] {
         auto f = chunks(a, 0, 1, m0.timestamp_us);
         f[1].payload[12] = 2;  // another frame id
         return f;
       },
       "Discontinuous thumbnail chunks"},
      {"last flag missing",
       [&] {
         auto f = chunks(a, 0, 1, m0.timestamp_us);
         f[1].payload[2] &= ~VideoChunkHeader::kLast;
         return f;
       },
       "Incorrect thumbnail LAST flag"},
      {"not a thumbnail chunk",
       [&] {
         auto f = chunks(a, 0, 1, m0.timestamp_us);
         // Byte 1 of the header is the kind; chunks() wrote 5, the only one this pump assembles.
         f[0].payload[1] = 4;
         return f;
       },
       "Invalid thumbnail chunk"},
      {"length field against the frame",
       [&] {
         auto f = chunks(a, 0, 1, m0.timestamp_us);
         // One data byte goes while the header's length field keeps its old value.
         f[0].payload.pop_back();
         return f;
       },
       "thumbnail chunk size mismatch"},
      {"transport and envelope disagree",
       [&] { return chunks(a, 0, 1, m0.timestamp_us + 1); },
       "Thumbnail transport/header identity mismatch"},
      {"device error", [] {
         orvex::Frame f;
         f.type = orvex::FrameType::ERROR;
         return std::vector<orvex::Frame>{f};
       },
       "device stream ERROR"},
  };
  for (const auto &c : cases) {
    Sink sink;
    ThumbnailPump pump(sink.deliver(), sink.original(), sink.acknowledge());
    const auto frames = c.frames();
    // Feeding and polling share one closure because a failure may surface at either step.
    const std::string first = failure([&] {
      feed(pump, frames);
      pump.poll(true);
    });
    EXPECT_EQ(first, c.error) << c.name;
    EXPECT_TRUE(pump.failed()) << c.name;
    // Every later call rethrows the same failure without looking at its frame.
    EXPECT_EQ(failure([&] { pump.ingest(imu(1, 1)); }), c.error) << c.name;
    EXPECT_EQ(failure([&] { pump.poll(true); }), c.error) << c.name;
  }
}

TEST(ThumbnailPump, FifthPendingVerificationFailsWithoutEviction) {
  Sink sink;
  Gate gate;
  std::string error;
  {
    ThumbnailPump pump(sink.deliver(), sink.original(), sink.acknowledge());
    pump.setVerificationHook([&] { gate.wait(); });
    // The first round fills the four places; camera 0's second item, transfer 5, is the fifth and
    // is refused, leaving the four already queued in place.
    error = failure([&] { feedRounds(pump, 2); });
    EXPECT_EQ(pump.pending(), 4u);
    gate.release();
  }
  EXPECT_EQ(error, "bounded thumbnail CRC queue full; no eviction");
  // Checked after the pump is gone: its destruction lets the released checks finish but delivers
  // none of them.
  EXPECT_TRUE(sink.delivered.empty());
}

TEST(ThumbnailPump, AFailedVerificationIsReportedInOrderAndLaterOnesNeverDelivered) {
  Sink sink;
  Gate gate;
  std::string error;
  {
    ThumbnailPump pump(sink.deliver(), sink.original(), sink.acknowledge());
    pump.setVerificationHook([&] { gate.wait(); });
    uint32_t t = 1;
    for (uint8_t c = 0; c < 4; ++c) {
      const auto m = meta(c, 1);
      // Only cameras 2 and 3 carry originals, so the sink shows what becomes of items queued
      // behind the corrupt one.
      Bytes b = item(m, c >= 2);
      if (c == 1) b[100] ^= 1;  // a thumbnail pixel: CRC mismatch
      feed(pump, chunks(b, c, t++, m.timestamp_us));
    }
    gate.release();
    error = failure([&] { pump.poll(true); });
    EXPECT_EQ(failure([&] { pump.poll(true); }), error);
  }
  EXPECT_EQ(error, "Thumbnail CRC mismatch");
  ASSERT_EQ(sink.delivered.size(), 1u);
  EXPECT_EQ(sink.delivered[0].transfer, 1u);
  // Cameras 2 and 3 verified with their originals after the failure: the
  // pump's end passes the originals on instead of dropping them.
  EXPECT_EQ(sink.originals, (std::vector<uint32_t>{3, 4}));
}

TEST(ThumbnailPump, HeldBackOriginalsArePassedOnWhenTheStartupQueueOverflows) {
  Sink sink;
  std::string error;
  {
    ThumbnailPump pump(sink.deliver(), sink.original(), sink.acknowledge());
    // A capture that is stopping no longer joins the barrier: its later
    // frames wait until the queue is full.
    pump.audit().state = livek7m::SessionAudit::Stopping;
    error = failure([&] {
      uint32_t t = 1;
      // Two cameras use two transfer ids per frame: frames 1 to 3 are transfers 1 to 6 and get
      // delivered, frames 4 to 7 are 7 to 14 and fill the eight places, and frame 8 of camera 0 is
      // 15, the one refused.
      for (uint32_t id = 1; id <= 8; ++id)
        for (uint8_t c = 0; c < 2; ++c) {
          const auto m = meta(c, id);
          feed(pump, chunks(item(m, id >= 4), c, t++, m.timestamp_us));
          pump.poll(true);
        }
    });
  }
  EXPECT_EQ(error, "thumbnail startup barrier full");
  EXPECT_EQ(sink.delivered.size(), 6u);  // the start-up frames
  // The refused ninth item passes its original on first, then the eight
  // held back theirs, oldest first.
  EXPECT_EQ(sink.originals, (std::vector<uint32_t>{15, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST(ThumbnailPump, OriginalsOfARefusedItemAndOfPendingOnesAtDestructionArePassedOn) {
  Sink sink;
  std::string error;
  {
    ThumbnailPump pump(sink.deliver(), sink.original(), sink.acknowledge());
    // A camera whose first frame is id 2: the audit refuses it after it was
    // verified; its original is passed on.
    const auto m = meta(0, 2);
    error = failure([&] {
      feed(pump, chunks(item(m, true), 0, 1, m.timestamp_us));
      pump.poll(true);
    });
  }
  EXPECT_EQ(error, "source gap/duplicate");
  EXPECT_EQ(sink.originals, (std::vector<uint32_t>{1}));
  // An item that the audit refuses is not acknowledged, although its verification succeeded.
  EXPECT_TRUE(sink.acks.empty());

  Sink later;
  {
    ThumbnailPump pump(later.deliver(), later.original(), later.acknowledge());
    Gate gate;
    pump.setVerificationHook([&] { gate.wait(); });
    for (uint8_t c = 0; c < 2; ++c) {
      const auto mc = meta(c, 1);
      feed(pump, chunks(item(mc, true), c, c + 1u, mc.timestamp_us));
    }
    // No poll follows the release, so the two originals can only come out through the pump's
    // destruction, in arrival order.
    gate.release();
  }
  EXPECT_TRUE(later.delivered.empty());
  EXPECT_EQ(later.originals, (std::vector<uint32_t>{1, 2}));
}

TEST(ThumbnailPump, ImuAudit) {
  struct Case {
    const char *name;
    std::vector<orvex::Frame> frames;
    const char *error;
  } cases[] = {
      {"16-bit wrap", {imu(65534, 10), imu(65535, 20), imu(0, 30), imu(1, 40)}, ""},
      {"id gap", {imu(1, 10), imu(3, 20)}, "IMU sequence/timestamp gap"},
      {"timestamp not increasing", {imu(1, 10), imu(2, 10)}, "IMU sequence/timestamp gap"},
      {"zero timestamp", {imu(1, 0)}, "IMU sequence/timestamp gap"},
      {"gap flag", {imu(1, 10, 0x84)}, "unexpected IMU identity/gap flag"},
      {"id above 16 bits", {imu(0x10000, 10)}, "unexpected IMU identity/gap flag"},
  };
  for (const auto &c : cases) {
    Sink sink;
    ThumbnailPump pump(sink.deliver(), sink.original(), sink.acknowledge());
    EXPECT_EQ(failure([&] { feed(pump, c.frames); }), c.error) << c.name;
    // Only the wrap case is accepted: id 0 after 65535 counts as the next one, and all four
    // samples enter the totals.
    if (!*c.error) {
      EXPECT_EQ(pump.imuSamples(), 4u);
      EXPECT_EQ(pump.firstImuUs(), 10u);
      EXPECT_EQ(pump.lastImuUs(), 40u);
    }
  }
  Sink sink;
  ThumbnailPump pump(sink.deliver(), sink.original(), sink.acknowledge());
  // The state is set directly, so the sample is refused for arriving after the end and not for its
  // id or timestamp.
  pump.audit().state = livek7m::SessionAudit::Closed;
  EXPECT_EQ(failure([&] { pump.ingest(imu(1, 10)); }), "IMU after terminal state");
}

}  // namespace
