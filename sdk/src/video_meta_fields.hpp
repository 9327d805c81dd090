// The SDK carries a set's video metadata through several records: the wire
// record, the parsed VideoMeta, the flat frame-set record and the C++
// FrameSet. They name its fields alike; this copies those fields. Whether
// the metadata is valid and the id of its frame each caller sets, as the
// records give them different types or names.
#pragma once

#include <cstddef>

namespace orvex::detail {

template <class To, class From>
void copy_video_meta_fields(To &to, const From &from) {
  to.camera_count = from.camera_count;
  to.carrier_frame = from.carrier_frame;
  to.carrier_width = from.carrier_width;
  to.carrier_height = from.carrier_height;
  to.metadata_bytes = from.metadata_bytes;
  to.trigger_time_ns = from.trigger_time_ns;
  for (size_t i = 0; i < 4; ++i) {
    to.exposure_us[i] = from.exposure_us[i];
    to.analog_gain[i] = from.analog_gain[i];
    to.digital_gain[i] = from.digital_gain[i];
  }
  to.metadata_crc32 = from.metadata_crc32;
}

}  // namespace orvex::detail
