// File helpers shared by the update engines: the SHA-256 of a staged image
// computed in-process (never by a program through a shell), complete writes,
// directory creation with missing parents and the lowercase hex form of a
// digest.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// SHA-256 of the whole file open on `fd` (read from offset 0 with pread).
// 0, or a negative errno.
int update_sha256_fd(int fd, uint8_t digest[32]);
// The same for a path (opened read-only, close-on-exec, no-follow).
int update_sha256_path(const char *path, uint8_t digest[32]);

// True when the two digests are equal (constant time).
bool update_digest_equal(const uint8_t a[32], const uint8_t b[32]);

// 64 lowercase hex characters and a NUL.
void update_digest_hex(const uint8_t digest[32], char out[65]);

// Writes all `length` bytes (EINTR retried). 0, or a negative errno.
int update_write_all(int fd, const void *data, size_t length);

// Creates `path` and its missing parents with `mode`. 0, or a negative errno
// (also when the path exists as something other than a directory).
int update_mkdirs(const char *path, mode_t mode);

// fsync of a directory. 0, or a negative errno.
int update_fsync_dir(const char *path);
