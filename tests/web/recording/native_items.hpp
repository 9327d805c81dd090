// Camera items of native datasets for the recording tests: OVG1 RAW12
// containers (one flat frame coded once, items differing only in their
// headers) and OVJ1 profile JPEGs with the header segments a validator reads.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "capture_control/camera_items.hpp"
#include "orvex/common/crc.hpp"
#include "orvex/common/raw12_rice.hpp"
#include "orvex/records/ovg1_header.hpp"
#include "orvex/records/ovj1_header.hpp"

namespace orvex::test::native {

using Bytes = std::vector<uint8_t>;

// One flat-ish RAW12 frame, coded once: items differ only in their headers.
struct Raw12Payload {
  Bytes payload;
  uint32_t rawCrc = 0;
  Raw12Payload() {
    std::vector<uint16_t> samples(orvex::rice::kFrameSamples);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(200 + (i / 5120) % 50);  // each block flat: small items
    rawCrc = orvex::crc32(samples.data(), samples.size() * 2);  // little-endian host
    payload.resize(orvex::rice::kMaxFramePayloadBytes);
    size_t length = 0;
    if (orvex::rice::encode_u16(samples.data(), samples.size(), payload.data(), payload.size(), &length) != 0)
      throw std::runtime_error("encode");
    payload.resize(length);
  }
};
inline const Raw12Payload &rawPayload() {
  static const Raw12Payload p;
  return p;
}

inline Bytes ovg1(uint8_t camera, uint32_t frameId, uint64_t timestamp, uint8_t timing) {
  orvex::records::Ovg1Header h;
  h.bayer = camera;
  h.camera = camera;
  h.source = frameId;
  h.timing = timing;
  h.trigger_value = timestamp;
  h.raw_crc = rawPayload().rawCrc;
  h.payload_bytes = static_cast<uint32_t>(rawPayload().payload.size());
  h.payload_crc = orvex::crc32(rawPayload().payload.data(), rawPayload().payload.size());
  Bytes item(64);
  orvex::records::encode(h, item.data());
  item.insert(item.end(), rawPayload().payload.begin(), rawPayload().payload.end());
  return item;
}

// A profile JPEG: the header segments a validator reads, a scan, EOI.
inline Bytes ovj1(uint8_t camera, uint32_t frameId, uint64_t timestamp) {
  const Bytes plain = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0x04, 0x00, 0x05, 0x00, 1, 1, 0x11, 0,
                       0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0, 0x12, 0x34, camera, 0xFF, 0xD9};
  orvex::records::Ovj1Header h;
  h.camera = camera;
  h.source = frameId;
  h.trigger_value = timestamp;
  h.jpeg_crc = orvex::crc32(plain.data(), plain.size());
  h.jpeg_bytes = static_cast<uint32_t>(plain.size());
  Bytes item = {0xFF, 0xD8, 0xFF, 0xEF, 0x00, 66};
  item.resize(6 + 64);
  orvex::records::encode(h, item.data() + 6);
  item.insert(item.end(), plain.begin() + 2, plain.end());
  return item;
}

inline uint32_t le32(const Bytes &b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// One camera item as the capture loops hand it to a recording: the item, its
// checked metadata and the CRC of its bytes. RAW12 on every camera of a R7I
// (`kind` 2), on cameras 1 and 2 of a T3X9 (3), profile JPEGs on the rest.
struct Frame {
  std::shared_ptr<const orvex::capture::ProfileImage> image;
  orvex::capture::Raw12Image meta;
  uint32_t crc = 0;
};

inline Frame frame(int kind, uint8_t camera, uint32_t id, uint64_t timestamp) {
  auto p = std::make_shared<orvex::capture::ProfileImage>();
  const bool raw = kind == 2 || camera == 1 || camera == 2;
  p->camera = camera;
  p->kind = raw ? 4 : 2;
  p->frame_id = id;
  p->timestamp_us = timestamp;
  p->bytes = raw ? ovg1(camera, id, timestamp, 4) : ovj1(camera, id, timestamp);
  Frame f;
  f.meta.camera = camera;
  f.meta.frame_id = id;
  f.meta.timestamp_us = timestamp;
  f.meta.timing_mode = raw ? 4 : 1;
  f.crc = orvex::crc32(p->bytes.data(), p->bytes.size());
  f.image = std::move(p);
  return f;
}

}  // namespace orvex::test::native
