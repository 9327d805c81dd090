/*
 * Gives a test its own environment and a view of standard error while an agent runs in-process.
 * The env helpers make their changes through ScopedEnv, which notes a variable's value before
 * first touching it and puts that value back when destroyed. StderrCapture swaps descriptor 2 for
 * a temporary file and, once stopped, returns the text, which the line helpers split and filter.
 */
#include "support/agent_runtime_fixture.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>


namespace orvex::test {

ScopedEnv::~ScopedEnv() {
  for (const auto &[name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string &name) {
  // Only the first value seen counts: set() twice and then unset() on one name still restores what
  // the test started with.
  if (saved_.count(name)) return;
  const char *v = getenv(name.c_str());
  // nullopt marks a variable that did not exist, so the destructor removes it instead of leaving
  // it empty.
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string &name, const std::string &value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void set_agent_files_env(ScopedEnv &env, const std::filesystem::path &dir) {
  env.set("ORVEX_GNSS_SERVICES_ENABLE", "false");
  env.set("ORVEX_PRODUCT_STATE_FILE", (dir / "product-state").string());
  env.set("ORVEX_PRODUCT_CONFIG", (dir / "product").string());
  env.set("ORVEX_LIVOX_NETWORK_CONFIG", (dir / "lidar-network.conf").string());
}

void set_product_files_env(ScopedEnv &env, const std::filesystem::path &dir) {
  env.set("ORVEX_GNSS_SERVICES_ENABLE", "false");
  env.set("ORVEX_PRODUCT_STATE_FILE", (dir / "product-state").string());
  env.set("ORVEX_PRODUCT_CONFIG", (dir / "product").string());
  std::ofstream(dir / "product") << "auto\n";
}

void set_livox_configs_env(ScopedEnv &env, const std::filesystem::path &dir, int device_type,
                           bool clock_offset) {
  std::filesystem::create_directories(dir / "livox");
  for (const char *name : {"mid360.json", "mid360s.json"}) {
    std::ofstream(dir / "livox" / name) << "{\"device_type\": " << device_type
                                        << ", \"lidar_ip\": \"192.168.1.3\", \"time_type\": 1"
                                        << (clock_offset ? ", \"clock_offset_s\": 37}\n" : "}\n");
  }
  env.set("ORVEX_LIVOX_CONFIG_DIR", (dir / "livox").string());
}

void ScopedEnv::unset(const std::string &name) {
  remember(name);
  unsetenv(name.c_str());
}

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/orvex-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  // Without a temporary file, descriptor 2 is left alone and stop() returns an empty string.
  if (fd < 0) return;
  path_ = tmpl;
  // Text still buffered goes to the old descriptor and stays out of the capture.
  std::fflush(stderr);
  saved_ = dup(2);
  dup2(fd, 2);
  close(fd);
  active_ = true;
}

StderrCapture::~StderrCapture() { stop(); }

std::string StderrCapture::stop() {
  // A second call, such as the destructor's after an explicit stop(), finds nothing to undo.
  if (!active_) return {};
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  active_ = false;
  std::string text = read_text_file(path_);
  unlink(path_.c_str());
  return text;
}

std::vector<std::string> without_stream_server_lines(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string &l) {
    return l.starts_with("orvex-agent: RK-local protocol") ||
           l.starts_with("orvex-agent: group zeltan unavailable");
  });
  return lines;
}

// A final newline adds no empty entry, but blank lines inside the text do count.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A file that cannot be opened reads as an empty string.
std::string read_text_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvex::test
