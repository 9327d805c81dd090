// The header of an OVG1 item (a RAW12 frame coded losslessly in blocks of
// 256 samples): 64 bytes in version 1, 80 in version 2 (trigger tag at 64,
// reserved words at 68 and 72, header CRC of bytes 0..75 at 76). Written by
// the agent's lane encoders, read by the agent's thumbnail checks and by the
// web programs' decoders. Fields are raw values in wire order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvex/records/raw12_item_head.hpp"

namespace orvex::records {

// Its raw_crc (at 20) is of the frame as 16-bit samples.
struct Ovg1Header : Raw12ItemHead<'G', 64> {
  static constexpr size_t kSizeV2 = 80;
  static constexpr size_t kCrcOffsetV2 = 76;
  static constexpr uint32_t kBlockSamples = 256;
  static constexpr uint32_t kBlocks = 61440;
  static constexpr uint32_t kPlainBlockBytes = 385;
  static constexpr uint32_t kMaxItemBytes = kSizeV2 + kBlocks * kPlainBlockBytes;

  uint32_t payload_crc = 0;                // 48
  uint32_t block_samples = kBlockSamples;  // 52
  uint32_t payload_bytes = 0;              // 56
  uint32_t reserved60 = 0;                 // 60
  uint32_t trigger_tag = 0;                // 64: version 2
  uint32_t reserved68 = 0;                 // 68: version 2
  uint32_t reserved72 = 0;                 // 72: version 2
  uint32_t header_crc = 0;                 // 76: version 2

  size_t size() const { return version == 2 ? kSizeV2 : kSizeV1; }
  friend bool operator==(const Ovg1Header &, const Ovg1Header &) = default;
};
static_assert(Ovg1Header::kMaxItemBytes == 23654480);
// Writes r.size() bytes; version 2 gets its header CRC computed (the field
// is ignored).
void encode(const Ovg1Header &r, uint8_t *out);
// Reads the 64-byte part and, when `version` is 2 and `length` reaches 80,
// the version-2 words.
void decode(const uint8_t *in, size_t length, Ovg1Header *out);
uint32_t ovg1_header_crc(const uint8_t in[Ovg1Header::kSizeV2]);

}  // namespace orvex::records
