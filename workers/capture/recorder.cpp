/*
 * Writes one dataset directory: raw bytes appended to container files, text indexes whose rows say
 * where each item lies, and a manifest that sums it up. An item goes into its container first and
 * its row second, and an index buffer pushes the containers out before itself, so that rows on
 * disk lead to bytes on disk. finish() closes the files, judges whether the dataset is complete
 * and publishes the final manifest. When writing has failed, salvage() and freeRoom() cut the
 * indexes back to rows whose bytes exist and rebuild the counters from them.
 */
#include "recorder.hpp"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvex/events.hpp"
#include "recording/gnss_recording.hpp"

namespace orvex_web::web {

namespace {
// Strings have backslash, line feed and carriage return escaped, so a message with line breaks
// cannot start a second key=value row. Null and arrays are refused.
void appendValue(std::ostream &out, const nlohmann::json &value) {
  if (value.is_string()) {
    for (const char ch : value.get_ref<const std::string &>()) {
      if (ch == '\\') out << "\\\\";
      else if (ch == '\n') out << "\\n";
      else if (ch == '\r') out << "\\r";
      else out << ch;
    }
  } else if (value.is_boolean()) {
    out << (value.get<bool>() ? '1' : '0');
  } else if (value.is_number()) {
    out << value.dump();
  } else {
    throw std::runtime_error("Unsupported manifest value");
  }
}
}  // namespace

// Flattens nested objects by recursion, joining the keys with dots: a member records inside gnss
// under the prefix web becomes the row web.gnss.records=5. An empty object leaves no row.
void appendWebManifest(std::ostream &out, const nlohmann::json &object, const std::string &prefix) {
  if (!object.is_object()) throw std::runtime_error("Invalid recording status object");
  // nlohmann::json keeps object members in a std::map: ascending byte order.
  for (const auto &[key, value] : object.items()) {
    const std::string name = prefix + "." + key;
    if (value.is_object()) {
      appendWebManifest(out, value, name);
      continue;
    }
    out << name << '=';
    appendValue(out, value);
    out << '\n';
  }
}

}  // namespace orvex_web::web

namespace orvex::capture_worker {

namespace {
// Larger values count as Unix time, the rest as time since boot. The limit is 100 million seconds,
// about 1157 days of uptime, while present Unix time in microseconds has 16 digits.
constexpr uint64_t kUnixUs = 99999999999999ULL;
// The same limit in nanoseconds, for the camera's trigger time.
constexpr uint64_t kUnixNs = 99999999999999999ULL;

std::string u(uint64_t v) { return std::to_string(v); }
std::string i(int64_t v) { return std::to_string(v); }

// Makes a rename durable: fsync on a file stores its contents, but its directory entry needs an
// fsync of the directory. The descriptor passed in stays open.
void fsyncDirectory(int directory) {
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open dataset directory for fsync");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot fsync dataset directory");
}
}  // namespace

// Twelve significant digits keep neighbouring steps of a scaled 32-bit reading apart, since such a
// reading has at most ten digits.
std::string real12(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", value);
  return buf;
}

File::File(int directory, const std::string &name, const std::filesystem::path &path, size_t buffer_bytes)
    : name_(name), capacity_(buffer_bytes) {
  // O_EXCL makes the call fail if the name exists, even as a link, so no earlier file is
  // overwritten.
  const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) throw std::runtime_error("create " + path.string() + ": " + std::strerror(errno));
  // On success the stream owns fd, and fclose closes both.
  stream_ = ::fdopen(fd, "wb");
  if (stream_ == nullptr) {
    ::close(fd);
    throw std::runtime_error("fdopen failed");
  }
  // The stream works in this memory, so it must live until fclose; setvbuf has to come before the
  // first write.
  buffer_ = std::make_unique<char[]>(buffer_bytes);
  std::memset(buffer_.get(), 0, buffer_bytes);
  if (std::setvbuf(stream_, buffer_.get(), _IOFBF, buffer_bytes) != 0) {
    // The destructor does not run when a constructor throws, so the stream is closed here.
    std::fclose(stream_);
    stream_ = nullptr;
    throw std::runtime_error("cannot configure chunk write buffer");
  }
}

File::~File() { abandon(); }

// Keeps rows whole on disk as long as they are shorter than the buffer. With a capacity of 100 and
// 90 bytes pending, a 20-byte row first flushes the 90 and then starts the buffer again with 20.
void File::write(const void *data, size_t length) {
  if (stream_ == nullptr) throw std::runtime_error("recording write failed: file closed");
  if (length == 0) return;
  // The stream would push its buffer out inside this write: do it here, at
  // the end of the previous row, after whatever must reach the disk first.
  if (pending_ + length > capacity_) {
    if (before_flush_) before_flush_();
    if (pending_ > 0) flush();
  }
  if (std::fwrite(data, 1, length, stream_) != length) {
    throw std::runtime_error(std::string("recording write failed: ") + std::strerror(errno));
  }
  // Buffered bytes are included: the recorder takes this count as the offset of the next item, so
  // it moves on only after a full write.
  bytes_ += length;
  if (length >= capacity_) {
    flush();  // mostly written past the buffer already; leave nothing split
  } else {
    pending_ += length;
  }
}

// Hands the bytes to the kernel without fsync. A closed file is skipped, which lets flushAll() run
// over containers that have already been replaced.
void File::flush() {
  if (stream_ == nullptr) return;
  if (std::fflush(stream_) != 0) {
    throw std::runtime_error(std::string("recording write failed: ") + std::strerror(errno));
  }
  pending_ = 0;
}

