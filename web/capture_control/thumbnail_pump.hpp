// The thumbnail pump of a R7I capture: sits between the capture loop, which
// feeds it every stream frame, and the loop's delivery callback. It
// reassembles the OTN1 thumbnail items per camera, checks chunk continuity
// and the transfer sequence, audits the IMU stream, verifies each thumbnail
// (and its full-resolution original) on a task of its own, and delivers the
// verified items strictly in arrival order, holding back the first frames
// until all four cameras have passed the audit's start-up barrier.
//
// Nothing is evicted: more than 4 pending verifications or 8 held-back items
// fail the capture. The first failure is sticky and rethrown by every later
// call. Originals are never dropped: whatever path an item with an original
// leaves by (delivery, failure, destruction), the original reaches either
// the delivery callback or the original callback.
//
// Every member runs on the capture loop's thread; the pump takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "capture_control/camera_items.hpp"
#include "capture_control/session_audit.hpp"
#include "orvex/frame.hpp"

namespace livek7m {

class ThumbnailPump {
 public:
  struct Verified {
    orvex::capture::Raw12Image image;  // metadata from the envelope, no pixels
    std::vector<uint8_t> bitmap;       // the 640x384 thumbnail bitmap, sRGB palette
    // The full OVG1 container (kind 4, frame_id = the transfer frame id);
    // empty when the envelope has none.
    std::shared_ptr<const orvex::capture::ProfileImage> original;
    uint32_t transfer_frame_id = 0;
    uint32_t original_crc32 = 0;  // 0 without original
  };

  using Deliver = std::function<void(Verified &&item, bool startup)>;
  using Original = std::function<void(std::shared_ptr<const orvex::capture::ProfileImage> original)>;
  using Acknowledge = std::function<void(uint32_t transfer_frame_id)>;

  static constexpr size_t kMaxPending = 4;
  static constexpr size_t kMaxHeldBack = 8;

  ThumbnailPump(Deliver deliver, Original original, Acknowledge acknowledge);
  ~ThumbnailPump();
  ThumbnailPump(const ThumbnailPump &) = delete;
  ThumbnailPump &operator=(const ThumbnailPump &) = delete;

  // One stream frame of the capture; returns after delivering every
  // verification that has completed. Throws on any failure.
  void ingest(const orvex::Frame &frame);
  // Takes the oldest pending verification (waiting for it), rethrows its
  // failure, acknowledges and routes it.
  void consume();
  // Drains: rethrows a stored failure, then consumes every pending
  // verification in order, waiting for each. `wait` = false consumes only the
  // completed ones at the head of the queue.
  void poll(bool wait);
  // Records the current exception (if any, and if none is stored yet), hands
  // every held-back item's original to the original callback, in order, and
  // empties the start-up queue.
  void fail();

  // Runs at the start of every verification task, on its thread (tests hold
  // verifications back with it). Set before the first frame.
  void setVerificationHook(std::function<void()> hook) { hook_ = std::move(hook); }

  SessionAudit &audit() { return audit_; }
  const SessionAudit &audit() const { return audit_; }
  size_t pending() const { return pending_.size(); }
  size_t heldBack() const { return held_.size(); }
  bool barrierOpen() const { return barrier_open_; }
  bool failed() const { return static_cast<bool>(failure_); }
  // Whether a thumbnail item of any camera is still being reassembled.
  bool assembling() const {
    for (const Slot &s : slots_)
      if (s.active) return true;
    return false;
  }

  // The IMU audit.
  uint64_t imuSamples() const { return imu_samples_; }
  uint64_t firstImuUs() const { return first_imu_us_; }
  uint64_t lastImuUs() const { return last_imu_us_; }

 private:
  struct Slot {
    bool active = false;
    uint8_t camera = 0;
    uint32_t frame_id = 0;
    uint64_t timestamp_us = 0;
    uint32_t total = 0;
    std::vector<uint8_t> bytes;
  };

  void ingestImu(const orvex::Frame &frame);
  void ingestChunk(const orvex::Frame &frame);
  void consumeCompleted();
  void route(Verified &&item);
  void rethrowStored() const;

  Deliver deliver_;
  Original original_;
  Acknowledge acknowledge_;
  std::function<void()> hook_;
  std::array<Slot, 4> slots_{};
  bool assembler_failed_ = false;
  bool have_completed_ = false;
  uint32_t last_completed_ = 0;
  std::deque<std::future<Verified>> pending_;
  std::deque<Verified> held_;
  bool barrier_open_ = false;
  SessionAudit audit_;
  uint64_t imu_samples_ = 0;
  uint64_t first_imu_us_ = 0;
  uint64_t last_imu_us_ = 0;
  uint32_t last_imu_id_ = 0;
  std::exception_ptr failure_;
};

}  // namespace livek7m
