// The agent's one reader of the system clocks.
//
// Two kinds of reading live here. The replaceable reading goes through one
// installed clock_gettime (the system's by default; the time layer installs
// the one of its `agent_time_ops` table, which is how tests run the agent on
// their own clock). The system reading always asks the kernel: it times
// waits, poll loops and condition-variable deadlines, which must keep moving
// whatever clock a test installs. Failures read as 0, never as an error.
#pragma once

#include <cstdint>
#include <ctime>

using agent_clock_gettime_fn = int (*)(clockid_t clock, struct timespec *ts);

// Installs the replaceable clock_gettime (libc semantics); null restores the
// system's. The function must outlive its use.
void agent_clock_set_gettime(agent_clock_gettime_fn fn);
// The replaceable reading, libc semantics: 0, or -1 with errno.
int agent_clock_gettime(clockid_t clock, struct timespec *ts);

// CLOCK_MONOTONIC through the replaceable reading (0 if unreadable).
uint64_t monotonic_ms();
uint64_t monotonic_us();
uint64_t monotonic_ns();

// `clock` straight from the kernel: 0 if unreadable or before 1970.
uint64_t agent_clock_system_ns(clockid_t clock);
uint64_t agent_clock_system_us(clockid_t clock);
uint64_t agent_clock_system_ms(clockid_t clock);
// The kernel's CLOCK_MONOTONIC as a timespec (zero if unreadable), the base of
// absolute deadlines for pthread_cond_timedwait on a monotonic condition.
struct timespec agent_clock_system_monotonic_timespec();
