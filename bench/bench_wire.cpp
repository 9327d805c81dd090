// Frame throughput from the agent's writer (send_frame_fd) to the host SDK's
// reader (the client's buffered orvex_wire_reader; the one-frame
// orvex_wire_read_frame beside it) over a unix socket pair, beside a plain
// send/recv loop that moves the same bytes per message. Each reports
// bytes/s; BM_SdkOverPlain runs the SDK pair and the plain pair by turns in
// one run and reports their ratio, the cost of the framing layers (goal: at
// least 0.9). Run with --benchmark_repetitions to read medians on a busy
// machine.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/link/agent_wire.h"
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

// The SDK's reader: the client's buffered reader, or (one_frame) the
// stateless one-frame read.
void sdk_reader_loop(int sock, uint32_t size, bool one_frame, std::atomic<uint64_t> *frames_read) {
  std::atomic<int> stop{0};
  if (one_frame) {
    for (;;) {
      orvex_wire_frame f{};
      if (orvex_wire_read_frame(sock, &stop, &f) != 0) return;
      const bool ok = f.length == size;
      orvex_wire_frame_release(&f);
      if (!ok) return;
      frames_read->fetch_add(1, std::memory_order_relaxed);
    }
  }
  orvex_wire_reader r{};
  if (orvex_wire_reader_init(&r, ORVEX_WIRE_READER_BUFFER) != 0) return;
  for (;;) {
    orvex_wire_frame f{};
    if (orvex_wire_reader_next(&r, sock, &stop, &f) != 0 || f.length != size) break;
    frames_read->fetch_add(1, std::memory_order_relaxed);
  }
  orvex_wire_reader_destroy(&r);
}

// The plain baseline's two ends: whole messages of `message` bytes sent with
// send and read back with recv, counted in `read` until the writer closes.
void plain_reader_loop(int fd, size_t message, std::atomic<uint64_t> *read) {
  std::vector<uint8_t> in(message);
  for (;;) {
    size_t got = 0;
    while (got < message) {
      ssize_t n = recv(fd, in.data() + got, message - got, 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    read->fetch_add(1, std::memory_order_relaxed);
  }
}

bool plain_send(int fd, const std::vector<uint8_t> &message) {
  size_t off = 0;
  while (off < message.size()) {
    ssize_t n = send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return off == message.size();
}

// Seconds to move `frames` frames of `size` payload bytes through a fresh
// socket pair: the agent's writer and the SDK's reader, or a plain send and
// recv loop of the same message size; -1 on a failure.
double move_frames(bool sdk, uint32_t size, uint64_t frames) {
  Pair p;
  const size_t message = size + size_t{18};
  std::vector<uint8_t> out(sdk ? size : message, 0x5A);
  std::atomic<uint64_t> read{0};
  std::thread reader([&] {
    if (sdk) return sdk_reader_loop(p.reader, size, false, &read);
    plain_reader_loop(p.reader, message, &read);
  });
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = true;
  for (uint64_t i = 0; ok && i < frames; ++i) {
    if (sdk) {
      ok = send_frame_fd(p.writer, 139, static_cast<uint32_t>(i + 1), out.data(), size) == 0;
      continue;
    }
    ok = plain_send(p.writer, out);
  }
  shutdown(p.writer, SHUT_WR);
  reader.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return ok && read.load() == frames ? seconds : -1;
}

// The SDK pair over the plain pair, by turns in one run (16 MiB each a
// turn): the median of the turns' ratios, which a busy machine disturbs
// least.
void BM_SdkOverPlain(benchmark::State &state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const uint64_t frames = (16u << 20) / (size + 18);
  std::vector<double> ratios;
  for (auto _ : state) {
    const double a = move_frames(true, size, frames);
    const double b = move_frames(false, size, frames);
    if (a <= 0 || b <= 0) {
      state.SkipWithError("a pair failed");
      return;
    }
    ratios.push_back(b / a);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["sdk_over_plain"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * (size + 18)));
}

void BM_AgentWriterToSdkReader(benchmark::State &state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const bool one_frame = state.range(1) != 0;
  std::vector<uint8_t> payload(size, 0x5A);
  Pair p;
  std::atomic<uint64_t> frames_read{0};
  std::thread reader([&] { sdk_reader_loop(p.reader, size, one_frame, &frames_read); });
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
  std::thread reader([&] { plain_reader_loop(p.reader, message, &messages_read); });
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!plain_send(p.writer, out)) {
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

BENCHMARK(BM_SdkOverPlain)->Arg(64 * 1024)->Arg(245660)->Iterations(31)->UseRealTime();
// one_frame 0: the client's buffered reader; 1: orvex_wire_read_frame.
BENCHMARK(BM_AgentWriterToSdkReader)
    ->ArgNames({"size", "one_frame"})
    ->ArgsProduct({{64 * 1024, 245660}, {0, 1}})
    ->UseRealTime();
BENCHMARK(BM_PlainSendRecv)->Arg(64 * 1024)->Arg(245660)->UseRealTime();

BENCHMARK_MAIN();
