/*
 * Puts one LiDAR handle over two receivers: models 1 and 2 go to the Livox code, model 3 (XT32) is
 * received here. An XT32 start obtains the calibration, ensures the PTP clock and binds a UDP
 * socket, then launches a thread that filters and decodes datagrams into a ring. Reading a batch
 * takes the oldest fresh packet and resolves its time. Public calls take the facade lock first and
 * xt32_lock second; the receiver takes just xt32_lock, so a stop can join it with the facade lock
 * held. Addresses must be configured before an XT32 start.
 */
#include "services/lidar/lidar.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "base/agent_clock.h"
#include "base/agent_env.h"
#include "base/agent_log.h"
#include "base/mutex_lock.h"
#include "base/unique_fd.h"
#include "sensorboard/agent_time.h"
#include "services/lidar/lidar_time_domain.h"
#include "services/lidar/livox_lidar.h"
#include "services/lidar/xt32_calibration.h"
#include "services/lidar/xt32_decode.h"
#include "services/lidar/xt32_http.h"

namespace {

// Two seconds serve three purposes: how long the last sequence number is compared against, how
// long a queued packet may wait, and how long the status stays connected without a new packet.
constexpr uint64_t kFreshNs = 2'000'000'000ull;
constexpr size_t kRing = 256;
constexpr uint16_t kDefaultUdpPort = 2368;
constexpr int kReceiveBufferBytes = 2 * 1024 * 1024;

// Yields the address in host byte order, so callers can compare and mask it as a plain number. On
// failure the output is untouched.
bool parse_ipv4(const char *text, uint32_t *out) {
  in_addr a{};
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

// A port from the environment: 0 when unset, -1 when set but not 1..65535.
int env_port(const char *name) {
  std::string text;
  if (agent_getenv_string(name, &text) != 0) return 0;
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow; the last line
  // then enforces the port range. A set but empty variable is an error, unlike an unset one.
  if (text.empty() || text.size() > 5) return -1;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? v : -1;
}

}  // namespace

struct orvex_lidar_device {
  // The facade lock: held across whole start, stop and read calls, and taken before xt32_lock when
  // both are needed.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t xt32_lock = PTHREAD_MUTEX_INITIALIZER;
  uint8_t model = 0;
  orvex_livox_lidar *livox = nullptr;
  std::string host_ip;
  std::string lidar_ip;

  // XT32 side (the receiver). Guarded by xt32_lock: the status record, the
  // ring and the sequence state.
  orvex_lidar_status xt32_status{};
  uint64_t xt32_last_packet_ns = 0;  // 0 = none accepted yet
  bool xt32_last_has_sequence = false;
  uint32_t xt32_last_sequence = 0;
  // ring_head is the oldest packet and the next one goes to (ring_head + ring_count) % kRing: with
  // head 250 and count 10 that is slot 4.
  orvex_xt32::Packet ring[kRing];
  size_t ring_head = 0;
  size_t ring_count = 0;

  // Owned by the facade lock (start/stop) and read by the receiver thread.
  orvex_xt32::Calibration calibration{};
  std::thread xt32_thread;
  std::atomic<bool> xt32_stop{false};
  int xt32_socket = -1;
  // This address and the two below are in host byte order. A broadcast of 0 means that none could
  // be derived for the interface.
  uint32_t xt32_lidar_addr = 0;
  uint32_t xt32_host_addr = 0;
  uint32_t xt32_broadcast = 0;
  unsigned xt32_ifindex = 0;
  orvex_xt32::Packet rx{};  // the receiver thread's decode buffer

  // Guarded by the facade lock.
  lidar_time_domain xt32_domain{};
  lidar_time_observation observation{};

