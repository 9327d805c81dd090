// Layout of the GNSS timing status: one walk serves both directions.
#include "orvex/records/gnss_timing_status.hpp"

#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Carries the GNSS timing status to and from bytes through one generic lambda, which encode gives
// to write_record and decode to read_record. Values pass through unscaled and unchecked by the
// walk, so ranges and units are the caller's concern.
constexpr auto walk = [](auto &io, auto &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u32(4, r.flags);
  io.u64(8, r.nmea_age_us);
  io.u64(16, r.last_pps_utc_us);
  io.u32(24, r.pps_qualifier);
  io.u32(28, r.pps_qualifier_threshold);
  // The offset is read as signed, while the largest absolute offset next to it is unsigned.
  io.i64(32, r.refclock_offset_ns);
  io.u64(40, r.refclock_max_abs_offset_ns);
  io.u32(48, r.refclock_sample_count);
  io.u32(52, r.reception_age_ms);
  io.u32(56, r.pdop);
  io.u32(60, r.hdop);
  io.u32(64, r.vdop);
  io.u16(68, r.satellites);
  io.u8(70, r.fix_quality);
  io.u8(71, r.fix_mode);
  io.u32(72, r.reception_updates);
  io.i32(76, r.latitude_e7);
  io.i32(80, r.longitude_e7);
  io.i32(84, r.altitude_mm);
  io.i32(88, r.geoid_separation_mm);
  io.u32(92, r.utc_time_of_day_ms);
  // These two counters sit behind the position fields, apart from the other refclock values;
  // moving them up would shift the offsets in between.
  io.u32(96, r.refclock_out_of_target);
  io.u32(100, r.refclock_consecutive_out_of_target);
};

}  // namespace

void encode(const GnssTimingStatus &r, uint8_t out[GnssTimingStatus::kSize]) {
  write_record(r, out, walk);
}

void decode(const uint8_t *in, size_t length, GnssTimingStatus *out) {
  read_record(in, length, out, walk);
}

}  // namespace orvex::records
