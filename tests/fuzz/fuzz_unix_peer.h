// The listening end of the fake agents that fuzz targets drive a client
// against over a Unix stream socket.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_check.h"

namespace orvex_fuzz {

// Listens on `path` (a stale socket there is removed first) and runs `serve`
// on a detached thread, with the listening descriptor as its argument: it
// accepts and answers the connections itself, for the life of the process.
inline void listen_unix(const std::string &path, void *(*serve)(void *)) {
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
  FUZZ_CHECK(listen(fd, 4) == 0);
  pthread_t thread;
  FUZZ_CHECK(pthread_create(&thread, nullptr, serve, reinterpret_cast<void *>(static_cast<intptr_t>(fd))) == 0);
  pthread_detach(thread);
}

}  // namespace orvex_fuzz
