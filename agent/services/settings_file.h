// Small settings files of the device services (the LiDAR Ethernet settings,
// the hotspot setting): written whole or not at all.
#pragma once

#include <cstddef>

// Writes `text` to `path` atomically: missing parent directories are created
// with mode 0750; the text goes to "<path>.tmp.<pid>" (mode 0640, no symlink
// followed), interrupted writes are retried and a zero-length write counts as
// EIO; its data is flushed, it is renamed over `path`, and the directory is
// flushed. On failure the temporary file is removed. 0 or a negative errno
// (-EINVAL for a relative path, -ENAMETOOLONG beyond 4095 characters).
int settings_file_save(const char *path, const char *text, size_t length);
