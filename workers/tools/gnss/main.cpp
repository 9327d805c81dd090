// orvex-web-gnss SOCKET: the GNSS monitor worker. It polls the agent's GNSS
// observation ring on the control socket SOCKET, feeds every new sentence
// into a GNSS sentence model and prints the model's positions and
// satellites as one JSON line after every poll (about every 100 ms), or a
// failure line about every 2 s while the agent cannot be read. SIGINT and
// SIGTERM end it with status 0; a wrong argument count with status 2. It
// takes no device session: it never opens the stream socket.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "orvex/control_socket.hpp"
#include "recording/gnss_plot.hpp"

namespace {

namespace plot = orvex::gnss_plot;

volatile sig_atomic_t live = 1;

void stop(int) { live = 0; }

// At most this many satellites per line, so that a line stays bounded.
constexpr size_t kMaxSatellites = 256;

void sleepMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A JSON string of the printable ASCII bytes of `text`; every other byte is
// dropped.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c >= 0x20 && c <= 0x7E) out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string numberText(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.12g", value);
  return buffer;
}

std::string optionalNumber(const std::optional<double> &value) {
  return value ? numberText(*value) : std::string("null");
}

bool fresh(uint64_t ms, uint64_t now, uint64_t limit) { return ms <= now && now - ms <= limit; }

std::string position(const plot::Position &p, uint64_t now) {
  const bool valid = p.valid && fresh(p.ms, now, 2000);
  std::string out = "{\"valid\":";
  out += valid ? "true" : "false";
  out += ",\"source\":" + quoted(p.source);
  out += ",\"epoch\":" + quoted(p.epoch);
  out += ",\"solution\":" + quoted(p.solution);
  out += ",\"quality\":" + std::to_string(p.quality);
  out += ",\"satellites\":" + std::to_string(p.satellites);
  out += ",\"sequence\":" + std::to_string(p.sequence);
  out += ",\"ms\":" + std::to_string(p.ms);
  // A position can only be older than the window it came in, but a signed
  // difference keeps a clock oddity from printing as a huge age.
  out += ",\"age_ms\":" +
         (p.sequence == 0 ? std::string("null")
                          : std::to_string(static_cast<int64_t>(now) - static_cast<int64_t>(p.ms)));
  out += ",\"latitude\":" + (valid ? numberText(p.latitude) : std::string("null"));
  out += ",\"longitude\":" + (valid ? numberText(p.longitude) : std::string("null"));
  out += ",\"height\":" + (valid ? optionalNumber(p.height) : std::string("null"));
  out += ",\"hdop\":" + optionalNumber(p.hdop);
  out += ",\"north_sigma\":" + optionalNumber(p.north_sigma);
  out += ",\"east_sigma\":" + optionalNumber(p.east_sigma);
  out += ",\"up_sigma\":" + optionalNumber(p.up_sigma);
  return out + "}";
}

std::string satellite(const plot::Satellite &s, uint64_t now) {
  std::string out = "{\"id\":" + quoted(s.id);
  out += ",\"system\":" + quoted(s.system);
  out += ",\"prn\":" + std::to_string(s.prn);
  out += ",\"signals\":" + quoted(s.signal);
  out += ",\"used\":";
  out += s.used ? "true" : "false";
  out += ",\"age_ms\":" + std::to_string(s.ms > now ? 0 : now - s.ms);
  out += ",\"azimuth\":" + optionalNumber(s.azimuth);
  out += ",\"elevation\":" + optionalNumber(s.elevation);
  out += ",\"cn0\":" + optionalNumber(s.cn0);
  return out + "}";
}

std::string report(const plot::Model &model) {
  const uint64_t now = model.now;
  std::string out = "{\"ok\":true,\"session\":\"" + std::to_string(model.session) + "\"";
  out += ",\"now\":" + std::to_string(now);
  out += ",\"gaps\":" + std::to_string(model.gaps);
  out += ",\"gnss\":" + position(model.gnss, now);
  out += ",\"rtk\":" + position(model.rtk, now);
  out += ",\"satellites\":[";
  const std::vector<plot::Satellite> satellites = model.satellites(now);
  for (size_t i = 0; i < satellites.size() && i < kMaxSatellites; ++i) {
    if (i != 0) out += ',';
    out += satellite(satellites[i], now);
  }
  return out + "]}";
}

// One line on standard output, flushed at once. The web server reads these
// lines; when it is gone (the pipe is closed) nobody ever will, so the
// worker ends rather than polling the agent for nobody.
void emit(const std::string &line) {
  if (std::fputs(line.c_str(), stdout) == EOF || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) == EOF) {
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string socket = argv[1];

  struct sigaction action {};
  action.sa_handler = stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  plot::Model model;
  while (live) {
    try {
      const orvex::GnssObservations window =
          orvex::roziraz::gnssObservations(model.last_sequence, model.session, socket, 500);
      model.update(window);
      emit(report(model));
    } catch (const std::exception &e) {
      emit("{\"ok\":false,\"error\":" + quoted(e.what()) + "}");
      for (int i = 0; i < 20 && live; ++i) sleepMs(100);
      continue;
    }
    sleepMs(100);
  }
  return 0;
}
