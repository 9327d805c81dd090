/*
 * Handles the host's video and IMU start, stop and acknowledgement frames, and brings the Sensor
 * Board, the camera pipeline and the control sessions up and down in step. A request enters
 * through stream_controller_handle, which settles capture ownership first; start_video then checks
 * it, prepares the board with acquisition off, starts the pipeline and only then turns acquisition
 * on. Camera and IMU share one acquisition, so stopping either goes through
 * stop_aggregate_acquisition and ends both. The state lives in the runtime record, much of it in
 * atomics, and the pipeline may stay warm between captures.
 */
#include "core/streams/stream_controller.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "camera/camera_profile_plan.h"
#include "camera/profile_stream.h"
#include "camera/raw_isp_path.h"
#include "camera/rowgain_session.h"
#include "camera/source_cadence.h"
#include "core/link/agent_wire.h"
#include "core/link/reply_builders.h"
#include "core/link/sessions.h"
#include "core/runtime/exposure_state.h"
#include "core/runtime/persistent_config.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime.h"
#include "core/streams/stream_service.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "sensorboard/sensor_board_codec.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"

namespace {

using orvex::le::load32;
using orvex::le::store16;
using orvex::le::store32;

// Bounds the wait for the board to confirm that acquisition went on or off.
constexpr uint32_t kConfirmMs = 2500;
constexpr uint32_t kDefaultImuRate = 800;
// This is 25 MiB, the frame limit that replaces the RAW8 one when the profile path is selected.
constexpr uint32_t kProfileMaxFrame = 26214400;
// Thirty seconds in microseconds, armed by start_video for thumbnail delivery only.
constexpr int64_t kStallUs = 30'000'000;

[[maybe_unused]] int64_t now_ms() { return static_cast<int64_t>(monotonic_ms()); }
[[maybe_unused]] int64_t now_us() { return static_cast<int64_t>(monotonic_us()); }

int refuse(int fd, agent_runtime *rt, uint32_t seq, uint16_t code, const char *text) {
  return command_send_error(fd, rt, seq, code, text);
}

template <typename... Args>
int refusef(int fd, agent_runtime *rt, uint32_t seq, uint16_t code, const char *format, Args... args) {
  // snprintf cuts a longer text to fit, so a message can lose its end but cannot overrun the
  // buffer.
  char text[96];
  std::snprintf(text, sizeof text, format, args...);
  return command_send_error(fd, rt, seq, code, text);
}

bool video_on(const agent_runtime *rt) { return rt->video_streaming.load() != 0; }
bool imu_on(const agent_runtime *rt) { return rt->imu_streaming.load() != 0; }
bool board_online(const agent_runtime *rt) { return rt->sensor_board != nullptr && rt->sensor_board_online != 0; }
bool update_active(const agent_runtime *rt) {
  return rt->agent_update_busy != 0 || rt->sensor_board_update_busy.load() != 0;
}

int acquisition(agent_runtime *rt, bool on) {
  // Without a board the result is -1, so callers handle it like a switch the board did not
  // confirm.
  if (rt->sensor_board == nullptr) return -1;
  return sensor_board_uart_sdk_set_acquisition_enabled_confirmed(rt->sensor_board, on ? 1 : 0, kConfirmMs);
}

void flush_imu(agent_runtime *rt) {
  if (rt->sensor_board != nullptr) (void)sensor_board_uart_sdk_flush_imu(rt->sensor_board);
}

void refresh_power(agent_runtime *rt) { (void)agent_power_refresh(&rt->power); }

// A stored rate of 0 means that none was set and counts as 800 here, so comparisons with a
// requested rate must go through this function.
uint16_t imu_rate(const agent_runtime *rt) { return rt->imu_rate_hz != 0 ? rt->imu_rate_hz : kDefaultImuRate; }

// The modes are sums of bits: 1 profile, 2 GPU RAW12, 4 strict, 8 thumbnail, 16 recording and 32
// source cadence. Thus 7 is strict RAW12, 15 adds the thumbnail, 47 is 15 plus cadence, and 63 has
// every bit.
bool mode_accepted_for(int product, uint32_t mode) {
  switch (product) {
    case ORVEX_PRODUCT_V6N2: return mode == 0;
    case ORVEX_PRODUCT_R7I: return mode == 7 || mode == 15 || mode == 31 || mode == 47 || mode == 63;
    case ORVEX_PRODUCT_T3X9: return mode == 3;
    default: return false;
  }
}

// The current profile-path mode as a VIDEO_START would carry it.
uint32_t current_profile_mode(const agent_runtime *rt) {
  // The cadence bit is left out because start_while_running has dealt with every cadence case
  // before it compares modes. A strict RAW12 thumbnail delivery gives 3 + 4 + 8 = 15.
  const stream_state &st = rt->streams;
  uint32_t mode = st.profile_gpu_raw12 ? 3 : 1;
  if (st.profile_strict) mode |= VIDEO_MODE_STRICT;
  if (st.profile_thumbnail) mode |= VIDEO_MODE_THUMBNAIL;
  if (st.profile_recording.load()) mode |= VIDEO_MODE_RECORDING;
  return mode;
}

// The Sensor Board trigger rate for a camera rate: native four-camera RAW12
// boards trigger at 1 FPS unless they run the qualified 2 FPS class.
uint32_t trigger_rate(const agent_runtime *rt, uint32_t rate) {
  // Mask 15 means all four cameras. A rate of 5 then triggers at 1, and a rate of 2 stays 2 only
  // when the rate class is also 2; with any other mask the rate passes through unchanged.
  if (rt->profile002_mask.load() == 15 && !(rate == 2 && rt->k7_rate_class.load() == 2)) return 1;
  return rate;
}

// Transport rule: a R7I on USB carries only RAW; its socket previews need
// thumbnail delivery on a stream socket. Other products take neither.
bool transport_allows(int fd, const agent_runtime *rt, uint32_t mode) {
  if (rt->confirmed_product.load() == ORVEX_PRODUCT_R7I) {
    if (agent_wire_is_usb_fd(fd)) return mode == 7;
    int type = 0;
    socklen_t length = sizeof type;
    // A descriptor that is not a stream socket, or whose type cannot be read, is refused for every
    // mode.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    return mode == 15 || mode == 31 || mode == 47 || mode == 63;
  }
  return (mode & (VIDEO_MODE_THUMBNAIL | VIDEO_MODE_RECORDING | VIDEO_MODE_SOURCE_CADENCE)) == 0;
}

int control_session_prepare(agent_runtime *rt, int fd) {
  // A missing session is an error, not a step to skip: callers get here only when
  // control_v4_matched is set, and they then refuse the start.
  if (rt->control_session == nullptr) return -ENODEV;
  return orvexk7_control_session_prepare(rt->control_session, fd);
}
int control_session_attach(agent_runtime *rt, int fd, bool cadence) {
  if (rt->control_session == nullptr) return -ENODEV;
  return cadence ? orvexk7_control_session_attach_cadence(rt->control_session, fd)
                 : orvexk7_control_session_attach(rt->control_session, fd);
}
// Step 21 for a cadence start: the record session's transaction, the
// record-bound profile stream with its binding, then the binding of the
// session to that stream. 0, or negative (`*answered` with the refusal's
// write result in `*reply` when this step answered the host itself).
int start_record_bound(agent_runtime *rt, int fd, uint32_t seq, const camera_stream_plan *plan, bool *answered,
                       int *reply) {
  if (rt->record_session == nullptr) return -ENODEV;
  record_delivery_binding binding{};
  int rc = orvex_record_session_prepare(rt->record_session, fd, &binding);
  // Nothing is undone here or after a failed stream start, because start_camera_pipeline powers
  // the pipeline down on a negative result that was not yet answered.
  if (rc != 0) return rc;
  rc = orvex_profile_stream_start_record_bound(&rt->profile_stream, rt->carrier_device, plan, &binding);
  if (rc != 0) return rc;
  if (orvex_record_session_bind(rt->record_session, rt->profile_stream) != 0) {
    // The stream runs but has no session, so it has to go again. The session's work is joined
    // first, then the stream and the binding are removed together under the prefetch lock, in the
    // same order as in stream_controller_power_down_pipeline.
    orvex_record_session_cancel_join(rt->record_session);
    if (rt->prefetch_lock_ready) pthread_mutex_lock(&rt->prefetch_lock);
    orvex_profile_stream_stop(&rt->profile_stream);
    (void)orvex_record_session_unbind(rt->record_session);
    if (rt->prefetch_lock_ready) pthread_mutex_unlock(&rt->prefetch_lock);
    refresh_power(rt);
    *reply = refuse(fd, rt, seq, 18, "recording scope binding failed");
    *answered = true;
    return -1;
  }
  return 0;
}

// A warm pipeline runs at the rate of the start that made it (a configuration
// change of the rate stops it): at another rate it stops before a fresh
// start. So does a warm RAW8 path that could deliver nothing: cancelled by a
// stalled read, with an ISP child gone, or with a read still hanging from
// before the last stop; reusing it would answer the start and send nothing.
// False when the prefetch would not stop.
bool stop_warm_pipeline_unless_reusable(agent_runtime *rt, uint32_t rate) {
  // A cold pipeline has nothing to stop, and the coming start builds it at the new rate.
  if (rt->isp_warm.load() == 0) return true;
  // A prefetch that is marked running but not done still has a read outstanding.
  const bool hung = rt->prefetch_running.load() != 0 && rt->delivery.prefetch_done.load() == 0;
  // Only the RAW8 path is judged this way; a warm profile pipeline at the same rate is left for
  // refuse_profile_path to turn down.
  const bool dead =
      rt->streams.profile_path_selected.load() == 0 && (hung || raw_isp_mjpeg_needs_restart(&rt->raw_isp));
  if (rt->camera_fps == rate && !dead) return true;
  // The prefetch reads from the pipeline, so it has to end before the pipeline is torn down. If it
  // does not, everything is left as it is and the caller refuses the start.
  if (stop_video_prefetch(rt) != 0) return false;
  stream_controller_power_down_pipeline(rt);
  rt->isp_power_down_ms.store(0);
  if (rt->camera_fps != rate) {
    agent_log("orvex-agent: carrier ISP pipeline stopped for fps change fps=%u requested=%u\n", rt->camera_fps, rate);
  } else {
    agent_log("orvex-agent: warm carrier ISP pipeline stopped: it can no longer deliver (%s); starting it afresh\n",
              hung ? "a frame set read still hangs" : "cancelled or ISP worker gone");
  }
  return true;
}

// Starts the RAW8 ISP path at the runtime's video geometry and rate; the
// first TALL start in the process primes the tall ISP streams. 0 or -1.
int start_raw8_path(agent_runtime *rt) {
  raw_isp_mjpeg_set_quality(runtime_mjpeg_quality(rt));
  stream_state &st = rt->streams;
  const int rc = st.cold_tall_primed
                     ? raw_isp_mjpeg_start(&rt->raw_isp, rt->carrier_device, rt->video_width, rt->video_height,
                                           rt->camera_fps, rt->video_max_frame)
                     : raw_isp_mjpeg_start_cold_tall(&rt->raw_isp, rt->carrier_device, rt->video_width,
                                                     rt->video_height, rt->camera_fps, rt->video_max_frame);
  // The flag is set only after a start that succeeded with a tall geometry. After a failed start,
  // or one that was not tall, the next start takes the cold entry again.
  if (rc == 0 && !st.cold_tall_primed && raw_isp_mjpeg_is_tall(&rt->raw_isp)) {
    st.cold_tall_primed = 1;
    agent_log("orvex-agent: cold TALL ISP priming complete\n");
  }
  return rc;
}

// Step 21: the pipeline for this start, or the warm one. 0, or the reply's
// write result of the refusal in `*reply` (returns -1 then).
int start_camera_pipeline(int fd, agent_runtime *rt, uint32_t seq, bool profile, bool cadence,
                          const camera_stream_plan *plan, int *reply) {
  stream_state &st = rt->streams;
  if (!profile && raw_isp_mjpeg_available() == 0) {
    agent_log("orvex-agent: carrier ISP path is not available in this build\n");
    refresh_power(rt);
    *reply = refuse(fd, rt, seq, 18, "camera ISP path is unavailable");
    return -1;
  }
  // start_video has already stopped a pipeline of another rate or one that cannot deliver, and
  // refuse_profile_path turns down a profile start while one is warm. What arrives here warm is
  // therefore a RAW8 pipeline fit for reuse.
  if (rt->isp_warm.load() != 0) {
    agent_log("orvex-agent: carrier ISP pipeline already active, reusing warm stream\n");
    return 0;
  }
  raw_isp_mjpeg_set_quality(runtime_mjpeg_quality(rt));
  int rc;
  if (cadence) {
    bool answered = false;
    rc = start_record_bound(rt, fd, seq, plan, &answered, reply);
    // The refusal has gone out already, and going on to the common failure branch would answer the
    // same request twice.
    if (answered) return -1;
  } else if (profile) {
    rc = orvex_profile_stream_start_delivery(&rt->profile_stream, rt->carrier_device, plan, st.profile_gpu_raw12 != 0,
                                             st.profile_strict != 0, st.profile_thumbnail != 0,
                                             st.profile_recording.load() != 0);
  } else {
    rc = start_raw8_path(rt);
  }
  if (rc < 0) {
    // Clears whatever part of the pipeline did start, along with any record binding, so that the
    // next attempt begins cold.
    stream_controller_power_down_pipeline(rt);
    agent_log("orvex-agent: carrier ISP start failed\n");
    refresh_power(rt);
    *reply = refuse(fd, rt, seq, 18, "camera receive/ISP initialization failed");
    return -1;
  }
  // Marked warm only after a complete start, since later starts take this flag as leave to skip
  // the start altogether.
  rt->isp_warm.store(1);
  rt->raw_isp_started = 1;
  return 0;
}

// Step 12: IMU-only acquisition of a V6N2 whose Sensor Board reports no
// camera.
int start_imu_only(int fd, agent_runtime *rt, uint32_t seq, uint32_t rate) {
  static const char kUnconfirmed[] = "non-camera acquisition start unconfirmed";
  if (runtime_partial_v6n2(rt) == 0 || rt->known_camera_mask.load() != 0 || video_on(rt)) {
    return refuse(fd, rt, seq, 8, kUnconfirmed);
  }
  // Repeating the start at the running rate is harmless and just returns the status; another rate
  // needs a stop first.
  if (imu_on(rt)) {
    if (rate == rt->camera_fps) return send_video_status_fd(fd, rt, seq);
    return refuse(fd, rt, seq, 8, kUnconfirmed);
  }
  // Exposure is not applied because there is no camera to apply it to.
  if (prepare_aggregate_acquisition(rt, rate, imu_rate(rt), false) != 0 || acquisition(rt, true) != 0) {
    stream_controller_cancel_camera_sessions(rt);
    (void)acquisition(rt, false);
    flush_imu(rt);
    return refuse(fd, rt, seq, 8, kUnconfirmed);
  }
  rt->camera_fps = rate;
  // Drops samples queued before this start; the flag that announces the stream is set afterwards.
  // video_streaming stays 0, which is how the status tells this state from a camera capture.
  flush_imu(rt);
  rt->imu_streaming.store(1);
  refresh_host_keepalive(rt);
  refresh_power(rt);
  return send_video_status_fd(fd, rt, seq);
}

// Step 15: a start while capture runs changes nothing but what may change in
// place.
int start_while_running(int fd, agent_runtime *rt, uint32_t seq, uint32_t rate, uint32_t mode, uint32_t milli_fps) {
  stream_state &st = rt->streams;
  // A camera capture sets both flags. One without the other means that an earlier start or stop
  // did not complete, and only a stop gets out of it.
  if (!(video_on(rt) && imu_on(rt))) {
    return refuse(fd, rt, seq, 15, "camera and IMU stream state is inconsistent; stop capture");
  }
  const bool cadence = (mode & VIDEO_MODE_SOURCE_CADENCE) != 0;
  if (cadence && st.cadence_protocol.load()) {
    // The answer comes later from the stream writer, unless there is
    // nothing to do.
    const int rc = rt->record_session == nullptr
                       ? -ENODEV
                       : orvex_record_session_request(rt->record_session, fd, seq, milli_fps,
                                                      (mode & VIDEO_MODE_RECORDING) != 0);
    // -EALREADY means the requested state is already in force, so it can be answered at once. On 0
    // no reply is sent here.
    if (rc == -EALREADY) return send_video_status_fd(fd, rt, seq);
    if (rc == 0) return 0;
    return refuse(fd, rt, seq, 19, "source recording transaction unavailable");
  }
  // Reached when just one side, the request or the running capture, uses the cadence protocol.
  if (cadence || st.cadence_protocol.load()) {
    return refuse(fd, rt, seq, 12, "cannot change cadence protocol during capture");
  }
  if (rate != rt->camera_fps) return refuse(fd, rt, seq, 11, "stop camera and IMU before changing fps");
  if (st.profile_path_selected) {
    const uint32_t current = current_profile_mode(rt);
    if (current == mode) return send_video_status_fd(fd, rt, seq);
    // Only the recording flag of a thumbnail delivery changes in place.
    const bool recording_only = (current == 15 || current == 31) && (mode == 15 || mode == 31);
    // Going from 15 to 31 turns recording on and from 31 to 15 turns it off. Any other pair, or a
    // failed change, falls through to the refusal and leaves the capture running as it was.
    if (recording_only && set_profile_recording(rt, (mode & VIDEO_MODE_RECORDING) != 0) == 0) {
      return send_video_status_fd(fd, rt, seq);
    }
    return refuse(fd, rt, seq, 12, "live delivery change rejected");
  }
  // On the RAW8 path mode 0 is the mode already running, so it is confirmed.
  if (mode == 0) return send_video_status_fd(fd, rt, seq);
  return refuse(fd, rt, seq, 12, "live delivery change rejected");
}

// Step 18: the profile path's checks and latch. True when it was refused
// (`reply` holds the refusal's write result).
bool refuse_profile_path(int fd, agent_runtime *rt, uint32_t seq, uint32_t mode, camera_stream_plan *plan_out,
                         int *reply) {
  // Shadows the function of the same name: it sends the error, keeps the write result for the
  // caller and returns true. Each return below thus both answers the host and reports the refusal.
  auto refuse = [&](int, agent_runtime *, uint32_t, uint16_t code, const char *text) {
    *reply = command_send_error(fd, rt, seq, code, text);
    return true;
  };
  sensor_board_camera_profile profiles[4]{};
  // The plan is built from the cached profiles; the cameras are not queried here.
  if (runtime_get_cached_camera_profiles(rt, profiles) != 0) {
    return refuse(fd, rt, seq, 18, "camera profile cache invalid; reinitialize Agent");
  }
  for (const auto &p : profiles) {
    if (p.kind == 2 && p.source_bits != 12) return refuse(fd, rt, seq, 18, "profile002 requires native RAW12 firmware");
  }
  // start_video checked the product already, but the camera layout can change in between. All four
  // cameras must still be known, and a V6N2 never gets onto this path.
  if (rt->product_tracking &&
      (rt->known_camera_mask.load() != 15 || rt->product_blocked.load() != 0 ||
       !(mode_accepted_for(rt->confirmed_product.load(), mode) && rt->confirmed_product.load() != ORVEX_PRODUCT_V6N2))) {
    return refuse(fd, rt, seq, 18, "camera layout changed during product verification");
  }
  camera_stream_plan plan{};
  // Uses the runtime's rate, which start_video must have set to the new value before calling this.
  if (orvex_camera_profile_plan_build(profiles, rt->camera_fps, &plan) != 0) {
    return refuse(fd, rt, seq, 18, "unsupported camera profile geometry");
  }
  // The largest value serves as a probe: if the session hands it back unchanged, the session puts
  // no limit on the rate and the plan gets none either.
  if (orvex_session_camera_fps(fd, 0xFFFFFFFFu) != 0xFFFFFFFFu) plan.rate_limit_fps = rt->camera_fps;
  if ((mode & VIDEO_MODE_STRICT) != 0) {
    if (plan.camera_mask != 15) return refuse(fd, rt, seq, 18, "Orvex-R7I requires four ready cameras");
    for (const auto &p : profiles) {
      if (p.kind != 2 || p.source_bits != 12) return refuse(fd, rt, seq, 18, "Orvex-R7I requires four profile002 cameras");
    }
  }
  // This is the last refusal. Up to here nothing in the runtime has changed, so the buffers and
  // the latch below are touched only for a start that passed every check.
  if (rt->isp_warm.load() != 0) return refuse(fd, rt, seq, 18, "restart Agent before changing camera pipeline");
  stream_state &st = rt->streams;
  if (st.profile_path_selected == 0) {
    // The RAW8 frame buffers are reallocated at the profile size.
    for (int i = 0; i < 4; i++) {
      std::free(rt->camera_buffer[i]);
      // The pointer and the size are cleared together, so no one takes the freed buffer for a
      // usable one.
      rt->camera_buffer[i] = nullptr;
      rt->camera_buffer_size[i] = 0;
    }
  }
  *plan_out = plan;
  // Once this is set, start_video refuses a RAW8 start, and the status reports the profile
  // geometry and mode.
  st.profile_path_selected = 1;
  st.profile_gpu_raw12 = (mode & VIDEO_MODE_GPU_RAW12) != 0;
  st.profile_strict = (mode & VIDEO_MODE_STRICT) != 0;
  st.profile_thumbnail = (mode & VIDEO_MODE_THUMBNAIL) != 0;
  st.profile_recording.store((mode & VIDEO_MODE_RECORDING) != 0 ? 1 : 0);
  rt->video_max_frame = kProfileMaxFrame;
  return false;
}

// Checks the request, prepares the board, starts the pipeline, turns acquisition on and publishes
// the stream flags, in that order. The checks come before the pipeline and the stored rate are
// touched, so a bad request does not disturb a running capture. Returns the write result of
// whichever reply was sent.
int start_video(int fd, agent_runtime *rt, uint32_t seq, const uint8_t *payload, uint32_t length) {
  stream_state &st = rt->streams;
  if (!board_online(rt)) return refuse(fd, rt, seq, 7, "sensor-board UART service is not running");
  if (update_active(rt)) return refuse(fd, rt, seq, 17, "capture cannot start while an upgrade is active");
  if (runtime_require_cached_product(rt) != 0) {
    return refuse(fd, rt, seq, 18, "firmware identity or camera inventory invalid");
  }
  if (length != 20 || payload == nullptr) return refusef(fd, rt, seq, 9, "invalid video start payload size=%u", length);

  // The rate is at byte 8 and the mode at byte 16, both inside the 20 bytes just checked.
  uint32_t rate = load32(payload + 8);
  const uint32_t mode = load32(payload + 16);
  if (rate == 0) {
    device_config config{};
    // A requested rate of 0 means the configured one; if the configuration cannot be read, the
    // current rate stays.
    rate = persistent_config_get(&rt->config, &config) == 0 ? config.camera_fps : rt->camera_fps;
  }
  const int product = rt->confirmed_product.load();
  const bool cadence = (mode & VIDEO_MODE_SOURCE_CADENCE) != 0;
  uint32_t milli_fps = 0;
  if (cadence) {
    // A cadence request carries thousandths of a frame per second in the rate field. A request of
    // 1500 with mode 63 becomes milli_fps 1500 and an integer rate of 2. A rate of 0 was replaced
    // by the configured rate above and so fails this test unless that value happens to fit.
    if (product != ORVEX_PRODUCT_R7I || (mode != 47 && mode != 63) || !(rate == 1500 || (rate == 2000 && mode == 47))) {
      return refuse(fd, rt, seq, 10, "invalid R7I milliFPS recording request");
    }
    milli_fps = rate;
    rate = 2;
  } else if (mode == 31 && product == ORVEX_PRODUCT_R7I) {
    // mode_accepted_for lists 31 for this product, so without this branch a recording request
    // without cadence would pass the product check.
    return refuse(fd, rt, seq, 19, "recording requires source-cadence client; maximum 1.5FPS");
  }
  if (rt->product_tracking) {
    if (!mode_accepted_for(product, mode)) return refuse(fd, rt, seq, 18, "capture options do not match detected product");
  } else if ((mode & VIDEO_MODE_STRICT) != 0 && (mode & 3u) != 3u) {
    return refuse(fd, rt, seq, 12, "strict capture requires GPU RAW12");
  }
  // Values above 63 have bits outside the six known ones. Mode 2 is refused as well, since GPU
  // RAW12 exists only on the profile path.
  if (mode > 63 || ((mode & VIDEO_MODE_GPU_RAW12) != 0 && (mode & VIDEO_MODE_PROFILE) == 0)) {
    return refuse(fd, rt, seq, 12, "video options are not supported");
  }
  if (!transport_allows(fd, rt, mode)) {
    return refuse(fd, rt, seq, 12, "R7I USB requires RAW; socket previews require thumbnail delivery");
  }
  if (!persistent_config_camera_fps_supported(rate)) return refusef(fd, rt, seq, 10, "invalid video fps=%u", rate);
  rate = orvex_session_camera_fps(fd, rate);
  // The session may lower the rate, and a cadence start cannot work at anything but 2.
  if (cadence && rate != 2) return refuse(fd, rt, seq, 10, "session cannot carry qualified R7I cadence");

  // Leaves before the exposure checks, which make no sense without a camera.
  if (runtime_partial_v6n2(rt) != 0 && rt->known_camera_mask.load() == 0) return start_imu_only(fd, rt, seq, rate);

  if (rate == 2 && rt->profile002_mask.load() == 15 && rt->k7_rate_class.load() != 2) {
    return refuse(fd, rt, seq, 19, "2 FPS requires four ready native 2 FPS cameras and matching Sensor Board firmware");
  }
  camera_exposure_limits limits{};
  const uint32_t trigger = trigger_rate(rt, rate);
  // The trigger rate bounds the longest possible exposure. If even that is shorter than the
  // configured minimum, no exposure could satisfy both, so the start is refused before any
  // hardware changes.
  if (runtime_get_camera_exposure_limits(rt, &limits) != 0 ||
      sensor_board_camera_max_exposure_us(trigger) < limits.min_exposure_us) {
    return refuse(fd, rt, seq, 19, "requested FPS cannot satisfy the configured minimum exposure");
  }
  if (video_on(rt) || imu_on(rt)) return start_while_running(fd, rt, seq, rate, mode, milli_fps);

  if (cadence) {
    // A cadence capture has to begin at 2000 with mode 47. The requests for 1500 or for recording
    // (63) are meant for the running capture and reach the record session through
    // start_while_running.
    if (milli_fps != 2000 || mode != 47) {
      return refuse(fd, rt, seq, 19, "start 2FPS thumbnail preparation before 1.5FPS recording");
    }
    if (!stop_warm_pipeline_unless_reusable(rt, 2)) {
      return refuse(fd, rt, seq, 13, "camera worker did not stop for fps change");
    }
    rt->camera_fps = 2;
    st.cadence_protocol.store(1);
    st.cadence_milli_fps.store(2000);
  } else {
    if (!stop_warm_pipeline_unless_reusable(rt, rate)) {
      return refuse(fd, rt, seq, 13, "camera worker did not stop for fps change");
    }
    rt->camera_fps = rate;
    // Clears what an earlier cadence capture left, or the status would go on reporting thousandths
    // and the cadence bit.
    st.cadence_protocol.store(0);
    st.cadence_milli_fps.store(0);
    if ((mode & VIDEO_MODE_PROFILE) == 0 && st.profile_path_selected) {
      return refuse(fd, rt, seq, 18, "restart Agent before changing camera pipeline");
    }
  }
  const bool profile = (mode & VIDEO_MODE_PROFILE) != 0;
  camera_stream_plan plan{};
  if (profile) {
    int reply = 0;
    // The refusal has been sent, and reply holds its write result.
    if (refuse_profile_path(fd, rt, seq, mode, &plan, &reply)) return reply;
  }

  // Preparation: acquisition off, rates, exposure.
  int rc;
  const uint32_t trigger_now = trigger_rate(rt, rt->camera_fps);
  if (!profile) {
    rc = prepare_aggregate_acquisition(rt, trigger_now, imu_rate(rt), true);
  } else if (rt->exposure_ready.load() || rt->k7_rate_class.load() == 2 || rt->manual_rows_mode.load()) {
    // Exposure is applied here only while control_v4_matched is 0; otherwise it is left to the
    // control session, which is prepared just below.
    const bool apply = rt->control_v4_matched.load() == 0 && (rt->exposure_ready.load() || rt->manual_rows_mode.load());
    rc = prepare_aggregate_acquisition(rt, trigger_now, imu_rate(rt), apply);
  } else {
    // With neither exposure nor a rate class to set, acquisition is just turned off and the
    // board's rates stay as they are.
    stream_controller_cancel_camera_sessions(rt);
    rc = acquisition(rt, false);
  }
  // Runs only after the board confirmed that acquisition is off, and before the pipeline starts.
  if (rc == 0 && profile && rt->control_v4_matched.load() != 0) rc = control_session_prepare(rt, fd);
  if (rc != 0) {
    agent_log("orvex-agent: aggregate camera+IMU preparation failed: %d\n", rc);
    return refusef(fd, rt, seq, 8, "sensor-board capture prepare failed: %d", rc);
  }
  rt->isp_power_down_ms.store(0);
  (void)agent_power_set_profile(&rt->power, AGENT_POWER_CAMERA);

  int reply = 0;
  // The receiving side must be up before acquisition goes on, so that the first frames have
  // somewhere to go.
  if (start_camera_pipeline(fd, rt, seq, profile, cadence, &plan, &reply) != 0) return reply;

  // Acquisition on; the pipeline stays warm whatever happens here.
  rc = acquisition(rt, true);
  if (rc != 0) {
    stream_controller_cancel_camera_sessions(rt);
    (void)acquisition(rt, false);
    flush_imu(rt);
    agent_log("orvex-agent: aggregate camera+IMU enable failed: %d\n", rc);
    refresh_power(rt);
    // A cadence start also stops the video stream, where other starts keep the warm pipeline for
    // the next try.
    if (cadence) stop_video_stream(rt, "cadence source startup failed");
    return refusef(fd, rt, seq, 8, "sensor-board capture enable failed: %d", rc);
  }

  refresh_host_keepalive(rt);
  // Readiness left from the previous capture is wiped while video_streaming is still 0, so it
  // cannot be mistaken for this capture's cameras.
  for (auto &t : rt->delivery.camera_ready_ms) t.store(0);
  rt->delivery.camera_ready_mask.store(0);
  st.delivery_progress_ms.store(now_ms());
  flush_imu(rt);
  rt->imu_streaming.store(1);
  if (st.profile_thumbnail) {
    // Setting both to the current frame set id means that no thumbnail counts as sent but
    // unacknowledged at the start.
    st.thumbnail_sent_id.store(st.frame_set_id);
    st.thumbnail_acked_id.store(st.frame_set_id);
  }
  st.profile_stop_drained.store(0);
  rt->video_stop_in_progress.store(0);
  // Set after the marks of the previous stop are cleared, so a thread that sees video on does not
  // also see a stop in progress.
  rt->video_streaming.store(1);
  if (rt->control_v4_matched.load() != 0) {
    int attach = 0;
    // For a cadence start the record session has to qualify first; the control session is attached
    // only if that worked.
    if (cadence) attach = rt->record_session != nullptr ? orvex_record_session_qualify(rt->record_session) : -ENODEV;
    if (attach == 0) attach = control_session_attach(rt, fd, cadence);
    if (attach != 0) {
      // The flags are already on and the board is running, so the failure needs the full stop and
      // not just a refusal.
      const int cleanup = stop_aggregate_acquisition(rt, "control session attachment failed");
      agent_log("orvex-agent: control attachment rc=%d cleanup rc=%d\n", attach, cleanup);
      return refuse(fd, rt, seq, 8, "control session attachment failed");
    }
  }

  // The acknowledgement window starts afresh.
  const int64_t now = now_us();
  // Thumbnail delivery gets a fixed window of 4 credits. The first send attempt waits 100 ms, and
  // the stall deadline counts from the same instant.
  st.ack_credits.store(st.profile_thumbnail ? 4 : video_ack_window());
  st.next_video_attempt_us = now + 100'000;
  if (st.profile_thumbnail) st.ack_stall_deadline_us.store(now + kStallUs);
  accept_video_ack(rt, 0);
  agent_log("orvex-agent: video stream start source=carrier-isp cameras=%u %ux%u fps=%u max_frame=%u\n",
            rt->video_cameras, rt->video_width, rt->video_height, rt->camera_fps, rt->video_max_frame);
  agent_log("orvex-agent: carrier device=%s\n", rt->carrier_device != nullptr ? rt->carrier_device : "");
  return send_video_status_fd(fd, rt, seq);
}

// Stops the shared acquisition and answers success only for what is confirmed. A matched R7I that
// was streaming must also prove that the pipeline is gone: with drain and stop both at 0 but
// isp_warm still 1, idle is false and the host gets error 14.
int stop_video_request(int fd, agent_runtime *rt, uint32_t seq) {
  // Read before the stop, which clears the flag.
  const bool streamed = video_on(rt);
  const bool k7_matched = rt->confirmed_product.load() == ORVEX_PRODUCT_R7I && rt->control_v4_matched.load() != 0;
  // 0 unless a strict R7I profile video streams. That drain marks the stop
  // in progress once its control loop has settled (the mark would cancel
  // the change the loop is finishing); any other stop is marked from here.
  const int drain_rc = drain_profile_video_stop(fd, rt);
  if (streamed) rt->video_stop_in_progress.store(1);
  const int stop_rc = stop_aggregate_acquisition(rt, "aggregate VIDEO_STOP request");
  rt->video_stop_in_progress.store(0);
  // A drain error takes precedence over the stop's own result, but the stop has been carried out
  // either way.
  const int rc = drain_rc != 0 ? drain_rc : stop_rc;
  // Idle takes all five: both stream flags off, no warm pipeline, no profile stream and no
  // prefetch running.
  const bool idle = !video_on(rt) && !imu_on(rt) && rt->isp_warm.load() == 0 && rt->profile_stream == nullptr &&
                    rt->prefetch_running.load() == 0;
  const char *acq = stop_rc == 0 ? "camera+imu RUN,0-confirmed" : "camera+imu unconfirmed";
  if (streamed && k7_matched && stop_rc == 0 && idle) {
    rt->streams.profile_stop_drained.store(0);
    agent_log("orvex-agent: video stop acquisition=%s drain_rc=%d stop_rc=%d idle_recovered=%d rc=%d\n",
              "camera+imu RUN,0-confirmed", drain_rc, stop_rc, 1, rc);
    if (rc == 0) return send_video_status_fd(fd, rt, seq);
    return refusef(fd, rt, seq, 14, "sensor-board aggregate capture stop failed: %d", rc);
  }
  agent_log("orvex-agent: video stop acquisition=%s drain_rc=%d stop_rc=%d idle_recovered=%d rc=%d\n", acq, drain_rc,
            stop_rc, 0, rc);
  if (rc != 0) return refusef(fd, rt, seq, 14, "sensor-board aggregate capture stop failed: %d", rc);
  if (streamed && k7_matched) return refuse(fd, rt, seq, 14, "sensor-board idle teardown unconfirmed");
  return send_video_status_fd(fd, rt, seq);
}

// Starts no hardware. The IMU runs since the video start, so this checks that the request fits the
// running acquisition, records the sensor count and confirms. Any session other than the capture's
// owner is refused first.
int start_imu(int fd, agent_runtime *rt, uint32_t seq, const uint8_t *payload, uint32_t length) {
  if (!orvex_session_capture_is_owner(fd)) return refuse(fd, rt, seq, 44, "start camera before IMU in this session");
  if (!board_online(rt)) return refuse(fd, rt, seq, 2, "sensor-board UART service is not running");
  if (update_active(rt)) return refuse(fd, rt, seq, 17, "capture cannot start while an upgrade is active");
  if (!video_on(rt) && !imu_on(rt)) return refuse(fd, rt, seq, 15, "start the acquisition session before IMU");
  if (length != 12 || payload == nullptr) return refuse(fd, rt, seq, 3, "invalid IMU start payload size");
  const uint32_t sensors = load32(payload);
  uint32_t rate = load32(payload + 4);
  const uint32_t options = load32(payload + 8);
  if (rate == 0) {
    device_config config{};
    // As for video, 0 selects the configured rate, or the current one if the configuration cannot
    // be read.
    rate = persistent_config_get(&rt->config, &config) == 0 ? config.imu_rate_hz : rt->imu_rate_hz;
  }
  if (options != 0) return refuse(fd, rt, seq, 13, "IMU options are not supported");
  if (sensors < 1 || sensors > 2 || !persistent_config_imu_rate_supported(rate)) {
    return refusef(fd, rt, seq, 3, "invalid IMU start sensors=%u rate=%u", sensors, rate);
  }
  if (!imu_on(rt)) return refuse(fd, rt, seq, 15, "camera and IMU stream state is inconsistent; stop capture");
  // imu_rate maps an unset rate to 800, so a request for 800 matches a runtime whose rate is still
  // 0.
  if (rate != imu_rate(rt)) return refuse(fd, rt, seq, 16, "stop camera and IMU before changing IMU rate");
  rt->imu_sensor_count = static_cast<uint8_t>(sensors);
  refresh_host_keepalive(rt);
  agent_log("orvex-agent: aggregate IMU stream already active sensors=%u rate=%u payload=%zu\n", sensors, rate,
            IMU_SAMPLE_PAYLOAD_SIZE);
  const int rc = command_send_imu_status(fd, rt, seq, 1);
  if (rc == 0) refresh_power(rt);
  return rc;
}

int stop_imu(int fd, agent_runtime *rt, uint32_t seq) {
  // This ends the camera as well, because both run on one acquisition. Unlike the video stop it
  // drains no profile video and demands no proof of an idle pipeline.
  const int rc = stop_aggregate_acquisition(rt, "aggregate IMU_STOP request");
  agent_log("orvex-agent: camera+imu stop acquisition=RUN,0-confirmed rc=%d\n", rc);
  if (rc == 0) return command_send_imu_status(fd, rt, seq, 0);
  return refusef(fd, rt, seq, 5, "sensor-board IMU stop failed: %d", rc);
}

// Releases the capture claim once nothing but (maybe) the LiDAR holds it.
void release_if_idle(int fd, agent_runtime *rt) {
  // Lets go of the claim after a start that was refused or failed, so that other sessions are not
  // locked out. A running LiDAR stream keeps it.
  if (!video_on(rt) && !imu_on(rt) && rt->lidar_streaming.load() == 0) (void)orvex_session_capture_release(fd);
}

}  // namespace

