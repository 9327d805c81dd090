// The recordings file server: DATASET_LIST (70), DATASET_FILES (71) and
// DATASET_READ (72) over the recordings root.
//
// Only directories named like a capture are listed and only the files of a
// known dataset layout are served; every file must be a private regular file
// (one link, not a symbolic link, not a device or FIFO), and every answer
// carries the identity a host needs to notice a dataset that changed while it
// was being copied (stat-based file tokens, re-checks after reading, CRC-32).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t DATASET_LIST = 70;
inline constexpr uint8_t DATASET_FILES = 71;
inline constexpr uint8_t DATASET_READ = 72;
// Replies are the request type + 119 (189, 190, 191).
inline constexpr uint8_t DATASET_REPLY_OFFSET = 119;

inline constexpr size_t DATASET_NAME_FIELD = 128;
inline constexpr size_t DATASET_TOKEN_SIZE = 64;
inline constexpr size_t DATASET_LIST_HEADER = 16;
inline constexpr size_t DATASET_LIST_ENTRY = 144;
inline constexpr size_t DATASET_FILES_HEADER = 24;
inline constexpr size_t DATASET_FILES_ENTRY = 200;
inline constexpr size_t DATASET_READ_HEADER = 96;
inline constexpr uint32_t DATASET_READ_MAX = 262144;
inline constexpr size_t DATASET_MAX_ENTRIES = 4096;
inline constexpr size_t DATASET_INFO_MAX = 65536;

// ERROR codes of the store.
inline constexpr uint16_t DATASET_ERR_INVALID = 70;
inline constexpr uint16_t DATASET_ERR_NOT_FOUND = 71;
inline constexpr uint16_t DATASET_ERR_CHANGED = 73;
inline constexpr uint16_t DATASET_ERR_UNSAFE = 74;
inline constexpr uint16_t DATASET_ERR_LIMIT = 75;

// The recordings root when ORVEX_RECORDINGS_ROOT is unset or empty.
inline constexpr const char *DATASET_DEFAULT_ROOT = "/var/lib/orvex/recordings";

// Serves one request. 0 with a newly allocated reply (release it with free())
// and its length; or an ERROR code (70..75) with a text of at most 47
// characters in `text` (48 bytes). Null out arguments give 70.
int orvex_dataset_request(const char *root, uint8_t type, const uint8_t *payload,
                          size_t payload_length, uint8_t **reply, size_t *reply_length,
                          char text[48]);

// Whole-name checks of the two name patterns.
bool orvex_dataset_name_valid(const char *name);
bool orvex_dataset_file_name_valid(const char *name);

// The recordings root for this process: ORVEX_RECORDINGS_ROOT when set and
// non-empty, else the default. Copied into `out` (NUL-terminated); the text
// is cut at `size` - 1 bytes only when the value is longer, in which case a
// request with it will fail as not absolute or not found.
void orvex_dataset_root(char *out, size_t size);
