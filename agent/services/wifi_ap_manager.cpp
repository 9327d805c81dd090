/*
 * Decides from sysfs, the unit's pid file, /proc and networkd's link files whether the hotspot
 * matches the stored setting, and runs systemctl restart or stop when it should act. Init, the
 * setter and the monitor thread share one path, reconcile(), which takes a status snapshot and
 * picks at most one action. The reconcile mutex keeps these runs one at a time, while the state
 * mutex guards the manager's fields and is released during systemctl so that status reads can go
 * on. Init has to succeed before the other calls do any work, and deinit joins the monitor before
 * it destroys the locks.
 */
#include "services/wifi_ap_manager.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/agent_clock.h"
#include "base/agent_text.h"
#include "base/mutex_lock.h"
#include "base/unique_fd.h"
#include "services/host_paths.h"
#include "services/proc_table.h"
#include "services/settings_file.h"

namespace {

constexpr const char *kNetworkProfile = "20-orvex-wifi-hotspot-runtime.network";
constexpr uint32_t kPollMs = 100;
constexpr uint32_t kTermGraceMs = 1000;
constexpr uint32_t kTermPollMs = 50;

void sleep_ms(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the remaining time back into ts, so a signal neither shortens the sleep nor
  // starts it over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The format attribute needs a declaration of its own, as GCC does not accept it on a definition.
// Taking the array by reference gives the size, so longer text is cut to fit.
template <size_t N>
void set_text(char (&out)[N], const char *fmt, ...) __attribute__((format(printf, 2, 3)));
template <size_t N>
void set_text(char (&out)[N], const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(out, N, fmt, ap);
  va_end(ap);
}

std::string join(const char *a, const char *b) { return std::string(a) + "/" + b; }

// Reads at most size - 1 bytes and cuts at the first CR, LF or NUL; an empty
// result is a failure.
bool read_small(const std::string &path, char *out, size_t size) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  size_t used = 0;
  // One byte stays free for the NUL. The loop goes on after short reads until the buffer is full
  // or the file ends.
  while (used + 1 < size) {
    const ssize_t n = read(fd.get(), out + used, size - 1 - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out[used] = '\0';
  out[std::strcspn(out, "\r\n")] = '\0';
  return out[0] != '\0';
}

// An interface name that can be looked up in sysfs as one path component.
bool plain_name(const char *name) {
  // 15 characters is the longest Linux interface name and fits the 16-byte fields with its NUL.
  // Refusing a leading dot also drops the "." and ".." entries that readdir returns.
  const size_t n = std::strlen(name);
  return n > 0 && n <= 15 && name[0] != '.' && std::strchr(name, '/') == nullptr;
}

bool is_wireless(const char *name) {
  if (!plain_name(name)) return false;
  const std::string base = join(agent_host_paths_get().sys, "class/net") + "/" + name;
  struct stat st;
  // Either mark is enough: phy80211 comes from cfg80211 drivers, the wireless directory from the
  // older wireless extensions.
  if (stat((base + "/phy80211").c_str(), &st) == 0) return true;
  return stat((base + "/wireless").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names here passed plain_name: at most 15 characters.
void copy_name(char (&out)[16], const char *name) {
  const size_t n = strnlen(name, sizeof out - 1);
  std::memcpy(out, name, n);
  out[n] = '\0';
}

// The first wireless interface by name, or the one the unit names.
bool find_interface(char (&out)[16]) {
  const agent_host_paths &paths = agent_host_paths_get();
  out[0] = '\0';
  DIR *dir = opendir(join(paths.sys, "class/net").c_str());
  if (dir != nullptr) {
    while (dirent *e = readdir(dir)) {
      if (!is_wireless(e->d_name)) continue;
      // The smallest name, so the choice does not follow directory order.
      if (out[0] == '\0' || std::strcmp(e->d_name, out) < 0) copy_name(out, e->d_name);
    }
    closedir(dir);
  }
  // The buffer is larger than an interface name so that an overlong name is seen as such and
  // refused, not cut to a valid one. A name that is not a present wireless interface leaves the
  // scan's choice: with wlan0 and wlan1 present, "wlan1" in the file selects wlan1, while "eth0"
  // leaves wlan0.
  char named[64];
  if (read_small(join(paths.hotspot_run, "interface"), named, sizeof named) && is_wireless(named)) {
    copy_name(out, named);
  }
  return out[0] != '\0';
}

bool serial_ok(const char *s) {
  const size_t n = std::strlen(s);
  // The upper limit matches the caller's 33-byte field, NUL included.
  if (n < 8 || n > 32) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Takes the first source that yields text: the SoC node, the device tree, then the "Serial" line
// of cpuinfo. The character check comes after that choice, and `out` is left untouched when
// nothing acceptable is found, so the caller has to clear it first.
void read_serial(char (&out)[33]) {
  const agent_host_paths &paths = agent_host_paths_get();
  char value[128];
  const std::string sources[] = {join(paths.sys, "devices/soc0/serial_number"),
                                 join(paths.proc, "device-tree/serial-number")};
  bool found = false;
  for (const std::string &path : sources) {
    if (read_small(path, value, sizeof value)) {
      found = true;
      break;
    }
  }
  if (!found) {
    FILE *f = std::fopen(join(paths.proc, "cpuinfo").c_str(), "re");
    if (f != nullptr) {
      char line[256];
      while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "Serial", 6) != 0) continue;
        const char *colon = std::strchr(line, ':');
        if (colon == nullptr) continue;
        // A line such as "Serial : 12345678" yields "12345678": the blanks after the colon are
        // skipped here and the line end is cut below.
        const char *v = colon + 1;
        while (*v == ' ' || *v == '\t') ++v;
        std::snprintf(value, sizeof value, "%s", v);
        value[std::strcspn(value, "\r\n")] = '\0';
        found = true;
      }
      std::fclose(f);
    }
  }
  if (found && serial_ok(value)) {
    const size_t n = std::strlen(value);  // at most 32: serial_ok
    std::memcpy(out, value, n + 1);
  }
}

// Process id from the unit's pid file: a whole decimal in 2..INT_MAX.
bool read_pid(pid_t *pid) {
  char text[32];
  if (!read_small(join(agent_host_paths_get().hotspot_run, "hostapd.pid"), text, sizeof text)) return false;
  uint64_t v = 0;
  // kill() reads 0 as the caller's own process group, and 1 is init, so neither can be the access
  // point. The upper limit keeps the cast to pid_t from changing the value.
  if (!agent_text_decimal_field(text, std::strlen(text), &v) || v < 2 || v > INT_MAX) return false;
  *pid = static_cast<pid_t>(v);
  return true;
}

// Tests only that the file is there, whatever it holds. With no interface present, reconcile()
// still sends a stop while this file exists, even if no process could be matched to it.
bool pid_file_exists() {
  struct stat st;
  return stat(join(agent_host_paths_get().hotspot_run, "hostapd.pid").c_str(), &st) == 0;
}

// The process is the unit's hostapd: its program's base name is "hostapd"
// and a later argument is exactly the unit's configuration path.
bool managed_access_point_runs() {
  pid_t pid = 0;
  // The pid alone proves little: the file can outlive its process and the number can be given to
  // another one, which is why the command line is compared too.
  if (!read_pid(&pid)) return false;
  const agent_host_paths &paths = agent_host_paths_get();
  const std::string cmdline = std::string(paths.proc) + "/" + std::to_string(pid) + "/cmdline";
  unique_fd fd(open(cmdline.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buffer[4096];
  size_t used = 0;
  // The arguments in cmdline are separated by NULs. Keeping the last byte for a terminator means
  // the string scans below stop inside the buffer even when a long command line is cut.
  while (used < sizeof buffer - 1) {
    const ssize_t n = read(fd.get(), buffer + used, sizeof buffer - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  buffer[used] = '\0';
  if (used == 0) return false;
  const char *program = buffer;
  const char *slash = std::strrchr(program, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : program, "hostapd") != 0) return false;
  const std::string config = join(paths.hotspot_run, "hostapd.conf");
  bool named = false;
  // Steps from argument to argument, starting after the program name. For "hostapd", "-B" and the
  // configuration path, `at` is 8 and then 11.
  for (size_t at = std::strlen(buffer) + 1; at < used; at += std::strlen(buffer + at) + 1) {
    if (config == buffer + at) named = true;
  }
  if (!named) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM still means that the process is
  // there, under another user.
  return kill(pid, 0) == 0 || errno == EPERM;
}

bool has_hotspot_address(const char *name) {
  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
  if (ioctl(fd.get(), SIOCGIFADDR, &r) != 0 || r.ifr_addr.sa_family != AF_INET) return false;
  sockaddr_in sin;
  // Copied out rather than read through a cast pointer, which would break the aliasing rules.
  std::memcpy(&sin, &r.ifr_addr, sizeof sin);
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) != nullptr && std::strcmp(text, WIFI_AP_ADDRESS) == 0;
}

bool networkd_configured(const char *name) {
  // networkd names its link files by interface index, not by name, so an interface that has gone
  // has no file to look up.
  const unsigned index = if_nametoindex(name);
  if (index == 0) return false;
  const std::string path = std::string(agent_host_paths_get().networkd_links) + "/" + std::to_string(index);
  FILE *f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  bool configured = false, profile = false;
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (std::strcmp(line, "ADMIN_STATE=configured") == 0) configured = true;
    // Only the base name is compared, so the folder the profile was loaded from does not matter.
    // 13 is the length of "NETWORK_FILE=".
    if (std::strncmp(line, "NETWORK_FILE=", 13) == 0) {
      const char *file = line + 13;
      const char *slash = std::strrchr(file, '/');
      profile = std::strcmp(slash != nullptr ? slash + 1 : file, kNetworkProfile) == 0;
    }
  }
  std::fclose(f);
  return configured && profile;
}

bool dhcp_socket_in(const std::string &path) {
  return proc_table_find(path.c_str(), [](const char *line) {
    char address[64];
    unsigned port = 0;
    // Matches the local address column, whose port is in hexadecimal: 0043 is 67, the DHCP server
    // port. The table's heading has no leading number and so fails the match. The skipped number
    // is not counted by sscanf, hence 2 and not 3.
    return std::sscanf(line, " %*[0-9]: %63[0-9A-Fa-f]:%x", address, &port) == 2 && port == 67;
  });
}

bool dhcp_serves(const char *name) {
  // A socket on port 67 does not say which link it serves, so the hotspot address and the networkd
  // profile must be found on this interface first.
  if (!has_hotspot_address(name) || !networkd_configured(name)) return false;
  const char *proc = agent_host_paths_get().proc;
  return dhcp_socket_in(join(proc, "net/udp")) || dhcp_socket_in(join(proc, "net/udp6"));
}

// The observations, without the manager's own fields.
void observe(wifi_ap_status *s) {
  // The helpers leave their output alone or empty when they find nothing, so the clearing gives
  // those fields their defined empty value.
  std::memset(s, 0, sizeof *s);
  const bool iface = find_interface(s->interface);
  read_serial(s->serial);
  set_text(s->address, "%s", WIFI_AP_ADDRESS);
  if (managed_access_point_runs()) s->flags |= WIFI_AP_RUNNING;
  if (iface) {
    s->flags |= WIFI_AP_INTERFACE;
    if (dhcp_serves(s->interface)) s->flags |= WIFI_AP_DHCP;
  }
}

// Reads the manager's fields, so the caller holds the state mutex. The probing of files and
// sockets in observe() happens under that mutex as well.
void status_locked(wifi_ap_manager *m, wifi_ap_status *s) {
  observe(s);
  if (m->enabled) s->flags |= WIFI_AP_ENABLED;
  if (m->persisted) s->flags |= WIFI_AP_PERSISTED;
  s->error_code = m->last_error;
  std::memcpy(s->error_text, m->error_text, sizeof s->error_text);
}

// systemctl <action> orvex-wifi-hotspot.service in its own process group:
// its exit status, 128 + signal, -ETIMEDOUT after the limit, or a negative
// errno.
int run_unit_command(const char *action, uint32_t timeout_ms) {
  const char *path = agent_host_paths_get().systemctl;
  const char *argv[] = {path, action, WIFI_AP_UNIT, nullptr};
  pid_t pid = -1;
  int rc = agent_spawn(path, argv, true, &pid);
  if (rc != 0) return rc;
  int status = 0;
  // Only the sleeps are counted, so the limit is approximate. The child is polled before the limit
  // is tested: 250 ms gives polls at 0, 100, 200 and 300, and a limit of 0 still polls once.
  for (uint32_t waited = 0;; waited += kPollMs) {
    rc = agent_wait_child(pid, &status, true);
    if (rc < 0) return rc;
    // An exit status of 3 is returned as 3; a child killed by SIGTERM (15) gives 143.
    if (rc == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (waited >= timeout_ms) break;
    sleep_ms(kPollMs);
  }
  // The negative pid addresses the whole process group, so helpers started by systemctl get the
  // signal too. The loop below then allows 1000 ms in steps of 50, at most 20 polls.
  kill(-pid, SIGTERM);
  bool reaped = false;
  for (uint32_t waited = 0; waited < kTermGraceMs && !reaped; waited += kTermPollMs) {
    sleep_ms(kTermPollMs);
    reaped = agent_wait_child(pid, &status, true) == pid;
  }
  // What is left of the group (the leader or a child it started) goes too.
  if (kill(-pid, 0) == 0) kill(-pid, SIGKILL);
  // Blocks until the killed leader is collected, which would otherwise stay as a zombie.
  if (!reaped) (void)agent_wait_child(pid, &status, false);
  return -ETIMEDOUT;
}

// Called with the reconcile mutex and `state` held; `state` is given up
// while systemctl runs and held again on return.
void reconcile(wifi_ap_manager *m, agent_unique_lock &state) {
  wifi_ap_status s;
  status_locked(m, &s);
  const bool iface = (s.flags & WIFI_AP_INTERFACE) != 0;
  const char *action = nullptr;
  if (m->enabled) {
    if (iface) {
      // Both flags are required: an access point that runs without its DHCP server is restarted
      // just like one that does not run.
      const uint32_t healthy = WIFI_AP_RUNNING | WIFI_AP_DHCP;
      if ((s.flags & healthy) != healthy) action = "restart";
    } else if ((s.flags & WIFI_AP_RUNNING) == 0 && !pid_file_exists()) {
      // Enabled, but with no interface and nothing left running, there is nothing to start or
      // stop. This is no failure, so an older error is cleared.
      m->last_error = 0;
      m->error_text[0] = '\0';
    } else {
      action = "stop";
    }
  } else {
    // Sent without looking at the running flag, since stopping an inactive unit is harmless. While
    // the setting is off the monitor waits without a deadline, so this is not repeated every
    // period.
    action = "stop";
  }
  if (action == nullptr) return;
  // Both values are copied while `state` is still held, because the fields may not be read once it
  // is released.
  const uint8_t enabled = m->enabled;
  const uint32_t timeout = m->command_timeout_ms;
  state.unlock();
  const int rc = run_unit_command(action, timeout);
  char text[128];
  // The helper's own error file is read only after a failure and takes precedence over the generic
  // messages below.
  const bool have_text = rc != 0 && read_small(join(agent_host_paths_get().hotspot_run, "error"), text, sizeof text);
  state.lock();
  // A result is recorded only if the setting it was obtained for still stands.
  if (m->enabled != enabled) return;
  m->last_error = rc;
  if (rc == 0) {
    m->error_text[0] = '\0';
  } else if (have_text) {
    // Error text order: the unit's own message, then the errno text for a negative rc, then the
    // bare exit status for a positive one.
    set_text(m->error_text, "%s", text);
  } else if (rc < 0) {
    set_text(m->error_text, "hotspot helper failed: %s", std::strerror(-rc));
  } else {
    set_text(m->error_text, "hotspot helper exited with status %d", rc);
  }
}

// The value of a "key=" line: 1 to 10 decimal digits up to UINT_MAX, then
// nothing but blanks and the line end. -1 when the line is not this key's,
// -2 when it is but its value is not such a number (sscanf's %u would take
// "-4294967295" as 1).
long long settings_value(const char *s, const char *key) {
  const size_t n = std::strlen(key);
  if (std::strncmp(s, key, n) != 0) return -1;
  s += n;
  unsigned long long value = 0;
  int digits = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    // Ten digits keep the sum far below the limit of unsigned long long, so the UINT_MAX test
    // afterwards can be trusted to see the true value: 4294967295 passes and 4294967296 gives -2.
    // Leading zeros count as digits too.
    if (++digits > 10) return -2;
    value = value * 10 + static_cast<unsigned>(*s - '0');
  }
  if (digits == 0 || value > UINT_MAX) return -2;
  for (; *s != '\0'; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return -2;
  }
  return static_cast<long long>(value);
}

int read_settings(const char *path, uint8_t *enabled) {
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) return -errno;
  bool have_version = false, have_enabled = false, malformed = false;
  long long version = 0, value = 0;
  char line[130];
  bool continued = false;  // the buffer holds the tail of a longer line
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // Only a line's first 128 characters count; the rest of a longer line
    // is still that line (the tail of a comment is no setting).
    const bool tail = continued;
    const size_t length = std::strlen(line);
    // A buffer without a newline is either part of a longer line or the file's last line. For a
    // line of 200 characters the first read brings 129, which are cut to 128 below; the second
    // brings the rest and is skipped, and its newline ends the skipping.
    continued = length > 0 && line[length - 1] != '\n';
    if (tail) continue;
    const char *s = line;
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '\0' || *s == '\n' || *s == '\r' || *s == '#') continue;
    if (continued) line[std::min<size_t>(length, 128)] = '\0';
    const long long v = settings_value(s, "version=");
    const long long e = settings_value(s, "enabled=");
    // One malformed value of a known key spoils the whole file, even if a good line for that key
    // follows. Lines with other keys give -1 twice and are ignored; of repeated good lines the
    // last one counts.
    if (v == -2 || e == -2) malformed = true;
    if (v >= 0) version = v, have_version = true;
    if (e >= 0) value = e, have_enabled = true;
  }
  std::fclose(f);
  // The caller's value is written only after this test, so a refused file leaves it as it was.
  if (malformed || !have_version || !have_enabled || version != 1 || value > 1) return -EINVAL;
  *enabled = static_cast<uint8_t>(value);
  return 0;
}

int write_settings(wifi_ap_manager *m, uint8_t enabled) {
  char text[64];
  // The text is 55 characters long for a flag of 0 or 1, so it fits the buffer and n is its true
  // length.
  const int n = std::snprintf(text, sizeof text, "# Orvex WiFi hotspot configuration\nversion=%u\nenabled=%u\n", 1u,
                              static_cast<unsigned>(enabled));
  const int rc = settings_file_save(m->path, text, static_cast<size_t>(n));
  // Set on success and not cleared by a later failed save, as the flag then still matches the last
  // setting that was saved.
  if (rc == 0) m->persisted = 1;
  return rc;
}

void *monitor_main(void *arg) {
  auto *m = static_cast<wifi_ap_manager *>(arg);
  for (;;) {
    uint32_t applied = 0;
    {
      agent_unique_lock state(&m->state);
      if (m->stop) return nullptr;
      // Taken before the wait so that a change made during it can be recognised afterwards by a
      // different count.
      applied = m->settings_applied;
      if (m->enabled) {
        // The wait takes an absolute time, which must come from the monotonic clock because init
        // sets the condition to that clock.
        timespec deadline = agent_clock_system_monotonic_timespec();
        deadline.tv_sec += WIFI_AP_MONITOR_PERIOD_MS / 1000;
        // The reason for waking is not examined: the stop flag and the change counter decide what
        // follows, so a spurious wake-up costs at most an early check.
        state.wait_until(&m->wake, &deadline);
      } else {
        state.wait(&m->wake);
      }
      if (m->stop) return nullptr;
    }
    // The state mutex was released at the end of the block above, so the two can be taken in the
    // required order here. Getting the reconcile mutex may take as long as a setter's systemctl
    // run, hence the new test of `stop`.
    agent_lock order(&m->reconcile);
    agent_unique_lock state(&m->state);
    if (m->stop) return nullptr;
    // A change of the setting reconciles (holding the reconcile lock) before
    // it wakes the monitor, which then only takes up the new wait: another
    // restart right away would cut short the access point that is coming up,
    // another stop is idle work.
    if (m->settings_applied != applied) continue;
    reconcile(m, state);
  }
}

void destroy_locks(wifi_ap_manager *m) {
  pthread_cond_destroy(&m->wake);
  pthread_mutex_destroy(&m->reconcile);
  pthread_mutex_destroy(&m->state);
}

}  // namespace

