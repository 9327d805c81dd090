/*
 * Polls two agent streams in one loop and passes what lies between the shared window's start and
 * end to the dataset writer. While the thread runs, it alone uses writer_; other threads see only
 * counters_ and error_, guarded by mutex_. An end stamp in the window turns polling into draining,
 * after which finish() joins the thread and syncs the files to disk.
 */
#include "recording/gnss_recording.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "orvex/control_socket.hpp"

namespace orvex_web {

uint64_t monotonicMicroseconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

GnssRecording::GnssRecording(const std::filesystem::path &directory, const std::string &controlSocketPath,
                             std::shared_ptr<GnssRecordingWindow> window, mode_t mode)
    : directory_(directory), window_(std::move(window)), writer_(directory, mode) {
  counters_ = writer_.counters();
  if (!controlSocketPath.empty()) thread_ = std::thread([this, controlSocketPath] { run(controlSocketPath); });
}

// finish() can throw, which a destructor must not let out, and destroying a still joinable thread_
// would end the process.
GnssRecording::~GnssRecording() {
  try {
    finish();
  } catch (...) {
  }
}

void GnssRecording::run(const std::string &path) {
  uint64_t obsCursor = 0, obsSession = 0, rawCursor = 0, rawSession = 0;
  uint64_t nextFlush = 0;
  // Rounded up, while the end is rounded down below, so kept stamps stay inside the window: a
  // start of 1000001 µs gives 1001 ms, an end of 2000999 µs gives 2000 ms.
  const uint64_t startMs = (window_->start_us + 999) / 1000;
  try {
    for (;;) {
      const uint64_t nowUs = monotonicMicroseconds();
      const uint64_t elapsedUs = nowUs - window_->start_us;

      // A failed query leaves this empty and the cursor unmoved, so the next pass asks again from
      // the same point.
      std::optional<orvex::GnssObservations> observations;
      try {
        observations = orvex::roziraz::gnssObservations(obsCursor, obsSession, path, kQueryTimeoutMs);
      } catch (const std::exception &) {
        writer_.queryError(elapsedUs);
      }

      bool rawOk = false, rawDone = true, rawMore = false;
      const uint64_t endUs = window_->end_us.load();
      const auto inWindow = [&](uint64_t ms) { return ms >= startMs && (endUs == 0 || ms <= endUs / 1000); };
      std::optional<orvex::GnssRawBatch> raw;
      try {
        raw = orvex::roziraz::gnssRaw(rawCursor, rawSession, path, kQueryTimeoutMs);
      } catch (const std::exception &) {
        writer_.rawQueryError(elapsedUs);
      }
      if (raw) {
        rawOk = true;
        rawMore = raw->more;
        // Judged before the erase below, since a record past the end proves the stream drained and
        // the erase removes it.
        rawDone = !raw->more || (!raw->records.empty() && raw->records.back().monotonic_ms >= endUs / 1000);
        if (endUs == 0) rawDone = !raw->more;
        std::erase_if(raw->records, [&](const orvex::GnssRawRecord &r) { return !inWindow(r.monotonic_ms); });
        rawCursor = raw->last_sequence;
        rawSession = raw->revision;
        writer_.appendRaw(*raw, elapsedUs);
      }

      bool obsDone = false;
      if (observations) {
        obsCursor = observations->end_sequence;
        obsSession = observations->revision;
        obsDone = observations->observations.empty() ||
                  observations->observations.back().time_ms >= endUs / 1000;
        std::erase_if(observations->observations,
                      [&](const orvex::GnssObservation &o) { return !inWindow(o.time_ms); });
        writer_.append(*observations, elapsedUs);
      }

      if (nowUs >= nextFlush) {
        writer_.flushAll();
        nextFlush = nowUs + 2000000;
      }
      {
        std::lock_guard lock(mutex_);
        counters_ = writer_.counters();
      }

      if (endUs != 0) {
        // A failed query counts as done, so an agent that no longer answers does not hold up the
        // end. Until both streams are done or 3 s have passed, the loop repeats without sleeping.
        const bool finished = rawDone && (obsDone || !observations);
        if (!finished && monotonicMicroseconds() <= endUs + 3000000) continue;
        if (rawOk && !rawDone) writer_.rawQueryError(elapsedUs);
        writer_.closeAll();
        std::lock_guard lock(mutex_);
        counters_ = writer_.counters();
        return;
      }
      if (!rawMore || !rawOk) ::usleep(50000);
    }
  } catch (const std::exception &e) {
    std::lock_guard lock(mutex_);
    if (error_.empty()) error_ = e.what();
    counters_ = writer_.counters();
  }
}

// Stamping comes before join(), because run() returns normally only after it sees an end.
void GnssRecording::finish() {
  window_->stampEnd(monotonicMicroseconds());
  if (thread_.joinable()) thread_.join();
  writer_.closeAll();
  {
    std::lock_guard lock(mutex_);
    counters_ = writer_.counters();
    if (!error_.empty()) throw std::runtime_error(error_);
  }
  for (const std::string &name : orvex_gnss_dataset::fileNames()) {
    const int fd = ::open((directory_ / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot sync GNSS dataset file");
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("GNSS dataset fsync failed");
  }
}

}  // namespace orvex_web
