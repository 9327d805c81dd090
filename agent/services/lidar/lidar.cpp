#include "services/lidar/lidar.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/agent_clock.h"
#include "base/mutex_lock.h"
#include "base/unique_fd.h"
#include "services/lidar/lidar_time_domain.h"
#include "services/lidar/livox_lidar.h"

namespace {

constexpr uint64_t kFreshNs = 2'000'000'000ull;

bool parse_ipv4(const char *text, uint32_t *out) {
  in_addr a{};
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

}  // namespace

struct orvex_lidar_device {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t xt32_lock = PTHREAD_MUTEX_INITIALIZER;
  uint8_t model = 0;
  orvex_livox_lidar *livox = nullptr;
  std::string host_ip;
  std::string lidar_ip;

  // XT32 side. The receiver that fills them is not part of this build, so
  // no thread ever exists and the packet ring stays empty.
  orvex_lidar_status xt32_status{};  // guarded by xt32_lock
  uint64_t xt32_last_packet_ns = 0;  // guarded by xt32_lock
  bool xt32_thread = false;
  std::atomic<bool> xt32_stop{false};
  int xt32_socket = -1;

  // Guarded by the facade lock.
  lidar_time_domain xt32_domain{};
  lidar_time_observation observation{};

  void xt32StopLocked();
};

void orvex_lidar_device::xt32StopLocked() {
  xt32_stop.store(true);
  xt32_thread = false;
  if (xt32_socket >= 0) agent_close_fd(xt32_socket);
  xt32_socket = -1;
  lidar_time_reset(&xt32_domain);
  agent_lock hold(&xt32_lock);
  xt32_status.running = 0;
  xt32_status.connected = 0;
  xt32_status.streaming = 0;
}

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
  if (lidar->xt32_thread) return -EBUSY;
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
    lidar->xt32StopLocked();
  } else {
    const int rc = orvex_livox_stop(lidar->livox);
    if (rc != 0) return rc;
  }
  lidar->model = model;
  if (model != 3) return orvex_livox_start(lidar->livox, model);
  {
    agent_lock x(&lidar->xt32_lock);
    lidar->xt32_status = orvex_lidar_status{};
    lidar->xt32_status.valid = 1;
    lidar->xt32_status.model = 3;
    lidar->xt32_last_packet_ns = 0;
    std::snprintf(lidar->xt32_status.error, sizeof lidar->xt32_status.error,
                  "XT32 receiver is not available in this build");
  }
  return -ENOSYS;
}

int orvex_lidar_stop(orvex_lidar_device *lidar) {
  if (!lidar) return -EINVAL;
  agent_lock hold(&lidar->lock);
  if (lidar->model != 3) return orvex_livox_stop(lidar->livox);
  lidar->xt32StopLocked();
  return 0;
}

void orvex_lidar_destroy(orvex_lidar_device *lidar) {
  if (!lidar) return;
  orvex_lidar_stop(lidar);
  orvex_livox_destroy(lidar->livox);
  delete lidar;
}

int orvex_lidar_read_batch(orvex_lidar_device *lidar, orvex_lidar_batch *batch) {
  if (!lidar || !batch) return -EINVAL;
  agent_lock hold(&lidar->lock);
  if (lidar->model != 3) {
    const int rc = orvex_livox_read_batch(lidar->livox, batch);
    if (rc == 0) std::memset(batch->xt32, 0, sizeof batch->xt32);  // Livox batches carry none
    return rc;
  }
  return -EAGAIN;  // no XT32 packet is ever queued without the receiver
}

int orvex_lidar_read_imu_sample(orvex_lidar_device *lidar, orvex_livox_imu_sample *sample) {
  if (!lidar || !sample) return -EINVAL;
  agent_lock hold(&lidar->lock);
  if (lidar->model == 3) return -EAGAIN;
  return orvex_livox_read_imu_sample(lidar->livox, sample);
}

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
    const uint64_t now = monotonic_ns();
    agent_lock x(&lidar->xt32_lock);
    *status = lidar->xt32_status;
    const uint64_t last = lidar->xt32_last_packet_ns;
    if (!status->running || last == 0 || now < last || now - last > kFreshNs) {
      status->connected = 0;
      status->streaming = 0;
    }
    return;
  }
  orvex_livox_get_status(lidar->livox, status);
  if (lidar->model == 0) {
    status->valid = 1;
    status->error[0] = '\0';
  }
}