int wifi_ap_manager_init(wifi_ap_manager *m, const char *path, uint32_t command_timeout_ms) {
  if (m == nullptr || path == nullptr || path[0] != '/' || std::strlen(path) >= sizeof m->path) return -EINVAL;
  std::memset(static_cast<void *>(m), 0, sizeof *m);
  std::snprintf(m->path, sizeof m->path, "%s", path);
  m->enabled = 1;
  m->command_timeout_ms = command_timeout_ms;
  int rc = pthread_mutex_init(&m->state, nullptr);
  if (rc != 0) return -rc;
  rc = pthread_mutex_init(&m->reconcile, nullptr);
  if (rc != 0) {
    pthread_mutex_destroy(&m->state);
    return -rc;
  }
  pthread_condattr_t attr;
  rc = pthread_condattr_init(&attr);
  if (rc == 0) {
    // Keeps a change of the wall clock from stretching or cutting the monitor's period.
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&m->wake, &attr);
    pthread_condattr_destroy(&attr);
  }
  if (rc != 0) {
    pthread_mutex_destroy(&m->reconcile);
    pthread_mutex_destroy(&m->state);
    return -rc;
  }
  uint8_t enabled = 1;
  // No lock is needed for the fields here, as the monitor thread does not exist yet.
  if (read_settings(m->path, &enabled) == 0) {
    m->enabled = enabled;
    m->persisted = 1;
  } else {
    m->enabled = 1;
    // The default has to be saved for init to succeed: a failed write undoes the locks and returns
    // the error.
    rc = write_settings(m, 1);
    if (rc != 0) {
      destroy_locks(m);
      return rc;
    }
  }
  {
    // Taken although no other thread runs yet, because reconcile() releases and retakes `state`
    // itself. Init waits here for systemctl, and a failed command does not fail init: it is kept
    // in last_error.
    agent_lock order(&m->reconcile);
    agent_unique_lock state(&m->state);
    reconcile(m, state);
  }
  rc = pthread_create(&m->monitor, nullptr, monitor_main, m);
  if (rc != 0) {
    destroy_locks(m);
    return -rc;
  }
  m->started = 1;
  m->initialised = 1;
  return 0;
}

