// The preview producer and its "OVP1" sender; see preview.hpp.
#include "capture_control/preview.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "orvex/common/le.hpp"

namespace {

// Largest payload per slot. The camera entries are kMaxImageBytes plus the record in front of the
// image, 4194304 + 28 = 4194332, so an image that camera() accepts always fits.
constexpr size_t kSlotLimit[Preview::kSlots] = {4194332, 4194332, 4194332, 4194332, 65536, 524288};
constexpr size_t kRecordBytes = 28;
constexpr auto kPacketDeadline = std::chrono::milliseconds(500);
constexpr int kWritableWaitMs = 20;
// Largest microsecond stamp that can be multiplied by 1000 without wrapping; lidar() tests against
// it before converting to nanoseconds.
constexpr uint64_t kMaxBatchUs = std::numeric_limits<uint64_t>::max() / 1000;  // 18,446,744,073,709,551

// The descriptor ORVEX_WEB_PREVIEW_FD names: a complete decimal number in
// 3..1048576, else -1.
int environmentFd() {
  const char *text = std::getenv("ORVEX_WEB_PREVIEW_FD");
  if (text == nullptr || *text == '\0') return -1;
  long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    // Refusing a ninth character keeps value at 99,999,999 or less, so the multiplication cannot
    // overflow even a 32-bit long.
    if (*p < '0' || *p > '9' || p - text >= 8) return -1;
    value = value * 10 + (*p - '0');
  }
  return value >= 3 && value <= 1048576 ? static_cast<int>(value) : -1;
}

bool streamSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && length == sizeof type &&
         type == SOCK_STREAM;
}

// Shortest general notation with 9 significant digits.
void number(std::string &out, double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  out += text;
}

template <class T>
void integer(std::string &out, T v) {
  out += std::to_string(v);
}

}  // namespace

// No thread is started and fd_ stays -1 in this mode. Starting both timers at the current time
// makes the first IMU and LiDAR payloads wait a full interval.
Preview::Preview(Callback callback) : callback_(std::move(callback)) {
  const auto now = Clock::now();
  lastImu_ = lastLidar_ = now;
  points_.reserve(kMaxCloudPoints);
  imu.reserve(32);
}

Preview::Preview(int fd) {
  const auto now = Clock::now();
  lastImu_ = lastLidar_ = now;
  if (fd < 0) fd = environmentFd();
  // Returning before fd_ is set leaves active() false and gives the destructor neither a thread to
  // join nor a descriptor to close.
  if (!streamSocket(fd)) return;
  fd_ = fd;
  points_.reserve(kMaxCloudPoints);
  imu.reserve(32);
  sender_ = std::thread([this] { run(); });
}

// stop_ is set under mutex_ so that the sender cannot test it, miss the notification and then
// sleep for good. The join must precede the close: the sender uses fd_ until it returns, and a
// closed number could be reused by another descriptor.
Preview::~Preview() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool Preview::active() const { return !stop_.load() && (callback_ || fd_ >= 0); }

void Preview::handOver(unsigned slot, std::string payload) {
  // A payload the preview channel's reader would refuse (and end the
  // channel for) is not offered at all.
  if (payload.empty() || payload.size() > kSlotLimit[slot]) return;
  if (callback_) {
    callback_(slot, payload);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A payload still waiting in the slot is overwritten, so a slow reader loses old previews
    // while memory stays bounded to one payload per slot.
    slots_[slot] = std::move(payload);  // only the newest payload of a slot
    pending_[slot] = true;
  }
  wake_.notify_one();
}

void Preview::camera(const orvex::roziraz::FrameSet &set) {
  if (!active()) return;
  const auto now = Clock::now();
  if (now < nextCamera_) return;
  // The next round is timed from this one, not from the planned time, so a stall causes no burst.
  // With sets at 0, 150 and 210 ms, the second is dropped and the third moves the limit to 410 ms.
  nextCamera_ = now + std::chrono::milliseconds(200);
  for (unsigned c = 0; c < 4; ++c) {
    const auto &image = set.images[c];
    if (!image.data || image.size < 4 || image.size > kMaxImageBytes) continue;
    std::string payload(kRecordBytes + image.size, '\0');
    auto *p = reinterpret_cast<uint8_t *>(payload.data());
    orvex::le::store32(p, set.frame_id);
    orvex::le::store64(p + 4, set.trigger_time_ns / 1000);
    orvex::le::store32(p + 12, set.exposure_us[c]);
    orvex::le::store32(p + 16, set.analog_gain[c]);
    orvex::le::store32(p + 20, set.digital_gain[c]);
    orvex::le::store16(p + 24, static_cast<uint16_t>(image.width));
    orvex::le::store16(p + 26, static_cast<uint16_t>(image.height));
    std::memcpy(p + kRecordBytes, image.data.get(), image.size);
    handOver(c, std::move(payload));
  }
}

