// The raw GNSS server against the simulated receiver's output: socket
// clients, sentence checks, the rings, the reception status and rover RTCM.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sensorboard/gnss_navigation.h"
#include "sensorboard/gnss_raw_server.h"
#include "sim/gnss_source.h"
#include "support/temp_dir.hpp"

using orvex::sim::GnssSource;

namespace {

// A chunk source standing in for the Sensor Board's GNSS ring.
struct ChunkQueue {
  // Guards the queue and the sequence counter, which the test thread and the server's reading
  // thread share. The condition variable is signalled both when chunks arrive and when one is
  // taken.
  std::mutex m;
  std::condition_variable cv;
  std::deque<orvex_gnss_chunk> q;
  uint16_t sequence = 0;

  // Cuts the bytes into chunks of at most `piece` bytes, so 50 bytes with the default become 21,
  // 21 and 8. The flags go on the first chunk only. A chunk's length is stored in eight bits, so
  // `piece` must not exceed 255 or the data array's size.
  void push_bytes(const std::vector<uint8_t> &bytes, size_t piece = 21, uint8_t flags = 0) {
    std::lock_guard<std::mutex> g(m);
    for (size_t off = 0; off < bytes.size(); off += piece) {
      orvex_gnss_chunk c{};
      c.sequence = ++sequence;
      c.flags = off == 0 ? flags : 0;
      c.length = static_cast<uint8_t>(std::min(piece, bytes.size() - off));
      std::memcpy(c.data, bytes.data() + off, c.length);
      q.push_back(c);
    }
    cv.notify_all();
  }
  // The reader callback handed to the server, with the queue as its context. It waits up to the
  // timeout for a chunk and reports -ETIMEDOUT if none came.
  static int read(void *ctx, orvex_gnss_chunk *out, int timeout_ms) {
    auto *self = static_cast<ChunkQueue *>(ctx);
    std::unique_lock<std::mutex> lk(self->m);
    // The predicate is tested before sleeping and after each wake-up, so a chunk queued earlier is
    // taken at once and a spurious wake-up does not read an empty queue.
    if (!self->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !self->q.empty(); }))
      return -ETIMEDOUT;
    *out = self->q.front();
    self->q.pop_front();
    // Wakes wait_drained(), which sleeps on the same condition variable.
    self->cv.notify_all();
    return 0;
  }
  // Returns once the last chunk has been taken from the queue, which may be before the server has
  // finished processing it. There is no timeout, so a running reader is needed.
  void wait_drained() {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return q.empty(); });
  }
};

std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// Runs a server on a socket in a temporary directory and offers two ways in. Chunks pushed to
// queue_ travel through the server's own thread and reach socket clients, so results must be
// waited for. feed() calls the processing step directly on the test thread, so the results are
// there when it returns. Tests of parsing and of the rings use the second way and read the
// server's fields directly.
class RawServer : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<orvex::test::TempDir>("orvex-gnss");
    dir_ = tmp_->str();
    path_ = dir_ + "/raw.sock";
    server_ = std::make_unique<orvex_gnss_raw_server>();
    ASSERT_EQ(orvex_gnss_raw_server_start_with_reader(server_.get(), &ChunkQueue::read, &queue_, path_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(orvex_gnss_raw_server_stop(server_.get()), 0);
    // Checked before the directory is removed; afterwards the path would be gone whether or not
    // stopping the server had deleted it.
    EXPECT_NE(access(path_.c_str(), F_OK), 0) << "socket path removed";
    tmp_.reset();
  }

  // The connection succeeds as soon as the kernel has queued it, which can be before the server
  // accepts it. Tests that depend on the accept push a chunk first. The caller closes the
  // descriptor.
  int connect_client() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
  }

  // Reads until `n` bytes arrived, EOF, or 3 s passed.
  static std::vector<uint8_t> read_n(int fd, size_t n) {
    std::vector<uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Polls in slices of 100 ms so that the 3 s limit is checked even when nothing arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[512];
      // Takes whatever is ready, up to 512 bytes, so the result can be longer than `n` as well as
      // shorter; callers compare the size.
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

  // Feeds bytes synchronously through the per-chunk pipeline.
  void feed(const std::vector<uint8_t> &bytes, size_t piece = 21, uint64_t now_ms = 1000) {
    for (size_t off = 0; off < bytes.size(); off += piece) {
      orvex_gnss_chunk c{};
      c.length = static_cast<uint8_t>(std::min(piece, bytes.size() - off));
      std::memcpy(c.data, bytes.data() + off, c.length);
      orvex_gnss_raw_server_process(server_.get(), &c, now_ms);
    }
  }

  // Rebuilds the stored sentences, oldest first. Observation numbers start at 1, so number 1 sits
  // in slot 0. This holds while no more than ORVEX_GNSS_OBS_ENTRIES have been stored, as later
  // ones reuse the slots.
  std::vector<std::string> observations() {
    std::vector<std::string> out;
    for (uint64_t s = 1; s <= server_->obs_count; ++s) {
      const auto &e = server_->obs[(s - 1) % ORVEX_GNSS_OBS_ENTRIES];
      // Uses the stored length and does not rely on a terminating zero.
      out.emplace_back(e.text, e.length);
    }
    return out;
  }

  orvex_gnss_raw_quality quality() {
    orvex_gnss_raw_quality q{};
    EXPECT_EQ(orvex_gnss_raw_server_get_quality(server_.get(), &q), 0);
    return q;
  }

  std::unique_ptr<orvex::test::TempDir> tmp_;
  std::string dir_, path_;
  ChunkQueue queue_;
  std::unique_ptr<orvex_gnss_raw_server> server_;
};

