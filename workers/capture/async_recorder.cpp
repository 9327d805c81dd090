/*
 * Callers turn samples, frame sets and events into jobs, which one writer thread takes from the
 * queue in order and passes to a Recorder that this thread alone creates, uses and destroys. State
 * shared by both sides is guarded by mutex_ or atomic. A write failure ends the thread and is
 * thrown at the caller by its next enqueue(). To finish a recording, call requestStop() and then
 * join(); jobs queued before the stop are still written.
 */
#include "async_recorder.hpp"

#include <chrono>
#include <stdexcept>

#include "recorder.hpp"
#include "recording/gnss_recording.hpp"

namespace orvex::capture_worker {

namespace {
bool present(const roziraz::FrameSetImage &image) { return image.data && image.size > 0; }
}  // namespace

// The thread is started in the body because run() uses the members at once, so they must be
// initialised by then.
AsyncRecorder::AsyncRecorder(std::filesystem::path dir, uint32_t imu_sensor_count, bool lidar, bool lidar_imu,
                             std::string gnss_socket, uint64_t queue_limit, std::function<void()> hook)
    : gnss_socket_(std::move(gnss_socket)), dir_(std::move(dir)), imu_sensor_count_(imu_sensor_count), lidar_(lidar),
      lidar_imu_(lidar_imu),
      window_(std::make_shared<orvex_web::GnssRecordingWindow>(orvex_web::monotonicMicroseconds())),
      queue_limit_(queue_limit), hook_(std::move(hook)) {
  thread_ = std::thread([this] { run(); });
}

// Without an earlier requestStop() the recording ends as not ok with an empty message, but queued
// jobs are still written before join() returns.
AsyncRecorder::~AsyncRecorder() {
  window_->stampEnd(orvex_web::monotonicMicroseconds());
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      if (!stop_requested_) {
        stop_requested_ = true;
        ok_ = false;
      }
    }
    wake_.notify_all();
    thread_.join();
  }
}

// This requests no stop, so without a prior requestStop() it blocks until the writer fails. A
// second call does nothing.
void AsyncRecorder::join() {
  if (thread_.joinable()) thread_.join();
}

// The cost is the fixed overhead plus the sizes of the images present: four images of 1000000
// bytes cost 4000856.
void AsyncRecorder::camera(roziraz::FrameSet &&set, const Counts &counts) {
  Job job;
  job.kind = Job::Kind::camera;
  job.frame_set = std::move(set);
  job.counts = counts;
  for (const auto &image : job.frame_set.images) {
    if (present(image)) job.cost += image.size;
  }
  enqueue(std::move(job));
}

void AsyncRecorder::imu(const roziraz::ImuSample &sample, const Counts &counts, uint64_t recording_elapsed_us,
                        const std::string &phase) {
  Job job;
  job.kind = Job::Kind::imu;
  job.imu_sample = sample;
  job.counts = counts;
  job.phase = phase;
  job.recording_elapsed_us = recording_elapsed_us;
  enqueue(std::move(job));
}

void AsyncRecorder::event(Frame &&frame, uint64_t recording_elapsed_us, const Counts &counts) {
  Job job;
  job.kind = Job::Kind::event;
  // The size is read before the move below, which may leave the payload empty.
  job.cost += frame.payload.size();
  job.frame = std::move(frame);
  job.counts = counts;
  job.recording_elapsed_us = recording_elapsed_us;
  enqueue(std::move(job));
}

// The caller holds mutex_. A set with images in slots 0 and 2 adds one to the set count and one
// each to dropped_[0] and dropped_[2].
void AsyncRecorder::dropLocked(const Job &job) {
  ++dropped_frame_sets_;
  for (unsigned c = 0; c < 4; ++c) {
    if (present(job.frame_set.images[c])) ++dropped_[c];
  }
}

void AsyncRecorder::enqueue(Job &&job) {
  {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) throw std::runtime_error(error_);
    if (stop_requested_) throw std::runtime_error("recorder is already stopping");
    // Taken even when the job is dropped below: its counts then never reach the writer, and
    // mergedLocked() needs them for the received totals.
    latest_received_ = job.counts.camera_received;
    // Such a job could not fit even in an empty queue, and the loop below would discard every
    // queued camera set in vain.
    if (job.cost > queue_limit_) {
      if (job.kind != Job::Kind::camera) throw std::runtime_error("non-camera recording job exceeds queue limit");
      dropLocked(job);
      return;
    }
    // Example: with a limit of 10000, 9000 queued and a job of 3000, removing an oldest camera set
    // of 4000 leaves 5000, and 8000 then fits. IMU and event jobs ahead of that set keep their
    // place, and they too may push camera sets out.
    while (queued_bytes_ + job.cost > queue_limit_) {
      auto oldest = queue_.begin();
      while (oldest != queue_.end() && oldest->kind != Job::Kind::camera) ++oldest;
      if (oldest == queue_.end()) {
        throw std::runtime_error("recording queue full of non-camera data; cannot discard IMU/events");
      }
      queued_bytes_ -= oldest->cost;
      dropLocked(*oldest);
      queue_.erase(oldest);
    }
    queued_bytes_ += job.cost;
    queue_.push_back(std::move(job));
  }
  wake_.notify_all();
}

