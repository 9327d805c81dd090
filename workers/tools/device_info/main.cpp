// orvex-web-device-info SOCKET: the device information page's report as one
// JSON line (exit 0), or {"ok":false,"error":...} (exit 1); a wrong
// argument count exits 2 without output.
#include <cstdio>
#include <exception>
#include <string>

#include "orvex/client.hpp"
#include "worker/worker_queries.hpp"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  std::string line;
  int status = 0;
  try {
    orvex::roziraz::ClientOptions options;
    options.socket_path = argv[1];
    options.command_timeout_ms = 2500;
    orvex::roziraz::Client client = orvex::roziraz::Client::open(options);
    line = orvex_web::deviceInformation(client);
    client.close();
  } catch (const std::exception &e) {
    line = "{\"ok\":false,\"error\":" + orvex_web::jsonQuote(e.what()) + "}";
    status = 1;
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return status;
}