  int start_xt32();
  int start_failed(int code, const char *text);
  void stop_locked();
  void receive();
  int dequeue(orvex_lidar_batch *batch);
  void set_error(const char *text);
};

// Takes xt32_lock itself, so it must not be called with that lock held.
void orvex_lidar_device::set_error(const char *text) {
  agent_lock x(&xt32_lock);
  std::snprintf(xt32_status.error, sizeof xt32_status.error, "%s", text);
}

int orvex_lidar_device::start_failed(int code, const char *text) {
  set_error(text);
  return code;
}

// The caller holds the facade lock. It also works when no thread or socket exists, which lets a
// failed start use it for clean-up. The error text is kept, so the reason for a receiver's end
// stays readable.
void orvex_lidar_device::stop_locked() {
  xt32_stop.store(true);
  // Joined before the socket is closed, since the thread still polls that descriptor, and before
  // xt32_lock is taken, since the thread needs it to finish.
  if (xt32_thread.joinable()) xt32_thread.join();
  if (xt32_socket >= 0) agent_close_fd(xt32_socket);
  xt32_socket = -1;
  lidar_time_reset(&xt32_domain);
  agent_lock hold(&xt32_lock);
  ring_head = 0;
  ring_count = 0;
  xt32_status.running = 0;
  xt32_status.connected = 0;
  xt32_status.streaming = 0;
}

// Checks and acquires everything that can fail before it changes the receiver's state; the thread
// comes last. The caller holds the facade lock and has ended any earlier receiver. A failure
// leaves its text in the status and returns a negative code.
int orvex_lidar_device::start_xt32() {
  const int udp_port = env_port("ORVEX_XT32_UDP_PORT");
  if (udp_port < 0) return start_failed(-EINVAL, "invalid ORVEX_XT32_UDP_PORT");
  std::string domain;
  if (agent_getenv_string("ORVEX_XT32_TIME_DOMAIN", &domain) == 0 && domain != "ptp")
    return start_failed(-EINVAL, "XT32 requires PTP; remove legacy non-PTP time domain override");
  uint32_t host = 0;
  uint32_t target = 0;
  // Before the network is configured both strings are empty, fail to parse and end the start here.
  if (!parse_ipv4(host_ip.c_str(), &host) || !parse_ipv4(lidar_ip.c_str(), &target) || host == 0 || target == 0)
    return start_failed(-EINVAL, "XT32 host and target IPv4 required");

  // The interface that carries the host address.
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Saved first because the calls that record the error may change errno.
    const int e = errno;
    return start_failed(-e, "XT32 cannot enumerate local interfaces");
  }
  unsigned ifindex = 0;
  uint32_t broadcast = 0;
  for (ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !(ifa->ifa_flags & IFF_UP)) continue;
    const auto *sin = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr);
    if (ntohl(sin->sin_addr.s_addr) != host) continue;
    ifindex = if_nametoindex(ifa->ifa_name);
    if (ifindex == 0) continue;
    if (ifa->ifa_netmask && ifa->ifa_netmask->sa_family == AF_INET &&
        (ifa->ifa_flags & (IFF_BROADCAST | IFF_LOOPBACK))) {
      const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in *>(ifa->ifa_netmask)->sin_addr.s_addr);
      // Sets all host bits: with a /24 mask a host ending in .5 gives the broadcast ending in
      // .255.
      broadcast = host | ~mask;
    }
    break;
  }
  freeifaddrs(list);
  if (ifindex == 0) return start_failed(-EADDRNOTAVAIL, "XT32 host IP is not on an active local interface");

  orvex_xt32::CalibrationSource cal_source;
  cal_source.host_ip = host_ip;
  cal_source.lidar_ip = lidar_ip;
  cal_source.deadline_ms = 1500;
  if (agent_getenv_string("ORVEX_XT32_CACHE_DIR", &cal_source.cache_dir) != 0)
    cal_source.cache_dir = orvex_xt32::kCalibrationCacheDir;
  if (agent_getenv_string("ORVEX_XT32_CORRECTION_FILE", &cal_source.correction_file) != 0)
    cal_source.correction_file.clear();
  // A correction file given by hand makes the PTC port irrelevant, so the port is not even checked
  // then. An unset port keeps the default in cal_source.
  if (cal_source.correction_file.empty()) {
    const int ptc = env_port("ORVEX_XT32_PTC_PORT");
    if (ptc < 0) return start_failed(-EINVAL, "invalid ORVEX_XT32_PTC_PORT");
    if (ptc > 0) cal_source.ptc_port = static_cast<uint16_t>(ptc);
  }
  std::string error;
  std::string cal_path;
  orvex_xt32::Calibration table{};
  // This step and the PTP step below run under the facade lock, so other calls on the handle,
  // status included, wait until they return.
  if (const int rc = orvex_xt32::acquire_calibration(cal_source, &table, &cal_path, &error); rc != 0)
    return start_failed(rc, error.c_str());

  orvex_xt32::PtpSource ptp;
  ptp.host_ip = host_ip;
  ptp.lidar_ip = lidar_ip;
  ptp.http_port = 80;
  ptp.deadline_ms = 3000;
  if (const int rc = orvex_xt32::ensure_ptp_clock(ptp, &error); rc != 0) return start_failed(rc, error.c_str());
  agent_log("XT32 clock source: PTP readback verified, target=%s\n", lidar_ip.c_str());
  agent_log("XT32 calibration: %s, target=%s, file=%s, channels=32\n",
            cal_source.correction_file.empty() ? "PTC downloaded and saved" : "manual file", lidar_ip.c_str(),
            cal_path.c_str());

  // Owns the socket until it is released to the device below, so each early return in between
  // closes it.
  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    const int e = errno;
    return start_failed(-e, "XT32 socket failed");
  }
  const int rcvbuf = kReceiveBufferBytes;
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const int on = 1;
  // The receiver depends on the packet information to learn the arrival interface and destination;
  // without it each datagram would be skipped.
  if (setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    const int e = errno;
    return start_failed(-e, "XT32 cannot enable broadcast/interface metadata");
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(udp_port > 0 ? udp_port : kDefaultUdpPort));
  // On Linux a socket bound to the host address would not get broadcast datagrams, so it binds to
  // any address and the receiver filters by interface and destination.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
    const int e = errno;
    return start_failed(-e, "XT32 bind failed (host IP/UDP port)");
  }

  // Written without xt32_lock because no receiver runs yet; starting the thread makes these values
  // visible to it.
  calibration = table;
  xt32_lidar_addr = target;
  xt32_host_addr = host;
  xt32_broadcast = broadcast;
  xt32_ifindex = ifindex;
  {
    agent_lock x(&xt32_lock);
    xt32_status = orvex_lidar_status{};
    xt32_status.valid = 1;
    xt32_status.running = 1;
    xt32_status.model = 3;
    xt32_status.handle = target;
    std::snprintf(xt32_status.lidar_ip, sizeof xt32_status.lidar_ip, "%s", lidar_ip.c_str());
    // Forgets the previous run's sequence, so the first packet is accepted whatever its number.
    xt32_last_packet_ns = 0;
    xt32_last_has_sequence = false;
    xt32_last_sequence = 0;
    ring_head = ring_count = 0;
  }
  lidar_time_start(&xt32_domain, &observation, agent_current_tai_offset_seconds());
  xt32_socket = fd.release();
  // An earlier stop leaves the flag set; it must be cleared before the thread starts or the thread
  // would end at once.
  xt32_stop.store(false);
  try {
    xt32_thread = std::thread([this] { receive(); });
  } catch (...) {
    // The socket already belongs to the device here, so the common stop path closes it and resets
    // the running state before the error is recorded.
    stop_locked();
    return start_failed(-EAGAIN, "XT32 receiver thread failed");
  }
  return 0;
}

