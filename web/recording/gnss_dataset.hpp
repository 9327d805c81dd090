// The eleven GNSS files of a dataset (native and V6N2 alike) and their
// writer: observation sentences byte for byte with their index, receiver,
// RTK and quality rows derived through the GNSS sentence model, the raw
// receiver and correction streams with their indexes, and a status row for
// every poll, gap and failed query, so that a reader can tell exactly which
// data are missing. One thread drives a writer; it never flushes or syncs on
// its own (its owner does, see gnss_recording.hpp).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvex/control_socket.hpp"
#include "recording/gnss_plot.hpp"

namespace orvex_gnss_dataset {

// The file names, in creation-check, hashing and sync order.
const std::array<std::string, 11> &fileNames();
// Text wrapped in double quotes, an embedded double quote doubled.
std::string csv(std::string_view text);
// %.15g in the classic locale; empty when absent.
std::string numeric(std::optional<double> value);

// One output file: created exclusive, no-follow, close-on-exec with a fixed
// mode, buffered in memory until the owner flushes. Every failure throws
// std::system_error.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const std::filesystem::path &path, mode_t mode);
  OutputFile(OutputFile &&other) noexcept;
  OutputFile &operator=(OutputFile &&other) noexcept;
  ~OutputFile();
  void write(std::string_view bytes);
  void flush();
  // Flushes, then closes; a closed file ignores a second close.
  void close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string buffer_;
};

struct Counters {
  uint64_t gnss_observations = 0;
  uint64_t gnss_receiver_samples = 0;
  uint64_t gnss_receiver_rtk_samples = 0;
  uint64_t gnss_quality_samples = 0;
  uint64_t invalid_checksums = 0;
  uint64_t gnss_cache_gap_events = 0;
  uint64_t gnss_query_errors = 0;
  uint64_t written_bytes = 0;
  uint64_t gnss_raw_bytes = 0;   // bytes in gnss_raw.bin
  uint64_t cors_rtcm_bytes = 0;  // bytes in cors_rtcm.bin
  uint64_t gnss_raw_records = 0;
  uint64_t gnss_raw_gap_events = 0;
  uint64_t gnss_raw_query_errors = 0;
};

class Writer {
 public:
  enum Stream : size_t {
    kObservationsBin,
    kObservationsCsv,
    kReceiver,
    kReceiverRtk,
    kQuality,
    kStatus,
    kRawBin,
    kRawCsv,
    kCorsBin,
    kCorsCsv,
    kRawStatus,
    kStreamCount
  };

  // Creates the eleven files (mode 0600 in the web server, 0640 in the
  // capture worker) and writes their headers. Throws std::runtime_error
  // "GNSS dataset output already exists" when any of them exists, before
  // creating anything.
  explicit Writer(const std::filesystem::path &directory, mode_t mode = 0600);

  void append(const orvex::GnssObservations &window, uint64_t elapsedUs);
  void appendRaw(const orvex::GnssRawBatch &batch, uint64_t elapsedUs);
  void status(uint64_t elapsedUs, const orvex::GnssObservations &window, std::string_view state);
  void rawStatus(const orvex::GnssRawBatch &batch, uint64_t elapsedUs, std::string_view state, uint32_t channel,
                 uint32_t flags, uint64_t lostBytes);
  void queryError(uint64_t elapsedUs);
  void rawQueryError(uint64_t elapsedUs);
  void position(Stream stream, const orvex::gnss_plot::Position &p, const std::string &prefix,
                std::string_view solutionStatus, std::string_view differentialAge);

  const Counters &counters() const { return counters_; }
  void flushAll();
  // Flushes and closes every stream still open; the first failure is thrown
  // after all were tried.
  void closeAll();

 private:
  void put(Stream stream, std::string_view bytes);
  void quality(const std::vector<std::string> &fields, bool gsa, const std::string &prefix);

  std::array<OutputFile, kStreamCount> files_;
  orvex::gnss_plot::Model model_;
  Counters counters_;
  uint64_t observationSession_ = 0, observationCursor_ = 0, observationOffset_ = 0;
  uint64_t rawSession_ = 0, rawCursor_ = 0;
};

}  // namespace orvex_gnss_dataset
