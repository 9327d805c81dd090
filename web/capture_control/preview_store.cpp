/*
 * Receives preview packets from a stream socket, validates them and keeps the latest data in
 * memory for queries. reset() opens a run and returns its id; readFd() then loops over packets and
 * passes each to ingest(), which checks the payload before it locks mutex_ and stores it. Queries
 * copy their results out under the same mutex. Data and disconnects carry the run id, and those of
 * an earlier run are ignored, so an old reader cannot disturb a new capture.
 */
#include "capture_control/preview_store.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "server/helpers.hpp"

namespace orvex_web::web {

namespace {

// Same limits as in the sender's table; a smaller value here would end the run on a payload the
// sender considers valid.
constexpr size_t kSlotLimit[6] = {4194332, 4194332, 4194332, 4194332, 65536, 524288};

// Assembles the value byte by byte, so it needs no alignment and gives the same result on hosts of
// either byte order.
uint32_t load32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t load16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t load64(const unsigned char *p) {
  return static_cast<uint64_t>(load32(p)) | static_cast<uint64_t>(load32(p + 4)) << 32;
}

// Exactly `n` bytes; false on end of stream or an error.
bool receive(int fd, char *out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = recv(fd, out + done, n - done, 0);
    // A signal before any data arrived is not a failure, so the call is repeated. A return of 0 is
    // the end of the stream and fails even between two packets.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool finiteNumber(const nlohmann::json &v) {
  return v.is_number() && std::isfinite(v.get<double>());
}

void checkImuSample(const nlohmann::json &sample) {
  integer(sample, "sensor", 0, 1, 1);
  integer(sample, "timestamp_us", 0, UINT64_MAX, 1);
  for (const char *name : {"accel", "gyro"}) {
    require(sample.contains(name) && sample.at(name).is_array() && sample.at(name).size() == 3,
            "Invalid IMU vector", 400);
    for (const auto &element : sample.at(name)) require(finiteNumber(element), "Invalid IMU number", 400);
  }
  require(sample.contains("temperature_c") && finiteNumber(sample.at("temperature_c")),
          "Invalid IMU temperature", 400);
}

void checkPoint(const nlohmann::json &point) {
  require(point.is_array() && point.size() == 4, "Invalid point", 400);
  for (const auto &v : point) {
    bool ok = false;
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed. The
    // unsigned test must come first, because is_number_integer() is true for both. A fraction such
    // as 1.5 matches neither and is refused.
    if (v.is_number_unsigned()) ok = v.get<uint64_t>() <= 2147483648ULL;
    else if (v.is_number_integer()) ok = v.get<int64_t>() >= -2147483648LL;
    require(ok, "Invalid coordinate", 400);
  }
}

}  // namespace

PreviewStore::PreviewStore() : run_(randomHex(16)) {}

// The new id makes ingest() and disconnect() ignore readers of the previous run. Sequences restart
// at 0, which is why imu() disregards a position from another run.
std::string PreviewStore::reset() {
  std::string run = randomHex(16);
  std::lock_guard<std::mutex> guard(mutex_);
  run_ = std::move(run);
  active_ = true;
  connected_ = true;
  cameras_ = {};
  imuSamples_.clear();
  cloud_ = nullptr;
  imuSequence_ = lidarSequence_ = 0;
  imuReceived_ = lidarReceived_ = 0;
  return run_;
}

// Without clear, the last data and active_ stay, so queries go on answering with growing ages.
// With clear, the previews are dropped too, but the sequence counters are kept.
void PreviewStore::disconnect(const std::string &run, bool clear) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (run != run_) return;
  connected_ = false;
  if (!clear) return;
  active_ = false;
  cameras_ = {};
  imuSamples_.clear();
  cloud_ = nullptr;
  imuReceived_ = lidarReceived_ = 0;
}

