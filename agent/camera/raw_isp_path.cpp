// The RAW8 ISP path's handle: configuration from the environment, the mode,
// start (with the ISP child processes and the cold TALL priming), cancel,
// stop with the children's reaping, flush and the mode queries.
#include "camera/raw_isp_path.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/agent_env.h"
#include "base/agent_log.h"
#include "camera/raw_isp_state.h"

namespace {

// 0 means that no quality was set, and start_internal then consults the environment.
std::atomic<uint32_t> g_quality{0};
// Guards g_program, which one thread may replace while another copies it for a new child.
std::mutex g_program_mutex;
std::string g_program = "/proc/self/exe";

void sleep_ms(long ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the remaining time back into ts, so an interrupted sleep resumes instead of
  // starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Polls for the child's end every 10 ms for up to `ms`; true once reaped
// (a waitpid error counts as reaped).
bool reap_within(pid_t pid, long ms) {
  // The child is polled before the limit is tested. With 1000 ms that makes 101 polls and 100
  // sleeps; the limit counts nominal sleep time, not measured time. An interrupted waitpid simply
  // leads to the next round.
  for (long waited = 0;; waited += 10) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (waited >= ms) return false;
    sleep_ms(10);
  }
}

// Escalates in steps: 1000 ms to leave unasked, then SIGTERM and 500 ms more, then SIGKILL. The
// socket should be closed beforehand, as raw_isp_mjpeg_stop does, so that the child sees the end
// of its stream during the first wait.
void reap_child(raw_isp_mjpeg_state *s, uint32_t child) {
  const pid_t pid = s->child_pid[child];
  // 0 marks a child that was never started or is already reaped. The guard also matters because
  // kill and waitpid treat 0 and negative values as process groups or as every process.
  if (pid <= 0) return;
  if (!reap_within(pid, 1000)) {
    agent_log("raw_isp_mjpeg: proc worker %u did not stop; sending SIGTERM\n", child);
    kill(pid, SIGTERM);
    if (!reap_within(pid, 500)) {
      agent_log("raw_isp_mjpeg: proc worker %u did not terminate; sending SIGKILL\n", child);
      kill(pid, SIGKILL);
      int status = 0;
      // SIGKILL cannot be caught, so this wait has no limit and is only restarted after a signal.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // The system may reuse the pid once the child is reaped, so it must not be signalled again.
  s->child_pid[child] = 0;
}

// Writes a fixed text with the async-signal-safe write(2) (between fork and
// exec nothing else may run).
void child_say(const char *text) {
  ssize_t n = write(STDERR_FILENO, text, std::strlen(text));
  (void)n;
}

// Forks one ISP child joined to this process by a socket pair and starts the worker program in it.
// The parent's end goes into child_fd and the pid into child_pid, both released by
// raw_isp_mjpeg_stop.
int start_child(raw_isp_mjpeg_state *s, uint32_t child) {
  int sv[2];
  // Both ends are close-on-exec, so programs started elsewhere, including the other ISP child, do
  // not inherit them and keep the connection open.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    std::perror("socketpair raw isp worker");
    return -1;
  }
  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls run until exec.
  char program[4096];
  {
    // Copied to the stack under the lock before fork. In the child the mutex could be held for
    // good by a thread that does not exist there.
    std::lock_guard<std::mutex> lock(g_program_mutex);
    std::snprintf(program, sizeof(program), "%s", g_program.c_str());
  }
  // Sixteen bytes hold any 32-bit number with its sign and terminator. The order is socket, child
  // index, width, height, fps, JPEG capacity, quality, and the worker mode must read them in that
  // order.
  char args[7][16];
  std::snprintf(args[0], sizeof(args[0]), "%d", sv[1]);
  std::snprintf(args[1], sizeof(args[1]), "%u", child);
  std::snprintf(args[2], sizeof(args[2]), "%u", s->width);
  std::snprintf(args[3], sizeof(args[3]), "%u", s->height);
  std::snprintf(args[4], sizeof(args[4]), "%u", s->fps);
  std::snprintf(args[5], sizeof(args[5]), "%u", s->jpeg_capacity);
  std::snprintf(args[6], sizeof(args[6]), "%d", s->jpeg_quality);
  char arg0[] = "orvex-agent";
  char flag[] = "--raw-isp-worker";
  char *argv[] = {arg0, flag, args[0], args[1], args[2], args[3], args[4], args[5], args[6],
                  nullptr};
  // The child starts with no signal blocked, whatever the forking thread had.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork raw isp worker");
    close(sv[0]);
    close(sv[1]);
    return -1;
  }
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    close(sv[0]);
    int flags = fcntl(sv[1], F_GETFD);
    // Close-on-exec is cleared only in the child and only on its own end, so the descriptor number
    // passed as text still names the socket after exec.
    if (flags < 0 || fcntl(sv[1], F_SETFD, flags & ~FD_CLOEXEC) != 0) {
      child_say("clear raw isp worker CLOEXEC: failed\n");
    } else {
      execv(program, argv);
      child_say("exec raw isp worker: failed\n");
    }
    close(sv[1]);
    // _exit skips the exit handlers and stdio flushing, which would otherwise run a second time on
    // the parent's copied state.
    _exit(127);
  }
  // If the parent kept the child's end open, the death of the child would not show up as an end of
  // stream on sv[0].
  close(sv[1]);
  s->child_pid[child] = pid;
  // The lock makes the new descriptor visible to a cancel, which walks child_fd from another
  // thread.
  pthread_mutex_lock(&s->child_fd_mutex);
  s->child_fd[child] = sv[0];
  pthread_mutex_unlock(&s->child_fd_mutex);
  agent_log("raw_isp_mjpeg: proc worker %u forked pid=%ld\n", child, static_cast<long>(pid));
  return 0;
}

