// The agent's clocks: monotonic and device-timeline UTC readings, the
// TAI-UTC offset, and the confirmation steps of a host time set (chrony
// settling, system clock, PTP hardware clocks, RTC).
//
// Everything here that reads or writes a system clock, a PTP device, an RTC
// or runs chronyc goes through `agent_time_ops`. The default table is the
// real system; tests install their own table and never touch the machine's
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/agent_clock.h"

struct timex;

struct agent_time_ops {
  // libc semantics: 0, or -1 with errno. Also called with the dynamic clock
  // id of an open PTP device (FD_TO_CLOCKID).
  int (*clock_gettime)(clockid_t clock, struct timespec *ts);
  // libc semantics: clock state (>= 0), or -1 with errno.
  int (*adjtimex)(struct timex *tx);
  // Relative sleep on the monotonic clock: 0, or a negative errno (-EINTR
  // when interrupted; callers retry).
  int (*sleep_ns)(uint64_t ns);
  // Device access for PTP clocks and RTCs, libc semantics.
  int (*open)(const char *path, int flags);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  // Program run by agent_wait_system_clock_from_refclock.
  const char *chronyc_path;
};

// The real system.
const agent_time_ops *agent_time_default_ops();
// Installs a table (null restores the default), its clock_gettime becoming
// the agent's replaceable clock reading (agent_clock.h). The table must
// outlive its use.
void agent_time_set_ops(const agent_time_ops *ops);
const agent_time_ops *agent_time_get_ops();

// monotonic_ms / monotonic_us / monotonic_ns: agent_clock.h.
// Device-timeline UTC: plain realtime before the sensor clock mapping is
// started; afterwards 0 whenever the mapping is not continuous or is stale.
uint64_t unix_ms();
uint64_t unix_us();

// TAI-UTC in seconds from the kernel (read only); 37 when unset or implausible.
int agent_current_tai_offset_seconds();

// Runs `chronyc -a waitsync 100 0.005 0 0.05`. 0 when it exited 0; 5 (EIO)
// when it failed or was killed; the positive errno of a failed fork/waitpid.
int agent_wait_system_clock_from_refclock();

// TIME_SET_RESPONSE payload (48 bytes on the wire).
struct agent_time_confirmation {
  int64_t host_unix_us;      // input: device-timeline unix_us at request arrival
  uint64_t clock_us;         // clock reading at the end of the check
  int64_t correction_us;     // input: correction the host asked for
  uint32_t confirmed;        // AGENT_TIME_CONFIRMED_* bits
  int32_t error;             // 0 or a positive errno
  char rtc_path[16];         // RTC that was written, NUL-terminated
};
static_assert(sizeof(agent_time_confirmation) == 48);

inline constexpr uint32_t AGENT_TIME_CONFIRMED_SYSTEM = 1u << 0;
inline constexpr uint32_t AGENT_TIME_CONFIRMED_RTC = 1u << 1;
inline constexpr uint32_t AGENT_TIME_CONFIRMED_PTP = 1u << 2;

// Little-endian encoding of the record (48 bytes into `out`).
void agent_time_confirmation_encode(const agent_time_confirmation *c, uint8_t out[48]);

// Confirms the system clock, a PTP hardware clock and optionally an RTC
// against the Sensor Board's timeline after a host time set. Returns 0 or a
// positive errno, which is also stored in `result->error`.
int agent_confirm_sensor_board_time(int64_t host_unix_us, int64_t correction_us,
                                    uint64_t request_monotonic_us, int write_rtc,
                                    agent_time_confirmation *result);
