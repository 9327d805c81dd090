// The XT32's per-channel calibration: an elevation and an azimuth correction
// for each of its 32 channels, without which no point can be placed. They come
// from a correction file named by the administrator or, by default, from the
// LiDAR itself over its PTC command protocol (TCP); a downloaded table is kept
// in a cache directory as "xt32-<LiDAR IPv4>.csv".
//
// The correction CSV: an optional UTF-8 byte-order mark, the header
// "Channel,Elevation,Azimuth" or "Laser id,Elevation,Azimuth", then one line
// "channel,elevation,azimuth" for each channel 1..32 in any order (|elevation|
// <= 90, |azimuth| <= 180, degrees, a period as decimal separator whatever the
// locale). At most 65,536 bytes, no NUL byte, "\n" or "\r\n" line ends.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex_xt32 {

inline constexpr size_t kCalibrationMaxBytes = 65536;
inline constexpr uint16_t kPtcPort = 9347;
inline constexpr const char *kCalibrationCacheDir = "/userdata/orvex/hesai";

// Index = CSV channel - 1 = the decoder's channel 0..31. All zero whenever a
// function below fails.
struct Calibration {
  double elevation[32];
  double azimuth[32];
  uint32_t valid;  // 1 when the table is complete
};

struct CalibrationSource {
  std::string host_ip;
  std::string lidar_ip;
  uint16_t ptc_port = kPtcPort;
  uint32_t deadline_ms = 1500;
  std::string cache_dir;
  std::string correction_file;  // empty: download
};

using Deadline = std::chrono::steady_clock::time_point;

// 0 or -EINVAL; clears both outputs first.
int parse_calibration(std::string_view text, Calibration *calibration, std::string *error);
// 0, -EINVAL, -ENOENT or -EIO.
int load_calibration(const std::string &path, Calibration *calibration, std::string *error);
// The correction file when one is named (never replaced by a download),
// else the PTC download, published to the cache before it is used. On
// success `path` names the file the table came from.
int acquire_calibration(const CalibrationSource &source, Calibration *calibration,
                        std::string *path, std::string *error);

// Waits for `events` on `fd` until `deadline`: 0 when ready (or on an error or
// hang-up condition, which the next call reports), -ETIMEDOUT, -EBADF, or the
// poll's negated errno.
int wait_ready(int fd, short events, Deadline deadline);
// Moves exactly `length` bytes over a non-blocking stream socket before
// `deadline`; a peer that closes early gives -ECONNRESET.
int transfer(int fd, void *buffer, size_t length, bool sending, Deadline deadline);
// "XT32 <message>: <strerror(code)>" into `error`; returns -code.
int fail(std::string *error, const char *message, int code);

// Opens a non-blocking close-on-exec TCP socket bound to `host` (any port) and
// connects it to `target`:`port` before `deadline`. Returns the descriptor, or
// a negated errno with `step` naming the failing step ("socket", "flags",
// "bind", "connect", "connect status").
int connect_bound(uint32_t host, uint32_t target, uint16_t port, Deadline deadline,
                  const char **step);

}  // namespace orvex_xt32
