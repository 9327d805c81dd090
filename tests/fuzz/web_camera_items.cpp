// The host's readers of camera items from the device: the profile JPEG check
// (its OVJ1 header and marker walk) and the reassembly of items from
// VIDEO_CHUNK frames.
//
// Input: a selector byte. 0: the rest is a profile JPEG item. 2: the rest is
// the payload of an OVG1 container whose header and payload CRC are right,
// decoded in full and as the sampled preview. 1 (any other): chunks, each
// a 12-byte description (camera, kind, flags, length, offset, total as u8,
// u8, u8, u8 and two u32, the offset and total taken modulo 4096) and its
// bytes. Invariants: the JPEG check refuses only with HttpError 503 and an
// accepted item says 1280x1024, camera 0..3, timing mode 1, source index 0;
// the assembler refuses only with std::runtime_error, and a finished item has
// exactly its total of bytes, all of them from its chunks in order; the
// RAW12 decoders refuse with their own exception types only.
#include <stdexcept>
#include <vector>

#include "capture_control/camera_items.hpp"
#include "capture_control/profile_image_assembler.hpp"
#include "capture_control/thumbnails.hpp"
#include "orvex/common/crc.hpp"
#include "orvex/records/ovg1_header.hpp"
#include "fuzz_check.h"
#include "server/http_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0) {
    try {
      const orvex::capture::Raw12Image m = orvexk7m::decodeProfileJpeg(data + 1, size - 1);
      FUZZ_CHECK(m.width == 1280 && m.height == 1024 && m.camera <= 3 && m.timing_mode == 1 &&
                 m.source_index == 0 && m.pixels.empty());
    } catch (const orvex_web::web::HttpError &e) {
      FUZZ_CHECK(e.status() == 503);
    }
    return 0;
  }
  if (data[0] == 2) {
    orvex::records::Ovg1Header h;
    h.timing = 3;
    h.payload_bytes = static_cast<uint32_t>(size - 1);
    h.payload_crc = orvex::crc32(data + 1, size - 1);
    std::vector<uint8_t> c(64);
    orvex::records::encode(h, c.data());
    c.insert(c.end(), data + 1, data + size);
    try {
      orvex::capture::decodeRaw12Rice(c);
      FUZZ_CHECK(size - 1 >= 61440u * 5);  // a frame's blocks take at least five bytes each
    } catch (const orvex_web::web::HttpError &) {
      FUZZ_CHECK(false);
    } catch (const std::runtime_error &) {
    }
    try {
      const orvexk7m::RawPreview p = orvexk7m::decodePreview(c);
      FUZZ_CHECK(p.bitmap.size() == orvexk7m::kPreviewBitmapBytes);
    } catch (const orvex_web::web::HttpError &e) {
      FUZZ_CHECK(e.status() == 503);
    }
    return 0;
  }
  orvex_fuzz::Cursor in(data + 1, size - 1);
  orvex::capture::ProfileImageAssembler assembler;
  std::vector<uint8_t> expect[4];
  while (in.left() >= 12) {
    orvex::VideoChunkView c;
    c.camera = in.byte();
    c.kind = in.byte();
    c.flags = in.byte();
    const uint32_t length = in.byte();
    c.offset = in.u32() % 4096;
    c.total_size = in.u32() % 4096;
    c.width = c.kind == 2 ? 1280 : 5120;
    c.height = c.kind == 2 ? 1024 : 3072;
    c.frame_id = 1;
    const uint8_t *chunk = nullptr;
    c.length = static_cast<uint32_t>(in.take(length, &chunk));
    c.data = chunk;
    c.data_size = c.length;
    const std::vector<uint8_t> bytes(chunk, chunk + c.length);
    try {
      const auto item = assembler.ingest(c);
      std::vector<uint8_t> &e = expect[c.camera];
      if ((c.flags & 1) != 0) e.clear();
      e.insert(e.end(), bytes.begin(), bytes.end());
      if (item) {
        FUZZ_CHECK(item->bytes.size() == c.total_size && item->bytes == e);
        e.clear();
      }
    } catch (const std::runtime_error &) {
      if (c.camera < 4) expect[c.camera].clear();
    }
  }
  return 0;
}
