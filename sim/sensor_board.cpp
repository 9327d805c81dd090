/*
 * Simulates a Sensor Board over pseudo-terminals: a control line for text lines and escaped
 * frames, a data line for 32-byte frames and, if configured, a separate GNSS line. The board
 * thread alternates between polling for input and calling tick, which builds whatever is due from
 * the shared state and then sends it. Other threads may change that state, inject faults or
 * register handlers meanwhile. mu_ guards the state, counters, faults and handlers, while
 * tx_mutex_ serialises writes. Where both are needed tx_mutex_ is taken first, so code holding mu_
 * must not call write_line. Methods ending in _locked expect the caller to hold mu_.
 */
#include "sim/sensor_board.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "orvex/common/value_sets.hpp"

namespace orvex::sim {
namespace {

constexpr uint64_t kNsPerSec = 1'000'000'000ull;
constexpr size_t kHistory = 256;
// How long before its PPS edge the board holds its heartbeats back: longer
// than the agent may take, on a loaded machine, to read a heartbeat.
constexpr uint64_t kHeartbeatEdgeGuardNs = 200'000'000ull;

uint64_t clock_ns(clockid_t id) {
  struct timespec ts {};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

PtyLine open_pty() {
  PtyLine line;
  // Non-blocking mode makes a full line return EAGAIN instead of stalling the board thread;
  // write_line relies on this to give up after its wait.
  line.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.master < 0) throw std::runtime_error("posix_openpt failed");
  if (grantpt(line.master) != 0 || unlockpt(line.master) != 0) {
    ::close(line.master);
    throw std::runtime_error("grantpt/unlockpt failed");
  }
  char name[128];
  if (ptsname_r(line.master, name, sizeof name) != 0) {
    ::close(line.master);
    throw std::runtime_error("ptsname failed");
  }
  line.path = name;
  // Hold the slave open in raw mode: no echo or line editing of what the
  // board sends before the agent configures the line, and the master keeps
  // working while the agent is not connected.
  line.slave_hold = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Failing to open or configure the slave is tolerated: the line is still returned, without the
  // raw-mode hold. Only the master-side steps throw.
  if (line.slave_hold >= 0) {
    struct termios tio {};
    if (tcgetattr(line.slave_hold, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(line.slave_hold, TCSANOW, &tio);
    }
  }
  return line;
}

// Resetting both descriptors to -1 makes a second close harmless and lets write_line recognise a
// closed line.
void close_pty(PtyLine &line) {
  if (line.master >= 0) ::close(line.master);
  if (line.slave_hold >= 0) ::close(line.slave_hold);
  line.master = line.slave_hold = -1;
}

// Sixteen digits fill 64 bits exactly, so the length limit keeps the shift from losing high
// digits. "1F" gives 1 * 16 + 15 = 31. On failure *out is left untouched, so callers must check
// the result before using it.
bool parse_hex(std::string_view s, uint64_t *out) {
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;  // the agent sends upper case only
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

const char kNmea[] =
    "$GPRMC,120000.00,A,5230.0000,N,01320.0000,E,0.0,0.0,010125,,,A*5E\r\n"
    "$GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,0001*79\r\n";

// The same epoch with the receiver's sky: the GPS satellites its solution
// uses, and complete satellites-in-view cycles of GPS and GLONASS.
const char kNmeaSky[] =
    "$GPRMC,120000.00,A,5230.0000,N,01320.0000,E,0.0,0.0,010125,,,A*5E\r\n"
    "$GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,0001*79\r\n"
    "$GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.8,1.5*34\r\n"
    "$GPGSV,2,1,08,04,45,120,42,05,30,060,40,09,70,300,45,12,15,200,35*79\r\n"
    "$GPGSV,2,2,08,24,50,080,44,25,20,240,38,29,10,330,30,31,60,020,46*7F\r\n"
    "$GLGSV,1,1,02,65,40,100,39,66,25,200,36*6B\r\n";

// What the board reports of its state. With the time-sync port in mode 1 its
// GNSS time input is cut off: it runs on from its own clock and sees no NMEA
// and no PPS until the port returns to another mode.
SensorBoardState reported(const SensorBoardState &s) {
  // The changes go into a copy, so the stored time source, NMEA and PPS fields reappear by
  // themselves once the mode or validity changes back.
  SensorBoardState r = s;
  if (!r.time_valid) {
    // No second label: the time source column must read internal then.
    r.time_source = 0;
    r.nmea_fresh = 0;
  }
  if (r.timesync_port_mode == 1) {
    if (r.time_source == 2) r.time_source = 0;
    r.nmea_fresh = 0;
    r.pps_flags = 0;
  }
  return r;
}

}  // namespace

SimBoard::SimBoard(const SensorBoardOptions &options) : options_(options) {
  control_ = open_pty();
  data_ = open_pty();
  if (options_.gnss_line) gnss_ = open_pty();
  // The unsynchronised board clock counts from this instant. The thread may start only after this
  // and the open_pty calls, because run and tick use the descriptors and the boot time straight
  // away.
  boot_monotonic_ns_ = clock_ns(CLOCK_MONOTONIC);
  if (options_.autostart) start();
}

SimBoard::~SimBoard() {
  // The thread has to be joined before the descriptors close, otherwise it could still poll or
  // write to them.
  stop();
  close_pty(control_);
  close_pty(data_);
  close_pty(gnss_);
}

void SimBoard::start() {
  // The atomic exchange lets just one caller create the thread; a second start while running does
  // nothing.
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

void SimBoard::stop() {
  // Joining waits for the current pass of run to finish, including its handlers, so a handler
  // running on the board thread must not call this.
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
}

SensorBoardState SimBoard::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

// The callback runs with mu_ held, which makes its changes appear as one step to the board thread.
// It must work on the reference it is given: calling a SimBoard method that locks mu_ would
// deadlock.
void SimBoard::modify(const std::function<void(SensorBoardState &)> &fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fn(state_);
}

SensorBoardCounters SimBoard::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_;
}

PpsEdge SimBoard::last_pps_edge() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pps_;
}

uint64_t SimBoard::board_time_ns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return board_time_locked(clock_ns(CLOCK_MONOTONIC), clock_ns(CLOCK_REALTIME));
}

// One monotonic reading serves both sides of the subtraction, so no time passes between them.
// While the board runs on its own clock the result is exactly minus the boot instant.
int64_t SimBoard::board_minus_monotonic_ns() const {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t mono = clock_ns(CLOCK_MONOTONIC);
  return static_cast<int64_t>(board_time_locked(mono, clock_ns(CLOCK_REALTIME))) - static_cast<int64_t>(mono);
}

bool SimBoard::pps_driven() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !silent_ && state_.pps_output;
}