// The first call decides the result; later ones leave ok, message and counts as they are. It does
// not wait for the writer.
void AsyncRecorder::requestStop(bool ok, const std::string &message, const Counts &counts, bool lidar_required) {
  window_->stampEnd(orvex_web::monotonicMicroseconds());
  {
    std::lock_guard lock(mutex_);
    if (stop_requested_) return;
    stop_requested_ = true;
    ok_ = ok;
    final_message_ = message;
    final_counts_ = counts;
    lidar_required_ = lidar_required;
  }
  wake_.notify_all();
}

std::string AsyncRecorder::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// The caller holds mutex_. The larger received count wins for each camera: 90 in c and 100 at the
// last enqueue give 100. The drop counts are replaced by the queue's own.
Counts AsyncRecorder::mergedLocked(Counts c) const {
  for (unsigned i = 0; i < 4; ++i) {
    if (latest_received_[i] > c.camera_received[i]) c.camera_received[i] = latest_received_[i];
  }
  c.camera_dropped = dropped_;
  c.camera_queue_dropped_frame_sets = dropped_frame_sets_;
  return c;
}

Counts AsyncRecorder::merged(const Counts &counts) const {
  std::lock_guard lock(mutex_);
  return mergedLocked(counts);
}

std::array<uint64_t, 4> AsyncRecorder::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

uint64_t AsyncRecorder::droppedFrameSets() const {
  std::lock_guard lock(mutex_);
  return dropped_frame_sets_;
}

void AsyncRecorder::run() {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  // Written bytes wait at most kFlushInterval in the write buffers: a
  // worker killed in the middle of a recording leaves all but its last
  // moments readable on disk.
  auto flush_due = Clock::time_point::max();
  // Counts of the last job written, for the periodic and the failure manifest. They stay at their
  // defaults if opening the Recorder fails.
  Counts latest;
  try {
    recorder_ = std::make_unique<Recorder>(dir_, kChunkBytes, imu_sensor_count_, lidar_, lidar_imu_, gnss_socket_,
                                           window_);
    bytes_written_.store(recorder_->bytesWritten(), std::memory_order_relaxed);
    started_.store(true);
    for (;;) {
      Job job;
      bool have = false;
      {
        std::unique_lock lock(mutex_);
        const auto ready = [this] { return !queue_.empty() || stop_requested_; };
        // max() means that no written bytes await a flush, so the thread may sleep until a job or
        // a stop arrives.
        if (flush_due == Clock::time_point::max()) {
          wake_.wait(lock, ready);
        } else {
          wake_.wait_until(lock, flush_due, ready);
        }
        // The queue is looked at before the stop flag, so a stop takes effect once the queue is
        // empty. After a mere timeout neither branch applies and the flush below runs.
        if (!queue_.empty()) {
          job = std::move(queue_.front());
          queue_.pop_front();
          queued_bytes_ -= job.cost;
          have = true;
        } else if (stop_requested_) {
          break;
        }
      }
      // The lock is released here, so callers can keep queueing while a write is slow.
      if (have) {
        if (hook_) hook_();
        switch (job.kind) {
          case Job::Kind::camera: recorder_->camera(job.frame_set); break;
          case Job::Kind::imu: recorder_->imu(job.imu_sample, job.recording_elapsed_us, job.phase); break;
          case Job::Kind::event:
            recorder_->event(job.frame, job.recording_elapsed_us, job.counts.recording_start_us);
            break;
        }
        latest = std::move(job.counts);
        bytes_written_.store(recorder_->bytesWritten(), std::memory_order_relaxed);
        // Later jobs do not move the due time: with writes at 0, 100 and 200 ms the flush is due
        // at 250 ms.
        if (flush_due == Clock::time_point::max()) flush_due = Clock::now() + kFlushInterval;
      }
      const auto now = Clock::now();
      if (have && now >= deadline) {
        const Counts counts = merged(latest);
        const std::string gnss_error = recorder_->gnssError();
        if (!gnss_error.empty()) throw std::runtime_error(gnss_error);
        // Data is synced before the manifest that describes it is written. The next deadline
        // counts from the end of this work, so a slow disk does not cause one sync after another.
        recorder_->syncAll();
        recorder_->manifest(counts, false, "recording");
        deadline = Clock::now() + std::chrono::seconds(2);
        flush_due = Clock::time_point::max();
      } else if (now >= flush_due) {
        recorder_->flushAll();
        flush_due = Clock::time_point::max();
      }
    }
    Counts final_counts;
    bool ok;
    std::string message;
    bool lidar_required;
    {
      std::lock_guard lock(mutex_);
      final_counts = mergedLocked(final_counts_);
      ok = ok_;
      message = final_message_;
      lidar_required = lidar_required_;
    }
    recorder_->finish(final_counts, ok, message, lidar_required);
    bytes_written_.store(recorder_->bytesWritten(), std::memory_order_relaxed);
  } catch (const std::exception &e) {
    const std::string text = e.what();
    if (recorder_) {
      // The failure manifest must describe what is on disk: the indexes are
      // cut back to the bytes that reached it first. On a full file system
      // room is made for the manifest once.
      recorder_->salvage();
      // Errors in writing this manifest are swallowed, so the first error remains the one
      // reported.
      try {
        recorder_->manifest(merged(latest), false, text);
      } catch (...) {
        try {
          if (recorder_->freeRoom()) recorder_->manifest(merged(latest), false, text);
        } catch (...) {
        }
      }
    }
    // Locked only now because merged() above takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    error_ = text;
  }
  recorder_.reset();
  // Set last, so whoever sees done() knows that the Recorder is gone and error() is final.
  done_.store(true);
}

}  // namespace orvex::capture_worker
