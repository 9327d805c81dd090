// Host frame writer and reader against each other and against raw bytes.
#include "orvex/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "orvex/frame.hpp"

namespace {

// Owns both ends of a connected stream; -1 marks an end that is not open. A test that closes an
// end itself must set it to -1, or the destructor would close that number again, possibly after it
// was reused.
struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// Builds the 18-byte header: magic at 0, version 1 at 6, type at 7, sequence at 10 and length at
// 14, with the flags at 8 and 9 left zero. No payload is added, so a test can announce more than
// it sends.
std::vector<uint8_t> header(uint8_t type, uint32_t seq, uint32_t len) {
  std::vector<uint8_t> h(18);
  std::memcpy(h.data(), "ZELTAN", 6);
  h[6] = 1;
  h[7] = type;
  orvex_wire_write_le32(h.data() + 10, seq);
  orvex_wire_write_le32(h.data() + 14, len);
  return h;
}

void write_raw(int fd, const std::vector<uint8_t> &bytes) {
  // A fatal failure here leaves only this helper, not the calling test.
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(SdkWire, LittleEndianHelpersOnOddAddresses) {
  // The alignment makes buf + 1, + 3 and + 5 certain to be misaligned for the types stored there.
  alignas(8) uint8_t buf[16] = {};
  // The eight bytes land in 1 to 8, lowest first: 0x08 at 1 and 0x01 at 8.
  orvex_wire_write_le64(buf + 1, 0x0102030405060708ull);
  EXPECT_EQ(buf[1], 0x08);
  EXPECT_EQ(buf[8], 0x01);
  EXPECT_EQ(orvex_wire_read_le64(buf + 1), 0x0102030405060708ull);
  // This overwrites part of the previous value, which is fine because each value is read back
  // before the next write.
  orvex_wire_write_le32(buf + 3, 0xA1B2C3D4u);
  EXPECT_EQ(buf[3], 0xD4);
  EXPECT_EQ(orvex_wire_read_le32(buf + 3), 0xA1B2C3D4u);
  orvex_wire_write_le16(buf + 5, 0xBEEF);
  EXPECT_EQ(buf[5], 0xEF);
  EXPECT_EQ(orvex_wire_read_le16(buf + 5), 0xBEEF);
}

TEST(SdkWire, ZeroLengthFrameIsEighteenBytesAndReadsWithNullPayload) {
  SocketPair sp;
  ASSERT_EQ(orvex_wire_send_frame(sp.a, 12, 77, nullptr, 0), 0);
  uint8_t raw[32];
  // The buffer is larger than the frame, so surplus bytes would show up as a count above 18.
  ASSERT_EQ(recv(sp.b, raw, sizeof raw, MSG_DONTWAIT), 18);
  EXPECT_EQ(std::memcmp(raw, header(12, 77, 0).data(), 18), 0);

  ASSERT_EQ(orvex_wire_send_frame(sp.a, 131, 5, nullptr, 0), 0);
  std::atomic<int> stop{0};
  orvex_wire_frame f{};
  ASSERT_EQ(orvex_wire_read_frame(sp.b, &stop, &f), 0);
  EXPECT_EQ(f.type, 131);
  EXPECT_EQ(f.sequence, 5u);
  EXPECT_EQ(f.length, 0u);
  // A zero-length frame has no payload memory, so callers must check the length before using the
  // pointer.
  EXPECT_EQ(f.payload, nullptr);
  orvex_wire_frame_release(&f);
  // Releasing a null record is allowed and does nothing visible.
  orvex_wire_frame_release(nullptr);
}

TEST(SdkWire, WriterRejectsOversizeAndNullPayloadWithoutWriting) {
  SocketPair sp;
  // The buffer really has the extra byte, so only the length can be the reason for refusal.
  std::vector<uint8_t> big(orvex::wire::kMaxPayload + 1);
  // Successful calls need not clear errno, so it is reset before each call whose error is checked.
  errno = 0;
  EXPECT_EQ(orvex_wire_send_frame(sp.a, 139, 1, big.data(), orvex::wire::kMaxPayload + 1), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // A null payload is legal only with length 0, as in the test before; four bytes from null are
  // not.
  EXPECT_EQ(orvex_wire_send_frame(sp.a, 139, 1, nullptr, 4), -1);
  EXPECT_EQ(errno, EINVAL);
  uint8_t b;
  // EAGAIN on the open connection shows that not even a header went out before the refusal.
  EXPECT_EQ(recv(sp.b, &b, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(SdkWire, ReaderRefusesBadHeaders) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    int err;
  };
  std::vector<Case> cases;
  auto v2 = header(1, 1, 0);
  v2[6] = 2;
  cases.push_back({"version 2", v2, EPROTO});
  // Flips one bit in each magic byte in turn; 0x20 turns 'Z' into 'z', so a comparison that
  // ignores case would be caught too.
  for (int i = 0; i < 6; ++i) {
    auto m = header(1, 1, 0);
    m[i] ^= 0x20;
    cases.push_back({"magic byte", m, EPROTO});
  }
  // Only the header is sent. The length must be refused from it alone, because the reader would
  // otherwise wait for a payload that never comes.
  cases.push_back({"length 8388609", header(139, 1, orvex::wire::kMaxPayload + 1), EMSGSIZE});
  for (const auto &c : cases) {
    SocketPair sp;
    write_raw(sp.a, c.bytes);
    std::atomic<int> stop{0};
    orvex_wire_frame f{};
    // A non-zero start value makes it visible that a failed read clears the record.
    f.length = 99;
    errno = 0;
    EXPECT_EQ(orvex_wire_read_frame(sp.b, &stop, &f), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    EXPECT_EQ(f.length, 0u) << c.what;
    EXPECT_EQ(f.payload, nullptr) << c.what;
  }
}

TEST(SdkWire, ReaderPassesFlagsUpAndRefusesNullArguments) {
  SocketPair sp;
  auto h = header(132, 9, 3);
  // The flags 0x1234 are stored little-endian at bytes 8 and 9; the reader hands them to the
  // caller instead of refusing unknown bits.
  h[8] = 0x34;
  h[9] = 0x12;
  h.insert(h.end(), {1, 2, 3});
  write_raw(sp.a, h);
  std::atomic<int> stop{0};
  orvex_wire_frame f{};
  ASSERT_EQ(orvex_wire_read_frame(sp.b, &stop, &f), 0);
  EXPECT_EQ(f.flags, 0x1234);
  ASSERT_EQ(f.length, 3u);
  EXPECT_EQ(f.payload[2], 3);
  orvex_wire_frame_release(&f);
  // Release also clears the pointer, so the record does not keep a stale address.
  EXPECT_EQ(f.payload, nullptr);

  errno = 0;
  // The stream is empty by now, so bad arguments must be refused before any wait for data.
  EXPECT_EQ(orvex_wire_read_frame(sp.b, nullptr, &f), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(orvex_wire_read_frame(sp.b, &stop, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SdkWire, PeerClosedDuringPayloadIsConnectionResetAndRecordZeroed) {
  SocketPair sp;
  // The header announces 100 bytes but only 10 follow.
  auto h = header(139, 4, 100);
  h.insert(h.end(), 10, 0xAA);
  write_raw(sp.a, h);
  // Data already sent stays readable after the close, so the reader gets the header and 10 bytes
  // before it meets the end.
  close(sp.a);
  sp.a = -1;
  std::atomic<int> stop{0};
  orvex_wire_frame f{};
  errno = 0;
  EXPECT_EQ(orvex_wire_read_frame(sp.b, &stop, &f), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // The header had been read in full, yet the caller sees none of it after the failure.
  EXPECT_EQ(f.type, 0);
  EXPECT_EQ(f.payload, nullptr);
}

// Bytes that come one at a time, with pauses: the reader reads what is
// there and waits for the rest, for the header and for the payload.
TEST(SdkWire, ReaderAssemblesAFrameThatTricklesIn) {
  SocketPair sp;
  auto bytes = header(140, 21, 5);
  for (uint8_t b : {1, 2, 3, 4, 5}) bytes.push_back(b);
  // 18 header bytes and 5 payload bytes, each written on its own, make the reader resume in both
  // parts.
  std::thread writer([&] {
    for (uint8_t b : bytes) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (write(sp.a, &b, 1) != 1) return;
    }
  });
  std::atomic<int> stop{0};
  orvex_wire_frame f{};
  ASSERT_EQ(orvex_wire_read_frame(sp.b, &stop, &f), 0);
  writer.join();
  EXPECT_EQ(f.type, 140);
  EXPECT_EQ(f.sequence, 21u);
  ASSERT_EQ(f.length, 5u);
  EXPECT_EQ(std::memcmp(f.payload, "\x01\x02\x03\x04\x05", 5), 0);
  orvex_wire_frame_release(&f);
}

// A frame far larger than the socket buffer: the gathered send takes part,
// the rest follows under the same deadline, and the bytes arrive in order.
TEST(SdkWire, WriterFinishesAFrameTheSocketTookOnlyInPart) {
  SocketPair sp;
  std::vector<uint8_t> payload(3 * 1024 * 1024 + 7);
  // i * 7 alone repeats every 256 bytes; adding i >> 12 changes the pattern from one 4 KiB block
  // to the next, so a swapped block is noticed.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  std::atomic<int> stop{0};
  orvex_wire_frame f{};
  // The starting value -2 is neither success nor failure, so a result that was never stored cannot
  // pass.
  int read_rc = -2;
  // The reader has to run alongside the sender, since the frame does not fit in the socket buffer.
  std::thread reader([&] { read_rc = orvex_wire_read_frame(sp.b, &stop, &f); });
  EXPECT_EQ(orvex_wire_send_frame_timeout(sp.a, 139, 3, payload.data(),
                                          static_cast<uint32_t>(payload.size()), 20000),
            0);
  // Joining first makes read_rc and f visible here without a lock.
  reader.join();
  ASSERT_EQ(read_rc, 0);
  ASSERT_EQ(f.length, payload.size());
  EXPECT_EQ(std::memcmp(f.payload, payload.data(), payload.size()), 0);
  orvex_wire_frame_release(&f);
}

TEST(SdkWire, StopFlagEndsAWaitForASilentPeerWithinASecond) {
  SocketPair sp;
  std::atomic<int> stop{0};
  orvex_wire_frame f{};
  int rc = 0;
  int err = 0;
  std::chrono::steady_clock::time_point stopped_at;
  std::thread reader([&] {
    rc = orvex_wire_read_frame(sp.b, &stop, &f);
    // errno belongs to each thread, so it must be saved inside the reader.
    err = errno;
  });
  // Gives the reader time to be waiting before the flag is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stopped_at = std::chrono::steady_clock::now();
  stop.store(1);
  reader.join();
  auto waited = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECANCELED);
  // The limit allows the one second of the test's name plus half a second for scheduling.
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

TEST(SdkWire, WriterToStalledPeerTimesOutAfterItsDeadline) {
  SocketPair sp;
  // The largest legal payload: it passes the size check but cannot fit in the socket buffer, and
  // nobody reads.
  std::vector<uint8_t> payload(orvex::wire::kMaxPayload, 0x5A);
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(orvex_wire_send_frame_timeout(sp.a, 139, 1, payload.data(),
                                          static_cast<uint32_t>(payload.size()), 200),
            -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  auto took = std::chrono::steady_clock::now() - t0;
  // Ten milliseconds of tolerance below the 200 asked for; the upper bound shows that the wait
  // does end.
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST(SdkWire, DefaultWriterDeadlineIsThreeSeconds) {
  SocketPair sp;
  std::vector<uint8_t> payload(orvex::wire::kMaxPayload, 0x11);
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  // The call without a timeout argument must behave like one with 3000 ms.
  EXPECT_EQ(orvex_wire_send_frame(sp.a, 139, 1, payload.data(),
                                  static_cast<uint32_t>(payload.size())),
            -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(2990));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
}

TEST(SdkWire, WriterWithoutDeadlineWaitsForASlowReader) {
  SocketPair sp;
  std::vector<uint8_t> payload(2 * 1024 * 1024);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  std::atomic<int> stop{0};
  orvex_wire_frame f{};
  int rc = -2;
  std::thread reader([&] {
    // Start reading only well after the socket buffer has filled.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rc = orvex_wire_read_frame(sp.b, &stop, &f);
  });
  // The value 0xFFFFFFFF means no deadline, so the 300 ms pause of the reader must not end the
  // send.
  EXPECT_EQ(orvex_wire_send_frame_timeout(sp.a, 139, 2, payload.data(),
                                          static_cast<uint32_t>(payload.size()), 0xFFFFFFFFu),
            0);
  reader.join();
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(f.length, payload.size());
  EXPECT_EQ(std::memcmp(f.payload, payload.data(), payload.size()), 0);
  orvex_wire_frame_release(&f);
}

TEST(SdkWire, ClosedPeerFailsWithoutSigpipe) {
  SocketPair sp;
  close(sp.b);
  sp.b = -1;
  uint8_t p[4] = {1, 2, 3, 4};
  errno = 0;
  // A SIGPIPE would kill the test program here.
  EXPECT_EQ(orvex_wire_send_frame(sp.a, 131, 1, p, 4), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(SdkFrameTypeName, NamedAndUnnamedTypes) {
  using orvex::FrameType;
  EXPECT_EQ(orvex::frameTypeName(FrameType::PONG), "PONG");
  EXPECT_EQ(orvex::frameTypeName(FrameType::ERROR), "ERROR");
  EXPECT_EQ(orvex::frameTypeName(FrameType::KEEPALIVE), "KEEPALIVE");
  EXPECT_EQ(orvex::frameTypeName(FrameType::CAMERA_CONTROL_IDLE_RESPONSE),
            "CAMERA_CONTROL_IDLE_RESPONSE");
  // Numbers without a name of their own, including gaps between named ones, fall back to "FRAME".
  for (int t : {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 27, 32, 39, 50, 51, 68, 70, 78, 83,
                128, 134, 187, 189, 195, 198, 254}) {
    EXPECT_EQ(orvex::frameTypeName(static_cast<FrameType>(t)), "FRAME") << t;
  }
  int named = 0;
  // Counts over the whole range of the one-byte type field. Naming another type changes the total
  // of 68, and its number must leave the list above if it is there.
  for (int t = 0; t < 256; ++t) {
    if (orvex::frameTypeName(static_cast<FrameType>(t)) != "FRAME") ++named;
  }
  EXPECT_EQ(named, 68);
}

}  // namespace

namespace {

// Frames of the lengths given, each payload byte (i + seq) & 0xFF, as one
// stream of bytes.
std::vector<uint8_t> frames_bytes(const std::vector<uint32_t> &lengths) {
  std::vector<uint8_t> out;
  for (size_t n = 0; n < lengths.size(); ++n) {
    // Sequences start at 1. The payload pattern depends on them: frame 3 begins 3, 4, 5, so bytes
    // from a neighbouring frame do not match.
    const auto seq = static_cast<uint32_t>(n + 1);
    auto h = header(139, seq, lengths[n]);
    out.insert(out.end(), h.begin(), h.end());
    for (uint32_t i = 0; i < lengths[n]; ++i) out.push_back(static_cast<uint8_t>(i + seq));
  }
  return out;
}

// The buffered reader with a 100-byte buffer: frames that arrive together,
// frames cut across its refills (and moved to its front), a zero-length
// frame, and payloads larger than the buffer (the part already received
// followed by the rest), all whole and in order from a stream written in
// uneven pieces.
TEST(SdkWireReader, HandsOutEveryFrameWholeAcrossRefillsAndLargePayloads) {
  // With the 18-byte header, 82 makes a frame of exactly 100 bytes, the buffer size; 1000, 250 and
  // 4096 go well beyond it, and small frames follow each to show that the stream is still in step.
  const std::vector<uint32_t> lengths = {5, 0, 40, 82, 60, 1000, 3, 250, 7, 7, 7, 4096, 1};
  const auto bytes = frames_bytes(lengths);
  SocketPair sp;
  std::thread writer([&] {
    size_t at = 0, piece = 1;
    while (at < bytes.size()) {
      const size_t n = std::min(piece, bytes.size() - at);
      if (write(sp.a, bytes.data() + at, n) != static_cast<ssize_t>(n)) return;
      at += n;
      // The pieces run 1, 4, 13, 40, 24, 73 and so on, never above 97, so the cuts fall in headers
      // as well as payloads.
      piece = piece * 3 % 97 + 1;
      std::this_thread::yield();
    }
  });
  orvex_wire_reader r{};
  ASSERT_EQ(orvex_wire_reader_init(&r, 100), 0);
  std::atomic<int> stop{0};
  for (size_t n = 0; n < lengths.size(); ++n) {
    orvex_wire_frame f{};
    ASSERT_EQ(orvex_wire_reader_next(&r, sp.b, &stop, &f), 0) << n;
    EXPECT_EQ(f.type, 139);
    EXPECT_EQ(f.sequence, n + 1);
    ASSERT_EQ(f.length, lengths[n]);
    // The pointer is null exactly when the length is zero.
    EXPECT_EQ(f.payload == nullptr, lengths[n] == 0);
    for (uint32_t i = 0; i < f.length; ++i)
      ASSERT_EQ(f.payload[i], static_cast<uint8_t>(i + n + 1)) << n << " " << i;
  }
  writer.join();
  // The peer's end after the last whole frame, and in the middle of one.
  close(sp.a);
  sp.a = -1;
  orvex_wire_frame f{};
  errno = 0;
  // An end between two frames is reported like one in the middle of a frame, not as a separate
  // result.
  EXPECT_EQ(orvex_wire_reader_next(&r, sp.b, &stop, &f), -1);
  EXPECT_EQ(errno, ECONNRESET);
  orvex_wire_reader_destroy(&r);
  orvex_wire_reader_destroy(nullptr);

  SocketPair cut;
  auto part = frames_bytes({300});
  // Of 318 bytes 150 remain: the header and 132 of the 300 payload bytes, more than the buffer
  // holds, so the end comes while the rest of a large payload is awaited.
  part.resize(150);
  write_raw(cut.a, part);
  close(cut.a);
  cut.a = -1;
  // A destroyed reader may be initialised again.
  ASSERT_EQ(orvex_wire_reader_init(&r, 100), 0);
  errno = 0;
  EXPECT_EQ(orvex_wire_reader_next(&r, cut.b, &stop, &f), -1);
  EXPECT_EQ(errno, ECONNRESET);
  orvex_wire_reader_destroy(&r);
  errno = 0;
  // 17 is one byte too small to hold a header.
  EXPECT_EQ(orvex_wire_reader_init(&r, 17), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The one-frame reader's refusals hold for the buffered one, also for a bad
// header behind a good frame received in the same recv; the stop flag
// abandons a wait.
TEST(SdkWireReader, RefusesWhatTheOneFrameReaderRefuses) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bad;
    int err;
  };
  auto v2 = header(1, 1, 0);
  v2[6] = 2;
  auto magic = header(1, 1, 0);
  magic[2] ^= 0x20;
  const Case cases[] = {
      {"version 2", v2, EPROTO},
      {"magic byte", magic, EPROTO},
      {"length 8388609", header(139, 1, orvex::wire::kMaxPayload + 1), EMSGSIZE},
  };
  for (const auto &c : cases) {
    SocketPair sp;
    // One write carries the good 28-byte frame and the bad header, so the header can already be in
    // the buffer when the good frame is handed out.
    auto bytes = frames_bytes({10});
    bytes.insert(bytes.end(), c.bad.begin(), c.bad.end());
    write_raw(sp.a, bytes);
    orvex_wire_reader r{};
    ASSERT_EQ(orvex_wire_reader_init(&r, ORVEX_WIRE_READER_BUFFER), 0);
    std::atomic<int> stop{0};
    orvex_wire_frame f{};
    // The fault behind it must not spoil the good frame.
    ASSERT_EQ(orvex_wire_reader_next(&r, sp.b, &stop, &f), 0) << c.what;
    EXPECT_EQ(f.length, 10u);
    errno = 0;
    EXPECT_EQ(orvex_wire_reader_next(&r, sp.b, &stop, &f), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    // The record held length 10 from the good frame, so the zero shows that it was cleared.
    EXPECT_EQ(f.length, 0u) << c.what;
    EXPECT_EQ(f.payload, nullptr) << c.what;
    orvex_wire_reader_destroy(&r);
  }
  SocketPair sp;
  orvex_wire_reader r{};
  ASSERT_EQ(orvex_wire_reader_init(&r, 100), 0);
  std::atomic<int> stop{0};
  int rc = 0, err = 0;
  std::thread reader([&] {
    orvex_wire_frame f{};
    rc = orvex_wire_reader_next(&r, sp.b, &stop, &f);
    err = errno;
  });
  // The peer stays open and silent, so only the stop flag can end this wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.store(1);
  reader.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECANCELED);
  orvex_wire_reader_destroy(&r);
}

}  // namespace
