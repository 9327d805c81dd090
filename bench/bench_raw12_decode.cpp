// The host's full RAW12 Rice decode (orvex::capture::decodeRaw12Rice: header
// and payload CRC, every block, the decoded image's CRC, packing) of one
// 5120x3072 frame of the simulated carrier's scene, beside zstd's
// decompression of the same frame as an OVZ1 item codes it (packed12, level
// -1, content checksum on) and beside memcpy of the packed frame. All run
// single-threaded in the same iteration on the same frame and are timed in
// this thread's CPU time, so the counters are the ratios of one run:
//   rice_speed_vs_zstd    zstd decompression time / Rice decode time (goal >= 1)
//   rice_speed_vs_memcpy  memcpy time / Rice decode time
//   rice_reused_speed_vs_zstd  the same with the decode's result buffer
//                         reused from frame to frame (no allocation)
//   blocks_speed_vs_zstd  the block decoder alone (rice::decode_blocks_strict
//                         over the frame into 16-bit samples, no CRC, no
//                         packing) against the same zstd decompression
//   rice_of_packed, ovz1_of_packed   coded sizes over the packed frame
// The simulated scene carries six bits of uniform noise per sample, which
// zstd cannot compress: it stores that frame nearly raw (ovz1_of_packed ~1),
// so its "decompression" is close to a memcpy. The second case is the same
// scene at a sixteenth of the exposure (every sample >> 4: the same picture
// with two bits of its noise left), a frame zstd does compress (to about
// three quarters; at an eighth it still stores it raw).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <time.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "capture_control/camera_items.hpp"
#include "orvex/common/crc.hpp"
#include "orvex/common/raw12_rice.hpp"
#include "orvex/records/ovg1_header.hpp"
#include "sim/carrier_device.hpp"
#include "sim/sim_board_profiles.hpp"

