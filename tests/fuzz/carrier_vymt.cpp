// The RAW8 carrier frame's VYMT trailer as the carrier reader checks it, and
// the VIDEO_META fields made from it.
//
// Input: a flags byte (bit 0: make the header's CRC right, so that the
// checks behind it are reached), then the trailer's bytes (the rest of the
// 2560 zero).
//
// Invariants: a header passes exactly when it carries the magic, version 2,
// its own size, the carrier's geometry, the trailer's size and the CRC of
// its 88 bytes; a passing header is kept byte for byte and encodes back to
// the same bytes; a failing one leaves the metadata zero and is counted; the
// VIDEO_META of a passing header carries its frame counter, trigger time,
// exposures and gains.
#include <cstring>

#include "camera/carrier_rgb888.h"
#include "fuzz_check.h"
#include "orvex/common/le.hpp"
#include "orvex/records/video_frames.hpp"
#include "orvex/records/vymt_trailer.hpp"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The reader logs its first few invalid headers; the fuzzer's own output
  // stays readable without them.
  stderr = std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using orvex::records::VymtTrailer;
  if (size < 1 || size > 1 + VYRE_CARRIER_TRAILER_BYTES) return 0;
  uint8_t trailer[VYRE_CARRIER_TRAILER_BYTES] = {};
  std::memcpy(trailer, data + 1, size - 1);
  if ((data[0] & 1u) != 0) {
    orvex::le::store32(trailer + VymtTrailer::kCrcOffset, orvex::records::vymt_trailer_crc(trailer));
  }

  VymtTrailer t;
  orvex::records::decode(trailer, VymtTrailer::kSize, &t);
  const bool expected = std::memcmp(trailer, "VYMT", 4) == 0 && t.version == 2 && t.header_bytes == 88 &&
                        t.carrier_width_bytes == 3840 && t.image_height == 1024 && t.camera_count == 4 &&
                        t.metadata_bytes == 2560 && t.crc == orvex::records::vymt_trailer_crc(trailer);

  const uint64_t invalid_before = vyre_carrier_invalid_metadata_count();
  uint8_t metadata[88];
  std::memset(metadata, 0xA5, sizeof metadata);
  const bool valid = vyre_carrier_check_metadata(trailer, metadata);
  FUZZ_CHECK(valid == expected);
  FUZZ_CHECK(vyre_carrier_invalid_metadata_count() == invalid_before + (valid ? 0 : 1));
  if (!valid) {
    for (uint8_t b : metadata) FUZZ_CHECK(b == 0);
    return 0;
  }
  FUZZ_CHECK(std::memcmp(metadata, trailer, sizeof metadata) == 0);
  uint8_t again[VymtTrailer::kSize];
  orvex::records::encode(t, again);
  FUZZ_CHECK(std::memcmp(again, trailer, sizeof again) == 0);

  const orvex::records::VideoMetaRecord meta = orvex::records::video_meta_from_carrier(metadata, true, 4, 77);
  uint8_t encoded[orvex::records::VideoMetaRecord::kSize];
  orvex::records::encode(meta, encoded);
  orvex::records::VideoMetaRecord back;
  orvex::records::decode(encoded, sizeof encoded, &back);
  FUZZ_CHECK(back.frame_id == 77 && back.metadata_valid == 1 && back.camera_count == 4);
  FUZZ_CHECK(back.metadata_crc32 == t.crc);
  FUZZ_CHECK(back.carrier_frame == t.frame_counter);
  FUZZ_CHECK(back.trigger_time_ns == t.trigger_time_ns);
  for (unsigned c = 0; c < 4; ++c) {
    FUZZ_CHECK(back.exposure_us[c] == t.exposure_us[c]);
    FUZZ_CHECK(back.analog_gain[c] == t.analog_gain_x1024[c]);
    FUZZ_CHECK(back.digital_gain[c] == t.digital_gain_x1024[c]);
  }
  return 0;
}