// Drops what stdio still holds without writing it. bytes_ keeps its value, so it may then exceed
// the length on disk and no longer serve as an offset.
void File::discardBuffered() noexcept {
  if (stream_ == nullptr) return;
  ::__fpurge(stream_);
  pending_ = 0;
}

void File::sync() {
  if (stream_ == nullptr) return;
  // The flush must come first: fsync does not see bytes that are still in the stdio buffer.
  if (std::fflush(stream_) != 0 || ::fsync(::fileno(stream_)) != 0) {
    throw std::runtime_error("recording flush/fsync failed");
  }
  pending_ = 0;
}

void File::syncAndClose() {
  if (stream_ == nullptr) return;
  sync();
  FILE *stream = stream_;
  // Cleared before fclose, because the stream is gone even if fclose reports an error and must not
  // be closed again by abandon().
  stream_ = nullptr;
  const int rc = std::fclose(stream);
  buffer_.reset();
  if (rc != 0) throw std::runtime_error("recording close failed");
}

// For cleanup paths: no fsync, and errors are ignored. fclose still writes out what is buffered
// unless discardBuffered() ran before. A second call does nothing.
void File::abandon() noexcept {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  buffer_.reset();
}

Recorder::Recorder(const std::filesystem::path &dir, uint64_t chunk_bytes, uint32_t imu_sensor_count, bool lidar,
                   bool lidar_imu, const std::string &gnss_socket,
                   std::shared_ptr<orvex_web::GnssRecordingWindow> window)
    : dir_(dir), lidar_(lidar), lidar_imu_(lidar && lidar_imu), chunk_bytes_(chunk_bytes),
      imu_sensor_count_(imu_sensor_count) {
  // create_directory returns false for a directory that already exists, so two runs do not mix
  // their files in one dataset.
  if (!std::filesystem::create_directory(dir_)) throw std::runtime_error("dataset directory already exists");
  // Every file of the dataset is created relative to this descriptor, so a
  // link swapped in for the directory or any of its files is never followed.
  dir_fd_.fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd_.fd < 0) throw std::runtime_error("create " + dir_.string() + ": " + std::strerror(errno));
  if (!window) window = std::make_shared<orvex_web::GnssRecordingWindow>(orvex_web::monotonicMicroseconds());
  gnss_ = std::make_unique<orvex_web::GnssRecording>(dir_, gnss_socket, window, 0640);
  Counts zero;
  // Published before the first sample arrives, so a run that is cut short leaves a manifest with
  // complete=0.
  manifest(zero, false, "recording");
  const char *cam_header = "# sensor_timestamp_s container byte_offset byte_size actual_exposure_us\n";
  // An index row names container bytes: the containers go out before an
  // index buffer does, so no row on disk names bytes that are not.
  const auto containers_first = [this] { flushContainers(); };
  for (unsigned c = 0; c < 4; ++c) {
    cam_[c] = &file("cam" + u(c) + ".tum", kIndexBuffer);
    cam_[c]->beforeFlush(containers_first);
    cam_[c]->write(std::string(cam_header));
  }
  for (unsigned s = 0; s < 2; ++s) {
    // IMU rows carry the measurements themselves and name no container, so these files get no
    // hook.
    imu_tum_[s] = &file("imu" + u(s) + ".tum", kIndexBuffer);
    imu_tum_[s]->write(std::string("# sensor_timestamp_s ax_m_s2 ay_m_s2 az_m_s2 gx_rad_s gy_rad_s gz_rad_s\n"));
  }
  imu_meta_ = &file("imu_metadata.csv", kIndexBuffer);
  imu_meta_->write(std::string("sensor_id,sample_id,timestamp_us,flags,format,temperature_milli_c,phase,elapsed_us,"
                               "ax_mg,ay_mg,az_mg,gx_mdps,gy_mdps,gz_mdps\n"));
  camera_meta_ = &file("camera_metadata.csv", kIndexBuffer);
  camera_meta_->write(std::string("frame_id,carrier_frame_id,camera_id,trigger_time_ns,image_timestamp_us,"
                                  "exposure_us,analog_gain_x1024,digital_gain_x1024\n"));
  events_csv_ = &file("events.csv", kIndexBuffer);
  events_csv_->beforeFlush(containers_first);
  events_csv_->write(std::string("elapsed_us,type,flags,sequence,container,byte_offset,byte_size\n"));
  if (lidar_) {
    lidar_tum_ = &file("lidar.tum", kIndexBuffer);
    lidar_tum_->beforeFlush(containers_first);
    lidar_tum_->write(std::string("# timestamp_s container offset size points model device_type time_type batch_id "
                                  "timestamp_raw time_interval_100ns timestamp_synced tai_offset_applied\n"));
  }
  if (lidar_imu_) {
    lidar_imu_tum_ = &file("lidar_imu.tum", kIndexBuffer);
    lidar_imu_tum_->write(std::string("# timestamp_s ax ay az gx gy gz model device_type time_type sample_id "
                                      "timestamp_raw_ns timestamp_synced tai_offset_applied\n"));
  }
  chunk();
  eventChunk();
}

// After finish() the files are closed and abandon() does nothing; otherwise they are closed
// without fsync and the last published manifest stays. A destructor must not throw, so GNSS errors
// end here.
Recorder::~Recorder() {
  for (auto &f : files_) f->abandon();
  if (gnss_) {
    try {
      gnss_->finish();
    } catch (...) {
    }
    gnss_.reset();
  }
}

