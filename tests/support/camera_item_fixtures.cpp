/*
 * Builds camera frames and the byte layouts that carry them, so that tests can feed known items to
 * a decoder. scene() makes samples, payload() codes them in blocks of 256 and container() puts a
 * header in front; envelope() wraps a thumbnail, optionally with such a container behind it.
 * jpeg1280() and ovj1() make the JPEG items. Headers are 64 bytes with little-endian fields and
 * hold checksums of finished bytes, so a later change needs reseal() or resealEnvelope().
 */
#include "support/camera_item_fixtures.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace orvex::test::items {
namespace {

// One vector after another. Copying into space made first keeps an
// optimised build from warning falsely about the vector's own insert
// (-Warray-bounds).
void append(Bytes &to, const uint8_t *from, size_t n) {
  if (n == 0) return;
  const size_t at = to.size();
  to.resize(at + n);
  std::memcpy(to.data() + at, from, n);
}

// Bits least significant first into consecutive bytes.
struct Bits {
  Bytes out;
  uint64_t acc = 0;   // pending bits, least significant first
  uint32_t held = 0;  // how many
  void put(uint32_t v, uint32_t n) {
    // The mask keeps the low n bits, all of them at n = 32. Fewer than 8 bits are pending on
    // entry, so at most 39 are held and acc cannot overflow.
    acc |= static_cast<uint64_t>(v & ((n < 32 ? (1u << n) : 0u) - 1u)) << held;
    held += n;
    while (held >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      held -= 8;
    }
  }
  // The last partial byte, zero-padded.
  Bytes &done() {
    if (held) out.push_back(static_cast<uint8_t>(acc));
    acc = 0;
    held = 0;
    return out;
  }
};

uint32_t zigzag(uint16_t cur, uint16_t back2) {
  // The difference wraps modulo 4096, so its code fits 12 bits: cur 10 after 12 gives -2 and codes
  // as 3, cur 5 after 4090 gives 11 and codes as 22.
  const int d = (static_cast<int>(cur) - back2 + 4096) % 4096;  // 0..4095
  const int signed_d = d < 2048 ? d : d - 4096;
  return signed_d >= 0 ? static_cast<uint32_t>(2 * signed_d) : static_cast<uint32_t>(-2 * signed_d - 1);
}

}  // namespace

uint32_t crc(const uint8_t *p, size_t n) {
  // The reflected 0xEDB88320 polynomial a byte at a time; the table is the
  // bitwise step applied to every byte value.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
      t[b] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = (c >> 8) ^ table[(c ^ p[i]) & 0xFF];
  return ~c;
}

Bytes block(const uint16_t *s, int mode) {
  Bytes b;
  if (mode < 0) {
    uint32_t any = 0;
    // ORing the residuals gives the bit width of the largest: 3 and 4 make 7, width 3.
    for (int i = 2; i < 256; ++i) any |= zigzag(s[i], s[i - 2]);
    mode = static_cast<int>(std::bit_width(any));
    if (mode > 11) mode = 12;
  }
  b.push_back(static_cast<uint8_t>(mode));
  if (mode == 12) {
    Bits bits;
    for (int i = 0; i < 256; ++i) bits.put(s[i], 12);
    const Bytes &out = bits.done();
    b.insert(b.end(), out.begin(), out.end());
    return b;
  }
  Bits bits;
  const bool rice = mode >= 32;
  const uint32_t k = rice ? static_cast<uint32_t>(mode - 32) : 0;
  for (int i = 2; i < 256; ++i) {
    const uint32_t q = zigzag(s[i], s[i - 2]);
    if (!rice) {
      if (q >> mode) throw std::logic_error("fixture: residual wider than the block's mode");
      bits.put(q, static_cast<uint32_t>(mode));
    } else {
      // Unary quotient, a 1 bit, then the low k bits: q = 37 with k = 3 gives four zeros, the 1,
      // and 5 in three bits. Zeros go out in runs of at most 24 because put() takes no more than
      // 32 bits.
      for (uint32_t z = q >> k; z > 0;) {
        const uint32_t n = std::min<uint32_t>(z, 24);
        bits.put(0, n);
        z -= n;
      }
      bits.put(1, 1);
      bits.put(q & ((1u << k) - 1), k);
    }
  }
  bits.done();
  // Only Rice blocks carry a byte count; a fixed width implies its own length.
  if (rice) {
    b.push_back(static_cast<uint8_t>(bits.out.size()));
    b.push_back(static_cast<uint8_t>(bits.out.size() >> 8));
  }
  b.push_back(static_cast<uint8_t>(s[0]));
  b.push_back(static_cast<uint8_t>(s[0] >> 8));
  b.push_back(static_cast<uint8_t>(s[1]));
  b.push_back(static_cast<uint8_t>(s[1] >> 8));
  b.insert(b.end(), bits.out.begin(), bits.out.end());
  return b;
}

