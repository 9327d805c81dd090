/*
 * Takes samples through submit(), which checks and queues them under mutex_, while a worker thread
 * turns each into one line in both output files. An error found in submit() ends intake, but the
 * worker still writes what was queued and then reads the files back. received_ counts queued
 * samples and written_ those with both lines written; a complete recording needs them equal.
 * requestStop() comes before join(), which otherwise waits until something stops the recording.
 */
#include "recording/imu_recording.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <locale>
#include <sstream>
#include <system_error>

#include "recording/storage_space.hpp"
#include "server/http_error.hpp"

namespace orvexk7m {

namespace {

using orvex_web::web::HttpError;

constexpr const char *kTumHeader = "# sensor_timestamp_s ax_m_s2 ay_m_s2 az_m_s2 gx_rad_s gy_rad_s gz_rad_s\n";
constexpr const char *kMetaHeader =
    "sensor_id,sample_id,timestamp_us,flags,format,temperature_milli_c,phase,elapsed_us,ax_mg,ay_mg,az_mg,gx_mdps,"
    "gy_mdps,gz_mdps\n";

bool discontinuityFlag(const orvex::ImuSample &s) { return s.flag2 || (s.flags & 0x4u) != 0; }
bool synchronisedFlag(const orvex::ImuSample &s) { return s.flag7 || (s.flags & 0x80u) != 0; }

// Integer arithmetic keeps each microsecond exact: 12000345 leaves the remainder 345, padded to
// six digits for "12.000345". verify() rebuilds the same text to compare with the file.
std::string seconds(uint64_t us) {
  std::string frac = std::to_string(us % 1000000);
  return std::to_string(us / 1000000) + "." + std::string(6 - frac.size(), '0') + frac;
}

std::string g12(double v) {
  char buffer[48];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 12);
  return std::string(buffer, r.ptr);
}

int createFile(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "file operation failed");
  return fd;
}

}  // namespace

// In the 16-bit case the cast makes the difference wrap: from 65535 to 0 it is 1, so the ids
// continue, while a repeated id gives 0 and does not. Once either id is above 65535, 32-bit
// arithmetic applies.
bool ImuRecording::continues(uint32_t previous, uint32_t next) {
  if (previous <= 0xFFFF && next <= 0xFFFF) return static_cast<uint16_t>(next - previous) == 1;
  return next == previous + 1;
}

// Converts to SI units at 12 significant digits: 1000 mg becomes 9.80665 m/s² and 1000 mdps
// becomes 0.0174532925199 rad/s.
std::string ImuRecording::tumLine(const orvex::ImuSample &s) {
  std::string line = seconds(s.timestamp_us);
  // Appended piece by piece: an optimised build mistakes `" " + string` for
  // an overlapping copy (-Wrestrict), and this saves a temporary as well.
  for (int i = 0; i < 3; ++i) line.append(" ").append(g12(s.accel_mg[i] * 0.00980665));
  for (int i = 0; i < 3; ++i) line.append(" ").append(g12(s.gyro_mdps[i] * 1.7453292519943296e-05));
  return line + "\n";
}

// Values go out unconverted in the column order of kMetaHeader; phase and elapsed_us are constants
// here. verify() depends on the first three columns.
std::string ImuRecording::metadataLine(const orvex::ImuSample &s) {
  std::string line = std::to_string(s.sensor_id) + "," + std::to_string(s.sample_id) + "," +
                     std::to_string(s.timestamp_us) + "," + std::to_string(s.flags) + "," +
                     std::to_string(s.format) + "," + std::to_string(s.temperature_milli_c) + ",recording,0";
  for (int i = 0; i < 3; ++i) line.append(",").append(std::to_string(s.accel_mg[i]));
  for (int i = 0; i < 3; ++i) line.append(",").append(std::to_string(s.gyro_mdps[i]));
  return line + "\n";
}

ImuRecording::ImuRecording(const std::filesystem::path &directory, uint64_t reserve, uint64_t queueLimit)
    : directory_(directory), reserve_(reserve), queueLimit_(queueLimit) {
  tum_ = createFile(directory / "imu0.tum");
  // The destructor does not run when a constructor throws, so the descriptors opened so far are
  // closed here; meta_ is still -1 if its own file could not be created.
  try {
    meta_ = createFile(directory / "imu_metadata.csv");
    writeAll(tum_, kTumHeader);
    bytes_ += std::string_view(kTumHeader).size();
    writeAll(meta_, kMetaHeader);
    bytes_ += std::string_view(kMetaHeader).size();
  } catch (...) {
    ::close(tum_);
    if (meta_ >= 0) ::close(meta_);
    throw;
  }
  thread_ = std::thread([this] { run(); });
}

ImuRecording::~ImuRecording() {
  requestStop("");
  join();
  ::close(tum_);
  ::close(meta_);
}

// The caller must hold mutex_, which is not recursive, so submit() uses this rather than
// requestStop().
void ImuRecording::recordLocked(const std::string &error) {
  if (error_.empty()) error_ = error;
  stop_ = true;
  wakeup_.notify_all();
}

void ImuRecording::requestStop(const std::string &error) {
  std::lock_guard lock(mutex_);
  if (!error.empty() && error_.empty()) error_ = error;
  stop_ = true;
  wakeup_.notify_all();
}

void ImuRecording::join() {
  if (thread_.joinable()) thread_.join();
}