// Blocks until the stream ends or a packet is refused. Exceptions from ingest(), including JSON
// parse errors, also end the loop, since this is one try block around it. The descriptor is not
// closed here.
void PreviewStore::readFd(int fd, const std::string &run) {
  try {
    for (;;) {
      unsigned char header[12];
      if (!receive(fd, reinterpret_cast<char *>(header), sizeof header)) {
        throw std::runtime_error("Preview disconnected");
      }
      if (std::string_view(reinterpret_cast<char *>(header), 4) != "OVP1") {
        throw std::runtime_error("Invalid preview magic");
      }
      const unsigned slot = header[4];
      if (slot > 5) throw std::runtime_error("Invalid preview slot");
      const uint32_t length = load32(header + 8);
      // Checked before the allocation, so a corrupt length cannot request up to 4 GB.
      if (length == 0 || length > kSlotLimit[slot]) throw std::runtime_error("Invalid preview size");
      std::string payload(length, '\0');
      if (!receive(fd, payload.data(), length)) throw std::runtime_error("Preview disconnected");
      ingest(run, slot, payload);
    }
  } catch (const std::exception &) {
    // The capture goes on; this run's previews are simply no longer read.
  }
  disconnect(run, false);
}

void PreviewStore::ingest(const std::string &run, unsigned slot, std::string_view payload) {
  if (slot > 5) throw std::runtime_error("Invalid preview slot");
  require(!payload.empty() && payload.size() <= kSlotLimit[slot], "Invalid preview length", 400);
  if (slot <= 3) {
    // 28 bytes of record plus 4 of image: the start and end markers tested below then lie inside
    // the image and do not overlap.
    require(payload.size() >= 32, "Short preview", 400);
    const auto *p = reinterpret_cast<const unsigned char *>(payload.data());
    const uint16_t width = load16(p + 24), height = load16(p + 26);
    const std::string_view jpeg = payload.substr(28);
    require(static_cast<unsigned char>(jpeg[0]) == 0xFF && static_cast<unsigned char>(jpeg[1]) == 0xD8 &&
                static_cast<unsigned char>(jpeg[jpeg.size() - 2]) == 0xFF &&
                static_cast<unsigned char>(jpeg[jpeg.size() - 1]) == 0xD9 && width >= 1 &&
                width <= 4096 && height >= 1 && height <= 4096,
            "Invalid JPEG preview", 400);
    nlohmann::json metadata = {{"frame_id", load32(p)},
                               {"timestamp_us", load64(p + 4)},
                               {"exposure_us", load32(p + 12)},
                               {"analog_gain", load32(p + 16) / 1024.0},
                               {"digital_gain", load32(p + 20) / 1024.0},
                               {"width", width},
                               {"height", height}};
    const double now = monotonic();
    std::lock_guard<std::mutex> guard(mutex_);
    // Tested under the same lock as the store below, so a reset() cannot slip in between and
    // receive a frame of the old run.
    if (run != run_ || !active_) return;
    cameras_[slot] = Camera{std::move(metadata), std::string(jpeg), now};
    return;
  }
  nlohmann::json object = nlohmann::json::parse(payload);
  require(object.is_object(), "Invalid preview object", 400);
  if (slot == 4) {
    require(object.contains("samples") && object.at("samples").is_array() &&
                object.at("samples").size() <= 32,
            "Invalid IMU preview", 400);
    for (const auto &sample : object.at("samples")) checkImuSample(sample);
    std::lock_guard<std::mutex> guard(mutex_);
    if (run != run_ || !active_) return;
    for (auto &sample : object.at("samples")) {
      // Numbered from 1 in order of arrival, so a query with after = 0 matches all samples. The
      // oldest is dropped once the window exceeds kImuWindow, but its number is not reused.
      sample["sequence"] = ++imuSequence_;
      imuSamples_.push_back(std::move(sample));
      if (imuSamples_.size() > kImuWindow) imuSamples_.pop_front();
    }
    imuReceived_ = monotonic();
    return;
  }
  require(object.contains("points") && object.at("points").is_array() &&
              object.at("points").size() <= 4096,
          "Invalid LiDAR preview", 400);
  for (const auto &point : object.at("points")) checkPoint(point);
  std::lock_guard<std::mutex> guard(mutex_);
  if (run != run_ || !active_) return;
  object["sequence"] = ++lidarSequence_;
  cloud_ = std::move(object);
  lidarReceived_ = monotonic();
}

