/*
 * A single thread polls the board status every 20 ms, matches each new heartbeat's second label
 * with the PPS edge it names, and passes accepted pairs to the sensor clock mapping. With coarse
 * stepping on, a pair that is too far off sets the realtime clock and restarts chrony; otherwise
 * its offset enters the quality history and a sample goes to chrony's socket. The history is the
 * state shared with callers, under the quality mutex, while the pairing state belongs to the
 * thread. A start must succeed before quality can be read, and stop joins the thread before it
 * destroys that mutex.
 */
#include "sensorboard/gnss_refclock.h"

#include <fcntl.h>
#include <linux/pps.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "orvex/common/le.hpp"
#include "sensorboard/agent_time.h"
#include "sensorboard/gnss_refclock_link.h"
#include "sensorboard/sensor_clock.h"
#include "base/agent_log.h"
#include "base/unique_fd.h"

namespace le = orvex::le;

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr uint64_t kMaxSeconds = 18446744073ull;          // largest whole second in u64 ns
// Checked before the label is multiplied by 1000, so that the product cannot wrap.
constexpr uint64_t kMaxLabelUs = 18446744073709551ull;   // largest label in us that fits u64 ns
constexpr uint32_t kMinFirmware = 0x4001A;                // 0.4.26
constexpr uint64_t kMaxHeartbeatAgeNs = 250000000ull;
constexpr uint64_t kLogIntervalNs = 10 * kNsPerSec;

// The values from 0 up are the board's time source plus one, since 0 is taken by unsynced.
// SRC_NONE matches no real state, so the first cycle always writes the time-source file.
enum written_source : int { SRC_NONE = -1, SRC_UNSYNCED = 0, SRC_INTERNAL = 1, SRC_HOST = 2, SRC_GPS = 3 };

const char *source_text(int s) {
  switch (s) {
    case SRC_INTERNAL: return "internal\n";
    case SRC_HOST: return "host\n";
    case SRC_GPS: return "gps\n";
    default: return "unsynced\n";
  }
}

