/*
 * Serves the WiFi hotspot and LiDAR network requests. Each handler tests whether the device may do
 * the operation now, then the payload, and only then calls the manager behind it. Reads and
 * successful changes end in a status reply built from the manager's state, not from the request,
 * so the host sees what took effect. The two build functions turn a status into its wire record
 * and touch nothing but their output, while the two send functions fetch or adjust the status
 * first.
 */
#include "core/handlers/device_service_controller.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/link/reply_builders.h"
#include "core/runtime/runtime.h"
#include "orvex/common/le.hpp"
#include "orvex/records/lidar_network_status.hpp"
#include "services/lidar/lidar.h"
#include "services/lidar_network.h"
#include "services/wifi_ap_manager.h"

namespace {

// One reply type serves a whole family: reading and setting share the first; reading, setting and
// probing share the second.
constexpr uint8_t kWifiStatus = 144, kLidarNetworkStatus = 147;
constexpr uint8_t kWifiGet = 15, kWifiSet = 16, kNetworkGet = 20, kNetworkSet = 21, kNetworkProbe = 22;

// Cuts the text to N - 1 characters and terminates it, so a 16-byte field carries at most 15.
// Bytes after the terminator keep what the record held before.
template <size_t N>
void put_text(std::array<char, N> &field, const char *text) {
  const size_t n = strnlen(text, N - 1);
  std::memcpy(field.data(), text, n);
  field[n] = '\0';
}

int send_wifi_status(int fd, uint32_t sequence, agent_runtime *rt) {
  wifi_ap_status s{};
  // The manager returns a negative errno, negated below for the message text.
  const int rc = wifi_ap_manager_get_status(&rt->wifi_manager, &s);
  if (rc != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "WiFi status failed: %s", std::strerror(-rc));
    return command_send_error(fd, rt, sequence, 52, text);
  }
  uint8_t out[WIFI_HOTSPOT_STATUS_SIZE];
  wifi_hotspot_status_build(&s, out);
  return send_locked_frame_fd(rt, fd, kWifiStatus, sequence, out, sizeof out);
}

int send_network_status(int fd, uint32_t sequence, agent_runtime *rt, const lidar_network_status &status) {
  // A LiDAR that streams from the configured address is reachable, whatever
  // the last probe said.
  lidar_network_status s = status;
  // Starts zeroed, so if the call fills in nothing, `valid` stays false and the probe's result
  // stands.
  orvex_lidar_status live{};
  orvex_lidar_get_status(rt->lidar, &live);
  // The empty-address test matters: without it, two unset addresses would compare equal and count
  // as a match.
  if (live.valid && live.running && live.connected && live.lidar_ip[0] != '\0' &&
      strncmp(live.lidar_ip, s.lidar_ip, sizeof live.lidar_ip) == 0) {
    // All three fields change together, on the local copy only; otherwise the reply could call the
    // LiDAR reachable and still carry the old probe error.
    s.reachable = 1;
    s.last_error = 0;
    s.error_text[0] = '\0';
  }
  uint8_t out[orvex::records::LidarNetworkStatusReply::kSize];
  lidar_network_status_build(&s, out);
  return send_locked_frame_fd(rt, fd, kLidarNetworkStatus, sequence, out, sizeof out);
}

// A 16-byte address field must hold its terminator.
bool terminated(const uint8_t *field) { return std::memchr(field, 0, 16) != nullptr; }

}  // namespace

// `out` must hold the full status size. Clearing it first supplies the terminators of the text
// fields, which are copied without them.
void wifi_hotspot_status_build(const wifi_ap_status *s, uint8_t out[WIFI_HOTSPOT_STATUS_SIZE]) {
  std::memset(out, 0, WIFI_HOTSPOT_STATUS_SIZE);
  orvex::le::store16(out, 1);
  orvex::le::store16(out + 2, WIFI_HOTSPOT_STATUS_SIZE);
  orvex::le::store32(out + 4, s->flags);
  orvex::le::store32(out + 8, static_cast<uint32_t>(s->error_code));
  // Copies at most width - 1 bytes, leaving the last one zero. The fields lie end to end: 12 + 16
  // = 28, 28 + 33 = 61, 61 + 16 = 77, and the error text ends at 205.
  auto copy = [&](size_t at, const char *text, size_t width) {
    const size_t n = strnlen(text, width - 1);
    std::memcpy(out + at, text, n);
  };
  copy(12, s->interface, 16);
  copy(28, s->serial, 33);
  copy(61, s->address, 16);
  copy(77, s->error_text, 128);
}

void lidar_network_status_build(const lidar_network_status *s, uint8_t out[208]) {
  using R = orvex::records::LidarNetworkStatusReply;
  R r;
  // Only the low byte of `persisted` counts, the same test the set request uses: a value of 0x100
  // leaves the flag clear.
  r.flags = (s->enabled ? R::kEnabled : 0) | (s->interface_present ? R::kInterfacePresent : 0) |
            (s->link_up ? R::kLinkUp : 0) | (s->address_applied ? R::kAddressApplied : 0) |
            (s->config_valid ? R::kConfigValid : 0) | (s->reachable ? R::kReachable : 0) |
            ((s->persisted & 0xFFu) != 0 ? R::kPersisted : 0);
  r.error_code = s->last_error;
  r.generation = s->generation;
  // The interface name is a constant; the other texts come from the status.
  put_text(r.interface, LIDAR_NETWORK_INTERFACE);
  put_text(r.host_ip, s->host_ip);
  put_text(r.netmask, s->netmask);
  put_text(r.lidar_ip, s->lidar_ip);
  put_text(r.message, s->error_text);
  orvex::records::encode(r, out);
}

