// The video delivery's parts on a bare runtime and a socket pair: the chunk
// cuts and flags of RAW8 and profile images, the acknowledgement window in
// both modes, the profile item checks, the post-send audit and the evidence
// files of a corrupted copy.
#include "core/streams/video_delivery.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/raw_chunk.h"
#include "core/runtime/runtime.h"
#include "core/streams/video_stop.h"
#include "orvex/common/le.hpp"
#include "orvex/records/ovg1_header.hpp"
#include "support/agent_delivery_runtime.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace le = orvex::le;
using orvex::test::HostFrame;
using orvex::test::ScopedEnv;

// A runtime with only what the delivery needs.
struct BareRuntime {
  BareRuntime() : rt(std::make_unique<agent_runtime>()) {
    orvex::test::delivery_runtime_init(rt.get());
  }
  ~BareRuntime() {
    // An item handed to the audit may still be unchecked when a case ends, so the four cameras are
    // settled before the buffers and the runtime itself go away.
    for (uint32_t cam = 0; cam < 4; cam++) (void)check_profile_audit(rt.get(), cam, true);
    for (auto &b : rt->camera_buffer) std::free(b);
    std::free(rt->prefetch_buffer);
    std::free(rt->stream_buffer);
  }
  std::unique_ptr<agent_runtime> rt;
};

// A socket pair whose host end is read on a thread into frames.
struct HostPair {
  HostPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The thread captures this, so the object must stay where it was built. The frames have no
    // lock: the reader alone touches them until finish has joined it.
    reader = std::thread([this] {
      HostFrame f;
      while (orvex::test::read_host_frame(fds[1], &f)) frames.push_back(f);
    });
  }
  // Closes the agent end and returns everything the host read.
  std::vector<HostFrame> finish() {
    // Closing the agent end gives the reader end-of-file, which ends its loop and lets the join
    // return. The destructor calls this again; the -1 and the joinable test make the second call
    // do nothing.
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
    if (reader.joinable()) reader.join();
    return frames;
  }
  ~HostPair() {
    finish();
    // The host end is closed only after the reader has been joined, so the descriptor is never
    // closed under a running read.
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
  std::thread reader;
  std::vector<HostFrame> frames;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The term i * 31 alone repeats every 256 bytes; adding i >> 11 shifts each 2048-byte block by
  // one, so a chunk taken from the wrong offset shows up. With seed 3, byte 0 is 3 and byte 2048
  // is 4.
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 11));
  return v;
}

// A GPU RAW12 item: header version 1 or 2 and `payload` bytes.
std::vector<uint8_t> ovg1_item(uint8_t version, size_t payload) {
  orvex::records::Ovg1Header h;
  h.version = version;
  h.header_bytes = static_cast<uint8_t>(version == 2 ? 80 : 64);
  const std::vector<uint8_t> body = pattern(payload, 7);
  h.payload_bytes = static_cast<uint32_t>(payload);
  h.payload_crc = orvex_raw_crc32(body.data(), body.size());
  std::vector<uint8_t> item(h.size() + payload);
  // The header is encoded once the body's length and CRC are in it. The cases below read that
  // payload CRC back from offset 48.
  orvex::records::encode(h, item.data());
  std::memcpy(item.data() + h.size(), body.data(), payload);
  return item;
}