// Body of the receiver thread. Skipped datagrams keep the loop going; a socket failure ends it,
// and the thread then stays joinable until a stop or the next start collects it.
void orvex_lidar_device::receive() {
  uint8_t buffer[1500];
  alignas(cmsghdr) uint8_t control[256];
  const char *failure = nullptr;
  while (!xt32_stop.load()) {
    pollfd p{xt32_socket, POLLIN, 0};
    // The 100 ms timeout bounds how long a stop waits when no data arrives.
    const int rc = poll(&p, 1, 100);
    if (rc < 0) {
      if (errno == EINTR) continue;
      failure = "XT32 UDP receive failed";
      break;
    }
    if (rc == 0) continue;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      failure = "XT32 UDP receive failed";
      break;
    }
    sockaddr_in from{};
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Poll may report a datagram that is then discarded, for instance for a bad checksum. A
    // blocking call would hang there and with it the stop that joins this thread.
    const ssize_t n = recvmsg(xt32_socket, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      failure = "XT32 UDP recvmsg failed";
      break;
    }
    // Only the LiDAR's datagrams, arriving on the host address's interface
    // and sent to the host address or a broadcast address.
    if (msg.msg_namelen < sizeof from || from.sin_family != AF_INET ||
        ntohl(from.sin_addr.s_addr) != xt32_lidar_addr || (msg.msg_flags & MSG_CTRUNC))
      continue;
    const in_pktinfo *info = nullptr;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        info = reinterpret_cast<const in_pktinfo *>(CMSG_DATA(c));
        break;
      }
    }
    if (!info) continue;
    in_pktinfo pi;
    // Copied out because the control data need not be aligned for direct access to the structure.
    std::memcpy(&pi, info, sizeof pi);
    const uint32_t dest = ntohl(pi.ipi_addr.s_addr);
    if (static_cast<unsigned>(pi.ipi_ifindex) != xt32_ifindex ||
        (dest != xt32_host_addr && dest != 0xFFFFFFFFu && (xt32_broadcast == 0 || dest != xt32_broadcast)))
      continue;
    // Comes after the address filter, so traffic from other hosts cannot overwrite the status
    // error.
    if ((msg.msg_flags & MSG_TRUNC) ||
        orvex_xt32::decode(buffer, static_cast<size_t>(n), calibration, &rx) != 0) {
      set_error("invalid/unsupported XT32 UDP packet");
      continue;
    }
    rx.received = monotonic_ns();
    // Ties the packet to the clock mapping in force on arrival; dequeue discards it if the
    // generation has changed since.
    rx.generation = lidar_clock_mapping_get().generation;
    agent_lock x(&xt32_lock);
    // Numbers are compared only while the last accepted packet is fresh. A repeat or late packet
    // does not refresh that time, so a LiDAR that restarts its numbering is accepted again once 2
    // s have passed.
    if (xt32_last_packet_ns != 0 && rx.received >= xt32_last_packet_ns &&
        rx.received - xt32_last_packet_ns <= kFreshNs && xt32_last_has_sequence && rx.has_sequence) {
      // The signed difference survives wrap-around: from 0xFFFFFFFF to 0 it is 1. From 10 to 13 it
      // is 3, so two packets were lost and their points are added to the dropped count.
      const int32_t d = static_cast<int32_t>(rx.sequence - xt32_last_sequence);
      if (d < 1) {
        xt32_status.dropped_points += orvex_xt32::kPacketPoints;  // a repeat or a late packet
        continue;
      }
      xt32_status.dropped_points += static_cast<uint64_t>(orvex_xt32::kPacketPoints) * static_cast<uint64_t>(d - 1);
    }
    xt32_last_packet_ns = rx.received;
    xt32_last_has_sequence = rx.has_sequence != 0;
    xt32_last_sequence = rx.sequence;
    xt32_status.error[0] = '\0';
    xt32_status.connected = 1;
    xt32_status.streaming = 1;
    xt32_status.packets += 1;
    xt32_status.points += rx.count;
    // A full ring gives up its oldest packet, so a slow reader gets recent data and the loss shows
    // in dropped_points.
    if (ring_count == kRing) {
      xt32_status.dropped_points += ring[ring_head].count;
      ring_head = (ring_head + 1) % kRing;
      --ring_count;
    }
    ring[(ring_head + ring_count) % kRing] = rx;
    ++ring_count;
  }
  agent_lock x(&xt32_lock);
  // Written directly because set_error would take the lock already held here. After a requested
  // stop there is no failure and the earlier text stays.
  if (failure) std::snprintf(xt32_status.error, sizeof xt32_status.error, "%s", failure);
  xt32_status.running = 0;
  xt32_status.connected = 0;
  xt32_status.streaming = 0;
}