void video_status_payload_build(const agent_runtime *rt, uint8_t out[VIDEO_STATUS_SIZE]) {
  const stream_state &st = rt->streams;
  std::memset(out, 0, VIDEO_STATUS_SIZE);
  const bool video = rt->video_streaming.load() != 0;
  out[0] = video ? 1 : 0;
  const bool imu_only = !video && rt->imu_streaming.load() != 0 && rt->confirmed_product.load() == ORVEX_PRODUCT_V6N2;
  // An IMU-only capture on a V6N2 reports 0 cameras, though the runtime keeps its configured
  // count.
  out[1] = imu_only ? 0 : static_cast<uint8_t>(rt->video_cameras);
  // In cadence mode the field carries thousandths: 2000 where a normal capture would report 2.
  // Both fit the 16 bits.
  const uint32_t rate = st.cadence_protocol.load() ? static_cast<uint32_t>(st.cadence_milli_fps.load()) : rt->camera_fps;
  store16(out + 2, static_cast<uint16_t>(rate & 0xFFFFu));
  uint32_t width = rt->video_width, height = rt->video_height;
  // The thumbnail size wins over the strict one, since a thumbnail delivery can be strict too and
  // the host receives the small pictures.
  if (st.profile_path_selected && st.profile_thumbnail) {
    width = 640;
    height = 384;
  } else if (st.profile_path_selected && st.profile_strict && rt->confirmed_product.load() == ORVEX_PRODUCT_R7I) {
    width = 5120;
    height = 3072;
  }
  store32(out + 4, width);
  store32(out + 8, height);
  store32(out + 12, rt->video_max_frame);
  // Built from the latched flags, with the same bits that VIDEO_START carries: strict RAW12 with
  // thumbnail and cadence gives 1 + 2 + 4 + 8 + 32 = 47. The RAW8 path reports 0.
  uint32_t mode = 0;
  if (st.profile_path_selected) {
    mode = 1;
    if (st.profile_gpu_raw12) mode |= 2;
    if (st.profile_strict) mode |= 4;
    if (st.profile_thumbnail) mode |= 8;
    if (st.profile_recording.load()) mode |= 16;
    if (st.cadence_protocol.load()) mode |= 32;
  }
  store32(out + 16, mode);
}

