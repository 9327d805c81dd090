// An orvex::roziraz::Client connected to a ScriptedAgent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "orvex/client.hpp"
#include "support/scripted_agent.hpp"

namespace orvex::test {

class ClientTest : public ::testing::Test {
 protected:
  roziraz::ClientOptions options() const {
    roziraz::ClientOptions o;
    o.socket_path = agent.path();
    o.command_timeout_ms = 3000;
    return o;
  }

  void open(const roziraz::ClientOptions &o) { client.openDevice(o); }
  void open() { open(options()); }

  void TearDown() override { client.close(); }

  // A synchronous round trip: every event the peer pushed before it has been
  // taken by the client's receive thread once this returns.
  void sync() {
    agent.reply(wire_type(FrameType::PING), wire_type(FrameType::PONG), Bytes(16, 0));
    (void)client.command(FrameType::PING, {}, 3000);
  }

  // Waits until `pred` holds (true) or the time is up (false).
  static bool eventually(const std::function<bool()> &pred, int timeout_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  ScriptedAgent agent;
  roziraz::Client client;
};

// Runs `call` and checks that it throws exactly E with exactly `text`.
template <typename E, typename F>
void expectThrowText(F &&call, const std::string &text) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected \"" << text << "\"";
  } catch (const E &e) {
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception &e) {
    ADD_FAILURE() << "other exception: " << e.what() << " (expected \"" << text << "\")";
  }
}

// The same for orvex::roziraz::Error, also checking its code.
template <typename F>
void expectError(F &&call, roziraz::ErrorCode code, const std::string &text) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected \"" << text << "\"";
  } catch (const roziraz::Error &e) {
    EXPECT_EQ(e.code(), code) << e.what();
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception &e) {
    ADD_FAILURE() << "other exception: " << e.what() << " (expected \"" << text << "\")";
  }
}

}  // namespace orvex::test
