// Layout of the IMU sample event: one walk serves both directions.
#include "orvex/records/imu_sample.hpp"

#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Converts one IMU sample between struct and bytes, using the same walk under a RecordWriter or a
// RecordReader. The layout has no gaps: the last field starts at 40 and ends at byte 44.
template <class Io, class R>
void walk(Io &io, R &r) {
  io.u8(0, r.sensor_id);
  io.u8(1, r.version);
  io.u16(2, r.flags);
  io.u32(4, r.sample_id);
  io.u64(8, r.timestamp_us);
  // Three signed axes of four bytes each take bytes 16 to 27, so the gyro loop starts at 28.
  for (size_t i = 0; i < 3; ++i) io.i32(16 + 4 * i, r.accel_mg[i]);
  for (size_t i = 0; i < 3; ++i) io.i32(28 + 4 * i, r.gyro_mdps[i]);
  io.i32(40, r.temperature_milli_c);
}

}  // namespace

void encode(const ImuSample &r, uint8_t out[ImuSample::kSize]) {
  RecordWriter w(out, ImuSample::kSize);
  walk(w, r);
}

void decode(const uint8_t *in, size_t length, ImuSample *out) {
  RecordReader rd(in, length);
  walk(rd, *out);
}

}  // namespace orvex::records
