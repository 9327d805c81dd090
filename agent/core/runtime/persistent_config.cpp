/*
 * Keeps the device settings in a key=value text file and in a mutex-protected copy in memory.
 * Loading goes from load_file through parse_stream to parse_piece, which collects raw values in a
 * parse_state; they are merged into a copy of the caller's config, which is replaced only after
 * the whole text has passed. An update builds its candidate under the mutex, puts it through the
 * same config_allowed check, saves it with save_file and only then replaces the copy in memory.
 * persistent_config_init must run first, since get and update refuse a store whose initialized
 * flag is clear.
 */
#include "core/runtime/persistent_config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "orvex/common/value_sets.hpp"

bool persistent_config_camera_fps_supported(uint32_t fps) {
  return orvex::values::camera_fps_supported(fps);
}

bool persistent_config_imu_rate_supported(uint32_t hz) { return hz == orvex::values::kImuRateHz; }

bool persistent_config_mjpeg_quality_supported(uint32_t quality) {
  return orvex::values::mjpeg_quality_supported(quality);
}

bool persistent_config_timesync_port_mode_supported(uint32_t mode) { return mode <= 2; }

bool persistent_config_gnss_uart_baud_supported(uint32_t baud) {
  return orvex::values::gnss_uart_baud_supported(baud);
}

// Does not check the three values it is given; persistent_config_init validates them before it
// calls this. Generation 0 and loaded 0 mark a configuration that came from neither a file nor a
// save.
void persistent_config_defaults(device_config *out, uint32_t camera_fps, uint32_t imu_rate_hz,
                                uint32_t mjpeg_quality) {
  std::memset(out, 0, sizeof *out);
  out->camera_fps = camera_fps;
  out->imu_rate_hz = imu_rate_hz;
  out->mjpeg_quality = mjpeg_quality;
  out->timesync_port_mode = 0;
  out->timesync_port_mode_manual = 0;
  out->gnss_uart_baud = orvex::values::kGnssUartBaudDefault;
  out->generation = 0;
  out->loaded = 0;
}

namespace {

// The one gate for both loaded files and updates. It judges the whole candidate rather than only
// the changed fields, so a combination that fails here is neither put in force nor written to
// disk.
bool config_allowed(const device_config &c) {
  return persistent_config_camera_fps_supported(c.camera_fps) &&
         persistent_config_imu_rate_supported(c.imu_rate_hz) &&
         persistent_config_mjpeg_quality_supported(c.mjpeg_quality) &&
         persistent_config_timesync_port_mode_supported(c.timesync_port_mode) &&
         c.timesync_port_mode_manual <= 1 &&
         persistent_config_gnss_uart_baud_supported(c.gnss_uart_baud);
}

// A value: optional blanks, optional '+', at least one digit, a number that
// fits in 32 bits, then nothing but the end of the line.
bool parse_value(const char *s, uint32_t *out) {
  while (*s == ' ' || *s == '\t') s++;
  if (*s == '+') s++;
  if (*s < '0' || *s > '9') return false;
  uint64_t v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    // Checked after every digit, so v is at most 0xFFFFFFFF before the next multiplication and the
    // 64-bit accumulator cannot wrap. 4294967295 is accepted and 4294967296 is refused.
    if (v > 0xFFFFFFFFull) return false;
    s++;
  }
  // Accepts "30", "30\n" and "30\r\n". A blank or a comment after the digits leaves a character
  // behind and makes the value invalid.
  if (*s == '\r') s++;
  if (*s == '\n') s++;
  if (*s != '\0') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Indexes kKeys and both arrays of parse_state, so the order here must match the strings in kKeys,
// with K_COUNT staying last.
enum key_index {
  K_VERSION,
  K_GENERATION,
  K_CAMERA_FPS,
  K_IMU_RATE,
  K_MJPEG_QUALITY,
  K_TIMESYNC_MODE,
  K_TIMESYNC_MANUAL,
  K_GNSS_BAUD,
  K_COUNT
};

constexpr const char *kKeys[K_COUNT] = {"version",
                                        "generation",
                                        "camera_fps",
                                        "imu_rate_hz",
                                        "mjpeg_quality",
                                        "timesync_port_mode",
                                        "timesync_port_mode_manual",
                                        "gnss_uart_baud"};

// seen separates a key that is absent from one whose value is 0; parse_stream needs that to demand
// keys by version and to leave the defaults of absent keys alone.
struct parse_state {
  uint32_t value[K_COUNT];
  bool seen[K_COUNT];
};

// One piece of at most 255 characters (a whole line, or part of a longer one).
bool parse_piece(char *piece, parse_state *st) {
  char *p = piece;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '#' || *p == '\n' || *p == '\0') return true;
  // The key is everything between the leading blanks and the first '='. A blank before the '='
  // therefore belongs to the key, and such a line falls through as an unknown key.
  char *eq = std::strchr(p, '=');
  if (!eq) return false;
  *eq = '\0';
  for (int k = 0; k < K_COUNT; k++) {
    if (std::strcmp(p, kKeys[k]) != 0) continue;
    uint32_t v;
    if (!parse_value(eq + 1, &v)) return false;
    // Tested on the full 32-bit value because parse_stream later narrows it to uint8_t: 256 would
    // turn into 0 there and pass config_allowed.
    if (k == K_TIMESYNC_MANUAL && v > 1) return false;
    // A key that appears twice keeps its last value.
    st->value[k] = v;
    st->seen[k] = true;
    return true;
  }
  return true;  // unknown key
}