int wifi_controller_handle(int fd, uint8_t type, uint32_t sequence, const uint8_t *payload, uint32_t length,
                           agent_runtime *rt) {
  // Stands before the type test, so even a plain status read is refused while video or IMU
  // streams.
  if (runtime_video_or_imu_streaming(rt)) {
    return command_send_error(fd, rt, sequence, 53, "WiFi hotspot operations require idle video and IMU streams");
  }
  if (type == kWifiGet) return send_wifi_status(fd, sequence, rt);
  if (type != kWifiSet) return command_send_error(fd, rt, sequence, 1, "invalid WiFi hotspot command");
  // The length is tested first, so the loads stay inside the payload; the record then has to
  // repeat version 1 and size 8.
  if (length != 8 || payload == nullptr || orvex::le::load16(payload) != 1 || orvex::le::load16(payload + 2) != 8) {
    return command_send_error(fd, rt, sequence, 50, "unsupported WiFi hotspot payload");
  }
  const uint32_t enabled = orvex::le::load32(payload + 4);
  if (enabled > 1) return command_send_error(fd, rt, sequence, 50, "WiFi hotspot enabled must be 0 or 1");
  const int rc = wifi_ap_manager_set_enabled(&rt->wifi_manager, static_cast<int>(enabled));
  if (rc != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "WiFi config save failed: %s", std::strerror(-rc));
    return command_send_error(fd, rt, sequence, 51, text);
  }
  // Read afresh after the change, so the reply can differ from the requested state or even be a
  // status error.
  return send_wifi_status(fd, sequence, rt);
}

int lidar_network_controller_handle(int fd, uint8_t type, uint32_t sequence, const uint8_t *payload,
                                    uint32_t length, agent_runtime *rt) {
  // Comes first for every type, since all of them use the manager.
  if (!rt->lidar_network_ready) return command_send_error(fd, rt, sequence, 54, "LiDAR network manager is unavailable");
  lidar_network_status s{};
  if (type == kNetworkGet) {
    if (lidar_network_get_status(&rt->lidar_network, &s) != 0) {
      return command_send_error(fd, rt, sequence, 54, "cannot read LiDAR network status");
    }
    return send_network_status(fd, sequence, rt, s);
  }
  if (type == kNetworkProbe) {
    // A probe is refused while the LiDAR streams; a status read above has no such condition.
    if (rt->lidar_streaming.load() != 0) {
      return command_send_error(fd, rt, sequence, 55, "stop LiDAR before probing end0");
    }
    (void)lidar_network_probe(&rt->lidar_network, &s);  // the outcome is in the status
    return send_network_status(fd, sequence, rt, s);
  }
  if (type != kNetworkSet) return command_send_error(fd, rt, sequence, 1, "invalid LiDAR command");
  if (rt->lidar_streaming.load() != 0) {
    return command_send_error(fd, rt, sequence, 55, "stop LiDAR before changing end0 settings");
  }
  // Order matters: length and null are tested before any byte is read. The three addresses sit at
  // 8, 24 and 40, each 16 bytes, ending at 56. Each must contain its terminator, because they are
  // used as strings later.
  if (length != 56 || payload == nullptr || orvex::le::load16(payload) != 1 || orvex::le::load16(payload + 2) != 56 ||
      orvex::le::load32(payload + 4) > 1 || !terminated(payload + 8) || !terminated(payload + 24) ||
      !terminated(payload + 40)) {
    return command_send_error(fd, rt, sequence, 56, "invalid LiDAR network request");
  }
  lidar_network_config c{};
  // The check above bounds the value to 0 or 1, so narrowing to a byte loses nothing.
  c.enabled = static_cast<uint8_t>(orvex::le::load32(payload + 4));
  std::memcpy(c.host_ip, payload + 8, 16);
  std::memcpy(c.netmask, payload + 24, 16);
  std::memcpy(c.lidar_ip, payload + 40, 16);
  // Checked before the update, so an unusable combination is neither saved nor applied.
  if (!lidar_network_config_valid(&c)) {
    return command_send_error(fd, rt, sequence, 56,
                              "invalid IP/mask: host and LiDAR must be distinct usable addresses in one subnet");
  }
  // The outcome (saved, applied or not) is carried in the status; the LiDAR
  // service takes the addresses once they are saved.
  (void)lidar_network_update(&rt->lidar_network, &c, &s);
  // An update that was not persisted leaves the LiDAR service on its present addresses. Those
  // passed on come from the status, not from the request.
  if ((s.persisted & 0xFFu) != 0 && rt->lidar != nullptr) {
    (void)orvex_lidar_configure_network(rt->lidar, s.host_ip, s.lidar_ip);
  }
  // Also sent when the update failed: the host has to read the flags and error code, as no
  // separate error reply follows.
  return send_network_status(fd, sequence, rt, s);
}
