// The client class: opening and closing, synchronous commands with stream
// bookkeeping, the raw event queue, asynchronous writes, keepalive, and the
// aggregate-capture reads.
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "client_impl.hpp"
#include "orvex/common/le.hpp"
#include "orvex/status.hpp"
#include "roziraz_internal.h"
#include "video_meta_fields.hpp"

namespace orvex {

std::string hostSdkVersion() { return orvex_roziraz_sdk_version(); }

namespace roziraz {

namespace {

constexpr uint32_t kRoverRtcmStopTimeoutMs = 1000;
constexpr uint32_t kLidarStopTimeoutMs = 1000;
constexpr uint32_t kGnssTimingTimeoutMs = 3000;

// Copies the text under state_mutex so that it cannot change during the copy. The caller must not
// hold that mutex already. A null client gives empty text, which lets a failed open go through the
// same error path.
std::string lastErrorOf(orvex_roziraz_client *flat) {
  if (flat == nullptr) return {};
  std::lock_guard<std::mutex> st(flat->state_mutex);
  return flat->last_error;
}

// With stream frames off, these three high-rate types never enter the raw queue; all other types
// still do.
bool queuedWhenStreamFramesOff(FrameType type) {
  return type != FrameType::IMU_SAMPLE && type != FrameType::VIDEO_CHUNK &&
         type != FrameType::VIDEO_META;
}

// Sends a stop request whose answer does not matter (closing).
void bestEffortCommand(orvex_roziraz_client *flat, FrameType type, uint32_t timeout_ms) {
  orvex_roziraz_raw_frame reply{};
  // The reply is released only after success, and a failure is swallowed because the caller is
  // closing anyway.
  if (orvex_roziraz_command_raw(flat, wire_type(type), nullptr, 0, timeout_ms, &reply) == 0)
    orvex_roziraz_raw_frame_release(&reply);
}

// One timed read of a record from the flat client: false when the time ran
// out; a failure throws with the flat client's error.
template <class Raw>
bool readFlat(orvex_roziraz_client *flat, int (*read)(orvex_roziraz_client *, Raw *, uint32_t),
              Raw *raw, uint32_t timeout_ms, const char *operation) {
  // Only a time-out becomes false; every other nonzero code goes to the check, so callers can
  // treat false as "nothing yet".
  const int rc = read(flat, raw, timeout_ms);
  if (rc == ORVEX_ROZIRAZ_ETIMEOUT) return false;
  detail::check(rc, flat, operation);
  return true;
}

}  // namespace

namespace detail {

// These types are never evicted to make room for a newer frame. When one of them cannot be stored,
// the queue is marked as failed instead of counting a drop, because a reader waiting for it would
// otherwise never learn that it was lost.
bool rawQueueProtected(FrameType type) {
  switch (type) {
    case FrameType::ERROR:
    case FrameType::VIDEO_STATUS:
    case FrameType::SENSOR_BOARD_UPGRADE_STATUS:
    case FrameType::EXPOSURE_RESPONSE:
    case FrameType::CAMERA_CONTROL_RESPONSE:
    case FrameType::CAMERA_CONTROL_IDLE_RESPONSE:
      return true;
    default:
      return false;
  }
}

void throwNotOpen() { throw Error(ErrorCode::closed, "client is not open"); }

void throwCheck(int result, orvex_roziraz_client *flat, const char *operation) {
  // The code is always in the text, and the client's own message follows only when there is one,
  // as in "stopCapture failed (code -5): text".
  std::string message = std::string(operation) + " failed (code " + std::to_string(result) + ")";
  const std::string last = lastErrorOf(flat);
  if (!last.empty()) message += ": " + last;
  throw Error(result, message);
}

}  // namespace detail

// ---- Impl -------------------------------------------------------------------

Client::Impl::Impl(const ClientOptions &opts) : options(opts) {
  path.reserve(opts.socket_path.size());
  // Each byte becomes one wide character without decoding, so a two-byte UTF-8 character turns
  // into two. Going through unsigned char keeps bytes from 0x80 up from becoming negative.
  for (unsigned char ch : opts.socket_path) path.push_back(static_cast<wchar_t>(ch));
}

// Stop requests need the link, so they go out before the close. All of this runs in the destructor
// body, while the queue and its mutex still exist, since the event callback holds a pointer to
// this object.
Client::Impl::~Impl() {
  if (flat == nullptr) return;
  // Streams this client switched on are switched off before the link goes;
  // the answers do not matter any more.
  if (rover_rtcm_active.load() != 0)
    bestEffortCommand(flat, FrameType::ROVER_RTCM_STOP, kRoverRtcmStopTimeoutMs);
  if (lidar_active.load() != 0) bestEffortCommand(flat, FrameType::LIDAR_STOP, kLidarStopTimeoutMs);
  orvex_roziraz_close(flat);
  flat = nullptr;
}

void Client::Impl::setLossless() {
  // Taking the queue mutex makes the switch fall between two events, never in the middle of one.
  // From then on an overflow fails the queue instead of evicting frames.
  std::lock_guard<std::mutex> lk(queue_mutex);
  lossless = true;
}

// Receives events from the flat client and fills the queue that readWireFrame empties. The queue
// mutex is held throughout, so the byte count, the frames and the state flags change together.
// Each frame that passes the filter is stored, dropped and counted, or makes the queue fail, and
// each of these outcomes wakes the readers.
void Client::Impl::onEvent(const orvex_roziraz_raw_frame *frame, void *user) {
  auto *impl = static_cast<Impl *>(user);
  std::lock_guard<std::mutex> lk(impl->queue_mutex);
  // A null frame reports the end of the connection. Frames already queued stay readable, because
  // the reader looks at the queue before this flag.
  if (frame == nullptr) {
    impl->connection_ended = true;
    impl->queue_cond.notify_all();
    return;
  }
  const auto type = static_cast<FrameType>(frame->type);
  // Filtered frames are not counted as dropped and wake nobody.
  if (!impl->options.queue_stream_frames && !queuedWhenStreamFramesOff(type)) return;

  const uint64_t size = frame->length;
  const uint64_t max_bytes = impl->options.raw_queue_bytes;
  const uint64_t max_frames = impl->options.raw_queue_frames;
  const bool protect = detail::rawQueueProtected(type);

  // Lossless mode evicts nothing: the first frame that does not fit, of whatever type, fails the
  // queue, so a reader never sees a silent gap.
  if (impl->lossless) {
    if (size > max_bytes || impl->raw_queue.size() >= max_frames ||
        impl->queued_bytes + size > max_bytes) {
      impl->queue_failed = true;
      impl->queue_cond.notify_all();
      return;
    }
  } else {
    // A frame larger than the whole byte limit could not fit even in an empty queue, so it is
    // turned away before the loop below evicts anything for it.
    if (size > max_bytes) {
      if (protect)
        impl->queue_failed = true;
      else
        impl->dropped_frames.fetch_add(1);
      impl->queue_cond.notify_all();
      return;
    }
    // Evicts the oldest unprotected frame until both limits hold. With a limit of 3 frames and
    // VIDEO_STATUS, IMU_SAMPLE and VIDEO_CHUNK queued, a new frame pushes out the IMU_SAMPLE and
    // the status stays. If evictions run out before there is room, the frames already removed stay
    // lost and the new one is not stored.
    while (impl->raw_queue.size() >= max_frames || impl->queued_bytes + size > max_bytes) {
      auto victim = impl->raw_queue.begin();
      while (victim != impl->raw_queue.end() && detail::rawQueueProtected(victim->type)) ++victim;
      if (victim == impl->raw_queue.end()) {
        // Only completions are queued: a completion that cannot be kept makes
        // the queue untrustworthy; anything else is dropped.
        if (protect)
          impl->queue_failed = true;
        else
          impl->dropped_frames.fetch_add(1);
        impl->queue_cond.notify_all();
        return;
      }
      // The size must be subtracted first, since erase destroys the victim.
      impl->queued_bytes -= victim->payload.size();
      impl->raw_queue.erase(victim);
      impl->dropped_frames.fetch_add(1);
    }
  }

  // The payload is copied because the queue outlasts this call. The byte count grows only after
  // push_back succeeds, so a failed allocation leaves it matching the queue, and the catch keeps
  // that exception from leaving the callback.
  try {
    Frame copy;
    copy.type = type;
    copy.flags = frame->flags;
    copy.sequence = frame->sequence;
    if (size > 0) copy.payload.assign(frame->payload, frame->payload + size);
    impl->raw_queue.push_back(std::move(copy));
    impl->queued_bytes += size;
  } catch (const std::bad_alloc &) {
    impl->queue_failed = true;
  }
  impl->queue_cond.notify_all();
}

// Takes the oldest queued frame or waits for one. The order of the tests matters: a failed queue
// throws even when frames are left in it, queued frames come before the end of the connection, and
// only an empty, live queue leads to a wait.
Frame Client::Impl::readWireFrame(uint32_t timeout_ms) {
  const bool forever = timeout_ms == ORVEX_ROZIRAZ_WAIT_FOREVER;
  // The deadline is fixed once, so wake-ups that bring no frame do not lengthen the wait. It is
  // not used when waiting forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lk(queue_mutex);
  for (;;) {
    if (queue_failed)
      throw Error(ErrorCode::bad_response,
                  "raw event queue failed; capture/control completion cannot be trusted");
    if (!raw_queue.empty()) {
      Frame f = std::move(raw_queue.front());
      raw_queue.pop_front();
      queued_bytes -= f.payload.size();
      return f;
    }
    if (connection_ended) throw Error(ErrorCode::closed, "agent connection closed");
    if (forever) {
      queue_cond.wait(lk);
    } else if (queue_cond.wait_until(lk, deadline) == std::cv_status::timeout) {
      // A frame or a state change may arrive just as the wait times out. The lock is held again
      // here, so one more look decides, and the loop then handles what it found.
      if (queue_failed || !raw_queue.empty() || connection_ended) continue;
      throw Error(ErrorCode::timeout, "raw frame read timed out");
    }
  }
}

// Sends without waiting for an answer and returns the sequence number, by which the caller can
// match a later reply. The size is checked before it is narrowed to 32 bits.
uint32_t Client::Impl::writeNextFrame(FrameType type, const std::vector<uint8_t> &payload) {
  if (payload.size() > wire::kMaxPayload)
    throw Error(ErrorCode::invalid_argument, "payload exceeds 8 MiB");
  uint32_t sequence = 0;
  const int rc =
      orvex_roziraz_send_async_raw(flat, wire_type(type), payload.empty() ? nullptr : payload.data(),
                                   static_cast<uint32_t>(payload.size()), &sequence);
  if (rc != 0) {
    const std::string last = lastErrorOf(flat);
    throw Error(rc, last.empty() ? "local command failed" : last);
  }
  return sequence;
}

// ---- Client -----------------------------------------------------------------

Client::Client() noexcept = default;
Client::~Client() = default;
Client::Client(Client &&other) noexcept = default;

// The old connection is closed last, when the new one is already in place. Without the
// self-assignment test, assigning a client to itself would close its own connection.
Client &Client::operator=(Client &&other) noexcept {
  if (this != &other) {
    std::unique_ptr<Impl> previous = std::move(impl_);
    impl_ = std::move(other.impl_);
    previous.reset();
  }
  return *this;
}

Client Client::open(const ClientOptions &options) {
  Client client;
  client.openDevice(options);
  return client;
}

// Builds everything in a local Impl and stores it only at the end. If a step throws, this client
// remains closed, and the local Impl's destructor closes a link that was already open.
void Client::openDevice(const ClientOptions &options) {
  if (impl_ != nullptr) throw Error(ErrorCode::busy, "client is already open");
  // The path is handed on as a C string, so an embedded zero byte would silently cut it short.
  if (options.socket_path.empty() || options.socket_path.find('\0') != std::string::npos)
    throw Error(ErrorCode::invalid_argument, "invalid Unix socket path");
  if (options.raw_queue_frames < 1 || options.raw_queue_frames > 65536 ||
      options.raw_queue_bytes < 1024 || options.raw_queue_bytes > 268435456u)
    throw Error(ErrorCode::invalid_argument, "invalid raw queue bounds");

  auto impl = std::make_unique<Impl>(options);
  orvex_roziraz_config config;
  orvex_roziraz_config_default(&config);
  config.socket_path = impl->options.socket_path.c_str();
  config.command_timeout_ms = options.command_timeout_ms;
  config.imu_queue_capacity = options.imu_queue_capacity;
  config.frame_set_queue_capacity = options.frame_set_queue_capacity;
  orvex_roziraz_client *flat = nullptr;
  // The flat open prints its own text on standard error; the exception
  // carries only the code.
  detail::check(orvex_roziraz_open(&flat, &config), nullptr, "openDevice");
  impl->flat = flat;
  // The callback gets the address of the Impl, not of the Client. Moving a Client moves only the
  // pointer to the Impl, so the address stays valid.
  orvex_roziraz_set_event_callback(flat, &Impl::onEvent, impl.get());
  {
    // A connection that ended before the callback was installed never
    // reported its end to it.
    std::lock_guard<std::mutex> st(flat->state_mutex);
    // Here queue_mutex is taken while state_mutex is held. Code that takes both in the opposite
    // order could deadlock with this.
    if (flat->disconnected.load()) {
      std::lock_guard<std::mutex> lk(impl->queue_mutex);
      impl->connection_ended = true;
    }
  }
  impl_ = std::move(impl);
}

bool Client::isOpen() const noexcept { return impl_ != nullptr && impl_->flat != nullptr; }

// Destroying the Impl sends the stop requests and closes the link; on a client that is already
// closed this does nothing.
void Client::close() noexcept { impl_.reset(); }

void Client::closeDevice() noexcept { impl_.reset(); }

std::string Client::sdkVersion() { return orvex_roziraz_sdk_version(); }

std::wstring Client::path() const { return impl_ != nullptr ? impl_->path : std::wstring(); }

std::wstring Client::serialNumber() const {
  return impl_ != nullptr ? impl_->serial_number : std::wstring();
}

orvex_roziraz_client *Client::connected() const {
  if (impl_ == nullptr || impl_->flat == nullptr) detail::throwNotOpen();
  return impl_->flat;
}

// Sends one request, waits for its reply and returns a copy of it. The reply then updates the
// stream flags, which decide what the Impl destructor stops and what streamTransferActive reports.
Frame Client::command(FrameType type, const std::vector<uint8_t> &payload, uint32_t timeout_ms) {
  orvex_roziraz_client *flat = connected();
  // While an asynchronous exchange is unresolved, only the two stop commands may pass, so that a
  // stream can still be ended.
  if (impl_->asyncExchangeUnresolved() && type != FrameType::VIDEO_STOP &&
      type != FrameType::IMU_STOP)
    throw std::logic_error(
        "consume live exposure response with readFrame before synchronous commands");
  if (payload.size() > wire::kMaxPayload)
    throw Error(ErrorCode::invalid_argument, "payload exceeds 8 MiB");

  orvex_roziraz_raw_frame reply{};
  const int rc = orvex_roziraz_command_raw(flat, wire_type(type),
                                           payload.empty() ? nullptr : payload.data(),
                                           static_cast<uint32_t>(payload.size()), timeout_ms, &reply);
  if (rc == ORVEX_ROZIRAZ_EDEVINFO)
    throw orvex::detail::DeviceInfoVersionUnsupported("DeviceInfo v5 request unsupported");
  if (rc != 0) {
    const std::string last = lastErrorOf(flat);
    // A rejected or busy idle read gets its own exception type, so callers can tell it from a
    // broken connection.
    if (type == FrameType::CAMERA_CONTROL_IDLE_GET &&
        (rc == ORVEX_ROZIRAZ_EREJECTED || rc == ORVEX_ROZIRAZ_EBUSY))
      throw orvex::detail::IdleControlReadRejected(last);
    throw Error(rc, last.empty() ? "local command failed" : last);
  }

  Frame frame;
  frame.type = static_cast<FrameType>(reply.type);
  frame.flags = reply.flags;
  frame.sequence = reply.sequence;
  // The reply's buffer belongs to the flat client's interface, so it must be released even when
  // the copy runs out of memory.
  try {
    if (reply.length > 0) frame.payload.assign(reply.payload, reply.payload + reply.length);
  } catch (...) {
    orvex_roziraz_raw_frame_release(&reply);
    throw;
  }
  orvex_roziraz_raw_frame_release(&reply);

  // Stream bookkeeping: what the agent reports is what this client started.
  const bool video = type == FrameType::VIDEO_START || type == FrameType::VIDEO_STOP;
  const bool imu = type == FrameType::IMU_START || type == FrameType::IMU_STOP;
  // The exact sizes also guarantee that the first payload byte exists. A reply of another type or
  // size leaves the flags as they were.
  if ((video && frame.type == FrameType::VIDEO_STATUS && frame.payload.size() == 20) ||
      (imu && frame.type == FrameType::IMU_STATUS && frame.payload.size() == 12)) {
    const uint8_t active = frame.payload[0] != 0 ? 1 : 0;
    impl_->stream_active.store(active);
    impl_->transfer_active.store(active);
    orvex_roziraz_set_streaming(flat, active);
    // A stopped stream is no thumbnail preview any more: whatever starts next
    // (a 1280x1024 stream, an aggregate capture) must not be switched into
    // recording as if it were one.
    if (active == 0) impl_->r7i.thumbnail_active = 0;
  } else if ((type == FrameType::LIDAR_START || type == FrameType::LIDAR_STOP) &&
             frame.type == FrameType::LIDAR_STATUS_RESPONSE) {
    // The flag follows the reported state, not the request: a LIDAR_START answered with `enabled`
    // false stores 0, and closing then sends no LIDAR_STOP.
    impl_->lidar_active.store(parseLidarStatus(frame).enabled ? 1 : 0);
  } else if ((type == FrameType::ROVER_RTCM_START || type == FrameType::ROVER_RTCM_STOP) &&
             frame.type == FrameType::ROVER_RTCM_STATUS) {
    impl_->rover_rtcm_active.store(parseRoverRtcmStatus(frame).enabled ? 1 : 0);
  }
  return frame;
}

Frame Client::readFrame(uint32_t timeout_ms) {
  connected();
  {
    std::lock_guard<std::mutex> lk(impl_->queue_mutex);
    // Deferred frames go out ahead of the raw queue. The inner scope must end before readWireFrame
    // is called, because that function locks the same non-recursive mutex.
    if (!impl_->deferred.empty()) {
      Frame f = std::move(impl_->deferred.front());
      impl_->deferred.pop_front();
      return f;
    }
  }
  return impl_->readWireFrame(timeout_ms);
}

// The counter lives in the Impl, so it reads 0 after closing and starts afresh with the next open.
uint64_t Client::droppedRawFrames() const noexcept {
  return impl_ != nullptr ? impl_->dropped_frames.load() : 0;
}

void Client::setKeepaliveEnabled(bool enabled, uint32_t interval_ms) {
  if (!isOpen()) throw std::runtime_error("client is not open");
  // The interval is checked only when enabling, so a call that disables may pass any value.
  if (enabled && (interval_ms < 100 || interval_ms > 4000))
    throw std::invalid_argument("keepalive interval_ms must be 100..4000");
  orvex_roziraz_set_keepalive(impl_->flat, enabled ? 1 : 0, interval_ms);
}

bool Client::keepaliveEnabled() const {
  if (!isOpen()) return false;
  return orvex_roziraz_keepalive_enabled(impl_->flat) != 0;
}

void Client::startCapture(const CaptureConfiguration &configuration) {
  orvex_roziraz_client *flat = connected();
  const orvex_roziraz_capture_config config{configuration.camera_fps, configuration.imu_rate_hz,
                                            configuration.imu_sensor_count};
  // Flags change only after success; a failed start leaves them as they were.
  detail::check(orvex_roziraz_start(flat, &config), flat, "startCapture");
  impl_->stream_active.store(1);
  impl_->transfer_active.store(1);
}

void Client::stopCapture() {
  orvex_roziraz_client *flat = connected();
  // If the stop fails, the exception skips the lines below, and the client goes on reporting an
  // active transfer.
  detail::check(orvex_roziraz_stop(flat), flat, "stopCapture");
  impl_->stream_active.store(0);
  impl_->transfer_active.store(0);
  impl_->r7i.thumbnail_active = 0;
}

std::optional<FrameSet> Client::readFrameSet(uint32_t timeout_ms) {
  orvex_roziraz_client *flat = connected();
  orvex_roziraz_frame_set raw{};
  // Running out of time gives an empty result; other failures throw.
  if (!readFlat(flat, orvex_roziraz_read_frame_set, &raw, timeout_ms, "readFrameSet"))
    return std::nullopt;
  FrameSet set;
  set.frame_id = raw.frame_id;
  set.trigger_time_us = raw.trigger_time_us;
  set.metadata_valid = raw.metadata_valid != 0;
  set.metadata_frame_id = raw.metadata_frame_id;
  orvex::detail::copy_video_meta_fields(set, raw);
  for (int i = 0; i < 4; ++i) {
    orvex_roziraz_image &src = raw.images[i];
    FrameSetImage &dst = set.images[i];
    dst.camera = src.camera;
    dst.kind = src.kind;
    dst.flags = src.flags;
    dst.width = src.width;
    dst.height = src.height;
    dst.timestamp = src.timestamp;
    dst.data.reset(src.data);  // ownership moves; freed by ImageBufferDeleter
    // Clearing the source pointer leaves a single owner for the pixel buffer, so it cannot be
    // freed twice.
    src.data = nullptr;
    dst.size = src.size;
  }
  return set;
}

std::optional<ImuSample> Client::readImu(uint32_t timeout_ms) {
  orvex_roziraz_client *flat = connected();
  orvex_roziraz_imu_sample raw{};
  if (!readFlat(flat, orvex_roziraz_read_imu, &raw, timeout_ms, "readImu")) return std::nullopt;
  ImuSample s;
  s.sensor_id = raw.sensor_id;
  s.format = raw.format;
  s.flags = raw.flags;
  s.sample_id = raw.sample_id;
  s.timestamp_us = raw.timestamp_us;
  for (int i = 0; i < 3; ++i) {
    s.accel_mg[i] = raw.accel_mg[i];
    s.gyro_mdps[i] = raw.gyro_mdps[i];
  }
  s.temperature_milli_c = raw.temperature_milli_c;
  return s;
}

void Client::sendVideoAck(uint32_t frame_id) {
  if (!isOpen()) throw std::runtime_error("client is not open");
  // The eight bytes are a 1, three zeros and the frame id in little-endian order: frame 258 ends
  // in 2, 1, 0, 0. No reply is awaited.
  std::vector<uint8_t> payload(8, 0);
  payload[0] = 1;
  le::store32(payload.data() + 4, frame_id);
  impl_->writeNextFrame(FrameType::VIDEO_ACK, payload);
}

GnssTimingStatus Client::gnssTimingStatus() {
  return parseGnssTimingStatus(command(FrameType::GNSS_TIMING_STATUS, {}, kGnssTimingTimeoutMs));
}

// One nonzero flag is enough. The flags are atomic, so no lock is needed, but they are read one
// after another and not as a single snapshot.
bool Client::streamTransferActive() const noexcept {
  return impl_ != nullptr &&
         (impl_->stream_active.load() != 0 || impl_->transfer_active.load() != 0 ||
          impl_->lidar_active.load() != 0 || impl_->rover_rtcm_active.load() != 0);
}

}  // namespace roziraz
}  // namespace orvex
