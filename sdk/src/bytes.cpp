/*
 * Moves little-endian integers and fixed-width text in and out of byte vectors, and builds frame
 * headers. Integer reads pass one shared bounds test before they touch memory and throw when the
 * buffer is short. The append functions only add at the end, so a payload is built by calling them
 * in wire order.
 */
#include "orvex/detail/bytes.hpp"

#include <cstring>
#include <stdexcept>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "orvex/common/value_sets.hpp"

namespace orvex::detail {

namespace {

// True when `width` bytes starting at `offset` lie inside the array; written
// so that a huge offset cannot overflow the sum.
bool fits(const Bytes &bytes, size_t offset, size_t width) {
  // The first test keeps the subtraction from wrapping. With 10 bytes, offset 8 and width 4, 10 -
  // 8 = 2 is less than 4, so the read is refused.
  return offset <= bytes.size() && bytes.size() - offset >= width;
}

}  // namespace

uint16_t readLe16(const Bytes &bytes, size_t offset) {
  if (!fits(bytes, offset, 2)) throw std::runtime_error("short u16");
  return le::load16(bytes.data() + offset);
}

uint32_t readLe32(const Bytes &bytes, size_t offset) {
  if (!fits(bytes, offset, 4)) throw std::runtime_error("short u32");
  return le::load32(bytes.data() + offset);
}

uint64_t readLe64(const Bytes &bytes, size_t offset) {
  if (!fits(bytes, offset, 8)) throw std::runtime_error("short u64");
  return le::load64(bytes.data() + offset);
}

void appendLe16(Bytes *bytes, uint16_t value) {
  uint8_t b[2];
  le::store16(b, value);
  bytes->insert(bytes->end(), b, b + 2);
}

void appendLe32(Bytes *bytes, uint32_t value) {
  uint8_t b[4];
  le::store32(b, value);
  bytes->insert(bytes->end(), b, b + 4);
}

void appendLe64(Bytes *bytes, uint64_t value) {
  uint8_t b[8];
  le::store64(b, value);
  bytes->insert(bytes->end(), b, b + 8);
}

std::string fixedString(const Bytes &bytes, size_t offset, size_t width) {
  // Unlike the integer reads, a field beyond the end yields empty text, and a field cut off by the
  // end is read as far as it goes.
  if (offset >= bytes.size()) return {};
  const size_t avail = bytes.size() - offset;
  const size_t limit = width < avail ? width : avail;
  const auto *start = reinterpret_cast<const char *>(bytes.data() + offset);
  // The text stops at the first zero byte; a field with none is taken up to the limit, so it needs
  // no terminator.
  const void *zero = std::memchr(start, 0, limit);
  const size_t len = zero ? static_cast<size_t>(static_cast<const char *>(zero) - start) : limit;
  return std::string(start, len);
}

void appendFixedString(Bytes *bytes, std::string_view text, size_t width) {
  // Text of exactly `width` bytes is refused too, so at least one zero follows it: width 32 takes
  // up to 31 bytes.
  if (text.size() >= width) throw std::invalid_argument("fixed string is too long");
  bytes->insert(bytes->end(), text.begin(), text.end());
  bytes->insert(bytes->end(), width - text.size(), uint8_t{0});
}

bool cameraFpsSupported(int64_t rate) { return values::camera_fps_supported(rate); }

uint32_t crc32Bytes(const void *data, size_t length) { return crc32(data, length); }

std::array<uint8_t, wire::kHeaderSize> makeHeader(FrameType type, uint32_t sequence,
                                                  uint32_t length) {
  std::array<uint8_t, wire::kHeaderSize> h{};
  wire::encode_header(h.data(), wire::Header{wire_type(type), 0, sequence, length});
  return h;
}

}  // namespace orvex::detail
