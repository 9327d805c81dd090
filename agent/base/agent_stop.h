// The process-wide stop flag: 0 at start, set to 1 once by SIGINT/SIGTERM and
// read by every loop that must end on shutdown. Lock-free, so the signal
// handler may store to it.
//
// A flag alone cannot end a blocking read: a stop that lands after the
// reader's last look at the flag but before it enters read() interrupts
// nothing, and a stop taken by another thread does not interrupt it at all.
// So a stop request also makes a pipe readable, which readers poll beside
// their input.
#pragma once

#include <atomic>

extern std::atomic<int> g_stop;
static_assert(std::atomic<int>::is_always_lock_free);

// Creates the stop wake pipe (once; later calls do nothing). 0 or -errno.
int agent_stop_wake_init();
// The pipe's read end, readable once a stop was requested; -1 before init.
int agent_stop_wake_fd();
// Sets g_stop and wakes every poller of the pipe. Async-signal-safe.
void agent_request_stop();
// Empties the pipe of a stop request that no longer holds (g_stop was reset,
// which only tests do). Leaves a current request in place.
void agent_stop_wake_discard_stale();