int send_video_status_fd(int fd, agent_runtime *rt, uint32_t sequence) {
  uint8_t out[VIDEO_STATUS_SIZE];
  video_status_payload_build(rt, out);
  return send_locked_frame_fd(rt, fd, orvex::wire_type(orvex::FrameType::VIDEO_STATUS), sequence, out, sizeof out);
}

// Has to run before acquisition is switched off or set up anew, so that neither session goes on
// steering a capture that is ending.
void stream_controller_cancel_camera_sessions(agent_runtime *rt) {
  // The source-recording transaction ends first (it holds the control
  // loop's cadence hold); the R7I control session's loop ends with the
  // capture it was attached to.
  orvex_record_session_cancel_join(rt->record_session);
  if (rt->control_session != nullptr) orvexk7_control_session_detach(rt->control_session);
}

int stream_controller_restart_raw8_pipeline(agent_runtime *rt) {
  // Only a warm RAW8 pipeline qualifies, and the prefetch must have ended first because it reads
  // from the object that is stopped here.
  if (rt->isp_warm.load() == 0 || rt->streams.profile_path_selected.load() != 0 || rt->prefetch_running.load() != 0) {
    errno = EINVAL;
    return -1;
  }
  raw_isp_mjpeg_stop(&rt->raw_isp);
  if (start_raw8_path(rt) != 0) {
    // After a failed restart the pipeline is marked cold, or the next video start would take it
    // for warm and send nothing.
    stream_controller_power_down_pipeline(rt);
    rt->isp_power_down_ms.store(0);
    agent_log("orvex-agent: carrier ISP restart failed; video cannot be delivered\n");
    errno = EIO;
    return -1;
  }
  agent_log("orvex-agent: carrier ISP pipeline restarted after it stopped delivering\n");
  return 0;
}

