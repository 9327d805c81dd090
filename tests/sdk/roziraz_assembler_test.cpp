// The flat client's frame-set assembler and IMU queue, fed by a scripted agent
// that pushes VIDEO_CHUNK, VIDEO_META and IMU_SAMPLE events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "orvex/roziraz.h"
#include "support/agent_payloads.hpp"
#include "support/flat_client_fixture.hpp"
#include "support/scripted_agent.hpp"

namespace orvex::test {
namespace {

constexpr uint8_t T(FrameType t) { return wire_type(t); }

// Fields that are not parameters keep their VideoChunkWire defaults, and expectFullSet relies on
// that for kind, width and height. No length is set here either, so cases that need a certain
// length choose the size of the data.
Bytes chunk(uint8_t camera, uint32_t frame_id, uint32_t total, uint32_t offset, const Bytes &data,
            uint64_t capture_us, uint16_t flags = 0) {
  VideoChunkWire w;
  w.camera = camera;
  w.flags = flags;
  w.frame_id = frame_id;
  w.total_size = total;
  w.offset = offset;
  w.capture_us = capture_us;
  w.data = data;
  return encodeVideoChunk(w);
}

// Used twice, to encode the event and to state what must come back. Deriving carrier_frame from
// the id makes metadata attached to the wrong set visible.
VideoMetaWire metaWire(uint32_t frame_id) {
  VideoMetaWire w;
  w.frame_id = frame_id;
  w.carrier_frame = frame_id + 1000;
  w.trigger_time_ns = 123456789;
  return w;
}

Bytes meta(uint32_t frame_id) { return encodeVideoMeta(metaWire(frame_id)); }

// The timestamp follows the id, so sample 3 carries 1000003 and a mixed-up sample is noticed in
// both fields.
ImuSampleWire imuWire(uint32_t sample_id) {
  ImuSampleWire w;
  w.sample_id = sample_id;
  w.timestamp_us = 1000000u + sample_id;
  return w;
}

Bytes imuSample(uint32_t sample_id) { return encodeImuSample(imuWire(sample_id)); }

// Image bytes that tell camera and frame apart.
Bytes image(uint8_t camera, uint32_t frame_id, size_t size) {
  // The sum is cut to 8 bits, so the pattern repeats every 256 bytes. Frame 10 starts at 70 for
  // camera 0 and at 131 for camera 1.
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(camera * 61 + frame_id * 7 + i);
  return b;
}

// Chunks of one camera's image, `pieces` of them.
std::vector<Bytes> imageChunks(uint8_t camera, uint32_t frame_id, const Bytes &img, int pieces,
                               uint64_t capture_us) {
  std::vector<Bytes> out;
  // Rounds up so that no tail is left over: 3777 bytes in 4 pieces give a step of 945 and a last
  // chunk of 942. For tiny images `pieces` is only an upper bound, as 4 bytes in 3 pieces give a
  // step of 2 and two chunks. It must not be 0, because it is the divisor.
  const size_t step = (img.size() + pieces - 1) / pieces;
  for (size_t off = 0; off < img.size(); off += step) {
    const size_t n = std::min(step, img.size() - off);
    out.push_back(chunk(camera, frame_id, static_cast<uint32_t>(img.size()),
                        static_cast<uint32_t>(off), Bytes(img.begin() + off, img.begin() + off + n),
                        capture_us));
  }
  return out;
}

// Holds the helpers the tests share. push returns only after the client has handled the events, so
// a read with timeout 0 right after it is meaningful. fullSet and expectFullSet are a pair and
// must use the same sizes, capture times and metadata.
class AssemblerTest : public FlatClientTest {
 protected:
  void SetUp() override {
    orvex_roziraz_config cfg = config();
    // Sixteen entries leave room for the tests that let up to ten sets pile up before reading.
    // With the configured default of 4 the oldest ones would be dropped.
    cfg.frame_set_queue_capacity = 16;
    ASSERT_EQ(open(cfg), 0);
    // Idle sets are expired from the keepalive tick. A tick every 100 ms keeps the delay after the
    // idle second short; tests that must not see expiry switch it off first.
    orvex_roziraz_set_keepalive(client, 1, 100);
  }