TEST_F(RawServer, ClientsReceiveEveryByteAndAFifthIsClosed) {
  int clients[4];
  for (int &c : clients) c = connect_client();
  GnssSource rx;
  // A first chunk makes the thread accept the waiting clients.
  queue_.push_bytes({'\n'});
  queue_.wait_drained();
  auto epoch = rx.epoch(12 * 3600 * 1000);
  // Connects after the first chunk has been taken, so the four earlier clients already hold the
  // places.
  int fifth = connect_client();
  queue_.push_bytes(epoch);
  for (int c : clients) {
    // One byte more than the epoch, for the line feed that was sent first; the comparison below
    // skips it.
    auto got = read_n(c, epoch.size() + 1);
    ASSERT_EQ(got.size(), epoch.size() + 1);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1, got.end()), epoch);
  }
  uint8_t b;
  pollfd p{fifth, POLLIN, 0};
  // A closed peer also makes the socket readable. The read that follows then returns 0, which
  // tells the close apart from forwarded data.
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  EXPECT_EQ(read(fifth, &b, 1), 0) << "fifth client closed at once";
  close(fifth);
  // A departed client is dropped; the others keep receiving.
  close(clients[0]);
  queue_.push_bytes(bytes_of(rx.gsa()));
  queue_.push_bytes(bytes_of(rx.gsa()));
  auto got = read_n(clients[1], 2 * rx.gsa().size());
  EXPECT_EQ(got.size(), 2 * rx.gsa().size());
  for (int i = 1; i < 4; ++i) close(clients[i]);
  // Counts the bytes received from the source once, however many clients they were copied to: the
  // line feed, the epoch and two GSA sentences.
  EXPECT_EQ(quality().raw_bytes, 1 + epoch.size() + 2 * rx.gsa().size());
}

TEST_F(RawServer, CorruptedSentenceIsForwardedButNeitherStoredNorParsed) {
  int c = connect_client();
  queue_.push_bytes({'\n'});
  queue_.wait_drained();
  GnssSource rx;
  std::string bad = rx.gga(1000);
  // Picks a digit that differs from the one present, so the sentence is changed whatever it held
  // there.
  bad[20] = bad[20] == '1' ? '2' : '1';  // checksum no longer matches
  queue_.push_bytes(bytes_of(bad));
  // Waits for the forwarded bytes first. Clients get the raw stream, so the damaged sentence must
  // arrive unchanged although its checksum fails.
  auto got = read_n(c, 1 + bad.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), "\n" + bad);
  queue_.wait_drained();
  close(c);
  auto q = quality();
  EXPECT_EQ(q.rejected_sentences, 1u);
  EXPECT_EQ(q.valid_sentences, 0u);
  EXPECT_EQ(q.status_parsed, 0);
  EXPECT_EQ(server_->obs_count, 0u);
}