// Gives the label of the last recorded edge, not the current time, so update_pps_locked should run
// first. Without valid time it is 0, although edges are still being counted.
uint64_t SimBoard::second_label_us_locked() const { return state_.time_valid ? pps_.label_ns / 1000 : 0; }

uint64_t SimBoard::board_time_locked(uint64_t mono_ns, uint64_t real_ns) const {
  // Either condition alone selects time since boot. Otherwise board time is the host's real-time
  // clock plus a signed offset, with negative results clamped to 0 so that they don't wrap to huge
  // unsigned values.
  if (state_.time_source == 0 || !state_.time_valid) return mono_ns - boot_monotonic_ns_;
  const int64_t t = static_cast<int64_t>(real_ns) + state_.time_offset_ns;
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

void SimBoard::update_pps_locked(uint64_t mono_ns, uint64_t real_ns) {
  const uint64_t board = board_time_locked(mono_ns, real_ns);
  // Rounds down to the whole second. Board time 7,250,000,000 gives label 7,000,000,000 and
  // since_edge 250,000,000, so both host timestamps below are moved back 250 ms to the moment of
  // the edge rather than the moment it was noticed.
  const uint64_t label = board / kNsPerSec * kNsPerSec;
  // The sequence test lets the very first edge be recorded even if its label is 0, as in the first
  // second after boot. Any change of label counts as one edge, so a clock step or a skipped second
  // also advances the sequence by just one.
  if (label == pps_.label_ns && pps_.sequence != 0) return;
  const uint64_t since_edge = board - label;
  pps_.sequence += 1;
  pps_.label_ns = label;
  pps_.host_realtime_ns = real_ns - since_edge;
  pps_.host_monotonic_ns = mono_ns - since_edge;
}

// ---------------------------------------------------------------------------
// Output

void SimBoard::write_line(PtyLine &line, const void *data, size_t len, int wait_ms) {
  // Holding tx_mutex_ for the whole write keeps messages from different threads from mixing on a
  // line. wait_ms bounds each wait for room, not the whole call, so a slow reader that keeps
  // taking a few bytes can prolong it.
  std::lock_guard<std::mutex> lock(tx_mutex_);  // also guards the descriptor against a hang-up
  if (line.master < 0) return;
  // Declared outside the inner block because data may point into it until the write loop ends.
  std::string noisy;
  {
    // A silent board says nothing at all: no replies, no injected lines.
    std::lock_guard<std::mutex> state_lock(mu_);
    if (silent_) return;
    // The noise byte waits for a control write that starts with the chosen prefix; an empty prefix
    // matches the next one of any kind. It is joined to the message in one buffer, so nothing can
    // slip in between them.
    if (&line == &control_ && noise_pending_ && len >= noise_prefix_.size() &&
        (noise_prefix_.empty() || std::memcmp(data, noise_prefix_.data(), noise_prefix_.size()) == 0)) {
      noise_pending_ = false;
      noisy.push_back(static_cast<char>(noise_byte_));
      noisy.append(static_cast<const char *>(data), len);
      data = noisy.data();
      len = noisy.size();
    }
  }
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(line.master, p + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_ms > 0) {
      struct pollfd pfd = {line.master, POLLOUT, 0};
      if (::poll(&pfd, 1, wait_ms) > 0 && (pfd.revents & POLLOUT)) continue;
    }
    break;  // nobody takes the bytes: a real UART loses them too
  }
  // Only the unsent tail is counted. Output suppressed by silence returned earlier and does not
  // appear in this counter.
  if (done < len) {
    std::lock_guard<std::mutex> state_lock(mu_);
    counters_.tx_dropped_bytes += len - done;
  }
}