  // Pushes the events and waits until the client has handled all of them.
  void push(const std::vector<std::pair<uint8_t, Bytes>> &events) {
    // The count has to be taken before the first push. Taken later, it could already include some
    // of these events, and the wait below would then ask for more than will ever come.
    const size_t before = log.events().size();
    for (const auto &e : events) ASSERT_TRUE(agent.push(e.first, e.second));
    // A failed ASSERT leaves only this helper, not the calling test, so the test goes on and may
    // report further failures that follow from this one.
    ASSERT_TRUE(log.waitForCount(before + events.size(), 3000));
  }
  void pushChunks(const std::vector<Bytes> &chunks) {
    std::vector<std::pair<uint8_t, Bytes>> events;
    for (const auto &c : chunks) events.emplace_back(T(FrameType::VIDEO_CHUNK), c);
    push(events);
  }

  // Returns the acknowledged frame ids in the order the agent received them, and checks the fixed
  // part of each 8-byte payload on the way. The checks are EXPECT because ASSERT cannot be used in
  // a function that returns a value.
  std::vector<uint32_t> acks() const {
    std::vector<uint32_t> ids;
    for (const auto &f : agent.received(T(FrameType::VIDEO_ACK))) {
      EXPECT_EQ(f.payload.size(), 8u);
      EXPECT_EQ(f.payload[0], 1);
      EXPECT_EQ(f.payload[1], 0);
      EXPECT_EQ(le::load16(f.payload.data() + 2), 0);
      ids.push_back(le::load32(f.payload.data() + 4));
    }
    return ids;
  }
  // Needed besides push, which waits for the client to handle events but not for the resulting
  // acknowledgements to reach the agent.
  bool waitForAcks(size_t n, int timeout_ms = 3000) {
    return agent.waitForCount(T(FrameType::VIDEO_ACK), n, timeout_ms);
  }

  // A full set (four cameras, metadata) whose chunks interleave across cameras.
  std::vector<std::pair<uint8_t, Bytes>> fullSet(uint32_t frame_id, bool meta_first) {
    // The cameras differ in size and chunk count: camera 0 has 3000 bytes in 3 chunks and camera 3
    // has 5331 bytes in 6. With the metadata, a full set makes 3 + 4 + 5 + 6 + 1 = 19 events.
    std::vector<std::vector<Bytes>> per_camera;
    for (uint8_t cam = 0; cam < 4; ++cam)
      per_camera.push_back(imageChunks(cam, frame_id, image(cam, frame_id, 3000 + cam * 777), 3 + cam,
                                       5000u + cam));
    std::vector<std::pair<uint8_t, Bytes>> events;
    if (meta_first) events.emplace_back(T(FrameType::VIDEO_META), meta(frame_id));
    // Round-robin with camera order reversed each round.
    for (size_t round = 0; round < 6; ++round) {
      for (int k = 0; k < 4; ++k) {
        // Round 0 sends cameras 3, 2, 1, 0 and round 1 sends 0, 1, 2, 3. Within one camera the
        // offsets still rise, which the assembler requires.
        const int cam = round % 2 == 0 ? 3 - k : k;
        // Cameras with fewer chunks drop out early, camera 0 after three rounds. The six rounds
        // match the six chunks of camera 3, so a larger image split would need more rounds.
        if (round < per_camera[cam].size())
          events.emplace_back(T(FrameType::VIDEO_CHUNK), per_camera[cam][round]);
      }
    }
    if (!meta_first) events.emplace_back(T(FrameType::VIDEO_META), meta(frame_id));
    return events;
  }