TEST_F(RawServer, SentenceChecksDecideWhatIsStored) {
  GnssSource rx;
  // 3723004 ms is 3600000 + 120000 + 3000 + 4, that is 01:02:03.004.
  const std::string gga = rx.gga(3723004);
  const std::string zda = GnssSource::nmea("GPZDA,010203.00,05,03,2024,00,00");
  const std::string adr_lower = GnssSource::unicore("ADRNAVA,COM1,0,55.0,FINE;SOL_COMPUTED,1.0,2.0", true);
  std::string adr_bad = adr_lower;
  // Overwrites a character after the checksum was made, so the type is still one that is stored
  // but the check fails.
  adr_bad[12] = 'X';
  const std::string other_unicore = GnssSource::unicore("BESTPOSA,COM1,0,55.0,FINE;SOL_COMPUTED,1.0,2.0");
  const std::string lower_type = GnssSource::nmea("gpGGA,1,2");  // not upper case for the status parser
  // Of these six sentences three reach the observation ring: GGA, the intact ADRNAVA and the
  // lower-case-talker GGA. ZDA and BESTPOSA are well formed but of types that are not stored, and
  // the altered ADRNAVA fails its check.
  feed(bytes_of(gga + zda + adr_lower + adr_bad + other_unicore + lower_type));
  auto obs = observations();
  ASSERT_EQ(obs.size(), 3u);
  EXPECT_EQ(obs[0], gga.substr(0, gga.size() - 2)) << "stored without CR LF";
  EXPECT_EQ(obs[1], adr_lower.substr(0, adr_lower.size() - 2));
  // The observation ring checks only the type letters; the status parser
  // also wants an upper-case talker.
  EXPECT_EQ(obs[2], lower_type.substr(0, lower_type.size() - 2));
  auto q = quality();
  EXPECT_EQ(q.valid_sentences, 2u) << "GGA and ZDA";
  // The altered ADRNAVA is not counted here, as this counter belongs to the status parser.
  EXPECT_EQ(q.rejected_sentences, 1u) << "the lower-case type";
  EXPECT_TRUE(q.sentence_seen);
  // 01:02:03.004 and 48°07.038'N 11°31.002'E.
  EXPECT_EQ(q.utc_ms, 3723000u + 0);
  EXPECT_TRUE(q.fix);
  EXPECT_TRUE(q.position_valid);
  // Minutes become a fraction of a degree: 7.038 / 60 is 0.1173, so 48.1173 degrees is 481173000
  // in units of 1e-7. In the same way 31.002 / 60 gives 11.5167 degrees.
  EXPECT_EQ(q.latitude_e7, 481173000);
  EXPECT_EQ(q.longitude_e7, 115167000);
  // Heights are kept in whole millimetres, so 545.4 m becomes 545400.
  EXPECT_EQ(q.altitude_mm, 545400);
  EXPECT_EQ(q.geoid_mm, 46900);
  EXPECT_EQ(q.hdop, 900u);
  EXPECT_EQ(q.satellites, 8);
}

TEST_F(RawServer, BinaryFramesAndRtcmDoNotDisturbSentences) {
  GnssSource rx;
  std::vector<uint8_t> bin = {0xAA, 0x44, 0xB5, 0, 0, 0, 4, 0};
  // Grows the 8 bytes to 32, so 24 dollar signs follow. A parser that looked for sentences inside
  // the frame would start at each of them.
  bin.resize(4 + 28, '$');  // payload bytes that look like sentence starts
  auto rtcm = rx.rtcm_station();
  auto stream = bin;
  stream.insert(stream.end(), rtcm.begin(), rtcm.end());
  auto gsa = bytes_of(rx.gsa());
  stream.insert(stream.end(), gsa.begin(), gsa.end());
  // Pieces of 7 bytes do not line up with the frames: the fifth chunk holds the last 4 bytes of
  // the binary frame and the first 3 of the RTCM frame.
  feed(stream, 7);
  auto obs = observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0], rx.gsa().substr(0, rx.gsa().size() - 2));
}

TEST_F(RawServer, GsaModeOneClearsThePosition) {
  GnssSource rx;
  feed(bytes_of(rx.gga(1000) + rx.gsa()));
  auto q = quality();
  ASSERT_TRUE(q.position_valid);
  EXPECT_TRUE(q.dop_valid);
  EXPECT_EQ(q.pdop, 1800u);
  EXPECT_EQ(q.vdop, 1500u);
  EXPECT_EQ(q.fix_mode, 3);
  // Mode 1 in a GSA sentence means no fix. It has to wipe the position that an earlier GGA
  // delivered, since no new GGA comes to correct it.
  rx.fix.mode = 1;
  feed(bytes_of(rx.gsa()));
  q = quality();
  EXPECT_FALSE(q.position_valid);
  EXPECT_FALSE(q.fix);
  EXPECT_FALSE(q.dop_valid);
  EXPECT_EQ(q.satellites, 0);
  EXPECT_EQ(q.latitude_e7, 0);
  // One update for the GGA and one for each of the two GSA sentences; the one that clears the
  // position counts as well.
  EXPECT_EQ(q.status_updates, 3u);
}