// Reads the stream piece by piece and merges into cfg. 0, or -1 with errno
// (EINVAL for invalid content, the read error otherwise).
int parse_stream(FILE *f, device_config *cfg) {
  parse_state st{};
  char piece[256];
  bool valid = true;
  // Cleared so that a stream error which sets no errno can be told apart below and reported as
  // EIO.
  errno = 0;
  while (std::fgets(piece, sizeof piece, f)) {
    // Once a piece is bad, the loop still reads to the end without parsing, so a read error later
    // in the file is reported ahead of EINVAL.
    if (valid && !parse_piece(piece, &st)) valid = false;
  }
  if (std::ferror(f)) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  if (!valid || !st.seen[K_VERSION]) {
    errno = EINVAL;
    return -1;
  }
  uint32_t version = st.value[K_VERSION];
  // Each key becomes mandatory from the version that the condition names. A version 3 file needs
  // nothing but its version line, while a version 5 file without timesync_port_mode is refused.
  // Keys that are allowed to be missing keep the value cfg had on entry.
  if (version < 2 || version > 8 || (version >= 4 && !st.seen[K_MJPEG_QUALITY]) ||
      (version >= 5 && !st.seen[K_TIMESYNC_MODE]) || (version >= 6 && !st.seen[K_GNSS_BAUD]) ||
      (version == 8 && !st.seen[K_TIMESYNC_MANUAL])) {
    errno = EINVAL;
    return -1;
  }
  device_config next = *cfg;
  if (st.seen[K_GENERATION]) next.generation = st.value[K_GENERATION];
  if (st.seen[K_CAMERA_FPS]) next.camera_fps = st.value[K_CAMERA_FPS];
  if (st.seen[K_IMU_RATE]) next.imu_rate_hz = st.value[K_IMU_RATE];
  if (st.seen[K_MJPEG_QUALITY]) next.mjpeg_quality = st.value[K_MJPEG_QUALITY];
  if (st.seen[K_GNSS_BAUD]) next.gnss_uart_baud = st.value[K_GNSS_BAUD];
  if (st.seen[K_TIMESYNC_MODE]) next.timesync_port_mode = st.value[K_TIMESYNC_MODE];
  if (version <= 6) {
    // Older files gave direction 1 another meaning and had no direction 2.
    if (next.timesync_port_mode == 2) {
      errno = EINVAL;
      return -1;
    }
    if (next.timesync_port_mode == 1) next.timesync_port_mode = 0;
    next.timesync_port_mode_manual = 0;
  } else if (version == 7) {
    // Version 7 has no usable manual flag, so it is derived: direction 0 counts as automatic, 1 or
    // 2 as chosen by hand. A timesync_port_mode_manual line in such a file is ignored.
    next.timesync_port_mode_manual = next.timesync_port_mode != 0 ? 1 : 0;
  } else {
    next.timesync_port_mode_manual = static_cast<uint8_t>(st.value[K_TIMESYNC_MANUAL]);
  }
  // Has to come before config_allowed, which accepts a single IMU rate; a file that holds 500 or
  // 1000 loads as 800 instead of being refused as a whole.
  if (next.imu_rate_hz == 500 || next.imu_rate_hz == 1000) next.imu_rate_hz = 800;
  if (!config_allowed(next)) {
    errno = EINVAL;
    return -1;
  }
  next.loaded = 1;
  *cfg = next;
  return 0;
}

