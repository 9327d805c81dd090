// A client fixture for the SDK cases that read the stream frames themselves.
#pragma once

#include "support/client_fixture.hpp"

namespace orvex::test {

class StreamingClientTest : public ClientTest {
 protected:
  // The fixture's options with the stream frames queued for readFrame.
  roziraz::ClientOptions streamOptions() const {
    roziraz::ClientOptions o = options();
    o.queue_stream_frames = true;
    return o;
  }
};

}  // namespace orvex::test