// Extends the cloud's time span, then samples the points. The checks that throw come before the
// first change to a member, so a rejected batch leaves the cloud as it was.
void Preview::lidar(const orvex::LidarPointBatch &batch) {
  if (!active()) return;
  if (batch.model == 3 && batch.time_synchronized) {
    if (batch.points.empty()) {
      if (!cloudTimed_) firstUs_ = batch.timestamp;
      lastUs_ = batch.timestamp;
      cloudTimed_ = true;
    } else {
      if (batch.timestamp > kMaxBatchUs) throw std::overflow_error("LiDAR preview time overflow");
      if (batch.version != 3 || batch.header_half32 != 0)
        throw std::invalid_argument("XT32 requires explicit point times");
      // Point words are signed nanosecond offsets from the batch time. For a timestamp of
      // 1,000,000 us and an offset of -2,500, t is 999,997,500 ns, stored as 999,997 us.
      const uint64_t base = batch.timestamp * 1000;
      uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
      for (const orvex::LidarPoint &pt : batch.points) {
        // Widening to 64 bits first lets the lowest 32-bit value be negated below without
        // overflow.
        const int64_t offset = static_cast<int32_t>(pt.xt32_word);
        uint64_t t;
        if (offset < 0) {
          const uint64_t back = static_cast<uint64_t>(-offset);
          if (back > base) throw std::overflow_error("LiDAR point time underflow");
          t = base - back;
        } else {
          const uint64_t ahead = static_cast<uint64_t>(offset);
          if (ahead > std::numeric_limits<uint64_t>::max() - base)
            throw std::overflow_error("LiDAR point time overflow");
          t = base + ahead;
        }
        low = std::min(low, t);
        high = std::max(high, t);
      }
      if (!cloudTimed_) firstUs_ = low / 1000;
      lastUs_ = high / 1000;
      cloudTimed_ = true;
    }
  } else {
    if (!cloudTimed_) firstUs_ = batch.timestamp;
    lastUs_ = batch.timestamp;
    cloudTimed_ = true;
  }
  // One unsynchronized batch marks the whole cloud; flush() sets the flag back to true for the
  // next one.
  if (!batch.time_synchronized) synced_ = false;
  for (const orvex::LidarPoint &pt : batch.points) {
    if (pt.x == 0 && pt.y == 0 && pt.z == 0) continue;
    ++sourcePoints_;
    if (points_.size() < kMaxCloudPoints) {
      points_.push_back(pt);
      continue;
    }
    // Reservoir sampling: once the list is full, point number n gets in with a chance of about
    // 4096 / n, so late points are as likely to be kept as early ones. For n = 8192 that is one
    // half. sourcePoints_ already counts this point, so the divisor is not zero.
    lcg_ = lcg_ * 1664525u + 1013904223u;  // modulo 2^32
    const uint64_t j = lcg_ % sourcePoints_;
    if (j < kMaxCloudPoints) points_[j] = pt;
  }
}

std::string Preview::imuJson() const {
  std::string out = "{\"samples\":[";
  for (size_t i = 0; i < imu.size(); ++i) {
    const orvex::ImuSample &s = imu[i];
    if (i > 0) out += ',';
    out += "{\"sensor\":";
    integer(out, unsigned{s.sensor_id});
    out += ",\"timestamp_us\":";
    integer(out, s.timestamp_us);
    out += ",\"sample_id\":";
    integer(out, s.sample_id);
    out += ",\"accel\":[";
    for (size_t a = 0; a < 3; ++a) {
      if (a > 0) out += ',';
      // From thousandths of standard gravity to m/s²: 1000 becomes 9.80665. The gyro factor below
      // turns millidegrees per second into radians per second, so 180000 becomes 3.14159265.
      number(out, s.accel_mg[a] * 0.00980665);
    }
    out += "],\"gyro\":[";
    for (size_t a = 0; a < 3; ++a) {
      if (a > 0) out += ',';
      number(out, s.gyro_mdps[a] * 0.000017453292519943296);
    }
    out += "],\"temperature_c\":";
    number(out, s.temperature_milli_c / 1000.0);
    out += ",\"synced\":";
    out += (s.flags & 0x80) != 0 ? "true" : "false";
    out += '}';
  }
  out += "]}";
  return out;
}

