/*
 * Answers the session-level requests of a connected host, one call per request, choosing the
 * branch by request type. A branch ends in a reply frame or an error frame with the request's
 * sequence number; only type 12 is silent. The agent is reached through the function pointers in
 * host_link_services, and a null pointer becomes a refusal, an error result or an absent field.
 * The two clock requests claim the time-control gate first and hold it until their reply is
 * written, so each way out of them has to release it. The ping counter is the one piece of state
 * kept here.
 */
#include "core/handlers/session_controller.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/agent_log.h"
#include "core/link/error_codes.h"
#include "core/link/reply_layouts.h"
#include "core/link/sessions.h"
#include "core/runtime/agent_options.h"
#include "orvex/common/le.hpp"

namespace {

// PING answers from several transports at once.
std::atomic<uint64_t> g_ping_counter{0};

// Reply types follow no common offset: request 1 gets 129, 4 gets 133, 58 gets 182, and 59 and 60
// share 183. A new reply needs its own number here.
constexpr uint8_t kHelloResponse = 129, kTimeResponse = 130, kPong = 131,
                  kDeviceInfoResponse = 133, kNetworkInfoResponse = 141,
                  kTimeSyncResponse = 142, kTimeSetResponse = 143, kGnssTiming = 182,
                  kRoverStatus = 183, kGnssReception = 184;

// Returns the result of writing the error frame, not the code, so a refusal that was sent looks to
// the caller like any other reply that was sent.
int refuse(const host_link_services *s, const dispatch_request *r, uint16_t code,
           const char *text) {
  return host_link_send_error(s, r->fd, r->sequence, code, text);
}

// A missing callback counts as no streams running.
bool streams_active(const host_link_services *s) {
  return s->streams_active != nullptr && s->streams_active(s->context);
}

// Checks shape, then version, then authenticates, so a HELLO refused for its form or version never
// reaches the session table. The 20 bytes are a 16-bit 1, a 16-bit 20 and a 16-byte version text.
int handle_hello(const host_link_services *s, const dispatch_request *r) {
  if (r->length != 20) return refuse(s, r, AGENT_ERR_HELLO, "invalid HELLO request size");
  const uint8_t *p = r->payload;
  const char *text = reinterpret_cast<const char *>(p + 4);
  // The zero demanded in the last byte guarantees that the text ends inside the payload, which the
  // message below relies on when it prints it.
  if (orvex::le::load16(p) != 1 || orvex::le::load16(p + 2) != 20 || p[19] != 0) {
    return refuse(s, r, AGENT_ERR_HELLO, "unsupported HELLO protocol");
  }
  // "1.3.0" and its terminator; what follows the terminator is not compared.
  if (std::memcmp(text, AGENT_VERSION, std::strlen(AGENT_VERSION) + 1) != 0) {
    // With at most 15 characters from the host and "1.3.0" as agent version, the message takes 4 +
    // 15 + 10 + 5 = 34 characters and fits.
    char message[64];
    std::snprintf(message, sizeof message, "SDK %.16s != agent %s", text, AGENT_VERSION);
    return refuse(s, r, AGENT_ERR_VERSION, message);
  }
  if (orvex_session_authenticate(r->fd) != 0) {
    return refuse(s, r, AGENT_ERR_BUSY, "too many authenticated sessions");
  }
  // Zeroed first, so that a value whose service is absent goes out as zero.
  reply_hello_fields f{};
  f.pid = static_cast<uint32_t>(getpid());
  f.agent_start_us = s->agent_start_us ? s->agent_start_us(s->context) : 0;
  if (s->update_result) f.update_status = s->update_result(s->context, f.update_version);
  // Firmware is reported only when the link is present, the status read succeeds and the board is
  // online; otherwise firmware_known stays false.
  host_link_board_status st{};
  if (s->board_link_present && s->board_link_present(s->context) && s->board_status &&
      s->board_status(s->context, &st) == 0 && st.online) {
    f.firmware_known = true;
    f.firmware_version = st.firmware_version;
  }
  uint8_t out[HELLO_RESPONSE_SIZE];
  reply_layout_hello(out, f);
  return host_link_send(s, r->fd, kHelloResponse, r->sequence, out, sizeof out);
}

// Takes the gate, checks the streams, sends, then gives the gate back, on the refusal path too.
int handle_time_sync(const host_link_services *s, const dispatch_request *r) {
  // Claimed before the streams are looked at, so the check is made while this session holds the
  // gate; in the other order a stream could start between the two.
  if (orvex_session_time_control_claim(r->fd) != 0) {
    return refuse(s, r, AGENT_ERR_BUSY, "capture/time-control gate is busy");
  }
  if (streams_active(s)) {
    orvex_session_time_control_release(r->fd);
    return refuse(s, r, AGENT_ERR_STREAMS_ACTIVE, "stop video, IMU and LiDAR before time sync");
  }
  // The send time is read under the write lock, as late as possible.
  if (s->write_lock) s->write_lock(s->context, r->fd);
  uint8_t out[TIME_SYNC_RESPONSE_SIZE];
  // Any wait for another writer is over by now, so it cannot fall between reading the send time
  // and sending it. The receive time comes from the dispatcher's request.
  reply_layout_time_sync(out, r->receive_us, host_link_unix_us(s));
  const int rc = send_frame_fd(r->fd, kTimeSyncResponse, r->sequence, out, sizeof out);
  // Unlocking and releasing may change errno; the caller must see the one left by the send.
  const int saved = errno;
  if (s->write_unlock) s->write_unlock(s->context, r->fd);
  orvex_session_time_control_release(r->fd);
  errno = saved;
  return rc < 0 ? -1 : 0;
}

// Waits for the board to run on the host time: three distinct new second
// labels while it reports host time. 0 or a positive errno.
int wait_board_on_host_time(const host_link_services *s) {
  // Without a status callback there is nothing to poll.
  if (s->board_status == nullptr) return ENODEV;
  const uint64_t start = host_link_monotonic_ms(s);
  // Starts at zero, and a zero label is skipped below. At 20 ms a poll the same label is seen many
  // times but counts once: 10, 10, 11, 11, 12 gives three labels and success at 12.
  uint64_t last_label = 0;
  unsigned labels = 0;
  for (;;) {
    host_link_board_status st{};
    const int rc = s->board_status(s->context, &st);
    if (rc < 0) return -rc;
    if (st.time_valid) {
      // Source 2 is the external GNSS, which takes precedence over host time, so waiting longer is
      // pointless.
      if (st.time_source == 2) return EBUSY;
      if (st.time_source == 1 && st.second_label_us != 0 && st.second_label_us != last_label) {
        last_label = st.second_label_us;
        if (++labels >= 3) return 0;
      }
    }
    // Tested after the status read, so the board is asked at least once even if the clock jumps
    // ahead.
    if (host_link_monotonic_ms(s) - start >= 6500) return ETIMEDOUT;
    host_link_sleep_ms(s, 20);
  }
}

// Bad requests and conflicts found early get an error frame. Once the confirmation record exists,
// a failure travels in its error field instead, and the host still gets a normal reply with the
// details.
int handle_time_set(const host_link_services *s, const dispatch_request *r) {
  if (orvex_session_time_control_claim(r->fd) != 0) {
    return refuse(s, r, AGENT_ERR_BUSY, "capture/time-control gate is busy");
  }
  // Refusals after the claim must go through this helper; a plain refuse() would leave the gate
  // held.
  auto release_refuse = [&](uint16_t code, const char *text) {
    orvex_session_time_control_release(r->fd);
    return refuse(s, r, code, text);
  };
  if (streams_active(s)) {
    return release_refuse(AGENT_ERR_STREAMS_ACTIVE, "stop video, IMU and LiDAR before setting time");
  }
  if (r->length < 16) return release_refuse(AGENT_ERR_INVALID_SETTING, "invalid time set payload");
  const int64_t correction = static_cast<int64_t>(orvex::le::load64(r->payload));
  // Bit 1 is the system clock, 2 the RTC and 4 the PTP clock. So 5 is system and PTP, 7 adds the
  // RTC, and 3 is refused because PTP is missing.
  const uint32_t flags = orvex::le::load32(r->payload + 8);
  if (flags != 5 && flags != 7) {
    return release_refuse(AGENT_ERR_INVALID_SETTING,
                          "time set must include system and PTP clocks; RTC is optional");
  }
  const bool link = s->board_link_present != nullptr && s->board_link_present(s->context);
  if (link && s->board_status != nullptr) {
    // A failed status read does not refuse here; the wait further down reads the status again and
    // reports its error.
    host_link_board_status st{};
    if (s->board_status(s->context, &st) == 0 && st.time_valid && st.time_source == 2) {
      return release_refuse(AGENT_ERR_EXTERNAL_GNSS, "SensorBoard external GNSS is authoritative");
    }
  }

  // Filled before any step runs, so the reply carries the request's time and correction even when
  // the first step fails.
  host_link_time_confirmation conf{};
  conf.host_unix_us = static_cast<int64_t>(host_link_unix_us(s));
  conf.correction_us = correction;
  // Taken right after host_unix_us, so the two describe the same moment; confirm_time gets both
  // several seconds later.
  const uint64_t request_mono = host_link_monotonic_us(s);
  // A positive errno, 0 while all is well. Each step below runs only if the earlier ones left it
  // at 0, so the first failure is the one reported.
  int result = 0;
  // Becomes true once confirm_time has been called, whatever it returned; until then clock_us has
  // to be filled in here.
  bool confirmed_step = false;
  if (!link) {
    result = ENODEV;
  } else {
    // Only the board is given the converted value. The reply, the log and confirm_time keep the
    // correction the host asked for.
    int64_t converted = correction;
    if (s->host_correction != nullptr) {
      const int rc = s->host_correction(s->context, correction, &converted);
      if (rc < 0) result = -rc;
    }
    if (result == 0) {
      const int rc = s->schedule_host_utc ? s->schedule_host_utc(s->context, converted, 3500)
                                          : -ENODEV;
      if (rc < 0) result = -rc;
    }
    // The board must run on host time before the system clock is waited for.
    if (result == 0) result = wait_board_on_host_time(s);
    if (result == 0) {
      const int rc = s->wait_system_clock ? s->wait_system_clock(s->context) : EIO;
      if (rc != 0) result = EIO;
    }
    if (result == 0) {
      // Lets more than one full second pass on the new time before the clocks are checked.
      host_link_sleep_ms(s, 1200);
      if (s->confirm_time != nullptr) {
        result = s->confirm_time(s->context, conf.host_unix_us, correction, request_mono,
                                 (flags & 2u) != 0, &conf);
        confirmed_step = true;
        // Quality figures gathered before the step describe the old time, so they are dropped once
        // the new one is confirmed.
        if (result == 0 && s->refclock_reset_quality) s->refclock_reset_quality(s->context);
      } else {
        result = ENOSYS;
      }
    }
  }
  if (!confirmed_step) {
    conf.clock_us = host_link_unix_us(s);
  }
  conf.error = result;
  // confirm_time may have filled the whole field; the log line below prints it as a string.
  conf.rtc_path[sizeof conf.rtc_path - 1] = '\0';
  // The confirmed bits use the request's order, so the PTP clock is bit 2 and the RTC bit 1. A
  // result of 5 prints system=1 phc=1 rtc=0.
  agent_log(
               "orvex-agent: Host UTC via SensorBoard correction=%lld us system=%u phc=%u rtc=%u "
               "rtc_device=%s result=%d (%s)\n",
               static_cast<long long>(correction), conf.confirmed & 1u, (conf.confirmed >> 2) & 1u,
               (conf.confirmed >> 1) & 1u, conf.rtc_path[0] ? conf.rtc_path : "none", result,
               result == 0 ? "ok" : std::strerror(result));
  uint8_t out[48];
  session_encode_time_confirmation(conf, out);
  const int rc = host_link_send(s, r->fd, kTimeSetResponse, r->sequence, out, sizeof out);
  // Released only after the reply is written, so no other clock request can start in between.
  orvex_session_time_control_release(r->fd);
  return rc;
}

// Switches the stream for this connection, then reads the status back, so the reply shows the
// state after the change rather than the one requested.
int handle_rover(const host_link_services *s, const dispatch_request *r, bool enable) {
  const int rc = s->rover_set_enabled ? s->rover_set_enabled(s->context, r->fd, enable) : -ENODEV;
  if (rc == -EBUSY) {
    return refuse(s, r, AGENT_ERR_ROVER_RTCM, "rover RTCM stream is owned by another session");
  }
  if (rc < 0) return refuse(s, r, AGENT_ERR_ROVER_RTCM, "cannot change rover RTCM stream");
  bool enabled = false;
  uint64_t queued = 0, dropped = 0;
  if (s->rover_status == nullptr || s->rover_status(s->context, r->fd, &enabled, &queued, &dropped) < 0) {
    return refuse(s, r, AGENT_ERR_ROVER_RTCM, "rover RTCM stream unavailable");
  }
  uint8_t out[ROVER_RTCM_STATUS_SIZE];
  reply_layout_rover_rtcm_status(out, enabled, queued, dropped);
  return host_link_send(s, r->fd, kRoverStatus, r->sequence, out, sizeof out);
}

}  // namespace

