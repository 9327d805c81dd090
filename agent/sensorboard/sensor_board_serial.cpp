// Serial lines of the Sensor Board link: raw 8N1 settings, exclusive open
// and whole-message writes.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "sensorboard/sensor_board_link_internal.h"
#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "base/unique_fd.h"

// Returns 0 for a rate outside the table. Callers can use that as the unsupported mark because 0
// is also B0, the hang-up speed, which is not a usable line rate.
uint32_t baud_to_speed(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    default: return 0;
  }
}

// Reads the current attributes first and changes only what raw 8N1 needs, so the remaining control
// characters keep their values. An unsupported rate is refused before the line is touched. Returns
// 0 or a negative errno.
int apply_uart_config(int fd, int baud, bool flush) {
  const speed_t speed = baud_to_speed(baud);
  if (speed == 0) return -EINVAL;
  struct termios tio {};
  if (tcgetattr(fd, &tio) != 0) return -errno;
  cfmakeraw(&tio);
  // cfmakeraw clears just some of the flags. ensure_uart_configured compares these three words
  // with exactly 0, so a bit left here would make it repair the line before each control write.
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // CSIZE is a mask over a field of several bits, so the old character size has to be cleared
  // before CS8 is set.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  // With VMIN and VTIME both 0 a read returns at once with whatever has arrived, possibly nothing.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return -errno;
  // Discards unread input and unsent output. The repair path passes false, so bytes already queued
  // survive a change of settings.
  if (flush && tcflush(fd, TCIOFLUSH) != 0) return -errno;
  tcflow(fd, TCOON);
  return 0;
}

int configure_uart(int fd, int baud) { return apply_uart_config(fd, baud, true); }

// Leaves a line that already matches untouched; otherwise applies the settings again without a
// flush. The fields tested must stay in step with those apply_uart_config writes.
int ensure_uart_configured(int fd, int baud) {
  const speed_t speed = baud_to_speed(baud);
  if (speed == 0) return -EINVAL;
  struct termios tio {};
  if (tcgetattr(fd, &tio) != 0) return -errno;
  const tcflag_t forbidden = PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR;
  const bool ok = cfgetispeed(&tio) == speed && cfgetospeed(&tio) == speed && tio.c_iflag == 0 &&
                  tio.c_oflag == 0 && tio.c_lflag == 0 && (tio.c_cflag & CSIZE) == CS8 &&
                  (tio.c_cflag & CREAD) && (tio.c_cflag & CLOCAL) && !(tio.c_cflag & forbidden) &&
                  tio.c_cc[VMIN] == 0 && tio.c_cc[VTIME] == 0;
  if (ok) return 0;
  agent_log("sensor-board-sdk: repairing UART raw 8N1 at %d baud\n", baud);
  return apply_uart_config(fd, baud, false);
}

int open_configured_uart(const char *path, int baud) {
  if (!path || baud_to_speed(baud) == 0) return -EINVAL;
  // O_NONBLOCK makes a full driver queue show up as EAGAIN, which write_all_locked turns into a
  // bounded wait. O_NOCTTY keeps the line from becoming the controlling terminal.
  unique_fd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return -errno;
  int rc = configure_uart(fd.get(), baud);
  if (rc < 0) return rc;
  if (ioctl(fd.get(), TIOCEXCL) != 0) {
    const int err = errno;
    if (err == ENOTTY || err == EINVAL || err == EOPNOTSUPP) {
      agent_log(
                   "sensor-board-sdk: %s does not support TIOCEXCL; continuing with process-local TX locking\n",
                   path);
    } else {
      return -err;
    }
  }
  // Ownership passes to the caller here; on the error returns above unique_fd closes the
  // descriptor.
  return fd.release();
}

namespace {

uint64_t steady_ms() { return agent_clock_system_ms(CLOCK_MONOTONIC); }

// Waits up to 1000 ms for `fd` to take more bytes. A signal does not end the
// wait: giving up there would leave half a message on the line, which the
// board would join to the next one.
int wait_writable(struct pollfd *pfd) {
  // The deadline is fixed once, so repeated signals cannot extend the wait. It bounds one wait,
  // not a whole message: each time the queue fills up, a new second starts.
  const uint64_t deadline = steady_ms() + 1000;
  for (;;) {
    const uint64_t now = steady_ms();
    const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    const int pr = ::poll(pfd, 1, left);
    if (pr >= 0 || errno != EINTR) return pr;
  }
}

// Writes all bytes; the caller holds the line's TX mutex. Returns the bytes
// written (short with errno set when a wait timed out or failed), or -1 with
// errno when a write failed before any byte went out.
long write_all_locked(int fd, const uint8_t *data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      const int pr = wait_writable(&pfd);
      if (pr == 0) {
        errno = ETIMEDOUT;
        break;
      }
      if (pr < 0) {
        if (done == 0) return -1;
        break;
      }
      // poll can also wake for an error or hang-up alone; trying to write again would then loop
      // without progress.
      if (!(pfd.revents & POLLOUT)) {
        errno = EIO;
        break;
      }
      continue;
    }
    if (n == 0) errno = EIO;
    if (done == 0) return -1;
    break;
  }
  return static_cast<long>(done);
}

}  // namespace

long write_serial(int fd, pthread_mutex_t *tx_mutex, const void *data, size_t len) {
  if (!tx_mutex || !data || fd < 0) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(tx_mutex);
  const long n = write_all_locked(fd, static_cast<const uint8_t *>(data), len);
  // Unlocking may change errno, so the value that explains a short or failed write is kept across
  // it.
  const int err = errno;
  pthread_mutex_unlock(tx_mutex);
  errno = err;
  return n;
}

// Unlike write_serial, checks the line settings first and reports success only after the output
// queue has drained. A result of -1 with ETIMEDOUT can therefore mean that the driver took every
// byte but did not finish sending in time.
long write_control_serial(int fd, pthread_mutex_t *tx_mutex, int baud, const void *data, size_t len) {
  if (!tx_mutex || !data || fd < 0) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(tx_mutex);
  long result = -1;
  int err = 0;
  // Done under the TX mutex so that a repair cannot change the settings in the middle of another
  // writer's message.
  const int rc = ensure_uart_configured(fd, baud);
  if (rc < 0) {
    err = -rc;
  } else {
    tcflow(fd, TCOON);
    const long n = write_all_locked(fd, static_cast<const uint8_t *>(data), len);
    err = errno;
    if (n == static_cast<long>(len)) {
      // The message is on the wire only once the driver's queue is empty.
      result = -1;
      err = ETIMEDOUT;
      // Polls about once per millisecond for roughly a second, which bounds the wait where tcdrain
      // could block without limit.
      for (int waited = 0; waited <= 1000; ++waited) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
          err = errno;
          break;
        }
        if (queued == 0) {
          result = static_cast<long>(len);
          err = 0;
          break;
        }
        struct timespec ms = {0, 1'000'000};
        nanosleep(&ms, nullptr);
      }
    } else {
      result = n;
    }
  }
  pthread_mutex_unlock(tx_mutex);
  errno = err;
  return result;
}
