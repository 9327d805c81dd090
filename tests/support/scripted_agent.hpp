// A scripted stand-in for orvex-agent on a unix stream socket, for host SDK
// tests: it speaks the frame header, answers requests from per-type scripts,
// pushes stream events and late answers when told to, records every frame it
// receives, and can drop connections or restart on the same path as a new
// process (new pid and start time in its HELLO reply).
//
// Its framing code is its own (not the SDK's reader and writer), so a fault in
// the SDK's wire code shows up as a mismatch instead of cancelling out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvex::test {

using Bytes = std::vector<uint8_t>;

// The HELLO_RESPONSE the peer sends; every field can be changed.
struct HelloReply {
  uint16_t protocol_version = 1;
  uint16_t header_size = 18;
  uint32_t max_payload = 0x00800000;
  std::string name = "orvex-agent";
  std::string version = "1.3.0";
  uint32_t pid = 0;        // 0: the peer's current (simulated) pid
  uint64_t start_us = 0;   // 0: the peer's current (simulated) start time
  uint16_t update_status = 0;
  std::string update_version;
  std::string sensor_board_version = "unknown";
  std::optional<Bytes> raw;  // when set, sent as the payload instead
};

// 108-byte HELLO_RESPONSE payload.
Bytes helloResponsePayload(const HelloReply &reply, uint32_t pid, uint64_t start_us);
// 50-byte ERROR payload: u16 code, text cut to 47 characters and zero-padded.
Bytes errorPayload(uint16_t code, std::string_view text);
// 18-byte frame header.
Bytes frameHeader(uint8_t type, uint32_t sequence, uint32_t length, uint16_t flags = 0);

class ScriptedAgent {
 public:
  // One frame the peer received.
  struct Frame {
    uint8_t type = 0;
    uint16_t flags = 0;
    uint32_t sequence = 0;
    Bytes payload;
    int connection = 0;  // 1 for the first accepted connection, and so on
  };

  // One frame the peer sends. Without a sequence it carries the request's.
  struct Out {
    uint8_t type = 0;
    Bytes payload;
    std::optional<uint32_t> sequence;
    uint16_t flags = 0;
    int delay_ms = 0;  // > 0: sent later by the peer's timer, the reader goes on
  };

  // What the peer does for one request: send these frames (none = silence),
  // then drop the connection when asked.
  struct Action {
    std::vector<Out> frames;
    bool disconnect = false;
  };
  using Handler = std::function<Action(const Frame &)>;

  // Listens on `path`, or on a fresh path in a private temporary directory.
  explicit ScriptedAgent(std::string path = {});
  ~ScriptedAgent();
  ScriptedAgent(const ScriptedAgent &) = delete;
  ScriptedAgent &operator=(const ScriptedAgent &) = delete;

  const std::string &path() const { return path_; }

  // --- scripts (persistent per type; `once` actions go first, in order) ---
  void setHello(HelloReply reply);
  void on(uint8_t type, Handler handler);
  void reply(uint8_t type, uint8_t reply_type, Bytes payload);
  void error(uint8_t type, uint16_t code, std::string text);
  void silence(uint8_t type);
  void disconnectOn(uint8_t type);
  void once(uint8_t type, Action action);
  // Requests without a script get ERROR 1 "unknown message type"; HELLO gets
  // the HELLO reply; KEEPALIVE and VIDEO_ACK get nothing.
  void clearScripts();

  // --- simulated device clock ---
  // A device UTC clock running at host UTC + offset. Once installed, TIME_SYNC
  // (13) is answered with the device times of the request's arrival and of
  // the reply's departure, and TIME_SET (14) shifts the clock by the
  // requested correction (plus a scripted residual) and answers with the
  // 48-byte confirmation record.
  struct DeviceClock {
    int64_t offset_us = 0;  // device minus host
    // Added to the shift of successive TIME_SETs (then 0): a device that
    // misapplies a correction.
    std::deque<int64_t> set_residual_us{};
    uint32_t set_flags = 0x5;  // bit 0 system clock, 1 RTC, 2 PTP clock
    int32_t set_errno = 0;
    std::string rtc_device{};
    std::optional<int64_t> reported_correction{};  // reported instead of the request's
    bool sync_ready = true;                      // false: TIME_SYNC answered with zeros
    bool sync_ready_after_set = true;            // sync_ready once a TIME_SET was applied
  };
  void simulateDeviceClock(DeviceClock clock);
  int64_t deviceClockOffsetUs() const;

