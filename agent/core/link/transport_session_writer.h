// The per-session writer thread of a threaded transport (USB): it sends the
// session's late replies (queued native camera control, finished live
// exposure jobs), runs the stream service for the capture owner and sends the
// heartbeat, until the session's stop flag or the agent's stop flag is set.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

#include "core/link/host_link.h"

struct session_writer_args {
  int fd;
  uint32_t heartbeat_ms;  // 0: no heartbeat
  const host_link_services *services;
  std::atomic<uint8_t> *stop;  // set by the owner; set by the thread when it fails
  void *usb_control_queue;     // null: none
};

// Thread body (pthread signature).
void *session_writer_thread(void *args);

// CPU placement of a writer: the default set it started with, or CPU 1 alone
// while its session owns a LiDAR-only capture (the LiDAR's packets are
// received there).
enum class stream_writer_affinity { default_set, lidar_only };

// Applies `want` to the calling thread and logs the outcome; `state` becomes
// `want` in every case. `default_set` null: the default could not be read at
// thread start, so nothing is applied.
void apply_stream_writer_affinity_policy(stream_writer_affinity want, stream_writer_affinity *state,
                                         const cpu_set_t *default_set);

// HEARTBEAT (132) on `fd`: the services' sender, else UTC µs sent here.
int host_link_send_heartbeat(const host_link_services *s, int fd);