// Takes one packet per call, oldest first. The caller holds the facade lock, which guards the time
// domain and observation used below.
int orvex_lidar_device::dequeue(orvex_lidar_batch *batch) {
  const lidar_clock_mapping mapping = lidar_clock_mapping_get();
  const uint64_t now = monotonic_ns();
  agent_lock x(&xt32_lock);
  while (ring_count > 0) {
    const orvex_xt32::Packet &p = ring[ring_head];
    const bool stale =
        p.generation != mapping.generation || (now >= p.received && now - p.received > kFreshNs);
    if (!stale) break;
    xt32_status.dropped_points += p.count;
    ring_head = (ring_head + 1) % kRing;
    --ring_count;
  }
  if (ring_count == 0) return -EAGAIN;
  const orvex_xt32::Packet &p = ring[ring_head];
  const lidar_time_result resolved = xt32_time_resolve(&xt32_domain, &observation, mapping, now, p.time);
  batch->model = 3;
  batch->device_type = 0;
  batch->time_type = 3;
  batch->data_type = 0;
  batch->timestamp_flags = resolved.flags;
  batch->handle = xt32_lidar_addr;
  batch->raw_timestamp_ns = p.time;
  batch->resolved_timestamp_us = resolved.resolved_us;
  batch->time_interval = 0;
  batch->point_count = p.count;
  for (size_t i = 0; i < p.count; ++i) {
    const orvex_xt32::PacketPoint &s = p.point[i];
    batch->points[i] = orvex_lidar_point{s.x, s.y, s.z, s.reflectivity, 0, 0, 0};
    batch->xt32[i] = orvex_lidar_xt32_extra{s.time_offset_ns, s.channel, s.return_code, s.channel_byte, 0};
  }
  // Removed only after the copy, since `p` refers to the slot itself and the receiver may reuse it
  // once it is free.
  ring_head = (ring_head + 1) % kRing;
  --ring_count;
  return 0;
}

