// The status replies of the agent's update engines, as the agent writes them
// and hosts read them: UPGRADE_STATUS (160, 76 bytes), SENSOR_BOARD_UPGRADE_STATUS
// (161, 76 bytes), FULL_UPDATE_STATUS (195, 72 bytes) and the Sensor Board
// maintenance status (193 and the control socket's reply, 160 bytes). Fields
// are raw wire values in wire order; texts are NUL-terminated within their
// field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct UpgradeStatus {
  static constexpr size_t kSize = 76;

  uint16_t code = 0;               // 0: 0 ok, 2 refused, 3 invalid, 4 storage, 5 integrity
  uint16_t phase = 0;              // 2: 0 none, 1 receiving, 2 complete, 3 installing, 4 ended
  uint32_t received = 0;           // 4
  uint32_t total = 0;              // 8
  std::array<char, 64> message{};  // 12

  friend bool operator==(const UpgradeStatus &, const UpgradeStatus &) = default;
};
void encode(const UpgradeStatus &r, uint8_t out[UpgradeStatus::kSize]);
void decode(const uint8_t *in, size_t length, UpgradeStatus *out);

struct BoardUpgradeStatus {
  static constexpr size_t kSize = 76;

  uint16_t code = 0;               // 0: as UpgradeStatus, 1 flashing failed; while flashing the board's own code
  uint16_t phase = 0;              // 2: 0 none, 1 receiving, 2 complete, 3 verified, 4 ended, 5 flashing
  uint32_t received = 0;           // 4
  uint32_t total = 0;              // 8
  uint32_t transferred = 0;        // 12: bytes handed to the Sensor Board
  std::array<char, 60> message{};  // 16

  friend bool operator==(const BoardUpgradeStatus &, const BoardUpgradeStatus &) = default;
};
void encode(const BoardUpgradeStatus &r, uint8_t out[BoardUpgradeStatus::kSize]);
void decode(const uint8_t *in, size_t length, BoardUpgradeStatus *out);

struct FullUpdateStatus {
  static constexpr size_t kSize = 72;

  uint8_t supported = 0;            // 0: 1 when full updates can run (hosts read 0..1 as u16 version 1)
  // 1 zero.
  uint16_t size = kSize;            // 2
  uint8_t state = 0;                // 4: 0 none, 1 running, 2 installed, 3 rolled back, 4 rejected
  // 5..7 zero.
  std::array<char, 64> sha256{};    // 8: lowercase hex, zero bytes when unknown

  friend bool operator==(const FullUpdateStatus &, const FullUpdateStatus &) = default;
};
void encode(const FullUpdateStatus &r, uint8_t out[FullUpdateStatus::kSize]);
void decode(const uint8_t *in, size_t length, FullUpdateStatus *out);

struct MaintenanceStatus {
  static constexpr size_t kSize = 160;
  static constexpr uint16_t kVersion = 1;

  uint16_t version = kVersion;      // 0
  uint16_t size = kSize;            // 2
  uint16_t code = 0;                // 4: 0 or an errno number
  uint16_t state = 0;               // 6: 0 none .. 6 cancelled or expired
  uint64_t task = 0;                // 8
  uint32_t staged = 0;              // 16
  uint32_t total = 0;               // 20
  uint32_t transferred = 0;         // 24
  uint32_t device_version = 0;      // 28
  uint32_t target_version = 0;      // 32
  // 36..39 zero.
  std::array<char, 120> message{};  // 40

  friend bool operator==(const MaintenanceStatus &, const MaintenanceStatus &) = default;
};
void encode(const MaintenanceStatus &r, uint8_t out[MaintenanceStatus::kSize]);
void decode(const uint8_t *in, size_t length, MaintenanceStatus *out);

// Copies `text` into a fixed-width field, cut so that a NUL always ends it.
template <size_t N>
void set_text(std::array<char, N> &field, const char *text) {
  field.fill(0);
  for (size_t i = 0; i + 1 < N && text != nullptr && text[i] != '\0'; ++i) field[i] = text[i];
}

}  // namespace orvex::records