// Settles the mode, then builds the resources that mode needs. The state is attached to the handle
// at once, so that a failure at any later step can be undone by raw_isp_mjpeg_stop.
int start_internal(raw_isp_mjpeg_handle *h, const char *device, uint32_t width, uint32_t height,
                   uint32_t fps, uint32_t jpeg_capacity, bool prime_only) {
  raw_isp_mjpeg_state *s = raw_isp_state_create();
  if (s == nullptr) return -1;
  h->state = s;
  s->cancel.store(false);
  s->prime_only = prime_only;
  const uint32_t set = g_quality.load();
  const int32_t quality =
      static_cast<int32_t>(set != 0 ? set : raw_isp_env_number("ORVEX_MJPEG_Q", 1, 99, 88));

  // Bypass wins over the ISP modes: when it is set, their variables are not even read and cannot
  // cause the conflict error below.
  s->bypass = raw_isp_env_flag("ORVEX_RKISP_BYPASS");
  if (!s->bypass) {
    s->tall = raw_isp_env_flag("ORVEX_RKISP_TALL");
    s->dual = raw_isp_env_flag("ORVEX_RKISP_DUAL");
    s->proc = raw_isp_env_flag("ORVEX_RKISP_PROC");
  }
  // Without a device there is no carrier, so the environment's modes are dropped and the path uses
  // the plain ISP on worker 0.
  if (device == nullptr) s->bypass = s->tall = s->dual = s->proc = false;
  s->readback_dmabuf = raw_isp_env_flag("ORVEX_RKISP_READBACK_DMABUF");
  s->bayer = raw_isp_env_bayer();
  s->trace_timing = raw_isp_env_flag("ORVEX_TRACE_TIMING");
  s->trace_color = raw_isp_env_flag_default_on("ORVEX_TRACE_COLOR");
  s->tall_pipeline = raw_isp_env_flag_default_on("ORVEX_RKISP_TALL_PIPELINE");
  // The flags are added as 0 or 1: TALL with PROC gives 2 and is refused, while a sum of 0 or 1 is
  // accepted.
  if (static_cast<int>(s->tall) + static_cast<int>(s->dual) + static_cast<int>(s->proc) > 1) {
    agent_log(
        "raw_isp_mjpeg: ORVEX_RKISP_TALL, ORVEX_RKISP_DUAL and ORVEX_RKISP_PROC are mutually "
        "exclusive\n");
    raw_isp_state_destroy(s);
    h->state = nullptr;
    // Set after the state is destroyed, so that the clean-up cannot overwrite it.
    errno = EINVAL;
    return -1;
  }
  // What remains when no other mode is chosen. It must be settled before setup_mpp_worker, which
  // sizes its set of raw slots by it.
  s->serial_pipeline =
      device != nullptr && !s->bypass && !s->tall && !s->dual && !s->proc && !s->readback_dmabuf;
  raw_isp_state_set_geometry(s, width, height, fps, jpeg_capacity, quality);
  configure_shared_awb(s);
  // Placed after configure_shared_awb to override its result: bypass runs no ISP, so there is no
  // white balance to share or wait for.
  if (s->bypass) {
    s->shared_awb = false;
    s->awb_state.valid = true;
  }
  auto fail = [&]() {
    raw_isp_mjpeg_stop(h);
    return -1;
  };
  if (raw_isp_state_init_frame_mutex(s) != 0) return fail();
  if (!prime_only) {
    for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) {
      s->jpeg[c] = static_cast<uint8_t *>(std::malloc(s->jpeg_capacity));
      if (s->jpeg[c] == nullptr) return fail();
    }
  }
  vyre_carrier_init(&s->carrier);
  // In proc mode this process creates no encoder or ISP stream of its own; it only starts the
  // children and, further down, the carrier.
  if (s->proc) {
    for (uint32_t child = 0; child < RAW_ISP_WORKERS; ++child) {
      if (start_child(s, child) != 0) return fail();
    }
  } else if (!prime_only) {
    // Both workers get an encoder in every in-process mode, but a second ISP stream is set up only
    // for dual.
    if (setup_mpp_worker(s, 0) != 0 || setup_mpp_worker(s, 1) != 0) return fail();
    if (raw_isp_state_alloc_buffers(s, true) != 0) return fail();
    if (!s->bypass) {
      if (setup_rawstream_worker(s, 0, false) != 0) return fail();
      if (s->dual && setup_rawstream_worker(s, 1, false) != 0) return fail();
    }
  } else if (!s->bypass) {
    // Priming needs the ISP stream alone: JPEG buffers, encoders and the carrier are all left out.
    if (setup_rawstream_worker(s, 0, true) != 0) return fail();
  }
  // The carrier starts last, when everything that consumes its frames is in place.
  if (!prime_only && device != nullptr && vyre_carrier_start(&s->carrier, device) != 0) {
    return fail();
  }
  h->started = true;
  agent_log(
      "raw_isp_mjpeg: carrier device=%s raw=%ux%u cameras=%u path=%s bayer=%s tall_isp=%d "
      "isp_height=%u dual_isp=%d proc_isp=%d serial_pipeline=%d readback=%s jpeg_q=%d "
      "white_balance=%s prime_only=%d\n",
      device != nullptr ? device : "assembled-profile001", width, height, 4u,
      s->bypass ? "raw8-mono-bypass" : "rawisp", raw_isp_bayer_name(s->bayer), s->tall ? 1 : 0,
      s->isp_height, s->dual ? 1 : 0, s->proc ? 1 : 0, s->serial_pipeline ? 1 : 0,
      (s->tall || s->readback_dmabuf) ? "dmabuf" : "mmap", s->jpeg_quality,
      s->raw_preprocess ? "automatic-shared-raw-neon" : "automatic-shared-rkaiq",
      prime_only ? 1 : 0);
  return 0;
}

}  // namespace

