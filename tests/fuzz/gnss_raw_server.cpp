// The raw GNSS server's byte pipeline: NMEA and "#ADRNAVA" sentence framing
// with their checksums, binary receiver frames, RTCM3 framing for the rover
// tap and the GGA/GSA reception status; then the observation window the agent
// builds from its ring, read back by the SDK's window parser.
//
// Input: byte 0 picks the chunk size (1..21), the rest is what the receiver
// sends. Invariants: every stored observation is a whole sentence of a stored
// type whose checksum holds, 1..1023 printable bytes; the rover tap hands out
// only whole RTCM3 frames with a good CRC-24Q; a position reported valid lies
// on the globe; the window the agent builds parses and gives back the stored
// sentences.
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/handlers/gnss_windows.h"
#include "fuzz_check.h"
#include "orvex/common/crc24q.hpp"
#include "orvex/control_socket.hpp"
#include "sensorboard/gnss_raw_server.h"

namespace {

int never(void *, orvex_gnss_chunk *, int timeout_ms) {
  struct timespec ts = {0, static_cast<long>(timeout_ms) * 1000000L};
  nanosleep(&ts, nullptr);
  return -ETIMEDOUT;
}

orvex_gnss_raw_server *start_server() {
  auto *server = new orvex_gnss_raw_server();
  const std::string path = "/tmp/orvex-fuzz-gnss-" + std::to_string(getpid()) + ".sock";
  FUZZ_CHECK(orvex_gnss_raw_server_start_with_reader(server, never, nullptr, path.c_str()) == 0);
  FUZZ_CHECK(orvex_gnss_raw_server_usb_set_enabled(server, 1, true) == 0);
  return server;
}

uint64_t g_now_ms = 1000;

void check_rover(orvex_gnss_raw_server *server) {
  static std::vector<uint8_t> buffer(ORVEX_GNSS_ROVER_QUEUE);
  size_t length = 0;
  uint32_t reads = 0;
  uint64_t dropped = 0;
  const int rc = orvex_gnss_raw_server_usb_read(server, 1, buffer.data(), buffer.size(), &length, &reads, &dropped);
  if (rc != 0) return;
  size_t off = 0;
  while (off < length) {
    FUZZ_CHECK(length - off >= 6);
    FUZZ_CHECK(buffer[off] == 0xD3 && buffer[off + 1] < 4);
    const size_t n = ((static_cast<size_t>(buffer[off + 1]) << 8) | buffer[off + 2]) + 6;
    FUZZ_CHECK(n <= ORVEX_GNSS_RTCM_MAX && off + n <= length);
    const uint32_t got = (static_cast<uint32_t>(buffer[off + n - 3]) << 16) |
                         (static_cast<uint32_t>(buffer[off + n - 2]) << 8) | buffer[off + n - 1];
    FUZZ_CHECK(orvex::crc24q(buffer.data() + off, n - 3) == got);
    off += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static orvex_gnss_raw_server *server = start_server();
  if (size == 0 || size > 65536) return 0;
  const size_t piece = 1 + data[0] % 21;

  // A pause longer than any frame's time-out and a control byte put the
  // parsers back at the start of a line, whatever the last input left.
  g_now_ms += 1000;
  orvex_gnss_chunk reset{};
  reset.length = 2;
  reset.data[0] = 0;
  reset.data[1] = '\n';
  orvex_gnss_raw_server_process(server, &reset, g_now_ms);
  check_rover(server);

  pthread_mutex_lock(&server->mutex);
  const uint64_t before = server->obs_count;
  pthread_mutex_unlock(&server->mutex);

  for (size_t off = 1; off < size; off += piece) {
    orvex_gnss_chunk c{};
    c.length = static_cast<uint8_t>(std::min(piece, size - off));
    std::memcpy(c.data, data + off, c.length);
    orvex_gnss_raw_server_process(server, &c, ++g_now_ms);
  }
  check_rover(server);

  pthread_mutex_lock(&server->mutex);
  const uint64_t count = server->obs_count;
  const uint64_t first = std::max<uint64_t>(before + 1, count > ORVEX_GNSS_OBS_ENTRIES ? count - ORVEX_GNSS_OBS_ENTRIES + 1 : 1);
  std::vector<std::string> stored;
  for (uint64_t s = first; s <= count; ++s) {
    const orvex_gnss_obs_entry &e = server->obs[(s - 1) % ORVEX_GNSS_OBS_ENTRIES];
    FUZZ_CHECK(e.sequence == s);
    FUZZ_CHECK(e.length >= 1 && e.length < ORVEX_GNSS_OBS_TEXT);
    FUZZ_CHECK(e.text[e.length] == '\0');
    const bool nmea = e.text[0] == '$' && orvex_gnss_nmea_checksum_ok(e.text, e.length);
    const bool adrnav = std::memcmp(e.text, "#ADRNAVA,", 9) == 0 && orvex_gnss_adrnav_checksum_ok(e.text, e.length);
    FUZZ_CHECK(nmea || adrnav);
    for (size_t i = 0; i < e.length; ++i) FUZZ_CHECK(e.text[i] >= 32 && e.text[i] <= 126);
    stored.emplace_back(e.text, e.length);
  }
  // The window of this input's sentences, continued from the cursor before it.
  static std::vector<uint8_t> body(GNSS_WINDOW_MAX);
  const size_t length = gnss_build_observation_window(server->obs, count, server->identity, first - 1, 0,
                                                      g_now_ms, body.data());
  pthread_mutex_unlock(&server->mutex);

  FUZZ_CHECK(length >= GNSS_OBS_HEADER && length <= GNSS_WINDOW_MAX);
  orvex::Frame frame;
  frame.type = static_cast<orvex::FrameType>(187);
  frame.payload.assign(body.begin(), body.begin() + static_cast<long>(length));
  const orvex::GnssObservations window = orvex::parseGnssObservations(frame);
  FUZZ_CHECK(!window.restarted);
  FUZZ_CHECK(window.observations.size() <= stored.size());
  // A window is cut at its size limit, never in the middle of a sentence.
  for (size_t i = 0; i < window.observations.size(); ++i) {
    FUZZ_CHECK(window.observations[i].sequence == first + i);
    FUZZ_CHECK(window.observations[i].data == stored[i]);
  }

  orvex_gnss_raw_quality q{};
  FUZZ_CHECK(orvex_gnss_raw_server_get_quality(server, &q) == 0);
  if (q.position_valid) {
    FUZZ_CHECK(q.latitude_e7 >= -900000000 && q.latitude_e7 <= 900000000);
    FUZZ_CHECK(q.longitude_e7 >= -1800000000 && q.longitude_e7 <= 1800000000);
  }
  return 0;
}
