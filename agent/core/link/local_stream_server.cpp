// The local stream server thread.
#include "core/link/local_stream_server.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/agent_log.h"
#include "base/agent_stop.h"
#include "base/unique_fd.h"
#include "core/link/agent_wire.h"

namespace {

bool agent_stopping() { return g_stop.load() != 0; }

// The group's id when it exists.
bool lookup_group(const char *name, gid_t *gid) {
  group entry{};
  group *result = nullptr;
  std::vector<char> buffer(16384);
  for (;;) {
    const int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &result);
    // ERANGE means the entry did not fit. The buffer doubles from 16 KiB up to 1 MiB; an entry too
    // large even for that counts as a missing group.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return false;
    *gid = entry.gr_gid;
    return true;
  }
}

struct Listener {
  const char *name;
  uint32_t cap;
  const char *failure;  // null: the main socket
  std::string path;
  int fd = -1;
};

// Runs one whole session on the server thread and closes `client` at the end. A failed allocation
// or writer start skips the request loop but still goes through the teardown, so each step there
// must cope with a session that never began.
void serve_client(local_stream_server *server, int client, uint32_t cap) {
  const local_stream_services *s = &server->services;
  std::fputs("orvex-agent: RK-local client connected\n", stderr);
  if (s->set_primary_fd != nullptr) s->set_primary_fd(s->context, client);
  auto *buffer = static_cast<uint8_t *>(std::malloc(WIRE_MAX_PAYLOAD));
  // The writer is handed a pointer to this local variable, so it has to be joined before the
  // function returns.
  std::atomic<uint8_t> session_stop{0};
  void *writer = nullptr;
  bool writer_started = false;
  if (buffer != nullptr) {
    writer_started =
        s->start_writer != nullptr &&
        s->start_writer(s->context, client, server->heartbeat_ms, &session_stop, &writer) == 0;
    if (!writer_started) {
      std::fputs("orvex-agent: RK-local stream writer could not be started\n", stderr);
    }
  }
  const char *reason = "RK-local session disconnected";
  if (buffer != nullptr && writer_started) {
    while (server->stop.load() == 0 && session_stop.load() == 0) {
      const bool busy = s->live_exposure_busy != nullptr && s->live_exposure_busy(s->context);
      pollfd p{client, POLLIN, 0};
      // The timeout bounds how long a stop request goes unnoticed on a quiet connection. While
      // live exposure is busy it drops from 100 ms to 5, so that the busy check is repeated
      // sooner.
      const int r = poll(&p, 1, busy ? 5 : 100);
      if (r < 0) {
        if (errno == EINTR) {
          if (agent_stopping()) break;
          continue;
        }
        reason = "RK-local session poll failed";
        break;
      }
      if (r == 0) {
        if (agent_stopping()) break;
        continue;
      }
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      if ((p.revents & POLLIN) == 0) continue;
      uint8_t header[WIRE_HEADER_SIZE];
      const int rc = read_frame_fd(client, header, buffer, WIRE_MAX_PAYLOAD);
      if (rc == 1) break;
      if (rc < 0) {
        agent_log("orvex-agent: invalid RK-local protocol frame: %s\n", std::strerror(errno));
        reason = "invalid RK-local protocol frame";
        break;
      }
      const int handled =
          s->handle_frame != nullptr ? s->handle_frame(s->context, client, header, buffer) : -1;
      if (handled < 0) {
        reason = "RK-local response write failed";
        break;
      }
      // A type of 1 is HELLO. Whether the client is authenticated is asked only after handle_frame
      // has processed that frame; if it still is not, the session ends.
      if (header[7] == 1) {
        if (s->authenticated == nullptr || !s->authenticated(s->context, client)) {
          reason = "RK-local HELLO rejected";
          break;
        }
        // A cap of 0 is the main socket and needs no limit. On the other two a missing or failing
        // limiter ends the session, so a network client that cannot be held to 20 fps does not go
        // on without the limit.
        if (cap != 0 &&
            (s->limit_camera_fps == nullptr || s->limit_camera_fps(s->context, client, cap) != 0)) {
          reason = "network camera policy failed";
          break;
        }
      }
      if (agent_stopping()) break;
    }
  }
  // End of the session: the writer first (the shutdown also wakes it when it
  // is blocked on the socket), then the streams this client owned.
  session_stop.store(1);
  if (s->live_exposure_disconnect != nullptr) s->live_exposure_disconnect(s->context, client);
  // Only the connection is shut down here. The descriptor stays open until the releases below have
  // used its number, so the kernel cannot give that number to another file meanwhile.
  shutdown(client, SHUT_RDWR);
  if (writer_started && s->join_writer != nullptr) s->join_writer(s->context, writer);
  // The streams are stopped before the capture is released, and only when this client owns it; a
  // client without the capture leaves running streams alone.
  if (writer_started && s->owns_capture != nullptr && s->owns_capture(s->context, client)) {
    if (s->stop_host_streams != nullptr) s->stop_host_streams(s->context, reason);
    if (s->capture_release != nullptr) s->capture_release(s->context, client);
  }
  // After the writer's join: nothing forwards the tap to this client any more.
  if (s->rover_release != nullptr) s->rover_release(s->context, client);
  if (s->updates_session_ended != nullptr) s->updates_session_ended(s->context, client);
  if (s->session_unregister != nullptr) s->session_unregister(s->context, client);
  std::free(buffer);
  // Cleared before the close, since the next descriptor opened may get the same number and would
  // be taken for the primary client.
  if (s->set_primary_fd != nullptr) s->set_primary_fd(s->context, -1);
  (void)agent_close_fd(client);
  std::fputs("orvex-agent: RK-local client disconnected\n", stderr);
}

