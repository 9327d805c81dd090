// The host session table and device ownership.
//
// A host session is one descriptor (USB IN endpoint, standard-output duplicate
// or accepted stream socket). HELLO puts it into one of four slots with a
// fresh generation; on top of the table sits one device-wide owner, either a
// capture owner or a time-control holder. Every function takes the table's
// mutex (try-lock where stated); results are 0 or a negative errno unless
// stated.
#pragma once

#include <cstdint>

#include "base/capture_token.h"

inline constexpr unsigned ORVEX_SESSION_SLOTS = 4;

inline constexpr int ORVEX_OWNER_NONE = 0;
inline constexpr int ORVEX_OWNER_CAPTURE = 1;
inline constexpr int ORVEX_OWNER_TIME_CONTROL = 2;

int orvex_session_authenticate(int fd);
bool orvex_session_owner_is_authenticated(int fd);
// 0 when not authenticated.
uint64_t orvex_session_generation(int fd);

// Caps the session's camera rate at `limit` (20 or 10); the lowest cap wins.
int orvex_session_limit_network_camera_fps(int fd, uint32_t limit);
// `requested`, or the session's cap when one is set and lower.
uint32_t orvex_session_camera_fps(int fd, uint32_t requested);

int orvex_session_capture_claim(int fd);
bool orvex_session_capture_is_owner(int fd);
bool orvex_session_capture_available_to(int fd);
// 1 when it owned capture (now released), else 0.
int orvex_session_capture_release(int fd);
int orvex_session_capture_release_any();

int orvex_session_time_control_claim(int fd);
int orvex_session_time_control_release(int fd);

// Frees the session's slot and any ownership it held; true when it owned
// capture.
bool orvex_session_unregister(int fd);

int orvex_session_capture_token(int fd, capture_token *out);
bool orvex_session_capture_token_current(const capture_token *token);

// Runs `callback` under the table's mutex while the token is current
// (try-lock: -EBUSY when another thread holds it). The callback must not call
// any orvex_session_* function.
int orvex_session_capture_memory(const capture_token *token, int (*callback)(void *context),
                                 void *context);
// Runs `callback` under the mutex while nobody owns the device; it receives
// the last generation handed out.
int orvex_session_idle_memory(int fd, int (*callback)(void *context, uint64_t generation),
                              void *context);

// Snapshot of the owner, for logs and tests: kind (ORVEX_OWNER_*) and fd.
void orvex_session_owner(int *kind, int *fd);

// Test support: forget every session and ownership and restart the
// generations. `next_generation` presets the last generation handed out.
void orvex_session_reset_for_test(uint64_t next_generation, uint64_t capture_generation);
