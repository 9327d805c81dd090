/*
 * Records GNSS observations and raw receiver or correction bytes as binary files with CSV indexes
 * beside them. Each polled window or batch is checked for a new session or a gap, stripped of
 * entries already written, and appended; accepted observations also pass through a position model
 * that feeds the receiver tables. Session numbers and cursors carry over between calls, so windows
 * must arrive in order. Output is buffered per file and reaches the disk on a flush or close.
 */
#include "recording/gnss_dataset.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace orvex_gnss_dataset {

namespace {

// Rows are joined by hand further down, so a column changed in one of these headers must change in
// the matching row code too.
constexpr std::string_view kObservationHeader =
    "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,byte_offset,byte_size,checksum_valid\n";
// Heads both the receiver and the RTK table, which position() fills with the same columns.
constexpr std::string_view kReceiverHeader =
    "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,source,receiver_epoch,receiver_time_"
    "scale,valid,solution,quality,satellites_used,latitude_deg,longitude_deg,ellipsoid_height_m,hdop,north_sigma_m,"
    "east_sigma_m,up_sigma_m,solution_status,differential_age_s\n";
constexpr std::string_view kQualityHeader =
    "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,source,receiver_epoch,system_id,fix_"
    "dimension,pdop,hdop,vdop,rms_m,semi_major_sigma_m,semi_minor_sigma_m,ellipse_orientation_deg,north_sigma_m,"
    "east_sigma_m,up_sigma_m\n";
constexpr std::string_view kStatusHeader =
    "recording_elapsed_us,agent_session,cursor,agent_monotonic_ms,state,cache_gap,observations\n";
// Heads the index of both raw streams; the last column takes each record's `context`.
constexpr std::string_view kRawHeader =
    "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,byte_offset,byte_size,flags,lost_bytes\n";
constexpr std::string_view kRawStatusHeader =
    "recording_elapsed_us,agent_session,cursor,agent_monotonic_ms,state,oldest,newest,channel,flags,lost_bytes\n";

std::string u(uint64_t v) { return std::to_string(v); }

// -1 marks a value that is not known and gives an empty cell.
std::string signedOrEmpty(int32_t v) { return v == -1 ? std::string() : std::to_string(v); }

}  // namespace

// The Writer opens files_[s] under the name at index s, so this order must match the numbering of
// Stream.
const std::array<std::string, 11> &fileNames() {
  static const std::array<std::string, 11> names = {
      "gnss_observations.bin", "gnss_observations.csv", "gnss_receiver.csv", "gnss_receiver_rtk.csv",
      "gnss_quality.csv",      "gnss_status.csv",       "gnss_raw.bin",      "gnss_raw.csv",
      "cors_rtcm.bin",         "cors_rtcm.csv",         "gnss_raw_status.csv"};
  return names;
}

// Quotes the text and doubles inner quotes, so a"b becomes "a""b" and commas or line breaks stay
// inside the cell.
std::string csv(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// At most 15 significant digits, independent of the locale: 0.1 + 0.2 is written as 0.3. A missing
// value gives an empty cell.
std::string numeric(std::optional<double> value) {
  if (!value) return {};
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, *value, std::chars_format::general, 15);
  if (r.ec != std::errc()) return {};
  return std::string(buffer, r.ptr);
}

OutputFile::OutputFile(const std::filesystem::path &path, mode_t mode) {
  // O_EXCL makes creation fail on an existing name, a symbolic link included, so no earlier
  // recording is overwritten.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.filename().string());
  // The mode is the dataset's, whatever the process umask.
  if (::fchmod(fd_, mode) != 0) {
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(e, std::generic_category(), "cannot set the mode of " + path.filename().string());
  }
}

// The source is left with -1, so only one object closes the descriptor.
OutputFile::OutputFile(OutputFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

// Swapping hands the old descriptor to `other`, whose destructor closes it.
OutputFile &OutputFile::operator=(OutputFile &&other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(buffer_, other.buffer_);
  return *this;
}

// Does not flush: bytes still buffered are written only by flush() or close().
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "GNSS dataset file closed");
  buffer_.append(bytes);
  // Small rows gather until 65536 bytes are buffered, so a write error may surface on a later call
  // than the row it concerns.
  if (buffer_.size() >= (1u << 16)) flush();
}

void OutputFile::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      // Drops what is already on disk, so a repeated flush does not write it twice: of 100 bytes
      // with 40 written, 60 remain.
      buffer_.erase(0, done);
      throw std::system_error(e, std::generic_category(), "GNSS dataset write failed");
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
}

