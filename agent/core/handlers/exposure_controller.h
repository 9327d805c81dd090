// EXPOSURE_GET (52), EXPOSURE_SET (53), EXPOSURE_LIMITS_GET (54) and
// EXPOSURE_LIMITS_SET (55). The handler checks the request, merges it into a
// copy of the runtime's exposure state and commits it through the exposure
// state (or hands live integer-row changes to the live exposure job, which
// answers later). Every refusal is one ERROR frame and leaves the state as
// it was. Runs on the dispatcher; the SET types under the control lock.
#pragma once

#include <cstdint>

struct agent_runtime;

// `header` is the 18-byte frame header as read. Returns the reply's write
// result (0 or -1), or 0 when the live exposure job will answer.
int exposure_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt);
