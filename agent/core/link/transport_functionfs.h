// The USB transport: a vendor-class FunctionFS function with one bulk OUT and
// one bulk IN endpoint. The endpoint files are reached through `ffs_ops` so
// that tests can stand socket pairs in for ep0, ep1 and ep2.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/link/host_link.h"

struct agent_options;

inline constexpr size_t FFS_DESCRIPTORS_SIZE = 144;
inline constexpr size_t FFS_STRINGS_SIZE = 24;
inline constexpr size_t FFS_EVENT_SIZE = 12;

// FunctionFS event types the loop acts on.
inline constexpr uint8_t FFS_EVENT_BIND = 0;
inline constexpr uint8_t FFS_EVENT_UNBIND = 1;
inline constexpr uint8_t FFS_EVENT_ENABLE = 2;
inline constexpr uint8_t FFS_EVENT_DISABLE = 3;
inline constexpr uint8_t FFS_EVENT_SETUP = 4;

// The descriptor block (v2 format: full-, high- and super-speed descriptors
// and the Microsoft OS extended compatible ID "WINUSB"); ADB-compatible mode
// uses subclass 0x42 and protocol 0x01.
void ffs_build_descriptors(uint8_t out[FFS_DESCRIPTORS_SIZE], bool adb_compatible);
// The strings block: one language (0x0409), the interface string "Orvex".
void ffs_build_strings(uint8_t out[FFS_STRINGS_SIZE]);

// How the loop reaches the function's files. libc semantics (-1 and errno).
struct ffs_ops {
  void *context;
  int (*open)(void *context, const char *path, int flags);
  ssize_t (*read)(void *context, int fd, void *buffer, size_t size);   // ep0 events
  ssize_t (*write)(void *context, int fd, const void *data, size_t size);  // ep0 only
  int (*close)(void *context, int fd);
};

// The real files.
const ffs_ops *ffs_default_ops();

// The USB loop over the given files and services: 0 after a stop signal, 1
// on a fatal transport or start-up failure.
int run_functionfs_with(const agent_options *options, const host_link_services *services,
                        const ffs_ops *ops);
