// orvex-sim-sandbox: runs a program (the agent) as it runs on the board, with
// its clock and time services, on a machine whose own clock and services must
// stay untouched:
//   - without the capability to set clocks: CAP_SYS_TIME leaves the bounding,
//     inheritable and ambient sets (so the program's permitted and effective
//     sets lack it after exec), and settimeofday/clock_settime are refused
//     with EPERM besides; any step, slew, RTC or PTP write fails with EPERM;
//   - in a network namespace of its own (loopback only): the agent configures
//     the LiDAR Ethernet interface `end0` by name, and must never reach one
//     that this machine may have;
//   - in a mount namespace of its own where /usr/bin/chronyc and
//     /usr/bin/systemctl (also reached as /bin/...) are stand-ins that only
//     append their arguments as one line ("chronyc -a waitsync ...") to the
//     calls file and exit 0;
//   - with the Linux PPS interface at /dev/pps0 simulated: opening it gives a
//     descriptor on which PPS_FETCH reports a pulse at each whole second of
//     this machine's realtime clock, as a GNSS receiver's pulse would; with
//     --pps-from SCHEDULE (the trigger schedule file the simulated Sensor
//     Board publishes to, sim/sim_trigger_schedule.hpp) it reports the latest
//     edge of the board's PPS line instead, as on the rig, where the Sensor
//     Board drives that line: it pulses at the board's whole seconds and
//     stops when the board stops driving it.
//   - with --lidar-peer, the simulated LiDAR of that model behind end0 (see
//     sim/lidar_peer.hpp).
// The program keeps this process's pid (the set-up ends in execv); a helper
// process answers the PPS calls while it runs.
//
// usage: orvex-sim-sandbox --calls FILE [--pps PATH] [--pps-from SCHEDULE] [--lidar-link]
//                          [--lidar-peer xt32|mid360|mid360s] -- PROGRAM [ARGS...]
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/pps.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/lidar_peer.hpp"
#include "sim/sim_trigger_schedule.hpp"

namespace {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "orvex-sim-sandbox knows the system-call ABI of x86_64 and aarch64 only"
#endif

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "orvex-sim-sandbox: %s: %s\n", what, std::strerror(errno));
  std::exit(126);
}

