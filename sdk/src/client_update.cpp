// Software installation over the client's connection: the Sensor Board
// maintenance job (frame type 75), the agent image and Sensor Board image
// uploads with their commit and restart checks, and the whole-system update
// that runs both in a fixed order.
#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_impl.hpp"
#include "orvex/sha256.hpp"
#include "orvex/status.hpp"

namespace orvex::roziraz {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaintenanceRequestTimeoutMs = 10000;
constexpr uint32_t kMaintenanceStatusTimeoutMs = 3000;
constexpr uint32_t kUpgradeStepTimeoutMs = 10000;
constexpr uint32_t kAgentCommitTimeoutMs = 30000;
constexpr uint32_t kFullPackageCommitTimeoutMs = 90000;
constexpr uint32_t kFullUpdateStatusTimeoutMs = 3000;
// Pauses between two reconnect attempts of the restart check; the board loop in upgradeSystem
// polls with kBoardPollStep instead.
constexpr auto kAgentRetryPause = std::chrono::milliseconds(250);
constexpr auto kFullUpdateRetryPause = std::chrono::seconds(1);
constexpr auto kBoardPollStep = std::chrono::milliseconds(250);
// A Sensor Board that was just programmed needs a while before its heartbeat
// and version can mean anything; asking earlier only sees the old state.
constexpr auto kBoardQuietPeriod = std::chrono::milliseconds(3500);
// Limits for the caller's restart_timeout_ms: 1000 becomes 5000 and 600000 becomes 300000. The
// lower limit stays above kBoardQuietPeriod, so at least 1.5 s of the wait are left for asking.
constexpr uint32_t kBoardWaitMinMs = 5000;
constexpr uint32_t kBoardWaitMaxMs = 300000;

constexpr size_t kAgentVersionChars = 15;
constexpr size_t kSensorBoardVersionChars = 31;

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

// Reduces a HELLO to the fields the restart judges compare. The same reduction is used before the
// upload and after each reconnect, so both sides hold the same fields.
orvex::detail::AgentRestartObservation observe(const HelloInfo &hello) {
  orvex::detail::AgentRestartObservation o;
  o.agent_version = hello.agent_version;
  o.agent_pid = hello.agent_pid;
  o.agent_start_us = hello.agent_start_us;
  o.last_update_result = hello.last_update_result;
  o.last_update_version = hello.last_update_version;
  return o;
}

// Sleeps `pause`, but not past the deadline.
void pauseUntil(Clock::duration pause, Clock::time_point deadline) {
  // The clock is read once, so the difference below stays positive. With 100 ms left, a 250 ms
  // pause sleeps 100 ms; past the deadline it returns at once, and the caller must test the
  // deadline itself.
  const auto now = Clock::now();
  if (now >= deadline) return;
  std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
}

}  // namespace

// ---- Sensor Board maintenance job --------------------------------------------

SensorBoardUpdateJob Client::startSensorBoardUpdate(const std::string &image_path,
                                                    const SensorBoardUpdateOptions &options) {
  // The detail helper works from the image path and options; this method lends it the connection,
  // as a function that sends one request through command() and returns the reply.
  return orvex::detail::startSensorBoardUpdate(
      [this](const std::vector<uint8_t> &request) {
        return command(FrameType::SENSOR_BOARD_MAINTENANCE, request, kMaintenanceRequestTimeoutMs);
      },
      image_path, options);
}

SensorBoardUpdateJob Client::sensorBoardUpdateStatus(uint64_t task) {
  return orvex::detail::sensorBoardUpdateStatus(
      [this](const std::vector<uint8_t> &request) {
        return command(FrameType::SENSOR_BOARD_MAINTENANCE, request, kMaintenanceStatusTimeoutMs);
      },
      task);
}

// ---- agent image ---------------------------------------------------------------

