// The local stream server: programs on the board reach the agent over unix
// stream sockets that carry the same frames as USB. One thread serves three
// listening sockets and one client at a time:
//   stream.sock          no restriction
//   network-stream.sock  sessions capped at 20 camera frames per second
//   wifi-stream.sock     capped at 10
// Each accepted client gets its own stream writer thread while the server
// thread reads its requests and hands them to the dispatcher. Clients that
// connect meanwhile wait in their socket's backlog.
//
// The sockets carry mode 0660 and group "zeltan" (0600 when that group is
// missing). They are bound inside a private directory and renamed into place
// only once their final mode and group are set, so at no moment can anybody
// reach a socket with wider permissions, and the process umask is never
// touched.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

inline constexpr const char *LOCAL_STREAM_DIR = "/run/orvex";
inline constexpr const char *LOCAL_STREAM_GROUP = "zeltan";
inline constexpr uint32_t LOCAL_STREAM_PROTOCOL = 1;
inline constexpr uint32_t LOCAL_STREAM_NETWORK_CAP = 20;
inline constexpr uint32_t LOCAL_STREAM_WIFI_CAP = 10;

// What the server needs of the rest of the agent. Null operations are
// absent: no writer thread means no session can be served.
struct local_stream_services {
  void *context;
  // Null: LOCAL_STREAM_DIR and LOCAL_STREAM_GROUP.
  const char *socket_dir;
  const char *group;

  // The dispatcher: answers on `fd`; negative when the reply write failed.
  int (*handle_frame)(void *context, int fd, const uint8_t *header, uint8_t *payload);
  bool (*authenticated)(void *context, int fd);
  // Applies a 20 or 10 fps cap to the authenticated session: 0 or -errno.
  int (*limit_camera_fps)(void *context, int fd, uint32_t cap);
  bool (*live_exposure_busy)(void *context);
  void (*live_exposure_disconnect)(void *context, int fd);
  // Starts the session's stream writer (heartbeats, late replies, streams);
  // it ends when `stop` is set. 0 and a handle for join_writer, or -errno.
  int (*start_writer)(void *context, int fd, int heartbeat_ms, std::atomic<uint8_t> *stop,
                      void **handle);
  void (*join_writer)(void *context, void *handle);
  bool (*owns_capture)(void *context, int fd);
  void (*stop_host_streams)(void *context, const char *reason);
  void (*capture_release)(void *context, int fd);
  // Gives up the session's rover RTCM tap, so that a client that leaves
  // without ROVER_RTCM_STOP does not keep it from every other session.
  void (*rover_release)(void *context, int fd);
  // The session is ending, before its unregistering: its uncommitted
  // uploads end with it.
  void (*updates_session_ended)(void *context, int fd);
  void (*session_unregister)(void *context, int fd);
  // The current client's descriptor (-1 when none): its frames use the
  // primary write lock.
  void (*set_primary_fd)(void *context, int fd);
};

struct local_stream_server {
  std::mutex mutex;  // start and stop only
  bool running;
  std::atomic<uint8_t> stop;
  pthread_t thread;
  int heartbeat_ms;
  local_stream_services services;
};

void local_stream_services_init(local_stream_services *services, void *context);

// -EINVAL without services; 0 when already running; else starts the thread
// (its -errno on failure). A heartbeat of 0 or less means 1000 ms.
int orvex_local_stream_server_start(local_stream_server *server,
                                    const local_stream_services *services, int heartbeat_ms);
// Sets the stop flag, joins the thread and marks the server stopped: 0 (also
// when not running), or the join's negative errno.
int orvex_local_stream_server_stop(local_stream_server *server);

// A listening socket at `path` (non-blocking, close-on-exec, backlog 2) with
// its final mode and group; the directory is created (0755) when missing.
// The descriptor, or -errno.
int make_server_socket(const char *path, const char *group);