  // Must run before the set is released, since it reads the image data through the pointers in the
  // set.
  void expectFullSet(const orvex_roziraz_frame_set &fs, uint32_t frame_id) {
    const VideoMetaWire m = metaWire(frame_id);
    EXPECT_EQ(fs.frame_id, frame_id);
    // 123456789 ns is 123456.789 us, and the fraction is cut off, not rounded up.
    EXPECT_EQ(fs.trigger_time_us, 123456u);
    EXPECT_EQ(fs.metadata_valid, 1);
    EXPECT_EQ(fs.camera_count, m.camera_count);
    EXPECT_EQ(fs.metadata_frame_id, frame_id);
    EXPECT_EQ(fs.carrier_frame, m.carrier_frame);
    EXPECT_EQ(fs.carrier_width, m.carrier_width);
    EXPECT_EQ(fs.carrier_height, m.carrier_height);
    EXPECT_EQ(fs.metadata_bytes, m.metadata_bytes);
    EXPECT_EQ(fs.trigger_time_ns, m.trigger_time_ns);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(fs.exposure_us[i], m.exposure_us[i]);
      EXPECT_EQ(fs.analog_gain[i], m.analog_gain[i]);
      EXPECT_EQ(fs.digital_gain[i], m.digital_gain[i]);
    }
    EXPECT_EQ(fs.metadata_crc32, m.metadata_crc32);
    for (uint8_t cam = 0; cam < 4; ++cam) {
      const Bytes want = image(cam, frame_id, 3000 + cam * 777);
      const auto &img = fs.images[cam];
      EXPECT_EQ(img.camera, cam);
      EXPECT_EQ(img.kind, 2);
      EXPECT_EQ(img.width, 1280u);
      EXPECT_EQ(img.height, 1024u);
      EXPECT_EQ(img.timestamp, 5000u + cam);
      // Size and pointer are asserted first because std::equal reads want.size() bytes from
      // img.data; a shorter or missing image must stop the check here.
      ASSERT_EQ(img.size, want.size());
      ASSERT_NE(img.data, nullptr);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), img.data)) << "camera " << int(cam);
    }
  }
};

TEST_F(AssemblerTest, FrameSetsAssembleFromInterleavedChunksWithOneAckEach) {
  // Together the two sets show that metadata may come first or last. Neither needs the idle
  // timeout, since a set is published once four images and metadata are there.
  push(fullSet(10, true));
  push(fullSet(11, false));  // all four images before the metadata
  orvex_roziraz_frame_set fs{};
  ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 3000), 0);
  expectFullSet(fs, 10);
  // Each set that was read has to be released by the caller. Release also clears the image
  // pointers, so the struct can be used for the next read.
  orvex_roziraz_frame_set_release(&fs);
  EXPECT_EQ(fs.images[0].data, nullptr);
  ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 3000), 0);
  expectFullSet(fs, 11);
  orvex_roziraz_frame_set_release(&fs);
  EXPECT_EQ(orvex_roziraz_read_frame_set(client, &fs, 0), ORVEX_ROZIRAZ_ETIMEOUT);

  // Chunks of a published set, and of an older set, are stale: no set, no ack.
  push({{T(FrameType::VIDEO_CHUNK), chunk(0, 11, 10, 0, Bytes(10, 1), 1)},
        {T(FrameType::VIDEO_META), meta(11)},
        {T(FrameType::VIDEO_CHUNK), chunk(1, 9, 10, 0, Bytes(10, 1), 1)}});
  // Set 12 marks the end of the stale events. Any acknowledgement they caused would stand in the
  // list before 12, so the exact comparison below shows there was none.
  push(fullSet(12, true));
  ASSERT_TRUE(waitForAcks(3));
  ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 3000), 0);
  expectFullSet(fs, 12);
  orvex_roziraz_frame_set_release(&fs);
  EXPECT_EQ(acks(), (std::vector<uint32_t>{10, 11, 12}));
  // Stale chunks are dropped quietly and do not count as errors.
  EXPECT_EQ(lastError(), "");
}

