// Reassembly of camera items from VIDEO_CHUNK frames; see
// profile_image_assembler.hpp.
#include "capture_control/profile_image_assembler.hpp"

#include <stdexcept>
#include <utility>

#include "orvex/records/video_frames.hpp"

namespace orvex::capture {
namespace {

using records::VideoChunkHeader;

constexpr uint16_t kKnownFlags = VideoChunkHeader::kFirst | VideoChunkHeader::kLast | VideoChunkHeader::kProfile;

}  // namespace

// Chunks of an item must arrive in offset order. With total 1000, a first chunk of 600 at offset 0
// is kept, and a last one of 400 at offset 600 returns the image.
std::optional<ProfileImage> ProfileImageAssembler::ingest(const orvex::VideoChunkView &c) {
  // Checked before the lookup, since slots_ has four entries.
  if (c.camera > 3) throw std::runtime_error("invalid camera ID");
  Slot &slot = slots_[c.camera];
  // After a refusal the camera's later chunks fail too, until one flagged kFirst opens a new item.
  auto refuse = [&slot](const char *message) {
    slot = Slot{};
    throw std::runtime_error(message);
  };
  const bool raw12 = c.kind == 3 || c.kind == 4;
  const bool geometry = raw12 ? (c.width == Raw12Image::kWidth && c.height == Raw12Image::kHeight)
                              : (c.kind == 2 && c.width == 1280 && c.height == 1024);
  // The offset is compared first so that total_size - offset cannot wrap: total 1000, offset 900
  // and length 200 fail because 200 > 100.
  if ((c.flags & VideoChunkHeader::kProfile) == 0 || (c.flags & ~kKnownFlags) != 0 || !geometry ||
      c.total_size == 0 || c.total_size > kMaxItemBytes || c.data == nullptr || c.length == 0 ||
      c.data_size != c.length || c.offset > c.total_size || c.length > c.total_size - c.offset)
    refuse("invalid independent image envelope");
  if ((c.flags & VideoChunkHeader::kFirst) != 0) {
    // A first chunk discards an unfinished item without an error.
    slot = Slot{};
    if (c.offset != 0) refuse("invalid first image offset");
    slot.active = true;
    slot.camera = c.camera;
    slot.kind = c.kind;
    slot.frame_id = c.frame_id;
    slot.width = c.width;
    slot.height = c.height;
    slot.timestamp_us = c.timestamp;
    slot.total = c.total_size;
    slot.bytes.reserve(c.total_size);
  }
  // A gap or a repeated chunk shows as an offset that differs from the bytes received so far.
  if (!slot.active || slot.total != c.total_size || slot.frame_id != c.frame_id || slot.width != c.width ||
      slot.height != c.height || slot.kind != c.kind || slot.timestamp_us != c.timestamp ||
      slot.received != c.offset)
    refuse("discontinuous independent image");
  slot.bytes.insert(slot.bytes.end(), c.data, c.data + c.length);
  slot.received += c.length;
  const bool complete = slot.received == slot.total;
  // Refuses both a last flag that comes early and a full item without one.
  if (complete != ((c.flags & VideoChunkHeader::kLast) != 0)) refuse("invalid last image flag");
  if (!complete) return std::nullopt;
  ProfileImage image;
  image.camera = slot.camera;
  image.kind = slot.kind;
  image.frame_id = slot.frame_id;
  image.width = slot.width;
  image.height = slot.height;
  image.timestamp_us = slot.timestamp_us;
  image.bytes = std::move(slot.bytes);
  slot = Slot{};
  return image;
}

}  // namespace orvex::capture