void *server_main(void *arg) {
  auto *server = static_cast<local_stream_server *>(arg);
  const local_stream_services *s = &server->services;
  const std::string dir = s->socket_dir != nullptr ? s->socket_dir : LOCAL_STREAM_DIR;
  const char *group = s->group != nullptr ? s->group : LOCAL_STREAM_GROUP;
  // The order matters twice: it is the accept priority, and with the required main socket first,
  // nothing else is open when its failure ends the thread.
  Listener listeners[3] = {
      {"stream.sock", 0, nullptr, {}, -1},
      {"network-stream.sock",
       LOCAL_STREAM_NETWORK_CAP,
       "orvex-agent: network stream socket unavailable: %s\n",
       {},
       -1},
      {"wifi-stream.sock",
       LOCAL_STREAM_WIFI_CAP,
       "orvex-agent: Wi-Fi stream socket unavailable: %s\n",
       {},
       -1},
  };
  for (Listener &l : listeners) {
    l.path = dir + "/" + l.name;
    l.fd = make_server_socket(l.path.c_str(), group);
    if (l.fd >= 0) {
      if (l.failure == nullptr) {
        agent_log("orvex-agent: RK-local protocol v%u listening on %s\n", LOCAL_STREAM_PROTOCOL,
                  l.path.c_str());
      }
      continue;
    }
    if (l.failure == nullptr) {
      agent_log("orvex-agent: RK-local stream socket setup failed: %s\n", std::strerror(-l.fd));
      return nullptr;
    }
    agent_log(l.failure, std::strerror(-l.fd));
  }
  while (server->stop.load() == 0 && !agent_stopping()) {
    pollfd polls[3];
    // Maps a position in the packed poll array back to its listener. With the network socket
    // missing, polls holds stream and Wi-Fi, and index starts 0, 2.
    int index[3];
    nfds_t n = 0;
    for (int i = 0; i < 3; ++i) {
      if (listeners[i].fd < 0) continue;
      polls[n] = pollfd{listeners[i].fd, POLLIN, 0};
      index[n++] = i;
    }
    const int r = poll(polls, n, 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;
    // One client per pass, in the order stream, network, Wi-Fi.
    int chosen = -1;
    for (nfds_t k = 0; k < n && chosen < 0; ++k) {
      if (polls[k].revents & POLLIN) chosen = index[k];
    }
    if (chosen < 0) continue;
    const int client =
        accept4(listeners[chosen].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      // A client that gave up before it was accepted is not the server's
      // failure.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        continue;
      }
      agent_log("orvex-agent: RK-local accept failed: %s\n", std::strerror(errno));
      break;
    }
    serve_client(server, client, listeners[chosen].cap);
    if (agent_stopping()) break;
  }
  for (Listener &l : listeners) {
    if (l.fd < 0) continue;
    close(l.fd);
    unlink(l.path.c_str());
  }
  return nullptr;
}

}  // namespace

