// The host's side of the wire, for tests that talk to the agent below the
// SDK or check what the SDK reports: Unix socket connections, whole frames
// written and read by hand, the client options of a stream socket, and the
// "code text" of a refused request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/error.hpp"

namespace orvex::test {

struct HostFrame {
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> payload;
};

// Reads one whole frame (blocking, with a 5 s poll limit). False on failure,
// on a short read, or when the header is not a recognised frame header.
bool read_host_frame(int fd, HostFrame *out);

// Reads frames until one of `type`, at most `max_frames` of them (heartbeats
// and other events may come first). False when none came.
bool read_host_frame_of(int fd, uint8_t type, HostFrame *out, int max_frames = 20);

// Writes one frame (header and payload) without raising SIGPIPE; true when
// every byte was written.
bool send_host_frame(int fd, uint8_t type, uint32_t sequence, const std::vector<uint8_t> &payload);

// The 20-byte HELLO request payload: version 1, size 20, then the client's
// version text (at most 15 characters, zero-padded).
std::vector<uint8_t> hello_request_payload(const std::string &version);

// A connected Unix socket of `type` (SOCK_STREAM, SOCK_SEQPACKET, ...),
// close-on-exec; -1 when the connection failed.
int connect_unix(const std::string &path, int type);

// The SDK client's options for the agent socket `path`.
roziraz::ClientOptions client_options(const char *path, uint32_t command_timeout_ms);

// "code text" of the ERROR the agent refused `call` with (the SDK reports it
// as "agent rejected command 0xNN: code=C TEXT"), the whole message of an
// SDK error without a code, or "answered".
template <typename Call>
std::string refusal_code(Call &&call) {
  try {
    call();
  } catch (const roziraz::Error &e) {
    const std::string what = e.what();
    const size_t at = what.find("code=");
    return at == std::string::npos ? what : what.substr(at + 5);
  }
  return "answered";
}

// "code text" as an ERROR frame carries it: the text cut to 47 characters.
std::string error_code_text(int code, const std::string &text);

// "code text" of an ERROR frame (its text up to the first NUL, never past the
// payload), or "type N" for any other frame.
std::string frame_outcome(const Frame &f);

// The 20-byte VIDEO_START payload: 1280x1024, `rate` frames a second, a
// 4 MiB frame budget and `mode`.
std::vector<uint8_t> video_start_payload(uint32_t rate, uint32_t mode = 0);

}  // namespace orvex::test
