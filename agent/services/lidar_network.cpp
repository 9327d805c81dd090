// The LiDAR Ethernet settings and their application to end0.
#include "services/lidar_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/agent_text.h"
#include "base/mutex_lock.h"
#include "base/unique_fd.h"
#include "services/host_paths.h"
#include "services/settings_file.h"

namespace {

constexpr size_t kPathMax = 4096;
// 125 polls of 20 ms give about 2.5 s, a little more than the 2 s limit passed to ping, so ping
// normally ends by itself before it is killed.
constexpr int kProbePolls = 125;
constexpr long kProbePollNs = 20L * 1000 * 1000;
// One less than the buffer in lidar_network_update, which leaves room for the terminating NUL.
constexpr size_t kFileTextMax = 511;

// The array reference keeps sizeof at 128 and rejects smaller buffers at compile time. The
// attribute lets the compiler check arguments against the format; longer text is cut to 127
// characters.
void set_text(char (&out)[128], const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_text(char (&out)[128], const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(out, sizeof out, fmt, ap);
  va_end(ap);
}

void copy_text(char (&out)[16], const char *text) { std::snprintf(out, sizeof out, "%s", text); }

// Clearing first leaves generation and persisted at 0, which marks settings that did not come from
// a file.
void set_defaults(lidar_network_config *c) {
  std::memset(c, 0, sizeof *c);
  c->enabled = 1;
  copy_text(c->host_ip, "192.168.1.5");
  copy_text(c->netmask, "255.255.255.0");
  copy_text(c->lidar_ip, "192.168.1.3");
}

bool parse_ipv4(const char *text, uint32_t *host_order) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *host_order = ntohl(a.s_addr);
  return true;
}

// Leading blanks off; trailing blanks and line ends off.
char *trim(char *s, const char *trailing) {
  while (*s == ' ' || *s == '\t') ++s;
  // Measured after the leading blanks are skipped, so a line of blanks ends up as an empty string.
  // The text is cut in place and the result points into the caller's buffer.
  size_t n = std::strlen(s);
  while (n > 0 && std::strchr(trailing, s[n - 1]) != nullptr) s[--n] = '\0';
  return s;
}

// Refuses values above 4294967295 instead of truncating them, and leaves *out alone on failure.
bool parse_u32(const char *value, uint32_t *out) {
  uint64_t v = 0;
  if (!agent_text_decimal_field(value, std::strlen(value), &v) || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Starts from a cleared request each time: the flags and addresses share one union inside ifreq,
// so leftovers of an earlier call must not leak into the next.
void ifreq_for(ifreq *r) {
  std::memset(r, 0, sizeof *r);
  std::snprintf(r->ifr_name, sizeof r->ifr_name, "%s", LIDAR_NETWORK_INTERFACE);
}

bool set_address(int fd, unsigned long request, const char *text) {
  ifreq r;
  ifreq_for(&r);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (inet_pton(AF_INET, text, &sin.sin_addr) != 1) {
    // inet_pton does not set errno for malformed text, yet apply_locked reports failures through
    // errno.
    errno = EINVAL;
    return false;
  }
  // Address and netmask occupy the same union storage, so this copy serves both requests.
  std::memcpy(&r.ifr_addr, &sin, sizeof sin);
  return ioctl(fd, request, &r) == 0;
}

// The socket carries no traffic; it is only a handle for the interface ioctls. Close-on-exec keeps
// it out of child processes.
int open_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// 0, or -1 with the failed step's errno.
int apply_locked(lidar_network_manager *m) {
  unique_fd fd(open_socket());
  if (!fd) return -1;
  ifreq r;
  ifreq_for(&r);
  // Reading the flags first makes a missing interface fail here, before any address is changed.
  if (ioctl(fd.get(), SIOCGIFFLAGS, &r) != 0) return -1;
  if (m->config.enabled) {
    // The address must go first: on Linux, setting it resets the netmask to the default of its
    // address class, so the reverse order would lose the configured mask.
    if (!set_address(fd.get(), SIOCSIFADDR, m->config.host_ip)) return -1;
    if (!set_address(fd.get(), SIOCSIFNETMASK, m->config.netmask)) return -1;
    // The flags are read afresh after the address changes, so that the write below alters IFF_UP
    // and carries the other flags as they now stand.
    ifreq_for(&r);
    if (ioctl(fd.get(), SIOCGIFFLAGS, &r) != 0) return -1;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  } else {
    r.ifr_flags = static_cast<short>(r.ifr_flags & ~IFF_UP);
  }
  if (ioctl(fd.get(), SIOCSIFFLAGS, &r) != 0) return -1;
  // An earlier ping result says nothing about the settings just applied, so reachability is
  // forgotten together with the old error.
  m->reachable = 0;
  m->last_error = 0;
  m->error_text[0] = '\0';
  return 0;
}

bool read_address(int fd, unsigned long request, char (&out)[INET_ADDRSTRLEN]) {
  ifreq r;
  ifreq_for(&r);
  if (ioctl(fd, request, &r) != 0 || r.ifr_addr.sa_family != AF_INET) return false;
  sockaddr_in sin;
  std::memcpy(&sin, &r.ifr_addr, sizeof sin);
  return inet_ntop(AF_INET, &sin.sin_addr, out, sizeof out) != nullptr;
}

// Combines the stored state with a live look at the interface. Errors found here go only into the
// copy, and errno is restored, so asking for status changes nothing in the manager. The caller
// must hold the mutex.
void fill_status_locked(lidar_network_manager *m, lidar_network_status *s) {
  std::memset(s, 0, sizeof *s);
  s->enabled = m->config.enabled;
  std::memcpy(s->host_ip, m->config.host_ip, sizeof s->host_ip);
  std::memcpy(s->netmask, m->config.netmask, sizeof s->netmask);
  std::memcpy(s->lidar_ip, m->config.lidar_ip, sizeof s->lidar_ip);
  s->generation = m->config.generation;
  s->persisted = m->config.persisted;
  s->reachable = m->reachable;
  s->last_error = m->last_error;
  std::memcpy(s->error_text, m->error_text, sizeof s->error_text);
  const int saved = errno;
  s->config_valid = lidar_network_config_valid(&m->config) ? 1 : 0;
  unique_fd fd(open_socket());
  if (!fd) {
    // The stored error takes precedence; a socket failure is reported only when there is none.
    if (s->last_error == 0) s->last_error = errno;
  } else {
    ifreq r;
    ifreq_for(&r);
    if (ioctl(fd.get(), SIOCGIFFLAGS, &r) == 0) {
      s->interface_present = 1;
      s->link_up = (r.ifr_flags & IFF_UP) != 0 ? 1 : 0;
      char address[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
      // Applied means that both the live address and the live mask equal the configured text. It
      // does not require the interface to be up, which link_up tells separately.
      if (read_address(fd.get(), SIOCGIFADDR, address) && read_address(fd.get(), SIOCGIFNETMASK, mask) &&
          std::strcmp(address, m->config.host_ip) == 0 && std::strcmp(mask, m->config.netmask) == 0) {
        s->address_applied = 1;
      }
    }
  }
  // If the socket could not be opened, last_error is already set, so that failure is not
  // relabelled as a missing interface.
  if (!s->interface_present && s->last_error == 0) {
    s->last_error = ENODEV;
    set_text(s->error_text, "interface %s is not present", LIDAR_NETWORK_INTERFACE);
  }
  errno = saved;
}

// The ping of the LiDAR: 0 when it answered, else a positive errno.
int ping_lidar(const char *lidar_ip) {
  // The address reaches ping as one argument of its own; it must be an
  // address, never an option.
  uint32_t unused = 0;
  if (!parse_ipv4(lidar_ip, &unused)) return EINVAL;
  const char *path = agent_host_paths_get().ping;
  const char *argv[] = {path, "-I", LIDAR_NETWORK_INTERFACE, "-c", "1", "-W", "1", "-w", "2", lidar_ip,
                        nullptr};
  pid_t pid = -1;
  int rc = agent_spawn(path, argv, false, &pid);
  if (rc != 0) return -rc;
  for (int poll = 0; poll < kProbePolls; ++poll) {
    int status = 0;
    rc = agent_wait_child(pid, &status, true);
    if (rc < 0) return -rc;
    if (rc == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
      // Exit status 127 is the usual sign that a program could not be run, so it is told apart
      // from a LiDAR that did not answer.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return ENOENT;
      return EHOSTUNREACH;
    }
    timespec ts{0, kProbePollNs};
    // nanosleep writes the remaining time back into ts, so a signal does not shorten the pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  // SIGKILL cannot be ignored, and the wait that follows collects the child so that it does not
  // linger as a zombie.
  kill(pid, SIGKILL);
  int status = 0;
  (void)agent_wait_child(pid, &status, false);
  return ETIMEDOUT;
}

}  // namespace

int lidar_network_config_valid(const lidar_network_config *c) {
  uint32_t host = 0, mask = 0, lidar = 0;
  bool ok = c != nullptr && parse_ipv4(c->host_ip, &host) && parse_ipv4(c->netmask, &mask) &&
            parse_ipv4(c->lidar_ip, &lidar);
  if (ok) {
    // Contiguous ones, non-zero, at most /30.
    const uint32_t inverted = ~mask;
    ok = mask != 0 && (inverted & (inverted + 1)) == 0 && inverted >= 3;
  }
  if (ok) {
    const uint32_t net = host & mask, broadcast = net | ~mask;
    auto usable = [&](uint32_t a) { return a != net && a != broadcast && (a >> 28) != 0xE; };
    ok = host != lidar && (lidar & mask) == net && usable(host) && usable(lidar);
  }
  if (!ok) {
    errno = EINVAL;
    return 0;
  }
  return 1;
}

// Writes the keys that lidar_network_load_file reads. The result is snprintf's, the length the
// full text needs, so a caller detects truncation by comparing it with the buffer size.
int lidar_network_format(const lidar_network_config *c, char *out, unsigned size) {
  return std::snprintf(out, size,
                       "# Orvex LiDAR Ethernet configuration\nversion=1\ngeneration=%u\nenabled=%u\n"
                       "host_ip=%s\nnetmask=%s\nlidar_ip=%s\n",
                       c->generation, static_cast<unsigned>(c->enabled), c->host_ip, c->netmask, c->lidar_ip);
}

// Fills a local copy and assigns *out only once everything has passed. Unknown keys are skipped, a
// repeated key takes its last value, and generation may be absent and is then 0. When the file
// cannot be opened, errno is left from fopen, which lidar_network_manager_init uses to recognise a
// missing file.
int lidar_network_load_file(const char *path, lidar_network_config *out) {
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  lidar_network_config c{};
  bool have_version = false, have_enabled = false, have_host = false, have_mask = false, have_lidar = false;
  bool bad = false;
  char line[256];
  while (!bad && std::fgets(line, sizeof line, f) != nullptr) {
    char *s = trim(line, " \t\r\n");
    if (*s == '\0' || *s == '#') continue;
    char *eq = std::strchr(s, '=');
    if (eq == nullptr) {
      bad = true;
      break;
    }
    *eq = '\0';
    char *key = trim(s, " \t");
    char *value = trim(eq + 1, " \t");
    uint32_t number = 0;
    if (std::strcmp(key, "version") == 0) {
      bad = !parse_u32(value, &number) || number != 1;
      have_version = true;
    } else if (std::strcmp(key, "enabled") == 0) {
      bad = !parse_u32(value, &number) || number > 1;
      c.enabled = static_cast<uint8_t>(number);
      have_enabled = true;
    } else if (std::strcmp(key, "generation") == 0) {
      bad = !parse_u32(value, &c.generation);
    } else if (std::strcmp(key, "host_ip") == 0 || std::strcmp(key, "netmask") == 0 ||
               std::strcmp(key, "lidar_ip") == 0) {
      // Without this limit copy_text would cut "192.168.100.1000" to the valid but different
      // address 192.168.100.100.
      if (std::strlen(value) > 15) {
        bad = true;
        break;
      }
      // The three keys differ in their first letter, which picks both the field and its seen flag.
      char(&field)[16] = key[0] == 'h' ? c.host_ip : key[0] == 'n' ? c.netmask : c.lidar_ip;
      copy_text(field, value);
      (key[0] == 'h' ? have_host : key[0] == 'n' ? have_mask : have_lidar) = true;
    }
  }
  const bool read_error = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int read_errno = errno;
  std::fclose(f);
  if (read_error) {
    errno = read_errno != 0 ? read_errno : EIO;
    return -1;
  }
  if (bad || !have_version || !have_enabled || !have_host || !have_mask || !have_lidar ||
      !lidar_network_config_valid(&c)) {
    errno = EINVAL;
    return -1;
  }
  c.persisted = 1;
  *out = c;
  return 0;
}

// A missing file is a normal first start and gives 0 with the defaults. An unreadable or invalid
// file gives -1, yet the manager is initialised and usable with the defaults, so it still needs
// deinit. Failures before that point leave nothing to release.
int lidar_network_manager_init(lidar_network_manager *m, const char *path) {
  if (m == nullptr || path == nullptr || path[0] != '/' || std::strlen(path) >= kPathMax) {
    errno = EINVAL;
    return -1;
  }
  std::memset(m, 0, sizeof *m);
  if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
    errno = ENOMEM;
    return -1;
  }
  std::snprintf(m->path, sizeof m->path, "%s", path);
  set_defaults(&m->config);
  m->initialised = 1;
  lidar_network_config loaded{};
  if (lidar_network_load_file(path, &loaded) == 0) {
    m->config = loaded;
    return 0;
  }
  if (errno == ENOENT) return 0;
  const int e = errno;
  m->last_error = e;
  set_text(m->error_text, "invalid LiDAR network configuration; using defaults");
  errno = e;
  return -1;
}

// Clearing the flag makes a second call harmless and later calls fail with EINVAL. The flag is
// read without the lock, so no other thread may still be using the manager.
void lidar_network_manager_deinit(lidar_network_manager *m) {
  if (m == nullptr || !m->initialised) return;
  pthread_mutex_destroy(&m->mutex);
  m->initialised = 0;
}

int lidar_network_get_config(lidar_network_manager *m, lidar_network_config *out) {
  if (m == nullptr || !m->initialised || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  agent_lock lock(&m->mutex);
  *out = m->config;
  return 0;
}

int lidar_network_get_status(lidar_network_manager *m, lidar_network_status *out) {
  if (m == nullptr || !m->initialised || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  agent_lock lock(&m->mutex);
  fill_status_locked(m, out);
  return 0;
}

int lidar_network_apply(lidar_network_manager *m, lidar_network_status *status) {
  if (m == nullptr || !m->initialised) {
    errno = EINVAL;
    return -1;
  }
  agent_lock lock(&m->mutex);
  int rc = apply_locked(m);
  int e = 0;
  if (rc != 0) {
    // Captured before the calls below can change errno, and recorded before the status is filled
    // so that the status shows this failure.
    e = errno != 0 ? errno : EIO;
    m->last_error = e;
    set_text(m->error_text, "cannot apply %s configuration: %s", LIDAR_NETWORK_INTERFACE, std::strerror(e));
  }
  if (status != nullptr) fill_status_locked(m, status);
  errno = e;
  return rc;
}

// Saves first, then adopts, then applies. If saving fails, the settings in memory stay as they
// were; if applying fails, the new ones remain saved and in force even though the result is -1.
int lidar_network_update(lidar_network_manager *m, const lidar_network_config *config,
                         lidar_network_status *status) {
  if (m == nullptr || !m->initialised || config == nullptr || !lidar_network_config_valid(config)) {
    errno = EINVAL;
    return -1;
  }
  agent_lock lock(&m->mutex);
  lidar_network_config next = *config;
  next.enabled = config->enabled != 0 ? 1 : 0;
  // The caller's generation is ignored. Counting wraps from 4294967295 to 1, so 0 is not reused
  // for saved settings.
  next.generation = m->config.generation == UINT32_MAX ? 1 : m->config.generation + 1;
  next.persisted = 1;
  char text[kFileTextMax + 1];
  const int n = lidar_network_format(&next, text, sizeof text);
  int rc = n < 0 || static_cast<size_t>(n) > kFileTextMax ? -EOVERFLOW
                                                            : settings_file_save(m->path, text, static_cast<size_t>(n));
  int e = 0;
  if (rc != 0) {
    e = -rc;
    m->last_error = e;
    set_text(m->error_text, "cannot persist LiDAR network configuration");
  } else {
    m->config = next;
    if (apply_locked(m) != 0) {
      e = errno != 0 ? errno : EIO;
      m->last_error = e;
      set_text(m->error_text, "saved but cannot apply %s: %s", LIDAR_NETWORK_INTERFACE, std::strerror(e));
    }
  }
  if (status != nullptr) fill_status_locked(m, status);
  errno = e;
  return e == 0 ? 0 : -1;
}

// Applies the stored settings before pinging, so a probe can itself change the interface. The
// mutex is held throughout, and other calls on this manager may wait for over two seconds.
int lidar_network_probe(lidar_network_manager *m, lidar_network_status *status) {
  if (m == nullptr || !m->initialised) {
    errno = EINVAL;
    return -1;
  }
  agent_lock lock(&m->mutex);
  int e = 0;
  // Stops before apply_locked, which would take a disabled interface down.
  if (!m->config.enabled) {
    e = ENETDOWN;
  } else if (apply_locked(m) != 0) {
    e = errno != 0 ? errno : EIO;
  } else {
    e = ping_lidar(m->config.lidar_ip);
  }
  // apply_locked has just cleared reachable and the error, so the outcome is recorded only now,
  // after the ping.
  if (e == 0) {
    m->reachable = 1;
    m->last_error = 0;
    m->error_text[0] = '\0';
  } else {
    m->reachable = 0;
    m->last_error = e;
    set_text(m->error_text, "Mid360 %s is unreachable via %s: %s", m->config.lidar_ip, LIDAR_NETWORK_INTERFACE,
             std::strerror(e));
  }
  if (status != nullptr) fill_status_locked(m, status);
  errno = e;
  return e == 0 ? 0 : -1;
}