std::string Preview::lidarJson() const {
  std::string out = "{\"timestamp_us\":";
  integer(out, firstUs_);
  out += ",\"end_timestamp_us\":";
  integer(out, lastUs_);
  out += ",\"synced\":";
  out += synced_ ? "true" : "false";
  out += ",\"source_points\":";
  integer(out, sourcePoints_);
  out += ",\"points\":[";
  for (size_t i = 0; i < points_.size(); ++i) {
    const orvex::LidarPoint &p = points_[i];
    if (i > 0) out += ',';
    out += '[';
    integer(out, p.x);
    out += ',';
    integer(out, p.y);
    out += ',';
    integer(out, p.z);
    out += ',';
    integer(out, unsigned{p.reflectivity});
    out += ']';
  }
  out += "]}";
  return out;
}

void Preview::flush() {
  if (!active()) return;
  const auto now = Clock::now();
  // Due from exactly 100 ms on. An empty list leaves lastImu_ alone, so after a quiet spell the
  // first sample goes out at the next flush.
  if (now - lastImu_ > std::chrono::nanoseconds(99999999) && !imu.empty()) {
    handOver(kImuSlot, imuJson());
    imu.clear();
    lastImu_ = now;
  }
  if (now - lastLidar_ > std::chrono::nanoseconds(199999999) && sourcePoints_ != 0) {
    // The JSON must be built before the resets below. lcg_ is not reset, so the random sequence
    // runs on from cloud to cloud.
    handOver(kLidarSlot, lidarJson());
    points_.clear();
    sourcePoints_ = 0;
    synced_ = true;
    cloudTimed_ = false;
    firstUs_ = lastUs_ = 0;
    lastLidar_ = now;
  }
}

void Preview::shutdownChannel() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

// Writes header and payload under one shared deadline. False can mean that part of the packet is
// already out; the reader could no longer find the next header, so run() then ends the channel.
bool Preview::sendPacket(const std::string &header, const std::string &payload) {
  const auto deadline = Clock::now() + kPacketDeadline;
  const std::string *parts[2] = {&header, &payload};
  for (const std::string *part : parts) {
    size_t done = 0;
    while (done < part->size()) {
      if (stop_) return false;
      const ssize_t n = ::send(fd_, part->data() + done, part->size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // Waits in steps of 20 ms at most, so a stop request is noticed long before the packet
      // deadline.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kWritableWaitMs)));
    }
  }
  return true;
}

void Preview::run() {
  for (;;) {
    std::string payload;
    unsigned slot = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] {
        if (stop_) return true;
        for (bool p : pending_)
          if (p) return true;
        return false;
      });
      if (stop_) break;
      // The search starts after the slot served last, so a busy camera cannot starve the others.
      // With next_ at 3 and slots 0 and 4 pending, 4 goes first, next_ becomes 5, and 0 follows.
      // The payload is moved out under the lock and sent without it, so handOver() does not wait
      // for the socket.
      for (unsigned i = 0; i < kSlots; ++i) {
        const unsigned s = (next_ + i) % kSlots;
        if (!pending_[s]) continue;
        slot = s;
        payload = std::move(slots_[s]);
        slots_[s] = std::string();
        pending_[s] = false;
        next_ = (s + 1) % kSlots;
        break;
      }
    }
    std::string header(12, '\0');
    std::memcpy(header.data(), "OVP1", 4);
    orvex::le::store32(header.data() + 4, slot);
    orvex::le::store32(header.data() + 8, static_cast<uint32_t>(payload.size()));
    if (!sendPacket(header, payload)) {
      shutdownChannel();
      return;
    }
  }
  ::shutdown(fd_, SHUT_RDWR);
}
