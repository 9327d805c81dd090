/*
 * Decides the camera product from four normalised profiles and exchanges that decision with the
 * outside through small files. Detection checks each camera against one fixed RAW8 or RAW12
 * description and then looks only at which positions are RAW12. A configured product word can be
 * read from one file, and the result is published in another as a single line that also carries
 * the process id and its start time. The functions keep no state between calls.
 */
#include "core/runtime/product.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/agent_clock.h"
#include "base/unique_fd.h"
#include "base/agent_text.h"

namespace {

constexpr uint32_t kRaw8FrameBytes = 1310720;  // 1280 x 1024 x 8 bits

// The frame size must match the stored depth exactly: 5120 x 3072 is 15728640 pixels, which gives
// 23592960 bytes at 12 bits and 31457280 at 16. The 64-bit product keeps an oversized frame_bytes
// from wrapping into a match.
bool raw12_valid(const product_camera_profile &p) {
  return p.width == 5120 && p.height == 3072 && p.source_bits == 12 &&
         (p.stored_bits == 12 || p.stored_bits == 16) && p.bayer == 0 &&
         (p.timing == 2 || p.timing == 3) &&
         static_cast<uint64_t>(p.frame_bytes) * 8 == static_cast<uint64_t>(p.stored_bits) * 15728640u;
}

unsigned long long monotonic_ms_or_zero() { return agent_clock_system_ms(CLOCK_MONOTONIC); }

}  // namespace

bool orvex_product_raw8_valid(const product_camera_profile &p) {
  return p.kind == 1 && p.width == 1280 && p.height == 1024 && p.source_bits == 8 &&
         p.stored_bits == 8 && p.bayer == 1 && p.timing == 1 && p.frame_bytes == kRaw8FrameBytes;
}

int orvex_product_detect(const product_camera_profile profiles[4]) {
  unsigned raw12 = 0;
  for (unsigned i = 0; i < 4; i++) {
    const product_camera_profile &p = profiles[i];
    // Only the low five flag bits count: 0x33 passes and 0x17 does not. A single camera that fails
    // ends detection with no product.
    if ((p.flags & 0x1F) != 0x13) return ORVEX_PRODUCT_NONE;
    if (p.kind == 1) {
      if (!orvex_product_raw8_valid(p)) return ORVEX_PRODUCT_NONE;
    } else if (p.kind == 2) {
      if (!raw12_valid(p)) return ORVEX_PRODUCT_NONE;
      raw12 |= 1u << i;
    } else {
      return ORVEX_PRODUCT_NONE;
    }
  }
  // Bit i of raw12 stands for camera i, so 0x6 means that cameras 1 and 2 are RAW12 and 0 and 3
  // are RAW8. Any other mixture is no product.
  if (raw12 == 0) return ORVEX_PRODUCT_V6N2;
  if (raw12 == 0xF) return ORVEX_PRODUCT_R7I;
  if (raw12 == 0x6) return ORVEX_PRODUCT_T3X9;
  return ORVEX_PRODUCT_NONE;
}

bool orvex_product_camera_expected(int candidate, unsigned camera,
                                   const product_camera_profile &profile) {
  if (camera > 3) return false;
  product_camera_profile four[4];
  for (auto &p : four) {
    p = profile;
    p.flags = 0x13;
  }
  int got = orvex_product_detect(four);
  switch (candidate) {
    case ORVEX_PRODUCT_V6N2:
      return got == ORVEX_PRODUCT_V6N2;
    case ORVEX_PRODUCT_R7I:
      return got == ORVEX_PRODUCT_R7I;
    case ORVEX_PRODUCT_T3X9:
      // Four equal copies can only yield V6N2, R7I or none, so a T3X9 camera is compared with the
      // product whose cameras are all of the type expected at its position.
      return got == ((camera == 0 || camera == 3) ? ORVEX_PRODUCT_V6N2 : ORVEX_PRODUCT_R7I);
    default:
      return false;
  }
}