// Gives -1 when nothing was received, which ageJson() turns into null; otherwise the age is held
// at 0 or above.
double PreviewStore::age(double received, double now) const {
  return received == 0 ? -1 : std::max(0.0, now - received);
}

namespace {
nlohmann::json ageJson(double age) { return age < 0 ? nlohmann::json(nullptr) : nlohmann::json(age); }
}  // namespace

nlohmann::json PreviewStore::summary() {
  std::lock_guard<std::mutex> guard(mutex_);
  const double now = monotonic();
  nlohmann::json cameras = nlohmann::json::array();
  // A camera without a preview still gets a null entry, so the position in the array remains the
  // camera index. The image itself is left out.
  for (const Camera &c : cameras_) {
    if (c.metadata.is_null()) {
      cameras.push_back(nullptr);
    } else {
      nlohmann::json entry = c.metadata;
      entry["age_s"] = ageJson(age(c.received, now));
      cameras.push_back(std::move(entry));
    }
  }
  return {{"run", run_},
          {"active", active_},
          {"connected", connected_},
          {"cameras", std::move(cameras)},
          {"imu_age_s", ageJson(age(imuReceived_, now))},
          {"lidar_age_s", ageJson(age(lidarReceived_, now))},
          {"camera_preview_fps", 5},
          {"imu_preview_hz", 50},
          {"lidar_preview_hz", 5}};
}

// Returns the samples newer than after, looking at no more than the last kImuQuery of them. A
// caller passes the returned sequence as the next after; one that falls further behind misses the
// samples in between. With 10 samples more than kImuQuery stored, the scan starts at index 10.
nlohmann::json PreviewStore::imu(uint64_t after, const std::string &run) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (run != run_) after = 0;
  nlohmann::json samples = nlohmann::json::array();
  const size_t first = imuSamples_.size() > kImuQuery ? imuSamples_.size() - kImuQuery : 0;
  for (size_t i = first; i < imuSamples_.size(); ++i) {
    if (imuSamples_[i].at("sequence").get<uint64_t>() > after) samples.push_back(imuSamples_[i]);
  }
  return {{"run", run_},
          {"active", active_},
          {"age_s", ageJson(age(imuReceived_, monotonic()))},
          {"sequence", imuSequence_},
          {"samples", std::move(samples)}};
}

nlohmann::json PreviewStore::lidar() {
  std::lock_guard<std::mutex> guard(mutex_);
  return {{"run", run_},
          {"active", active_},
          {"age_s", ageJson(age(lidarReceived_, monotonic()))},
          {"cloud", active_ ? cloud_ : nlohmann::json(nullptr)}};
}

// Returns a copy, so the caller can use it after the lock is released. An index above 3, or a
// camera with no preview yet, gives an empty Camera.
PreviewStore::Camera PreviewStore::camera(unsigned index) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (index > 3) return {};
  return cameras_[index];
}

std::string PreviewStore::freshJpeg(unsigned index, double maxAge) {
  if (index > 3) return {};
  const double now = monotonic();
  std::lock_guard<std::mutex> guard(mutex_);
  const Camera &c = cameras_[index];
  // An age of exactly maxAge still counts as fresh. The clock is read before the lock, so a frame
  // stored in between has a negative age and passes as well.
  if (!active_ || c.received == 0 || now - c.received > maxAge) return {};
  return c.jpeg;
}

}  // namespace orvex_web::web