void SimBoard::send_control_line(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  write_line(control_, s.data(), s.size(), 200);
}

void SimBoard::send_control_bytes(const void *data, size_t len) { write_line(control_, data, len, 200); }
void SimBoard::send_data_bytes(const void *data, size_t len) { write_line(data_, data, len, 200); }
void SimBoard::send_gnss_bytes(const void *data, size_t len) { write_line(gnss_, data, len, 200); }

std::vector<uint8_t> SimBoard::data_frame(uint8_t type, const uint8_t payload[25]) {
  // The layout is two marker bytes, three header bytes, 25 payload bytes and a two-byte CRC. The
  // CRC covers bytes 2 to 29, which is 3 + 25 = 28 bytes, and leaves the marker out.
  std::vector<uint8_t> f(32);
  f[0] = 0xA5;
  f[1] = 0x5A;
  f[2] = 1;
  f[3] = type;
  f[4] = 25;
  std::memcpy(f.data() + 5, payload, 25);
  le::store16(f.data() + 30, crc16_ccitt_false(f.data() + 2, 28));
  return f;
}

std::string SimBoard::heartbeat_line_for(const SensorBoardState &s, uint64_t second_label_us, uint32_t ack) {
  // heartbeat_form is the line length wanted, and each threshold below is the length once that
  // group is added. The base is 70 characters; ",XX" makes 73, then 20 more make 93, 12 make 105,
  // 3 each make 108 and 111, and 8 make 119. A value between thresholds yields the next shorter
  // form.
  const bool lc = s.heartbeat_lowercase;
  char buf[160];
  int n = std::snprintf(buf, sizeof buf,
                        lc ? "HB,%08x,%08x,%08x,%016llx,%08x,%02x,%02x,%08x" : "HB,%08X,%08X,%08X,%016llX,%08X,%02X,%02X,%08X",
                        s.imu0_status_word, s.imu1_status_word, ack, static_cast<unsigned long long>(second_label_us),
                        s.firmware_version, s.camera_present_mask, s.acquisition_running ? 1u : 0u, s.error_flags);
  const int form = s.heartbeat_form;
  if (form >= 73) n += std::snprintf(buf + n, sizeof buf - n, lc ? ",%02x" : ",%02X", s.time_source);
  if (form >= 93)
    n += std::snprintf(buf + n, sizeof buf - n, lc ? ",%02x,%016llx" : ",%02X,%016llX", s.nmea_fresh,
                       static_cast<unsigned long long>(s.nmea_age_us));
  if (form >= 105)
    n += std::snprintf(buf + n, sizeof buf - n, lc ? ",%02x,%08x" : ",%02X,%08X", s.pps_flags, s.pps_qualifier);
  // The modulo keeps this field to one digit, so the line length cannot shift and the positions
  // used for the CRC and for corruption stay right.
  if (form >= 108) n += std::snprintf(buf + n, sizeof buf - n, ",0%c", '0' + s.timesync_port_mode % 10);
  if (form >= 111) n += std::snprintf(buf + n, sizeof buf - n, ",0%c", '0' + s.timesync_boot_status % 10);
  if (form >= 119) {
    n += std::snprintf(buf + n, sizeof buf - n, ",0%c,", '0' + s.product_code % 10);
    // The CRC covers the first 114 characters, stopping before the comma at index 114. It is
    // computed over the text as sent, so lower-case and upper-case lines have different CRCs.
    const uint16_t crc = crc16_ccitt_false(buf, 114);
    n += std::snprintf(buf + n, sizeof buf - n, lc ? "%04x" : "%04X", crc);
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::string SimBoard::heartbeat_line() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heartbeat_line_for(reported(state_), second_label_us_locked(), state_.ack_counter);
}

void SimBoard::send_heartbeat_now() {
  std::string line;
  bool tear = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A heartbeat the board thread chose just before the board fell silent
    // is not sent (the line would drop it) and so is not counted either.
    if (silent_) return;
    // Refreshing the edge first keeps the label from lagging a second behind when this is called
    // between ticks.
    update_pps_locked(clock_ns(CLOCK_MONOTONIC), clock_ns(CLOCK_REALTIME));
    line = heartbeat_line_for(reported(state_), second_label_us_locked(), state_.ack_counter);
    if (corrupt_heartbeats_ > 0) {
      --corrupt_heartbeats_;
      // Index 118 is the last CRC digit of the full form. Shorter forms carry no CRC, so the
      // camera mask at 56 and 57 is spoiled instead.
      if (line.size() == 119) line[118] = line[118] == '0' ? '1' : '0';  // wrong CRC
      else line[56] = 'F', line[57] = 'F';                               // camera mask out of range
    }
    tear = tear_heartbeat_;
    tear_heartbeat_ = false;
    ++counters_.heartbeats;
  }
  // Sends the first half without a line feed, 59 of 119 characters, so the next control output
  // runs on from the fragment. The heartbeat has already been counted.
  if (tear) {
    write_line(control_, line.data(), line.size() / 2, 200);
    return;
  }
  line.push_back('\n');
  write_line(control_, line.data(), line.size(), 200);
}

