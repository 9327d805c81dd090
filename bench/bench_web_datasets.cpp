// Whole-dataset ZIP streaming of the web server (GET /api/datasets/NAME/
// download: request filter, admission, one-pass ZIP64 with CRC-32, chunked
// transfer) to a loopback client, beside sendfile() of the same files' bytes
// over a loopback socket, in the same run and with the same client loop. The
// dataset is 2 GiB of generated files read through the page cache.
// Counters: both throughputs in MiB/s and zip_over_sendfile (goal >= 0.8).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/authentication.hpp"
#include "server/controller.hpp"
#include "server/helpers.hpp"
#include "server/web_server.hpp"
#include "tests/support/web_loopback.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 8;
// 268435456 bytes, so the eight files together hold 2 GiB.
constexpr uint64_t kFileBytes = uint64_t{256} << 20;

int listenLoopback(int *port) { return orvex::test::web_loopback::listen_on(port, 16); }

int connectLoopback(int port) { return orvex::test::web_loopback::connect_to(port); }

// Sends `request` and reads until the peer closes; the bytes received.
uint64_t receiveAll(int fd, const std::string &request) {
  // The baseline passes an empty request and only reads. MSG_NOSIGNAL turns a write to a closed
  // peer into an error instead of a SIGPIPE that would end the process.
  if (!request.empty()) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Kept between calls on the same thread, so the 1 MiB allocation is not repeated for each
  // measured run.
  static thread_local std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  ssize_t n;
  while ((n = recv(fd, buffer.data(), buffer.size(), 0)) > 0) total += static_cast<uint64_t>(n);
  close(fd);
  return total;
}

void writeFiles(const fs::path &dataset) {
  fs::create_directories(dataset);
  // 131072 words of 8 bytes make a 1 MiB block, and 256 blocks make one file.
  std::vector<uint64_t> block((1 << 20) / 8);
  for (int f = 0; f < kFiles; ++f) {
    const int fd = open((dataset / ("camera-data-" + std::to_string(1000 + f) + ".bin")).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (uint64_t done = 0; done < kFileBytes; done += block.size() * 8) {
      // Each word depends on its index in the whole file and on the file number, so blocks do not
      // repeat: the second block starts at index 131072.
      for (size_t i = 0; i < block.size(); ++i) block[i] = (done / 8 + i) * 0x9E3779B97F4A7C15ULL + f;
      if (write(fd, block.data(), block.size() * 8) < 0) break;
    }
    close(fd);
  }
}

// Both servers read the same files, and each iteration runs the baseline and then the download,
// with separate totals of time and bytes.
void BM_DatasetZipBesideSendfile(benchmark::State &state) {
  char tmpl[] = "/tmp/orvex-bench-datasets-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const std::string name = "capture-bench";
  writeFiles(dir / "recordings" / name);
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(dir / "recordings" / name)) files.push_back(entry.path());
  // Directory iteration has no specified order; sorting makes the baseline send the files in the
  // same order every run.
  std::sort(files.begin(), files.end());

  orvex_web::web::Authentication auth(orvex_web::web::sha256("bench"), "orvex_session", orvex_web::web::monotonic);
  orvex_web::web::Controller controller(dir / "orvex-web-capture", dir / "recordings", (dir / "stream.sock").string(),
                                        512ULL << 20, false, "");
  orvex_web::web::WebServer web(auth, controller, dir);
  int webPort = 0;
  // The socket is already listening when the serving thread starts, so an early client waits in
  // the backlog instead of being refused.
  web.adopt(listenLoopback(&webPort));
  std::thread webThread([&] { web.serve(); });
  // The cookie name and the password must match those given to the Authentication object above, or
  // the request carries no valid session.
  const std::string request = "GET /api/datasets/" + name + "/download HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(webPort) + "\r\nCookie: orvex_session=" +
                              auth.login("admin", "bench").token + "\r\n\r\n";

  // The baseline: one connection per run, every file sent with sendfile().
  int plainPort = 0;
  const int plain = listenLoopback(&plainPort);
  // Each run starts a thread that serves one connection while the calling thread receives. Closing
  // c ends the receive loop, and the join must come before the return because a joinable
  // std::thread may not be destroyed.
  const auto sendfileRun = [&] {
    std::thread server([&] {
      const int c = accept4(plain, nullptr, nullptr, SOCK_CLOEXEC);
      for (const fs::path &p : files) {
        const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        off_t offset = 0;
        // One sendfile call may move less than asked, and Linux caps it just below 2 GiB. The call
        // advances offset, so the loop resumes where it stopped; an error or a zero return ends
        // that file.
        const off_t size = static_cast<off_t>(fs::file_size(p));
        while (offset < size && sendfile(c, fd, &offset, static_cast<size_t>(size - offset)) > 0) {
        }
        close(fd);
      }
      close(c);
    });
    const uint64_t bytes = receiveAll(connectLoopback(plainPort), "");
    server.join();
    return bytes;
  };

  // Warm the page cache for both.
  const uint64_t warm = sendfileRun();
  // Totals over all iterations; the warming run above is in neither.
  double zipSeconds = 0, sendfileSeconds = 0;
  uint64_t zipBytes = 0, sendfileBytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    sendfileBytes += sendfileRun();
    sendfileSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    zipBytes += receiveAll(connectLoopback(webPort), request);
    zipSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The serving thread must be told to stop before it is joined, and both come before the objects
  // it uses go out of scope.
  web.stop();
  webThread.join();
  close(plain);
  fs::remove_all(dir);

  const double mib = 1024.0 * 1024.0;
  // The bytes are counted as received on the socket, so HTTP headers, chunk framing and ZIP
  // records are included.
  const double zipRate = zipSeconds > 0 ? zipBytes / mib / zipSeconds : 0;
  const double sendfileRate = sendfileSeconds > 0 ? sendfileBytes / mib / sendfileSeconds : 0;
  state.counters["zip_MiBps"] = zipRate;
  state.counters["sendfile_MiBps"] = sendfileRate;
  state.counters["zip_over_sendfile"] = sendfileRate > 0 ? zipRate / sendfileRate : 0;
  // The byte count of the warming run, which is 2147483648 when every file arrives whole.
  state.counters["dataset_bytes"] = static_cast<double>(warm);
}

// The iteration count is fixed because each one moves about 4 GiB. Real time is reported since
// much of the work happens on server threads, which the main thread's CPU time would miss.
BENCHMARK(BM_DatasetZipBesideSendfile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
