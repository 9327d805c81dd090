// Layouts of the exposure replies: one walk per record serves both directions.
#include "orvex/records/exposure.hpp"

#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Gives the two exposure replies their byte layouts, one generic lambda for each. The encode and
// decode of a record pass the same lambda to write_record and read_record, so the two directions
// cannot disagree on an offset.
constexpr auto walk = [](auto &io, auto &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u32(4, r.field_mask);
  io.u8(8, r.automatic_mask);
  io.u8(9, r.target_brightness);
  io.u16(10, r.unified_automatic);
  // The bound of 4 is part of the layout: exposures fill bytes 12 to 27 and gains 28 to 43. Index
  // 3, for example, lands at 24 and 40. A fifth exposure would overwrite the first gain.
  for (size_t i = 0; i < 4; ++i) io.u32(12 + 4 * i, r.exposure_us[i]);
  for (size_t i = 0; i < 4; ++i) io.u32(28 + 4 * i, r.gain_x1024[i]);
};

constexpr auto walk_limits = [](auto &io, auto &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u32(4, r.field_mask);
  io.u32(8, r.min_exposure_us);
  io.u32(12, r.max_exposure_us);
  io.u32(16, r.effective_max_exposure_us);
  io.u32(20, r.min_gain_x1024);
  io.u32(24, r.max_gain_x1024);
};

}  // namespace

void encode(const ExposureResponse &r, uint8_t out[ExposureResponse::kSize]) {
  write_record(r, out, walk);
}

void decode(const uint8_t *in, size_t length, ExposureResponse *out) {
  read_record(in, length, out, walk);
}

void encode(const ExposureLimitsResponse &r, uint8_t out[ExposureLimitsResponse::kSize]) {
  write_record(r, out, walk_limits);
}

void decode(const uint8_t *in, size_t length, ExposureLimitsResponse *out) {
  read_record(in, length, out, walk_limits);
}

}  // namespace orvex::records
