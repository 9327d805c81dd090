// Helpers shared by the client's asynchronous exchanges (live exposure rows,
// row/gain camera control, R7I recording switches). Internal to the SDK.
#pragma once

#include <mutex>
#include <string>

#include "client_impl.hpp"
#include "orvex/detail/bytes.hpp"

namespace orvex::roziraz::detail {

// A completion that arrives among the stream frames can only be trusted when
// the raw queue has kept every frame so far. Under the queue mutex: when the
// client queues stream frames, has dropped nothing and its queue has neither
// failed nor ended, switches the queue to lossless (nothing is evicted from
// now on) and returns true; otherwise changes nothing and returns false.
inline bool claimLosslessQueue(Client::Impl &impl) {
  std::lock_guard<std::mutex> lk(impl.queue_mutex);
  if (!impl.options.queue_stream_frames || impl.dropped_frames.load() != 0 ||
      impl.connection_ended || impl.queue_failed)
    return false;
  impl.lossless = true;
  return true;
}

// An ERROR frame as the agent writes it: flags 0, exactly 50 bytes.
inline bool wellFormedError(const Frame &frame) {
  return frame.type == FrameType::ERROR && frame.flags == 0 && frame.payload.size() == 50;
}

// The text of an ERROR frame (the 48-byte field after the code).
inline std::string errorFrameText(const Frame &frame) {
  return orvex::detail::fixedString(frame.payload, 2, 48);
}

}  // namespace orvex::roziraz::detail
