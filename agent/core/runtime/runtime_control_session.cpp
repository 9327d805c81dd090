// The control session's operations over the runtime; see
// runtime_control_session.h.
#include "core/runtime/runtime_control_session.h"

#include <pthread.h>

#include <cerrno>

#include "base/agent_log.h"
#include "camera/rowgain_session.h"
#include "core/link/sessions.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime.h"

// Each condition is loaded by itself, so the answer is a sequence of reads and not one snapshot of
// the record. The mask holds one bit per camera and must equal 15 (binary 1111): with camera 3
// missing it is 7 and the result is false.
bool runtime_r7i_control_usable(void *runtime) {
  const auto *rt = static_cast<const agent_runtime *>(runtime);
  return rt->product_blocked.load() == 0 && rt->confirmed_product.load() == ORVEX_PRODUCT_R7I &&
         rt->control_v4_matched.load() != 0 && rt->known_camera_mask.load() == 15;
}

// The version-4 match is left out here, so an R7I without it passes this test and fails the one
// above.
bool runtime_r7i_capture_usable(void *runtime) {
  const auto *rt = static_cast<const agent_runtime *>(runtime);
  return rt->product_blocked.load() == 0 && rt->confirmed_product.load() == ORVEX_PRODUCT_R7I &&
         rt->known_camera_mask.load() == 15;
}

namespace {

agent_runtime *rt_of(void *runtime) { return static_cast<agent_runtime *>(runtime); }

uint32_t camera_frame_rate(void *runtime) { return rt_of(runtime)->camera_fps; }
sensor_board_uart_sdk *sensor_board(void *runtime) { return rt_of(runtime)->sensor_board; }
orvex_profile_stream *profile_stream(void *runtime) { return rt_of(runtime)->profile_stream; }
bool video_streaming(void *runtime) { return rt_of(runtime)->video_streaming.load() != 0; }
bool imu_streaming(void *runtime) { return rt_of(runtime)->imu_streaming.load() != 0; }
// This is a flag of its own, separate from video_streaming, so the session can tell a stop in
// progress from a plain on or off state.
bool video_stopping(void *runtime) { return rt_of(runtime)->video_stop_in_progress.load() != 0; }

// The lock is only tried, never waited for: a holder elsewhere gives -EBUSY at once and the caller
// has to come back later. pthread returns positive error numbers, so others are negated to keep
// one sign convention. On a non-zero return *out has not been written.
int exposure(void *runtime, camera_exposure_config *out) {
  agent_runtime *rt = rt_of(runtime);
  if (!rt->exposure_lock_ready) return -EINVAL;
  const int r = pthread_mutex_trylock(&rt->exposure_lock);
  if (r == EBUSY) return -EBUSY;
  if (r) return -r;
  *out = rt->exposure;
  pthread_mutex_unlock(&rt->exposure_lock);
  return 0;
}

}  // namespace

orvexk7_control_session *runtime_control_session_create(agent_runtime *rt) {
  // The initialisers are positional and must follow the field order of the ops structure. Four of
  // them (control usable, video streaming, IMU streaming, video stopping) have the same signature,
  // so two swapped entries would still compile and answer the wrong question.
  const orvexk7_control_session_ops ops{rt,
                                        orvex_session_capture_token,
                                        orvex_session_capture_token_current,
                                        orvex_session_idle_memory,
                                        runtime_r7i_control_usable,
                                        camera_frame_rate,
                                        sensor_board,
                                        profile_stream,
                                        video_streaming,
                                        imu_streaming,
                                        video_stopping,
                                        exposure};
  orvexk7_control_session *s = orvexk7_control_session_create(&ops);
  if (!s) agent_log("orvex-agent: row/gain control session unavailable\n");
  return s;
}