// Eight sets can be assembled at the same time. A chunk with a ninth new id pushes out the
// earliest set, which is published with the images it has completed so far.
TEST_F(AssemblerTest, NinthConcurrentIdEvictsTheEarliestSlot) {
  orvex_roziraz_set_keepalive(client, 0, 1000);  // no expiry from the keepalive tick
  // Eight sets in flight, each with camera 0 complete and camera 1 half done.
  for (uint32_t id = 100; id < 108; ++id)
    pushChunks({chunk(0, id, 4, 0, Bytes(4, static_cast<uint8_t>(id)), id),
                chunk(1, id, 8, 0, Bytes(4, 1), id)});
  // None of the eight sets is complete, so nothing may be published or acknowledged while there
  // are still slots enough.
  EXPECT_TRUE(acks().empty());
  pushChunks({chunk(0, 108, 4, 0, Bytes(4, 9), 9)});
  ASSERT_TRUE(waitForAcks(1));
  EXPECT_EQ(acks(), std::vector<uint32_t>{100});
  orvex_roziraz_frame_set fs{};
  ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 0), 0);
  EXPECT_EQ(fs.frame_id, 100u);
  // No metadata was sent for this set, so the validity flag and the trigger time are both 0.
  EXPECT_EQ(fs.metadata_valid, 0);
  EXPECT_EQ(fs.trigger_time_us, 0u);
  ASSERT_NE(fs.images[0].data, nullptr);
  EXPECT_EQ(fs.images[0].size, 4u);
  // Camera 0 was filled with the id itself, so a first byte of 100 proves that the data belongs to
  // the evicted set.
  EXPECT_EQ(fs.images[0].data[0], 100);
  EXPECT_EQ(fs.images[1].data, nullptr) << "an incomplete image is not published";
  // The camera number is filled in even where no image exists, so the entry still says which
  // camera is missing.
  EXPECT_EQ(fs.images[1].camera, 1);
  orvex_roziraz_frame_set_release(&fs);
  // The evicted slot was reused: frame 108 continues normally, and the rest
  // expire after their idle second, each acknowledged once.
  orvex_roziraz_set_keepalive(client, 1, 100);
  ASSERT_TRUE(waitForAcks(9));
  auto ids = acks();
  // Only the first place is fixed, because 100 was evicted before anything could expire. The order
  // among the expired sets is not part of the test, so the rest is sorted before comparing.
  std::sort(ids.begin() + 1, ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{100, 101, 102, 103, 104, 105, 106, 107, 108}));
}

TEST_F(AssemblerTest, BrokenCameraIsPublishedAfterOneSecondWithoutIt) {
  auto events = fullSet(20, true);
  // Camera 2: a chunk at the wrong offset right after its first one.
  std::vector<std::pair<uint8_t, Bytes>> broken;
  bool first_cam2 = true;
  for (auto &e : events) {
    // The first payload byte is the camera number, which lets the loop pick out camera 2 without
    // decoding the chunk.
    if (e.first == T(FrameType::VIDEO_CHUNK) && e.second[0] == 2) {
      if (!first_cam2) continue;
      first_cam2 = false;
      broken.push_back(e);
      // The total of 4554 = 3000 + 2 * 777 and the capture time 5002 match the first chunk, so the
      // offset is the only fault: 4000, where the next one should be 911.
      broken.emplace_back(T(FrameType::VIDEO_CHUNK), chunk(2, 20, 4554, 4000, Bytes(10, 0), 5002));
      continue;
    }
    broken.push_back(e);
  }
  // Taken before the push, so the span measured below covers the whole idle second, which starts
  // with the last accepted chunk.
  const auto start = std::chrono::steady_clock::now();
  push(broken);
  EXPECT_EQ(lastError(), "non-contiguous video chunk frame=20 camera=2");
  orvex_roziraz_frame_set fs{};
  // Three whole images and the metadata are not enough to publish at once; the set has to wait for
  // its idle time.
  EXPECT_EQ(orvex_roziraz_read_frame_set(client, &fs, 300), ORVEX_ROZIRAZ_ETIMEOUT);
  ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 5000), 0);
  // Only the lower bound is checked, which keeps a slow machine from failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(fs.frame_id, 20u);
  EXPECT_EQ(fs.images[2].data, nullptr);
  EXPECT_EQ(fs.images[2].camera, 2);
  EXPECT_EQ(fs.images[2].size, 0u);
  for (int cam : {0, 1, 3}) EXPECT_NE(fs.images[cam].data, nullptr);
  EXPECT_EQ(fs.metadata_valid, 1);
  orvex_roziraz_frame_set_release(&fs);
  ASSERT_TRUE(waitForAcks(1));
  EXPECT_EQ(acks(), std::vector<uint32_t>{20});
}

