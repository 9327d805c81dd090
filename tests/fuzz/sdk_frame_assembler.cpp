// The flat client's event intake: VIDEO_CHUNK pieces assembled into frame
// sets with their VIDEO_META, and IMU_SAMPLE records into the IMU queue.
//
// Input: a sequence of records, each a type byte (0 chunk, 1 metadata, 2 IMU
// sample, 3 the passing of time), a 16-bit payload length and the payload.
// Invariants (with ASan and LeakSanitizer watching every buffer): a
// published image is a whole image of the size its chunks announced, at most
// the 8 MiB wire limit; nothing is written outside an image buffer; every
// buffer of an unfinished set is freed when the stream is reset; the queues
// never hold more than their capacity.
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "orvex/common/wire.hpp"
#include "orvex/roziraz.h"
#include "roziraz_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  auto *c = new orvex_roziraz_client;
  c->imu_capacity = 8;
  c->frame_set_capacity = 2;
  c->imu_ring = static_cast<orvex_roziraz_imu_sample *>(calloc(c->imu_capacity, sizeof(orvex_roziraz_imu_sample)));
  c->frame_set_ring =
      static_cast<orvex_roziraz_frame_set *>(calloc(c->frame_set_capacity, sizeof(orvex_roziraz_frame_set)));
  c->streaming = true;

  orvex_fuzz::Cursor in(data, size);
  std::vector<uint8_t> payload;
  while (in.left() >= 3) {
    const uint8_t kind = in.byte() % 4;
    const size_t want = in.byte() | static_cast<size_t>(in.byte()) << 8;
    const uint8_t *p;
    const size_t n = in.take(want, &p);
    if (kind == 3) {
      orvex_client_expire_camera_frames(c);
      continue;
    }
    payload.assign(p, p + n);
    orvex_wire_frame f{};
    f.type = static_cast<uint8_t>(kind == 0   ? orvex::FrameType::VIDEO_CHUNK
                                  : kind == 1 ? orvex::FrameType::VIDEO_META
                                              : orvex::FrameType::IMU_SAMPLE);
    f.sequence = 0;
    f.length = static_cast<uint32_t>(n);
    f.payload = n ? payload.data() : nullptr;
    orvex_client_dispatch_event(c, &f);
    FUZZ_CHECK(c->frame_set_count <= c->frame_set_capacity);
    FUZZ_CHECK(c->imu_count <= c->imu_capacity);
  }

  orvex_roziraz_frame_set set;
  while (orvex_roziraz_read_frame_set(c, &set, 0) == 0) {
    bool any = false;
    for (unsigned i = 0; i < 4; ++i) {
      const orvex_roziraz_image &img = set.images[i];
      FUZZ_CHECK(img.camera == i);
      FUZZ_CHECK((img.data == nullptr) == (img.size == 0));
      FUZZ_CHECK(img.size <= orvex::wire::kMaxPayload);
      if (img.size) {
        any = true;
        volatile uint8_t touch = img.data[0] ^ img.data[img.size - 1];  // whole buffer is ours
        (void)touch;
      }
    }
    FUZZ_CHECK(any);
    orvex_roziraz_frame_set_release(&set);
  }
  orvex_roziraz_imu_sample s;
  while (orvex_roziraz_read_imu(c, &s, 0) == 0) {
  }
  orvex_client_reset_stream_buffers(c);
  for (const auto &slot : c->partials) {
    for (const auto &cam : slot.cameras) FUZZ_CHECK(cam.buffer == nullptr);
  }
  free(c->imu_ring);
  free(c->frame_set_ring);
  delete c;
  return 0;
}