// On failure the output stays null and nothing is left allocated for the caller to release.
int orvex_lidar_create(const char *config_dir, orvex_lidar_device **out) {
  if (!config_dir || !out) return -EINVAL;
  *out = nullptr;
  orvex_lidar_device *lidar = new (std::nothrow) orvex_lidar_device;
  if (!lidar) return -ENOMEM;
  const int rc = orvex_livox_create(config_dir, &lidar->livox);
  if (rc != 0) {
    delete lidar;
    return rc;
  }
  lidar->xt32_status.valid = 1;
  lidar->xt32_status.model = 3;
  *out = lidar;
  return 0;
}

int orvex_lidar_configure_network(orvex_lidar_device *lidar, const char *host_ip, const char *lidar_ip) {
  if (!lidar) return -EINVAL;
  uint32_t host = 0;
  uint32_t target = 0;
  if (!parse_ipv4(host_ip, &host) || !parse_ipv4(lidar_ip, &target) || host == 0 || target == 0 ||
      host == target)
    return -EINVAL;
  agent_lock hold(&lidar->lock);
  // A receiver that ended by itself is still joinable, so the addresses cannot change until a stop
  // has collected it.
  if (lidar->xt32_thread.joinable()) return -EBUSY;
  const int rc = orvex_livox_configure_network(lidar->livox, host_ip, lidar_ip);
  if (rc != 0) return rc;
  try {
    lidar->host_ip = host_ip;
    lidar->lidar_ip = lidar_ip;
  } catch (...) {
    return -ENOMEM;
  }
  return 0;
}

// Starting the model that already runs succeeds and changes nothing; asking for another one while
// it runs gives -EBUSY, so the caller must stop first.
int orvex_lidar_start(orvex_lidar_device *lidar, uint8_t model) {
  if (!lidar || model < 1 || model > 3) return -EINVAL;
  agent_lock hold(&lidar->lock);
  bool running = false;
  if (lidar->model == 3) {
    agent_lock x(&lidar->xt32_lock);
    running = lidar->xt32_status.running != 0;
  } else {
    orvex_lidar_status s{};
    orvex_livox_get_status(lidar->livox, &s);
    running = s.running != 0;
  }
  if (running) return model == lidar->model ? 0 : -EBUSY;
  if (lidar->model == 3) {
    // Collects a receiver that ended on a failure. Assigning a new thread over a joinable one
    // would terminate the process.
    lidar->stop_locked();
  } else {
    const int rc = orvex_livox_stop(lidar->livox);
    if (rc != 0) return rc;
  }
  // Set before the start is tried, so after a failure the status call reads the side that holds
  // the error.
  lidar->model = model;
  if (model != 3) return orvex_livox_start(lidar->livox, model);
  {
    agent_lock x(&lidar->xt32_lock);
    lidar->xt32_status = orvex_lidar_status{};
    lidar->xt32_status.valid = 1;
    lidar->xt32_status.model = 3;
    lidar->xt32_last_packet_ns = 0;
  }
  return lidar->start_xt32();
}

