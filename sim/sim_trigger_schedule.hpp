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
// Values are single 64-bit atomics, so no lock spans the processes.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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
  // Board side.
  void set_running(bool on) { shared_->running.store(on ? 1 : 0); }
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
  };
  static_assert(std::atomic<uint64_t>::is_always_lock_free);

  explicit SimTriggerSchedule(Shared *shared) : shared_(shared) {}
  Shared *shared_;
};

}  // namespace orvex::sim