TEST_F(RawServer, SplitRtcmFrameIsQueuedOnceWholeAndACorruptOneNot) {
  GnssSource rx;
  // The number that owns the RTCM queue in this test. While it holds the queue, another session
  // gets -EBUSY on enabling, -EPERM on disabling and -EACCES on reading.
  const int session = 7;
  auto frame = rx.rtcm_station();
  feed(frame, 1);  // before enabling: nothing is kept
  ASSERT_EQ(orvex_gnss_raw_server_usb_set_enabled(server_.get(), session, true), 0);
  EXPECT_EQ(orvex_gnss_raw_server_usb_set_enabled(server_.get(), session + 1, true), -EBUSY);
  EXPECT_EQ(orvex_gnss_raw_server_usb_set_enabled(server_.get(), session + 1, false), -EPERM);
  uint8_t buf[4096];
  size_t len = 0;
  uint32_t reads = 0;
  uint64_t dropped = 0;
  // The queue is empty although a whole frame was fed earlier, because that happened before
  // enabling.
  EXPECT_EQ(orvex_gnss_raw_server_usb_read(server_.get(), session, buf, sizeof buf, &len, &reads, &dropped), -EAGAIN);
  EXPECT_EQ(orvex_gnss_raw_server_usb_read(server_.get(), session + 1, buf, sizeof buf, &len, &reads, &dropped),
            -EACCES);

  // Sentences around it and a byte-by-byte split.
  std::vector<uint8_t> stream = bytes_of(rx.gga(1000));
  stream.insert(stream.end(), frame.begin(), frame.end());
  auto tail = bytes_of(rx.gsa());
  stream.insert(stream.end(), tail.begin(), tail.end());
  feed(stream, 1);
  uint8_t enabled = 0;
  uint64_t queued = 0;
  ASSERT_EQ(orvex_gnss_raw_server_usb_get_status(server_.get(), session, &enabled, &queued, &dropped), 0);
  EXPECT_EQ(enabled, 1);
  // Only the RTCM frame is queued; the GGA and GSA sentences around it are left out.
  EXPECT_EQ(queued, frame.size());
  // Asking for the status is allowed for a session that does not own the queue; it is simply told
  // that it is not enabled.
  ASSERT_EQ(orvex_gnss_raw_server_usb_get_status(server_.get(), session + 1, &enabled, &queued, &dropped), 0);
  EXPECT_EQ(enabled, 0);
  ASSERT_EQ(orvex_gnss_raw_server_usb_read(server_.get(), session, buf, sizeof buf, &len, &reads, &dropped), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), frame);
  EXPECT_EQ(reads, 1u);

  auto corrupt = frame;
  // Flips one bit behind the three-byte RTCM header, so the length is still right and the frame
  // fails only at its checksum.
  corrupt[8] ^= 0x40;
  feed(corrupt, 3);
  EXPECT_EQ(orvex_gnss_raw_server_usb_read(server_.get(), session, buf, sizeof buf, &len, &reads, &dropped), -EAGAIN);
  // A good frame right after the bad one is still found.
  feed(frame, 5);
  ASSERT_EQ(orvex_gnss_raw_server_usb_read(server_.get(), session, buf, 10, &len, &reads, &dropped), 0);
  EXPECT_EQ(len, 10u) << "a short buffer takes part of the queue";
  // Fetches what the first read left behind. Joined together, the two parts must give the frame
  // without a gap or a repeated byte.
  ASSERT_EQ(orvex_gnss_raw_server_usb_read(server_.get(), session, buf + 10, sizeof buf, &len, &reads, &dropped), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10 + len), frame);
  ASSERT_EQ(orvex_gnss_raw_server_usb_set_enabled(server_.get(), session, false), 0);
  // Disabling gives up the ownership, so even the former owner is refused now, and not merely told
  // that the queue is empty.
  EXPECT_EQ(orvex_gnss_raw_server_usb_read(server_.get(), session, buf, sizeof buf, &len, &reads, &dropped), -EACCES);
}