// Returns the index in the order bggr, gbrg, grbg, rggb, which is the numbering rkraw2_record uses
// for its bayer field. Case is ignored, so "GRBG" gives 2; an unset, empty or unknown value gives
// 3.
uint32_t raw_isp_env_bayer() {
  std::string v;
  if (agent_getenv_string("ORVEX_RKISP_BAYER", &v) != 0 || v.empty()) return 3;
  static const char *const kNames[4] = {"bggr", "gbrg", "grbg", "rggb"};
  for (uint32_t i = 0; i < 4; ++i) {
    if (strcasecmp(v.c_str(), kNames[i]) == 0) return i;
  }
  agent_log("raw_isp_mjpeg: invalid ORVEX_RKISP_BAYER=%s; using rggb\n", v.c_str());
  return 3;
}

// A value above 99 is stored as 0 and not clamped: 120 therefore selects the environment's
// quality, not 99.
void raw_isp_mjpeg_set_quality(uint32_t quality) { g_quality.store(quality <= 99 ? quality : 0); }

void raw_isp_mjpeg_set_worker_program(const char *path) {
  std::lock_guard<std::mutex> lock(g_program_mutex);
  g_program = path != nullptr ? path : "/proc/self/exe";
}

void raw_isp_mjpeg_init(raw_isp_mjpeg_handle *h) {
  h->started = false;
  h->state = nullptr;
}

int raw_isp_mjpeg_available() { return 1; }

int raw_isp_mjpeg_start(raw_isp_mjpeg_handle *h, const char *device, uint32_t width,
                        uint32_t height, uint32_t fps, uint32_t jpeg_capacity) {
  // A running path is left as it is; the new arguments are ignored, even if they differ.
  if (h->started) return 0;
  return start_internal(h, device, width, height, fps, jpeg_capacity, false);
}

int raw_isp_mjpeg_start_external(raw_isp_mjpeg_handle *h, uint32_t fps) {
  if (h->started) return 0;
  return start_internal(h, nullptr, 1280, 1024, fps, RAW_ISP_EXTERNAL_JPEG_CAPACITY, false);
}

