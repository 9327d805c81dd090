// Identity of a capture owner handed to camera jobs: a job compares it with
// the session table (core/sessions.h) to notice that its owner went away or
// started a new capture. Here, below the camera pipeline and the core, so
// that both can hold one.
#pragma once

#include <cstdint>

struct capture_token {
  int32_t fd;
  uint64_t session_generation;
  uint64_t capture_generation;
};
