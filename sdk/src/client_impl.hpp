// The private state of orvex::roziraz::Client, shared by the SDK source files
// that implement its members. Internal to the SDK library.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/frame.hpp"
#include "orvex/roziraz.h"

namespace orvex::roziraz {

namespace detail {

// Frames that are completions callers wait for: never evicted from the raw
// queue.
bool rawQueueProtected(FrameType type);

// Error -5 "client is not open" when closed; the runtime_error form for the
// calls that report it that way.
[[noreturn]] void throwNotOpen();

// Throws Error(code, "<operation> failed (code N)[: <last error>]").
[[noreturn]] void throwCheck(int result, orvex_roziraz_client *flat, const char *operation);
inline void check(int result, orvex_roziraz_client *flat, const char *operation) {
  if (result != 0) throwCheck(result, flat, operation);
}

}  // namespace detail

struct Client::Impl {
  Impl(const ClientOptions &opts);
  ~Impl();
  Impl(const Impl &) = delete;
  Impl &operator=(const Impl &) = delete;

  orvex_roziraz_client *flat = nullptr;
  ClientOptions options;

  std::wstring path;
  std::wstring serial_number;  // left empty by openDevice
  uint16_t usb_vendor_id = 0x2207;
  uint16_t usb_product_id = 0x1201;

  // Frames an SDK operation read and handed back (the update client sets
  // aside what is not its own); readFrame returns them before anything else.
  // Guarded by queue_mutex.
  std::deque<Frame> deferred;

  // Streams this client started.
  std::atomic<uint8_t> stream_active{0};
  std::atomic<uint8_t> transfer_active{0};
  std::atomic<uint8_t> lidar_active{0};
  std::atomic<uint8_t> rover_rtcm_active{0};

  // Camera row/gain control exchange (asynchronous GET/SET and idle calls).
  struct CameraControl {
    uint32_t pending_sequence = 0;
    bool in_flight = false;    // being sent or its completion being consumed; stays set on failure
    bool set_request = false;  // the outstanding request is a SET
    std::vector<uint8_t> set_payload;  // the 104 bytes of the last SET
    bool idle_unconfirmed = false;
  } camera_control;

  // Live integer-row exposure exchange.
  struct LiveExposure {
    uint32_t sequence = 0;
    bool unconfirmed = false;
    uint8_t camera_mask = 0;
    std::array<uint16_t, 4> rows{};
  } live_exposure;

  // R7I thumbnail preview, recording and preview-restore requests.
  struct R7i {
    uint8_t thumbnail_active = 0;
    uint8_t requested_recording = 0;
    uint8_t unresolved = 0;
    uint8_t recording_confirmed = 0;
    uint8_t restore_pending = 0;
    uint8_t restore_needed = 0;
    uint16_t source_milli_fps = 0;
    uint32_t pending_sequence = 0;
  } r7i;

  // Raw event queue, filled by the flat receive thread.
  std::mutex queue_mutex;
  std::condition_variable queue_cond;
  std::deque<Frame> raw_queue;
  uint64_t queued_bytes = 0;
  std::atomic<uint64_t> dropped_frames{0};
  bool connection_ended = false;
  bool queue_failed = false;
  bool lossless = false;  // nothing is evicted any more; overflow fails the queue

  bool cameraControlPending() const {
    return camera_control.pending_sequence != 0 || camera_control.in_flight ||
           camera_control.idle_unconfirmed;
  }
  bool liveExposureRowsPending() const {
    return live_exposure.sequence != 0 || live_exposure.unconfirmed;
  }
  bool r7iRequestPending() const { return r7i.pending_sequence != 0 || r7i.unresolved != 0; }
  // Any asynchronous exchange whose outcome is not yet known.
  bool asyncExchangeUnresolved() const {
    return cameraControlPending() || liveExposureRowsPending() || r7iRequestPending();
  }

  // Under the queue mutex: from now on nothing is evicted.
  void setLossless();

  // The flat event callback (receive thread, flat state mutex held).
  static void onEvent(const orvex_roziraz_raw_frame *frame, void *user);
  // The next queued raw frame (the deferred queue is the caller's business).
  Frame readWireFrame(uint32_t timeout_ms);
  // Writes one frame without waiting for an answer; the sequence used, or 0
  // when the capture-credit rule suppressed the frame.
  uint32_t writeNextFrame(FrameType type, const std::vector<uint8_t> &payload);
};

namespace detail {

// The private state of an open client (null when closed).
struct ClientAccess {
  static Client::Impl *impl(Client &client) { return client.impl_.get(); }
};

}  // namespace detail

}  // namespace orvex::roziraz