// Returns 0 when the clock cannot be read or is negative. Callers that pass no flag cannot tell
// that from a real zero; the coarse step passes one because it computes a new realtime from the
// result.
uint64_t read_clock_ns(clockid_t id, bool *ok = nullptr) {
  struct timespec ts;
  if (agent_clock_gettime(id, &ts) != 0 || ts.tv_sec < 0) {
    if (ok) *ok = false;
    return 0;
  }
  if (ok) *ok = static_cast<uint64_t>(ts.tv_sec) <= kMaxSeconds;
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

// Owned by the thread and used without a lock. The edge fields hold the edge fetched at the
// previous new heartbeat, while the accepted fields name the last edge that went into the mapping,
// so that one edge is not used twice in a row.
struct thread_state {
  int sock = -1;
  int written = SRC_NONE;
  bool first = true;
  uint64_t last_heartbeat_count = 0;
  uint32_t edge_sequence = 0;
  uint64_t edge_ns = 0;
  bool edge_valid = false;
  uint32_t accepted_sequence = 0;
  bool accepted_any = false;
  int last_step_error = 0;
  uint64_t last_reject_log_ns = 0;
  bool reject_logged = false;
  bool mapping_logged = false;
  orvex_sensor_clock_mapping logged{};
  uint64_t last_mapping_log_ns = 0;
};

// Old offsets stay in the array; a zero count is what hides them from the quality reader.
void history_clear(orvex_gnss_refclock *r) {
  pthread_mutex_lock(&r->quality_mutex);
  r->history_count = 0;
  r->history_next = 0;
  pthread_mutex_unlock(&r->quality_mutex);
}

// Once 20 offsets are stored, the next one overwrites the oldest. The next index always points one
// past the newest entry, which the quality reader relies on to walk backwards.
void history_add(orvex_gnss_refclock *r, int64_t offset) {
  pthread_mutex_lock(&r->quality_mutex);
  r->history[r->history_next] = offset;
  r->history_next = (r->history_next + 1) % ORVEX_REFCLOCK_HISTORY;
  if (r->history_count < ORVEX_REFCLOCK_HISTORY) r->history_count++;
  pthread_mutex_unlock(&r->quality_mutex);
}

void close_sock(thread_state *st) {
  if (st->sock >= 0) agent_close_fd(st->sock);
  st->sock = -1;
}

// The command's result is ignored. Our socket is closed because it is connected to the old
// daemon's endpoint; the next sample connects again.
void restart_chrony(orvex_gnss_refclock *r, thread_state *st) {
  static const char *const argv[] = {"systemctl", "restart", "--no-block", "chrony.service", nullptr};
  r->run_command(r->run_command_context, "/usr/bin/systemctl", argv);
  close_sock(st);
}

// Connects on demand, so chronyd may start later than this thread. A failed connect loses only
// this sample, and the next pair that gets here tries again.
void send_sample(orvex_gnss_refclock *r, thread_state *st, uint64_t edge_ns, uint64_t device_ns) {
  if (st->sock < 0) {
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    struct sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The start functions limit the path to 107 characters, so the zeroed 108-byte field keeps its
    // terminating NUL.
    std::memcpy(a.sun_path, r->socket_path, std::strlen(r->socket_path));
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    st->sock = fd.release();
  }
  uint8_t sample[ORVEX_SOCK_SAMPLE_SIZE];
  orvex_gnss_refclock_sock_sample(edge_ns, device_ns, sample);
  // Never wait for chronyd: with its queue full (chronyd stalled or not
  // reading) a blocking send would stall this thread, every later pair and
  // the join at stop. The sample is dropped and the socket reopened on the
  // next pair instead.
  if (send(st->sock, sample, sizeof sample, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof sample))
    close_sock(st);
}

// Logs at once when the reason, generation, continuity or alignment changes. While unaligned it
// also repeats every 10 s; an aligned, unchanged mapping stays silent.
void log_mapping(thread_state *st, int source_valid, const orvex_refclock_board &b, bool board_read) {
  const orvex_sensor_clock_mapping m = orvex_sensor_clock_get();
  const uint64_t now = read_clock_ns(CLOCK_MONOTONIC);
  const bool changed = !st->mapping_logged || m.reason != st->logged.reason || m.generation != st->logged.generation ||
                       m.continuous != st->logged.continuous || m.aligned != st->logged.aligned;
  const bool periodic = !m.aligned && now >= st->last_mapping_log_ns + kLogIntervalNs;
  if (!changed && !periodic) return;
  agent_log(
               "orvex-agent: time-mapping reason=%s continuous=%u aligned=%u generation=%llu offset_ns=%lld "
               "pps_age_ns=%llu sequence=%u source_valid=%u source=%u board_online=%u board_time_valid=%u\n",
               orvex_sensor_clock_reason_name(m.reason), m.continuous, m.aligned,
               static_cast<unsigned long long>(m.generation), static_cast<long long>(m.offset_ns),
               static_cast<unsigned long long>(m.pps_age_ns), m.sequence, source_valid,
               static_cast<unsigned>(st->written < 0 ? 0 : st->written), board_read ? b.online : 0u,
               board_read ? b.time_valid : 0u);
  st->mapping_logged = true;
  st->logged = m;
  st->last_mapping_log_ns = now;
}

// One 20 ms cycle; returns false when the caller should sleep an extra cycle.
bool refclock_cycle(orvex_gnss_refclock *r, thread_state *st) {
  orvex_refclock_board b{};
  const int read_rc = r->status_reader(r->status_context, &b);
  // A source above 2 is treated like an offline board, so the choice of source text below only has
  // to handle 0, 1 and 2.
  const bool usable = read_rc == 0 && b.online && b.time_valid && b.time_source <= 2;
  if (!usable) {
    if (st->written != SRC_UNSYNCED) {
      history_clear(r);
      orvex_time_source_write(r->time_source_path, source_text(SRC_UNSYNCED));
      st->written = SRC_UNSYNCED;
    }
    // Repeated on every unusable cycle, not just the first. The saved edge is dropped too, so that
    // a heartbeat after the outage is not paired with an edge from before it.
    orvex_sensor_clock_invalidate();
    st->edge_valid = false;
    log_mapping(st, 0, b, read_rc == 0);
    st->first = false;
    return true;
  }
  const int src = b.time_source == 0 ? SRC_INTERNAL : b.time_source == 1 ? SRC_HOST : SRC_GPS;
  if (src != st->written) {
    orvex_time_source_write(r->time_source_path, source_text(src));
    st->written = src;
  }
  // The board is polled far more often than it labels seconds, so an unchanged count means this
  // heartbeat was already handled. The first cycle has no earlier count to compare with.
  const bool new_heartbeat = st->first || b.heartbeat_count != st->last_heartbeat_count;
  st->first = false;
  if (b.firmware_version < kMinFirmware || b.heartbeat_realtime_ns == 0 || !new_heartbeat) {
    log_mapping(st, 1, b, true);
    return true;
  }
  // Marked as handled before any check below, so a rejected or failed heartbeat is not tried
  // again; only a later one can supply the next pair.
  st->last_heartbeat_count = b.heartbeat_count;

  // Pair the heartbeat's label with the edge it belongs to.
  uint32_t latest_seq = 0;
  uint64_t latest_ns = 0;
  const int fetch_rc = r->fetcher(r->fetcher_context, &latest_seq, &latest_ns);
  // A zero edge sends the code to the second branch below, where the nonzero-edge test then
  // rejects the pair.
  if (fetch_rc < 0) latest_seq = 0, latest_ns = 0;
  uint32_t seq = 0;
  uint64_t edge = 0;
  bool have_edge = false;
  if (b.heartbeat_realtime_ns < latest_ns) {
    // The label was sent before this edge: it names the previous one.
    if (st->edge_valid) {
      seq = st->edge_sequence;
      edge = st->edge_ns;
      have_edge = true;
    }
  } else {
    seq = latest_seq;
    edge = latest_ns;
    have_edge = true;
  }
  // Saved even when this pair is rejected, because the next heartbeat may turn out to belong to
  // this edge.
  st->edge_sequence = latest_seq;
  st->edge_ns = latest_ns;
  st->edge_valid = fetch_rc == 0;

  const uint64_t label_us = b.second_label_us;
  // With an edge at 100.000 s, a heartbeat stamped 100.040 s passes and one at 100.300 s is too
  // old. The order test comes before the subtraction because the unsigned difference would wrap
  // for a heartbeat earlier than its edge.
  const bool accept = have_edge && label_us <= kMaxLabelUs && label_us % 1000000u == 0 && edge != 0 &&
                      (!st->accepted_any || seq != st->accepted_sequence) && b.heartbeat_realtime_ns >= edge &&
                      b.heartbeat_realtime_ns - edge <= kMaxHeartbeatAgeNs;
  if (!accept) {
    const uint64_t now = read_clock_ns(CLOCK_MONOTONIC);
    if (!st->reject_logged || now >= st->last_reject_log_ns + kLogIntervalNs) {
      agent_log(
                   "orvex-agent: PPS pair rejected sensor_us=%llu edge_ns=%llu heartbeat_ns=%llu sequence=%u "
                   "previous=%u edge_seen=%u (label must be whole-second, new edge, age<=250ms)\n",
                   static_cast<unsigned long long>(label_us), static_cast<unsigned long long>(edge),
                   static_cast<unsigned long long>(b.heartbeat_realtime_ns), seq, st->accepted_sequence,
                   have_edge ? 1u : 0u);
      st->reject_logged = true;
      st->last_reject_log_ns = now;
    }
    log_mapping(st, 1, b, true);
    return true;
  }

  const uint64_t label_ns = label_us * 1000u;
  const uint64_t mono = read_clock_ns(CLOCK_MONOTONIC);
  const uint64_t boot = read_clock_ns(CLOCK_BOOTTIME);
  uint64_t bias = 0;
  // Without coarse stepping the bias stays 0 and the label is used as it is.
  if (r->coarse_step) {
    if (orvex_sensor_clock_choose_bias(b.time_source == 0, label_ns, boot, &bias) != 0) {
      orvex_sensor_clock_invalidate();
      return false;
    }
    const orvex_sensor_clock_mapping m = orvex_sensor_clock_get();
    // A non-zero bias never shrinks while the mapping lives.
    if (bias != 0 && m.started && m.transport_bias_ns > bias) bias = m.transport_bias_ns;
    // Tests the sum for overflow before it is formed. Failing here leaves the accepted sequence
    // unchanged, so a later heartbeat may still use this edge.
    if (label_ns > ~0ull - bias) {
      orvex_sensor_clock_invalidate();
      return false;
    }
  }
  const uint64_t device = label_ns + bias;
  // A result of 1 means a new clock domain began. Offsets from the old domain no longer compare
  // with new ones, so the history is cleared, and with coarse stepping chrony is restarted as
  // well.
  const int restarted = orvex_sensor_clock_observe(bias, label_ns, seq, b.time_source, edge, mono);
  st->accepted_sequence = seq;
  st->accepted_any = true;
  if (restarted == 1) {
    history_clear(r);
    const orvex_sensor_clock_mapping m = orvex_sensor_clock_get();
    agent_log(
                 "orvex-agent: Sensor Board clock domain generation=%llu transport_bias_seconds=%llu source=%u "
                 "(sensor timestamps unchanged)\n",
                 static_cast<unsigned long long>(m.generation), static_cast<unsigned long long>(bias / kNsPerSec),
                 b.time_source);
  }

  if (r->coarse_step) {
    if (orvex_gnss_refclock_step_required(device, edge)) {
      bool ok = false;
      const uint64_t now = read_clock_ns(CLOCK_REALTIME, &ok);
      uint64_t target = 0;
      // Carries the time elapsed since the edge over to the device scale: with now 100.3 s, edge
      // 100.0 s and device 105.0 s, the target is 105.3 s.
      int rc = ok ? orvex_gnss_refclock_target_realtime_ns(now, edge, device, &target) : -ERANGE;
      if (rc == 0) rc = r->set_realtime(r->set_realtime_context, target);
      if (rc == 0) {
        restart_chrony(r, st);
        // The saved edge was stamped on the realtime scale from before the step, so it must not be
        // compared with heartbeats stamped after it.
        st->edge_valid = false;
        st->last_step_error = 0;
        agent_log("orvex-agent: RK realtime coarse-stepped to Sensor Board timeline at PPS epoch %llu us\n",
                     static_cast<unsigned long long>(label_us));
      } else {
        if (restarted == 1) restart_chrony(r, st);
        // A step that keeps failing with the same error is logged once; a success resets this, so
        // a later failure is logged again.
        if (rc != st->last_step_error)
          agent_log("orvex-agent: Sensor Board coarse realtime step failed: %s\n", std::strerror(-rc));
        st->last_step_error = rc;
      }
      log_mapping(st, 1, b, true);
      // A pair that called for a step is neither recorded nor sent, whether the step worked or
      // not.
      return true;
    }
    if (restarted == 1) restart_chrony(r, st);
  }

  // Record and send.
  const __int128 diff = static_cast<__int128>(device) - static_cast<__int128>(edge);
  if (diff >= INT64_MIN && diff <= INT64_MAX) history_add(r, static_cast<int64_t>(diff));
  send_sample(r, st, edge, device);
  log_mapping(st, 1, b, true);
  return true;
}

void *refclock_main(void *arg) {
  auto *r = static_cast<orvex_gnss_refclock *>(arg);
  thread_state st;
  while (!r->stop.load()) {
    const bool normal = refclock_cycle(r, &st);
    struct timespec ts = {0, normal ? 20000000 : 40000000};
    nanosleep(&ts, nullptr);
  }
  // The thread cleans up after its last cycle, so nothing else is using the socket or the PPS
  // descriptor, and the mapping does not stay valid without a thread to maintain it.
  close_sock(&st);
  orvex_sensor_clock_invalidate();
  if (r->pps_fd >= 0) agent_close_fd(r->pps_fd);
  r->pps_fd = -1;
  return nullptr;
}

int link_status_reader(void *context, orvex_refclock_board *out) {
  return orvex_refclock_read_link(static_cast<sensor_board_uart_sdk *>(context), out);
}

}  // namespace

