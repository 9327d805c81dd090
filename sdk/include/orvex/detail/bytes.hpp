// Byte helpers shared by every payload builder and parser of the SDK:
// bounded little-endian reads, little-endian appends, fixed-width text
// fields, the frame header and the CRC-32 used across the system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/wire.hpp"

namespace orvex::detail {

using Bytes = std::vector<uint8_t>;

// Little-endian reads that throw std::runtime_error "short u16", "short u32"
// or "short u64" when the array ends before offset + width.
uint16_t readLe16(const Bytes &bytes, size_t offset);
uint32_t readLe32(const Bytes &bytes, size_t offset);
uint64_t readLe64(const Bytes &bytes, size_t offset);

// Append the value little-endian.
void appendLe16(Bytes *bytes, uint16_t value);
void appendLe32(Bytes *bytes, uint32_t value);
void appendLe64(Bytes *bytes, uint64_t value);

// The text of a fixed-width field: the bytes from `offset` up to the first
// zero byte, at most `width` of them and never past the end of the array.
// An offset at or beyond the end gives the empty text.
std::string fixedString(const Bytes &bytes, size_t offset, size_t width);

// Appends `text` and zero bytes up to exactly `width` bytes. The text must be
// shorter than `width` so that the field always holds a terminator; otherwise
// std::invalid_argument "fixed string is too long".
void appendFixedString(Bytes *bytes, std::string_view text, size_t width);

// Camera frame rates the agent accepts: 1..30.
bool cameraFpsSupported(int64_t rate);

// CRC-32 IEEE 802.3 (reflected 0xEDB88320, initial and final xor 0xFFFFFFFF).
uint32_t crc32Bytes(const void *data, size_t length);
inline uint32_t crc32Bytes(const Bytes &bytes) { return crc32Bytes(bytes.data(), bytes.size()); }

// The 18 header bytes of one frame: magic, version 1, type, flags 0, sequence,
// payload length.
std::array<uint8_t, wire::kHeaderSize> makeHeader(FrameType type, uint32_t sequence,
                                                  uint32_t length);

}  // namespace orvex::detail