void SimBoard::apply_frame_fault_locked(std::vector<uint8_t> &frame) {
  if (corrupt_frames_ > 0) {
    --corrupt_frames_;
    // Byte 30 belongs to the CRC, so the payload stays intact while the check fails.
    frame[30] ^= 0x01;
  }
}

std::vector<uint8_t> SimBoard::imu_frame_locked(uint64_t now_ns) {
  const uint32_t count = state_.imu_count == 0 ? 1 : state_.imu_count;
  // Samples rotate through the configured IMUs, 0, 1, 0, 1 for a count of two. The final modulo
  // keeps the index within 0 to 7, and each IMU has its own 16-bit sequence, which wraps.
  const uint8_t imu = static_cast<uint8_t>(imu_next_index_++ % count % 8);
  const uint16_t seq = ++imu_sequence_[imu];
  uint8_t p[25] = {};
  p[0] = imu;
  p[1] = state_.time_valid ? 0x81 : 0x01;  // bit 7: stamped with valid board time
  le::store16(p + 2, seq);
  const uint64_t mono_now = clock_ns(CLOCK_MONOTONIC);
  // now_ns may be a past sampling instant, while the real-time clock can be read only now.
  // Subtracting the sample's age puts both clocks at the same moment: a sample taken 5 ms ago uses
  // real time minus 5 ms.
  const uint64_t age = mono_now > now_ns ? mono_now - now_ns : 0;
  le::store64(p + 4, board_time_locked(now_ns, clock_ns(CLOCK_REALTIME) - age));
  // A small ramp from -32 to 31 that follows the sequence, so successive samples differ
  // predictably.
  le::store16(p + 12, static_cast<uint16_t>(static_cast<int16_t>(seq % 64 - 32)));
  le::store16(p + 14, 0);
  le::store16(p + 16, 4096);  // 1 g on z
  le::store16(p + 18, static_cast<uint16_t>(static_cast<int16_t>(seq % 33 - 16)));
  le::store16(p + 20, 0);
  le::store16(p + 22, 0);
  if (invalid_imu_samples_ > 0) {
    --invalid_imu_samples_;
    // 0x8000 is the lowest signed 16-bit value; it replaces the last of the six sample words.
    le::store16(p + 22, 0x8000);
  }
  p[24] = 10;
  ++counters_.imu_frames;
  auto f = data_frame(1, p);
  apply_frame_fault_locked(f);
  return f;
}

