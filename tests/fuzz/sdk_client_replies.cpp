// The SDK client's command replies from an agent that answers with the fuzz
// input: the HELLO response checked when the client opens, then the replies
// of the device commands (configuration, HELLO details, board time, ping,
// network and device information, GNSS timing, exposure and its limits, IMU
// start and stop).
//
// Input: a script of replies, each a type byte, a 16-bit length and the
// payload, sent in order with the sequence number of each request (keepalive
// and acknowledgement frames get none); when the script ends the agent hangs
// up. Invariants: every refusal is an exception derived from std::exception
// and comes within the command time-out
// (1000 ms here, 5000 ms for the exposure commands); nothing crashes or leaks.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/link/agent_wire.h"
#include "fuzz_check.h"
#include "fuzz_unix_peer.h"
#include "orvex/client.hpp"
#include "orvex/common/le.hpp"

namespace {

std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<uint8_t> g_script;
bool g_served = true;  // the agent finished the last connection

std::string socket_path() { return "/tmp/orvex-fuzz-client-" + std::to_string(getpid()) + ".sock"; }

void serve(int fd, const std::vector<uint8_t> &script) {
  orvex_fuzz::Cursor next(script.data(), script.size());
  std::vector<uint8_t> payload(WIRE_MAX_PAYLOAD / 64);
  uint32_t sequence = 0;
  bool first = true;
  for (;;) {
    // A reply the client does not take (an event, a stale sequence) leaves it
    // waiting: after 50 ms without a request the next reply goes out anyway.
    pollfd p{fd, POLLIN, 0};
    if (first || poll(&p, 1, 50) > 0) {
      uint8_t header[WIRE_HEADER_SIZE];
      if (read_frame_fd(fd, header, payload.data(), static_cast<uint32_t>(payload.size())) != 0) return;
      const uint8_t type = header[7];
      if (type == 10 || type == 12) continue;  // VIDEO_ACK and KEEPALIVE get no answer
      sequence = orvex::le::load32(header + 10);
      first = false;
    }
    if (next.left() < 3) return;  // end of the script: hang up
    const uint8_t reply_type = next.byte();
    const size_t want = next.byte() | static_cast<size_t>(next.byte()) << 8;
    const uint8_t *bytes;
    const size_t n = next.take(want, &bytes);
    if (send_frame_fd(fd, reply_type, sequence, n ? bytes : nullptr, static_cast<uint32_t>(n)) != 0 ||
        next.left() < 3) {
      return;  // hang up at once after the last reply: nobody waits for a time-out
    }
  }
}

void *agent_main(void *arg) {
  const int listen_fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::vector<uint8_t> script;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      script = g_script;
    }
    serve(fd, script);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_served = true;
    g_cond.notify_all();
  }
  return nullptr;
}

const std::string &start_agent() {
  static const std::string path = socket_path();
  orvex_fuzz::listen_unix(path, agent_main);
  return path;
}

template <class F>
void timed(F &&call) {
  const auto start = std::chrono::steady_clock::now();
  try {
    call();
  } catch (const std::exception &) {
  }
  // The longest command time-out is the exposure commands' 5000 ms.
  FUZZ_CHECK(std::chrono::steady_clock::now() - start < std::chrono::milliseconds(9000));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string &path = start_agent();
  if (size > 32768) return 0;
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The previous connection is over before its script changes.
    FUZZ_CHECK(g_cond.wait_for(lock, std::chrono::seconds(10), [] { return g_served; }));
    g_script.assign(data, data + size);
    g_served = false;
  }
  orvex::roziraz::ClientOptions options;
  options.socket_path = path;
  options.command_timeout_ms = 1000;
  options.imu_queue_capacity = 16;
  orvex::roziraz::Client client;
  timed([&] { client = orvex::roziraz::Client::open(options); });
  if (client.isOpen()) {
    timed([&] { client.deviceConfiguration(); });
    timed([&] { client.hello(); });
    timed([&] { client.boardTime(); });
    timed([&] { client.ping(); });
    timed([&] { client.networkInfo(); });
    timed([&] { client.deviceInfo(); });
    timed([&] { client.gnssTimingStatus(); });
    timed([&] { client.cameraExposure(); });
    timed([&] { client.cameraExposureLimits(); });
    timed([&] { client.startImu(1, 800); });
    timed([&] { client.stopImu(); });
    client.close();
  }
  return 0;
}