// The running flag is read before anything is set, so the caller must pass a zeroed or previously
// stopped record. The link may be null only when the seams bring their own status reader.
int orvex_gnss_refclock_start_with_seams(orvex_gnss_refclock *r, sensor_board_uart_sdk *link, const char *socket_path,
                                         const char *pps_path, const orvex_refclock_seams *seams) {
  if (!r || !seams) return -EINVAL;
  if (!link && !seams->status_reader) return -EINVAL;
  if (!socket_path) socket_path = ORVEX_REFCLOCK_SOCKET;
  if (!pps_path) pps_path = ORVEX_REFCLOCK_PPS;
  const char *ts_path = seams->time_source_path ? seams->time_source_path : orvex_time_source_file_path();
  // These limits match the 108- and 256-byte fields, so the copies below are not truncated.
  if (std::strlen(socket_path) > 107 || std::strlen(pps_path) > 107 || std::strlen(ts_path) > 255) return -EINVAL;
  if (r->running) return -EBUSY;
  // The record holds an atomic; clear it field by field.
  r->running = 0;
  r->stop = 0;
  r->link = link;
  r->pps_fd = -1;
  r->fetcher = seams->fetcher ? seams->fetcher : orvex_gnss_refclock_linux_pps_fetch;
  // The default fetcher needs the refclock itself for its PPS path and descriptor, so a context
  // given without a fetcher is ignored.
  r->fetcher_context = seams->fetcher ? seams->fetcher_context : r;
  r->coarse_step = seams->coarse_step;
  r->quality_ready = 0;
  std::memset(r->history, 0, sizeof r->history);
  r->history_count = r->history_next = 0;
  std::snprintf(r->socket_path, sizeof r->socket_path, "%s", socket_path);
  std::snprintf(r->pps_path, sizeof r->pps_path, "%s", pps_path);
  std::snprintf(r->time_source_path, sizeof r->time_source_path, "%s", ts_path);
  r->status_reader = seams->status_reader ? seams->status_reader : link_status_reader;
  r->status_context = seams->status_reader ? seams->status_context : link;
  r->set_realtime = seams->set_realtime ? seams->set_realtime : orvex_refclock_default_set_realtime;
  r->set_realtime_context = seams->set_realtime_context;
  r->run_command = seams->run_command ? seams->run_command : orvex_refclock_default_run_command;
  r->run_command_context = seams->run_command_context;
  int rc = pthread_mutex_init(&r->quality_mutex, nullptr);
  if (rc) return -rc;
  r->quality_ready = 1;
  // The mutex and the mapping must be ready before the thread exists, since its first cycle may
  // use both at once.
  orvex_sensor_clock_begin();
  rc = pthread_create(&r->thread, nullptr, refclock_main, r);
  if (rc) {
    pthread_mutex_destroy(&r->quality_mutex);
    r->quality_ready = 0;
    return -rc;
  }
  r->running = 1;
  return 0;
}

