/*
 * Reads a recording back from disk and compares it with its manifest values, throwing at the first
 * mismatch. verifyFiles takes the four cameras in turn and walks index and stream in step: each
 * index line says how many stream bytes come next, and the item read there must confirm the line's
 * frame number, time and checksums. At the end of a camera both files must be used up and the
 * counts must balance with the manifest's received and dropped figures. Totals and auxiliary
 * digests come last, followed by a summary.
 */
#include "recording/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "capture_control/camera_items.hpp"
#include "capture_control/thumbnails.hpp"
#include "recording/auxiliary.hpp"
#include "server/http_error.hpp"

namespace orvexk7m {

namespace {

using nlohmann::json;
using orvex_web::web::HttpError;

constexpr uint64_t kU32Max = 4294967295ull;
// The fixed offsets read below end at byte 52, so this minimum keeps those reads inside the item.
constexpr uint64_t kMinItem = 64;
// Bounds the buffer that one index line can make the reader allocate.
constexpr uint64_t kMaxItem = 26214400;
// Index lines are a few hundred bytes; a longer one is not an index line.
constexpr size_t kMaxIndexLine = 65536;

constexpr uint64_t kSourceClockHz = 25000000;
constexpr uint64_t kSourcePeriodCycles = 16666667;
constexpr uint64_t kMaxSourceSpanUs = 737869762948382064ull;
// The largest count whose product with kSourcePeriodCycles still fits in 64 bits.
constexpr uint64_t kMaxSourceRecords = 1106804622286ull;
constexpr uint64_t kCadenceToleranceCycles = 24;

[[noreturn]] void refuse(const char *text) { throw HttpError(text, 503); }
void require(bool ok, const char *text) {
  if (!ok) refuse(text);
}

// An unsigned JSON integer; anything else is the JSON library's type error.
uint64_t u64(const json &value) {
  if (!value.is_number_unsigned()) {
    // The JSON library stores values set from signed integers as signed, even when they are
    // positive. Those are accepted; -1, 1.5 and strings throw.
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<uint64_t>();
    throw json::type_error::create(302, "type must be an unsigned integer", &value);
  }
  return value.get<uint64_t>();
}

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Closes its descriptor on destruction; -1 means it holds none. It must not be copied, or the same
// descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file below `dir` without following a link and without
// blocking on a FIFO left in its place; -1 otherwise.
int openRegular(int dir, const std::string &name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // The non-blocking flag serves only the open itself and is cleared once the file is known to be
  // regular.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly `n` bytes unless the file ends first; false on a read error.
bool readFull(int fd, uint8_t *out, size_t n, size_t &got) {
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The end of the file is not an error: the result is true with got below n, so callers must
    // compare got themselves.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Line reader of a frame index: lines end at '\n'; the last may lack it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // True with a line; false at the end of the file or on an error.
  bool next(std::string &line) {
    line.clear();
    bool any = false;
    for (;;) {
      // A line may span several buffer fills; its parts collect in line until a newline or the end
      // of the file.
      if (pos_ == len_) {
        if (eof_ || error_) return any && !error_;
        ssize_t r;
        do r = ::read(fd_, buffer_.data(), buffer_.size());
        while (r < 0 && errno == EINTR);
        if (r < 0) {
          error_ = true;
          return false;
        }
        if (r == 0) {
          eof_ = true;
          return any;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(r);
      }
      any = true;
      const char *start = buffer_.data() + pos_;
      const auto *nl = static_cast<const char *>(std::memchr(start, '\n', len_ - pos_));
      const size_t take = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
      if (line.size() + take > kMaxIndexLine) {
        error_ = true;
        return false;
      }
      line.append(start, take);
      pos_ += take;
      if (nl) {
        ++pos_;
        return true;
      }
    }
  }
  // next returns false both at the end and on an error. This tells them apart and is true only
  // after the end of the file was reached without a read error or overlong line.
  bool clean() const { return eof_ && !error_; }

 private:
  int fd_;
  std::array<char, 65536> buffer_{};
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false, error_ = false;
};

// A missing key or a value that is not a number gives false instead of throwing.
bool has(const json &expected, const char *key, uint64_t value) {
  const auto it = expected.find(key);
  return it != expected.end() && it->is_number() && *it == value;
}

}  // namespace

json verifyFiles(const std::filesystem::path &directory, const json &expected, bool full) {
  const std::string model = expected.value("device_model", std::string("R7I"));
  int kind;
  if (model == "R7I")
    kind = 2;
  else if (model == "T3X9")
    kind = 3;
  else
    refuse("Unsupported recording product");
  require(full || kind == 2, "Encoded-only verification is R7I-specific");
  const bool drops = has(expected, "drop_accounting", 1);
  const bool source = expected.value("sampling", std::string()) == "source_cadence";
  // A source-cadence manifest must state the exact rate, stride 1 and no drops, because the timing
  // check below relies on every trigger being present.
  if (source) {
    const auto hd = expected.find("has_drops");
    require(drops && kind == 2 && has(expected, "source_milli_fps", 1500) &&
                has(expected, "source_clock_hz", kSourceClockHz) &&
                has(expected, "source_period_cycles", kSourcePeriodCycles) && has(expected, "frame_stride", 1) &&
                hd != expected.end() && hd->is_boolean() && !hd->get<bool>(),
            "Invalid real source cadence");
  }
  const bool strided = expected.contains("frame_stride");
  const uint64_t stride = strided ? u64(expected.at("frame_stride")) : 1;
  // Sampling needs drop accounting; without it, skipped frame numbers could not be explained.
  require((stride == 1 || stride == 2 || stride == 4) && (stride == 1 || drops), "Invalid sampling stride");
  if (!drops) require(!expected.contains("dropped") && !expected.contains("has_drops"), "Missing drop accounting version");

  // The camera files are opened relative to this descriptor, so they come from one directory even
  // if the path is replaced meanwhile.
  const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  Fd dir{dirFd};
  require(dirFd >= 0, "Missing camera stream");

  json frames = json::array(), dropped = json::array();
  uint64_t totalBytes = 0, totalDropped = 0;
  uint64_t source0First = 0, source0Last = 0, source0Count = 0;
  std::vector<uint8_t> item;
  std::string line;
  for (unsigned cam = 0; cam < 4; ++cam) {
    const bool raw = rawCamera(kind, cam);
    const std::string base = "camera" + std::to_string(cam);
    Fd index{openRegular(dirFd, base + ".jsonl")};
    Fd stream{openRegular(dirFd, base + (raw ? ".ovg-stream" : ".mjpg-stream"))};
    require(index.fd >= 0 && stream.fd >= 0, "Missing camera stream");

    uint64_t r = 0, d = 0, t = 0, f = 0, l = 0, S = 0;
    if (drops) {
      r = u64(expected.at("received").at(cam));
      d = u64(expected.at("dropped").at(cam));
      t = u64(expected.at("dropped_tail").at(cam));
      f = u64(expected.at("first_received_frame").at(cam));
      l = u64(expected.at("last_received_frame").at(cam));
      // The number of frames kept by sampling, counting the first. With r = 10 and stride 4 the
      // positions 0, 4 and 8 are kept, so S = 3 and sampled_out must be 7.
      S = r == 0 ? 0 : (r - 1) / stride + 1;
    }
    if (strided) require(u64(expected.at("sampled_out").at(cam)) == r - S, "Invalid sampling count");
    // Frame numbers wrap at 32 bits: f = 4294967295 with r = 3 must end at l = 1. A camera that
    // received nothing fails here.
    if (drops)
      require(r >= 1 && r <= kU32Max && S >= d && d >= t && f <= kU32Max && l <= kU32Max &&
                  l == ((f + r - 1) & kU32Max),
              "Invalid drop accounting");

    uint64_t offset = 0, count = 0, gaps = 0;
    uint32_t previous = 0;
    uint64_t firstTs = 0, previousTs = 0;
    LineReader lines(index.fd);
    while (lines.next(line)) {
      const json record = json::parse(line);
      if (!record.is_object() || !record.contains("bytes")) throw json::type_error::create(302, "index line without bytes", &record);
      // Without drop accounting the field may be absent, and if present it must be zero.
      const uint64_t before = drops ? u64(record.at("dropped_before"))
                                    : (record.contains("dropped_before") ? u64(record.at("dropped_before")) : 0);
      require(before <= kU32Max, "Unaccounted recording gap");
      if (before != 0)
        require(drops && record.value("drop_reason", std::string()) == "disk_queue_full", "Unaccounted recording gap");
      const uint64_t bytes = u64(record.at("bytes"));
      // Each offset must equal the sum of the sizes before it, so items lie back to back without
      // holes or overlaps. The size is bounded before the buffer is resized.
      require(u64(record.at("offset")) == offset && bytes >= kMinItem && bytes <= kMaxItem, "Invalid index range");
      item.resize(bytes);
      size_t got = 0;
      require(readFull(stream.fd, item.data(), bytes, got) && got == bytes, "Truncated camera stream");

      orvex::capture::Raw12Image meta;
      // A full check decodes the item. Otherwise only its metadata is read and the stored bytes
      // are compared with the checksum from delivery.
      if (full) {
        meta = raw ? orvex::capture::decodeRaw12Rice(item) : decodeProfileJpeg(item);
        require(meta.camera == cam, "Wrong per-camera product identity");
      } else {
        meta = encodedRawMetadata(item);
        require(u64(record.at("original_crc32")) == orvex::capture::rawCrc32(item.data(), item.size()),
                "Original complete-byte CRC mismatch");
      }
      const uint64_t frameId = u64(record.at("frame_id"));
      bool sequence = meta.camera == cam && frameId == meta.frame_id;
      if (sequence && count == 0 && drops) sequence = frameId == ((f + stride * before) & kU32Max);
      // Each drop accounts for one stride and the frame itself for another. With stride 4,
      // previous 20 and one drop, the next frame is 20 + 4 x 2 = 28.
      if (sequence && count > 0) sequence = frameId == ((previous + stride * (before + 1)) & kU32Max);
      require(sequence, "Camera identity or sequence mismatch");
      require(u64(record.at("timestamp_us")) == meta.timestamp_us &&
                  u64(record.at("timing_mode")) == meta.timing_mode,
              "Timestamp mismatch");
      if (source) {
        const uint64_t ts = meta.timestamp_us;
        require(before == 0 && meta.timing_mode == 4 && ts != 0, "Missing common source timestamp");
        if (count == 0) {
          firstTs = ts;
        } else {
          require(previousTs < ts, "Source timestamp regressed");
          const uint64_t elapsed = ts - firstTs;
          require(elapsed <= kMaxSourceSpanUs && count <= kMaxSourceRecords, "Source span overflow");
          // Elapsed time in cycles of the 25 MHz source clock against whole
          // source periods: integers only, measured from the first record so
          // that rounding never accumulates.
          const uint64_t cycles = elapsed * (kSourceClockHz / 1000000);
          // count does not include this record yet, so the second one is compared with a single
          // period: 666667 us gives 16666675 cycles against 16666667, off by 8 and accepted.
          const uint64_t grid = count * kSourcePeriodCycles;
          const uint64_t off = cycles > grid ? cycles - grid : grid - cycles;
          require(off <= kCadenceToleranceCycles, "Recorded cadence is not true 1.5FPS");
        }
        previousTs = ts;
      }
      const uint32_t rawCrc = raw ? le32(item.data() + 20) : le32(item.data() + 46);
      const uint32_t encodedCrc =
          raw ? le32(item.data() + 48) : orvex::thumbnail::crc32(item.data(), item.size());
      require(u64(record.at("raw_crc32")) == rawCrc && u64(record.at("encoded_crc32")) == encodedCrc,
              "CRC index mismatch");
      offset += bytes;
      count += 1;
      gaps += before;
      previous = static_cast<uint32_t>(frameId);
      // Checked on every record, so an index with too many lines is refused before it is read to
      // the end.
      if (drops) require(count <= r && gaps <= d, "Excess recorded frames or gaps");
    }
    uint8_t extra;
    size_t extraGot = 0;
    // The index must have ended without an error, and one more read from the stream must find
    // nothing.
    require(lines.clean() && readFull(stream.fd, &extra, 1, extraGot) && extraGot == 0,
            "Trailing bytes or index read error");
    if (drops || count > 0)
      require(u64(expected.at("frames").at(cam)) == count, "Manifest frame count mismatch");
    else
      refuse("Manifest frame count mismatch");
    if (drops) {
      // Every sampled frame is either recorded or dropped, and every drop lies either in a gap
      // before a record or in the tail after the last one.
      bool adds = S - d == count && gaps + t == d;
      if (adds && count > 0) {
        // Walks back from the last record to the first received frame. With stride 2, f = 10, S =
        // 5 and one tail drop, the last record is 16 and 16 + 2 - 8 = 10. The added multiple of
        // 2^32 keeps the subtraction from going below zero and vanishes in the mask.
        const uint64_t back = (stride * t + (kU32Max + 1) * 4 - stride * (S - 1)) & kU32Max;
        adds = ((previous + back) & kU32Max) == f;
      }
      require(adds, "Manifest drop count mismatch");
    }
    if (source) {
      require(count >= 1 && d == 0 && t == 0, "Source recording incomplete");
      // Camera 0 sets the first time, last time and count that the other three must match exactly.
      if (cam == 0) {
        source0First = firstTs;
        source0Last = previousTs;
        source0Count = count;
      } else {
        require(firstTs == source0First && previousTs == source0Last && count == source0Count,
                "Four-camera source boundaries differ");
      }
    }
    totalBytes += offset;
    totalDropped += d;
    frames.push_back(count);
    dropped.push_back(d);
  }

  require(u64(expected.at("bytes")) == totalBytes, "Manifest byte count mismatch");
  // Both flags must agree with the drops summed over the cameras.
  if (drops)
    require(expected.at("has_drops").get<bool>() == (totalDropped != 0) &&
                expected.at("frames_complete").get<bool>() == (totalDropped == 0),
            "Manifest drop status mismatch");
  if (expected.contains("dropped_frames_total"))
    require(u64(expected.at("dropped_frames_total")) == totalDropped, "Manifest total drop count mismatch");
  // Auxiliary files are checked only when the manifest holds their digests; the result reports
  // whether that happened.
  const bool auxiliary = expected.contains("auxiliary_sha256");
  if (auxiliary) {
    const json &stored = expected.at("auxiliary_sha256");
    require(stored.is_object() && auxiliaryIntegrity(directory, expected) == stored,
            "Auxiliary recording missing, truncated or modified");
  }
  // Drops that are fully accounted for do not fail the check; they only change the result text and
  // flags.
  const bool anyDrops = totalDropped != 0;
  return json{{"result", anyDrops ? "PASS_WITH_DROPS" : "PASS"},
              {"frames", frames},
              {"dropped", dropped},
              {"auxiliary_integrity_checked", auxiliary},
              {"has_drops", anyDrops},
              {"frames_complete", !anyDrops},
              {"bytes", totalBytes},
              {"full_decode_crc", full && kind == 2},
              {"raw12_full_decode_crc", full},
              {"encoded_bytes_checked", true},
              {"verification", full ? "full-pixel-crc" : "encoded-only"},
              {"jpeg_payload_crc", kind == 3}};
}

}  // namespace orvexk7m
