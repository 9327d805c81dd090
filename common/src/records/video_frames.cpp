// Layouts of VIDEO_META and the VIDEO_CHUNK header: one walk each serves both
// directions.
#include "orvex/records/video_frames.hpp"

#include "orvex/common/le.hpp"
#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Converts the two video records to and from bytes and builds a metadata record out of a carrier's
// 88-byte block. The per-camera values are stored as three consecutive arrays of four, not as one
// group per camera. Neither encode computes a checksum; metadata_crc32 travels as an ordinary
// field.
template <class Io, class R>
void walk_meta(Io &io, R &r) {
  io.u8(0, r.metadata_valid);
  io.u8(1, r.camera_count);
  io.u16(2, r.reserved);
  io.u32(4, r.frame_id);
  io.u32(8, r.carrier_frame);
  io.u32(12, r.carrier_width);
  io.u32(16, r.carrier_height);
  io.u32(20, r.metadata_bytes);
  io.u64(24, r.trigger_time_ns);
  for (size_t i = 0; i < 4; ++i) io.u32(32 + 4 * i, r.exposure_us[i]);
  for (size_t i = 0; i < 4; ++i) io.u32(48 + 4 * i, r.analog_gain[i]);
  for (size_t i = 0; i < 4; ++i) io.u32(64 + 4 * i, r.digital_gain[i]);
  io.u32(80, r.metadata_crc32);
}

template <class Io, class R>
void walk_chunk(Io &io, R &r) {
  io.u8(0, r.camera);
  io.u8(1, r.kind);
  io.u16(2, r.flags);
  io.u32(4, r.width);
  io.u32(8, r.height);
  io.u32(12, r.frame_id);
  io.u32(16, r.total_size);
  io.u32(20, r.offset);
  io.u32(24, r.length);
  // Follows length directly at 28 without padding to a multiple of 8.
  io.u64(28, r.capture_us);
}

}  // namespace

void encode(const VideoMetaRecord &r, uint8_t out[VideoMetaRecord::kSize]) {
  RecordWriter w(out, VideoMetaRecord::kSize);
  walk_meta(w, r);
}

void decode(const uint8_t *in, size_t length, VideoMetaRecord *out) {
  RecordReader rd(in, length);
  walk_meta(rd, *out);
}

void encode(const VideoChunkHeader &r, uint8_t out[VideoChunkHeader::kSize]) {
  RecordWriter w(out, VideoChunkHeader::kSize);
  walk_chunk(w, r);
}

void decode(const uint8_t *in, size_t length, VideoChunkHeader *out) {
  RecordReader rd(in, length);
  walk_chunk(rd, *out);
}

// Reads the same offsets as the VYMT trailer walk. The camera count at offset 20 is skipped
// because the caller supplies it, and frame_id stays separate from the carrier's own counter. The
// carrier fields are copied even when valid is false, so consumers must look at metadata_valid.
VideoMetaRecord video_meta_from_carrier(const uint8_t carrier[88], bool valid, uint8_t cameras,
                                        uint32_t frame_id) {
  VideoMetaRecord m;
  m.metadata_valid = valid ? 1 : 0;
  m.camera_count = cameras;
  m.frame_id = frame_id;
  m.carrier_frame = le::load32(carrier + 8);
  m.carrier_width = le::load32(carrier + 12);
  m.carrier_height = le::load32(carrier + 16);
  m.metadata_bytes = le::load32(carrier + 24);
  m.trigger_time_ns = le::load64(carrier + 28);
  // For camera 2 the reads are at 44, 60 and 76; camera 3's digital gain ends at 84, where the CRC
  // begins.
  for (size_t i = 0; i < 4; ++i) {
    m.exposure_us[i] = le::load32(carrier + 36 + 4 * i);
    m.analog_gain[i] = le::load32(carrier + 52 + 4 * i);
    m.digital_gain[i] = le::load32(carrier + 68 + 4 * i);
  }
  // This is the carrier block's checksum, copied without checking; it does not cover the bytes of
  // the VIDEO_META record.
  m.metadata_crc32 = le::load32(carrier + 84);
  return m;
}

}  // namespace orvex::records
