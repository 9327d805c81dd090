// A flat SDK client connected to a ScriptedAgent, with a record of everything
// the client's event callback saw.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "orvex/roziraz.h"
#include "support/scripted_agent.hpp"

namespace orvex::test {

// Frames handed to the flat event callback (copied), and the null-frame calls.
class EventLog {
 public:
  struct Event {
    uint8_t type;
    uint16_t flags;
    uint32_t sequence;
    Bytes payload;
  };

  // A static function fits the C callback type, so the log itself travels in `user`. A null frame
  // only raises the end counter and adds no event.
  static void callback(const orvex_roziraz_raw_frame *frame, void *user) {
    auto *log = static_cast<EventLog *>(user);
    std::lock_guard<std::mutex> lk(log->mutex_);
    if (frame == nullptr) {
      ++log->ends_;
    } else {
      // The payload is copied into the event, so the record does not depend on the frame after
      // this call returns.
      log->events_.push_back(
          {frame->type, frame->flags, frame->sequence,
           Bytes(frame->payload, frame->payload + frame->length)});
    }
    // Sent in both cases, since a waiting predicate may look at the events or at the end count.
    log->cond_.notify_all();
  }

  // Returns a copy made under the lock, so a test can walk it while the callback adds more.
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return events_;
  }
  std::vector<Event> events(uint8_t type) const {
    std::lock_guard<std::mutex> lk(mutex_);
    std::vector<Event> out;
    for (const auto &e : events_)
      if (e.type == type) out.push_back(e);
    return out;
  }
  int ends() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return ends_;
  }
  // `pred` runs with mutex_ held, so it must use its arguments; calling events() or ends() from it
  // would deadlock. On timeout the result is its last value.
  bool waitFor(const std::function<bool(const std::vector<Event> &, int ends)> &pred,
               int timeout_ms) {
    std::unique_lock<std::mutex> lk(mutex_);
    return cond_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                          [&] { return pred(events_, ends_); });
  }
  // Counts events of every type together.
  bool waitForCount(size_t n, int timeout_ms) {
    return waitFor([n](const std::vector<Event> &e, int) { return e.size() >= n; }, timeout_ms);
  }
  bool waitForEnd(int timeout_ms) {
    return waitFor([](const std::vector<Event> &, int ends) { return ends > 0; }, timeout_ms);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Event> events_;
  int ends_ = 0;
};

class FlatClientTest : public ::testing::Test {
 protected:
  orvex_roziraz_config config() {
    orvex_roziraz_config cfg;
    // cfg starts uninitialised, so the defaults go in before the two fields are overridden.
    orvex_roziraz_config_default(&cfg);
    cfg.socket_path = agent.path().c_str();
    cfg.command_timeout_ms = 3000;
    return cfg;
  }

  // Opens the client and installs the event log; 0 or the open's code.
  int open(const orvex_roziraz_config &cfg) {
    const int rc = orvex_roziraz_open(&client, &cfg);
    if (rc == 0) orvex_roziraz_set_event_callback(client, &EventLog::callback, &log);
    return rc;
  }
  int open() { return open(config()); }

  // gtest calls this before the members are destroyed, so the client is closed while the log its
  // callback writes to still exists.
  void TearDown() override {
    if (client != nullptr) orvex_roziraz_close(client);
    client = nullptr;
  }

  std::string lastError() const { return orvex_roziraz_last_error(client); }

  ScriptedAgent agent;
  EventLog log;
  orvex_roziraz_client *client = nullptr;
};

}  // namespace orvex::test
