// The session controller: HELLO, TIME, PING, DEVICE_INFO, NETWORK_INFO,
// KEEPALIVE, TIME_SYNC, TIME_SET, the GNSS status requests and the rover RTCM
// switch (types 1..4, 11..14, 58..61).
#pragma once

#include <cstdint>

#include "core/link/host_link.h"

// Answers one request of the types above; returns the reply's write result.
int session_controller_handle(const host_link_services *services, const dispatch_request *req);

// The ping counter after the last PING (starts at 0).
uint64_t session_ping_counter();

// TIME_SET_RESPONSE payload.
void session_encode_time_confirmation(const host_link_time_confirmation &c, uint8_t out[48]);
