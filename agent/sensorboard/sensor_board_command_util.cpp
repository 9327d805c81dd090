#include "sensorboard/sensor_board_command_util.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "sensorboard/sensor_board_codec.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link_internal.h"

namespace {

// Reply slots live beside their link (the link object has no room for them);
// an entry is reset whenever a link at that address has not attached yet,
// and dropped when the link is destroyed.
std::mutex g_slots_mutex;
std::map<const sensor_board_uart_sdk *, std::unique_ptr<sensor_board_manual_rows_slot>> g_slots;

void manual_rows_route(sensor_board_uart_sdk *, const char *line, size_t len, void *user) {
  sensor_board_manual_rows_slot_offer(static_cast<sensor_board_manual_rows_slot *>(user), line, len);
}

}  // namespace

void sensor_board_sleep_ms(uint32_t ms) {
  struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

int sensor_board_write_result(long rc, size_t len) {
  if (rc < 0) return errno ? -errno : -EIO;
  if (static_cast<size_t>(rc) != len) return -EIO;
  return 0;
}

sensor_board_manual_rows_slot *sensor_board_manual_rows_slot_locked(sensor_board_uart_sdk *sdk) {
  const sensor_board_route_slot &r = sdk->routes[SENSOR_BOARD_ROUTE_MANUAL_ROWS];
  if (r.handler != manual_rows_route) return nullptr;
  return static_cast<sensor_board_manual_rows_slot *>(r.user);
}

int sensor_board_commands_attach(sensor_board_uart_sdk *sdk) {
  if (!sdk) return -EINVAL;
  // One attach at a time, so that a late attach never resets a slot that an
  // exchange already uses. Taken before (never inside) the link's locks.
  std::lock_guard<std::mutex> g(g_slots_mutex);
  bool have_parser, have_route;
  {
    agent_lock state(&sdk->state_mutex);
    have_parser = sdk->profile_parser != nullptr;
    have_route = sdk->routes[SENSOR_BOARD_ROUTE_MANUAL_ROWS].handler == manual_rows_route;
  }
  if (!have_parser) {
    int rc = sensor_board_set_profile_parser(sdk, sensor_board_camera_profile_parse);
    if (rc) return rc;
  }
  if (have_route) return 0;
  auto &entry = g_slots[sdk];
  if (!entry) entry = std::make_unique<sensor_board_manual_rows_slot>();
  *entry = sensor_board_manual_rows_slot{};
  return sensor_board_set_line_handler(sdk, SENSOR_BOARD_ROUTE_MANUAL_ROWS, manual_rows_route, entry.get());
}

void sensor_board_commands_release(sensor_board_uart_sdk *sdk) {
  if (!sdk) return;
  std::lock_guard<std::mutex> g(g_slots_mutex);
  {
    agent_lock state(&sdk->state_mutex);
    if (sdk->routes[SENSOR_BOARD_ROUTE_MANUAL_ROWS].handler == manual_rows_route)
      sdk->routes[SENSOR_BOARD_ROUTE_MANUAL_ROWS] = {};
  }
  g_slots.erase(sdk);
}

size_t sensor_board_commands_attached_count() {
  std::lock_guard<std::mutex> g(g_slots_mutex);
  return g_slots.size();
}