TEST_F(RawServer, RawRingPiecesMarkersAndFlags) {
  std::vector<uint8_t> data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // 600 bytes are stored as pieces of 256, 256 and 88. The flags and the context value belong to
  // the call as a whole and appear on its first piece only.
  orvex_gnss_raw_server_tap(server_.get(), ORVEX_GNSS_RAW_MODULE, data.data(), data.size(), 1, 9);
  orvex_gnss_raw_server_tap(server_.get(), ORVEX_GNSS_RAW_MARKER, nullptr, 0, 0, 0);  // empty marker: ignored
  orvex_gnss_raw_server_tap(server_.get(), 3, data.data(), 4, 0, 0);                  // unknown source: ignored
  orvex_gnss_raw_server_tap(server_.get(), ORVEX_GNSS_RAW_MARKER, data.data(), 4, 0, 0);  // bytes need a source
  // A marker carries no bytes, so its flags are what makes it worth an entry; this one is stored
  // with length 0.
  orvex_gnss_raw_server_tap(server_.get(), ORVEX_GNSS_RAW_MARKER, nullptr, 0, ORVEX_GNSS_RAW_FLAG_RESTART, 0);
  orvex_gnss_chunk c{};
  c.flags = 1;
  c.length = 2;
  c.data[0] = 'a';
  c.data[1] = 'b';
  orvex_gnss_raw_server_process(server_.get(), &c, 5);
  const orvex_gnss_raw_ring &r = *server_->raw;
  // Three pieces, one marker and one board chunk. The three ignored calls leave no entry and use
  // up no sequence number.
  ASSERT_EQ(r.count, 5u);
  EXPECT_EQ(r.identity, server_->identity);
  const uint16_t lengths[] = {256, 256, 88, 0, 2};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.entries[i].sequence, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(r.entries[i].length, lengths[i]) << i;
  }
  EXPECT_EQ(r.entries[0].flags, 1u);
  EXPECT_EQ(r.entries[0].context, 9u);
  EXPECT_EQ(r.entries[1].flags, 0u);
  EXPECT_EQ(r.entries[1].context, 0u);
  // The last byte of the input: 512 + 87 is index 599, whose value is 599 modulo 256, or 87.
  EXPECT_EQ(r.entries[2].bytes[87], static_cast<uint8_t>(599));
  EXPECT_EQ(r.entries[3].source, ORVEX_GNSS_RAW_MARKER);
  EXPECT_EQ(r.entries[3].flags, ORVEX_GNSS_RAW_FLAG_RESTART);
  EXPECT_EQ(r.entries[4].source, ORVEX_GNSS_RAW_BOARD);
  // The board chunk was sent with its flags field set to 1, and the entry is expected to carry
  // both of these flags.
  EXPECT_EQ(r.entries[4].flags, ORVEX_GNSS_RAW_FLAG_LOSS | ORVEX_GNSS_RAW_FLAG_SERIAL_ERROR);
}

TEST(RawServerLifecycle, RefusalsAndNoQualityWhenStopped) {
  auto s = std::make_unique<orvex_gnss_raw_server>();
  orvex_gnss_raw_quality q{};
  EXPECT_EQ(orvex_gnss_raw_server_get_quality(s.get(), &q), -ENODEV);
  EXPECT_EQ(orvex_gnss_raw_server_usb_set_enabled(s.get(), 1, true), -ENODEV);
  // With the leading slash the path has 109 characters, while a Unix socket address on Linux holds
  // 108 bytes including the terminating zero.
  std::string long_path(108, 'x');
  EXPECT_EQ(orvex_gnss_raw_server_start_with_reader(s.get(), &ChunkQueue::read, nullptr, ("/" + long_path).c_str()),
            -EINVAL);
  EXPECT_EQ(orvex_gnss_raw_server_start_with_reader(s.get(), &ChunkQueue::read, nullptr, "/nonexistent-dir/x.sock"),
            -ENOENT);
  // Stopping is harmless when no start has succeeded.
  EXPECT_EQ(orvex_gnss_raw_server_stop(s.get()), 0);
}

// A solution that the store accepts. Tests vary the serial, the time and the source, which decide
// about order and origin, or spoil one other field.
orvex_gnss_navigation_solution solution(int64_t serial, uint64_t t, uint32_t source = 1) {
  orvex_gnss_navigation_solution s{};
  s.source = source;
  s.solution = ORVEX_GNSS_SOLUTION_FIX;
  s.flags = 3 | 4;
  s.serial = serial;
  s.monotonic_ms = t;
  s.latitude = 48.1;
  s.longitude = 11.5;
  s.height = 500;
  s.accuracy[0] = s.accuracy[1] = 0.01;
  s.accuracy[2] = 0.02;
  return s;
}

// Keeps a temporary solution alive for the duration of one full expression.
const orvex_gnss_navigation_solution *ptr(const orvex_gnss_navigation_solution &s) { return &s; }