TEST_F(AssemblerTest, EveryAcceptedChunkPostponesExpiry) {
  // The second half of camera 0 arrives 600 ms after the set was created; the
  // idle second counts from that chunk, not from the set's creation.
  pushChunks({chunk(0, 50, 8, 0, Bytes(4, 1), 1)});
  orvex_roziraz_frame_set fs{};
  // The empty read doubles as the 600 ms pause between the two chunks.
  ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 600), ORVEX_ROZIRAZ_ETIMEOUT);
  pushChunks({chunk(0, 50, 8, 4, Bytes(4, 2), 1)});
  // This wait ends about 1200 ms after the set was created but only 600 ms after its second chunk.
  // If creation started the clock, the set would appear here.
  EXPECT_EQ(orvex_roziraz_read_frame_set(client, &fs, 600), ORVEX_ROZIRAZ_ETIMEOUT);
  ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 3000), 0);
  EXPECT_EQ(fs.frame_id, 50u);
  ASSERT_NE(fs.images[0].data, nullptr);
  EXPECT_EQ(fs.images[0].size, 8u);
  orvex_roziraz_frame_set_release(&fs);
  ASSERT_TRUE(waitForAcks(1));
  EXPECT_EQ(acks(), std::vector<uint32_t>{50});
}

TEST_F(AssemblerTest, MalformedChunksAbandonTheirCamera) {
  // Each case is an optional good opening chunk and then the bad one. All are written with frame
  // id 0, and the loop below puts in the real id.
  struct Case {
    const char *name;
    Bytes first;   // may be empty
    Bytes second;
  } cases[] = {
      {"total size 0", {}, chunk(1, 0, 0, 0, Bytes(4, 0), 1)},
      {"length 0", {}, chunk(1, 0, 8, 0, {}, 1)},
      {"offset beyond total", {}, chunk(1, 0, 8, 9, Bytes(1, 0), 1)},
      {"length beyond total", {}, chunk(1, 0, 8, 4, Bytes(5, 0), 1)},
      {"first chunk not at 0", {}, chunk(1, 0, 8, 4, Bytes(4, 0), 1)},
      {"total size changes", chunk(1, 0, 8, 0, Bytes(4, 0), 1), chunk(1, 0, 9, 4, Bytes(4, 0), 1)},
      {"capture time changes", chunk(1, 0, 8, 0, Bytes(4, 0), 1), chunk(1, 0, 8, 4, Bytes(4, 0), 2)},
      {"gap", chunk(1, 0, 12, 0, Bytes(4, 0), 1), chunk(1, 0, 12, 8, Bytes(4, 0), 1)},
      {"payload longer than length", {},
       [] {
         // The header declares 4 bytes and is valid by itself; the added byte makes the payload
         // one longer than the header accounts for.
         Bytes c = chunk(1, 0, 8, 0, Bytes(4, 0), 1);
         c.push_back(0);
         return c;
       }()},
      {"total above 8 MiB", {}, chunk(1, 0, 8388609, 0, Bytes(4, 0), 1)},
  };
  uint32_t id = 30;
  for (const auto &tc : cases) {
    auto fix = [id](Bytes c) {
      // Byte 12 of the payload is where the frame id is stored. An empty `first` means that the
      // case has no opening chunk, so there is nothing to patch.
      if (!c.empty()) le::store32(c.data() + 12, id);
      return c;
    };
    // Camera 0 is complete in every set, so each one has something to publish and can be read back
    // below.
    std::vector<Bytes> chunks = {chunk(0, id, 4, 0, Bytes(4, 7), 1)};
    if (!tc.first.empty()) chunks.push_back(fix(tc.first));
    chunks.push_back(fix(tc.second));
    // Once broken, the camera takes no more data, even a good chunk.
    chunks.push_back(chunk(1, id, 8, 0, Bytes(8, 0), 1));
    pushChunks(chunks);
    // All these faults give the same message, so the unique id in the text is what proves that the
    // error belongs to this case and not to an earlier one.
    EXPECT_EQ(lastError(), "non-contiguous video chunk frame=" + std::to_string(id) + " camera=1")
        << tc.name;
    ++id;
  }
  // Each set leaves (evicted or expired) with camera 0 only.
  std::vector<uint32_t> ids;
  // The ten cases use ids 30 to 39, which fits in the queue of 16. The long timeout leaves time
  // for the sets that only go out when they expire.
  for (uint32_t i = 30; i < id; ++i) {
    orvex_roziraz_frame_set fs{};
    ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 5000), 0);
    ids.push_back(fs.frame_id);
    EXPECT_NE(fs.images[0].data, nullptr);
    EXPECT_EQ(fs.images[1].data, nullptr) << "set " << fs.frame_id;
    orvex_roziraz_frame_set_release(&fs);
  }
  // Eviction and expiry may release the sets in any order. After sorting, comparing with
  // consecutive ids reveals a lost or repeated set.
  std::sort(ids.begin(), ids.end());
  for (uint32_t i = 30; i < id; ++i) EXPECT_EQ(ids[i - 30], i);
}

