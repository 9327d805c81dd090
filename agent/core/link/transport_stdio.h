// The standard I/O transport: frames are read from `in_fd` and written to a
// duplicate of `out_fd` (standard input and output in the agent). In this
// mode there is no writer thread: the loop services the streams itself.
#pragma once

#include "core/link/host_link.h"

struct agent_options;

// 0 after a stop signal, 1 on a start-up failure. When `out_fd` is standard
// output, descriptor 1 is pointed at standard error once it is duplicated.
int run_stdio_with(const agent_options *options, const host_link_services *services, int in_fd,
                   int out_fd);
