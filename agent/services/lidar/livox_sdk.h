// The Livox LiDAR SDK as the Livox wrapper uses it: a process-wide SDK that
// is initialised with one per-model configuration file, started, and
// uninitialised; it discovers the device on its own, calls back on its own
// threads with device announcements, point packets and IMU packets, and
// answers control requests asynchronously through completion callbacks.
//
// This is our own narrow table of the operations the wrapper needs. The
// agent links no SDK: it opens the platform's SDK library by its name at the
// first Livox start (LIVOX_SDK_LIBRARY, found on the library path) and takes
// the table from the library's entry LIVOX_SDK_ENTRY. Without that library
// a Livox start fails and the LiDAR service says so. On this machine the
// library is the simulated Mid-360 / Mid-360S of sim/.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes before the point or IMU data in a packet's length.
inline constexpr size_t LIVOX_SDK_PACKET_HEADER_BYTES = 36;

// Point data types (SDK coding): 1 Cartesian in 32-bit millimetres, 2 Cartesian
// in 16-bit centimetres. Packets of data type 0 carry IMU samples.
inline constexpr uint8_t LIVOX_SDK_DATA_IMU = 0;
inline constexpr uint8_t LIVOX_SDK_DATA_CARTESIAN_MM = 1;
inline constexpr uint8_t LIVOX_SDK_DATA_CARTESIAN_CM = 2;
inline constexpr uint8_t LIVOX_SDK_WORK_MODE_NORMAL = 1;

// Device types the SDK reports.
inline constexpr uint8_t LIVOX_SDK_DEVICE_MID360 = 9;
inline constexpr uint8_t LIVOX_SDK_DEVICE_MID360S = 35;

// One Ethernet packet as the SDK hands it to a data callback. `length` counts
// the 36 header bytes and the data; the data follows at `data` with
// `length - 36` bytes. Point data: `point_count` records of 14 bytes (data
// type 1: i32 x, y, z mm, u8 reflectivity, u8 tag) or 8 bytes (data type 2:
// i16 x, y, z cm, u8 reflectivity, u8 tag). IMU data: `point_count` records
// of six little-endian f32 (gyro x, y, z, acceleration x, y, z in g).
struct livox_sdk_packet {
  size_t length;
  uint16_t time_interval;  // span of the packet's samples in 0.1 µs
  uint16_t point_count;
  uint8_t data_type;
  uint8_t time_type;       // 0 device clock, 1 absolute (PTP), 2 PPS
  uint64_t timestamp;      // ns in the device's clock
  const uint8_t *data;
};

struct livox_sdk_device_info {
  uint8_t device_type;
  char serial[16];    // NUL-terminated
  char lidar_ip[16];  // NUL-terminated IPv4 text
};

struct livox_sdk_control_response {
  uint8_t return_code;  // 0 = done
  uint16_t error_key;
};

using livox_sdk_data_callback = void (*)(uint32_t handle, uint8_t device_type,
                                         const livox_sdk_packet *packet, void *user);
using livox_sdk_info_callback = void (*)(uint32_t handle, const livox_sdk_device_info *info,
                                         void *user);
// status 0 when the device answered; `response` may be null on a failure.
using livox_sdk_control_callback = void (*)(int status, uint32_t handle,
                                            const livox_sdk_control_response *response, void *user);

struct livox_sdk_ops {
  void (*disable_console_logger)();
  // True when the SDK is ready to start. `log_config` is unused (null).
  bool (*init)(const char *config_path, const char *host_ip, const void *log_config);
  // True when started; callbacks may arrive from then on.
  bool (*start)();
  // Stops the SDK; no callback runs after it returns.
  void (*uninit)();
  void (*set_point_cloud_callback)(livox_sdk_data_callback cb, void *user);
  void (*set_imu_data_callback)(livox_sdk_data_callback cb, void *user);
  void (*set_info_change_callback)(livox_sdk_info_callback cb, void *user);
  // Control requests: 0 when queued, the completion arrives later on an SDK
  // thread; non-zero when refused at once (no completion follows).
  int (*set_point_data_type)(uint32_t handle, uint8_t data_type, livox_sdk_control_callback cb,
                             void *user);
  int (*enable_imu_data)(uint32_t handle, livox_sdk_control_callback cb, void *user);
  int (*set_work_mode)(uint32_t handle, uint8_t mode, livox_sdk_control_callback cb, void *user);
};

inline constexpr char LIVOX_SDK_LIBRARY[] = "liblivox_lidar_sdk_shared.so";
// The library's entry, with C linkage: `const livox_sdk_ops *(void)`, the
// table for the whole life of the process.
inline constexpr char LIVOX_SDK_ENTRY[] = "livox_sdk_platform";
using livox_sdk_entry_fn = const livox_sdk_ops *(*)();

// The SDK's table: the one installed by livox_sdk_set_ops, else the
// library's (opened once, kept open); null when neither is there (logged
// once with the loader's reason).
const livox_sdk_ops *livox_sdk_get();
// Installs a table in place of the library (a test driving the SDK in its own
// process); null goes back to the library.
void livox_sdk_set_ops(const livox_sdk_ops *ops);