namespace {

// This thread's CPU time: all three run on this thread alone, and on a
// shared machine its CPU time is what each one cost (wall time counts the
// other programs' turns on the core).
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(double t0) { return thread_seconds() - t0; }

// The OVG1 item the agent's lane writes for a packed frame.
std::vector<uint8_t> ovg1(const std::vector<uint8_t> &packed) {
  std::vector<uint8_t> item(orvex::records::Ovg1Header::kSizeV1 + orvex::rice::kMaxFramePayloadBytes);
  size_t n = 0;
  orvex::rice::encode_packed12(packed.data(), packed.size(), item.data() + 64, item.size() - 64, &n);
  item.resize(64 + n);
  std::vector<uint16_t> samples(orvex::rice::kFrameSamples);
  for (size_t i = 0, o = 0; i < samples.size(); i += 2, o += 3) {
    samples[i] = static_cast<uint16_t>(packed[o] << 4 | (packed[o + 2] & 15));
    samples[i + 1] = static_cast<uint16_t>(packed[o + 1] << 4 | packed[o + 2] >> 4);
  }
  orvex::records::Ovg1Header h;
  h.raw_crc = orvex::crc32(samples.data(), samples.size() * 2);
  h.source = 1;
  h.timing = 4;
  h.trigger_value = 1000000;
  h.payload_crc = orvex::crc32(item.data() + 64, n);
  h.payload_bytes = static_cast<uint32_t>(n);
  orvex::records::encode(h, item.data());
  return item;
}

// The simulated carrier's first frame, every sample shifted right by `shift`.
std::vector<uint8_t> scene_frame(unsigned shift) {
  orvex::sim::SimCarrierConfig config;
  config.cameras = orvex::sim::sim_product_profiles("R7I");
  const orvex::sim::SimCarrierDevice carrier(config);
  std::vector<uint8_t> packed = carrier.expected_frame(0, 1);
  if (shift == 0) return packed;
  for (size_t o = 0; o < packed.size(); o += 3) {
    const uint32_t p0 = static_cast<uint32_t>(packed[o] << 4 | (packed[o + 2] & 15)) >> shift;
    const uint32_t p1 = static_cast<uint32_t>(packed[o + 1] << 4 | packed[o + 2] >> 4) >> shift;
    packed[o] = static_cast<uint8_t>(p0 >> 4);
    packed[o + 1] = static_cast<uint8_t>(p1 >> 4);
    packed[o + 2] = static_cast<uint8_t>((p1 & 15) << 4 | (p0 & 15));
  }
  return packed;
}

void decode_vs_zstd(benchmark::State &state, unsigned shift) {
  const std::vector<uint8_t> packed = scene_frame(shift);
  const std::vector<uint8_t> rice = ovg1(packed);
  const uint8_t *payload = rice.data() + orvex::records::Ovg1Header::kSizeV1;
  const size_t payload_bytes = rice.size() - orvex::records::Ovg1Header::kSizeV1;
  std::vector<uint16_t> samples(orvex::rice::kFrameSamples);

  std::vector<uint8_t> zstd(ZSTD_compressBound(packed.size()));
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, -1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  const size_t zn = ZSTD_compress2(cctx, zstd.data(), zstd.size(), packed.data(), packed.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(zn)) {
    state.SkipWithError("zstd failed");
    return;
  }
  zstd.resize(zn);
  ZSTD_DCtx *dctx = ZSTD_createDCtx();
  std::vector<uint8_t> out(packed.size());
  std::vector<uint8_t> copy(packed.size());

  orvex::capture::Raw12Image reused;
  double t_rice = 0, t_reuse = 0, t_blocks = 0, t_zstd = 0, t_copy = 0;
  for (auto _ : state) {
    double t0 = thread_seconds();
    const orvex::capture::Raw12Image img = orvex::capture::decodeRaw12Rice(rice);
    t_rice += seconds_since(t0);
    if (img.pixels != packed) {
      state.SkipWithError("Rice decode differs from the frame");
      break;
    }
    t0 = thread_seconds();
    orvex::capture::decodeRaw12Rice(rice.data(), rice.size(), reused);
    t_reuse += seconds_since(t0);
    t0 = thread_seconds();
    size_t used = 0;
    uint32_t decoded = 0;
    const orvex::rice::Fault f = orvex::rice::decode_blocks_strict(
        payload, payload_bytes, orvex::rice::kFrameBlocks, samples.data(), &used, &decoded);
    benchmark::DoNotOptimize(samples.data());
    t_blocks += seconds_since(t0);
    if (f != orvex::rice::Fault::kNone || used != payload_bytes) {
      state.SkipWithError("block decode failed");
      break;
    }
    t0 = thread_seconds();
    const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), zstd.data(), zstd.size());
    t_zstd += seconds_since(t0);
    if (ZSTD_isError(n) || n != packed.size()) {
      state.SkipWithError("zstd decompression failed");
      break;
    }
    t0 = thread_seconds();
    std::memcpy(copy.data(), packed.data(), packed.size());
    benchmark::ClobberMemory();
    t_copy += seconds_since(t0);
  }
  ZSTD_freeDCtx(dctx);
  // The block decoder's samples (of its last run) are the frame's.
  for (size_t i = 0, o = 0; i < samples.size() && state.error_occurred() == false; i += 2, o += 3) {
    if (samples[i] != (packed[o] << 4 | (packed[o + 2] & 15)) ||
        samples[i + 1] != (packed[o + 1] << 4 | packed[o + 2] >> 4))
      state.SkipWithError("block decode differs from the frame");
  }
  const double it = static_cast<double>(state.iterations());
  if (it > 0 && t_rice > 0) {
    state.counters["rice_ms"] = 1000 * t_rice / it;
    state.counters["zstd_ms"] = 1000 * t_zstd / it;
    state.counters["memcpy_ms"] = 1000 * t_copy / it;
    state.counters["rice_speed_vs_zstd"] = t_zstd / t_rice;
    state.counters["rice_speed_vs_memcpy"] = t_copy / t_rice;
    state.counters["rice_reused_ms"] = 1000 * t_reuse / it;
    state.counters["rice_reused_speed_vs_zstd"] = t_zstd / t_reuse;
    state.counters["blocks_ms"] = 1000 * t_blocks / it;
    state.counters["blocks_speed_vs_zstd"] = t_zstd / t_blocks;
    state.counters["blocks_speed_vs_memcpy"] = t_copy / t_blocks;
    state.counters["rice_of_packed"] = static_cast<double>(rice.size()) / packed.size();
    state.counters["ovz1_of_packed"] = static_cast<double>(zstd.size()) / packed.size();
  }
}
void BM_Raw12RiceDecodeVsZstd(benchmark::State &state) { decode_vs_zstd(state, 0); }
void BM_Raw12RiceDecodeVsZstdDimScene(benchmark::State &state) { decode_vs_zstd(state, 4); }
BENCHMARK(BM_Raw12RiceDecodeVsZstd)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Raw12RiceDecodeVsZstdDimScene)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
