/*
 * Holds the single shared flag, initially 0 so loops run.
 */
#include "core/agent_stop.h"

std::atomic<int> g_stop{0};