void stream_controller_power_down_pipeline(agent_runtime *rt) {
  raw_isp_mjpeg_stop(&rt->raw_isp);
  // The profile stream and the record binding go under one hold of the lock, so a prefetch that
  // takes it sees both or neither. The lock is skipped when it was never set up.
  if (rt->prefetch_lock_ready) pthread_mutex_lock(&rt->prefetch_lock);
  orvex_profile_stream_stop(&rt->profile_stream);
  // The record session's binding goes with its stream.
  (void)orvex_record_session_unbind(rt->record_session);
  if (rt->prefetch_lock_ready) pthread_mutex_unlock(&rt->prefetch_lock);
  rt->isp_warm.store(0);
  rt->raw_isp_started = 0;
}

// Puts the board into a known idle state and sets the rates, with exposure if asked. It leaves
// acquisition off, and the caller turns it on. The single-pass loop lets every failure break to
// one place that logs the stage; the first error ends the sequence.
int prepare_aggregate_acquisition(agent_runtime *rt, uint32_t camera_rate, uint32_t imu_rate_hz, bool apply_exposure) {
  if (video_on(rt) || imu_on(rt)) return -EBUSY;
  const char *stage = nullptr;
  int rc = 0;
  do {
    if (rt->sensor_board == nullptr) {
      stage = "RUN0";
      rc = -1;
      break;
    }
    stream_controller_cancel_camera_sessions(rt);
    if ((rc = acquisition(rt, false)) != 0) {
      stage = "RUN0";
      break;
    }
    flush_imu(rt);
    // A warm pipeline can still hold frames of the last capture. They are drained only once the
    // source is confirmed off, or new ones would keep arriving.
    if (rt->isp_warm.load() != 0 && (rc = flush_video_carrier_after_source_idle(rt, "capture preparation")) != 0) {
      stage = "carrier-drain";
      break;
    }
    if ((rc = sensor_board_uart_sdk_set_acquisition_rates(rt->sensor_board, camera_rate, imu_rate_hz)) != 0) {
      stage = "CFG";
      break;
    }
    if (!apply_exposure) break;
    // The limit follows from the camera rate, so it has to be updated before the exposure is
    // applied under it.
    if ((rc = runtime_update_camera_exposure_limit(rt, camera_rate)) != 0) {
      stage = "exposure-limit";
      break;
    }
    if ((rc = runtime_apply_camera_exposure(rt)) != 0) stage = "exposure-apply";
  } while (false);
  if (rc != 0) {
    agent_log("orvex-agent: capture preparation stage=%s rc=%d camera_rate=%u imu_rate=%u\n", stage, rc, camera_rate,
              imu_rate_hz);
  }
  return rc;
}