TEST(NavigationStore, AcceptsOrderedFreshSolutionsFromOneSource) {
  orvex_gnss_navigation nav{};
  orvex_gnss_navigation_snapshot snap{};
  EXPECT_EQ(orvex_gnss_navigation_init(&nav, 0), -EINVAL);
  // Sets the maximum age to 2000 ms, which the stale cases and the expiry below rely on.
  ASSERT_EQ(orvex_gnss_navigation_init(&nav, 2000), 0);
  ASSERT_EQ(orvex_gnss_navigation_get(&nav, 100, &snap), 0);
  EXPECT_EQ(snap.valid, 0);
  EXPECT_EQ(snap.revision, 1u);
  // All bits set stands for "no age", as nothing has been published yet; 0 would look like a
  // perfectly fresh solution.
  EXPECT_EQ(snap.age_ms, ~0ull);

  ASSERT_EQ(orvex_gnss_navigation_publish(&nav, ptr(solution(1, 1000)), 1500), 0);
  ASSERT_EQ(orvex_gnss_navigation_get(&nav, 1600, &snap), 0);
  EXPECT_EQ(snap.valid, 1);
  EXPECT_EQ(snap.revision, 2u);
  // The age counts from the solution's own time, 1600 - 1000, and not from the moment it was
  // published at 1500.
  EXPECT_EQ(snap.age_ms, 600u);
  // The helper sets no extra_a, and the snapshot gives NaN for it and not a number that could be
  // taken for a measurement.
  EXPECT_TRUE(std::isnan(snap.solution.extra_a));
  EXPECT_DOUBLE_EQ(snap.solution.accuracy[2], 0.02);

  // One publish that must be refused, with its own current time. All of them are judged against
  // the accepted solution with source 1, serial 1 and time 1000.
  struct Case {
    orvex_gnss_navigation_solution s;
    uint64_t now;
    int rc;
  };
  auto bad_flags = solution(5, 1500);
  bad_flags.flags = 1;
  auto bad_lat = solution(5, 1500);
  bad_lat.latitude = 90.5;
  auto bad_acc = solution(5, 1500);
  bad_acc.accuracy[1] = -1;
  // After the three invalid fields come time and order. 1700 lies after the current 1600, and 1000
  // is 2001 ms old at 3001, one more than allowed. Source 2 is not the source in use. Serial 1
  // repeats even with a newer time, and time 900 is older than the stored 1000 even with a newer
  // serial.
  std::vector<Case> cases = {
      {bad_flags, 1600, -EINVAL},      {bad_lat, 1600, -EINVAL},  {bad_acc, 1600, -EINVAL},
      {solution(5, 1700), 1600, -ESTALE}, {solution(5, 1000), 3001, -ESTALE},
      {solution(5, 1500, 2), 1600, -EXDEV}, {solution(1, 1500), 1600, -EALREADY},
      {solution(5, 900), 1600, -EALREADY},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(orvex_gnss_navigation_publish(&nav, &cases[i].s, cases[i].now), cases[i].rc) << i;
  ASSERT_EQ(orvex_gnss_navigation_get(&nav, 1600, &snap), 0);
  // Refused solutions are counted but replace nothing. Serial 5 can be tried again and again
  // because a refusal does not advance the stored serial.
  EXPECT_EQ(snap.rejected, cases.size());
  EXPECT_EQ(snap.received, 1u);

  // Expiry on read.
  ASSERT_EQ(orvex_gnss_navigation_get(&nav, 3001, &snap), 0);
  EXPECT_EQ(snap.valid, 0);
  // The read itself noticed the expiry, at an age of 2001 ms, and raised the revision from 2 to 3.
  EXPECT_EQ(snap.revision, 3u);
  // After a forgetting invalidation another source may publish.
  ASSERT_EQ(orvex_gnss_navigation_invalidate(&nav, true), 0);
  // Serial 1 was used before, so its acceptance shows that the old serial was forgotten together
  // with the old source.
  EXPECT_EQ(orvex_gnss_navigation_publish(&nav, ptr(solution(1, 4000, 3)), 4000), 0);
  EXPECT_STREQ(orvex_gnss_result_source_name(3), "receiver-sensor-bridge");
  EXPECT_STREQ(orvex_gnss_solution_name(9), "none");
  orvex_gnss_navigation_deinit(&nav);
  EXPECT_EQ(orvex_gnss_navigation_get(&nav, 1, &snap), -ENODEV);
}

}  // namespace
