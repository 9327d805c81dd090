// The simulated offline ISP; see soft_isp.hpp.
#include "sim/soft_isp.hpp"
#include "sim/sim_cost_trace.hpp"

#include <isa-l/crc64.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace orvex::sim {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t align16(uint32_t v) { return (v + 15u) & ~15u; }

// The simulated ISP's CPU time on its images (read-back copies, digests,
// rendering).
SimCostTrace g_cost("soft_isp", "pictures");

// Quad positions {top-left, top-right, bottom-left, bottom-right}: 0 R,
// 1 green, 2 B.
constexpr int kQuad[4][4] = {{2, 1, 1, 0}, {1, 2, 0, 1}, {1, 0, 2, 1}, {0, 1, 1, 2}};

}  // namespace

struct SimSoftIsp::Aiq {
  std::string entity;
  bool prepared = false;
  bool started = false;
};

struct SimSoftIsp::Stream {
  SimSoftIsp *isp = nullptr;
  void *user = nullptr;
  rkrawstream_format in{};
  rkrawstream_format out{};
  rkrawstream_output_fn output = nullptr;
  rkrawstream_readback_fn done = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  struct Item {
    Clock::time_point due;
    Clock::time_point readback_due;
    uint64_t index = 0;
    rkraw2_record record{};
    std::vector<uint8_t> raw;  // line_width x height, read back
    bool read = false;
  };
  std::vector<Item> items;
  bool stop = false;
  std::thread thread;
  std::vector<uint8_t> picture;
  // Read-back buffers whose image has been rendered (or dropped), for reuse.
  std::vector<std::vector<uint8_t>> spare;
};

// Rendering touches only its own buffers; under the sanitizers it runs
// uninstrumented (and the file is optimised in every build) so that the
// simulated ISP keeps the real one's pace against the path's 1.5 s waits.
std::vector<uint8_t> SimSoftIsp::render(const uint8_t *raw, uint32_t width, uint32_t height,
                                        uint32_t stride, uint32_t bayer, uint32_t black_level,
                                        float r_gain, float b_gain) {
  std::vector<uint8_t> nv12;
  render_into(&nv12, raw, width, height, stride, bayer, black_level, r_gain, b_gain);
  return nv12;
}

namespace {

// The white-balance gains as the rendering takes them: non-negative, at most
// 64 (so that every weighted sum below stays within 32 bits).
float usable_gain(float g) { return g >= 0.0f ? (g <= 64.0f ? g : 64.0f) : 0.0f; }

int32_t q16(double v) { return static_cast<int32_t>(v >= 0 ? v * 65536.0 + 0.5 : v * 65536.0 - 0.5); }

// One output row pair: `n` quads of the row pair r0/r1. Each output value is
// a weighted sum of the quad's four samples in 16.16 fixed point (the weights
// carry the quad's colour layout, the gains and the BT.601 matrix), rounded
// half up and clipped to 0..255 as the picture's bytes.
// On x86-64 the loop is also built for AVX2 (chosen at load time): the
// baseline's SSE2 has no 32-bit multiply.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ORVEX_SIM_ISP_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORVEX_SIM_ISP_CLONES
#endif

ORVEX_SIM_ISP_CLONES __attribute__((no_sanitize("address", "undefined", "thread"))) void render_rows(
    const uint8_t *__restrict r0, const uint8_t *__restrict r1, uint8_t *__restrict y0,
    uint8_t *__restrict y1, uint8_t *__restrict uv, uint32_t n, uint8_t black,
    const int32_t (&wy)[4], const int32_t (&wu)[4], const int32_t (&wv)[4]) {
  constexpr int32_t kHalf = 1 << 15;
  constexpr int32_t kChroma = (128 << 16) + kHalf;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t a = r0[2 * i] > black ? r0[2 * i] - black : 0;
    const int32_t b = r0[2 * i + 1] > black ? r0[2 * i + 1] - black : 0;
    const int32_t c = r1[2 * i] > black ? r1[2 * i] - black : 0;
    const int32_t d = r1[2 * i + 1] > black ? r1[2 * i + 1] - black : 0;
    int32_t yv = (wy[0] * a + wy[1] * b + wy[2] * c + wy[3] * d + kHalf) >> 16;
    int32_t uv_u = (wu[0] * a + wu[1] * b + wu[2] * c + wu[3] * d + kChroma) >> 16;
    int32_t uv_v = (wv[0] * a + wv[1] * b + wv[2] * c + wv[3] * d + kChroma) >> 16;
    yv = yv > 255 ? 255 : yv;
    uv_u = uv_u < 0 ? 0 : (uv_u > 255 ? 255 : uv_u);
    uv_v = uv_v < 0 ? 0 : (uv_v > 255 ? 255 : uv_v);
    y0[2 * i] = static_cast<uint8_t>(yv);
    y0[2 * i + 1] = static_cast<uint8_t>(yv);
    y1[2 * i] = static_cast<uint8_t>(yv);
    y1[2 * i + 1] = static_cast<uint8_t>(yv);
    uv[2 * i] = static_cast<uint8_t>(uv_u);
    uv[2 * i + 1] = static_cast<uint8_t>(uv_v);
  }
}

}  // namespace