int orvex_product_read_config(const char *path) {
  if (!path) return ORVEX_PRODUCT_UNKNOWN;
  // Non-blocking so that a FIFO planted at the path cannot stall start-up;
  // it is refused below as not regular.
  unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return ORVEX_PRODUCT_UNKNOWN;
  struct stat st{};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ORVEX_PRODUCT_UNKNOWN;
  char buf[32];
  size_t got = 0;
  // Reads one byte more than the longest accepted content: 30 bytes are still valid, while
  // reaching 31 means that the file is too long. The last buffer byte stays free for the
  // terminator.
  while (got < 31) {
    ssize_t n = read(fd.get(), buf + got, 31 - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ORVEX_PRODUCT_UNKNOWN;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  fd.reset();
  if (got == 0 || got >= 31 || std::memchr(buf, '\0', got)) return ORVEX_PRODUCT_UNKNOWN;
  while (got > 0 && (buf[got - 1] == '\r' || buf[got - 1] == '\n')) got--;
  buf[got] = '\0';
  if (std::strcmp(buf, "auto") == 0) return 0;
  if (std::strcmp(buf, "V6N2") == 0) return ORVEX_PRODUCT_V6N2;
  if (std::strcmp(buf, "R7I") == 0) return ORVEX_PRODUCT_R7I;
  if (std::strcmp(buf, "T3X9") == 0) return ORVEX_PRODUCT_T3X9;
  return ORVEX_PRODUCT_UNKNOWN;
}

unsigned long long orvex_product_start_ticks(long pid) {
  if (pid <= 1) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char buf[1024];
  size_t got = 0;
  while (got < sizeof buf - 1) {
    ssize_t n = read(fd.get(), buf + got, sizeof buf - 1 - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  fd.reset();
  buf[got] = '\0';
  // The command name may hold spaces and parentheses: count from the last ')'.
  char *p = std::strrchr(buf, ')');
  if (!p) return 0;
  p++;
  // Field 3 (state) is the first after the name; field 22 the twentieth.
  for (int field = 3; field <= 22; field++) {
    while (*p == ' ') p++;
    if (*p == '\0') return 0;
    char *end = p;
    while (*end != ' ' && *end != '\0') end++;
    if (field == 3 && (*p == 'X' || *p == 'Z')) return 0;
    if (field == 22) {
      uint64_t v = 0;
      return agent_text_decimal_field(p, static_cast<size_t>(end - p), &v) ? v : 0;
    }
    p = end;
  }
  return 0;
}

int orvex_product_format_line(char *buf, size_t size, long pid, unsigned long long start_ticks,
                              int kind, unsigned long long monotonic_ms) {
  int n = std::snprintf(buf, size, "ORVEX_PRODUCT_V2 %ld %llu %d %llu\n", pid, start_ticks, kind,
                        monotonic_ms);
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
}

// The temporary file lies in the same directory as the target, so the rename replaces the old line
// in one step and a reader sees either the old line or the new one.
int orvex_product_publish(const char *path, int kind) {
  if (!path || path[0] == '\0') return -1;
  char tmp[512];
  int n = std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return -1;
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) return -1;
  long pid = static_cast<long>(getpid());
  char line[128];
  int len = orvex_product_format_line(line, sizeof line, pid, orvex_product_start_ticks(pid), kind,
                                      monotonic_ms_or_zero());
  // mkostemp creates the file with mode 0600; without this change a reader under another user
  // could not open it.
  bool ok = len > 0 && fchmod(fd, 0644) == 0;
  if (ok) {
    ssize_t w;
    do {
      w = write(fd, line, static_cast<size_t>(len));
    } while (w < 0 && errno == EINTR);
    // A short write counts as a failure and is not continued, so a partial line is never renamed
    // into place.
    ok = w == len;
  }
  ok = ok && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp, path) == 0) return 0;
  unlink(tmp);
  return -1;
}