UpgradeStatus Client::upgradeAgentImage(const std::vector<uint8_t> &image,
                                        const UpgradeOptions &options,
                                        const std::function<void(const UpgradeStatus &)> &progress,
                                        bool full_package) {
  // These checks and the target lookup come before UPGRADE_BEGIN, so a refused argument throws
  // before the agent has been sent anything.
  if (!isOpen()) fail("client is not open");
  if (streamTransferActive()) fail("stop camera, IMU, and LiDAR transfer before upgrading the agent");
  orvex::detail::checkAgentUpgradeOptions(options);
  const std::string target = orvex::detail::agentUpgradeTarget(image, options, full_package);
  if (image.size() > orvex::detail::kAgentImageSizeLimit)
    fail("agent image exceeds the 64 MiB update limit");

  // Must be read before the upload: the judges decide on a restart by comparing this old version,
  // pid, start time and last update result with those of the agent that answers later.
  const orvex::detail::AgentRestartObservation before = observe(hello());
  // A copy, because the reconnect loop needs the options after close() has ended this connection.
  const ClientOptions reconnect = impl_->options;

  // Each parsed reply overwrites the whole status, so the target version is put back in before
  // every callback. An exception thrown by the callback ends the upgrade, since no report() call
  // lies inside a try block.
  const auto report = [&](UpgradeStatus &status) {
    status.target_version = target;
    if (progress) progress(status);
  };

  UpgradeStatus status = parseUpgradeStatus(command(
      FrameType::UPGRADE_BEGIN,
      orvex::detail::upgradeBeginPayload(image, options.chunk_size, target, kAgentVersionChars),
      kUpgradeStepTimeoutMs));
  // Reported before the code is tested, so the callback also sees the status of a refused step
  // before the exception leaves.
  report(status);
  if (status.code != 0) fail("upgrade begin failed: " + status.message);

  // One chunk is outstanding at a time: the next is sent only after the reply to the previous one
  // carried code 0. A refused chunk therefore ends the upload before any commit.
  for (const auto &[offset, length] : orvex::detail::upgradeChunkPlan(image.size(), options.chunk_size)) {
    status = parseUpgradeStatus(command(FrameType::UPGRADE_CHUNK,
                                        orvex::detail::upgradeChunkPayload(image, offset, length),
                                        kUpgradeStepTimeoutMs));
    report(status);
    if (status.code != 0) fail("upgrade chunk failed: " + status.message);
  }

  // Stays empty only when a full package's commit threw; for a plain agent image the exception is
  // passed on.
  std::optional<Frame> commit_reply;
  try {
    commit_reply = command(FrameType::UPGRADE_COMMIT,
                           orvex::detail::upgradeCommitPayload(full_package),
                           full_package ? kFullPackageCommitTimeoutMs : kAgentCommitTimeoutMs);
  } catch (const std::exception &) {
    // A whole package restarts the agent and its services while committing;
    // the reply can be lost with the connection, and the transaction's own
    // record tells the outcome after the restart.
    if (!full_package) throw;
  }
  if (commit_reply) {
    status = parseUpgradeStatus(*commit_reply);
  } else {
    // There is no reply to parse here, so status keeps the remaining fields of the last upload
    // reply, and code 0 takes it past the check below.
    status.code = 0;
    status.message = "commit acknowledgement lost; verifying full transaction";
  }
  report(status);
  if (status.code != 0) fail("upgrade commit failed: " + status.message);
  // Without verification the present connection is left open, and the commit status is returned as
  // it stands.
  if (!options.verify_restart) return status;

  // ---- restart verification ----
  status.message = "waiting for agent restart";
  report(status);
  // From here on this client is closed. It becomes usable again only when a fresh connection is
  // moved into it, on a verified, rolled back or rejected verdict; after a timeout it stays
  // closed.
  close();
  // Hash of the complete uploaded package, handed to fullUpdateStatus with each status reply so
  // that the reply is read against this very package.
  const std::string package_digest = full_package ? orvex::detail::sha256Hex(image) : std::string();
  // One deadline covers all attempts together. It is tested between attempts, so an attempt begun
  // just before it still runs to its own end.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.restart_timeout_ms);
  std::string last_running;
  bool any_hello = false;
  std::string last_transport_error;

  while (Clock::now() < deadline) {
    // A new client for each pass keeps the leftovers of a failed open out of the next attempt.
    Client fresh;
    orvex::detail::AgentRestartObservation now;
    orvex::detail::AgentRestartVerdict verdict = orvex::detail::AgentRestartVerdict::retry;
    try {
      fresh.openDevice(reconnect);
      now = observe(fresh.hello());
      // Recorded before the full-package status request, so an agent that answers HELLO but fails
      // that request still shows up with its version in the timeout message.
      any_hello = true;
      last_running = now.agent_version;
      if (full_package) {
        const uint8_t state = orvex::detail::fullUpdateStatus(
            fresh.command(FrameType::FULL_UPDATE_STATUS_GET, {}, kFullUpdateStatusTimeoutMs),
            package_digest);
        // The whole-package judge also gets the state byte just read, besides the two observations
        // and the target that suffice for a plain agent image.
        verdict = orvex::detail::judgeFullUpdateRestart(before, now, target, state);
      } else {
        verdict = orvex::detail::judgeAgentRestart(before, now, target);
      }
    } catch (const std::exception &e) {
      // Still restarting, a refused HELLO or an unreadable status: try again.
      last_transport_error = e.what();
      pauseUntil(full_package ? Clock::duration(kFullUpdateRetryPause)
                              : Clock::duration(kAgentRetryPause),
                 deadline);
      continue;
    }

    using Verdict = orvex::detail::AgentRestartVerdict;
    // Handled outside the try block, because fail() throws a std::exception that the catch above
    // would take for an agent still restarting. The fresh connection is adopted first, so the
    // caller is left with an open client to the running agent.
    if (verdict == Verdict::rolled_back || verdict == Verdict::rejected) {
      *this = std::move(fresh);
      // A full package ends with the exception alone; only the plain agent image sends a last
      // status to the callback.
      if (full_package) {
        fail(verdict == Verdict::rolled_back
                 ? "application update rolled back; Sensor Board firmware was not reverted"
                 : "application update rejected; Sensor Board firmware may already be updated");
      }
      // These values are set here, not read from a reply, so the callback gets a nonzero code
      // before the exception follows.
      status.code = 1;
      status.state = 4;
      status.rolled_back = verdict == Verdict::rolled_back;
      status.running_version = now.agent_version;
      status.message = status.rolled_back ? "agent upgrade rolled back"
                                          : "agent updater rejected the image";
      report(status);
      fail(status.message + "; running version=" + now.agent_version);
    }
    if (verdict == Verdict::verified) {
      status.verified = true;
      status.running_version = now.agent_version;
      status.message = full_package ? "Agent, Web and network service transaction verified"
                                    : "agent restart and version verified";
      *this = std::move(fresh);
      report(status);
      return status;
    }
    // The agent answered but the verdict is still open, for example because the restart has not
    // happened yet. The connection is given up before the pause, not held through it.
    fresh.close();
    pauseUntil(full_package ? Clock::duration(kFullUpdateRetryPause)
                            : Clock::duration(kAgentRetryPause),
               deadline);
  }

  // A version seen in any HELLO takes precedence over the last transport error, which is named
  // only if no attempt got as far as a HELLO.
  std::string message = "timed out waiting for agent version " + target;
  if (any_hello) {
    message += "; last running version=" + last_running;
  } else if (!last_transport_error.empty()) {
    message += "; last transport error=" + last_transport_error;
  }
  fail(message);
}

