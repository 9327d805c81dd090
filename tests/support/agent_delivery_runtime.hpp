// A runtime that was never started, given only what the video delivery
// works from: the audit slots and the prefetch lock ready, and the video
// settings of four 1280x1024 cameras. No write locks: writes go out unlocked.
#pragma once

#include <pthread.h>

#include "core/runtime/runtime.h"

namespace orvex::test {

inline void delivery_runtime_init(agent_runtime *rt) {
  for (profile_audit_slot &slot : rt->audit) {
    pthread_mutex_init(&slot.mutex, nullptr);
    slot.ready = 1;
  }
  pthread_mutex_init(&rt->prefetch_lock, nullptr);
  rt->prefetch_lock_ready = 1;
  rt->video_cameras = 4;
  rt->video_width = 1280;
  rt->video_height = 1024;
  rt->video_max_frame = 4u << 20;
  rt->delivery.prefetch_result = -1;
}

}  // namespace orvex::test