// Keeps the model, so the status still comes from the receiver that was last used.
int orvex_lidar_stop(orvex_lidar_device *lidar) {
  if (!lidar) return -EINVAL;
  agent_lock hold(&lidar->lock);
  if (lidar->model != 3) return orvex_livox_stop(lidar->livox);
  lidar->stop_locked();
  return 0;
}

void orvex_lidar_destroy(orvex_lidar_device *lidar) {
  if (!lidar) return;
  orvex_lidar_stop(lidar);
  {
    // A receiver left by an earlier XT32 run (a later Livox stop does not
    // reach it) is joined before the object goes.
    agent_lock hold(&lidar->lock);
    if (lidar->xt32_thread.joinable()) lidar->stop_locked();
  }
  orvex_livox_destroy(lidar->livox);
  delete lidar;
}

int orvex_lidar_read_batch(orvex_lidar_device *lidar, orvex_lidar_batch *batch) {
  if (!lidar || !batch) return -EINVAL;
  agent_lock hold(&lidar->lock);
  if (lidar->model != 3) {
    const int rc = orvex_livox_read_batch(lidar->livox, batch);
    // Clears what an earlier XT32 read may have left in a reused batch.
    if (rc == 0) std::memset(batch->xt32, 0, sizeof batch->xt32);  // Livox batches carry none
    return rc;
  }
  return lidar->dequeue(batch);
}

int orvex_lidar_read_imu_sample(orvex_lidar_device *lidar, orvex_livox_imu_sample *sample) {
  if (!lidar || !sample) return -EINVAL;
  agent_lock hold(&lidar->lock);
  // An XT32 supplies no IMU samples here, so the caller sees the same result as for an empty
  // queue.
  if (lidar->model == 3) return -EAGAIN;
  return orvex_livox_read_imu_sample(lidar->livox, sample);
}

// Feeds both time trackers whichever model is selected. A device time of 0 is ignored as no time.
void orvex_lidar_observe_sensor_time(orvex_lidar_device *lidar, uint64_t device_time_ns, int source) {
  if (!lidar || device_time_ns == 0) return;
  agent_lock hold(&lidar->lock);
  orvex_livox_observe_sensor_time(lidar->livox, device_time_ns, source);
  const uint64_t now = monotonic_ns();
  // A camera time within 1 s of an IMU time is dropped there.
  lidar_time_observe(&lidar->observation, device_time_ns, source, now, lidar_clock_mapping_get().generation);
}

void orvex_lidar_get_status(orvex_lidar_device *lidar, orvex_lidar_status *status) {
  if (!status) return;
  *status = orvex_lidar_status{};
  if (!lidar) return;
  agent_lock hold(&lidar->lock);
  if (lidar->model == 3) {
    agent_lock x(&lidar->xt32_lock);
    // Read under the lock, so a packet stored while this waited is not newer.
    const uint64_t now = monotonic_ns();
    *status = lidar->xt32_status;
    const uint64_t last = lidar->xt32_last_packet_ns;
    // Adjusts the caller's copy, not the stored record: a silent LiDAR reads as disconnected after
    // 2 s while its receiver is still running, and the next accepted packet restores both flags.
    if (!status->running || last == 0 || now < last || now - last > kFreshNs) {
      status->connected = 0;
      status->streaming = 0;
    }
    return;
  }
  orvex_livox_get_status(lidar->livox, status);
  // Before the first start the handle reports a valid status without an error text, whatever the
  // Livox side returned.
  if (lidar->model == 0) {
    status->valid = 1;
    status->error[0] = '\0';
  }
}