// Per 2x2 quad: R, the mean of the two greens and B, black level subtracted,
// R and B times their gains; Y = 0.299 R + 0.587 G + 0.114 B on all four
// pixels, U = 128 + 0.564 (B - Y) and V = 128 + 0.713 (R - Y) for the quad.
// These are linear in the four samples, so each becomes one weighted sum per
// quad, in integers.
__attribute__((no_sanitize("address", "undefined", "thread"))) void SimSoftIsp::render_into(
    std::vector<uint8_t> *out, const uint8_t *raw, uint32_t width, uint32_t height,
    uint32_t stride, uint32_t bayer, uint32_t black_level, float r_gain, float b_gain) {
  const uint32_t pitch = align16(width);
  const uint32_t rows = align16(height);
  std::vector<uint8_t> &nv12 = *out;
  nv12.resize(static_cast<size_t>(pitch) * rows * 3 / 2);
  uint8_t *yp = nv12.data();
  uint8_t *uv = nv12.data() + static_cast<size_t>(pitch) * rows;
  const int *quad = kQuad[bayer <= 3 ? bayer : 0];
  const double rg = usable_gain(r_gain);
  const double bg = usable_gain(b_gain);
  // Each colour's weight in Y, U and V: R, one green sample (half the
  // mean), B.
  const double ky[3] = {0.299 * rg, 0.587 / 2.0, 0.114 * bg};
  const double ku[3] = {-0.564 * 0.299 * rg, -0.564 * 0.587 / 2.0, 0.564 * (1.0 - 0.114) * bg};
  const double kv[3] = {0.713 * (1.0 - 0.299) * rg, -0.713 * 0.587 / 2.0, -0.713 * 0.114 * bg};
  int32_t wy[4], wu[4], wv[4];
  for (int k = 0; k < 4; ++k) {
    wy[k] = q16(ky[quad[k]]);
    wu[k] = q16(ku[quad[k]]);
    wv[k] = q16(kv[quad[k]]);
  }
  const uint8_t black = static_cast<uint8_t>(black_level > 255 ? 255 : black_level);
  const uint32_t quads = width / 2;
  for (uint32_t y = 0; y + 1 < height; y += 2) {
    const uint8_t *r0 = raw + static_cast<size_t>(y) * stride;
    uint8_t *y0 = yp + static_cast<size_t>(y) * pitch;
    render_rows(r0, r0 + stride, y0, y0 + pitch, uv + static_cast<size_t>(y / 2) * pitch, quads,
                black, wy, wu, wv);
  }
}

// It reads only the stream's private copy, at memory speed.
uint64_t SimSoftIsp::image_digest(const uint8_t *data, size_t bytes) {
  return crc64_ecma_refl(0, data, bytes);
}

