// The record session's operations over the runtime; see
// runtime_record_session.h.
#include "core/runtime/runtime_record_session.h"

#include <cstdio>

#include "base/agent_log.h"
#include "camera/source_cadence.h"
#include "core/link/host_link.h"
#include "core/link/host_link_agent.h"
#include "core/link/reply_builders.h"
#include "core/link/sessions.h"
#include "core/runtime/runtime.h"
#include "core/runtime/runtime_control_session.h"
#include "core/streams/stream_controller.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"

namespace {

// The operations below receive the runtime as an untyped pointer, the one set in ops.runtime, and
// read its fields at the time of the call.
agent_runtime *rt_of(void *runtime) { return static_cast<agent_runtime *>(runtime); }

uint32_t camera_frame_rate(void *runtime) { return rt_of(runtime)->camera_fps; }
sensor_board_uart_sdk *sensor_board(void *runtime) { return rt_of(runtime)->sensor_board; }
bool holds_profile_stream(void *runtime) { return rt_of(runtime)->profile_stream != nullptr; }
bool video_streaming(void *runtime) { return rt_of(runtime)->video_streaming.load() != 0; }
bool imu_streaming(void *runtime) { return rt_of(runtime)->imu_streaming.load() != 0; }
bool video_stopping(void *runtime) { return rt_of(runtime)->video_stop_in_progress.load() != 0; }
orvexk7_control_session *control_session(void *runtime) { return rt_of(runtime)->control_session; }

// The rate that VIDEO_STATUS reports and the delivery flag of the next
// profile stream start.
void commit(void *runtime, uint16_t milli_fps, bool recording) {
  // Two separate stores: a reader between them can see the new rate with the old recording flag.
  agent_runtime *rt = rt_of(runtime);
  rt->streams.cadence_milli_fps.store(milli_fps);
  rt->streams.profile_recording.store(recording ? 1 : 0);
}

// The stream writer's step for the owning session: a finished request is
// answered with the request's sequence number; a result whose capture has
// ended meanwhile is dropped.
int poll_reply(void *context, int fd) {
  agent_runtime *rt = static_cast<host_link_agent_sources *>(context)->runtime;
  if (rt == nullptr || rt->record_session == nullptr) return 0;
  orvex_record_session_result r{};
  // Only a 1 carries a result for this descriptor. Any other value counts as nothing to send, and
  // the writer goes on with its loop.
  if (orvex_record_session_poll(rt->record_session, fd, &r) != 1) return 0;
  if (!orvex_session_capture_token_current(&r.token)) return 0;
  if (r.error != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "source recording failed (%d); preserve dataset and stop capture", r.error);
    agent_log("orvex-agent: source recording request sequence=%u failed rc=%d\n", r.sequence, r.error);
    // The failure travels as an ERROR frame instead of a status, so the host can match it to its
    // request by the sequence number.
    return command_send_error(fd, rt, r.sequence, 19, text);
  }
  // Zeroed first, so bytes that are not set below go out as 0. The store helpers fix the byte
  // order to little endian, whatever the processor uses.
  uint8_t out[VIDEO_STATUS_SIZE] = {};
  out[0] = 1;
  out[1] = 4;
  orvex::le::store16(out + 2, r.milli_fps);
  orvex::le::store32(out + 4, 640);
  orvex::le::store32(out + 8, 384);
  orvex::le::store32(out + 12, 26214400);
  // The two values differ in one bit: 63 is 0x3f, 47 is 0x2f, and 0x10 marks an active recording.
  // It comes from the finished request, not from the runtime's current flag.
  orvex::le::store32(out + 16, r.recording ? 63 : 47);
  agent_log("orvex-agent: source recording request sequence=%u done milli_fps=%u recording=%u\n", r.sequence,
            r.milli_fps, r.recording);
  return send_locked_frame_fd(rt, fd, orvex::wire_type(orvex::FrameType::VIDEO_STATUS), r.sequence, out, sizeof out);
}

}  // namespace

// poll_reply casts its context to host_link_agent_sources, so the table must be used with that
// context and no other.
void runtime_record_session_register(host_link_services *s) { s->record_session_poll = poll_reply; }

// Fills the operations table and creates the session over it. The runtime is handed over as a
// plain pointer and must outlive the session. The caller owns the result and must cope with null;
// poll_reply does so by answering that nothing is pending.
orvex_record_session *runtime_record_session_create(agent_runtime *rt) {
  orvex_record_session_ops ops{};
  ops.runtime = rt;
  // These three come straight from the session registry and need no runtime, hence no wrapper.
  ops.take_capture_token = orvex_session_capture_token;
  ops.token_current = orvex_session_capture_token_current;
  ops.capture_memory = orvex_session_capture_memory;
  ops.product_usable = runtime_r7i_capture_usable;
  ops.transaction_usable = runtime_r7i_control_usable;
  ops.camera_frame_rate = camera_frame_rate;
  ops.sensor_board = sensor_board;
  ops.holds_profile_stream = holds_profile_stream;
  ops.video_streaming = video_streaming;
  ops.imu_streaming = imu_streaming;
  ops.video_stopping = video_stopping;
  ops.control_session = control_session;
  ops.commit = commit;
  orvex_record_session *s = orvex_record_session_create(&ops);
  if (!s) agent_log("orvex-agent: source recording session unavailable\n");
  return s;
}