Bytes payload(const std::vector<uint16_t> &samples, const ModeChoice &choose) {
  Bytes p;
  p.reserve(samples.size() * 3 / 2);
  // Samples beyond the last full 256 are dropped. The limit of 385 is the size of a plain block: 1
  // mode byte and 256 * 12 / 8 = 384 bytes.
  for (size_t b = 0; b < samples.size() / 256; ++b) {
    Bytes one = block(samples.data() + b * 256, choose(b, samples.data() + b * 256));
    // A Rice choice that would not fit a block falls back to fixed width.
    if (one.size() > 385) one = block(samples.data() + b * 256, -1);
    p.insert(p.end(), one.begin(), one.end());
  }
  return p;
}

Bytes container(const std::vector<uint16_t> &samples, const Bytes &body, const Ovg1Meta &m) {
  Bytes c(64, 0);
  std::memcpy(c.data(), "OVG1", 4);
  c[4] = 1;
  c[5] = 64;
  c[6] = 12;
  c[7] = m.source_index;
  put32(c, 8, kW);
  put32(c, 12, kH);
  put32(c, 16, 0x1680000);
  Bytes le(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) put16(le, 2 * i, samples[i]);
  // Covers the samples as 16-bit little-endian values, not the coded body, so a decoder's output
  // can be checked apart from the body checksum at 48.
  put32(c, 20, crc(le));
  put32(c, 24, m.frame_id);
  put32(c, 28, m.exposure_us);
  put32(c, 32, m.gain_x1024);
  c[36] = 2;
  c[37] = m.camera;
  c[38] = m.timing;
  put64(c, 40, m.timestamp_us);
  put32(c, 48, crc(body));
  put32(c, 52, 256);
  put32(c, 56, static_cast<uint32_t>(body.size()));
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

// Also rewrites the length at 56. The sample checksum at 20 keeps its old value, and the container
// must hold at least its 64-byte header.
void reseal(Bytes &c) {
  put32(c, 56, static_cast<uint32_t>(c.size() - 64));
  put32(c, 48, crc(c.data() + 64, c.size() - 64));
}

std::vector<uint16_t> scene(uint32_t seed) {
  std::vector<uint16_t> f(kSamples);
  for (size_t i = 0; i < f.size(); ++i) {
    const size_t y = i / kW, x = i % kW;
    uint32_t h = (static_cast<uint32_t>(i) + seed * 7919u) * 2654435761u;
    h ^= h >> 15;
    int v = static_cast<int>(300 + (x / 3 + y / 2 + seed) % 2600) + static_cast<int>(h % 9) - 4;
    if ((x / 640 + y / 384 + seed) % 9 == 0) v = 4095;
    if ((x / 640 + y / 384 + seed) % 11 == 0) v = 40 + static_cast<int>(h % 5);
    f[i] = static_cast<uint16_t>(std::clamp(v, 0, 4095));
  }
  return f;
}

// Two samples fill three bytes: 0xABC and 0x123 become AB 12 3C. The sample count has to be even.
Bytes pack(const std::vector<uint16_t> &s) {
  Bytes p(s.size() / 2 * 3);
  for (size_t i = 0, o = 0; i < s.size(); i += 2, o += 3) {
    p[o] = static_cast<uint8_t>(s[i] >> 4);
    p[o + 1] = static_cast<uint8_t>(s[i + 1] >> 4);
    p[o + 2] = static_cast<uint8_t>((s[i + 1] & 15) << 4 | (s[i] & 15));
  }
  return p;
}

Bytes thumbnail(const std::vector<uint16_t> &s) {
  Bytes t(640 * 384);
  for (size_t y = 0; y < 384; ++y)
    for (size_t x = 0; x < 640; ++x) {
      const size_t a = 8 * y * kW + 8 * x, b = a + kW;
      // Four 12-bit values sum to at most 16380; the shift by 6 divides by 4 for the mean and by
      // 16 for 8 bits, giving at most 255.
      t[y * 640 + x] = static_cast<uint8_t>((s[a] + s[a + 1] + s[b] + s[b + 1]) >> 6);
    }
  return t;
}

Bytes envelope(const Bytes &thumb, const Bytes &original, const Ovg1Meta &m) {
  Bytes e(64, 0);
  std::memcpy(e.data(), "OTN1", 4);
  e[4] = 1;
  e[5] = 64;
  e[6] = 8;
  e[7] = m.source_index;
  put32(e, 8, 640);
  put32(e, 12, 384);
  put32(e, 16, 0x3C000);
  put32(e, 20, crc(thumb));
  put32(e, 24, m.frame_id);
  put32(e, 28, m.exposure_us);
  put32(e, 32, m.gain_x1024);
  e[36] = 2;
  e[37] = m.camera;
  e[38] = m.timing;
  e[39] = original.empty() ? 0 : 1;
  put64(e, 40, m.timestamp_us);
  put32(e, 48, static_cast<uint32_t>(original.size()));
  put32(e, 52, original.empty() ? 0 : crc(original));
  append(e, thumb.data(), thumb.size());
  append(e, original.data(), original.size());
  // Has to follow the header fields: it covers bytes 0 to 59, which include both body checksums.
  resealEnvelope(e);
  return e;
}

void resealEnvelope(Bytes &e) { put32(e, 60, crc(e.data(), 60)); }

Bytes ovj1(const Bytes &jpeg, uint32_t frame_id, uint8_t camera, uint64_t timestamp_us) {
  Bytes h(64, 0);
  std::memcpy(h.data(), "OVJ1", 4);
  h[4] = 1;
  h[5] = 64;
  put32(h, 8, 1280);
  put32(h, 12, 1024);
  put32(h, 16, frame_id);
  put32(h, 20, 4000);
  put32(h, 24, 1024);
  h[28] = camera;
  h[29] = 1;
  h[30] = 1;
  put64(h, 32, timestamp_us);
  put32(h, 40, crc(jpeg));
  put32(h, 44, static_cast<uint32_t>(jpeg.size()));
  put32(h, 48, crc(h.data(), 48));
  // Start of image, then an APP15 segment whose length 0x0042 = 66 counts its own two bytes and
  // the 64-byte header.
  Bytes item = {0xFF, 0xD8, 0xFF, 0xEF, 0x00, 0x42};
  append(item, h.data(), h.size());
  // Skips the FF D8 already written. The checksum at 40 covers the whole plain JPEG, so a reader
  // must take the segment out again before comparing.
  append(item, jpeg.data() + 2, jpeg.size() - 2);
  return item;
}

Bytes jpeg1280(uint8_t seed) {
  Bytes grey(1280 * 1024);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>((i % 1280) / 5 + (i / 1280) / 4 + seed);
  tjhandle tj = tjInitCompress();
  unsigned char *out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, grey.data(), 1280, 0, 1024, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 80, 0);
  Bytes jpeg;
  // Failed compression leaves the result empty, and out is freed in either case.
  if (rc == 0) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

}  // namespace orvex::test::items