void wifi_ap_manager_deinit(wifi_ap_manager *m) {
  if (m == nullptr || !m->initialised) return;
  {
    agent_lock state(&m->state);
    // Set under the state mutex, so the monitor cannot miss the broadcast between testing `stop`
    // and starting to wait.
    m->stop = 1;
    pthread_cond_broadcast(&m->wake);
  }
  // The join waits for a systemctl run already in progress. It must come before the locks are
  // destroyed, because the monitor still uses them until it returns.
  if (m->started) pthread_join(m->monitor, nullptr);
  m->started = 0;
  destroy_locks(m);
  m->initialised = 0;
}

int wifi_ap_manager_set_enabled(wifi_ap_manager *m, int enabled) {
  if (m == nullptr || !m->initialised || (enabled != 0 && enabled != 1)) return -EINVAL;
  // Held to the end of the call, so a change waits for a reconcile in progress, and the monitor
  // cannot act between the new flag and its reconcile.
  agent_lock order(&m->reconcile);
  agent_unique_lock state(&m->state);
  const int rc = write_settings(m, static_cast<uint8_t>(enabled));
  if (rc != 0) return rc;
  m->enabled = static_cast<uint8_t>(enabled);
  // The unit command's outcome is not returned: the call gives 0 once the setting is saved, and a
  // failed restart or stop shows in the status as error_code and error_text.
  reconcile(m, state);
  // Counted after the reconcile and before both mutexes are released. A monitor already waiting
  // for the reconcile mutex then sees a count other than its own and skips its turn.
  ++m->settings_applied;
  pthread_cond_broadcast(&m->wake);
  return 0;
}

int wifi_ap_manager_get_status(wifi_ap_manager *m, wifi_ap_status *out) {
  if (m == nullptr || !m->initialised || out == nullptr) return -EINVAL;
  agent_lock state(&m->state);
  // Probes the system anew on each call, so the flags show the present state, while the error
  // fields are those of the last recorded unit action.
  status_locked(m, out);
  return 0;
}
