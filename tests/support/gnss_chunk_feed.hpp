// GNSS-line chunks handed to a raw GNSS server thread in place of a Sensor
// Board link, 21 bytes at a time with rising sequence numbers.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "sensorboard/gnss_raw_server.h"

namespace orvex::test {

struct GnssChunkFeed {
  std::mutex m;
  std::condition_variable cv;
  std::deque<orvex_gnss_chunk> q;
  uint16_t sequence = 0;

  void push(const std::string &bytes) {
    std::lock_guard<std::mutex> g(m);
    for (size_t off = 0; off < bytes.size(); off += 21) {
      orvex_gnss_chunk c{};
      c.sequence = ++sequence;
      c.length = static_cast<uint8_t>(std::min<size_t>(21, bytes.size() - off));
      std::memcpy(c.data, bytes.data() + off, c.length);
      q.push_back(c);
    }
    cv.notify_all();
  }

  // The server's chunk reader: the next chunk, or -ETIMEDOUT.
  static int read(void *ctx, orvex_gnss_chunk *out, int timeout_ms) {
    auto *self = static_cast<GnssChunkFeed *>(ctx);
    std::unique_lock<std::mutex> lk(self->m);
    if (!self->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                           [&] { return !self->q.empty(); })) {
      return -ETIMEDOUT;
    }
    *out = self->q.front();
    self->q.pop_front();
    return 0;
  }
};

}  // namespace orvex::test
