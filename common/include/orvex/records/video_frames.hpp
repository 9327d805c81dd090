// The two video stream records: VIDEO_META (140), the 84-byte description
// of one RAW8 frame set sent before its images, and the 36-byte header that
// begins every VIDEO_CHUNK (139) payload, the image bytes following it.
// Written by the agent's video delivery, read by the SDK's frame-set
// assembler. Fields are raw values in wire order; each side keeps its checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct VideoMetaRecord {
  static constexpr size_t kSize = 84;

  uint8_t metadata_valid = 0;                  // 0
  uint8_t camera_count = 0;                    // 1
  uint16_t reserved = 0;                       // 2
  uint32_t frame_id = 0;                       // 4: the id of the set's chunks
  uint32_t carrier_frame = 0;                  // 8: carrier metadata [8]
  uint32_t carrier_width = 0;                  // 12: [12]
  uint32_t carrier_height = 0;                 // 16: [16]
  uint32_t metadata_bytes = 0;                 // 20: [24]
  uint64_t trigger_time_ns = 0;                // 24: [28], Sensor Board nanoseconds
  std::array<uint32_t, 4> exposure_us{};       // 32: [36]
  std::array<uint32_t, 4> analog_gain{};       // 48: [52], x1024
  std::array<uint32_t, 4> digital_gain{};      // 64: [68], x1024
  uint32_t metadata_crc32 = 0;                 // 80: [84]

  friend bool operator==(const VideoMetaRecord &, const VideoMetaRecord &) = default;
};

struct VideoChunkHeader {
  static constexpr size_t kSize = 36;
  static constexpr uint16_t kFirst = 1;
  static constexpr uint16_t kLast = 2;
  static constexpr uint16_t kProfile = 4;
  // Largest image bytes per chunk: RAW8 frame sets and profile items.
  static constexpr uint32_t kRaw8Data = 65536;
  static constexpr uint32_t kProfileData = 245660;

  uint8_t camera = 0;        // 0
  uint8_t kind = 0;          // 1: 2 JPEG, 3 zstd RAW12, 4 GPU RAW12, 5 thumbnail
  uint16_t flags = 0;        // 2: kFirst, kLast, kProfile
  uint32_t width = 0;        // 4
  uint32_t height = 0;       // 8
  uint32_t frame_id = 0;     // 12
  uint32_t total_size = 0;   // 16: bytes of the whole image
  uint32_t offset = 0;       // 20: of this chunk's bytes in the image
  uint32_t length = 0;       // 24: bytes following the header
  uint64_t capture_us = 0;   // 28

  friend bool operator==(const VideoChunkHeader &, const VideoChunkHeader &) = default;
};

void encode(const VideoMetaRecord &r, uint8_t out[VideoMetaRecord::kSize]);
void decode(const uint8_t *in, size_t length, VideoMetaRecord *out);
void encode(const VideoChunkHeader &r, uint8_t out[VideoChunkHeader::kSize]);
void decode(const uint8_t *in, size_t length, VideoChunkHeader *out);

// VIDEO_META's fields from the 88-byte carrier metadata header (VYMT): the
// metadata fields are copied from their header offsets as they are.
VideoMetaRecord video_meta_from_carrier(const uint8_t carrier[88], bool valid, uint8_t cameras,
                                        uint32_t frame_id);

}  // namespace orvex::records