void SimSoftIsp::stream_main(SimSoftIsp *isp, Stream *st) {
  std::unique_lock<std::mutex> lock(st->mu);
  while (!st->stop) {
    // Read back what is queued and due, in queue order: an image whose
    // read-back is not due yet holds the ones behind it.
    // (By index: the queue may grow while the callback runs unlocked.)
    Clock::time_point wake = Clock::time_point::max();
    for (size_t i = 0; i < st->items.size(); ++i) {
      Stream::Item &item = st->items[i];
      if (item.read) continue;
      if (Clock::now() < item.readback_due) {
        wake = item.readback_due;
        break;
      }
      item.read = true;
      const uint64_t cpu_start = thread_cpu_ns();
      const rkraw2_record &r = item.record;
      const size_t bytes = static_cast<size_t>(r.line_width) * r.height;
      if (!st->spare.empty()) {
        item.raw = std::move(st->spare.back());
        st->spare.pop_back();
      }
      item.raw.resize(bytes);
      bool copied = false;
      if (r.memory == RKRAW2_MEMORY_ADDRESS && r.address != nullptr && r.length >= bytes) {
        std::memcpy(item.raw.data(), r.address, bytes);
        copied = true;
      } else if (r.memory == RKRAW2_MEMORY_DMABUF && r.fd >= 0 && r.length >= bytes) {
        void *map = mmap(nullptr, r.length, PROT_READ, MAP_SHARED, r.fd, 0);
        if (map != MAP_FAILED) {
          std::memcpy(item.raw.data(), map, bytes);
          munmap(map, r.length);
          copied = true;
        }
      }
      if (!copied) std::memset(item.raw.data(), 0, bytes);  // nothing readable: a blank image
      {
        const Readback rb{r.frame_id, r.slot, image_digest(item.raw.data(), bytes)};
        std::lock_guard<std::mutex> g(isp->mu_);
        isp->readbacks_.push_back(rb);
        if (isp->readbacks_.size() > 64) isp->readbacks_.pop_front();
      }
      g_cost.add(thread_cpu_ns() - cpu_start, false);
      if (isp->config_.confirm_readback && st->done != nullptr) {
        void *user = st->user;
        auto done = st->done;
        lock.unlock();
        done(user);
        lock.lock();
        if (st->stop) return;
      }
    }
    // Deliver the earliest due picture of the images read back, if it is due.
    auto next = st->items.end();
    for (auto it = st->items.begin(); it != st->items.end(); ++it) {
      if (it->read && (next == st->items.end() || it->due < next->due)) next = it;
    }
    if (next == st->items.end() || Clock::now() < next->due) {
      // (Copied: the queue may grow meanwhile.)
      if (next != st->items.end()) wake = std::min(wake, next->due);
      if (wake == Clock::time_point::max()) {
        st->cv.wait(lock);
      } else {
        st->cv.wait_until(lock, wake);
      }
      continue;
    }
    Stream::Item item = std::move(*next);
    st->items.erase(next);
    const SimSoftIspConfig &cfg = isp->config_;
    if (cfg.drop_every != 0 && item.index % cfg.drop_every == cfg.drop_every - 1) {
      st->spare.push_back(std::move(item.raw));
      continue;
    }
    auto output = st->output;
    void *user = st->user;
    // Rendered unlocked: the picture and the item are this thread's alone,
    // and submissions go on meanwhile.
    lock.unlock();
    const uint64_t cpu_start = thread_cpu_ns();
    std::array<float, 4> wb = isp->wb_gains();
    const rkraw2_record &r = item.record;
    render_into(&st->picture, item.raw.data(), r.line_width, r.height, r.line_width, r.bayer,
                cfg.black_level, r.info.wb_r_gain * wb[0], r.info.wb_b_gain * wb[3]);
    size_t size = st->picture.size();
    if (cfg.y_only) size = size * 2 / 3;
    rkrawstream_buffer buf{};
    buf.sequence = r.frame_id + static_cast<uint32_t>(cfg.sequence_offset);
    buf.fd = 3;
    buf.size = static_cast<uint32_t>(size);
    buf.data = st->picture.data();
    buf.user = user;
    g_cost.add(thread_cpu_ns() - cpu_start, true);
    if (output != nullptr) output(&buf);
    isp->delivered_.fetch_add(1);
    lock.lock();
    st->spare.push_back(std::move(item.raw));
  }
}

