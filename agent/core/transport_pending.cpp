// The transports are not built yet: both modes say so and fail.
#include <cstdio>

#include "core/transport.h"

int run_functionfs(const agent_options *) {
  std::fputs("orvex-agent: FunctionFS transport not built yet\n", stderr);
  return 1;
}

int run_stdio(const agent_options *) {
  std::fputs("orvex-agent: stdio transport not built yet\n", stderr);
  return 1;
}