bool write_file(const std::string &path, const std::string &text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// The calls file goes into the stand-in scripts verbatim, so it is limited to
// characters the shell takes literally.
bool plain_path(const std::string &p) {
  if (p.empty() || p[0] != '/') return false;
  for (char c : p) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string stand_in(const char *name, const std::string &calls) {
  return "#!/bin/sh\n"
         "# orvex-sim-sandbox stand-in: records the call, changes nothing.\n"
         "printf '%s\\n' \"" +
         std::string(name) + " $*\" >> '" + calls + "'\nexit 0\n";
}

// Replaces chronyc and systemctl in this mount namespace: an overlay on
// /usr/bin whose upper layer (on a private tmpfs) holds the stand-ins, so
// that they are in place whether or not the real programs are installed.
void install_stand_ins(const std::string &calls) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) die("unshare(CLONE_NEWNS | CLONE_NEWNET)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make mounts private");
  char stage[] = "/tmp/orvex-sandbox-XXXXXX";
  if (mkdtemp(stage) == nullptr) die("mkdtemp");
  const std::string s = stage;
  if (mount("tmpfs", stage, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) die("mount tmpfs");
  if (mkdir((s + "/upper").c_str(), 0755) != 0 || mkdir((s + "/work").c_str(), 0755) != 0) die("mkdir");
  for (const char *name : {"chronyc", "systemctl"}) {
    if (!write_file(s + "/upper/" + name, stand_in(name, calls), 0755)) die("write stand-in");
  }
  const std::string options = "lowerdir=/usr/bin,upperdir=" + s + "/upper,workdir=" + s + "/work";
  if (mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0) die("mount overlay on /usr/bin");
  // The overlay keeps the tmpfs alive; the staging directory goes.
  if (umount2(stage, MNT_DETACH) != 0) die("detach tmpfs");
  rmdir(stage);
}

// Runs /usr/sbin/ip with `args`; true when it succeeded.
bool ip(std::vector<const char *> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) die("fork ip");
  if (pid == 0) {
    execv(args[0], const_cast<char *const *>(args.data()));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// With --lidar-link: the LiDAR Ethernet interface end0 inside the sandbox's
// network namespace, one end of a veth pair whose other end (lidar0) is up,
// so the agent's end0 set-up and a simulated LiDAR can be exercised.
void make_lidar_link() {
  if (!ip({"link", "add", "end0", "type", "veth", "peer", "name", "lidar0"}) &&
      !ip({"link", "add", "end0", "type", "dummy"})) {
    errno = ENODEV;
    die("create end0");
  }
  (void)ip({"link", "set", "lidar0", "up"});  // absent with a dummy end0
}

// With --lidar-peer MODEL: the simulated LiDAR on the far end of end0, in a
// network namespace of its own that lidar0 moves into, at the addresses of
// the agent's default LiDAR settings. It runs in a grandchild (the program
// keeps no child of ours) until the program ends, which it learns from a
// pidfd of this process (the program after execv).
void start_lidar_peer(const std::string &model) {
  orvex::sim::LidarPeerConfig config;
  config.model = model;
  const pid_t program = getpid();
  int up[2], down[2];
  if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) die("pipe");
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    close(up[0]);
    close(down[1]);
    const int until = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
    pid_t self = getpid();
    if (until < 0 || unshare(CLONE_NEWNET) != 0) self = -errno;
    if (write(up[1], &self, sizeof self) != static_cast<ssize_t>(sizeof self) || self < 0) _exit(1);
    char go = 0;
    if (read(down[0], &go, 1) != 1) _exit(1);
    close(down[0]);
    const std::string address = config.lidar_ip + "/24";
    if (!ip({"link", "set", "lo", "up"}) || !ip({"addr", "add", address.c_str(), "dev", "lidar0"}) ||
        !ip({"link", "set", "lidar0", "up"})) {
      const char text[] = "cannot set up lidar0 in the LiDAR's namespace\n";
      (void)!write(up[1], text, sizeof text - 1);
      _exit(1);
    }
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
    }
    _exit(orvex::sim::run_lidar_peer(config, up[1], until));
  }
  close(up[1]);
  close(down[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = ECHILD;
    die("start the LiDAR peer");
  }
  // Its pid (or a negative errno), then, once lidar0 is its own, one line.
  auto read_within = [&](void *to, size_t size) {
    size_t got = 0;
    while (got < size) {
      pollfd p{up[0], POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return got;
      const ssize_t n = read(up[0], static_cast<char *>(to) + got, size - got);
      if (n <= 0) return got;
      got += static_cast<size_t>(n);
    }
    return got;
  };
  pid_t peer = 0;
  if (read_within(&peer, sizeof peer) != sizeof peer) {
    errno = ECHILD;
    die("start the LiDAR peer");
  }
  if (peer < 0) {
    errno = -peer;
    die("LiDAR peer namespace");
  }
  const std::string where = std::to_string(peer);
  if (!ip({"link", "set", "lidar0", "netns", where.c_str()})) {
    errno = ENODEV;
    die("move lidar0 to the LiDAR peer");
  }
  if (write(down[1], "g", 1) != 1) die("LiDAR peer");
  close(down[1]);
  std::string line;
  char c = 0;
  while (line.size() < 256 && read_within(&c, 1) == 1 && c != '\n') line.push_back(c);
  close(up[0]);
  if (line != "ready") {
    std::fprintf(stderr, "orvex-sim-sandbox: LiDAR peer %s: %s\n", model.c_str(),
                 line.empty() ? "did not start" : line.c_str());
    std::exit(126);
  }
}

void drop_clock_capability() {
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) die("clear ambient");
  if (prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0) die("drop CAP_SYS_TIME from the bounding set");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) die("capget");
  const uint32_t bit = 1u << (CAP_SYS_TIME % 32);
  data[CAP_SYS_TIME / 32].effective &= ~bit;
  data[CAP_SYS_TIME / 32].permitted &= ~bit;
  data[CAP_SYS_TIME / 32].inheritable &= ~bit;
  if (syscall(SYS_capset, &header, data) != 0) die("capset");
  // Checked, not assumed: a program that could still set the clock is not run.
  if (syscall(SYS_capget, &header, data) != 0) die("capget");
  if (prctl(PR_CAPBSET_READ, CAP_SYS_TIME, 0, 0, 0) != 0 ||
      (data[CAP_SYS_TIME / 32].permitted & bit) != 0 || (data[CAP_SYS_TIME / 32].inheritable & bit) != 0) {
    errno = EPERM;
    die("CAP_SYS_TIME is still held");
  }
}

// The filter: clock writes refused outright; opens and PPS_FETCH go to the
// helper; everything else runs.
int install_filter() {
  const uint32_t fetch = static_cast<uint32_t>(PPS_FETCH);
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_settime, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_settimeofday, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
#ifdef SYS_open
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fetch, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  const int fd = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
  if (fd < 0) die("install the seccomp filter");
  return fd;
}

bool send_fd(int sock, int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(sock, &msg, MSG_NOSIGNAL) == 1;
}

int receive_fd(int sock) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// The path an open call names, read from the caller's memory (at most
// `limit` bytes; false when it does not end within them).
bool read_path(pid_t pid, uint64_t address, std::string *out, size_t limit) {
  out->clear();
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  while (out->size() < limit) {
    const uint64_t at = address + out->size();
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(page - at % page, limit - out->size()));
    char buf[4096];
    iovec local{buf, std::min(chunk, sizeof buf)};
    iovec remote{reinterpret_cast<void *>(at), local.iov_len};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) return false;
    const char *end = static_cast<const char *>(std::memchr(buf, 0, static_cast<size_t>(n)));
    if (end != nullptr) {
      out->append(buf, static_cast<size_t>(end - buf));
      return true;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  return false;
}