SimSoftIsp::SimSoftIsp(SimSoftIspConfig config) : config_(std::move(config)) {
  btnr_.enable = 1;
  btnr_.bypass = 0;
  aiq_ops_.context = this;
  aiq_ops_.raw_reproc_pre_init = [](void *c, const char *driver, const char *sensor,
                                    const rk_aiq_frame_info *) -> const char * {
    auto *self = static_cast<SimSoftIsp *>(c);
    std::lock_guard<std::mutex> g(self->mu_);
    self->driver_ = driver;
    self->sensor_ = sensor;
    return self->config_.entity.empty() ? nullptr : self->config_.entity.c_str();
  };
  aiq_ops_.pre_init_rkrawstream_info = [](void *, const char *entity,
                                          const rk_aiq_rawstream_info *info) {
    return entity != nullptr && info != nullptr && info->mode == 2 ? 0 : -1;
  };
  aiq_ops_.init = [](void *c, const char *entity, const char *) -> void * {
    auto *self = static_cast<SimSoftIsp *>(c);
    self->contexts_alive_.fetch_add(1);
    auto *a = new Aiq;
    a->entity = entity;
    return a;
  };
  aiq_ops_.prepare = [](void *, void *aiq, uint32_t, uint32_t, int mode) {
    static_cast<Aiq *>(aiq)->prepared = mode == 0;
    return mode == 0 ? 0 : -1;
  };
  aiq_ops_.start = [](void *, void *aiq) {
    static_cast<Aiq *>(aiq)->started = true;
    return 0;
  };
  aiq_ops_.stop = [](void *, void *aiq, bool) {
    static_cast<Aiq *>(aiq)->started = false;
    return 0;
  };
  aiq_ops_.deinit = [](void *c, void *aiq) {
    static_cast<SimSoftIsp *>(c)->contexts_alive_.fetch_sub(1);
    delete static_cast<Aiq *>(aiq);
  };
  aiq_ops_.btnr_get = [](void *c, void *, rk_aiq_btnr_attrib *a) {
    auto *self = static_cast<SimSoftIsp *>(c);
    std::lock_guard<std::mutex> g(self->mu_);
    *a = self->btnr_;
    return 0;
  };
  aiq_ops_.btnr_set = [](void *c, void *, const rk_aiq_btnr_attrib *a) {
    auto *self = static_cast<SimSoftIsp *>(c);
    std::lock_guard<std::mutex> g(self->mu_);
    if (!self->config_.btnr_ignores_bypass) self->btnr_.bypass = a->bypass;
    self->btnr_.enable = a->enable;
    return 0;
  };
  aiq_ops_.awb_get_gain_ctrl = [](void *c, void *, rk_aiq_wb_gain_ctrl_attrib *a) {
    auto *self = static_cast<SimSoftIsp *>(c);
    std::lock_guard<std::mutex> g(self->mu_);
    std::memset(a, 0, sizeof(*a));
    for (int k = 0; k < 4; ++k) a->gain[k] = self->wb_[static_cast<size_t>(k)];
    return 0;
  };
  aiq_ops_.awb_set_gain_ctrl = [](void *c, void *, const rk_aiq_wb_gain_ctrl_attrib *a) {
    auto *self = static_cast<SimSoftIsp *>(c);
    if (a->mode != 0 || a->field1 != 2 || a->field2 != 2) return -1;
    std::lock_guard<std::mutex> g(self->mu_);
    for (int k = 0; k < 4; ++k) self->wb_[static_cast<size_t>(k)] = a->gain[k];
    self->wb_sets_.fetch_add(1);
    return 0;
  };
  aiq_ops_.gen_isp_params = [](void *c, void *aiq, uint32_t frame_id,
                               const rkraw2_frame_info *info, int count) {
    auto *self = static_cast<SimSoftIsp *>(c);
    if (!static_cast<Aiq *>(aiq)->prepared || info == nullptr ||
        info->header != RKRAW2_INFO_HEADER || info->frame_id != frame_id || count != 1) {
      return -1;
    }
    std::lock_guard<std::mutex> g(self->mu_);
    self->params_.push_back(frame_id);
    return 0;
  };

  rawstream_ops_.context = this;
  rawstream_ops_.uapi_init = [](void *c) -> void * {
    auto *self = static_cast<SimSoftIsp *>(c);
    auto *st = new Stream;
    st->isp = self;
    self->streams_alive_.fetch_add(1);
    return st;
  };
  rawstream_ops_.uapi_deinit = [](void *c, void *stream) {
    auto *st = static_cast<Stream *>(stream);
    {
      std::lock_guard<std::mutex> g(st->mu);
      st->stop = true;
      st->cv.notify_all();
    }
    if (st->thread.joinable()) st->thread.join();
    static_cast<SimSoftIsp *>(c)->streams_alive_.fetch_sub(1);
    delete st;
  };
  rawstream_ops_.fakesns_mode = [](void *c, void *, int isp_index, const char *lens) {
    auto *self = static_cast<SimSoftIsp *>(c);
    std::lock_guard<std::mutex> g(self->mu_);
    self->lens_[lens] = isp_index;
    return 0;
  };
  auto init = [](void *, void *stream, const rkrawstream_config *config) {
    if (config == nullptr || config->flag != 1 || config->entity == nullptr) return -1;
    static_cast<Stream *>(stream)->user = config->user;
    return 0;
  };
  rawstream_ops_.readback_init = init;
  rawstream_ops_.isp_init = init;
  rawstream_ops_.readback_prepare = [](void *, void *stream, const rkrawstream_format *f) {
    static_cast<Stream *>(stream)->in = *f;
    return f->buffers >= 1 ? 0 : -1;
  };
  rawstream_ops_.setup_pipline_fmt = [](void *, void *, uint32_t, uint32_t, uint32_t) { return 0; };
  rawstream_ops_.isp_prepare = [](void *, void *stream, const rkrawstream_format *f) {
    static_cast<Stream *>(stream)->out = *f;
    return 0;
  };
  rawstream_ops_.isp_start = [](void *c, void *stream, rkrawstream_output_fn fn) {
    auto *st = static_cast<Stream *>(stream);
    st->output = fn;
    st->thread = std::thread(stream_main, static_cast<SimSoftIsp *>(c), st);
    return 0;
  };
  rawstream_ops_.readback_start = [](void *, void *stream, rkrawstream_readback_fn fn) {
    auto *st = static_cast<Stream *>(stream);
    std::lock_guard<std::mutex> g(st->mu);
    st->done = fn;
    return 0;
  };
  auto stop = [](void *, void *stream) {
    auto *st = static_cast<Stream *>(stream);
    {
      std::lock_guard<std::mutex> g(st->mu);
      st->stop = true;
      st->cv.notify_all();
    }
    if (st->thread.joinable()) st->thread.join();
    return 0;
  };
  rawstream_ops_.readback_stop = stop;
  rawstream_ops_.isp_stop = stop;
  rawstream_ops_.readback_set_rkraw2 = [](void *c, void *stream, const rkraw2_record *r) {
    auto *self = static_cast<SimSoftIsp *>(c);
    auto *st = static_cast<Stream *>(stream);
    if (r == nullptr || r->header != RKRAW2_BLOCK_HEADER || r->bits != 8) return -1;
    const SimSoftIspConfig &cfg = self->config_;
    uint64_t k = self->image_index_.fetch_add(1);
    uint64_t delay = cfg.delay_us;
    if (cfg.reorder) delay += (3 - k % 4) * static_cast<uint64_t>(cfg.delay_us);
    if (cfg.late_every != 0 && k % cfg.late_every == cfg.late_phase) delay += cfg.late_us;
    uint64_t readback_delay = 0;
    if (cfg.readback_late_every != 0 && k % cfg.readback_late_every == cfg.readback_late_phase) {
      readback_delay = cfg.readback_late_us;
    }
    std::lock_guard<std::mutex> g(st->mu);
    if (st->stop || st->output == nullptr) return -1;
    Stream::Item item;
    const Clock::time_point now = Clock::now();
    item.due = now + std::chrono::microseconds(delay);
    item.readback_due = now + std::chrono::microseconds(readback_delay);
    item.index = k;
    item.record = *r;
    st->items.push_back(std::move(item));
    self->queued_.fetch_add(1);
    st->cv.notify_all();
    return 0;
  };
}

SimSoftIsp::~SimSoftIsp() = default;

std::vector<uint32_t> SimSoftIsp::params_frames() const {
  std::lock_guard<std::mutex> g(mu_);
  return params_;
}

std::vector<SimSoftIsp::Readback> SimSoftIsp::readbacks() const {
  std::lock_guard<std::mutex> g(mu_);
  return {readbacks_.begin(), readbacks_.end()};
}

std::array<float, 4> SimSoftIsp::wb_gains() const {
  std::lock_guard<std::mutex> g(mu_);
  return wb_;
}

std::string SimSoftIsp::last_driver() const {
  std::lock_guard<std::mutex> g(mu_);
  return driver_;
}

std::string SimSoftIsp::last_sensor() const {
  std::lock_guard<std::mutex> g(mu_);
  return sensor_;
}

std::map<std::string, int> SimSoftIsp::lens_by_isp() const {
  std::lock_guard<std::mutex> g(mu_);
  return lens_;
}

}  // namespace orvex::sim
