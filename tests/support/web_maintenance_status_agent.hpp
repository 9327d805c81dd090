// A fake agent behind the control socket for the web server's maintenance
// gate: it reads each maintenance request and answers it with a status.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "support/fake_control_socket.hpp"
#include "support/maintenance_peer.hpp"

namespace orvex::test {

// Answers every request ("SENSOR UPDATE <n>" and its n bytes) with the
// status record `status` gives at that moment; any other line is dropped.
inline FakeControlSocket::Handler maintenance_status_handler(std::function<MaintenanceStatusRecord()> status) {
  return [status = std::move(status)](FakeControlPeer &peer) {
    const std::string line = peer.readLine();
    if (line.rfind("SENSOR UPDATE ", 0) != 0) return;
    peer.readBytes(std::stoul(line.substr(14)));
    peer.write(encodeMaintenanceStatus(status()));
  };
}

}  // namespace orvex::test