// Ends camera and IMU together. The stream flags go down first and the board is switched off after
// that, so the flags are clear even when the board is missing (-ENODEV) or does not confirm.
// Calling it with nothing running is allowed and still asks the board for its confirmation.
int stop_aggregate_acquisition(agent_runtime *rt, const char *reason) {
  // Kept because the stop below clears the flag, and the carrier needs draining only if video was
  // on.
  const bool video = video_on(rt);
  stream_controller_cancel_camera_sessions(rt);
  rt->imu_streaming.store(0);
  if (video) {
    stop_video_stream(rt, reason);
  } else {
    rt->video_streaming.store(0);
  }
  rt->host_keepalive_deadline_ms.store(0);
  // The keepalive deadline was just dropped for the capture; a LiDAR stream still running needs it
  // back.
  if (rt->lidar_streaming.load() != 0) refresh_host_keepalive(rt);
  int rc = -ENODEV;
  if (rt->sensor_board != nullptr) {
    stream_controller_cancel_camera_sessions(rt);
    rc = acquisition(rt, false);
    flush_imu(rt);
    // Draining makes sense only after the board confirmed the stop; with the source possibly still
    // running there would be no end to it.
    if (rc == 0 && video) {
      refresh_power(rt);
      return flush_video_carrier_after_source_idle(rt, reason);
    }
  }
  refresh_power(rt);
  return rc;
}

