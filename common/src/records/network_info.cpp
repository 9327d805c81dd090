// NETWORK_INFO_RESPONSE: one walk of its fields serves both directions.
#include "orvex/records/network_info.hpp"

#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Converts the network information reply between struct and bytes through one walk for both
// directions. Two 16-bit numbers lead, and the texts follow back to back, so widening one means
// moving those behind it.
template <class Io, class R>
void walk(Io &io, R &r) {
  io.u16(0, r.flags);
  io.u16(2, r.interface_count);
  io.text(4, r.hostname);
  io.text(68, r.interface);
  io.text(84, r.ipv4);
  io.text(100, r.netmask);
  io.text(116, r.gateway);
  io.text(132, r.mac);
  io.text(150, r.dns);
  io.text(214, r.interfaces);
}

// Requires the last text's 512 bytes to end exactly at the record size, 726.
static_assert(214 + 512 == NetworkInfoReply::kSize);

}  // namespace

void encode(const NetworkInfoReply &r, uint8_t out[NetworkInfoReply::kSize]) {
  RecordWriter w(out, NetworkInfoReply::kSize);
  walk(w, r);
}

void decode(const uint8_t *in, size_t length, NetworkInfoReply *out) {
  RecordReader rd(in, length);
  walk(rd, *out);
}

}  // namespace orvex::records