// ---- Sensor Board image ----------------------------------------------------------

SensorBoardUpgradeStatus Client::upgradeSensorBoardImage(
    const std::vector<uint8_t> &image, const UpgradeOptions &options,
    const std::function<void(const SensorBoardUpgradeStatus &)> &progress) {
  orvex::detail::checkSensorBoardUpgrade(image, options);

  SensorBoardUpgradeStatus status = parseSensorBoardUpgradeStatus(command(
      FrameType::SENSOR_BOARD_UPGRADE_BEGIN,
      orvex::detail::upgradeBeginPayload(image, options.chunk_size, options.version,
                                         kSensorBoardVersionChars),
      kUpgradeStepTimeoutMs));
  if (progress) progress(status);
  if (status.code != 0) fail("sensor-board upgrade begin failed: " + status.message);

  for (const auto &[offset, length] : orvex::detail::upgradeChunkPlan(image.size(), options.chunk_size)) {
    status = parseSensorBoardUpgradeStatus(
        command(FrameType::SENSOR_BOARD_UPGRADE_CHUNK,
                orvex::detail::upgradeChunkPayload(image, offset, length), kUpgradeStepTimeoutMs));
    if (progress) progress(status);
    if (status.code != 0) fail("sensor-board upgrade chunk failed: " + status.message);
  }

  // The commit is answered by a stream of progress statuses while the agent
  // programs the Sensor Board, so it is sent without waiting and its answers
  // are read from the raw event queue.
  connected();
  // The two lambdas below keep this raw pointer, so the client must hold the same Impl until
  // awaitSensorBoardCommit returns; the progress callback must not close or move the client.
  Impl *impl = impl_.get();
  // The sequence number is passed on to the wait, which needs it to tell the answers to this
  // commit from the other frames in the queue.
  const uint32_t sequence = impl->writeNextFrame(FrameType::SENSOR_BOARD_UPGRADE_COMMIT,
                                                 orvex::detail::upgradeCommitPayload(false));
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(orvex::detail::kSensorBoardCommitWaitMs);
  return orvex::detail::awaitSensorBoardCommit(
      [impl](uint32_t timeout_ms) { return impl->readWireFrame(timeout_ms); }, sequence, deadline,
      progress, [impl](std::vector<Frame> &&frames) {
        // Frames of others go back ahead of everything that arrived later:
        // behind frames handed back earlier (those are older still), in the
        // order they arrived.
        std::lock_guard<std::mutex> lk(impl->queue_mutex);
        for (Frame &f : frames) impl->deferred.push_back(std::move(f));
      });
}