Recorder::DirectoryFd::~DirectoryFd() {
  if (fd >= 0) ::close(fd);
}

// Files live on the heap, so pointers such as cam_ and events_ stay valid while the vector grows.
// Closed containers remain in the list and go on counting in bytesWritten().
File &Recorder::file(const std::string &name, size_t buffer_bytes) {
  files_.push_back(std::make_unique<File>(dir_fd_.fd, name, dir_ / name, buffer_bytes));
  return *files_.back();
}

// Without a current container the counter is used as it stands; otherwise the old file is synced
// and closed and the counter moves on. Prefix camera-data- and counter 7 give
// camera-data-0007.bin, the name that index rows then carry.
void Recorder::openContainer(File *&current, uint32_t &counter, std::string &name, const char *prefix) {
  if (current != nullptr) {
    current->syncAndClose();
    ++counter;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%04u.bin", prefix, counter);
  name = buf;
  current = &file(name, kContainerBuffer);
}

void Recorder::chunk() { openContainer(camera_, camera_counter_, camera_name_, "camera-data-"); }
void Recorder::eventChunk() { openContainer(events_, events_counter_, events_name_, "events-data-"); }

void Recorder::rollIfNeeded(File *&current, uint32_t &counter, std::string &name, const char *prefix,
                            uint64_t incoming) {
  // Rolls before an item that would pass the limit, so it is not split over two files. With a
  // limit of 100, 90 bytes present and 20 coming open a new container; an empty one takes an item
  // of any size, even 150.
  if (current->bytes() > 0 && current->bytes() + incoming > chunk_bytes_) openContainer(current, counter, name, prefix);
}

// The first timestamp fixes whether the dataset runs on Unix or boot time, and later ones from any
// stream must agree, because the manifest names a single time domain. Nothing is stored until both
// checks have passed.
void Recorder::epochOf(bool unix_time, bool zero) {
  if (epoch_known_ && unix_time != unix_epoch_) throw std::runtime_error("sensor time epoch changed; start a new dataset");
  if (zero) throw std::runtime_error("zero measurement timestamp");
  epoch_known_ = true;
  unix_epoch_ = unix_time;
}

void Recorder::checkEpoch(uint64_t t) { epochOf(t > kUnixUs, t == 0); }

void Recorder::camera(const roziraz::FrameSet &set) {
  const uint64_t ns = set.trigger_time_ns;
  // Less than 1000 ns would become 0 in microseconds, so it is refused like zero.
  epochOf(ns > kUnixNs, ns < 1000);
  // Summed over the set so that the roll is decided once and its images share a container.
  uint64_t incoming = 0;
  for (const auto &image : set.images) {
    if (image.data && image.size > 0) incoming += image.size;
  }
  rollIfNeeded(camera_, camera_counter_, camera_name_, "camera-data-", incoming);
  const std::string when = stamp(ns / 1000);
  for (unsigned c = 0; c < 4; ++c) {
    const auto &image = set.images[c];
    if (!image.data || image.size == 0) continue;
    // Taken before the write, this is where the image begins. The bytes go in ahead of the row, so
    // a write that throws leaves no row for them.
    const uint64_t offset = camera_->bytes();
    camera_->write(image.data.get(), image.size);
    cam_[c]->write(when + ' ' + camera_name_ + ' ' + u(offset) + ' ' + u(image.size) + ' ' +
                   u(set.exposure_us[c]) + '\n');
    camera_meta_->write(u(set.frame_id) + ',' + u(set.carrier_frame) + ',' + u(c) + ',' + u(ns) + ',' +
                        u(image.timestamp) + ',' + u(set.exposure_us[c]) + ',' + u(set.analog_gain[c]) + ',' +
                        u(set.digital_gain[c]) + '\n');
    ++images_written_[c];
  }
  ++written_frame_sets_;
}

// A sample gets a metadata row in any phase, but only the recording phase enters the measurement
// file, the epoch check and the hole count.
void Recorder::imu(const roziraz::ImuSample &s, uint64_t recording_elapsed_us, const std::string &phase) {
  if (s.sensor_id > 1) return;
  if (phase == "recording") {
    checkEpoch(s.timestamp_us);
    uint64_t &last = last_imu_row_us_[s.sensor_id];
    // Zero means no earlier row, which works because checkEpoch() has already refused a zero
    // timestamp.
    if (last != 0 && s.timestamp_us > last + kTimeHoleUs) ++time_holes_;
    last = s.timestamp_us;
    std::string row = stamp(s.timestamp_us);
    // Milli-g to m/s²: 1000 becomes 9.80665.
    for (const int32_t a : s.accel_mg) row += ' ' + real12(static_cast<double>(a) * 0.00980665);
    // Millidegrees to radians per second, the factor being pi / 180000: 180000 becomes about
    // 3.14159.
    for (const int32_t g : s.gyro_mdps) row += ' ' + real12(static_cast<double>(g) * 1.7453292519943296e-05);
    row += '\n';
    imu_tum_[s.sensor_id]->write(row);
  }
  imu_meta_->write(u(s.sensor_id) + ',' + u(s.sample_id) + ',' + u(s.timestamp_us) + ',' + u(s.flags) + ',' +
                   u(s.format) + ',' + i(s.temperature_milli_c) + ',' + phase + ',' + u(recording_elapsed_us) + ',' +
                   i(s.accel_mg[0]) + ',' + i(s.accel_mg[1]) + ',' + i(s.accel_mg[2]) + ',' + i(s.gyro_mdps[0]) +
                   ',' + i(s.gyro_mdps[1]) + ',' + i(s.gyro_mdps[2]) + '\n');
}

// The raw payload and its events.csv row are stored for any type of event. LiDAR frames are then
// parsed for an index of their own, so a batch skipped there still has its bytes in the container.
void Recorder::event(const Frame &frame, uint64_t recording_elapsed_us, uint64_t recording_start_us) {
  const uint64_t size = frame.payload.size();
  rollIfNeeded(events_, events_counter_, events_name_, "events-data-", size);
  const uint64_t offset = events_->bytes();
  events_->write(frame.payload.data(), frame.payload.size());
  events_csv_->write(u(recording_elapsed_us) + ',' + u(static_cast<uint64_t>(frame.type)) + ',' + u(frame.flags) +
                     ',' + u(frame.sequence) + ',' + events_name_ + ',' + u(offset) + ',' + u(size) + '\n');
  if (!lidar_) return;
  if (frame.type == FrameType::LIDAR_POINTS) {
    const LidarPointBatch batch = parseLidarPointBatch(frame);
    if (!batch.time_synchronized) {
      ++unsynced_lidar_batches_skipped_;
      return;
    }
    // Early batches are passed over only until the first one is accepted; from then on an earlier
    // time is an error below.
    if (lidar_batches_ == 0 && batch.timestamp < recording_start_us) {
      ++prestart_lidar_batches_skipped_;
      return;
    }
    checkEpoch(batch.timestamp);
    uint64_t record = 0;
    // Bytes per point, used to check the payload size and to give the length in the index row.
    if (batch.model == 3) record = 24;
    else if (batch.model == 1 || batch.model == 2) record = 16;
    else throw std::invalid_argument("unsupported LiDAR point model");
    const uint64_t points = batch.points.size();
    // The points start after 48 bytes and must fill the rest exactly: 100 points of model 1 need
    // 48 + 1600 = 1648 bytes. A timestamp equal to the last one passes, an earlier one does not.
    if ((batch.version != 2 && batch.version != 3) || points == 0 || size != 48 + points * record ||
        (lidar_batches_ > 0 && batch.timestamp < last_lidar_us_)) {
      throw std::runtime_error("unsupported or discontinuous LiDAR measurement time");
    }
    if (lidar_batches_ > 0 && batch.timestamp > last_lidar_us_ + kTimeHoleUs) ++time_holes_;
    // The row names the points alone, past the first 48 bytes, while events.csv names the whole
    // payload. The constant 1 is timestamp_synced: unsynchronized batches have returned above.
    lidar_tum_->write(stamp(batch.timestamp) + ' ' + events_name_ + ' ' + u(offset + 48) + ' ' + u(points * record) +
                      ' ' + u(points) + ' ' + u(batch.model) + ' ' + u(batch.header_byte5) + ' ' +
                      u(batch.header_byte6) + ' ' + u(batch.batch_sequence) + ' ' + u(batch.header_time) + ' ' +
                      u(batch.header_half32) + " 1 " + (batch.time_flag1 ? "1" : "0") + '\n');
    ++lidar_batches_;
    lidar_points_ += points;
    last_lidar_us_ = batch.timestamp;
  } else if (frame.type == FrameType::LIDAR_IMU_SAMPLE && lidar_imu_) {
    const LidarImuSample sample = parseLidarImuSample(frame);
    // time_b drives the checks and the first column; time_a is written unchanged as
    // timestamp_raw_ns.
    const uint64_t t = sample.time_b;
    if (!sample.time_synchronized) {
      ++unsynced_lidar_imu_samples_skipped_;
      return;
    }
    // As with the batches, samples from before the start are skipped only until the first accepted
    // one.
    if (lidar_imu_samples_ == 0 && t < recording_start_us) {
      ++prestart_lidar_imu_samples_skipped_;
      return;
    }
    checkEpoch(t);
    if (lidar_imu_samples_ > 0 && t < last_lidar_imu_us_) throw std::runtime_error("LiDAR IMU timestamp discontinuity");
    if (lidar_imu_samples_ > 0 && t > last_lidar_imu_us_ + kTimeHoleUs) ++time_holes_;
    std::string row = stamp(t);
    for (const float a : sample.acceleration) row += ' ' + real12(static_cast<double>(a));
    for (const float g : sample.angular_rate) row += ' ' + real12(static_cast<double>(g));
    row += ' ' + u(sample.model) + ' ' + u(sample.sample_byte) + ' ' + u(sample.time_word & 0xFFu) + ' ' + u(sample.value_a) +
           ' ' + u(sample.time_a) + " 1 " + (sample.time_flag1 ? "1" : "0") + '\n';
    lidar_imu_tum_->write(row);
    ++lidar_imu_samples_;
    last_lidar_imu_us_ = t;
  }
}

// The hook that index files run before their buffer goes out. The constructor opens the containers
// last, hence the null checks.
void Recorder::flushContainers() {
  if (camera_ != nullptr) camera_->flush();
  if (events_ != nullptr) events_->flush();
}

void Recorder::flushAll() {
  // File::flush() does not run the hook itself, so the containers have to be pushed out here
  // before the loop reaches the indexes.
  flushContainers();
  for (auto &f : files_) f->flush();
}

void Recorder::syncAll() {
  // The indexes come before the containers in files_, so syncing straight through the list would
  // put rows on disk ahead of their bytes. Flushing all of it in order first prevents that.
  flushInOrder();
  for (auto &f : files_) f->sync();
}

void Recorder::flushInOrder() {
  try {
    flushAll();
  } catch (const std::runtime_error &) {
    throw std::runtime_error("recording flush/fsync failed");
  }
}

// Adds up open and closed files and the GNSS bytes. The manifest is not in files_ and so is not
// counted.
uint64_t Recorder::bytesWritten() const {
  uint64_t total = gnss_ ? gnss_->counters().written_bytes : 0;
  for (const auto &f : files_) total += f->bytes();
  return total;
}

std::string Recorder::gnssError() const { return gnss_ ? gnss_->error() : std::string(); }

// Writes the text to a .next file, syncs it and renames it over dataset.info, so a reader finds
// either the previous manifest or the new one, whole. It can be called again during a run.
void Recorder::manifest(const Counts &counts, bool complete, const std::string &message) {
  const orvex_web::GnssRecording::Counters g = gnss_->counters();
  File next(dir_fd_.fd, "dataset.info.next", dir_ / "dataset.info.next", kIndexBuffer);
  const uint64_t dropped = counts.camera_dropped[0] + counts.camera_dropped[1] + counts.camera_dropped[2] +
                           counts.camera_dropped[3];
  // Dropped camera frames do not undo complete, but they do clear this flag: complete with 3 drops
  // gives complete=1 and frames_complete=0.
  const bool frames_complete = complete && dropped == 0;
  std::ostringstream o;
  o << "format=orvex-dataset-v6\n"
    << "device_model=V6N2\n"
    << "complete=" << (complete ? 1 : 0) << '\n'
    << "recording_mode=full\n"
    << "image_storage=chunk-v1\n"
    << "camera_index=chunk-v2-with-actual-exposure\n"
    << "lidar_storage=" << (lidar_ ? "cartesian-mm-chunk-v3-with-point-time" : "none") << '\n'
    << "lidar_imu_storage=" << (lidar_imu_ ? "tum-si-v2-with-time-source" : "none") << '\n'
    << "time_domain=" << (unix_epoch_ ? "rk-clock-realtime" : "sensor-board-clock") << '\n'
    << "timestamp_epoch=" << (unix_epoch_ ? "unix" : "boot") << '\n'
    << "alignment=common-device-time-domain\n"
    << "timestamp_resolution_us=1\n"
    << "camera_timestamp_reference=trig0-rising-edge\n"
    << "lidar_timestamp_reference=batch-base\n"
    << "point_deskew=none\n"
    << "recording_source=rk-local-web\n"
    << "chunk_bytes=" << chunk_bytes_ << '\n';
  // The image counts are this recorder's own and follow recount(); received and dropped come from
  // the caller's tally.
  for (unsigned c = 0; c < 4; ++c) {
    o << "camera" << c << "_images=" << images_written_[c] << '\n'
      << "camera" << c << "_received=" << counts.camera_received[c] << '\n'
      << "camera" << c << "_dropped=" << counts.camera_dropped[c] << '\n';
  }
  o << "queue_policy=drop_oldest_queued\n"
    << "dropped_frames_total=" << dropped << '\n'
    << "camera_queue_dropped_frame_sets=" << counts.camera_queue_dropped_frame_sets << '\n'
    << "written_frame_sets=" << written_frame_sets_ << '\n'
    << "frames_complete=" << (frames_complete ? 1 : 0) << '\n'
    << "imu0_samples=" << counts.imu0 << '\n'
    << "imu1_samples=" << counts.imu1 << '\n'
    << "lidar_batches=" << lidar_batches_ << '\n'
    << "lidar_points=" << lidar_points_ << '\n'
    << "lidar_imu_samples=" << lidar_imu_samples_ << '\n'
    << "unsynced_lidar_batches_skipped=" << unsynced_lidar_batches_skipped_ << '\n'
    << "unsynced_lidar_imu_samples_skipped=" << unsynced_lidar_imu_samples_skipped_ << '\n'
    << "recording_start_us=" << counts.recording_start_us << '\n'
    << "gnss_storage=receiver-observations-v1\n"
    << "gnss_observations=" << g.gnss_observations << '\n'
    << "gnss_receiver_samples=" << g.gnss_receiver_samples << '\n'
    << "gnss_receiver_rtk_samples=" << g.gnss_receiver_rtk_samples << '\n'
    << "gnss_quality_samples=" << g.gnss_quality_samples << '\n'
    << "gnss_cache_gap_events=" << g.gnss_cache_gap_events << '\n'
    << "gnss_query_errors=" << g.gnss_query_errors << '\n'
    << "gnss_raw_storage=receiver-cors-bytes-v1\n"
    << "gnss_raw_bytes=" << g.gnss_raw_bytes << '\n'
    << "cors_rtcm_bytes=" << g.cors_rtcm_bytes << '\n'
    << "gnss_raw_records=" << g.gnss_raw_records << '\n'
    << "gnss_raw_gap_events=" << g.gnss_raw_gap_events << '\n'
    << "gnss_raw_query_errors=" << g.gnss_raw_query_errors << '\n';
  const std::string tf[] = {"false", "true"};
  // JSON put together by hand, each piece ending in a comma for the next. Free text has to go
  // through quote(), or a quotation mark in it would break the parse below.
  std::string web = "{\"format\":\"orvex-web-dataset-v1\",\"device_model\":\"V6N2\","
                    "\"viewer_format\":\"orvex-dataset-v6\","
                    "\"timestamp_policy\":\"original-sensor-time-no-host-fallback\",\"utc_guaranteed\":false,"
                    "\"write_buffer_bytes\":4194304,\"imu_rate_hz\":800,"
                    "\"startup_policy\":\"imu-internal-sync-250ms-common-boundary\",";
  web += "\"sdk_version\":" + quote(roziraz::Client::sdkVersion()) + ',';
  web += "\"complete\":" + tf[complete] + ",\"message\":" + quote(message) + ",\"frames_complete\":" +
         tf[frames_complete] + ',';
  web += "\"chunk_bytes\":" + u(chunk_bytes_) + ",\"imu_sensor_count\":" + u(imu_sensor_count_) +
         ",\"viewer_lidar_batches\":" + u(lidar_batches_) + ",\"viewer_lidar_imu_samples\":" + u(lidar_imu_samples_) +
         ",\"unsynced_lidar_batches_skipped\":" + u(unsynced_lidar_batches_skipped_) +
         ",\"unsynced_lidar_imu_samples_skipped\":" + u(unsynced_lidar_imu_samples_skipped_) +
         ",\"prestart_lidar_batches_skipped\":" + u(prestart_lidar_batches_skipped_) +
         ",\"prestart_lidar_imu_samples_skipped\":" + u(prestart_lidar_imu_samples_skipped_) + ',';
  web += "\"gnss\":{\"format\":\"receiver-observations-v1\",\"observations\":" + u(g.gnss_observations) +
         ",\"position_samples\":" + u(g.gnss_receiver_samples) + ",\"rtk_samples\":" + u(g.gnss_receiver_rtk_samples) +
         ",\"quality_samples\":" + u(g.gnss_quality_samples) + ",\"cache_gap_events\":" + u(g.gnss_cache_gap_events) +
         ",\"query_errors\":" + u(g.gnss_query_errors) + ",\"invalid_checksums\":" + u(g.invalid_checksums) + "},";
  web += "\"gnss_raw\":{\"format\":\"receiver-cors-bytes-v1\",\"receiver_bytes\":" + u(g.gnss_raw_bytes) +
         ",\"cors_rtcm_bytes\":" + u(g.cors_rtcm_bytes) + ",\"records\":" + u(g.gnss_raw_records) +
         ",\"gap_events\":" + u(g.gnss_raw_gap_events) + ",\"query_errors\":" + u(g.gnss_raw_query_errors) + "},";
  // json() brings neither braces nor a trailing comma, so one brace closes the object.
  web += counts.json() + '}';
  // The .next file is ours (created exclusively above): a failed attempt
  // removes it, so the next manifest of this dataset, and above all the final
  // one, can still be published.
  try {
    // Malformed text throws here, before anything is written to the .next file, and the published
    // manifest stays as it was.
    orvex_web::web::appendWebManifest(o, nlohmann::json::parse(web), "web");
    next.write(o.str());
    // The contents must be on disk before the rename, or a power cut could leave dataset.info
    // pointing at a partial file.
    next.syncAndClose();
    if (::renameat(dir_fd_.fd, "dataset.info.next", dir_fd_.fd, "dataset.info") != 0) {
      throw std::runtime_error(std::string("rename dataset.info: ") + std::strerror(errno));
    }
  } catch (...) {
    next.abandon();
    ::unlinkat(dir_fd_.fd, "dataset.info.next", 0);
    throw;
  }
  fsyncDirectory(dir_fd_.fd);
}

void Recorder::finish(const Counts &counts, bool ok, const std::string &message, bool lidar_required) {
  // The order matters: the GNSS side stops first so that its counters are final, the files are
  // flushed and closed next, and the manifest comes last. A throw on the way leaves the earlier
  // manifest in place, so complete=1 does not appear before the data is synced.
  gnss_->finish();
  flushInOrder();
  for (auto &f : files_) f->syncAndClose();
  const uint64_t dropped = counts.camera_dropped[0] + counts.camera_dropped[1] + counts.camera_dropped[2] +
                           counts.camera_dropped[3];
  // Wants camera frames, data from each expected IMU, one known epoch, and no partial sets, gaps
  // or raw drops. camera_dropped is not tested here; it shows in frames_complete and the message.
  bool complete = ok && counts.partial_camera_frames == 0 && epoch_known_ && written_frame_sets_ > 0 &&
                  counts.imu0 > 0 && (imu_sensor_count_ < 2 || counts.imu1 > 0) && counts.frame_gap_events == 0 &&
                  counts.imu_gap_events == 0 && counts.raw_drops == 0;
  if (lidar_required) {
    // Both the caller's count and the count of indexed batches must be above zero, because event()
    // leaves out unsynchronized and early ones.
    complete = complete && counts.lidar_batches > 0 && lidar_batches_ > 0 && (!lidar_imu_ || lidar_imu_samples_ > 0);
  }
  // Holes are considered only if nothing else is wrong, so their text does not hide another cause.
  const bool holes = complete && time_holes_ != 0;
  complete = complete && !holes;
  std::string text = message;
  // A message from the caller wins. If it is empty and the dataset is complete without drops, the
  // text stays empty.
  if (text.empty()) {
    if (holes) {
      text = "measurement time hole of more than 1 s in the IMU or LiDAR stream; inspect imu0.tum and lidar.tum";
    } else if (complete) {
      if (dropped > 0) text = "completed_with_drops: oldest queued camera frames discarded";
    } else if (!counts.startup_ready && (counts.startup_imu0 != 0 || counts.startup_imu1 != 0)) {
      text = "stopped during IMU startup synchronization; no continuous measurement stream";
    } else {
      text = "missing samples or gaps; inspect counters";
    }
  }
  manifest(counts, complete, text);
}

namespace {

bool containerName(std::string_view name) {
  // Names are also read back from index rows, so a slash is refused: the name must stay inside the
  // dataset directory.
  return (name.rfind("camera-data-", 0) == 0 || name.rfind("events-data-", 0) == 0) &&
         name.find('/') == std::string_view::npos;
}

// Splits one row into its fields.
std::vector<std::string_view> fields(std::string_view line, char separator) {
  // The views point into the line and live no longer than it does. Adjacent separators give an
  // empty field: a,,b makes three.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = line.find(separator, start);
    out.push_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool number(std::string_view text, uint64_t &value) {
  // Nineteen digits fit in an unsigned 64-bit integer, twenty may not, so this limit keeps the
  // loop from overflowing. After a false return the value may hold a partial result.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
  }
  return true;
}

// Closes at the end of the scope, so the continue, return and throw paths below leak no
// descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool readAt(int fd, uint64_t from, size_t length, std::string &out) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    // pread may deliver less than asked, so the loop goes on from there. Reaching the end of the
    // file early counts as failure.
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The length of the file's longest prefix that ends at a row's end and
// whose last row passes `keep` (the first row, the header, always does);
// rows are looked at from the end, in windows that grow until one is found.
uint64_t keptLength(int fd, uint64_t size, const std::function<bool(std::string_view)> &keep) {
  std::string window;
  // Starts with the last 65536 bytes, then 262144 and so on, so checking the tail of a long index
  // rarely means reading it all.
  for (uint64_t span = 65536;; span *= 4) {
    const uint64_t from = size > span ? size - span : 0;
    if (!readAt(fd, from, static_cast<size_t>(size - from), window)) throw std::runtime_error("cannot read index");
    size_t end = window.rfind('\n');
    if (end == std::string::npos) {
      // Not one line feed in the whole file: even the header is torn, so nothing is kept.
      if (from == 0) return 0;
      continue;
    }
    ++end;  // [.., end) ends in a line feed
    for (;;) {
      // The row's own line feed is at end - 1, so the search starts one before it. For h, line
      // feed, a, line feed, end is 4, the line feed at 1 is found and the last row starts at 2.
      const size_t previous = end >= 2 ? window.rfind('\n', end - 2) : std::string::npos;
      if (previous == std::string::npos && from != 0) break;  // the row may start before the window
      const size_t start = previous == std::string::npos ? 0 : previous + 1;
      // The row is passed without its line feed, but the returned length includes it. from + start
      // is zero for the header, so the walk back stops there at the latest.
      if (from + start == 0 || keep(std::string_view(window).substr(start, end - 1 - start))) return from + end;
      end = start;
    }
  }
}

// Calls `row` for every whole row of the file after its header.
void eachRow(int directory, const std::string &name, const std::function<void(std::string_view)> &row) {
  Fd in{::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  // A file that cannot be opened has no rows, so its counts come out as zero.
  if (in.fd < 0) return;
  std::string carry;
  std::vector<char> block(1 << 20);
  bool header = true;
  for (;;) {
    const ssize_t n = ::read(in.fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Holds a row that was split between two blocks until the rest arrives. A last row without a
    // line feed is not reported.
    carry.append(block.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t at; (at = carry.find('\n', start)) != std::string::npos; start = at + 1) {
      if (!header) row(std::string_view(carry).substr(start, at - start));
      header = false;
    }
    carry.erase(0, start);
  }
}

}  // namespace

uint64_t Recorder::diskSize(const std::string &name) const {
  struct stat st {};
  // Missing files, links and anything else that is not a regular file count as empty, so rows that
  // name bytes in them fail the check in trimIndexes().
  if (::fstatat(dir_fd_.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Cuts each index after its last row whose bytes are on disk, and notes in named_end_ how far the
// rows reach into the containers. It goes by the files as they are on disk and does not see
// buffered bytes. Returns whether an index became shorter.
bool Recorder::trimIndexes() {
  named_end_.clear();
  std::map<std::string, uint64_t> sizes;
  bool shortened = false;
  for (const auto &f : files_) {
    const std::string &name = f->name();
    if (containerName(name)) continue;
    // Where a row names container bytes: its separator and the fields of
    // container, offset and size.
    char separator = 0;
    size_t first = 0;
    // Prefix and length together pick cam0.tum to cam3.tum, 8 characters each, and leave out
    // camera_metadata.csv. In these rows the container follows the timestamp, so it is field 1.
    if ((name.size() == 8 && name.rfind("cam", 0) == 0) || name == "lidar.tum") {
      separator = ' ';
      first = 1;
    } else if (name == "events.csv") {
      separator = ',';
      first = 4;
    }
    Fd fd{::openat(dir_fd_.fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) continue;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string named;
    uint64_t end = 0;
    const uint64_t keep = keptLength(fd.fd, size, [&](std::string_view line) {
      // An index that names no container is only cut to whole rows.
      if (separator == 0) return true;
      const auto cells = fields(line, separator);
      uint64_t offset = 0, length = 0;
      // Two 19-digit numbers can overflow when added; a sum smaller than offset shows that, and
      // would otherwise pass the size check below.
      if (cells.size() < first + 3 || !containerName(cells[first]) || !number(cells[first + 1], offset) ||
          !number(cells[first + 2], length) || offset + length < offset) {
        return false;
      }
      const std::string container(cells[first]);
      auto known = sizes.find(container);
      // The size is looked up once per container and call, however many rows name it.
      if (known == sizes.end()) known = sizes.emplace(container, diskSize(container)).first;
      // Offset 900 and length 200 need 1100 bytes; with 1000 on disk the row goes and the one
      // before it is tried.
      if (offset + length > known->second) return false;
      named = container;
      end = offset + length;
      return true;
    });
    // Several indexes share a container, such as events.csv and lidar.tum, so the furthest end
    // counts. The last kept row of each is enough, because offsets grow within a container.
    if (!named.empty() && end > named_end_[named]) named_end_[named] = end;
    if (keep < size) {
      if (::ftruncate(fd.fd, static_cast<off_t>(keep)) != 0) throw std::runtime_error("cannot cut index");
      shortened = true;
    }
  }
  return shortened;
}

// Replaces the running counters by what the indexes on disk hold, since rows that were counted
// when written may have been cut or discarded.
void Recorder::recount() {
  std::set<std::string> frame_sets;
  for (unsigned c = 0; c < 4; ++c) {
    uint64_t rows = 0;
    eachRow(dir_fd_.fd, "cam" + u(c) + ".tum", [&](std::string_view row) {
      ++rows;
      // Images of one set carry the same time text, so distinct first fields give the number of
      // sets: 1.000000 in two camera files is one set.
      frame_sets.emplace(row.substr(0, row.find(' ')));
    });
    images_written_[c] = rows;
  }
  written_frame_sets_ = frame_sets.size();
  if (lidar_) {
    uint64_t batches = 0, points = 0;
    eachRow(dir_fd_.fd, "lidar.tum", [&](std::string_view row) {
      const auto f = fields(row, ' ');
      uint64_t n = 0;
      // Field 4 is the number of points, after time, container, offset and size.
      if (f.size() > 4 && number(f[4], n)) points += n;
      ++batches;
    });
    lidar_batches_ = batches;
    lidar_points_ = points;
  }
  if (lidar_imu_) {
    uint64_t samples = 0;
    eachRow(dir_fd_.fd, "lidar_imu.tum", [&](std::string_view) { ++samples; });
    lidar_imu_samples_ = samples;
  }
}

// Brings the files to a state that the counters describe after an error. It closes none of the
// recorder's files and writes no manifest, and errors are swallowed, as noexcept demands.
void Recorder::salvage() noexcept {
  // The GNSS thread writes into the same file system: it stops here.
  try {
    gnss_->finish();
  } catch (...) {
  }
  bool failed = false;
  // Asked before flushing: once a write has failed, the remaining buffers are discarded and not
  // tried again.
  for (const auto &f : files_) failed = failed || f->failed();
  if (!failed) {
    try {
      flushAll();
    } catch (...) {
      failed = true;
    }
  }
  // Bytes still buffered after a failed write would land where the counted
  // offsets no longer hold (or after the rows that name them): dropped.
  if (failed) {
    for (const auto &f : files_) f->discardBuffered();
  }
  try {
    // trimIndexes() stands first so that it runs in either case. After a failure the recount is
    // needed even if nothing was cut, because discarded rows had already been counted.
    if (trimIndexes() || failed) recount();
  } catch (...) {
  }
}

// Gives disk space back by shortening the current containers. False means that nothing came free
// or that a step threw on the way.
bool Recorder::freeRoom() noexcept {
  const auto cut = [this](const std::string &name, uint64_t length) {
    Fd fd{::openat(dir_fd_.fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)};
    return fd.fd >= 0 && ::ftruncate(fd.fd, static_cast<off_t>(length)) == 0;
  };
  const auto named = [this](const std::string &name) {
    const auto at = named_end_.find(name);
    // No entry means that no kept row names the container, so all of it may go.
    return at == named_end_.end() ? uint64_t{0} : at->second;
  };
  try {
    trimIndexes();
    // First the bytes no row names (a torn item at a container's end).
    uint64_t freed = 0;
    for (File *current : {camera_, events_}) {
      if (current == nullptr) continue;
      const uint64_t size = diskSize(current->name());
      const uint64_t end = named(current->name());
      // With 1000 bytes on disk and rows reaching to 900, the last 100 are cut.
      if (size > end && cut(current->name(), end)) freed += size - end;
    }
    if (freed >= kFreeRoom || camera_ == nullptr) return freed > 0;
    // Then the newest images: a dataset that says what it holds is worth
    // more than its last frame set.
    const uint64_t size = diskSize(camera_->name());
    if (size == 0) return freed > 0;
    // A container no larger than kFreeRoom is emptied; a plain subtraction would wrap around below
    // zero.
    if (!cut(camera_->name(), size > kFreeRoom ? size - kFreeRoom : 0)) return freed > 0;
    // The cut may fall inside an image. trimIndexes() removes the rows that now reach too far and
    // renews named_end_, recount() adjusts the counters, and the last cut drops the leftover piece
    // of image. It has to come last, since named() reads what trimIndexes() stored.
    trimIndexes();
    recount();
    cut(camera_->name(), named(camera_->name()));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace orvex::capture_worker
