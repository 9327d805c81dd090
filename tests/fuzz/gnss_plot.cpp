// The GNSS sentence model: sentences and receiver logs (outside input, from
// the receiver through the agent) fed in observation windows and one by
// one.
//
// Input: a list of records. A record whose first byte is odd closes a window
// (next bytes: revision selector, end-time step; bit 1: restarted); an even
// one is an observation (two length bytes, the text, a time byte; bit 2:
// also applied directly; bit 3: repeats the previous sequence number).
// Invariants: the model never fails; its maps stay within 128 cycles; a
// complete cycle holds at most four satellites per sentence, all within
// 2000 ms of its first; after a window no valid position is older than
// 2000 ms or newer than the window; valid coordinates are on the globe; the
// satellite list is in strictly ascending id order and no older than 3000
// ms; a text over 1023 bytes or without "*" changes nothing.
#include <cmath>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "recording/gnss_plot.hpp"

namespace {

namespace plot = orvex::gnss_plot;

std::string fingerprint(const plot::Model &m) {
  std::string out;
  for (const plot::Position *p : {&m.gnss, &m.rtk}) {
    out += std::to_string(p->valid) + p->source + p->epoch + p->solution + std::to_string(p->quality) +
           std::to_string(p->satellites) + std::to_string(p->sequence) + std::to_string(p->ms) + "|";
  }
  for (const auto &[name, c] : m.cycles) out += name + std::to_string(c.expected) + std::to_string(c.satellites.size());
  out += "|";
  for (const auto &[name, c] : m.views) out += name + std::to_string(c.ms) + std::to_string(c.satellites.size());
  out += "|";
  for (const auto &[name, u] : m.used_sets) out += name + std::to_string(u.ms) + std::to_string(u.ids.size());
  return out;
}

void checkPosition(const plot::Position &p, const char *source) {
  if (p.sequence == 0) {
    FUZZ_CHECK(!p.valid && p.source.empty());
    return;
  }
  FUZZ_CHECK(p.source == source);
  if (!p.valid) return;
  FUZZ_CHECK(std::isfinite(p.latitude) && std::fabs(p.latitude) <= 90);
  FUZZ_CHECK(std::isfinite(p.longitude) && std::fabs(p.longitude) <= 180);
  FUZZ_CHECK(p.quality == 1 || p.quality == 2 || p.quality == 4 || p.quality == 5);
  FUZZ_CHECK(p.satellites >= 1);
  FUZZ_CHECK(!p.height || std::isfinite(*p.height));
}

void checkModel(const plot::Model &m) {
  FUZZ_CHECK(m.cycles.size() <= plot::Model::kMaxCycles && m.views.size() <= plot::Model::kMaxCycles);
  for (const auto &[name, c] : m.views) {
    FUZZ_CHECK(c.total >= 1 && c.total <= 32 && c.expected == c.total + 1);
    FUZZ_CHECK(c.satellites.size() <= 4u * static_cast<size_t>(c.total));
    for (const plot::Satellite &s : c.satellites) FUZZ_CHECK(s.ms >= c.ms && s.ms - c.ms <= 2000);
  }
  for (const auto &[name, c] : m.cycles) FUZZ_CHECK(c.expected >= 2 && c.expected <= c.total);
  checkPosition(m.gnss, "GGA");
  checkPosition(m.rtk, "ADRNAV");
}

void checkAfterWindow(const plot::Model &m) {
  for (const plot::Position *p : {&m.gnss, &m.rtk}) {
    if (p->valid) FUZZ_CHECK(p->ms <= m.now && m.now - p->ms <= 2000);
  }
  const std::vector<plot::Satellite> sats = m.satellites(m.now);
  for (size_t i = 0; i < sats.size(); ++i) {
    FUZZ_CHECK(sats[i].ms <= m.now && m.now - sats[i].ms <= 3000);
    if (i > 0) FUZZ_CHECK(sats[i - 1].id < sats[i].id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  orvex_fuzz::Cursor in(data, size);
  plot::Model model;
  orvex::GnssObservations window;
  uint64_t clock = 10000, sequence = 0;
  while (in.left() > 0) {
    const uint8_t op = in.byte();
    if (op & 1) {
      window.revision = 1 + in.byte() % 3;
      clock += static_cast<uint64_t>(in.byte()) * 20;
      window.end_time_ms = clock;
      window.end_sequence = sequence;
      window.restarted = (op & 2) != 0;
      model.update(window);
      FUZZ_CHECK(model.session == window.revision && model.now == clock);
      FUZZ_CHECK(model.last_sequence == sequence);
      checkModel(model);
      checkAfterWindow(model);
      window.observations.clear();
      continue;
    }
    size_t length = in.byte();
    length |= static_cast<size_t>(in.byte() & 0x07) << 8;
    const uint8_t *text = nullptr;
    length = in.take(length, &text);
    orvex::GnssObservation o;
    o.data.assign(reinterpret_cast<const char *>(text), length);
    if (!(op & 8) || sequence == 0) ++sequence;
    o.sequence = sequence;
    const uint64_t back = static_cast<uint64_t>(in.byte()) * 25;
    o.time_ms = clock + 500 > back ? clock + 500 - back : 0;
    if (op & 4) {
      const std::string before = fingerprint(model);
      model.sentence(o);
      if (o.data.size() > 1023 || o.data.find('*') == std::string::npos) FUZZ_CHECK(fingerprint(model) == before);
      checkModel(model);
    }
    window.observations.push_back(std::move(o));
  }
  return 0;
}