// A missing file is a success that leaves cfg untouched, so loaded stays 0 and the defaults
// remain. Every other failure to open or read returns -1.
int load_file(const char *path, device_config *cfg) {
  // Non-blocking so that a FIFO or device planted at the path cannot stall
  // start-up; anything but a regular file is an invalid file.
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return 0;
    return -1;
  }
  struct stat st {};
  const int refused = fstat(fd.get(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  // fdopen takes the descriptor over only when it succeeds. On failure unique_fd still closes it;
  // on success it must be released, or the descriptor would be closed twice.
  FILE *f = fdopen(fd.get(), "r");
  if (!f) return -1;
  (void)fd.release();  // the stream owns it now
  int rc = parse_stream(f, cfg);
  // fclose may overwrite errno, so the parser's reason is put back afterwards. A failed close
  // after a good parse is an error even though cfg is already merged, which is why
  // persistent_config_init loads into a separate copy.
  int e = errno;
  if (std::fclose(f) != 0 && rc == 0) return -1;
  errno = e;
  return rc;
}

// Creates each missing parent directory of `path` with mode 0750.
int make_parent_dirs(const char *path) {
  char buf[PERSISTENT_CONFIG_PATH_MAX + 1];
  std::snprintf(buf, sizeof buf, "%s", path);
  char *slash = std::strrchr(buf, '/');
  if (!slash || slash == buf) return 0;
  *slash = '\0';
  // Cuts the string at each slash in turn. For "/a/b/c.conf" the buffer is already "/a/b", and the
  // loop creates "/a" and then "/a/b". Starting at buf + 1 skips the root.
  for (char *p = buf + 1;; p++) {
    if (*p == '/' || *p == '\0') {
      char saved = *p;
      *p = '\0';
      if (mkdir(buf, 0750) != 0 && errno != EEXIST) return -1;
      *p = saved;
      if (saved == '\0') break;
    }
  }
  return 0;
}

// Continues after short writes and interrupted calls. A return of 0 is turned into EIO, because
// retrying it could loop for ever.
int write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// The temporary name is predictable (path + pid), so it is created
// exclusively and without following a planted link; a stale file of the same
// name (a crashed run with a reused pid) is removed once and the create retried.
int open_temp(const char *tmp) {
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt > 0) return -1;
    if (unlink(tmp) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}

// The rename survives a power loss only once the directory entry is on disk too. The path must
// contain a slash, which save_file ensures by demanding an absolute path.
int fsync_parent_dir(const char *path) {
  char dir[PERSISTENT_CONFIG_PATH_MAX + 1];
  std::snprintf(dir, sizeof dir, "%s", path);
  char *slash = std::strrchr(dir, '/');
  if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  unique_fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return -1;
  return fsync(fd.get());
}

// Writes the whole file for cfg at path. 0, or -1 with errno; the temporary
// file never survives a failure.
int save_file(const char *path, const device_config *cfg) {
  if (path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  if (std::strlen(path) > PERSISTENT_CONFIG_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (make_parent_dirs(path) != 0) return -1;
  char tmp[PERSISTENT_CONFIG_PATH_MAX + 2];
  int n = std::snprintf(tmp, sizeof tmp, "%s.tmp.%ld", path, static_cast<long>(getpid()));
  // n is the length the full name needs, so a truncated name is caught here. A path of exactly
  // 4095 characters passes the earlier check but fails this one, as the suffix no longer fits.
  if (n < 0 || static_cast<size_t>(n) > PERSISTENT_CONFIG_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char text[512];
  int len = persistent_config_format(cfg, text, sizeof text);
  if (len < 0) {
    errno = EIO;
    return -1;
  }
  unique_fd fd(open_temp(tmp));
  if (!fd) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  int e = 0;
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file in place of the old one.
  if (write_all(fd.get(), text, static_cast<size_t>(len)) != 0 || fdatasync(fd.get()) != 0) {
    e = errno ? errno : EIO;
    fd.reset();
  } else if (close(fd.release()) != 0) {  // a failed close fails the save
    e = errno ? errno : EIO;
  } else if (rename(tmp, path) != 0) {
    e = errno ? errno : EIO;
  } else if (fsync_parent_dir(path) != 0) {
    errno = errno ? errno : EIO;
    return -1;  // the rename already consumed the temporary file
  } else {
    return 0;
  }
  unlink(tmp);
  errno = e;
  return -1;
}

}  // namespace

int persistent_config_parse(const char *text, size_t length, device_config *cfg) {
  if (!text || !cfg) {
    errno = EINVAL;
    return -1;
  }
  if (length == 0) {
    errno = EINVAL;
    return -1;
  }
  FILE *f = fmemopen(const_cast<char *>(text), length, "r");
  if (!f) return -1;
  int rc = parse_stream(f, cfg);
  int e = errno;
  std::fclose(f);
  errno = e;
  return rc;
}

// The version line is the current one whatever version was loaded, so the first save upgrades an
// older file. All keys that parse_stream demands for version 8 are written.
int persistent_config_format(const device_config *cfg, char *buf, size_t size) {
  int n = std::snprintf(buf, size,
                        "# Orvex persistent device configuration\n"
                        "version=%u\n"
                        "generation=%u\n"
                        "camera_fps=%u\n"
                        "imu_rate_hz=%u\n"
                        "mjpeg_quality=%u\n"
                        "timesync_port_mode=%u\n"
                        "timesync_port_mode_manual=%u\n"
                        "gnss_uart_baud=%u\n",
                        PERSISTENT_CONFIG_VERSION, cfg->generation, cfg->camera_fps,
                        cfg->imu_rate_hz, cfg->mjpeg_quality, cfg->timesync_port_mode,
                        static_cast<unsigned>(cfg->timesync_port_mode_manual), cfg->gnss_uart_baud);
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
}

// Returns -1 in two different cases. Bad arguments or a failed mutex leave the store
// uninitialized, whereas an unreadable or invalid file leaves it usable with the defaults. Callers
// tell them apart by whether persistent_config_get succeeds.
int persistent_config_init(persistent_config *store, const char *path, uint32_t camera_fps,
                           uint32_t imu_rate_hz, uint32_t mjpeg_quality) {
  if (!store) {
    errno = EINVAL;
    return -1;
  }
  store->initialized = 0;
  if (!path || path[0] != '/' || std::strlen(path) > PERSISTENT_CONFIG_PATH_MAX ||
      !persistent_config_camera_fps_supported(camera_fps) ||
      !persistent_config_imu_rate_supported(imu_rate_hz) ||
      !persistent_config_mjpeg_quality_supported(mjpeg_quality)) {
    errno = EINVAL;
    return -1;
  }
  int rc = pthread_mutex_init(&store->mutex, nullptr);
  if (rc != 0) {
    errno = ENOMEM;
    return -1;
  }
  std::snprintf(store->path, sizeof store->path, "%s", path);
  persistent_config_defaults(&store->config, camera_fps, imu_rate_hz, mjpeg_quality);
  store->initialized = 1;
  device_config loaded = store->config;
  if (load_file(store->path, &loaded) != 0) return -1;  // defaults stay in force
  store->config = loaded;
  return 0;
}

int persistent_config_get(persistent_config *store, device_config *out) {
  if (!store || !out || !store->initialized) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(&store->mutex);
  *out = store->config;
  pthread_mutex_unlock(&store->mutex);
  return 0;
}

// The mutex is held across the disk write, so updates run one after another and a concurrent get
// waits for the save to finish.
int persistent_config_update(persistent_config *store, uint32_t mask, const device_config *values,
                             device_config *out) {
  if (!store || !store->initialized || !values || mask == 0 || mask >= 32) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(&store->mutex);
  device_config next = store->config;
  if (mask & PERSISTENT_CONFIG_CAMERA_FPS) next.camera_fps = values->camera_fps;
  if (mask & PERSISTENT_CONFIG_IMU_RATE) next.imu_rate_hz = values->imu_rate_hz;
  if (mask & PERSISTENT_CONFIG_MJPEG_QUALITY) next.mjpeg_quality = values->mjpeg_quality;
  if (mask & PERSISTENT_CONFIG_TIMESYNC_PORT_MODE) {
    next.timesync_port_mode = values->timesync_port_mode;
    // Choosing a direction marks it as manual even when the value is unchanged, and start-up then
    // applies it as it stands.
    next.timesync_port_mode_manual = 1;
  }
  if (mask & PERSISTENT_CONFIG_GNSS_UART_BAUD) next.gnss_uart_baud = values->gnss_uart_baud;
  if (!config_allowed(next)) {
    pthread_mutex_unlock(&store->mutex);
    errno = EINVAL;
    return -1;
  }
  // Wraps from 0xFFFFFFFF to 1, not 0, because 0 is the generation of the defaults.
  next.generation = store->config.generation == 0xFFFFFFFFu ? 1 : store->config.generation + 1;
  next.loaded = 1;
  if (save_file(store->path, &next) != 0) {
    int e = errno;
    pthread_mutex_unlock(&store->mutex);
    errno = e;
    return -1;
  }
  store->config = next;
  if (out) *out = next;
  pthread_mutex_unlock(&store->mutex);
  return 0;
}

// Can be called twice, but no other thread may still be using the store, since its mutex is
// destroyed here.
void persistent_config_deinit(persistent_config *store) {
  if (!store || !store->initialized) return;
  pthread_mutex_destroy(&store->mutex);
  store->initialized = 0;
}