std::vector<uint8_t> SimBoard::imu_status_frame_locked() {
  const uint32_t words[2] = {state_.imu0_status_word, state_.imu1_status_word};
  uint8_t p[25] = {};
  // Unpacks each status word into per-IMU bit masks, with bit n standing for IMU n, and also sends
  // the raw word. For IMU 1 with 0x4A000000, bit 30 raises the count and sets p[1] to 2, bit 27
  // sets p[5] to 2, and bits 24 to 26 put reason 2 in p[15]. Reasons above 4 are sent as 0.
  for (int n = 0; n < 2; ++n) {
    const uint32_t w = words[n];
    if (w & (1u << 30)) {
      p[1] |= static_cast<uint8_t>(1u << n);
      ++p[0];
    }
    if (w & (1u << 29)) p[3] |= static_cast<uint8_t>(1u << n);
    if (w & (1u << 31)) p[4] |= static_cast<uint8_t>(1u << n);
    if (w & (1u << 27)) {
      p[5] |= static_cast<uint8_t>(1u << n);
      const uint32_t reason = (w >> 24) & 7u;
      p[14 + n] = static_cast<uint8_t>(reason <= 4 ? reason : 0);
    }
    le::store32(p + 6 + 4 * n, w);
  }
  ++counters_.imu_status_frames;
  auto f = data_frame(2, p);
  apply_frame_fault_locked(f);
  return f;
}

std::vector<uint8_t> SimBoard::gnss_frame_locked(uint8_t *raw_out, size_t *raw_len) {
  const char *nmea = state_.gnss_sky ? kNmeaSky : kNmea;
  const size_t total = state_.gnss_sky ? sizeof kNmeaSky - 1 : sizeof kNmea - 1;
  // Switching from the longer text to the shorter one can leave the position past its end, so it
  // restarts there.
  if (nmea_pos_ >= total) nmea_pos_ = 0;
  uint8_t p[25] = {};
  // 21 characters plus the four header bytes fill the 25-byte payload. Chunks ignore sentence
  // boundaries and wrap round the text, so a receiver has to join them. raw_out must have room for
  // 21 bytes.
  const size_t n = 21;
  for (size_t i = 0; i < n; ++i) {
    p[4 + i] = static_cast<uint8_t>(nmea[nmea_pos_]);
    raw_out[i] = p[4 + i];
    nmea_pos_ = (nmea_pos_ + 1) % total;
  }
  *raw_len = n;
  le::store16(p, ++gnss_sequence_);
  p[2] = state_.gnss_flags;
  p[3] = static_cast<uint8_t>(n);
  ++counters_.gnss_frames;
  auto f = data_frame(3, p);
  apply_frame_fault_locked(f);
  return f;
}

void SimBoard::send_imu_burst(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<uint8_t> f;
    {
      std::lock_guard<std::mutex> lock(mu_);
      f = imu_frame_locked(clock_ns(CLOCK_MONOTONIC));
    }
    // The frame is built under mu_ but written after it is released, because write_line takes that
    // mutex itself.
    write_line(data_, f.data(), f.size(), 2000);
  }
}

void SimBoard::send_gnss_burst(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<uint8_t> f;
    uint8_t raw[21];
    size_t raw_len = 0;
    BytesHandler writer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      f = gnss_frame_locked(raw, &raw_len);
      writer = gnss_line_writer_;
    }
    // With a separate GNSS line the raw characters go to the registered writer and the data frame
    // is not sent. With no writer registered they are dropped, although the sequence and counter
    // have advanced.
    if (options_.gnss_line && writer) writer(*this, raw, raw_len);
    else if (!options_.gnss_line) write_line(data_, f.data(), f.size(), 2000);
  }
}

// ---------------------------------------------------------------------------
// Faults

void SimBoard::set_silent(bool silent) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = silent;
}

void SimBoard::pause_heartbeats_for_ms(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // Heartbeats due in tick before this time are skipped, not saved up. A direct send_heartbeat_now
  // ignores the pause.
  heartbeat_pause_until_ns_ = clock_ns(CLOCK_MONOTONIC) + static_cast<uint64_t>(ms) * 1'000'000ull;
}

void SimBoard::corrupt_next_heartbeats(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  corrupt_heartbeats_ += n;
}

void SimBoard::corrupt_next_data_frames(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  corrupt_frames_ += n;
}

void SimBoard::invalid_next_imu_samples(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  invalid_imu_samples_ += n;
}

void SimBoard::tear_next_heartbeat() {
  std::lock_guard<std::mutex> lock(mu_);
  tear_heartbeat_ = true;
}

void SimBoard::tear_next_data_frame() {
  std::lock_guard<std::mutex> lock(mu_);
  tear_frame_ = true;
}

void SimBoard::change_firmware(uint32_t version, bool reset_ack_counter) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.firmware_version = version;
  if (reset_ack_counter) state_.ack_counter = 0;
}

void SimBoard::noise_before_next_control_write(uint8_t byte, std::string prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  noise_pending_ = true;
  noise_byte_ = byte;
  noise_prefix_ = std::move(prefix);
}