TEST_F(AssemblerTest, IgnoredAndRefusedEvents) {
  orvex_roziraz_set_keepalive(client, 0, 1000);
  // Each bad event is pushed by itself because lastError holds one message. 20 bytes is less than
  // the 36-byte chunk header, and the other two payloads are one byte short of 84 and 44.
  push({{T(FrameType::VIDEO_CHUNK), Bytes(20, 0)}});
  EXPECT_EQ(lastError(), "short video chunk payload: 20");
  push({{T(FrameType::VIDEO_META), Bytes(83, 0)}});
  EXPECT_EQ(lastError(), "invalid video metadata size: 83");
  push({{T(FrameType::IMU_SAMPLE), Bytes(43, 0)}});
  EXPECT_EQ(lastError(), "invalid IMU payload size: 43");
  // A profile chunk (flag bit 2) is left to the callback; a camera above 3
  // opens no image.
  push({{T(FrameType::VIDEO_CHUNK), chunk(0, 40, 4, 0, Bytes(4, 0), 1, 0x4)},
        {T(FrameType::VIDEO_CHUNK), chunk(4, 41, 4, 0, Bytes(4, 0), 1)}});
  // The three are the short chunk, the profile chunk and the one from camera 4. Refused events
  // still reach the log, which push depends on for its count.
  EXPECT_EQ(log.events(T(FrameType::VIDEO_CHUNK)).size(), 3u);
  orvex_roziraz_set_keepalive(client, 1, 100);
  // Set 41 had no complete image: acknowledged on expiry but never queued.
  ASSERT_TRUE(waitForAcks(1));
  // Id 40 is absent, so the profile chunk did not even open a set, while the chunk from camera 4
  // opened one without an image.
  EXPECT_EQ(acks(), std::vector<uint32_t>{41});
  orvex_roziraz_frame_set fs{};
  EXPECT_EQ(orvex_roziraz_read_frame_set(client, &fs, 200), ORVEX_ROZIRAZ_ETIMEOUT);
  EXPECT_EQ(orvex_roziraz_read_frame_set(client, nullptr, 0), ORVEX_ROZIRAZ_EINVAL);
  EXPECT_EQ(orvex_roziraz_read_frame_set(nullptr, &fs, 0), ORVEX_ROZIRAZ_EINVAL);
  orvex_roziraz_imu_sample s{};
  EXPECT_EQ(orvex_roziraz_read_imu(nullptr, &s, 0), ORVEX_ROZIRAZ_EINVAL);
  EXPECT_EQ(orvex_roziraz_read_imu(client, nullptr, 0), ORVEX_ROZIRAZ_EINVAL);
  // Releasing a null set must do nothing; the test only has to get past this call.
  orvex_roziraz_frame_set_release(nullptr);
}