void respond(int listener, const seccomp_notif &req, int64_t val, int error, bool proceed) {
  seccomp_notif_resp resp{};
  resp.id = req.id;
  resp.val = val;
  resp.error = error;
  resp.flags = proceed ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
  // The caller may be gone already (ENOENT): nothing to answer then.
  (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

// The latest pulse: the board's latest edge when it publishes them (none, a
// zero sequence, before its first), else at the last whole second of the
// realtime clock, counted from the helper's start.
void latest_pulse(int64_t first_second, const orvex::sim::SimTriggerSchedule *board, pps_fdata *out) {
  std::memset(out, 0, sizeof *out);
  out->info.current_mode = PPS_CAPTUREASSERT;
  if (board != nullptr) {
    const orvex::sim::SimTriggerSchedule::PpsPulse p = board->latest_pps();
    out->info.assert_sequence = p.sequence;
    out->info.assert_tu.sec = static_cast<int64_t>(p.realtime_ns / 1000000000u);
    out->info.assert_tu.nsec = static_cast<int32_t>(p.realtime_ns % 1000000000u);
    return;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  out->info.assert_sequence = static_cast<uint32_t>(now.tv_sec - first_second + 1);
  out->info.assert_tu.sec = now.tv_sec;
  out->info.assert_tu.nsec = 0;
}

// Answers the program's opens of the PPS device and its PPS_FETCH calls until
// the last filtered process is gone.
[[noreturn]] void helper(int listener, const std::string &pps_path, const std::string &pps_from) {
  const int device = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::shared_ptr<orvex::sim::SimTriggerSchedule> board;
  if (!pps_from.empty()) {
    board = orvex::sim::SimTriggerSchedule::open(pps_from);
    if (!board) _exit(1);
  }
  timespec start{};
  clock_gettime(CLOCK_REALTIME, &start);
  const int64_t first_second = start.tv_sec;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if ((p.revents & POLLIN) == 0) _exit(0);  // POLLHUP: the program has ended
    seccomp_notif req{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      _exit(1);
    }
    const int nr = req.data.nr;
    if (nr == SYS_ioctl) {
      pps_fdata data{};
      latest_pulse(first_second, board.get(), &data);
      iovec local{&data, sizeof data};
      iovec remote{reinterpret_cast<void *>(req.data.args[2]), sizeof data};
      if (process_vm_writev(static_cast<pid_t>(req.pid), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof data)) {
        respond(listener, req, -1, -EFAULT, false);
      } else {
        respond(listener, req, 0, 0, false);
      }
      continue;
    }
    // openat(dirfd, path, flags) or open(path, flags).
    const bool at = nr == SYS_openat;
    std::string path;
    const bool named = read_path(static_cast<pid_t>(req.pid), req.data.args[at ? 1 : 0], &path, 4096);
    if (!named || path != pps_path || device < 0) {
      respond(listener, req, 0, 0, true);
      continue;
    }
    const uint64_t flags = req.data.args[at ? 2 : 1];
    seccomp_notif_addfd add{};
    add.id = req.id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<uint32_t>(device);
    add.newfd_flags = (flags & O_CLOEXEC) ? O_CLOEXEC : 0;
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add) < 0 && errno != ENOENT) {
      respond(listener, req, -1, -ENODEV, false);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string calls, pps = "/dev/pps0", pps_from;
  bool lidar_link = false;
  std::string lidar_peer;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--lidar-link") {
      lidar_link = true;
    } else if (a == "--lidar-peer" && i + 1 < argc && orvex::sim::lidar_peer_model_known(argv[i + 1])) {
      lidar_link = true;
      lidar_peer = argv[++i];
    } else if ((a == "--calls" || a == "--pps") && i + 1 < argc) {
      (a == "--calls" ? calls : pps) = argv[++i];
    } else if (a == "--pps-from" && i + 1 < argc && argv[i + 1][0] == '/') {
      pps_from = argv[++i];
    } else {
      i = argc;
    }
  }
  if (i >= argc || !plain_path(calls) || pps.empty() || pps[0] != '/') {
    std::fputs("usage: orvex-sim-sandbox --calls FILE [--pps PATH] [--pps-from SCHEDULE] [--lidar-link]\n"
               "                         [--lidar-peer xt32|mid360|mid360s] -- PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  install_stand_ins(calls);
  if (lidar_link) make_lidar_link();
  drop_clock_capability();
  if (!lidar_peer.empty()) start_lidar_peer(lidar_peer);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
  // The helper is a grandchild, so that the program (this pid after execv)
  // has no child of ours to reap.
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    close(sv[0]);
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    const int listener = receive_fd(sv[1]);
    close(sv[1]);
    if (listener < 0) _exit(1);
    // Whoever reads the program's output must see it end with the program.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
    }
    helper(listener, pps, pps_from);
  }
  close(sv[1]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = ECHILD;
    die("start the PPS helper");
  }
  const int listener = install_filter();
  if (!send_fd(sv[0], listener)) die("hand the filter to the PPS helper");
  close(listener);
  close(sv[0]);
  execv(argv[i], argv + i);
  die(argv[i]);
}
