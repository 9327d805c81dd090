// The Sensor Board maintenance engine's request handling (the control
// socket's and the wire's outside input) and the update engines' readers of
// the updaters' result files.
//
// Input: a sequence of requests, each a u16 length and that many bytes, run
// through one engine whose operations succeed at once; the whole input is
// also read as "result.env" and "full/result.env".
//
// Invariants: every reply is a version-1, 160-byte record with state 0..6,
// staged and transferred never above the image size and a NUL-terminated
// message; a status request never changes the task; the result readers give
// 0..4 and a version of the allowed characters only.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "orvex/common/le.hpp"
#include "services/agent_update.h"
#include "services/host_paths.h"
#include "services/sensor_maintenance.h"

namespace {

int reserve(void *, char[SENSOR_JOB_MESSAGE_SIZE]) { return 0; }
void release(void *) {}
int version(void *, uint32_t *v) {
  *v = 0x01020003;
  return 0;
}
int flash(void *, const char *, sensor_job_progress_fn progress, void *context, char[SENSOR_JOB_MESSAGE_SIZE]) {
  progress(context, 0xFFFFFFFFu, "UART transfer");
  return 0;
}

const std::string &root() {
  static const std::string dir = [] {
    char templ[] = "/tmp/orvex-fuzz-update-XXXXXX";
    const char *made = mkdtemp(templ);
    FUZZ_CHECK(made != nullptr);
    return std::string(made);
  }();
  return dir;
}

void check_reply(const uint8_t r[160]) {
  using orvex::le::load16;
  using orvex::le::load32;
  FUZZ_CHECK(load16(r) == 1 && load16(r + 2) == 160);
  FUZZ_CHECK(load16(r + 6) <= 6);
  const uint32_t staged = load32(r + 16), total = load32(r + 20), transferred = load32(r + 24);
  FUZZ_CHECK(staged <= total && transferred <= total);
  FUZZ_CHECK(load32(r + 36) == 0);
  FUZZ_CHECK(std::memchr(r + 40, 0, 120) != nullptr);
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 300000) return 0;
  static const std::string update_dir = root() + "/update";
  static const std::string staging = root() + "/maintenance";
  agent_host_paths paths = agent_host_paths_default();
  paths.update_dir = update_dir.c_str();
  agent_host_paths_set(paths);

  const sensor_job_ops ops{nullptr, reserve, release, version, flash};
  sensor_maintenance_engine *engine = sensor_job_create(staging.c_str(), &ops);
  FUZZ_CHECK(engine != nullptr);
  size_t at = 0;
  uint8_t reply[160], before[160], after[160];
  while (at + 2 <= size) {
    const size_t n = orvex::le::load16(data + at);
    at += 2;
    const size_t take = n < size - at ? n : size - at;
    const uint8_t *request = data + at;
    at += take;
    const bool status = take >= 24 && request[2] == 0;
    if (status) {
      const uint8_t ask[24] = {1, 0, 0, 0, 24, 0, 0, 0};
      sensor_job_request(engine, ask, sizeof ask, before);
    }
    sensor_job_request(engine, request, take, reply);
    check_reply(reply);
    if (status) {
      const uint8_t ask[24] = {1, 0, 0, 0, 24, 0, 0, 0};
      sensor_job_join(engine);
      sensor_job_request(engine, ask, sizeof ask, after);
      // The task's fields (all but code and message) are what they were,
      // unless the worker ended the task in between.
      if (orvex::le::load16(before + 6) != 2) FUZZ_CHECK(std::memcmp(before + 6, after + 6, 34) == 0);
    }
  }
  sensor_job_destroy(engine);

  // The updaters' result files.
  mkdir(update_dir.c_str(), 0700);
  mkdir((update_dir + "/full").c_str(), 0700);
  write_file(update_dir + "/result.env", data, size);
  write_file(update_dir + "/full/result.env", data, size);
  char version_text[16];
  const int result = agent_update_read_result(version_text);
  FUZZ_CHECK(result >= 0 && result <= 4);
  FUZZ_CHECK(version_text[15] == '\0');
  if (result != 0) {
    const size_t len = std::strlen(version_text);
    FUZZ_CHECK(len >= 1 && len <= 15);
    FUZZ_CHECK(std::strspn(version_text, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-._") == len);
  }
  char sha[65];
  const int state = agent_full_update_state(sha);
  FUZZ_CHECK(state >= 0 && state <= 4);
  if (state >= 1 && state <= 3) FUZZ_CHECK(std::strlen(sha) == 64);
  return 0;
}
