// Helpers for tests that build an agent runtime in-process: a temporary
// directory (support/temp_dir.hpp), environment variables restored on exit, standard error captured
// to a file; the host end that reads whole frames is in support/host_frames.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/host_frames.hpp"  // HostFrame, read_host_frame
#include "support/temp_dir.hpp"

namespace orvex::test {

// Sets or clears variables for the life of the object and restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  void set(const std::string &name, const std::string &value);
  void unset(const std::string &name);

 private:
  void remember(const std::string &name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Turns a sandboxed agent's GNSS services off and points its product files
// and LiDAR network configuration into `dir`, as most end-to-end cases want.
void set_agent_files_env(ScopedEnv &env, const std::filesystem::path &dir);

// Turns a sandboxed agent's GNSS services off, points its product files into
// `dir` and writes the product word "auto" there (the board's answer decides),
// for the cases that keep the LiDAR network configuration where it is.
void set_product_files_env(ScopedEnv &env, const std::filesystem::path &dir);

// Both Livox configurations (Mid-360 and Mid-360S) in `dir`/livox, for a LiDAR
// of `device_type` (9 the Mid-360, 35 the Mid-360S) at the default LiDAR
// address of end0's subnet, on PTP (time type 1), with the TAI-UTC offset of
// 37 s when `clock_offset` is set; the agent is pointed at them.
void set_livox_configs_env(ScopedEnv &env, const std::filesystem::path &dir, int device_type = 9,
                           bool clock_offset = true);

// Redirects descriptor 2 to a file until stop() (or destruction).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string stop();

 private:
  int saved_ = -1;
  std::string path_;
  bool active_ = false;
};

std::vector<std::string> split_lines(const std::string &text);
// The lines without those the stream server's thread logs about its sockets
// (they come after start-up's own last line).
std::vector<std::string> without_stream_server_lines(std::vector<std::string> lines);
std::string read_text_file(const std::filesystem::path &path);

}  // namespace orvex::test
