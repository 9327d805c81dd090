// LIDAR_NETWORK_STATUS: one walk of its fields serves both directions.
#include "orvex/records/lidar_network_status.hpp"

#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Converts the lidar network status reply between struct and bytes, with one walk serving both the
// writer and the reader. Numeric fields fill the first 16 bytes and text fields follow at fixed
// offsets.
template <class Io, class R>
void walk(Io &io, R &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u32(4, r.flags);
  io.i32(8, r.error_code);
  io.u32(12, r.generation);
  io.text(16, r.interface);
  io.text(32, r.host_ip);
  io.text(48, r.netmask);
  io.text(64, r.lidar_ip);
  io.text(80, r.message);
}

// Ties the end of the last text, 128 bytes from offset 80, to the record size of 208; a change to
// either number stops the build.
static_assert(80 + 128 == LidarNetworkStatusReply::kSize);

}  // namespace

void encode(const LidarNetworkStatusReply &r, uint8_t out[LidarNetworkStatusReply::kSize]) {
  RecordWriter w(out, LidarNetworkStatusReply::kSize);
  walk(w, r);
}

void decode(const uint8_t *in, size_t length, LidarNetworkStatusReply *out) {
  RecordReader rd(in, length);
  walk(rd, *out);
}

}  // namespace orvex::records
