// Frame throughput from the agent's writer (send_frame_fd) to the host SDK's
// reader (orvex_wire_read_frame) over a unix socket pair, beside a plain
// send/recv loop that moves the same bytes per message. Both report bytes/s;
// their ratio is the cost of the framing layers (goal: at least 0.9). Run
// with --benchmark_repetitions to read medians on a busy machine.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/agent_wire.h"
#include "orvex/wire.h"

namespace {

struct Pair {
  int writer = -1;
  int reader = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      writer = sv[0];
      reader = sv[1];
    }
  }
  ~Pair() {
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
  }
};

void BM_AgentWriterToSdkReader(benchmark::State &state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> payload(size, 0x5A);
  Pair p;
  std::atomic<int> stop{0};
  std::atomic<uint64_t> frames_read{0};
  std::thread reader([&] {
    for (;;) {
      orvex_wire_frame f{};
      if (orvex_wire_read_frame(p.reader, &stop, &f) != 0) return;
      if (f.length != size) return;
      orvex_wire_frame_release(&f);
      frames_read.fetch_add(1, std::memory_order_relaxed);
    }
  });
  uint32_t seq = 0;
  for (auto _ : state) {
    if (send_frame_fd(p.writer, 139, ++seq, payload.data(), size) != 0) {
      state.SkipWithError("send_frame_fd failed");
      break;
    }
  }
  shutdown(p.writer, SHUT_WR);
  reader.join();
  if (frames_read.load() != seq) state.SkipWithError("reader lost frames");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (size + 18));
}

void BM_PlainSendRecv(benchmark::State &state) {
  const size_t message = static_cast<size_t>(state.range(0)) + 18;
  std::vector<uint8_t> out(message, 0x5A);
  Pair p;
  std::atomic<uint64_t> messages_read{0};
  std::thread reader([&] {
    std::vector<uint8_t> in(message);
    for (;;) {
      size_t got = 0;
      while (got < message) {
        ssize_t n = recv(p.reader, in.data() + got, message - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      messages_read.fetch_add(1, std::memory_order_relaxed);
    }
  });
  uint64_t sent = 0;
  for (auto _ : state) {
    size_t off = 0;
    while (off < message) {
      ssize_t n = send(p.writer, out.data() + off, message - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (off != message) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
  }
  shutdown(p.writer, SHUT_WR);
  reader.join();
  if (messages_read.load() != sent) state.SkipWithError("reader lost messages");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * message);
}

}  // namespace

BENCHMARK(BM_AgentWriterToSdkReader)->Arg(64 * 1024)->Arg(245660)->UseRealTime();
BENCHMARK(BM_PlainSendRecv)->Arg(64 * 1024)->Arg(245660)->UseRealTime();

BENCHMARK_MAIN();
