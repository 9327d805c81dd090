// The transport loops: each builds the runtime, serves frames until the stop
// flag is set or the transport fails, tears down and returns the exit status
// (0 after an orderly stop, 1 on failure).
#pragma once

#include "core/runtime/agent_options.h"

int run_functionfs(const agent_options *options);
int run_stdio(const agent_options *options);