void SimBoard::hang_up_gnss_line() {
  std::lock_guard<std::mutex> lock(tx_mutex_);
  std::lock_guard<std::mutex> state_lock(mu_);
  // Only raises the flag. The board thread closes the descriptors at the start of its next pass,
  // so they are never closed while it is polling them.
  hung_up_gnss_ = true;
}

// ---------------------------------------------------------------------------
// Extension points

void SimBoard::add_line_handler(std::string prefix, LineHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  line_handlers_.emplace_back(std::move(prefix), std::move(handler));
}

void SimBoard::set_frame_handler(BytesHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  frame_handler_ = std::move(handler);
}

void SimBoard::set_data_input_handler(BytesHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  data_input_handler_ = std::move(handler);
}

void SimBoard::set_gnss_input_handler(BytesHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  gnss_input_handler_ = std::move(handler);
}

void SimBoard::set_gnss_line_writer(BytesHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  gnss_line_writer_ = std::move(handler);
}

void SimBoard::add_tick_handler(TickHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  tick_handlers_.push_back(std::move(handler));
}

std::vector<std::string> SimBoard::received_lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return history_;
}

// ---------------------------------------------------------------------------
// Input

void SimBoard::handle_control_input(const uint8_t *data, size_t len) {
  // Parser state lives in members, so a line or frame may be split across reads at any byte. 0x7E
  // both opens and closes a frame, and opening one discards a partly received text line.
  for (size_t i = 0; i < len; ++i) {
    const uint8_t b = data[i];
    if (b == 0x7E) {
      if (in_frame_) {
        BytesHandler handler;
        {
          std::lock_guard<std::mutex> lock(mu_);
          ++counters_.control_frames;
          handler = frame_handler_;
        }
        // Two 0x7E bytes in a row count as a frame but are not passed on, as there is nothing in
        // it.
        if (handler && !frame_rx_.empty()) handler(*this, frame_rx_.data(), frame_rx_.size());
        in_frame_ = false;
      } else {
        in_frame_ = true;
      }
      frame_escape_ = false;
      frame_rx_.clear();
      control_rx_line_.clear();
      continue;
    }
    if (in_frame_) {
      if (frame_escape_) {
        frame_escape_ = false;
        // Reverses the escaping: 0x7D 0x5E becomes 0x7E, and 0x7D 0x5D becomes 0x7D.
        frame_rx_.push_back(static_cast<uint8_t>(b ^ 0x20));
      } else if (b == 0x7D) {
        frame_escape_ = true;
      } else if (frame_rx_.size() < 4096) {
        frame_rx_.push_back(b);
      }
      continue;
    }
    if (b == '\n') {
      std::string line;
      line.swap(control_rx_line_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handle_line(line);
      continue;
    }
    // Characters beyond 1024 are dropped, yet the shortened line is still handled at its line
    // feed. It cannot pass for a built-in command, since those need exact, much smaller lengths.
    if (control_rx_line_.size() < 1024) control_rx_line_.push_back(static_cast<char>(b));
  }
}

void SimBoard::handle_line(const std::string &line) {
  std::vector<std::pair<std::string, LineHandler>> handlers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    history_.push_back(line);
    if (history_.size() > kHistory) history_.erase(history_.begin());
    // Handlers run from a copy without mu_, so they can call the board's locking methods or
    // register more handlers. They are tried in registration order before the built-in commands,
    // and the first to return true consumes the line.
    handlers = line_handlers_;
  }
  for (auto &[prefix, handler] : handlers)
    if (line.compare(0, prefix.size(), prefix) == 0 && handler(*this, line)) return;
  if (execute_command(line)) return;
  std::lock_guard<std::mutex> lock(mu_);
  ++counters_.unknown_lines;
}