namespace {
std::mutex g_default_seams_mutex;
bool g_default_seams_set = false;
orvex_refclock_seams g_default_seams{};
}  // namespace

void orvex_gnss_refclock_set_default_seams(const orvex_refclock_seams *seams) {
  std::lock_guard<std::mutex> lock(g_default_seams_mutex);
  g_default_seams_set = seams != nullptr;
  g_default_seams = seams ? *seams : orvex_refclock_seams{};
}

int orvex_gnss_refclock_start(orvex_gnss_refclock *r, sensor_board_uart_sdk *link, const char *socket_path,
                              const char *pps_path) {
  if (!r || !link) return -EINVAL;
  orvex_refclock_seams seams{};
  seams.coarse_step = 1;
  {
    std::lock_guard<std::mutex> lock(g_default_seams_mutex);
    // Installed seams replace the whole record, including the coarse-step flag set just above.
    if (g_default_seams_set) seams = g_default_seams;
  }
  return orvex_gnss_refclock_start_with_seams(r, link, socket_path, pps_path, &seams);
}

int orvex_gnss_refclock_start_with_fetcher(orvex_gnss_refclock *r, sensor_board_uart_sdk *link,
                                           const char *socket_path, orvex_pps_fetcher fetcher, void *context) {
  if (!r || !link || !fetcher) return -EINVAL;
  orvex_refclock_seams seams{};
  seams.fetcher = fetcher;
  seams.fetcher_context = context;
  seams.coarse_step = 0;
  return orvex_gnss_refclock_start_with_seams(r, link, socket_path, nullptr, &seams);
}