// Refuses with -EBUSY instead of ending a running capture or LiDAR stream. When idle it still has
// the board confirm that acquisition is off, then ends the prefetch and powers a warm pipeline
// down, in that order because the prefetch reads from it. Any failure returns before the later
// steps.
int stream_controller_prepare_update(agent_runtime *rt, const char *reason) {
  if (rt == nullptr || rt->sensor_board == nullptr || rt->sensor_board_online == 0) return -ENODEV;
  if (video_on(rt) || imu_on(rt) || rt->lidar_streaming.load() != 0) return -EBUSY;
  const int rc = stop_aggregate_acquisition(rt, reason);
  if (rc != 0) return rc;
  if (stop_video_prefetch(rt) != 0) return -ETIMEDOUT;
  if (rt->isp_warm.load() != 0) {
    stream_controller_power_down_pipeline(rt);
    rt->isp_power_down_ms.store(0);
    refresh_power(rt);
  }
  agent_log("orvex-agent: device ready for update (%s)\n", reason != nullptr ? reason : "");
  return 0;
}

int stream_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt) {
  // The frame header has the type at byte 7, the sequence at 10 and the payload length at 14.
  const uint8_t type = header[7];
  const uint32_t seq = load32(header + 10);
  const uint32_t length = load32(header + 14);
  switch (static_cast<orvex::FrameType>(type)) {
    case orvex::FrameType::VIDEO_ACK:
      if (!orvex_session_capture_is_owner(fd)) {
        return refuse(fd, rt, seq, 44, "stream acknowledgement from non-owner");
      }
      // An acknowledgement of another length or with another first byte is dropped without an
      // error reply; only one from a session that is not the owner gets an answer.
      if (length == 8 && payload != nullptr && payload[0] == 1) accept_video_ack(rt, load32(payload + 4));
      return 0;
    case orvex::FrameType::VIDEO_START: {
      // Claimed before any check of the request, so two sessions cannot both be inside a start.
      // release_if_idle gives it back if nothing came of it.
      if (orvex_session_capture_claim(fd) != 0) return refuse(fd, rt, seq, 44, "capture is owned by another session");
      const int rc = start_video(fd, rt, seq, payload, length);
      release_if_idle(fd, rt);
      return rc;
    }
    case orvex::FrameType::VIDEO_STOP:
    case orvex::FrameType::IMU_STOP: {
      // The owner may stop a capture, and so may any session while no one owns it.
      if (!orvex_session_capture_available_to(fd)) {
        return refuse(fd, rt, seq, 44, "capture is owned by another session");
      }
      const int rc = type == orvex::wire_type(orvex::FrameType::VIDEO_STOP) ? stop_video_request(fd, rt, seq)
                                                                             : stop_imu(fd, rt, seq);
      // The claim goes back even when the stop reported an error, unless the LiDAR still streams.
      if (rt->lidar_streaming.load() == 0) (void)orvex_session_capture_release(fd);
      return rc;
    }
    case orvex::FrameType::IMU_START:
      return start_imu(fd, rt, seq, payload, length);
    default:
      return refuse(fd, rt, seq, 1, "invalid stream command");
  }
}