void OutputFile::close() {
  if (fd_ < 0) return;
  // The descriptor is closed even when the last flush fails; the flush error is the one reported.
  try {
    flush();
  } catch (...) {
    ::close(std::exchange(fd_, -1));
    throw;
  }
  // fd_ becomes -1 before the result is known, so the destructor cannot close a reused number. On
  // Linux the descriptor is gone even after EINTR, which therefore does not count as a failure.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR)
    throw std::system_error(errno, std::generic_category(), "GNSS dataset close failed");
}

Writer::Writer(const std::filesystem::path &directory, mode_t mode) {
  // All names are checked before the first file is created, so a leftover file stops the recording
  // without adding new ones. symlink_status does not follow links, so a dangling link counts as
  // existing.
  for (const std::string &name : fileNames()) {
    std::error_code ec;
    if (std::filesystem::symlink_status(directory / name, ec).type() != std::filesystem::file_type::not_found &&
        !ec)
      throw std::runtime_error("GNSS dataset output already exists");
  }
  const auto create = [&](Stream s) {
    try {
      files_[s] = OutputFile(directory / fileNames()[s], mode);
    } catch (const std::system_error &e) {
      // A file that appeared after the check above gives the same message as one found by it.
      if (e.code().value() == EEXIST) throw std::runtime_error("GNSS dataset output already exists");
      throw;
    }
  };
  for (Stream s : {kRawBin, kRawCsv, kCorsBin, kCorsCsv, kRawStatus}) create(s);
  put(kRawCsv, kRawHeader);
  put(kCorsCsv, kRawHeader);
  put(kRawStatus, kRawStatusHeader);
  for (Stream s : {kObservationsBin, kObservationsCsv, kReceiver, kReceiverRtk, kQuality, kStatus}) create(s);
  put(kObservationsCsv, kObservationHeader);
  put(kReceiver, kReceiverHeader);
  put(kReceiverRtk, kReceiverHeader);
  put(kQuality, kQualityHeader);
  put(kStatus, kStatusHeader);
}

// Counts bytes once the file object has taken them, headers included, which can be before they
// reach the disk.
void Writer::put(Stream stream, std::string_view bytes) {
  files_[stream].write(bytes);
  counters_.written_bytes += bytes.size();
}

void Writer::flushAll() {
  for (OutputFile &f : files_)
    if (f.isOpen()) f.flush();
}