uint64_t session_ping_counter() { return g_ping_counter.load(); }

// Writes 32 bytes of numbers and then 15 bytes of path. Byte 47 keeps its zero from the memset, so
// the path is terminated even when it fills its part.
void session_encode_time_confirmation(const host_link_time_confirmation &c, uint8_t out[48]) {
  std::memset(out, 0, 48);
  orvex::le::store64(out, static_cast<uint64_t>(c.host_unix_us));
  orvex::le::store64(out + 8, c.clock_us);
  orvex::le::store64(out + 16, static_cast<uint64_t>(c.correction_us));
  orvex::le::store32(out + 24, c.confirmed);
  orvex::le::store32(out + 28, static_cast<uint32_t>(c.error));
  std::memcpy(out + 32, c.rtc_path, 15);
}

int session_controller_handle(const host_link_services *s, const dispatch_request *r) {
  switch (r->type) {
    case 1:
      return handle_hello(s, r);
    case 2: {
      uint8_t out[TIME_RESPONSE_SIZE];
      reply_layout_time(out, host_link_unix_ms(s));
      return host_link_send(s, r->fd, kTimeResponse, r->sequence, out, sizeof out);
    }
    case 3: {
      // fetch_add returns the old value, so the first PING is answered with 1, and simultaneous
      // PINGs get different numbers.
      const uint64_t counter = g_ping_counter.fetch_add(1) + 1;
      uint8_t out[PONG_SIZE];
      reply_layout_pong(out, counter, host_link_unix_ms(s));
      return host_link_send(s, r->fd, kPong, r->sequence, out, sizeof out);
    }
    case 4: {
      if (s->device_info == nullptr) {
        return refuse(s, r, AGENT_ERR_DEVICE_INFO, "device info unavailable");
      }
      // The whole buffer is sent, so it is zeroed to keep stale stack bytes out of the reply.
      uint8_t out[256] = {};
      const int rc = s->device_info(s->context, r->payload, r->length, out);
      if (rc == -EINVAL) {
        return refuse(s, r, AGENT_ERR_DEVICE_INFO, "unsupported device info request");
      }
      if (rc != 0) return refuse(s, r, AGENT_ERR_DEVICE_INFO, "device info unavailable");
      return host_link_send(s, r->fd, kDeviceInfoResponse, r->sequence, out, sizeof out);
    }
    case 11: {
      if (s->network_info == nullptr) {
        return refuse(s, r, AGENT_ERR_DEVICE_INFO, "network info unavailable");
      }
      uint8_t out[726] = {};
      s->network_info(s->context, out);
      return host_link_send(s, r->fd, kNetworkInfoResponse, r->sequence, out, sizeof out);
    }
    case 12:
      // Only the session that owns the capture can keep it alive; a keepalive from another one is
      // ignored without an error.
      if (orvex_session_capture_is_owner(r->fd) && s->refresh_keepalive) {
        s->refresh_keepalive(s->context);
      }
      return 0;
    case 13:
      return handle_time_sync(s, r);
    case 14:
      return handle_time_set(s, r);
    case 58: {
      // Board, reference clock and raw receiver are read independently. A source that fails is
      // passed on as null, so the status still goes out with the others.
      host_link_board_gnss board{};
      reply_timing_board timing_board{};
      const bool online = s->board_gnss != nullptr && s->board_gnss(s->context, &board) == 0 &&
                          board.online;
      if (online) {
        // Filled by position: the order must match the members of reply_timing_board.
        timing_board = {board.external_synced, board.nmea_fresh, board.pps_detected,
                        board.pps_valid,       board.nmea_age_us, board.second_label_us,
                        board.pps_qualifier};
      }
      reply_timing_refclock refclock{};
      const bool have_refclock =
          s->refclock_quality != nullptr && s->refclock_quality(s->context, &refclock) == 0;
      reply_timing_reception timing{};
      // One call fills both reception records, so the one not needed here must still be supplied;
      // type 61 does the reverse.
      reply_gnss_raw_reception unused{};
      const bool have_raw = s->raw_gnss_quality != nullptr &&
                            s->raw_gnss_quality(s->context, &timing, &unused) == 0;
      uint8_t out[GNSS_TIMING_STATUS_SIZE];
      reply_layout_gnss_timing_status(out, online ? &timing_board : nullptr,
                                      have_refclock ? &refclock : nullptr,
                                      have_raw ? &timing : nullptr);
      return host_link_send(s, r->fd, kGnssTiming, r->sequence, out, sizeof out);
    }
    case 59:
      return handle_rover(s, r, true);
    case 60:
      return handle_rover(s, r, false);
    case 61: {
      host_link_board_gnss board{};
      // Kept apart from board.online: a board that answers but is offline still has its error
      // counters reported.
      const bool read = s->board_gnss != nullptr && s->board_gnss(s->context, &board) == 0;
      reply_timing_reception unused{};
      reply_gnss_raw_reception reception{};
      // Preset to the largest age, so that an age the callback leaves unset does not read as 0,
      // which would look fresh.
      reception.raw_age_ms = reception.sentence_age_ms = 0xFFFFFFFFu;
      const bool have_raw = s->raw_gnss_quality != nullptr &&
                            s->raw_gnss_quality(s->context, &unused, &reception) == 0;
      uint8_t out[GNSS_RECEPTION_STATUS_SIZE];
      reply_layout_gnss_reception_status(out, read && board.online, have_raw ? &reception : nullptr,
                                         read ? board.gnss_uart_errors : 0,
                                         read ? board.gnss_fifo_overflows : 0);
      return host_link_send(s, r->fd, kGnssReception, r->sequence, out, sizeof out);
    }
    default:
      return refuse(s, r, AGENT_ERR_UNKNOWN_COMMAND, "invalid session command");
  }
}