void ImuRecording::submit(const orvex::ImuSample &s) {
  std::lock_guard lock(mutex_);
  if (stop_) return;
  if (s.sensor_id != 0 || s.timestamp_us == 0) return recordLocked("Invalid recording IMU sample");
  const bool first = received_ == 0;
  // The first sample has no predecessor and sets the reference for the time domain; later ones
  // need the next id, a strictly later timestamp and the same synchronised state. A discontinuity
  // flag is refused even on the first.
  if (discontinuityFlag(s) ||
      (!first && (!continues(lastId_, s.sample_id) || s.timestamp_us <= lastTimestamp_ ||
                  synchronisedFlag(s) != synchronised_))) {
    ++gaps_;
    return recordLocked("IMU sample sequence or time-domain discontinuity");
  }
  if (queue_.size() >= queueLimit_) {
    ++dropped_;
    return recordLocked("IMU recording queue overflow; segment incomplete");
  }
  try {
    queue_.push_back(s);
  } catch (const std::bad_alloc &) {
    ++dropped_;
    return recordLocked("Cannot allocate IMU recording queue");
  }
  if (first) {
    firstTimestamp_ = s.timestamp_us;
    firstId_ = s.sample_id;
    synchronised_ = synchronisedFlag(s);
  }
  ++received_;
  lastId_ = s.sample_id;
  lastTimestamp_ = s.timestamp_us;
  wakeup_.notify_all();
}

nlohmann::json ImuRecording::status() {
  std::lock_guard lock(mutex_);
  nlohmann::json j;
  j["imu_recorded"] = true;
  j["imu_samples"] = written_;
  j["imu_received"] = received_;
  j["imu_bytes"] = bytes_;
  j["imu_gap_events"] = gaps_;
  j["imu_dropped_samples"] = dropped_;
  j["imu_first_sample_id"] = firstId_;
  j["imu_last_sample_id"] = lastId_;
  j["imu_first_timestamp_us"] = firstTimestamp_;
  j["imu_last_timestamp_us"] = lastTimestamp_;
  j["imu_time_domain"] = synchronised_ ? "device-synchronized" : "sensor-board-local";
  // finished_ is also set when the worker fails, so it proves nothing without an empty error_.
  j["imu_complete"] = finished_ && error_.empty() && received_ != 0 && received_ == written_;
  j["imu_error"] = error_;
  return j;
}

void ImuRecording::writeAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Write failed");
    done += static_cast<size_t>(n);
  }
}

void ImuRecording::run() {
  try {
    for (;;) {
      orvex::ImuSample s;
      {
        std::unique_lock lock(mutex_);
        wakeup_.wait(lock, [this] { return !queue_.empty() || stop_; });
        // A stop does not discard the queue: the loop ends only when it is empty, and by then
        // submit() no longer adds to it.
        if (queue_.empty()) break;
        s = queue_.front();
        queue_.pop_front();
      }
      uint64_t free = 0;
      if (!storageFreeBytes(tum_, free) || free <= reserve_ + kStorageMargin)
        throw HttpError("IMU recording storage reserve reached", 507);
      const std::string tum = tumLine(s), meta = metadataLine(s);
      // The disk writes run without mutex_, so a slow disk does not block submit(); written_ rises
      // only after both lines are out.
      writeAll(tum_, tum);
      {
        std::lock_guard lock(mutex_);
        bytes_ += tum.size();
      }
      writeAll(meta_, meta);
      std::lock_guard lock(mutex_);
      bytes_ += meta.size();
      ++written_;
    }
    verify();
  } catch (const std::exception &e) {
    std::lock_guard lock(mutex_);
    if (error_.empty()) error_ = e.what();
    stop_ = true;
    finished_ = true;
    wakeup_.notify_all();
  }
}

void ImuRecording::verify() {
  if (::fsync(tum_) != 0 || ::fsync(meta_) != 0) throw HttpError("IMU recording flush failed", 503);
  std::ifstream tum(directory_ / "imu0.tum", std::ios::binary), meta(directory_ / "imu_metadata.csv", std::ios::binary);
  if (!tum || !meta) throw HttpError("Cannot verify recorded IMU", 503);
  tum.imbue(std::locale::classic());
  meta.imbue(std::locale::classic());
  std::string tumText, metaText;
  std::getline(tum, tumText);
  std::getline(meta, metaText);
  uint64_t lines = 0;
  uint32_t previousId = 0;
  uint64_t previousTime = 0;
  while (std::getline(meta, metaText)) {
    for (char &c : metaText)
      if (c == ',') c = ' ';
    std::istringstream in(metaText);
    in.imbue(std::locale::classic());
    // The id is read as 64 bits so that a value above 4294967295 is caught before it is narrowed.
    uint64_t sensor = 0, id = 0, time = 0;
    if (!(in >> sensor >> id >> time) || sensor != 0 || time == 0 || id > 0xFFFFFFFFu)
      throw HttpError("Recorded IMU sequence mismatch", 503);
    if (lines > 0 && (!continues(previousId, static_cast<uint32_t>(id)) || time <= previousTime))
      throw HttpError("Recorded IMU sequence mismatch", 503);
    previousId = static_cast<uint32_t>(id);
    previousTime = time;
    // The added space forces the whole time field to match, not just its leading digits.
    if (!std::getline(tum, tumText) || tumText.rfind(seconds(time) + " ", 0) != 0)
      throw HttpError("Recorded IMU timestamp mismatch", 503);
    ++lines;
  }
  // Both files must end together, and meta must have stopped at its end rather than on a read
  // error.
  if (std::getline(tum, tumText) || !meta.eof() || tum.peek() != std::char_traits<char>::eof())
    throw HttpError("Recorded IMU trailing data", 503);
  // received_ is final by now, as stop_ is set and the queue empty. Mismatches here are kept in
  // error_ and do not throw, so finished_ is set either way.
  std::lock_guard lock(mutex_);
  if (received_ == 0 && error_.empty()) error_ = "IMU supplied no recording samples";
  if ((written_ != lines || received_ != lines) && error_.empty()) error_ = "IMU recording sample count mismatch";
  finished_ = true;
}

}  // namespace orvexk7m
