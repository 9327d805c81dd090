// The simulated Hesai XT32 of the rig: what the agent reaches over Ethernet.
// It listens on its own address (a loopback address such as 127.0.0.2, or an
// address in a network namespace a test creates) for
//   - the PTC calibration exchange on TCP (the request 47 74 05 00 00 00 00 00,
//     answered by 47 74 05 <status> <big-endian length> <CSV>),
//   - the HTTP settings endpoint GET /pandar.cgi?QUERY (device information,
//     clock source, standby), answering JSON over HTTP/1.0 and closing,
// and sends UDP point packets (protocol 6.1, 1080 bytes with the sequence
// number) from that address to the host at the device's real rate: 10
// rotations a second at 600 rpm, 2000 blocks a rotation, so 2500 packets a
// second in a single-return mode and 5000 in a dual-return mode.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_tai.hpp"

namespace orvex::sim {

// One point packet as the device sends it.
struct Xt32PacketSpec {
  uint32_t sequence = 0;
  bool with_sequence = true;
  uint8_t return_mode = 0x37;  // 0x33/0x37/0x38 single, 0x39/0x3B/0x3C dual
  uint8_t return_count = 0;    // 0: 1 for single modes, 2 for dual modes
  uint16_t rpm = 600;
  uint64_t time_ns = 0;        // the device's clock
  bool date_form = true;       // date and time fields; false: year 0 and whole seconds
  uint16_t first_azimuth = 0;  // 0.01°, of block 0
  uint16_t azimuth_step = 18;  // 0.01° between firings
};
std::vector<uint8_t> xt32_packet(const Xt32PacketSpec &spec);
// Raw distance (4 mm units), reflectivity and fourth byte of a channel record.
uint16_t xt32_sim_distance(unsigned block, unsigned channel);
uint8_t xt32_sim_reflectivity(unsigned block, unsigned channel);
uint8_t xt32_sim_channel_byte(unsigned block, unsigned channel);

// The device's calibration table as its PTC answer carries it.
std::string xt32_default_calibration();
double xt32_sim_elevation(unsigned channel);  // 0..31, degrees
double xt32_sim_azimuth(unsigned channel);

struct Xt32Config {
  std::string lidar_ip = "127.0.0.2";
  std::string host_ip = "127.0.0.1";  // destination of the point stream
  uint16_t udp_port = 2368;
  uint16_t ptc_port = 9347;
  uint16_t http_port = 80;
  std::string calibration;  // empty: xt32_default_calibration()
  uint8_t ptc_status = 0;
  bool ptc_silent = false;            // accepts the connection, never answers
  int64_t ptc_announced_length = -1;  // >= 0: this length announced whatever follows
  bool ptc_bad_magic = false;         // the answer starts 47 74 06
  std::string prod_name = "PandarXT";
  int laser_num = 32;
  int clock_source = 0;  // 1 PTP; the set request switches it to 1
  bool clock_switch_ignored = false;
  int standby = 0;
  int standby_settle_reads = 0;  // read-backs after a set that still show the old state
  uint8_t return_mode = 0x37;
  uint16_t rpm = 600;
  // Packet time = real time + offset: on PTP the XT32 follows the board's
  // PTP master, whose clock is TAI (the kernel's TAI offset, else 37 s).
  int64_t clock_offset_s = sim_tai_offset_seconds();
};

class Xt32Device {
 public:
  explicit Xt32Device(Xt32Config config);
  ~Xt32Device();
  Xt32Device(const Xt32Device &) = delete;
  Xt32Device &operator=(const Xt32Device &) = delete;

  // Listens for PTC and HTTP on the device address; false (errno set) when
  // a socket cannot be bound.
  bool start();
  void stop();

  // The point stream at the real rate, numbered on from the last packet sent.
  void start_stream();
  void stop_stream();
  // One datagram now, from the device address to `dest` (default: the host).
  bool send(const std::vector<uint8_t> &packet, const std::string &dest = "");

  // Every HTTP request from now on is answered with exactly these bytes
  // (empty: the normal answers).
  void set_http_reply(const std::string &raw);
  std::vector<std::string> http_queries() const;
  uint32_t ptc_requests() const;
  uint64_t packets_sent() const;
  int standby() const;
  int clock_source() const;
  // The source address of the last HTTP connection.
  std::string last_http_peer() const;

 private:
  void serve();
  void stream();
  void answer_ptc(int fd);
  void answer_http(int fd);
  std::string http_answer(const std::string &query);

  Xt32Config config_;
  const std::chrono::steady_clock::time_point powered_ = std::chrono::steady_clock::now();
  mutable std::mutex m_;
  int ptc_fd_ = -1;
  int http_fd_ = -1;
  int udp_fd_ = -1;
  std::vector<int> held_;  // silent PTC connections
  std::thread server_;
  std::thread streamer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stream_stop_{false};
  std::string http_reply_;
  std::vector<std::string> queries_;
  std::string last_peer_;
  uint32_t ptc_requests_ = 0;
  std::atomic<uint64_t> packets_{0};
  uint32_t sequence_ = 0;
  int standby_target_ = 0;
  int settle_left_ = 0;
};

}  // namespace orvex::sim