// Stopping a null or idle record succeeds. The join can take a full cycle and its sleep, including
// any command the thread is waiting for.
int orvex_gnss_refclock_stop(orvex_gnss_refclock *r) {
  if (!r || !r->running) return 0;
  r->stop = 1;
  pthread_join(r->thread, nullptr);
  r->running = 0;
  r->link = nullptr;
  int rc = 0;
  if (r->quality_ready) {
    rc = -pthread_mutex_destroy(&r->quality_mutex);
    r->quality_ready = 0;
  }
  return rc;
}

// Gives -ENODEV when not running, and -ENODATA with a zeroed result when no offset has been
// recorded yet.
int orvex_gnss_refclock_get_quality(orvex_gnss_refclock *r, orvex_gnss_refclock_quality *out) {
  if (!r || !out || !r->running || !r->quality_ready) return -ENODEV;
  std::memset(out, 0, sizeof *out);
  pthread_mutex_lock(&r->quality_mutex);
  const uint32_t n = r->history_count;
  if (n) {
    out->valid = 1;
    out->sample_count = n;
    bool run = true;
    for (uint32_t i = 0; i < n; ++i) {
      // Newest first.
      const int64_t v = r->history[(r->history_next + ORVEX_REFCLOCK_HISTORY - 1 - i) % ORVEX_REFCLOCK_HISTORY];
      if (i == 0) out->current_offset_ns = v;
      // Negating v + 1 instead of v avoids signed overflow for INT64_MIN, whose magnitude comes
      // out as 2^63.
      const uint64_t mag = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
      if (mag > out->max_abs_offset_ns) out->max_abs_offset_ns = mag;
      const bool out_of_target = mag > ORVEX_REFCLOCK_TARGET_NS;
      if (out_of_target) out->out_of_target_count++;
      // Counts only the unbroken run from the newest offset back. For 12000, -15000, 3000, 20000
      // ns, newest first, three are out of target but the consecutive count is 2.
      if (run && out_of_target)
        out->consecutive_out_of_target_count++;
      else
        run = false;
    }
  }
  pthread_mutex_unlock(&r->quality_mutex);
  return n ? 0 : -ENODATA;
}

// Does nothing once the refclock has stopped, because the mutex no longer exists then.
void orvex_gnss_refclock_reset_quality(orvex_gnss_refclock *r) {
  if (!r || !r->quality_ready) return;
  history_clear(r);
}