int raw_isp_mjpeg_start_cold_tall(raw_isp_mjpeg_handle *h, const char *device, uint32_t width,
                                  uint32_t height, uint32_t fps, uint32_t jpeg_capacity) {
  // Priming applies only where start_internal would choose TALL, hence the same precedence of
  // bypass.
  if (raw_isp_env_flag("ORVEX_RKISP_TALL") && !raw_isp_env_flag("ORVEX_RKISP_BYPASS")) {
    agent_log("raw_isp_mjpeg: cold TALL rawstream priming initialization\n");
    if (start_internal(h, device, width, height, fps, jpeg_capacity, true) != 0) {
      raw_isp_mjpeg_stop(h);
      return -1;
    }
    // The primed handle counts as started, so without this stop the real start below would return
    // 0 at once and leave a path with no carrier or encoder.
    raw_isp_mjpeg_stop(h);
    agent_log("raw_isp_mjpeg: cold TALL rawstream priming complete\n");
  }
  return raw_isp_mjpeg_start(h, device, width, height, fps, jpeg_capacity);
}

void raw_isp_mjpeg_request_cancel(raw_isp_mjpeg_handle *h) {
  raw_isp_mjpeg_state *s = h->state;
  if (s == nullptr) return;
  // The flag is set before anyone is woken, so a thread that wakes up finds it already true.
  s->cancel.store(true);
  if (s->proc) {
    // The reading thread may close a dead child's descriptor meanwhile: the
    // lock keeps this shutdown off a descriptor that is closed or reused.
    pthread_mutex_lock(&s->child_fd_mutex);
    for (int fd : s->child_fd) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    pthread_mutex_unlock(&s->child_fd_mutex);
  }
  for (raw_isp_isp_worker &w : s->isp) {
    // A worker that was never set up has no valid mutex to lock. Broadcasting under the mutex
    // ensures that a thread which tests the flag under it cannot miss the wake-up between its test
    // and its wait.
    if (w.sync_initialised) {
      pthread_mutex_lock(&w.mutex);
      pthread_cond_broadcast(&w.cond);
      pthread_mutex_unlock(&w.mutex);
    }
  }
}

// Works on a started, partly started or empty handle, and also serves as the clean-up of a failed
// start. Cancel comes first, then the sockets, then the children, and the state they are recorded
// in is freed last.
void raw_isp_mjpeg_stop(raw_isp_mjpeg_handle *h) {
  raw_isp_mjpeg_state *s = h->state;
  if (s != nullptr) {
    raw_isp_mjpeg_request_cancel(h);
    if (s->proc) {
      pthread_mutex_lock(&s->child_fd_mutex);
      // Closing the sockets before reaping gives each child an end of stream to react to. The
      // entries become -1 so that a closed number is not used again.
      for (int &fd : s->child_fd) {
        if (fd >= 0) {
          shutdown(fd, SHUT_RDWR);
          close(fd);
          fd = -1;
        }
      }
      pthread_mutex_unlock(&s->child_fd_mutex);
      for (uint32_t child = 0; child < RAW_ISP_WORKERS; ++child) reap_child(s, child);
    }
    raw_isp_state_destroy(s);
  }
  h->started = false;
  h->state = nullptr;
}

int raw_isp_mjpeg_flush_completed_carrier_frames(raw_isp_mjpeg_handle *h, uint32_t *flushed) {
  if (!h->started || h->state == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // A prefetched TALL frame has already left the carrier, so the carrier's flush cannot discard
  // it; clearing the flag does.
  h->state->tall_prefetch_ready = false;
  return vyre_carrier_flush_completed_frames(&h->state->carrier, flushed);
}

bool raw_isp_mjpeg_needs_restart(raw_isp_mjpeg_handle *h) {
  raw_isp_mjpeg_state *s = h->state;
  if (!h->started || s == nullptr) return false;
  // The cancel flag covers every mode, including a failed encoder rebuild. Only proc mode needs
  // the further look at the children's descriptors, where a negative entry stands for a lost
  // child.
  if (s->cancel.load()) return true;
  if (!s->proc) return false;
  pthread_mutex_lock(&s->child_fd_mutex);
  const bool dead = s->child_fd[0] < 0 || s->child_fd[1] < 0;
  pthread_mutex_unlock(&s->child_fd_mutex);
  return dead;
}

bool raw_isp_mjpeg_is_bypass(const raw_isp_mjpeg_handle *h) {
  return h->state != nullptr && h->state->bypass;
}

bool raw_isp_mjpeg_is_tall(const raw_isp_mjpeg_handle *h) {
  return h->state != nullptr && h->state->tall;
}