// Tries every file even after a failure, then rethrows the first error; later ones are dropped.
void Writer::closeAll() {
  std::exception_ptr first;
  for (OutputFile &f : files_) {
    try {
      f.close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void Writer::status(uint64_t elapsedUs, const orvex::GnssObservations &window, std::string_view state) {
  put(kStatus, u(elapsedUs) + "," + u(window.revision) + "," + u(window.end_sequence) + "," +
                   u(window.end_time_ms) + "," + csv(state) + "," + (window.restarted ? "1" : "0") + "," +
                   u(window.observations.size()) + "\n");
}

// Keeps the failed query visible in the status table, with the session and cursor reached so far.
// Neither is changed, so the next window continues from them.
void Writer::queryError(uint64_t elapsedUs) {
  ++counters_.gnss_query_errors;
  orvex::GnssObservations empty;
  empty.revision = observationSession_;
  empty.end_sequence = observationCursor_;
  status(elapsedUs, empty, "query_error");
}

// `state` goes in unquoted, unlike in status(), so it must hold no comma, quote or line break; the
// callers here pass fixed words.
void Writer::rawStatus(const orvex::GnssRawBatch &batch, uint64_t elapsedUs, std::string_view state,
                       uint32_t channel, uint32_t flags, uint64_t lostBytes) {
  put(kRawStatus, u(elapsedUs) + "," + u(batch.revision) + "," + u(batch.last_sequence) + "," +
                      u(batch.end_time_ms) + "," + std::string(state) + "," + u(batch.first_sequence) + "," +
                      u(batch.end_sequence) + "," + u(channel) + "," + u(flags) + "," + u(lostBytes) + "\n");
}

void Writer::rawQueryError(uint64_t elapsedUs) {
  ++counters_.gnss_raw_query_errors;
  orvex::GnssRawBatch empty;
  empty.revision = rawSession_;
  empty.last_sequence = rawCursor_;
  rawStatus(empty, elapsedUs, "query_error", 0, 0, 0);
}

// `prefix` holds the first four columns and ends with a comma. An invalid position keeps its row
// with empty coordinates, while hdop and the sigmas are still written.
void Writer::position(Stream stream, const orvex::gnss_plot::Position &p, const std::string &prefix,
                      std::string_view solutionStatus, std::string_view differentialAge) {
  std::string row = prefix;
  row += csv(p.source) + "," + csv(p.epoch) + ",";
  row += csv(p.source == "GGA" ? "UTC-time-of-day" : "GPS-week:milliseconds") + ",";
  row += std::string(p.valid ? "1" : "0") + "," + csv(p.solution) + ",";
  row += signedOrEmpty(p.quality) + "," + signedOrEmpty(p.satellites) + ",";
  row += (p.valid ? numeric(p.latitude) : std::string()) + ",";
  row += (p.valid ? numeric(p.longitude) : std::string()) + ",";
  row += (p.valid ? numeric(p.height) : std::string()) + ",";
  row += numeric(p.hdop) + "," + numeric(p.north_sigma) + "," + numeric(p.east_sigma) + "," + numeric(p.up_sigma) +
         ",";
  row += csv(solutionStatus) + ",";
  row += std::string(differentialAge) + "\n";
  put(stream, row);
}

// Reads up to f[17] for GSA and f[8] for GST without checking, so the caller must test the field
// count first. Both kinds share one table and leave the other's columns empty.
void Writer::quality(const std::vector<std::string> &f, bool gsa, const std::string &prefix) {
  using orvex::gnss_plot::number;
  std::string row = prefix;
  if (gsa) {
    // The receiver's own fields are quoted: whatever they hold, they stay in
    // their column.
    row += csv(f[0]) + ",,";
    // The nineteenth field is optional; without it the system_id cell stays empty.
    row += (f.size() >= 19 ? csv(f[18]) : std::string()) + ",";
    row += csv(f[2]) + ",";
    row += numeric(number(f[15], 0, 1e12)) + "," + numeric(number(f[16], 0, 1e12)) + "," +
           numeric(number(f[17], 0, 1e12));
    // Seven commas stand for the seven empty columns from rms_m to up_sigma_m.
    row += ",,,,,,,\n";
  } else {
    // The commas skip system_id to vdop; the loop then fills rms_m to up_sigma_m from f[2] to
    // f[8]. f[5] is the ellipse orientation, hence its bound of 360.
    row += csv(f[0]) + "," + csv(f[1]) + ",,,,,";
    // Piece by piece: an optimised build mistakes `"," + string` for an
    // overlapping copy (-Wrestrict).
    for (size_t i = 2; i <= 8; ++i) row.append(",").append(numeric(number(f[i], 0, i == 5 ? 360 : 1e12)));
    row += "\n";
  }
  put(kQuality, row);
}

// Writes one status row per window, even an empty one, then each new observation. A changed
// session resets the cursor, while a restart within the same session keeps it; both start a fresh
// model, so positions from before the gap are not carried over.
void Writer::append(const orvex::GnssObservations &window, uint64_t elapsedUs) {
  std::string state;
  // Session 0 means no window has been seen yet, so the first one does not count as a gap.
  if (observationSession_ != 0 && window.revision != observationSession_) {
    // The agent started a new ring: its sequences start over.
    observationCursor_ = 0;
    model_ = orvex::gnss_plot::Model();
    ++counters_.gnss_cache_gap_events;
    state = "cache_gap";
  } else if (window.restarted) {
    ++counters_.gnss_cache_gap_events;
    model_ = orvex::gnss_plot::Model();
    state = "cache_gap";
  } else {
    state = window.observations.empty() ? "no_new_data" : "data";
  }
  observationSession_ = window.revision;
  status(elapsedUs, window, state);

  for (const orvex::GnssObservation &o : window.observations) {
    // Windows may overlap: with the cursor at 12, a window holding 10 to 15 adds only 13, 14 and
    // 15.
    if (o.sequence <= observationCursor_) continue;
    const bool valid = orvex::gnss_plot::accepted(o.data);
    // The bytes are kept even when the check failed; the index row marks them 0 and they skip the
    // model and the tables.
    put(kObservationsBin, o.data);
    const std::string prefix = u(elapsedUs) + "," + u(window.revision) + "," + u(o.sequence) + "," + u(o.time_ms) + ",";
    put(kObservationsCsv,
        prefix + u(observationOffset_) + "," + u(o.data.size()) + "," + (valid ? "1" : "0") + "\n");
    ++counters_.gnss_observations;
    // Advanced only after the row is written, so the row holds the start: texts of 80 and 70 bytes
    // get offsets 0 and 80.
    observationOffset_ += o.data.size();
    observationCursor_ = o.sequence;
    if (!valid) {
      ++counters_.invalid_checksums;
      continue;
    }
    // The model gets one observation at a time. If its position then carries this sequence number,
    // this very sentence produced it, and the row can be joined with the sentence's own fields.
    orvex::GnssObservations one;
    one.end_sequence = o.sequence;
    one.end_time_ms = o.time_ms;
    one.revision = window.revision;
    one.observations.push_back(o);
    model_.update(one);

    const std::string_view text = o.data;
    const size_t star = text.find('*');
    // Takes the text between the leading character and the star, so the checksum is not part of
    // the last field.
    const std::vector<std::string> fields = orvex::gnss_plot::split(text.substr(1, star - 1), ',');
    // Drops the two-letter talker, so GNGGA and GPGGA both give GGA.
    const std::string type = fields[0].size() == 5 ? fields[0].substr(2) : std::string();
    if (type == "GGA" && model_.gnss.sequence == o.sequence) {
      const std::string age =
          fields.size() >= 14 ? numeric(orvex::gnss_plot::number(fields[13], 0, 1e12)) : std::string();
      position(kReceiver, model_.gnss, prefix, "", age);
      ++counters_.gnss_receiver_samples;
    } else if (text.substr(0, 9) == "#ADRNAVA," && model_.rtk.sequence == o.sequence) {
      const size_t semicolon = text.find(';');
      // The body lies between the semicolon and the star; its first field is stored as the
      // solution status.
      const std::string body(text.substr(semicolon + 1, star - semicolon - 1));
      position(kReceiverRtk, model_.rtk, prefix, orvex::gnss_plot::split(body, ',')[0], "");
      ++counters_.gnss_receiver_rtk_samples;
    } else if (type == "GSA" && fields.size() >= 18) {
      quality(fields, true, prefix);
      ++counters_.gnss_quality_samples;
    } else if (type == "GST" && fields.size() >= 9) {
      quality(fields, false, prefix);
      ++counters_.gnss_quality_samples;
    }
  }
  // Moves on to the window's end even when nothing was listed, and never backwards.
  observationCursor_ = std::max(observationCursor_, window.end_sequence);
}

// Unlike append(), a batch with records and no gap writes no status row. A gap without records
// writes two, cache_gap and then no_new_data.
void Writer::appendRaw(const orvex::GnssRawBatch &batch, uint64_t elapsedUs) {
  const bool newRevision = rawSession_ != 0 && batch.revision != rawSession_;
  if (newRevision) rawCursor_ = 0;
  if (newRevision || batch.restarted) {
    ++counters_.gnss_raw_gap_events;
    rawStatus(batch, elapsedUs, "cache_gap", 0, 0, 0);
  }
  rawSession_ = batch.revision;
  if (batch.records.empty()) {
    rawStatus(batch, elapsedUs, "no_new_data", 0, 0, 0);
    rawCursor_ = std::max(rawCursor_, batch.last_sequence);
    return;
  }
  for (const orvex::GnssRawRecord &r : batch.records) {
    if (r.sequence <= rawCursor_) continue;
    if (r.flags != 0 || r.context != 0) {
      ++counters_.gnss_raw_gap_events;
      // The copy puts this record's sequence and time in the row, while the oldest and newest
      // columns still describe the batch. The record itself is written as usual below.
      orvex::GnssRawBatch at = batch;
      at.records.clear();
      at.last_sequence = r.sequence;
      at.end_time_ms = r.monotonic_ms;
      rawStatus(at, elapsedUs, "source_gap", r.source, r.flags, r.context);
    }
    // Source 1 goes to the receiver files and other non-zero sources to the correction files.
    // Source 0 has no data file and is only counted.
    if (r.source != 0) {
      const bool receiver = r.source == 1;
      // The byte counter doubles as the file offset, so it must grow only after the index row has
      // used it.
      uint64_t &offset = receiver ? counters_.gnss_raw_bytes : counters_.cors_rtcm_bytes;
      const std::string_view bytes(reinterpret_cast<const char *>(r.data.data()), r.data.size());
      put(receiver ? kRawBin : kCorsBin, bytes);
      put(receiver ? kRawCsv : kCorsCsv, u(elapsedUs) + "," + u(batch.revision) + "," + u(r.sequence) + "," +
                                             u(r.monotonic_ms) + "," + u(offset) + "," + u(r.data.size()) + "," +
                                             u(r.flags) + "," + u(r.context) + "\n");
      offset += r.data.size();
    }
    ++counters_.gnss_raw_records;
    rawCursor_ = r.sequence;
  }
  // last_sequence may lie past the final record; taking the larger value keeps the cursor from
  // moving back.
  rawCursor_ = std::max(rawCursor_, batch.last_sequence);
}

}  // namespace orvex_gnss_dataset
