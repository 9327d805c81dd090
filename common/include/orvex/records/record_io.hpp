// The two byte cursors every shared record is written and read with. Each
// record's layout is one function that walks its fields in wire order; run
// with RecordWriter it encodes, with RecordReader it decodes, so the writer
// and the reader of a record cannot drift apart. Neither can fail: the
// writer's buffer has the record's size, and the reader leaves a field it
// cannot find whole (a shorter, older form) as it was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvex/common/le.hpp"

namespace orvex::records {

class RecordWriter {
 public:
  // Zeroes the record's `size` bytes first: reserved bytes are always zero.
  RecordWriter(uint8_t *out, size_t size) : out_(out) { std::memset(out, 0, size); }
  void u8(size_t at, uint8_t v) { out_[at] = v; }
  void u16(size_t at, uint16_t v) { le::store16(out_ + at, v); }
  void u32(size_t at, uint32_t v) { le::store32(out_ + at, v); }
  void u64(size_t at, uint64_t v) { le::store64(out_ + at, v); }
  void i32(size_t at, int32_t v) { le::store32(out_ + at, static_cast<uint32_t>(v)); }
  void i64(size_t at, int64_t v) { le::store64(out_ + at, static_cast<uint64_t>(v)); }
  template <size_t N>
  void text(size_t at, const std::array<char, N> &v) {
    std::memcpy(out_ + at, v.data(), N);
  }

 private:
  uint8_t *out_;
};

class RecordReader {
 public:
  RecordReader(const uint8_t *in, size_t length) : in_(in), length_(length) {}
  void u8(size_t at, uint8_t &v) const {
    if (has(at, 1)) v = in_[at];
  }
  void u16(size_t at, uint16_t &v) const {
    if (has(at, 2)) v = le::load16(in_ + at);
  }
  void u32(size_t at, uint32_t &v) const {
    if (has(at, 4)) v = le::load32(in_ + at);
  }
  void u64(size_t at, uint64_t &v) const {
    if (has(at, 8)) v = le::load64(in_ + at);
  }
  void i32(size_t at, int32_t &v) const {
    if (has(at, 4)) v = static_cast<int32_t>(le::load32(in_ + at));
  }
  void i64(size_t at, int64_t &v) const {
    if (has(at, 8)) v = static_cast<int64_t>(le::load64(in_ + at));
  }
  template <size_t N>
  void text(size_t at, std::array<char, N> &v) const {
    if (has(at, N)) std::memcpy(v.data(), in_ + at, N);
  }

 private:
  bool has(size_t at, size_t width) const { return at <= length_ && length_ - at >= width; }
  const uint8_t *in_;
  size_t length_;
};

// Encodes or decodes a record of fixed size R::kSize with its walk, a
// callable taking the cursor and the record.
template <class R, class Walk>
void write_record(const R &r, uint8_t *out, Walk walk) {
  RecordWriter w(out, R::kSize);
  walk(w, r);
}
template <class R, class Walk>
void read_record(const uint8_t *in, size_t length, R *out, Walk walk) {
  RecordReader rd(in, length);
  walk(rd, *out);
}

// The text of a fixed-width field up to its first zero byte (all N bytes
// when there is none).
template <size_t N>
size_t text_length(const std::array<char, N> &v) {
  const void *zero = std::memchr(v.data(), 0, N);
  return zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - v.data()) : N;
}

}  // namespace orvex::records
