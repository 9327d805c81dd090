// orvex-web-query SOCKET time|cors: one question about the Sensor Board's
// time or the correction service, answered as one JSON line. A correction
// request comes on standard input (at most 4096 bytes of JSON) and is
// validated completely before the agent is contacted; its password travels
// only there, and every buffer that held it is wiped. Exit 0 after an
// answer, 1 after any failure ({"error": text}); nothing on standard error.
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "orvex/client.hpp"
#include "common/cors_action.hpp"
#include "common/secret_input.hpp"
#include "worker/worker_queries.hpp"

namespace {

void print(const nlohmann::json &answer) {
  const std::string line = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  nlohmann::json request;
  try {
    if (argc != 3) throw std::invalid_argument("usage: orvex-web-query SOCKET time|cors");
    const std::string query = argv[2];
    if (query != "time" && query != "cors") throw std::invalid_argument("Unknown query");
    if (query == "cors") {
      std::string input = orvex_web::readSecretFd(0, 4096);
      try {
        request = nlohmann::json::parse(input);
      } catch (...) {
        orvex_web::wipe(input);
        throw;
      }
      orvex_web::wipe(input);
      orvex_web::web::corsAction(request);
    }
    orvex::roziraz::ClientOptions options;
    options.socket_path = argv[1];
    options.command_timeout_ms = 2500;
    orvex::roziraz::Client client = orvex::roziraz::Client::open(options);
    const nlohmann::json answer = query == "time" ? orvex_web::web::timing(client)
                                                  : orvex_web::web::corsControl(client, request);
    orvex_web::wipeStrings(request);
    client.close();
    print(answer);
    return 0;
  } catch (const std::exception &e) {
    orvex_web::wipeStrings(request);
    print({{"error", e.what()}});
    return 1;
  }
}
