// The simulated cameras' exposure, shared by the simulated Sensor Board's
// camera control (which sets rows and gain) and the simulated carrier (which
// produces the frames): one model of what each camera's sensor is doing.
//
// Rows are sensor rows of 62.5 µs and gain is in sixteenths (16 is unity).
// The carrier announces each frame before it produces it; a live change the
// board accepts while frame N is the newest takes effect from frame N + 2 (as
// the board's reply says), an idle change from the next frame. A frame's
// brightness is the scene's scaled by rows x gain against the reference
// setting (the scene as it is drawn), clipped at 4095.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvex::sim {

struct SimExposureSetting {
  uint16_t rows = 80;  // 5000 µs
  uint16_t gain = 16;
  bool operator==(const SimExposureSetting &) const = default;
};

class SimCameraExposure {
 public:
  using Setting = SimExposureSetting;

  explicit SimCameraExposure(Setting initial = {}, Setting reference = {}) : reference_(reference) {
    for (auto &h : history_) h.push_back({0, initial});
  }

  // The carrier is about to produce source frame `frame` (counts up from 1).
  void frame_started(uint32_t frame) {
    std::lock_guard<std::mutex> g(mu_);
    if (frame > current_) current_ = frame;
    // Settings that a newer one has replaced for every frame from now on.
    for (auto &h : history_)
      while (h.size() > 1 && h[1].from <= current_) h.erase(h.begin());
  }
  // The newest frame the carrier started (0 before the first).
  uint32_t current_frame() const {
    std::lock_guard<std::mutex> g(mu_);
    return current_;
  }
  // A live change: from frame `from` on.
  void schedule(unsigned camera, Setting s, uint32_t from) {
    if (camera > 3) return;
    std::lock_guard<std::mutex> g(mu_);
    auto &h = history_[camera];
    while (h.size() > 1 && h.back().from >= from) h.pop_back();
    h.push_back({from, s});
  }
  // An idle change: from the next frame on.
  void set_now(unsigned camera, Setting s) {
    if (camera > 3) return;
    std::lock_guard<std::mutex> g(mu_);
    history_[camera].assign(1, {0, s});
  }
  // What camera `camera` does in frame `frame`.
  Setting at(unsigned camera, uint32_t frame) const {
    std::lock_guard<std::mutex> g(mu_);
    if (camera > 3) return {};
    const auto &h = history_[camera];
    for (auto it = h.rbegin(); it != h.rend(); ++it)
      if (it->from <= frame) return it->s;
    return h.front().s;
  }
  Setting reference() const { return reference_; }

  // Exposure time in µs of a row count, as the chunk header reports it.
  static uint32_t exposure_us(uint16_t rows) { return (uint32_t{rows} * 125 + 1) / 2; }
  // 4096-entry table mapping the reference scene's samples to this
  // setting's; empty when the setting is the reference (nothing to scale).
  std::vector<uint16_t> table(Setting s) const { return table(s, reference_); }
  // The same against `reference`: a carrier in another process than the
  // board scales by the setting the board published for the frame.
  static std::vector<uint16_t> table(Setting s, Setting reference) {
    const uint64_t num = uint64_t{s.rows} * s.gain;
    const uint64_t den = uint64_t{reference.rows} * reference.gain;
    if (num == den || den == 0) return {};
    std::vector<uint16_t> t(4096);
    for (uint64_t v = 0; v < 4096; ++v) {
      const uint64_t x = (v * num + den / 2) / den;
      t[v] = static_cast<uint16_t>(x > 4095 ? 4095 : x);
    }
    return t;
  }

 private:
  struct Entry {
    uint32_t from;
    Setting s;
  };
  mutable std::mutex mu_;
  Setting reference_;
  uint32_t current_ = 0;
  std::array<std::vector<Entry>, 4> history_;
};

}  // namespace orvex::sim
