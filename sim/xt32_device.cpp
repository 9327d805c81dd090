/*
 * Plays the lidar on real sockets: one thread accepts TCP connections and answers calibration and
 * settings requests, a second sends point packets by UDP. start() opens the sockets and begins
 * answering; the point stream runs between start_stream() and stop_stream() and needs the UDP
 * socket that start() opened. The threads and the caller share m_, which guards the sequence
 * number, the request records, the replaceable HTTP reply and the two settings that requests can
 * change, clock source and standby. The other settings stay as constructed. m_ is not recursive,
 * so functions that take it must be called without it.
 */
#include "sim/xt32_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "orvex/common/le.hpp"

namespace orvex::sim {
namespace {

using steady = std::chrono::steady_clock;

// A 2-byte azimuth and 32 channel records of 4 bytes: 2 + 32 * 4 = 130.
constexpr size_t kBlockBytes = 130;

uint64_t realtime_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int listen_on(const std::string &ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    // close() may overwrite errno, through which start() reports why a bind failed.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Reads until `want` bytes or the end marker arrived, for at most 2 s.
std::string read_some(int fd, size_t want, const char *marker) {
  std::string got;
  const auto deadline = steady::now() + std::chrono::seconds(2);
  char buf[1024];
  // A null marker leaves the byte count as the only goal. The deadline is fixed before the loop,
  // so a peer that trickles bytes cannot extend the wait. On timeout, error or end of stream the
  // bytes received so far are returned, and one recv may bring more than `want`.
  while (got.size() < want && (!marker || got.find(marker) == std::string::npos)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// send() may accept only part of the data, so the loop continues behind it. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the process; the rest is
// then dropped silently.
void write_all(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// Depends on block and channel alone, so a decoded value can be checked by recomputing it: block
// 2, channel 1 gives 2500 + 37 + 22 = 2559, which is 10.236 m.
uint16_t xt32_sim_distance(unsigned block, unsigned channel) {
  return static_cast<uint16_t>(2500 + channel * 37 + block * 11);  // 10 m and more
}
uint8_t xt32_sim_reflectivity(unsigned block, unsigned channel) {
  return static_cast<uint8_t>(channel * 7 + block);
}
// The block takes the low three bits and the channel starts above them: block 2, channel 1 gives
// 0x80 | 0x02 | 0x08 = 0x8A.
uint8_t xt32_sim_channel_byte(unsigned block, unsigned channel) {
  return static_cast<uint8_t>(0x80 | (block << 5 >> 5) | channel << 3);
}

// Runs from 15° at channel 0 down to -16° at channel 31. The azimuth offsets below repeat every
// four channels: -0.375, -0.125, 0.125, 0.375.
double xt32_sim_elevation(unsigned channel) { return 15.0 - static_cast<double>(channel); }
double xt32_sim_azimuth(unsigned channel) { return (channel % 4) * 0.25 - 0.375; }

std::string xt32_default_calibration() {
  std::string csv = "Laser id,Elevation,Azimuth\n";
  char line[64];
  for (unsigned c = 0; c < 32; ++c) {
    // Laser ids start at 1 but channels at 0, so channel 0 gives the row 1,15.000,-0.375.
    std::snprintf(line, sizeof line, "%u,%.3f,%.3f\n", c + 1, xt32_sim_elevation(c),
                  xt32_sim_azimuth(c));
    csv += line;
  }
  return csv;
}

// Bytes not written here stay zero. The eight blocks fill bytes 12 to 1051, the tail fields sit at
// fixed offsets behind them, and only the last four bytes depend on with_sequence.
std::vector<uint8_t> xt32_packet(const Xt32PacketSpec &spec) {
  const bool dual =
      spec.return_mode == 0x39 || spec.return_mode == 0x3B || spec.return_mode == 0x3C;
  std::vector<uint8_t> p(spec.with_sequence ? 1080 : 1076, 0);
  p[0] = 0xEE;
  p[1] = 0xFF;
  p[2] = 6;
  p[3] = 1;
  p[6] = 32;
  p[7] = 8;
  p[9] = 4;
  p[10] = spec.return_count ? spec.return_count : (dual ? 2 : 1);
  p[11] = spec.with_sequence ? 1 : 0;
  for (unsigned b = 0; b < 8; ++b) {
    uint8_t *block = p.data() + 12 + b * kBlockBytes;
    // In dual modes two neighbouring blocks hold the returns of one firing and share its azimuth:
    // blocks 0 to 3 use firings 0, 0, 1, 1. The modulo wraps a full turn, so 35990 + 18 becomes 8.
    const unsigned firing = dual ? b / 2 : b;
    le::store16(block,
                static_cast<uint16_t>((spec.first_azimuth + firing * spec.azimuth_step) % 36000));
    for (unsigned j = 0; j < 32; ++j) {
      uint8_t *rec = block + 2 + j * 4;
      le::store16(rec, xt32_sim_distance(b, j));
      rec[2] = xt32_sim_reflectivity(b, j);
      rec[3] = xt32_sim_channel_byte(b, j);
    }
  }
  p[1062] = spec.return_mode;
  le::store16(p.data() + 1063, spec.rpm);
  const time_t seconds = static_cast<time_t>(spec.time_ns / 1'000'000'000ull);
  const uint32_t micros = static_cast<uint32_t>(spec.time_ns % 1'000'000'000ull / 1000);
  if (spec.date_form) {
    struct tm tm {};
    gmtime_r(&seconds, &tm);
    // tm_year counts from 1900. 2025 arrives as 125 and is stored as 25, while 1970, where the
    // device's own clock begins, stays 70.
    p[1065] = static_cast<uint8_t>(tm.tm_year >= 100 ? tm.tm_year - 100 : tm.tm_year);
    p[1066] = static_cast<uint8_t>(tm.tm_mon + 1);
    p[1067] = static_cast<uint8_t>(tm.tm_mday);
    p[1068] = static_cast<uint8_t>(tm.tm_hour);
    p[1069] = static_cast<uint8_t>(tm.tm_min);
    p[1070] = static_cast<uint8_t>(tm.tm_sec);
  } else {
    // Bytes 1065 and 1066 stay 0 in this form, and the seconds follow with the high byte first.
    const uint32_t s = static_cast<uint32_t>(seconds);
    p[1067] = static_cast<uint8_t>(s >> 24);
    p[1068] = static_cast<uint8_t>(s >> 16);
    p[1069] = static_cast<uint8_t>(s >> 8);
    p[1070] = static_cast<uint8_t>(s);
  }
  le::store32(p.data() + 1071, micros);
  if (spec.with_sequence) le::store32(p.data() + 1076, spec.sequence);
  return p;
}

Xt32Device::Xt32Device(Xt32Config config) : config_(std::move(config)) {
  if (config_.calibration.empty()) config_.calibration = xt32_default_calibration();
  // Without this, the first standby query would replace a configured standby of 1 with the
  // target's initial 0.
  standby_target_ = config_.standby;
}

Xt32Device::~Xt32Device() { stop(); }

// After a failure the sockets opened so far stay in the members until stop() or the destructor
// closes them. The server thread starts last, once its sockets are listening.
bool Xt32Device::start() {
  ptc_fd_ = listen_on(config_.lidar_ip, config_.ptc_port);
  if (ptc_fd_ < 0) return false;
  http_fd_ = listen_on(config_.lidar_ip, config_.http_port);
  if (http_fd_ < 0) return false;
  udp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp_fd_ < 0) return false;
  const int on = 1;
  setsockopt(udp_fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, config_.lidar_ip.c_str(), &a.sin_addr);
  // Fixes the source address of the point packets to the device's; the port is left at 0, so the
  // kernel picks one.
  if (bind(udp_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
  stop_ = false;
  server_ = std::thread([this] { serve(); });
  return true;
}

void Xt32Device::stop() {
  // Both threads are joined before the sockets they use are closed. Otherwise a descriptor number
  // could be reused while a thread still polls or sends on it. Resetting to -1 makes a second
  // stop() harmless.
  stop_stream();
  stop_ = true;
  if (server_.joinable()) server_.join();
  for (int *fd : {&ptc_fd_, &http_fd_, &udp_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  std::lock_guard<std::mutex> lock(m_);
  for (int fd : held_) close(fd);
  held_.clear();
}

void Xt32Device::serve() {
  while (!stop_) {
    pollfd p[2] = {{ptc_fd_, POLLIN, 0}, {http_fd_, POLLIN, 0}};
    // The 50 ms timeout bounds how long an idle server takes to notice stop_.
    if (poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      const int fd = accept4(p[i].fd, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (i == 1) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        // Recorded before the answer goes out, so a client that has its reply already finds its
        // address in last_http_peer().
        std::lock_guard<std::mutex> lock(m_);
        last_peer_ = text;
      }
      if (i == 0) {
        // answer_ptc() takes over the descriptor, because a silent device keeps it open; HTTP
        // connections are closed here.
        answer_ptc(fd);
      } else {
        answer_http(fd);
        close(fd);
      }
    }
  }
}

void Xt32Device::answer_ptc(int fd) {
  const std::string request = read_some(fd, 8, nullptr);
  {
    std::lock_guard<std::mutex> lock(m_);
    ++ptc_requests_;
    if (config_.ptc_silent) {
      // Kept open until stop(), so the client waits for an answer instead of seeing the connection
      // close.
      held_.push_back(fd);
      return;
    }
  }
  // The explicit length keeps the zero bytes, which would otherwise end the string. Any other
  // request gets an empty reply and a close.
  static const std::string kRequest("\x47\x74\x05\x00\x00\x00\x00\x00", 8);
  std::string reply;
  if (request == kRequest) {
    const bool ok = config_.ptc_status == 0;
    const uint32_t n = config_.ptc_announced_length >= 0
                           ? static_cast<uint32_t>(config_.ptc_announced_length)
                       : ok ? static_cast<uint32_t>(config_.calibration.size())
                            : 0;
    reply = std::string("\x47\x74", 2) + (config_.ptc_bad_magic ? '\x06' : '\x05');
    reply += static_cast<char>(config_.ptc_status);
    reply += static_cast<char>(n >> 24);
    reply += static_cast<char>(n >> 16);
    reply += static_cast<char>(n >> 8);
    reply += static_cast<char>(n);
    // substr() stops at the table's end, so an announced length above the table's size promises
    // more bytes than follow, and a smaller one cuts the table short.
    if (ok) reply += config_.calibration.substr(0, n);
  }
  write_all(fd, reply);
  close(fd);
}

// Queries are matched as whole strings, so parameter order matters. m_ is held throughout, which
// is why the settings are read directly and not through clock_source() or standby().
std::string Xt32Device::http_answer(const std::string &query) {
  const std::string ok = R"("Head":{"ErrorCode":"0","Message":"Success"})";
  std::lock_guard<std::mutex> lock(m_);
  queries_.push_back(query);
  if (query == "action=get&object=device_info")
    return "{" + ok + R"(,"Body":{"LaserNum":)" + std::to_string(config_.laser_num) +
           R"(,"ProdName":")" + config_.prod_name + R"(","SerialNumber":"SIMXT3200000001"}})";
  if (query == "action=get&object=lidar_config")
    return "{" + ok + R"(,"Body":{"ClockSource":)" + std::to_string(config_.clock_source) + "}}";
  if (query == "action=set&object=lidar&key=clock_source&value=1") {
    // The request reports success even when the switch is ignored; only a later lidar_config query
    // shows the difference.
    if (!config_.clock_switch_ignored) config_.clock_source = 1;
    return "{" + ok + "}";
  }
  if (query == "action=get&object=lidar_data&key=standbymode") {
    // A new standby state takes effect through these reads, not with time. With
    // standby_settle_reads = 2, two reads after a set still return the old state and the third
    // returns the new one.
    if (settle_left_ > 0) {
      --settle_left_;
    } else {
      config_.standby = standby_target_;
    }
    return "{" + ok + R"(,"Body":{"standbymode":)" + std::to_string(config_.standby) + "}}";
  }
  if (query == "action=set&object=lidar_data&key=standbymode&value=1" ||
      query == "action=set&object=lidar_data&key=standbymode&value=0") {
    standby_target_ = query.back() - '0';
    settle_left_ = config_.standby_settle_reads;
    return "{" + ok + "}";
  }
  return R"({"Head":{"ErrorCode":"1","Message":"unknown request"}})";
}

void Xt32Device::answer_http(int fd) {
  const std::string request = read_some(fd, 8192, "\r\n\r\n");
  std::string query;
  static const std::string kPrefix = "GET /pandar.cgi?";
  const size_t end = request.find(" HTTP/1.0\r\n");
  // A request with another path or HTTP version leaves the query empty, which is recorded and
  // normally answered as unknown.
  if (request.compare(0, kPrefix.size(), kPrefix) == 0 && end != std::string::npos)
    query = request.substr(kPrefix.size(), end - kPrefix.size());
  std::string raw;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Copied so that a slow client does not hold m_ during the write. This path records the query
    // itself because it bypasses http_answer().
    raw = http_reply_;
  }
  if (!raw.empty()) {
    {
      std::lock_guard<std::mutex> lock(m_);
      queries_.push_back(query);
    }
    write_all(fd, raw);
    return;
  }
  const std::string body = http_answer(query);
  write_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
}

void Xt32Device::start_stream() {
  // Assigning to a std::thread that is still joinable would terminate the process, so an earlier
  // stream is joined first.
  stop_stream();
  stream_stop_ = false;
  streamer_ = std::thread([this] { stream(); });
}

void Xt32Device::stop_stream() {
  stream_stop_ = true;
  if (streamer_.joinable()) streamer_.join();
}

void Xt32Device::stream() {
  const bool dual =
      config_.return_mode == 0x39 || config_.return_mode == 0x3B || config_.return_mode == 0x3C;
  // 2000 firings a rotation; single modes carry 8 firings a packet, dual 4.
  const uint64_t firings_per_second = 2000ull * config_.rpm / 60;
  const uint64_t per_packet = dual ? 4 : 8;
  // At 600 rpm there are 20000 firings a second, so a packet is due every 400 µs in single modes
  // and every 200 µs in dual modes. An rpm of 0 would divide by zero.
  const uint64_t period_ns = 1'000'000'000ull * per_packet / firings_per_second;
  const auto start = steady::now();
  // The device's clock: on PTP the board's master (TAI); otherwise its own,
  // counting from 1970-01-01 00:00:01 at its power-up.
  auto device_now = [this](int source) -> uint64_t {
    if (source == 1) return realtime_ns() + static_cast<uint64_t>(config_.clock_offset_s * 1'000'000'000ll);
    return 1'000'000'000ull + static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - powered_).count());
  };
  int source = clock_source();
  uint64_t device_start = device_now(source);
  uint64_t k = 0;
  while (!stream_stop_) {
    const uint64_t elapsed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - start).count());
    if (const int now_source = clock_source(); now_source != source) {
      // A new clock source takes over from the next packet.
      source = now_source;
      // Shifted back by the time already streamed, so that packet k carries the new clock's
      // present time and the count need not restart.
      device_start = device_now(source) - k * period_ns;
    }
    // Sends whatever has fallen due since the last pass, so the average rate holds although the
    // sleep is longer than a packet period. Timestamps follow the schedule and stay evenly spaced
    // within a batch.
    while (k * period_ns <= elapsed && !stream_stop_) {
      Xt32PacketSpec spec;
      {
        std::lock_guard<std::mutex> lock(m_);
        // The lock ends before send(), which takes m_ itself. A failed send still uses up its
        // number and leaves a gap.
        spec.sequence = ++sequence_;
      }
      spec.return_mode = config_.return_mode;
      spec.rpm = config_.rpm;
      spec.time_ns = device_start + k * period_ns;
      // Continues where the previous packet's firings ended: 8 * 18 = 144, or 1.44° a packet in
      // single modes, a full turn after 250 packets.
      spec.first_azimuth = static_cast<uint16_t>((k * per_packet * 18) % 36000);
      send(xt32_packet(spec));
      ++k;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Xt32Device::send(const std::vector<uint8_t> &packet, const std::string &dest) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(config_.udp_port);
  if (inet_pton(AF_INET, (dest.empty() ? config_.host_ip : dest).c_str(), &to.sin_addr) != 1)
    return false;
  const ssize_t n = sendto(udp_fd_, packet.data(), packet.size(), 0,
                           reinterpret_cast<sockaddr *>(&to), sizeof to);
  if (n != static_cast<ssize_t>(packet.size())) return false;
  ++packets_;
  // Hand-made packets advance the numbering too, so a later stream goes on.
  if (packet.size() == 1080) {
    // Taken from the packet's own bytes: after a hand-made packet numbered 500 the stream
    // continues with 501. Packets of 1076 bytes carry no number and leave the count alone.
    std::lock_guard<std::mutex> lock(m_);
    sequence_ = le::load32(packet.data() + 1076);
  }
  return true;
}

void Xt32Device::set_http_reply(const std::string &raw) {
  std::lock_guard<std::mutex> lock(m_);
  http_reply_ = raw;
}

std::vector<std::string> Xt32Device::http_queries() const {
  std::lock_guard<std::mutex> lock(m_);
  return queries_;
}

uint32_t Xt32Device::ptc_requests() const {
  std::lock_guard<std::mutex> lock(m_);
  return ptc_requests_;
}

// Counts stream and hand-made packets that the socket accepted whole.
uint64_t Xt32Device::packets_sent() const { return packets_.load(); }

int Xt32Device::standby() const {
  std::lock_guard<std::mutex> lock(m_);
  return config_.standby;
}

std::string Xt32Device::last_http_peer() const {
  std::lock_guard<std::mutex> lock(m_);
  return last_peer_;
}

int Xt32Device::clock_source() const {
  std::lock_guard<std::mutex> lock(m_);
  return config_.clock_source;
}

}  // namespace orvex::sim
