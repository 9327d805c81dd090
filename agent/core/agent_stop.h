// The process-wide stop flag: 0 at start, set to 1 once by SIGINT/SIGTERM and
// read by every loop that must end on shutdown. Lock-free, so the signal
// handler may store to it.
#pragma once

#include <atomic>

extern std::atomic<int> g_stop;
static_assert(std::atomic<int>::is_always_lock_free);