TEST_F(AssemblerTest, FullFrameSetQueueDropsItsOldestSet) {
  // Closes the client that SetUp opened with 16 entries, so that the test can open one with the
  // configured default.
  TearDown();
  orvex_roziraz_config cfg = config();
  // Guards the numbers below: five sets overflow a queue of four by exactly one. With another
  // default the expected range 2 to 5 would be wrong.
  ASSERT_EQ(cfg.frame_set_queue_capacity, 4u);
  ASSERT_EQ(open(cfg), 0);
  for (uint32_t id = 1; id <= 5; ++id) push(fullSet(id, true));
  // All five sets are acknowledged, including the first, although it is dropped before anyone
  // reads it.
  ASSERT_TRUE(waitForAcks(5));
  for (uint32_t want = 2; want <= 5; ++want) {
    orvex_roziraz_frame_set fs{};
    ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 0), 0);
    EXPECT_EQ(fs.frame_id, want);
    orvex_roziraz_frame_set_release(&fs);
  }
}

TEST_F(AssemblerTest, ImuRingKeepsTheNewestSamples) {
  TearDown();
  orvex_roziraz_config cfg = config();
  // With a single entry, each new sample replaces the one before it, so only the third of the
  // samples below can be read.
  cfg.imu_queue_capacity = 1;
  ASSERT_EQ(open(cfg), 0);
  push({{T(FrameType::IMU_SAMPLE), imuSample(1)},
        {T(FrameType::IMU_SAMPLE), imuSample(2)},
        {T(FrameType::IMU_SAMPLE), imuSample(3)}});
  orvex_roziraz_imu_sample s{};
  ASSERT_EQ(orvex_roziraz_read_imu(client, &s, 0), 0);
  const ImuSampleWire w = imuWire(3);
  EXPECT_EQ(s.sample_id, 3u);
  EXPECT_EQ(s.sensor_id, w.sensor_id);
  EXPECT_EQ(s.format, w.record_version);
  EXPECT_EQ(s.flags, w.flags);
  EXPECT_EQ(s.timestamp_us, 1000003u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.accel_mg[i], w.accel_mg[i]);
    EXPECT_EQ(s.gyro_mdps[i], w.gyro_mdps[i]);
  }
  EXPECT_EQ(s.temperature_milli_c, w.temperature_milli_c);
  // The ring is empty after one read. Timeout 0 returns at once and 50 waits for a while, and both
  // must end in the same code.
  EXPECT_EQ(orvex_roziraz_read_imu(client, &s, 0), ORVEX_ROZIRAZ_ETIMEOUT);
  EXPECT_EQ(orvex_roziraz_read_imu(client, &s, 50), ORVEX_ROZIRAZ_ETIMEOUT);
}

TEST_F(AssemblerTest, QueuesStayReadableAfterTheConnectionEnds) {
  push(fullSet(7, true));
  push({{T(FrameType::IMU_SAMPLE), imuSample(1)}, {T(FrameType::IMU_SAMPLE), imuSample(2)}});
  agent.disconnect();
  // Reading only after the end has been reported makes sure that these reads run on a closed
  // connection.
  ASSERT_TRUE(log.waitForEnd(3000));
  orvex_roziraz_frame_set fs{};
  ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 0), 0);
  expectFullSet(fs, 7);
  orvex_roziraz_frame_set_release(&fs);
  // An endless wait must return as soon as the queue is drained and the connection is gone;
  // otherwise this call would hang the test.
  EXPECT_EQ(orvex_roziraz_read_frame_set(client, &fs, ORVEX_ROZIRAZ_WAIT_FOREVER), ORVEX_ROZIRAZ_ECLOSED);
  orvex_roziraz_imu_sample s{};
  // Both queued samples come out first. The closed code appears only when nothing is left, so a
  // reader loses no data by stopping at it.
  EXPECT_EQ(orvex_roziraz_read_imu(client, &s, 1000), 0);
  EXPECT_EQ(orvex_roziraz_read_imu(client, &s, 1000), 0);
  EXPECT_EQ(orvex_roziraz_read_imu(client, &s, 1000), ORVEX_ROZIRAZ_ECLOSED);
}