// The acknowledged ASCII commands. An accepted command advances the
// acknowledgement counter that the next heartbeat carries; a refused one
// leaves it alone. Returns false for lines that are not such commands.
bool SimBoard::execute_command(const std::string &line) {
  const std::string_view l(line);
  // Both helpers change guarded members, so they may be called only after the lock below is taken.
  auto accept = [this] {
    state_.ack_counter += state_.ack_increment;
    ++counters_.commands_acked;
  };
  auto refuse = [this] { ++counters_.commands_rejected; };
  uint64_t a = 0, b = 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (l == "RUN,0" || l == "RUN,1") {
    state_.acquisition_running = l[4] == '1';
    accept();
    return true;
  }
  // The exact length and comma position decide whether the line is this command. One with the
  // right shape but bad digits or unsupported values is refused, not counted as unknown.
  // "CFG,003C,00C8" parses to 60 and 200; either both values are stored or neither is.
  if (l.size() == 13 && l.substr(0, 4) == "CFG," && l[8] == ',') {
    bool ok = parse_hex(l.substr(4, 4), &a) && parse_hex(l.substr(9, 4), &b) &&
              values::camera_fps_supported(static_cast<int64_t>(a));
    const bool rate_ok = values::sensor_board_imu_rate_supported(static_cast<uint32_t>(b));
    if (ok && rate_ok) {
      state_.camera_fps = static_cast<uint32_t>(a);
      state_.imu_rate_hz = static_cast<uint32_t>(b);
      accept();
    } else {
      refuse();
    }
    return true;
  }
  if (l.size() == 12 && l.substr(0, 4) == "GBR,") {
    bool ok = false;
    if (parse_hex(l.substr(4, 8), &a))
      ok = values::gnss_uart_baud_supported(static_cast<uint32_t>(a));
    if (ok) {
      state_.gnss_baud = static_cast<uint32_t>(a);
      accept();
    } else {
      refuse();
    }
    return true;
  }
  if (l.size() == 5 && l.substr(0, 4) == "TSM," && l[4] >= '0' && l[4] <= '2') {
    // The port mode cannot change while acquisition runs. A digit outside 0 to 2 does not match at
    // all and ends up as an unknown line.
    if (state_.acquisition_running) {
      refuse();
    } else {
      state_.timesync_port_mode = static_cast<uint8_t>(l[4] - '0');
      accept();
    }
    return true;
  }
  if (l.size() == 29 && l.substr(0, 4) == "UTC," && l[20] == ',') {
    if (parse_hex(l.substr(4, 16), &a) && parse_hex(l.substr(21, 8), &b)) {
      // From now + delay on, the board's clock reads the target.
      const uint64_t at = clock_ns(CLOCK_REALTIME) + b * 1000u;
      // Both fields are in microseconds. With target T and a delay of 50,000, the offset is T
      // minus (now + 50 ms), so the clock reads T 50 ms from now. The offset applies at once, and
      // until then the clock reads earlier than T.
      state_.time_offset_ns = static_cast<int64_t>(a * 1000u) - static_cast<int64_t>(at);
      state_.time_source = 1;
      state_.time_valid = true;
      state_.nmea_fresh = 0;
      accept();
    } else {
      refuse();
    }
    return true;
  }
  if (l.size() == 116 && (l.substr(0, 4) == "EX4," || l.substr(0, 4) == "EX3,")) {
    // Only the prefix and length are checked; the contents are stored as received.
    state_.last_exposure_line = line;
    accept();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Board thread

void SimBoard::tick(uint64_t now_ns) {
  // Output is gathered under mu_ and sent after it is released, because the send paths and the
  // handlers take the mutex themselves.
  std::vector<uint8_t> out;
  std::vector<std::vector<uint8_t>> gnss_raw;
  bool heartbeat = false;
  std::vector<TickHandler> ticks;
  BytesHandler gnss_writer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    update_pps_locked(now_ns, clock_ns(CLOCK_REALTIME));
    ticks = tick_handlers_;
    gnss_writer = gnss_line_writer_;
    if (!silent_) {
      // The board sends no heartbeat in the last moments before a PPS edge:
      // the agent pairs a heartbeat's label with the latest edge it has seen
      // when the heartbeat arrives, so one that left just before an edge and
      // arrived just after it would be taken for the next second's. It goes
      // out just after the edge instead.
      const uint64_t into_second = board_time_locked(now_ns, clock_ns(CLOCK_REALTIME)) % kNsPerSec;
      // With a 200 ms guard, a heartbeat falling due 0.85 s into a second waits for the next one.
      // The following period counts from the actual send, so a delay moves the schedule instead of
      // causing a catch-up burst.
      if (now_ns >= next_heartbeat_ns_ && into_second < kNsPerSec - kHeartbeatEdgeGuardNs) {
        next_heartbeat_ns_ = now_ns + static_cast<uint64_t>(state_.heartbeat_period_ms) * 1'000'000ull;
        heartbeat = now_ns >= heartbeat_pause_until_ns_;
      }
      if (state_.imu_status_period_ms && now_ns >= next_imu_status_ns_) {
        next_imu_status_ns_ = now_ns + static_cast<uint64_t>(state_.imu_status_period_ms) * 1'000'000ull;
        auto f = imu_status_frame_locked();
        out.insert(out.end(), f.begin(), f.end());
      }
      const uint32_t imu_rate =
          (state_.imu_requires_acquisition && !state_.acquisition_running) ? 0
          : state_.imu_actual_rate_hz                                      ? state_.imu_actual_rate_hz
                                                                           : state_.imu_rate_hz;
      // Due samples are counted from an epoch, so a rate change needs a new one. Otherwise going
      // from 100 to 200 Hz after 10 s would make 1000 samples overdue at once.
      if (imu_rate != imu_epoch_rate_) {
        imu_epoch_rate_ = imu_rate;
        imu_epoch_ns_ = now_ns;
        imu_due_ = 0;
      }
      if (imu_rate) {
        const uint64_t due = (now_ns - imu_epoch_ns_) * imu_rate / kNsPerSec;
        // At most 200 samples leave per tick. After 10 s of silence at 100 Hz, 1000 are due: the
        // oldest 200 are sent and the other 800 are skipped by the assignment after the loop.
        for (int k = 0; imu_due_ < due && k < 200; ++k, ++imu_due_) {
          // Each sample carries its own sampling instant, as the board's
          // IMU stamps it, not the time its frame leaves in a burst.
          const uint64_t sampled_ns = imu_epoch_ns_ + (imu_due_ + 1) * kNsPerSec / imu_rate;
          auto f = imu_frame_locked(sampled_ns < now_ns ? sampled_ns : now_ns);
          out.insert(out.end(), f.begin(), f.end());
        }
        imu_due_ = due;  // a stalled board loses samples rather than bursting
      }
      if (state_.gnss_rate_hz != gnss_epoch_rate_) {
        gnss_epoch_rate_ = state_.gnss_rate_hz;
        gnss_epoch_ns_ = now_ns;
        gnss_due_ = 0;
      }
      if (gnss_epoch_rate_) {
        const uint64_t due = (now_ns - gnss_epoch_ns_) * gnss_epoch_rate_ / kNsPerSec;
        for (int k = 0; gnss_due_ < due && k < 200; ++k, ++gnss_due_) {
          uint8_t raw[21];
          size_t raw_len = 0;
          auto f = gnss_frame_locked(raw, &raw_len);
          if (options_.gnss_line) gnss_raw.emplace_back(raw, raw + raw_len);
          else out.insert(out.end(), f.begin(), f.end());
        }
        gnss_due_ = due;
      }
      // The request stays pending until a tick produces at least one whole frame. Removing bytes
      // 16 to 31 makes whatever follows start in the middle of the damaged frame.
      if (tear_frame_ && out.size() >= 32) {
        tear_frame_ = false;
        out.erase(out.begin() + 16, out.begin() + 32);  // the first frame loses its second half
      }
    }
  }
  if (heartbeat) send_heartbeat_now();
  if (!out.empty()) write_line(data_, out.data(), out.size(), 50);
  if (gnss_writer)
    for (auto &raw : gnss_raw) gnss_writer(*this, raw.data(), raw.size());
  for (auto &t : ticks) t(*this, now_ns);
}

void SimBoard::run() {
  uint8_t buf[4096];
  while (running_.load()) {
    {
      // Both mutexes are taken in the usual order, so no write can be using the GNSS descriptor
      // while it closes. Setting it to -1 then removes the line from the poll set and from
      // write_line.
      std::lock_guard<std::mutex> tx_lock(tx_mutex_);
      std::lock_guard<std::mutex> lock(mu_);
      if (hung_up_gnss_ && gnss_.master >= 0) {
        if (gnss_.slave_hold >= 0) ::close(gnss_.slave_hold);
        ::close(gnss_.master);
        gnss_.master = gnss_.slave_hold = -1;
      }
    }
    struct pollfd pfds[3] = {{control_.master, POLLIN, 0}, {data_.master, POLLIN, 0}, {gnss_.master, POLLIN, 0}};
    // The one-millisecond poll timeout that follows paces the loop: with no input, tick still runs
    // about every millisecond.
    const nfds_t n = gnss_.master >= 0 ? 3 : 2;
    ::poll(pfds, n, 1);
    for (nfds_t i = 0; i < n; ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      const ssize_t r = ::read(pfds[i].fd, buf, sizeof buf);
      if (r <= 0) continue;
      if (i == 0) {
        handle_control_input(buf, static_cast<size_t>(r));
        continue;
      }
      BytesHandler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        handler = i == 1 ? data_input_handler_ : gnss_input_handler_;
      }
      // Called without mu_, on a copy, so the handler can reply through the send methods.
      if (handler) handler(*this, buf, static_cast<size_t>(r));
    }
    tick(clock_ns(CLOCK_MONOTONIC));
  }
}

}  // namespace orvex::sim
