// The camera trigger as the simulated Sensor Board and the simulated carrier
// share it. On the board the trigger timer decides when every camera
// exposes, and a cadence switch takes effect at a trigger the board names in
// its reply; in the simulation the carrier produces the frames, so the two
// must agree on that trigger. They run in different processes (the board
// program and the agent with its simulated carrier), so the schedule is a
// small file that both map:
//   - the carrier publishes the newest trigger tag it started (reset to 0 when
//     it starts streaming);
//   - the board publishes each accepted switch as {first trigger tag, rate}:
//     from that trigger on the carrier triggers at the new rate;
//   - the board publishes whether its acquisition runs: the trigger timer
//     runs only then, so a carrier that streams before acquisition is
//     switched on (as the agent's pipeline does) sees no frame until it is.
//   - the board publishes each camera's exposure (rows and gain) in effect
//     now and the one in effect from a later frame on, so the frames' headers
//     report what the board set, live changes from the frame its reply names.
//   - the board publishes its clock: how far its time lies from this
//     machine's monotonic clock, so the carrier stamps each trigger with the
//     board's time of that trigger, as the board does;
//   - the board publishes the latest edge of the PPS line it drives into the
//     board, so the sandbox's PPS device pulses when the board's PPS does and
//     falls quiet when it stops.
// Values are single 64-bit atomics, so no lock spans the processes; the PPS
// edge, two values, is read under a sequence counter.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/sim_camera_exposure.hpp"

namespace orvex::sim {

class SimTriggerSchedule {
 public:
  // Maps `path` (created when missing); null when it cannot be mapped.
  static std::shared_ptr<SimTriggerSchedule> open(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, sizeof(Shared)) != 0) {
      ::close(fd);
      return nullptr;
    }
    void *map = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return nullptr;
    return std::shared_ptr<SimTriggerSchedule>(new SimTriggerSchedule(static_cast<Shared *>(map)));
  }
  ~SimTriggerSchedule() { ::munmap(shared_, sizeof(Shared)); }
  SimTriggerSchedule(const SimTriggerSchedule &) = delete;
  SimTriggerSchedule &operator=(const SimTriggerSchedule &) = delete;

  struct Switch {
    uint32_t first_tag = 0;  // 0: none
    uint32_t rate_mfps = 0;
    bool operator==(const Switch &) const = default;
  };

  // Carrier side.
  void started(uint32_t tag) { shared_->newest.store(tag); }
  Switch current_switch() const {
    const uint64_t v = shared_->next.load();
    return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
  }
  bool running() const { return shared_->running.load() != 0; }
  // What camera `camera` does in source frame `frame`; false while the board
  // has published nothing.
  bool exposure(unsigned camera, uint32_t frame, SimExposureSetting *out) const {
    if (camera > 3) return false;
    const uint64_t next = shared_->exposure_next[camera].load();
    const uint64_t now = shared_->exposure_now[camera].load();
    if (now == 0) return false;
    const uint64_t v = next != 0 && frame >= static_cast<uint32_t>(next >> 32) ? next : now;
    out->rows = static_cast<uint16_t>(v);
    out->gain = static_cast<uint16_t>(v >> 16);
    return true;
  }
  // The board's time of the instant `monotonic_ns` (this machine's
  // CLOCK_MONOTONIC); false while the board has published no clock.
  bool board_time(uint64_t monotonic_ns, uint64_t *out) const {
    if (shared_->clock_published.load() == 0) return false;
    const int64_t t = static_cast<int64_t>(monotonic_ns) + static_cast<int64_t>(shared_->clock_offset.load());
    *out = t < 0 ? 0 : static_cast<uint64_t>(t);
    return true;
  }
  struct PpsPulse {
    uint32_t sequence = 0;       // 0: none yet
    uint64_t realtime_ns = 0;    // this machine's CLOCK_REALTIME at the edge
  };
  // The latest edge the board drove (sequence 0 before the first).
  PpsPulse latest_pps() const {
    for (;;) {
      const uint64_t before = shared_->pps_version.load();
      PpsPulse p;
      p.sequence = static_cast<uint32_t>(shared_->pps_sequence.load());
      p.realtime_ns = shared_->pps_realtime.load();
      if ((before & 1) == 0 && shared_->pps_version.load() == before) return p;
    }
  }

  // Board side.
  void set_running(bool on) { shared_->running.store(on ? 1 : 0); }
  // Board time minus this machine's monotonic time, in ns.
  void publish_clock(int64_t board_minus_monotonic_ns) {
    shared_->clock_offset.store(static_cast<uint64_t>(board_minus_monotonic_ns));
    shared_->clock_published.store(1);
  }
  // One writer (the board), so the counter needs no compare-and-swap.
  void publish_pps(uint32_t sequence, uint64_t realtime_ns) {
    if (shared_->pps_sequence.load() == sequence && shared_->pps_realtime.load() == realtime_ns) return;
    shared_->pps_version.fetch_add(1);
    shared_->pps_sequence.store(sequence);
    shared_->pps_realtime.store(realtime_ns);
    shared_->pps_version.fetch_add(1);
  }
  void publish_exposure(unsigned camera, SimExposureSetting now, SimExposureSetting next, uint32_t from) {
    if (camera > 3) return;
    shared_->exposure_next[camera].store(uint64_t{from} << 32 | uint64_t{next.gain} << 16 | next.rows);
    shared_->exposure_now[camera].store(uint64_t{now.gain} << 16 | now.rows);
  }
  // The newest trigger the carrier started (0 before the first).
  uint32_t newest() const { return static_cast<uint32_t>(shared_->newest.load()); }
  void schedule(uint32_t first_tag, uint32_t rate_mfps) {
    shared_->next.store(uint64_t{first_tag} << 32 | rate_mfps);
  }

 private:
  struct Shared {
    std::atomic<uint64_t> newest;
    std::atomic<uint64_t> next;
    std::atomic<uint64_t> running;
    std::atomic<uint64_t> exposure_now[4];   // gain << 16 | rows
    std::atomic<uint64_t> exposure_next[4];  // from frame << 32 | gain << 16 | rows
    std::atomic<uint64_t> clock_offset;      // board time - CLOCK_MONOTONIC (signed)
    std::atomic<uint64_t> clock_published;
    std::atomic<uint64_t> pps_version;       // odd while an edge is written
    std::atomic<uint64_t> pps_sequence;
    std::atomic<uint64_t> pps_realtime;
  };
  static_assert(std::atomic<uint64_t>::is_always_lock_free);

  explicit SimTriggerSchedule(Shared *shared) : shared_(shared) {}
  Shared *shared_;
};

}  // namespace orvex::sim
