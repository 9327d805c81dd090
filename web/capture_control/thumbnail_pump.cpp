/*
 * Turns the frame stream into verified thumbnails in transfer order. Chunks are gathered in one
 * slot per camera; a complete item is verified on a thread of its own, and its future joins a
 * queue that is emptied from the front, so results reach the audit in the order the items were
 * completed. After the audit an item is acknowledged, then delivered or held back until the
 * start-up barrier opens. The first exception is stored and rethrown by later ingest and poll
 * calls, and originals not yet delivered are handed to the original_ callback.
 */
#include "capture_control/thumbnail_pump.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "capture_control/thumbnails.hpp"
#include "orvex/common/le.hpp"
#include "orvex/events.hpp"
#include "orvex/records/otn1_header.hpp"
#include "orvex/records/video_frames.hpp"

namespace livek7m {
namespace {

using orvex::capture::ProfileImage;
using orvex::records::VideoChunkHeader;

[[noreturn]] void error(const char *text) { throw std::runtime_error(text); }

constexpr uint8_t kThumbnailKind = 5;
constexpr uint32_t kMinTotal = 245824;
constexpr uint32_t kMaxTotal = 23900288;

// The verification of one complete item, on its own thread: the envelope with
// its CRCs (and the original's identity and CRCs), then the bitmap; the
// original is moved to the front of the item's own buffer, not copied.
ThumbnailPump::Verified verify(uint8_t camera, uint32_t transfer, uint64_t timestamp_us,
                               std::vector<uint8_t> bytes) {
  const orvex::thumbnail::Envelope envelope =
      orvex::thumbnail::parse(bytes.data(), bytes.size(), orvex::thumbnail::OriginalPermission::OriginalsAllowed);
  if (envelope.camera != camera || envelope.timestamp_us != timestamp_us)
    error("Thumbnail transport/header identity mismatch");
  if (envelope.thumbnail == nullptr) error("Unvalidated thumbnail");

  ThumbnailPump::Verified v;
  v.image.width = orvex::capture::Raw12Image::kWidth;
  v.image.height = orvex::capture::Raw12Image::kHeight;
  v.image.frame_id = envelope.frame_id;
  v.image.exposure_us = envelope.exposure_us;
  v.image.gain_x1024 = envelope.gain_x1024;
  v.image.camera = envelope.camera;
  v.image.source_index = envelope.source_index;
  v.image.timing_mode = envelope.timing_mode;
  v.image.timestamp_us = envelope.timestamp_us;
  v.bitmap = orvexk7m::thumbnailBitmap(envelope.thumbnail);
  v.transfer_frame_id = transfer;
  if (envelope.original != nullptr) {
    // Decoded before the memmove, which overwrites the front of the buffer where this header lies.
    orvex::records::Otn1Header header;
    orvex::records::decode(bytes.data(), bytes.size(), &header);
    const size_t size = envelope.original_size;
    // memmove, because source and destination can overlap in the same buffer; the resize then cuts
    // off what lies behind the original.
    std::memmove(bytes.data(), envelope.original, size);
    bytes.resize(size);
    auto original = std::make_shared<ProfileImage>();
    original->camera = camera;
    original->kind = 4;
    // The original carries the transfer id here, whereas v.image.frame_id holds the envelope's own
    // id.
    original->frame_id = transfer;
    original->width = orvex::capture::Raw12Image::kWidth;
    original->height = orvex::capture::Raw12Image::kHeight;
    original->timestamp_us = envelope.timestamp_us;
    original->bytes = std::move(bytes);
    v.original = std::move(original);
    v.original_crc32 = header.original_crc;
  }
  return v;
}

}  // namespace

ThumbnailPump::ThumbnailPump(Deliver deliver, Original original, Acknowledge acknowledge)
    : deliver_(std::move(deliver)), original_(std::move(original)), acknowledge_(std::move(acknowledge)) {}

ThumbnailPump::~ThumbnailPump() {
  // Every pending verification is waited for; a completed one with an
  // original hands it on, so that no original vanishes with the pump.
  for (auto &future : pending_) {
    // get() rethrows a failed verification; it is swallowed, since an exception leaving a
    // destructor ends the program.
    try {
      Verified v = future.get();
      if (v.original && original_) original_(std::move(v.original));
    } catch (...) {
    }
  }
  // Held-back items are emptied by fail(); any left (a pump destroyed
  // without failing) still pass their originals on.
  for (auto &v : held_) {
    try {
      if (v.original && original_) original_(std::move(v.original));
    } catch (...) {
    }
  }
}

void ThumbnailPump::rethrowStored() const {
  if (failure_) std::rethrow_exception(failure_);
}

void ThumbnailPump::fail() {
  // Runs inside the callers' catch blocks, where current_exception() is the failure being handled;
  // an earlier stored one is kept.
  if (!failure_) failure_ = std::current_exception();
  if (!failure_) failure_ = std::make_exception_ptr(std::runtime_error("thumbnail pump failed"));
  // Emptied before the callbacks run, so an original is not offered a second time by the
  // destructor.
  std::deque<Verified> held = std::move(held_);
  held_.clear();
  for (auto &v : held)
    if (v.original && original_) original_(std::move(v.original));
}

void ThumbnailPump::ingest(const orvex::Frame &frame) {
  rethrowStored();
  try {
    switch (frame.type) {
      case orvex::FrameType::IMU_SAMPLE:
        ingestImu(frame);
        break;
      case orvex::FrameType::ERROR:
        error("device stream ERROR");
      case orvex::FrameType::VIDEO_CHUNK:
        ingestChunk(frame);
        break;
      default:
        break;
    }
    // IMU frames reach this too, so finished items move on even while no chunk arrives.
    consumeCompleted();
  } catch (...) {
    fail();
    throw;
  }
}

void ThumbnailPump::ingestImu(const orvex::Frame &frame) {
  const orvex::ImuSample s = orvex::parseImuSample(frame);
  if (s.sensor_id != 0 || s.sample_id > 0xFFFF || (s.flags & (1u << 2)))
    error("unexpected IMU identity/gap flag");
  if (audit_.state == SessionAudit::Closed || audit_.state == SessionAudit::Failed)
    audit_.fail("IMU after terminal state");
  // The first sample may have any 16-bit id; after that 65535 is followed by 0, and time must rise
  // strictly.
  if (s.timestamp_us == 0 ||
      (imu_samples_ != 0 &&
       (s.sample_id != ((last_imu_id_ + 1) & 0xFFFF) || s.timestamp_us <= last_imu_us_)))
    audit_.fail("IMU sequence/timestamp gap");
  if (imu_samples_ == 0) first_imu_us_ = s.timestamp_us;
  ++imu_samples_;
  last_imu_us_ = s.timestamp_us;
  last_imu_id_ = s.sample_id;
}

void ThumbnailPump::ingestChunk(const orvex::Frame &frame) {
  const auto &p = frame.payload;
  // Compares in 64 bits the length field at offset 24 with what follows the header; a payload
  // shorter than the header is left to the parser.
  if (p.size() >= VideoChunkHeader::kSize &&
      uint64_t{orvex::le::load32(p.data() + 24)} != uint64_t{p.size() - VideoChunkHeader::kSize})
    error("thumbnail chunk size mismatch");
  const orvex::VideoChunkView c = orvex::parseVideoChunkView(frame);
  if (assembler_failed_) error("Thumbnail assembler already failed");
  try {
    const uint16_t kKnownFlags = VideoChunkHeader::kFirst | VideoChunkHeader::kLast | VideoChunkHeader::kProfile;
    // The length is compared with what is left rather than added to the offset, so no sum can
    // overflow: with total 245824 and offset 245000 at most 824 bytes pass.
    const bool valid = c.camera <= 3 && c.kind == kThumbnailKind && (c.flags & VideoChunkHeader::kProfile) &&
                       (c.flags & ~kKnownFlags) == 0 && c.width == 640 && c.height == 384 &&
                       c.total_size >= kMinTotal && c.total_size <= kMaxTotal && c.data != nullptr &&
                       c.length > 0 && c.offset <= c.total_size && c.length <= c.total_size - c.offset;
    if (!valid) error("Invalid thumbnail chunk");
    Slot &slot = slots_[c.camera];
    if (c.flags & VideoChunkHeader::kFirst) {
      if (c.offset != 0 || slot.active) error("Replaced/incomplete thumbnail frame");
      slot.active = true;
      slot.camera = c.camera;
      slot.frame_id = c.frame_id;
      slot.timestamp_us = c.timestamp;
      slot.total = c.total_size;
      slot.bytes.clear();
      slot.bytes.reserve(c.total_size);
    }
    // A size equal to the offset means no hole and no repeat: after 1000 bytes the next chunk must
    // start at 1000.
    if (!slot.active || slot.frame_id != c.frame_id || slot.total != c.total_size ||
        slot.timestamp_us != c.timestamp || slot.bytes.size() != c.offset)
      error("Discontinuous thumbnail chunks");
    slot.bytes.insert(slot.bytes.end(), c.data, c.data + c.length);
    const bool complete = slot.bytes.size() == slot.total;
    // Fails both ways: a full item without the flag, and the flag on an item that is still short.
    if (complete != ((c.flags & VideoChunkHeader::kLast) != 0)) error("Incorrect thumbnail LAST flag");
    if (!complete) return;
    if (have_completed_ && c.frame_id != last_completed_ + 1) error("Thumbnail transfer gap or duplicate");
    have_completed_ = true;
    last_completed_ = c.frame_id;
    slot.active = false;
    std::vector<uint8_t> bytes = std::move(slot.bytes);
    slot.bytes = {};

    // Makes room before the limit is tested; finished items behind an unfinished front one still
    // take up places.
    consumeCompleted();
    if (pending_.size() >= kMaxPending) error("bounded thumbnail CRC queue full; no eviction");
    // The slot's values are captured by copy and the bytes moved in, because the camera's next
    // first chunk reuses the slot while the thread may still run.
    pending_.push_back(std::async(
        std::launch::async,
        [hook = hook_, camera = slot.camera, frame_id = slot.frame_id, timestamp = slot.timestamp_us](
            std::vector<uint8_t> item) {
          if (hook) hook();
          return verify(camera, frame_id, timestamp, std::move(item));
        },
        std::move(bytes)));
  } catch (...) {
    // Also set when the queue is full or an earlier item fails in consumeCompleted, since both
    // happen inside this try block.
    assembler_failed_ = true;
    throw;
  }
}

void ThumbnailPump::consumeCompleted() {
  while (!pending_.empty() &&
         pending_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    consume();
}

void ThumbnailPump::consume() {
  std::future<Verified> future = std::move(pending_.front());
  // Removed before get(), so a verification that throws isn't met a second time.
  pending_.pop_front();
  Verified item = future.get();
  try {
    // route takes a reference, so item keeps its original unless a callee really moved it away.
    route(std::move(item));
  } catch (...) {
    // An item that still carries its original (refused by the audit, the
    // barrier, or a delivery that did not take it) passes it on; one that
    // reached the start-up queue leaves it there for fail().
    if (item.original && original_) original_(std::move(item.original));
    throw;
  }
}

void ThumbnailPump::route(Verified &&item) {
  Receipt r;
  r.camera = item.image.camera;
  r.source_frame_id = item.image.frame_id;
  r.transfer_frame_id = item.transfer_frame_id;
  r.exposure_us = item.image.exposure_us;
  r.gain_x1024 = item.image.gain_x1024;
  r.timestamp_us = item.image.timestamp_us;
  r.timing_mode = item.image.timing_mode;
  // The audit comes before the acknowledgement, so a refused item isn't acknowledged.
  const bool startup = audit_.receipt(r);
  acknowledge_(item.transfer_frame_id);
  if (startup) {
    deliver_(std::move(item), true);
  } else if (barrier_open_) {
    deliver_(std::move(item), false);
  } else {
    if (held_.size() >= kMaxHeldBack) error("thumbnail startup barrier full");
    // The item that completes the barrier is queued too, so it leaves after those held before it.
    held_.push_back(std::move(item));
    if (audit_.state == SessionAudit::BarrierPassed) {
      barrier_open_ = true;
      while (!held_.empty()) {
        Verified next = std::move(held_.front());
        held_.pop_front();
        try {
          deliver_(std::move(next), false);
        } catch (...) {
          // The items still held back pass theirs on in fail().
          if (next.original && original_) original_(std::move(next.original));
          throw;
        }
      }
    }
  }
}

// Without wait, takes just what is finished at the front; with it, blocks until every pending item
// has been verified and routed, or one fails.
void ThumbnailPump::poll(bool wait) {
  rethrowStored();
  try {
    if (!wait) {
      consumeCompleted();
      return;
    }
    while (!pending_.empty()) consume();
  } catch (...) {
    fail();
    throw;
  }
}

}  // namespace livek7m
