// The correction-service settings file: one small CRC-checked record in a
// private state directory, written atomically under an exclusive lock and
// numbered by generation so the RTK module can tell which version it holds.
#pragma once

#include <cstdint>

#include "sensorboard/bridge_service.h"

constexpr const char *ORVEX_CORS_STORE_DIRECTORY = "/var/lib/orvex-agent";

// 0 with the stored settings; -EINVAL null output or relative directory;
// -ENOENT nothing saved (no directory or no file); -EPERM a directory, lock
// file or settings file with the wrong owner, type, link count or mode, or a
// symbolic link in their place; -EBADMSG a damaged file; other -errno.
int orvex_cors_store_load(const char *directory, orvex_cors_config *out);

// Saves `config` with generation max(stored generation, minimum) + 1. Returns
// 0, or 1 when everything is in place but the final directory sync failed;
// `out_saved` receives the saved settings with their generation. -EINVAL
// null arguments or settings that do not encode; -EOVERFLOW generation space
// exhausted; -EEXIST after 16 temporary-name collisions; -EIO short random
// read or stalled write; the load errors other than -ENOENT; other -errno.
int orvex_cors_store_save(const char *directory, const orvex_cors_config *config, uint32_t minimum_generation,
                          orvex_cors_config *out_saved);