  // --- frames sent on the peer's own (to the newest live connection) ---
  bool send(uint8_t type, uint32_t sequence, const Bytes &payload, uint16_t flags = 0);
  bool push(uint8_t type, const Bytes &payload) { return send(type, 0, payload); }
  bool sendRaw(const Bytes &bytes);

  // --- connection control ---
  void disconnect();  // drops every connection; keeps listening (and resumes reading)
  // Stops reading from the connections (their socket buffers fill up) until
  // resumed; frames already read are still answered.
  void pauseReading();
  void resumeReading();
  void restart();     // drops everything, listens again on the same path as a new process
  // The same from inside a handler: after `delay_ms` on the peer's own
  // thread; `between` runs after the old process is gone and before the new
  // one listens (a new program version takes over there).
  void restartLater(int delay_ms, std::function<void()> between = {});
  // Drops restarts not yet begun and waits for one in progress to finish
  // (before whatever a `between` refers to goes away).
  void settleRestarts();
  bool waitForConnections(int n, int timeout_ms);  // total accepted so far
  int liveConnections() const;
  bool waitForPeerClose(int timeout_ms);  // until no connection is live

  uint32_t pid() const;
  uint64_t startUs() const;

  // --- record of received frames ---
  std::vector<Frame> received() const;
  std::vector<Frame> received(uint8_t type) const;
  size_t count(uint8_t type) const;
  // Sequence of the newest received frame of that type, 0 when none (for
  // late answers to asynchronous requests).
  uint32_t lastSequence(uint8_t type) const;
  bool waitFor(const std::function<bool(const std::vector<Frame> &)> &pred, int timeout_ms);
  bool waitForCount(uint8_t type, size_t n, int timeout_ms);
  void clearReceived();

 private:
  struct Conn {
    int fd = -1;
    int id = 0;
    std::mutex write_mutex;
    std::thread reader;
    std::atomic<bool> live{true};
  };
  struct Delayed {
    std::chrono::steady_clock::time_point when;
    std::shared_ptr<Conn> conn;
    Out out;
  };

  void startListening();
  void stopAll();
  void acceptLoop();
  void readerLoop(std::shared_ptr<Conn> conn);
  void timerLoop();
  void restartLoop();
  // The loop of a thread that runs timed jobs, until the agent stops: with
  // the lock held, waits until `due` (the earliest job's time, none when
  // there is no job) has come, then has `run` take that job and run it (it
  // may release the lock while it runs the job, and takes it back).
  void runWhenDue(const std::function<std::optional<std::chrono::steady_clock::time_point>()> &due,
                  const std::function<void(std::unique_lock<std::mutex> &)> &run);
  Action actionFor(const Frame &frame);
  bool writeFrame(Conn &conn, uint8_t type, uint32_t sequence, const Bytes &payload,
                  uint16_t flags);
  std::shared_ptr<Conn> newestLive() const;

  std::string path_;
  std::unique_ptr<TempDir> temp_dir_;  // when the socket path was not given
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that stops the accept loop
  std::thread accept_thread_;
  std::thread timer_thread_;
  std::thread restart_thread_;

  mutable std::mutex mutex_;  // everything below
  std::condition_variable cond_;
  HelloReply hello_;
  std::map<uint8_t, Handler> handlers_;
  std::map<uint8_t, std::deque<Action>> once_;
  std::vector<std::shared_ptr<Conn>> conns_;
  int accepted_ = 0;
  std::vector<Frame> received_;
  std::vector<Delayed> delayed_;
  bool stopping_ = false;
  bool paused_ = false;
  bool timer_stop_ = false;
  struct PendingRestart {
    std::chrono::steady_clock::time_point when;
    std::function<void()> between;
  };
  std::deque<PendingRestart> restarts_;
  bool restarting_ = false;
  uint32_t pid_ = 0;
  uint64_t start_us_ = 0;
  DeviceClock clock_;
};

}  // namespace orvex::test
