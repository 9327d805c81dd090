// R7I row/gain control session: the agent's one long-lived owner of the four
// cameras' row/gain configuration. It keeps the configuration across
// captures, lets a host read and stage it while the device is idle, pushes
// it to the cameras through the Sensor Board before a capture starts (idle
// staging with echo checks), runs the control loop (rowgain_loop.h) on the
// running capture and serves the live read and compare-and-set.
//
// Every operation is tied to the capture owner's token and re-checks,
// through an idle guard and a live guard, that the device is still a usable
// R7I in the expected streaming state. Every entry point but create, detach
// and destroy takes the session mutex by try-lock and answers -EBUSY when it
// is held. All functions return 0 or a negative errno.
//
// The session lives below the agent core: what it needs of the runtime and
// of the session registry comes through an operations table that the core
// fills (core/runtime_control_session.h).
#pragma once

#include <cstdint>

#include "base/capture_token.h"
#include "camera/rowgain_loop.h"

struct camera_exposure_config;
struct orvex_profile_stream;
struct sensor_board_uart_sdk;

struct orvexk7_control_session_ops {
  void *runtime;
  // The session registry.
  int (*take_capture_token)(int fd, capture_token *out);
  bool (*token_current)(const capture_token *token);
  int (*idle_memory)(int fd, int (*callback)(void *context, uint64_t epoch), void *context);
  // The runtime: product not blocked, confirmed R7I, matched control
  // descriptor v4 and all four camera profiles known.
  bool (*product_usable)(void *runtime);
  uint32_t (*camera_frame_rate)(void *runtime);
  sensor_board_uart_sdk *(*sensor_board)(void *runtime);
  orvex_profile_stream *(*profile_stream)(void *runtime);
  bool (*video_streaming)(void *runtime);
  bool (*imu_streaming)(void *runtime);
  bool (*video_stopping)(void *runtime);
  // A copy of the exposure configuration taken by try-lock (-EBUSY).
  int (*exposure)(void *runtime, camera_exposure_config *out);
};

struct orvexk7_control_idle_result {
  uint64_t epoch;
  uint64_t revision;
  orvexk7_control_config_set config;
};

struct orvexk7_control_session;

// Null when the operations are missing or incomplete, or without memory or
// a mutex. The revision starts at 1.
orvexk7_control_session *orvexk7_control_session_create(const orvexk7_control_session_ops *ops);

// The idle read (no set: epoch and revision 0) or staging (a set with the
// idle epoch and the session revision last read) while nobody owns the
// device. -EINVAL, -EBUSY, the default set's errors, -ERANGE (invalid set),
// the registry's -EBUSY / -EACCES, -ENODEV, -ESTALE, -EOVERFLOW.
int orvexk7_control_session_idle_exchange(orvexk7_control_session *s, int fd, uint64_t epoch,
                                          uint64_t revision, const orvexk7_control_config_set *set,
                                          orvexk7_control_idle_result *result);
// Takes fd's capture token and stages every camera before acquisition.
int orvexk7_control_session_prepare(orvexk7_control_session *s, int fd);
// Starts the control loop on the running capture (normal or cadence form).
int orvexk7_control_session_attach(orvexk7_control_session *s, int fd);
int orvexk7_control_session_attach_cadence(orvexk7_control_session *s, int fd);
// The live read (no set) or compare-and-set against the loop's revision;
// `epoch` is the capture generation the caller read.
int orvexk7_control_session_exchange(orvexk7_control_session *s, int fd, uint64_t epoch,
                                     uint64_t revision, const orvexk7_control_config_set *set,
                                     uint64_t *epoch_out, orvexk7_control_status *status_out);
int orvexk7_control_session_update(orvexk7_control_session *s, int fd,
                                   const orvexk7_control_config_set *set, uint64_t *revision_out);
int orvexk7_control_session_status(orvexk7_control_session *s, int fd,
                                   orvexk7_control_status *status_out);
int orvexk7_control_session_cadence_hold(orvexk7_control_session *s, const capture_token *token,
                                         bool hold);
// 0 quiet, 1 still applying (ask again), or the loop's end code.
int orvexk7_control_session_quiesce(orvexk7_control_session *s, int fd);
// Ends the loop (waits for the session mutex).
void orvexk7_control_session_detach(orvexk7_control_session *s);
void orvexk7_control_session_destroy(orvexk7_control_session **s);

// Rows of an exposure time: 188..256000 µs that is a whole number of 62.5 µs
// rows (rows x 62.5 rounded half up); else 0.
uint16_t orvexk7_rows_of_exposure_us(uint32_t us);
