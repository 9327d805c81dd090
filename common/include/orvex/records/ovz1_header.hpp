// The header of an OVZ1 item (a packed12 RAW12 frame compressed as one zstd
// frame): 48 bytes in version 1, 64 in version 2 (trigger tag at 48,
// reserved bytes 52..59, header CRC of bytes 0..59 at 60). Written by the
// agent's lane encoders when no GPU is asked for, read by the web programs.
// Fields are raw values in wire order; each side keeps its own checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvex/records/raw12_item_head.hpp"

namespace orvex::records {

// Its raw_crc (at 20) is of the packed12 bytes before compression.
struct Ovz1Header : Raw12ItemHead<'Z', 48> {
  static constexpr size_t kSizeV2 = 64;
  static constexpr size_t kCrcOffsetV2 = 60;

  uint32_t trigger_tag = 0;  // 48: version 2
  uint64_t reserved52 = 0;   // 52: version 2
  uint32_t header_crc = 0;   // 60: version 2

  size_t size() const { return version == 2 ? kSizeV2 : kSizeV1; }
  friend bool operator==(const Ovz1Header &, const Ovz1Header &) = default;
};
// Writes r.size() bytes; version 2 gets its header CRC computed (the field
// is ignored).
void encode(const Ovz1Header &r, uint8_t *out);
// Reads the 48-byte part and, when `version` is 2 and `length` reaches 64,
// the version-2 words.
void decode(const uint8_t *in, size_t length, Ovz1Header *out);
uint32_t ovz1_header_crc(const uint8_t in[Ovz1Header::kSizeV2]);

}  // namespace orvex::records