TEST(VideoChunks, ImagesAreCutIntoChunksWithTheirFlags) {
  struct Case {
    const char *name;
    bool profile;
    uint32_t size;
    std::vector<uint32_t> lengths;
    std::vector<uint16_t> flags;
  };
  // Flag bit 1 marks the first chunk, 2 the last and 4 profile delivery. 700000 bytes leave 700000
  // - 2 * 245660 = 208680 for the third chunk, flagged 4 | 2 = 6; an image that fits one RAW8
  // chunk is both first and last, hence 3, and a single byte more needs a second chunk.
  const Case cases[] = {
      {"profile 700000", true, 700000, {245660, 245660, 208680}, {5, 4, 6}},
      {"RAW8 65536", false, 65536, {65536}, {3}},
      {"RAW8 65537", false, 65537, {65536, 1}, {1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BareRuntime b;
    agent_runtime *rt = b.rt.get();
    // The path and the frame limit are chosen before the buffers are made, because the buffer
    // set-up depends on them.
    rt->streams.profile_path_selected.store(c.profile ? 1 : 0);
    if (c.profile) rt->video_max_frame = 26214400;
    ASSERT_EQ(ensure_video_frame_buffer(rt), 0);
    const std::vector<uint8_t> image = pattern(c.size, 3);
    profile_stream_item item{};
    item.frame.camera = 2;
    item.frame.width = 5120;
    item.frame.height = 3072;
    HostPair host;
    uint64_t bytes = 0;
    uint32_t chunks = 0;
    // With an item the chunk headers carry the item's geometry, 5120 x 3072; with a null item they
    // carry 1280 x 1024.
    ASSERT_EQ(send_video_jpeg_fd(host.fds[0], rt, 2, 77, 123456, image.data(), c.size, &bytes, &chunks,
                                 c.profile ? &item : nullptr, c.profile ? 3u : 2u, 0),
              0);
    EXPECT_EQ(bytes, c.size);
    EXPECT_EQ(chunks, c.lengths.size());
    const std::vector<HostFrame> frames = host.finish();
    ASSERT_EQ(frames.size(), c.lengths.size());
    uint32_t offset = 0;
    for (size_t i = 0; i < frames.size(); i++) {
      const std::vector<uint8_t> &p = frames[i].payload;
      EXPECT_EQ(frames[i].type, 139);
      EXPECT_EQ(frames[i].sequence, 0u);
      EXPECT_EQ(frames[i].flags, 0u);
      // Each chunk is a 36-byte header followed by its image bytes, so the 65536-byte case gives a
      // payload of 65572. This is an ASSERT because the checks below index into the payload and
      // would read past a short one.
      ASSERT_EQ(p.size(), 36 + c.lengths[i]);
      EXPECT_EQ(p[0], 2);
      EXPECT_EQ(p[1], c.profile ? 3 : 2);
      EXPECT_EQ(le::load16(&p[2]), c.flags[i]);
      EXPECT_EQ(le::load32(&p[4]), c.profile ? 5120u : 1280u);
      EXPECT_EQ(le::load32(&p[8]), c.profile ? 3072u : 1024u);
      EXPECT_EQ(le::load32(&p[12]), 77u);
      EXPECT_EQ(le::load32(&p[16]), c.size);
      EXPECT_EQ(le::load32(&p[20]), offset);
      EXPECT_EQ(le::load32(&p[24]), c.lengths[i]);
      EXPECT_EQ(le::load64(&p[28]), 123456u);
      EXPECT_EQ(std::memcmp(&p[36], image.data() + offset, c.lengths[i]), 0);
      // The offset in a chunk header counts image bytes only, without the 36 header bytes, so it
      // grows by the chunk lengths: 0, 245660, 491320 in the profile case.
      offset += c.lengths[i];
    }
  }
}

TEST(VideoChunks, RollingOutputProducesTheSameChunks) {
  ScopedEnv env;
  // Set before the runtime is built, so that the choice holds for its set-up, its buffers and the
  // send alike.
  env.set("ORVEX_USB_ROLLING_OUTPUT", "1");
  BareRuntime b;
  agent_runtime *rt = b.rt.get();
  rt->streams.profile_path_selected.store(1);
  rt->video_max_frame = 26214400;
  ASSERT_EQ(ensure_video_frame_buffer(rt), 0);
  const std::vector<uint8_t> image = pattern(1000000, 9);
  profile_stream_item item{};
  item.frame.width = 5120;
  item.frame.height = 3072;
  HostPair host;
  ASSERT_EQ(send_video_jpeg_fd(host.fds[0], rt, 0, 5, 0, image.data(), 1000000, nullptr, nullptr, &item, 3, 0), 0);
  const std::vector<HostFrame> frames = host.finish();
  ASSERT_EQ(frames.size(), 5u);  // 4 x 245660 + 17360
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < frames.size(); i++) {
    const uint16_t flags = le::load16(&frames[i].payload[2]);
    // The five chunks are expected to carry 5, 4, 4, 4, 6, the same scheme as in the table above.
    EXPECT_EQ(flags, 4 | (i == 0 ? 1 : 0) | (i + 1 == frames.size() ? 2 : 0));
    joined.insert(joined.end(), frames[i].payload.begin() + 36, frames[i].payload.end());
  }
  EXPECT_EQ(joined, image);
}

TEST(VideoChunks, AnImageAboveTheLargestFrameIsRefused) {
  BareRuntime b;
  ASSERT_EQ(ensure_video_frame_buffer(b.rt.get()), 0);
  // The buffer holds 16 bytes while the call claims 4194305, one above 4 MiB, so the refusal has
  // to come from the size alone, before any image byte is read.
  const std::vector<uint8_t> image(16);
  HostPair host;
  EXPECT_EQ(send_video_jpeg_fd(host.fds[0], b.rt.get(), 0, 1, 0, image.data(), (4u << 20) + 1, nullptr, nullptr,
                               nullptr, 2, 0),
            -1);
  // Nothing may reach the host, not even a first chunk: a refused image must not leave a half-sent
  // one on the stream.
  EXPECT_TRUE(host.finish().empty());
}

TEST(VideoBuffers, ProfileBuffersNeedTheFourAuditSlots) {
  BareRuntime b;
  b.rt->streams.profile_path_selected.store(1);
  b.rt->video_max_frame = 1 << 20;
  // One unusable slot out of four is enough to make the profile set-up fail.
  pthread_mutex_destroy(&b.rt->audit[3].mutex);
  b.rt->audit[3].ready = 0;
  errno = 0;
  EXPECT_EQ(ensure_video_frame_buffer(b.rt.get()), -1);
  EXPECT_EQ(errno, EIO);
  // The same runtime then succeeds off the profile path, which shows that the audit slots matter
  // to that path alone and that the failed attempt did not spoil a later one.
  b.rt->streams.profile_path_selected.store(0);
  EXPECT_EQ(ensure_video_frame_buffer(b.rt.get()), 0);
  for (auto *buffer : b.rt->camera_buffer) {
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
  }
}

TEST(VideoAckWindow, TheWindowVariableIsAWholeNumberFrom1To64) {
  // Text out of range, empty or with trailing characters gives the default of 4 and is not clamped
  // or cut: 65 does not become 64, and 12x does not become 12.
  const std::pair<const char *, int32_t> cases[] = {
      {"0", 4}, {"65", 4}, {"x", 4}, {"", 4}, {"12x", 4}, {"-3", 4}, {"64", 64}, {"1", 1}, {"9", 9}};
  for (const auto &[text, window] : cases) {
    ScopedEnv env;
    env.set("ORVEX_VIDEO_ACK_WINDOW", text);
    EXPECT_EQ(video_ack_window(), window) << '"' << text << '"';
  }
  ScopedEnv env;
  env.unset("ORVEX_VIDEO_ACK_WINDOW");
  EXPECT_EQ(video_ack_window(), 4);
}

TEST(VideoAckWindow, CreditModeRefillsOnAnyAcknowledgement) {
  ScopedEnv env;
  env.set("ORVEX_VIDEO_ACK_WINDOW", "6");
  BareRuntime b;
  stream_state &st = b.rt->streams;
  b.rt->video_streaming.store(1);
  st.ack_credits.store(0);
  accept_video_ack(b.rt.get(), 12345);  // the id is not compared
  // The credits go from 0 to the full window of 6 for one acknowledgement, not up by one.
  EXPECT_EQ(st.ack_credits.load(), 6);
  EXPECT_GT(st.delivery_progress_ms.load(), 0);
  EXPECT_GT(st.ack_stall_deadline_us.load(), 0);
}

TEST(VideoAckWindow, ThumbnailModeMovesOnlyWithinTheSentIds) {
  BareRuntime b;
  stream_state &st = b.rt->streams;
  b.rt->video_streaming.store(1);
  st.profile_thumbnail = 1;
  // Four ids are outstanding, 101 to 104, so the window is full. An id counts when its distance
  // from the last acknowledged one, taken modulo 2^32, is at least 1 and no more than the distance
  // to the last sent: 105 gives 5 against 4, and 100 gives 0.
  st.thumbnail_sent_id.store(104);
  st.thumbnail_acked_id.store(100);
  st.ack_credits.store(0);
  accept_video_ack(b.rt.get(), 105);  // never sent
  EXPECT_EQ(st.thumbnail_acked_id.load(), 100u);
  accept_video_ack(b.rt.get(), 100);  // already acknowledged
  EXPECT_EQ(st.thumbnail_acked_id.load(), 100u);
  accept_video_ack(b.rt.get(), 102);
  EXPECT_EQ(st.thumbnail_acked_id.load(), 102u);
  // After 102, the ids 103 and 104 are still outstanding, which leaves two places in the window of
  // four.
  EXPECT_EQ(st.ack_credits.load(), 2);
  EXPECT_GT(st.delivery_progress_ms.load(), 0);  // the window had been full
  accept_video_ack(b.rt.get(), 101);  // behind: beyond the sent ids modulo 2^32
  EXPECT_EQ(st.thumbnail_acked_id.load(), 102u);
  // More than four outstanding: ignored.
  st.thumbnail_sent_id.store(110);
  // 105 lies among the sent ids, but 110 - 102 = 8 are outstanding, more than the window allows,
  // so the state is not believed and nothing moves.
  accept_video_ack(b.rt.get(), 105);
  EXPECT_EQ(st.thumbnail_acked_id.load(), 102u);
  // Not streaming: ignored.
  st.thumbnail_sent_id.store(104);
  b.rt->video_streaming.store(0);
  // 104 would be accepted while streaming, so only the cleared flag can be what stops it.
  accept_video_ack(b.rt.get(), 104);
  EXPECT_EQ(st.thumbnail_acked_id.load(), 102u);
}

TEST(ProfileIntegrity, GpuRaw12ItemsAreCheckedAgainstTheirHeader) {
  struct Case {
    const char *name;
    uint8_t version;
    int offset;  // byte to change, -1 none
    uint8_t value;
    bool reseal;  // recompute the version-2 header CRC after the change
    int expected;
  };
  const Case cases[] = {
      {"version 1", 1, -1, 0, false, 0},
      {"version 2", 2, -1, 0, false, 0},
      {"v2 word at 68 not zero, CRCs right", 2, 68, 1, true, -1},
      {"v2 header CRC wrong", 2, 10, 1, false, -1},
      {"v2 tag without association 4", 2, 64, 1, true, -1},
      {"payload bit flipped", 1, 100, 0x5A, false, -1},
      {"header size byte wrong", 1, 5, 80, false, -1},
      {"version 3", 1, 4, 3, false, -1},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> item = ovg1_item(c.version, 4000);
    // The value is a mask, not the new byte: in the header size case 64 ^ 80 stores 16. Offset 100
    // in a version 1 item lies 36 bytes into the payload, after the 64-byte header.
    if (c.offset >= 0) item[c.offset] ^= c.value;
    // The version 2 header CRC covers bytes 0 to 75 and is stored at 76. Without resealing, that
    // CRC would already reject the item and the field rule under test would not be what decided.
    if (c.reseal) le::store32(&item[76], orvex_raw_crc32(item.data(), 76));
    uint32_t crc = 0;
    EXPECT_EQ(orvex_profile_delivery_integrity(item.data(), item.size(), &crc), c.expected) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(crc, le::load32(&item[48])) << c.name;
    }
  }
}