int make_server_socket(const char *path, const char *group) {
  if (path == nullptr || path[0] == '\0') return -EINVAL;
  const char *last = std::strrchr(path, '/');
  // "/run/orvex/stream.sock" gives "/run/orvex", "/stream.sock" gives "/" and a bare "stream.sock"
  // gives ".".
  const std::string dir = last == nullptr ? std::string(".")
                          : last == path  ? std::string("/")
                                          : std::string(path, static_cast<size_t>(last - path));
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
  // A private directory (0700) to bind in: the socket is unreachable until
  // it has its final mode and group and is renamed into place.
  std::string scratch = dir + "/.orvex-bind-XXXXXX";
  // mkdtemp replaces the X's in place. The scratch directory lies inside the target directory so
  // that the rename stays on one filesystem, where it atomically replaces a socket file left by an
  // earlier run.
  if (mkdtemp(scratch.data()) == nullptr) return -errno;
  const std::string temp = scratch + "/s";
  sockaddr_un addr{};
  // Both names need room for a terminating NUL. On Linux sun_path has 108 bytes and temp adds 21
  // characters to dir, so dir may have at most 86. The final path is checked because clients must
  // fit it into their own address.
  if (temp.size() >= sizeof addr.sun_path || std::strlen(path) >= sizeof addr.sun_path) {
    rmdir(scratch.c_str());
    return -ENAMETOOLONG;
  }
  unique_fd owner(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = owner.get();
  if (fd < 0) {
    const int err = errno;
    rmdir(scratch.c_str());
    return -err;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, temp.c_str(), temp.size() + 1);
  int err = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    err = errno;
  } else {
    gid_t gid = 0;
    mode_t mode = 0600;
    // An owner of -1 leaves the user unchanged. Group access is granted only if the chown took
    // effect; otherwise mode 0600 remains, which is logged but is not an error.
    if (group != nullptr && lookup_group(group, &gid) && chown(temp.c_str(), (uid_t)-1, gid) == 0) {
      mode = 0660;
    } else {
      agent_log(
          "orvex-agent: group %s unavailable for %s; restricting the socket to the agent "
          "user\n",
          group != nullptr ? group : LOCAL_STREAM_GROUP, path);
    }
    // listen comes before rename, so that a client that finds the name can connect at once instead
    // of being refused.
    if (chmod(temp.c_str(), mode) != 0 || listen(fd, 2) != 0 || rename(temp.c_str(), path) != 0) {
      err = errno;
    }
  }
  if (err != 0) {
    owner.reset();
    unlink(temp.c_str());
    rmdir(scratch.c_str());
    return -err;
  }
  rmdir(scratch.c_str());
  return owner.release();
}

void local_stream_services_init(local_stream_services *services, void *context) {
  *services = local_stream_services{};
  services->context = context;
}

int orvex_local_stream_server_start(local_stream_server *server,
                                    const local_stream_services *services, int heartbeat_ms) {
  if (server == nullptr || services == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> lock(server->mutex);
  if (server->running) return 0;
  // A shallow copy: the caller's struct may go away, but the context and the strings it points to
  // must outlive the thread.
  server->services = *services;
  server->heartbeat_ms = heartbeat_ms > 0 ? heartbeat_ms : 1000;
  // Cleared before the thread exists; a restart would otherwise see the 1 left by the last stop
  // and end at once.
  server->stop.store(0);
  const int rc = pthread_create(&server->thread, nullptr, server_main, server);
  if (rc != 0) return -rc;
  server->running = true;
  return 0;
}

// Joins while holding the mutex, so a concurrent start waits until the old thread is gone. The
// service operations run on the server thread and must not call this, because the thread would
// then be joining itself.
int orvex_local_stream_server_stop(local_stream_server *server) {
  if (server == nullptr) return 0;
  std::lock_guard<std::mutex> lock(server->mutex);
  if (!server->running) return 0;
  server->stop.store(1);
  const int rc = pthread_join(server->thread, nullptr);
  server->running = false;
  return -rc;
}