// ---- whole system ----------------------------------------------------------------

SystemUpgradeResult Client::upgradeSystem(
    const std::string &package_path, const UpgradeOptions &options,
    const std::function<void(const SystemUpgradeProgress &)> &progress) {
  // upgradeAgentImage tests the same two conditions, but it runs second; here they stop the update
  // before the Sensor Board is written.
  if (!isOpen()) fail("client is not open");
  if (streamTransferActive())
    fail("stop camera, IMU, and LiDAR transfer before upgrading the system");

  // done and total count over the whole update, step_done and step_total over the current phase.
  // Phases are not reported in numeric order: 0 for the checks, 2 for the Sensor Board, 1 for the
  // agent, 3 at the end.
  const auto report = [&](uint16_t phase, uint64_t done, uint64_t total, uint64_t step_done,
                          uint64_t step_total, const std::string &message) {
    if (!progress) return;
    SystemUpgradeProgress p;
    p.phase = phase;
    p.done = done;
    p.total = total;
    p.step_done = step_done;
    p.step_total = step_total;
    p.message = message;
    progress(p);
  };

  report(0, 0, 0, 0, 0, "validating package");
  const orvex::detail::SystemUpgradePackageContents package =
      orvex::detail::readSystemUpgradePackage(package_path);
  // Format 2 uploads the complete package file to the agent; other formats upload only the agent
  // image taken from it.
  const bool full = package.format_version == 2;
  const std::string sdk = hostSdkVersion();

  if (full) orvex::detail::checkFullUpdateAllowed(package, options, sdk);
  // Every argument of both uploads is checked before the first of them: a
  // refusal found only at the agent upload would leave the Sensor Board on
  // new firmware beside the old agent.
  const UpgradeOptions agent_options = orvex::detail::systemAgentOptions(package, options, sdk);
  const std::vector<uint8_t> &upload = full ? package.package_bytes : package.agent_image;
  orvex::detail::checkAgentUpgradeOptions(agent_options);
  (void)orvex::detail::agentUpgradeTarget(upload, agent_options, full);
  if (upload.size() > orvex::detail::kAgentImageSizeLimit)
    fail("agent image exceeds the 64 MiB update limit");

  // Asked before either upload, so a pending update ends this one with nothing sent to the board.
  if (full) {
    const uint8_t state = orvex::detail::fullUpdateStatus(
        command(FrameType::FULL_UPDATE_STATUS_GET, {}, kFullUpdateStatusTimeoutMs), std::string());
    if (state == 1) fail("another full update is pending; inspect its result first");
  }

  const HelloInfo running = hello();
  // Required even if the board step turns out to be skipped, since that choice rests on the board
  // version reported in HELLO.
  if (!deviceInfo().sensor_board_online) fail("sensor-board is offline; cannot verify upgrade version");

  const bool skip = orvex::detail::skipSensorBoard(package, running.sensor_board_version);
  UpgradeOptions board_options;
  board_options.version = package.sensor_board_version;
  board_options.chunk_size = options.chunk_size;
  // The restart wait for the board is done by the loop further down, not by the upload.
  board_options.verify_restart = false;
  board_options.restart_timeout_ms = options.restart_timeout_ms;
  if (!skip) orvex::detail::checkSensorBoardUpgrade(package.sensor_board_image, board_options);
  const uint64_t total = orvex::detail::systemUpgradeTotal(package, skip);
  report(0, 0, total, 0, 0, "package verified");

  SystemUpgradeResult result;
  orvex::detail::fillSystemUpgradeResult(&result, package);

  // Twice the image size, because board progress is the sum of transferred and detail. For a
  // 100000 byte image the share is 200000, and an agent upload at 50000 bytes then reports 250000.
  const uint64_t board_share = skip ? 0 : 2 * package.sensor_board_size;
  if (skip) {
    // No board reply exists on this path, so the result is filled in by hand for the completeness
    // check at the end.
    result.sensor_board.code = 0;
    result.sensor_board.state = 5;
    result.sensor_board.message =
        "sensor-board " + package.sensor_board_version + " already installed; skipped (same version)";
    report(2, 0, total, 0, board_share, result.sensor_board.message);
  } else {
    // A failed board upload throws from here, so the agent upload is not reached.
    result.sensor_board = upgradeSensorBoardImage(
        package.sensor_board_image, board_options, [&](const SensorBoardUpgradeStatus &s) {
          const uint64_t done = static_cast<uint64_t>(s.transferred) + s.detail;
          report(2, done, total, done, board_share, s.message);
        });

    // The agent restarts the Sensor Board after programming it; wait until
    // it answers again with the new version.
    report(2, board_share, total, board_share, board_share,
           "waiting for sensor-board restart heartbeat");
    const auto start = Clock::now();
    const uint32_t wait_ms = std::clamp(options.restart_timeout_ms, kBoardWaitMinMs, kBoardWaitMaxMs);
    const auto deadline = start + std::chrono::milliseconds(wait_ms);
    const std::string &target = package.sensor_board_version;
    std::string last_version;
    bool have_version = false;
    std::string last_error;
    bool restored = false;
    // Each pass sleeps, asks, then tests the deadline, so a match found in the last pass still
    // counts. With 250 ms steps the first question comes in the 14th pass at the latest, 3500 ms
    // after the start.
    while (!restored) {
      pauseUntil(kBoardPollStep, deadline);
      if (Clock::now() - start >= kBoardQuietPeriod) {
        try {
          // Being online is not enough: the board must also report the requested version, so a
          // heartbeat with the old one keeps the loop going.
          if (deviceInfo().sensor_board_online) {
            last_version = hello().sensor_board_version;
            have_version = true;
            restored = last_version == target;
          }
        } catch (const std::exception &e) {
          // A failed query is only remembered for the final message; the next pass asks again.
          last_error = e.what();
        }
      }
      if (!restored && Clock::now() >= deadline) {
        std::string message = "sensor-board did not restore the requested firmware version " +
                              target + " after upgrade";
        if (have_version) message += "; last reported version=" + last_version;
        if (!last_error.empty()) message += "; last DeviceInfo error=" + last_error;
        fail(message);
      }
    }
    report(2, board_share, total, board_share, board_share,
           "sensor-board restarted; heartbeat restored");
  }

  // Runs only once the board is skipped or back with its new version. With verification on, this
  // call also replaces the connection of this client.
  result.agent = upgradeAgentImage(
      upload, agent_options,
      [&](const UpgradeStatus &s) {
        report(1, board_share + s.transferred, total, s.transferred, upload.size(), s.message);
      },
      full);

  // Verification is asked of the agent only when this SDK can talk to the new
  // agent; an upload committed for another SDK version completes unverified.
  if (!orvex::detail::systemUpgradeComplete(result, agent_options.verify_restart)) {
    result.complete = false;
    fail("system upgrade did not complete");
  }
  result.complete = true;
  report(3, total, total, package.agent_size, package.agent_size,
         orvex::detail::systemUpgradeFinalMessage(package, skip, sdk,
                                                  agent_options.verify_restart));
  return result;
}

}  // namespace orvex::roziraz