TEST(ProfileIntegrity, TheCheckBeforeSendComparesThePrefetchedCrc) {
  std::vector<uint8_t> item = ovg1_item(2, 1000);
  profile_stream_item desc{};
  const uint32_t crc = le::load32(&item[48]);
  EXPECT_EQ(profile_item_check_before_send(&desc, 4, 0, 1, item.data(), item.size(), crc), 0);
  errno = 0;
  // The item itself is intact here; only the CRC remembered from the prefetch differs, by one bit.
  EXPECT_EQ(profile_item_check_before_send(&desc, 4, 0, 1, item.data(), item.size(), crc ^ 1), -1);
  EXPECT_EQ(errno, EBADMSG);
  // Other kinds are not checked here.
  EXPECT_EQ(profile_item_check_before_send(&desc, 3, 0, 1, item.data(), 10, 0), 0);
}

TEST(ProfileAudit, ABadItemFailsItsAuditAndRefusesFurtherSets) {
  BareRuntime b;
  agent_runtime *rt = b.rt.get();
  // While the video streams, the send step only hands the item to the audit and returns 0, even
  // for a bad one; the verdict comes from check_profile_audit.
  rt->video_streaming.store(1);
  std::vector<uint8_t> good = ovg1_item(2, 5000);
  const uint32_t crc = le::load32(&good[48]);
  ASSERT_EQ(profile_item_after_send(rt, 1, 10, good.data(), static_cast<uint32_t>(good.size()), crc, ""), 0);
  EXPECT_EQ(check_profile_audit(rt, 1, true), 0);
  EXPECT_EQ(rt->audit[1].verified, 1u);
  EXPECT_EQ(rt->profile_audit_failed.load(), 0);

  std::vector<uint8_t> bad = good;
  // Byte 200 is in the payload, past the 80-byte header, so the header still agrees with the
  // expected CRC and only the payload bytes do not.
  bad[200] ^= 1;  // the bytes written were not the bytes checked
  ASSERT_EQ(profile_item_after_send(rt, 1, 11, bad.data(), static_cast<uint32_t>(bad.size()), crc, ""), 0);
  EXPECT_EQ(check_profile_audit(rt, 1, true), -EBADMSG);
  EXPECT_EQ(rt->audit[1].failed, 1u);
  EXPECT_EQ(rt->profile_audit_failed.load(), 1);

  // The last items of a stop are checked at once.
  rt->profile_audit_failed.store(0);
  // With streaming off there is no later step to collect a verdict, so the send step itself
  // returns it. The failure flag was cleared first so that the 1 at the end comes from this path.
  rt->video_streaming.store(0);
  EXPECT_EQ(profile_item_after_send(rt, 2, 12, good.data(), static_cast<uint32_t>(good.size()), crc, ""), 0);
  errno = 0;
  EXPECT_EQ(profile_item_after_send(rt, 2, 13, bad.data(), static_cast<uint32_t>(bad.size()), crc, ""), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(rt->profile_audit_failed.load(), 1);
}

TEST(ProfileAudit, TheEvidenceFilesAreNewPrivateFilesOnly) {
  orvex::test::TempDir dir("orvex-video-evidence");
  const std::string victim = dir.str() + "/victim";
  { std::ofstream(victim) << "keep"; }
  // A link already sits under one of the evidence names. Writing through it would overwrite the
  // file it points to, so that name has to be left alone while the other file is still written.
  ASSERT_EQ(symlink(victim.c_str(), (dir.str() + "/encoded-source.bin").c_str()), 0);
  ScopedEnv env;
  env.set("ORVEX_PROFILE_BAD_CARRIER_DIR", dir.str());
  std::vector<uint8_t> source = ovg1_item(2, 3000);
  std::vector<uint8_t> copy = source;
  copy[500] ^= 0xFF;
  profile_prefetch_integrity_evidence(source.data(), copy.data(), copy.size(), 1, 9, 0);
  struct stat st {};
  // lstat reports a link as a link, where stat would follow it and describe its target.
  ASSERT_EQ(lstat((dir.str() + "/encoded-snapshot.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), copy.size());
  ASSERT_EQ(lstat((dir.str() + "/encoded-source.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::ifstream in(victim);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");

  // A relative directory is never used.
  orvex::test::TempDir other("orvex-video-evidence");
  // The working directory becomes an empty temporary one, so a file written through the relative
  // path would be found there.
  ASSERT_EQ(chdir(other.str().c_str()), 0);
  env.set("ORVEX_PROFILE_BAD_CARRIER_DIR", ".");
  profile_prefetch_integrity_evidence(source.data(), copy.data(), copy.size(), 1, 9, 0);
  EXPECT_NE(lstat((other.str() + "/encoded-snapshot.bin").c_str(), &st), 0);
  // The working directory belongs to the whole process, so it is moved out of the temporary
  // directory before later cases run.
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
