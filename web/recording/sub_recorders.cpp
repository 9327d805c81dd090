// The recorders a native recording makes for its IMU, LiDAR and GNSS data.
#include <memory>

#include "recording/gnss_recording.hpp"
#include "recording/imu_recording.hpp"
#include "recording/lidar_recording.hpp"
#include "recording/recording.hpp"

namespace orvexk7m {

namespace {

// Puts a GnssRecording behind the GnssSubRecorder interface, so that Recording can stamp the
// window, read counters and finish without knowing the concrete class.
class GnssAdapter : public GnssSubRecorder {
 public:
  // The window starts with its start time only; Recording::finish supplies the end through
  // stampWindowEnd.
  GnssAdapter(const std::filesystem::path &dir, const std::string &socket, uint64_t startUs)
      : recording_(dir, socket, std::make_shared<orvex_web::GnssRecordingWindow>(startUs)) {}
  Counters counters() override {
    // One snapshot is translated, so the returned figures belong to the same call.
    // Recording::finalize treats a non-zero gap or query error count as a failure.
    const auto c = recording_.counters();
    Counters out;
    out.observations = c.gnss_observations;
    out.rawRecords = c.gnss_raw_records;
    out.observationGaps = c.gnss_cache_gap_events;
    out.rawGaps = c.gnss_raw_gap_events;
    out.observationQueryErrors = c.gnss_query_errors;
    out.rawQueryErrors = c.gnss_raw_query_errors;
    out.bytes = c.written_bytes;
    return out;
  }
  std::string error() override { return recording_.error(); }
  void stampWindowEnd(uint64_t us) override { recording_.window()->stampEnd(us); }
  void finish() override { recording_.finish(); }

 private:
  orvex_web::GnssRecording recording_;
};

}  // namespace

// Nothing is created until a factory is called; the caller then owns the recorder through its
// unique_ptr.
SubRecorderFactories nativeSubRecorders() {
  SubRecorderFactories f;
  f.imu = [](const std::filesystem::path &dir, uint64_t reserve, size_t limit) -> std::unique_ptr<AuxiliaryRecorder> {
    return std::make_unique<ImuRecording>(dir, reserve, limit);
  };
  f.lidar = [](const std::filesystem::path &dir, uint64_t reserve, int model) -> std::unique_ptr<AuxiliaryRecorder> {
    return std::make_unique<LidarRecording>(dir, reserve, model);
  };
  f.gnss = [](const std::filesystem::path &dir, const std::string &socket,
              uint64_t startUs) -> std::unique_ptr<GnssSubRecorder> {
    return std::make_unique<GnssAdapter>(dir, socket, startUs);
  };
  return f;
}

}  // namespace orvexk7m