TEST_F(AssemblerTest, AcknowledgementsFollowTheCaptureCreditRule) {
  // Turns off the periodic frames, so that the frame sent near the end of this test stays the last
  // one the agent receives.
  orvex_roziraz_set_keepalive(client, 0, 1000);
  Bytes started(20, 0);
  started[0] = 1;
  started[1] = 4;
  le::store32(started.data() + 16, 7);
  // Both replies are scripted before the commands are sent, because each command waits up to 3
  // seconds for its answer.
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), started);
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), Bytes(20, 0));
  auto command = [&](FrameType type, const Bytes &payload) {
    orvex_roziraz_raw_frame f{};
    const int rc = orvex_roziraz_command_raw(client, T(type), payload.empty() ? nullptr : payload.data(),
                                             static_cast<uint32_t>(payload.size()), 3000, &f);
    // The reply is released on every path, also when the command failed, since f starts out
    // zeroed.
    orvex_roziraz_raw_frame_release(&f);
    return rc;
  };
  Bytes start(20, 0);
  le::store32(start.data() + 16, 7);  // a credit-mode start
  ASSERT_EQ(command(FrameType::VIDEO_START, start), 0);
  push(fullSet(1, true));
  ASSERT_TRUE(waitForAcks(1));
  // After the stop the set is still assembled and queued, but the agent is
  // no longer sent an acknowledgement for it.
  ASSERT_EQ(command(FrameType::VIDEO_STOP, {}), 0);
  push(fullSet(2, true));
  // The keepalive serves as a marker. Frames on one connection arrive in order, so once the agent
  // has this one, an acknowledgement for set 2 sent before it would have arrived too. That proves
  // its absence without a fixed pause.
  uint32_t seq = 0;
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::KEEPALIVE), nullptr, 0, &seq), 0);
  ASSERT_TRUE(agent.waitFor(
      [seq](const std::vector<ScriptedAgent::Frame> &frames) {
        return !frames.empty() && frames.back().sequence == seq;
      },
      3000));
  EXPECT_EQ(acks(), std::vector<uint32_t>{1});
  orvex_roziraz_frame_set fs{};
  // Stopping affects only the acknowledgements: both sets are in the queue, in order, and can be
  // read without waiting.
  for (uint32_t want : {1u, 2u}) {
    ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 0), 0);
    EXPECT_EQ(fs.frame_id, want);
    orvex_roziraz_frame_set_release(&fs);
  }
}

TEST_F(AssemblerTest, CaptureStartEmptiesTheQueues) {
  push(fullSet(3, true));
  push({{T(FrameType::IMU_SAMPLE), imuSample(1)}});
  // A partial set too: after the reset its id is new again.
  pushChunks({chunk(0, 4, 4, 0, Bytes(4, 0), 1)});
  Bytes status(20, 0);
  status[0] = 1;
  status[1] = 4;
  // The start below touches video and IMU, so an answer is scripted for each before it is called.
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), status);
  Bytes imu(12, 0);
  imu[0] = 1;
  imu[1] = 1;
  agent.reply(T(FrameType::IMU_START), T(FrameType::IMU_STATUS), imu);
  const orvex_roziraz_capture_config cfg{30, 800, 1};
  ASSERT_EQ(orvex_roziraz_start(client, &cfg), 0);
  orvex_roziraz_frame_set fs{};
  // Timeout 0 shows that the queues are already empty when the start call returns, not some time
  // later.
  EXPECT_EQ(orvex_roziraz_read_frame_set(client, &fs, 0), ORVEX_ROZIRAZ_ETIMEOUT);
  orvex_roziraz_imu_sample s{};
  EXPECT_EQ(orvex_roziraz_read_imu(client, &s, 0), ORVEX_ROZIRAZ_ETIMEOUT);
  // Without the reset, id 1 would be stale after set 3 and dropped, as happens to frame 9 after
  // set 11 in the first test.
  push(fullSet(1, true));  // older than the sets before the reset, accepted
  ASSERT_EQ(orvex_roziraz_read_frame_set(client, &fs, 3000), 0);
  expectFullSet(fs, 1);
  orvex_roziraz_frame_set_release(&fs);
}

}  // namespace
}  // namespace orvex::test
