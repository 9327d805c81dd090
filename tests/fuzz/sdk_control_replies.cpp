// The SDK's control-socket clients against an agent that answers with the
// fuzz input: the GNSS observation and raw windows ("GNSSOBS1"/"GNSSRAW1",
// length, body), the exposure capability line and the Sensor Board
// maintenance status.
//
// Input: byte 0 picks the query, the rest is the whole answer, after which
// the fake agent closes its side. Invariants: every failure is an exception
// derived from std::exception and comes within the query's time-out; a
// returned window holds records inside what was sent.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_unix_peer.h"
#include "orvex/control_socket.hpp"
#include "orvex/sensor_board_maintenance.hpp"

namespace {

std::mutex g_mutex;
std::vector<uint8_t> g_reply;

std::string socket_path() { return "/tmp/orvex-fuzz-sdkctl-" + std::to_string(getpid()) + ".sock"; }

// The fake agent: answers each connection with the current reply at once,
// then reads what the client sends until it closes.
void *agent_main(void *arg) {
  const int listen_fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::vector<uint8_t> reply;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      reply = g_reply;
    }
    size_t off = 0;
    while (off < reply.size()) {
      const ssize_t w = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    shutdown(fd, SHUT_WR);
    char sink[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      if (recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    close(fd);
  }
  return nullptr;
}

const std::string &start_agent() {
  static const std::string path = socket_path();
  orvex_fuzz::listen_unix(path, agent_main);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string &path = start_agent();
  if (size == 0 || size > 40000) return 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reply.assign(data + 1, data + size);
  }
  constexpr uint32_t kTimeoutMs = 3000;
  const auto start = std::chrono::steady_clock::now();
  try {
    switch (data[0] % 4) {
      case 0: {
        const auto obs = orvex::roziraz::gnssObservations(0, 0, path, kTimeoutMs);
        FUZZ_CHECK(obs.observations.size() * 24 <= size);
        break;
      }
      case 1: {
        const auto raw = orvex::roziraz::gnssRaw(0, 0, path, kTimeoutMs);
        FUZZ_CHECK(raw.records.size() * 32 <= size);
        break;
      }
      case 2: orvex::roziraz::cameraExposureCapabilities(path, kTimeoutMs); break;
      default: orvex::roziraz::sensorBoardUpdateStatus(0, path, kTimeoutMs); break;
    }
  } catch (const std::exception &) {
  }
  const auto took = std::chrono::steady_clock::now() - start;
  FUZZ_CHECK(took < std::chrono::milliseconds(kTimeoutMs + 2000));
  return 0;
}
