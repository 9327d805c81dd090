// The device facade in-process with a stand-in capture worker: a Controller
// in a temporary folder whose worker program is `worker` (a script the test
// writes there) or a process the test installs as the running worker, and
// the helpers its tests share.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/controller.hpp"
#include "server/helpers.hpp"
#include "support/temp_dir.hpp"

namespace orvex::test::facade {

inline std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The message of the HttpError `call` throws (its status in `status`), or
// "<no error>".
template <class F>
std::string httpError(F &&call, int *status = nullptr) {
  try {
    call();
  } catch (const orvex_web::web::HttpError &e) {
    if (status != nullptr) *status = e.status();
    return e.what();
  }
  return "<no error>";
}

inline bool eventually(const std::function<bool()> &done, int timeout_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class StandInWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    worker = dir.path() / "orvex-web-capture";
  }
  void TearDown() override { controller.reset(); }

  // A facade whose worker program is `worker`, keeping `reserve` bytes free.
  std::unique_ptr<orvex_web::web::Controller> make(uint64_t reserve) {
    return std::make_unique<orvex_web::web::Controller>(worker, dir.path() / "recordings",
                                                        (dir.path() / "stream.sock").string(), reserve, false, "");
  }

  // The worker's status document as the facade holds it.
  nlohmann::json document() {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    return controller->workerStatus;
  }
  void setDocument(const nlohmann::json &status) {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    controller->workerStatus = status;
  }
  // Installs `argv`, started here, as the facade's running capture worker
  // whose last status was `status`.
  void adopt(const std::vector<std::string> &argv, const nlohmann::json &status) {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    controller->captureWorker = std::make_shared<orvex_web::web::Process>(argv, std::vector<std::string>{}, false);
    controller->workerStatus = status;
  }
  bool workerGone() {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    return controller->captureWorker == nullptr;
  }
  pid_t workerPid() {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    return controller->captureWorker ? controller->captureWorker->pid() : -1;
  }

  orvex::test::TempDir dir;
  std::filesystem::path worker;
  std::unique_ptr<orvex_web::web::Controller> controller;
};

}  // namespace orvex::test::facade
