// The GNSS sentence model: sentence acceptance (form, characters,
// checksums), the GGA, receiver-log, GSA and GSV handling, windows with
// their session, restart, cursor and ageing rules, and the satellite list.
// Sentences are built with the simulated receiver's own encoders, which
// share no code with the model; a few checksums are written out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "recording/gnss_plot.hpp"
#include "sim/gnss_source.h"

namespace {

namespace plot = orvex::gnss_plot;
using orvex::GnssObservation;
using orvex::GnssObservations;
using orvex::sim::GnssSource;

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
std::string nmea(const std::string &body) { return chomp(GnssSource::nmea(body)); }
std::string log(const std::string &body, bool lower = false) { return chomp(GnssSource::unicore(body, lower)); }

GnssObservation obs(const std::string &text, uint64_t ms = 1000, uint64_t sequence = 1) {
  return GnssObservation{sequence, ms, text};
}

const std::string kGga = "$GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,0001*79";

// header: ADRNAVA, port, time reference, time status, week, ms of week, 4 more.
std::string adrnavBody(const std::string &type, const std::string &timeRef = "GPS", const std::string &solStatus = "SOL_COMPUTED") {
  std::string body = "ADRNAVA,COM1," + timeRef + ",FINE,2300,345600000,0,0,0,1;" + solStatus + "," + type +
                     ",52.500000000,13.250000000,35.000,40.000,WGS84,0.010,0.020,0.030,a,b,c,d,12";
  for (int i = 15; i < 29; ++i) body += ",x";
  return body;
}

TEST(GnssPlotText, SplitNumberIntegerCoordinateUtc) {
  EXPECT_EQ(plot::split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(plot::split("abc", ','), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(plot::split("", ','), (std::vector<std::string>{""}));

  struct NumberCase {
    const char *text;
    double min, max;
    bool present;
    double value;
  } numbers[] = {
      {"1.5", 0, 2, true, 1.5},   {"-3", -5, 5, true, -3},  {"1e2", 0, 1000, true, 100},
      {" 1", 0, 2, false, 0},     {"1 ", 0, 2, false, 0},   {"", 0, 2, false, 0},
      {"1x", 0, 2, false, 0},     {"inf", -1e300, 1e300, false, 0}, {"nan", -1, 1, false, 0},
      {"2.0001", 0, 2, false, 0}, {"0", 0, 0, true, 0},
  };
  for (const auto &c : numbers) {
    const auto v = plot::number(c.text, c.min, c.max);
    EXPECT_EQ(v.has_value(), c.present) << c.text;
    if (v) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
  EXPECT_EQ(plot::integer("12", 0, 255), 12);
  EXPECT_EQ(plot::integer("12.0", 0, 255), 12);
  EXPECT_EQ(plot::integer("12.5", 0, 255), -1);
  EXPECT_EQ(plot::integer("256", 0, 255), -1);

  EXPECT_NEAR(*plot::coordinate("5230.0000", "N", true), 52.5, 1e-12);
  EXPECT_NEAR(*plot::coordinate("01320.0000", "W", false), -(13 + 20.0 / 60), 1e-12);
  EXPECT_NEAR(*plot::coordinate("4807.038", "S", true), -(48 + 7.038 / 60), 1e-12);
  EXPECT_FALSE(plot::coordinate("5260.0000", "N", true));   // 60 minutes
  EXPECT_FALSE(plot::coordinate("9001.0000", "N", true));   // beyond the pole
  EXPECT_FALSE(plot::coordinate("5230.0000", "E", true));   // longitude hemisphere
  EXPECT_FALSE(plot::coordinate("5230.0000", "n", true));
  EXPECT_FALSE(plot::coordinate("18000.0001", "E", false));
  EXPECT_TRUE(plot::coordinate("18000.0000", "W", false));

  for (const char *good : {"120000", "235960", "000000.0", "120000.00"}) EXPECT_TRUE(plot::utcValid(good)) << good;
  for (const char *bad : {"", "12000", "240000", "126000", "120061", "120000.", "120000,00", "120000.0a"})
    EXPECT_FALSE(plot::utcValid(bad)) << bad;
}

TEST(GnssPlotText, ConstellationsAndNumbers) {
  struct Case {
    const char *talker;
    int number, id;
    const char *name;
    int canonical;
  } cases[] = {
      {"GP", 5, 0, "GPS", 5},          {"GN", 40, 0, "SBAS", 40},      {"GN", 70, 0, "GLONASS", 6},
      {"GP", 195, 0, "QZSS", 3},       {"GN", 210, 0, "BeiDou", 10},   {"GN", 305, 0, "Galileo", 5},
      {"GN", 402, 0, "NavIC", 2},      {"GN", 100, 0, "Unknown", 100}, {"GL", 70, 0, "GLONASS", 6},
      {"GL", 6, 0, "GLONASS", 6},      {"GA", 5, 0, "Galileo", 5},     {"BD", 5, 0, "BeiDou", 5},
      {"GB", 5, 0, "BeiDou", 5},       {"QZ", 2, 0, "QZSS", 2},        {"GI", 3, 0, "NavIC", 3},
      {"XX", 5, 0, "Unknown", 5},      {"GN", 5, 2, "GLONASS", 5},     {"GP", 5, 3, "Galileo", 5},
      {"GP", 5, 6, "NavIC", 5},        {"GP", 5, 7, "Unknown", 5},
  };
  for (const auto &c : cases) {
    const std::string name = plot::system(c.talker, c.number, c.id);
    EXPECT_EQ(name, c.name) << c.talker << " " << c.number << " " << c.id;
    EXPECT_EQ(plot::canonical(name, c.number), c.canonical) << c.talker << " " << c.number;
  }
}

TEST(GnssPlotSentence, AcceptanceRules) {
  // A sentence sets the receiver position when it is accepted.
  auto accepted = [](const std::string &text) {
    plot::Model m;
    m.sentence(obs(text));
    return m.gnss.sequence != 0 || m.rtk.sequence != 0;
  };
  EXPECT_TRUE(accepted(kGga));  // checksum 79 written out by hand
  std::string lower = nmea("GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,000B");
  ASSERT_EQ(lower.substr(lower.size() - 2), "0A");
  lower.replace(lower.size() - 2, 2, "0a");
  EXPECT_TRUE(accepted(lower));
  EXPECT_FALSE(accepted("$GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,0001*78"));
  EXPECT_FALSE(accepted("$GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,0001*79 "));
  EXPECT_FALSE(accepted("$GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,0001*7"));
  EXPECT_FALSE(accepted("$GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,0001"));
  EXPECT_FALSE(accepted("GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,0001*79"));
  EXPECT_FALSE(accepted(nmea("GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,\t01")));
  EXPECT_FALSE(accepted(nmea("GPGGAX,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,0001")));
  EXPECT_FALSE(accepted(nmea("GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0")));  // 12 fields

  // Length: 1023 bytes are read, 1024 refused.
  const std::string head = "GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,";
  const std::string at1023 = nmea(head + std::string(1023 - 4 - head.size(), 'A'));
  ASSERT_EQ(at1023.size(), 1023u);
  EXPECT_TRUE(accepted(at1023));
  EXPECT_FALSE(accepted(nmea(head + std::string(1024 - 4 - head.size(), 'A'))));

  // The receiver log: its CRC covers everything after "#" up to "*", eight
  // digits; other log names are refused, a log without ";" is ignored.
  EXPECT_TRUE(accepted(log(adrnavBody("NARROW_INT"))));
  EXPECT_TRUE(accepted(log(adrnavBody("NARROW_INT"), true)));
  std::string badCrc = log(adrnavBody("NARROW_INT"));
  badCrc.back() = badCrc.back() == '0' ? '1' : '0';
  EXPECT_FALSE(accepted(badCrc));
  std::string other = adrnavBody("NARROW_INT");
  other.replace(0, 7, "BESTPOS");
  EXPECT_FALSE(accepted(log(other)));
  std::string noSemicolon = adrnavBody("NARROW_INT");
  noSemicolon[noSemicolon.find(';')] = ',';
  EXPECT_FALSE(accepted(log(noSemicolon)));
  // An NMEA-style checksum on a log, and a log-style one on NMEA, are forms
  // of neither.
  EXPECT_FALSE(accepted(nmea("ADRNAVA,x").replace(0, 1, "#")));
  EXPECT_FALSE(accepted(kGga + "000000"));
}

TEST(GnssPlotSentence, GgaPositions) {
  plot::Model m;
  m.sentence(obs(kGga, 1234, 7));
  EXPECT_TRUE(m.gnss.valid);
  EXPECT_EQ(m.gnss.source, "GGA");
  EXPECT_EQ(m.gnss.epoch, "120000.00");
  EXPECT_EQ(m.gnss.solution, "FIX");
  EXPECT_EQ(m.gnss.quality, 4);
  EXPECT_EQ(m.gnss.satellites, 12);
  EXPECT_EQ(m.gnss.ms, 1234u);
  EXPECT_EQ(m.gnss.sequence, 7u);
  EXPECT_NEAR(m.gnss.latitude, 52.5, 1e-12);
  EXPECT_NEAR(m.gnss.longitude, 13 + 20.0 / 60, 1e-12);
  EXPECT_EQ(m.gnss.height, 75.0);
  EXPECT_EQ(m.gnss.hdop, 0.8);

  struct Case {
    const char *body;
    bool valid;
    const char *solution;
    bool height;
  } cases[] = {
      {"GPGGA,120000.00,5230.0000,N,01320.0000,E,6,12,0.8,35.0,M,40.0,M,,", false, "INVALID", false},
      {"GPGGA,120000.00,5230.0000,N,01320.0000,E,5,12,0.8,35.0,M,,,,", true, "FLOAT", false},
      {"GPGGA,120000.00,5230.0000,N,01320.0000,E,2,12,0.8,35.0,M,40.0,,,", true, "DGNSS", false},
      {"GPGGA,120000.00,5230.0000,N,01320.0000,E,1,12,0.8,35.0,M,-40.0,M,,", true, "SINGLE", true},
      {"GPGGA,120000.00,5230.0000,N,01320.0000,E,1,00,0.8,35.0,M,40.0,M,,", false, "SINGLE", false},
      {"GPGGA,,5230.0000,N,01320.0000,E,1,12,0.8,35.0,M,40.0,M,,", false, "SINGLE", false},
      {"GPGGA,120000.00,,,01320.0000,E,4,12,0.8,35.0,M,40.0,M,,", false, "FIX", false},
      {"GPGGA,120000.00,5230.0000,N,01320.0000,E,0,12,0.8,35.0,M,40.0,M,,", false, "INVALID", false},
  };
  for (const auto &c : cases) {
    plot::Model one;
    one.gnss.valid = true;
    one.sentence(obs(nmea(c.body)));
    EXPECT_EQ(one.gnss.valid, c.valid) << c.body;
    EXPECT_EQ(one.gnss.solution, c.solution) << c.body;
    EXPECT_EQ(one.gnss.height.has_value(), c.height) << c.body;
    EXPECT_EQ(one.gnss.hdop, 0.8) << c.body;  // kept, valid or not
  }
  // An invalid GGA replaces a valid one whole.
  m.sentence(obs(nmea("GPGGA,120001.00,,,,,0,00,,,,,,,"), 1300, 8));
  EXPECT_FALSE(m.gnss.valid);
  EXPECT_EQ(m.gnss.sequence, 8u);
  EXPECT_EQ(m.gnss.quality, 0);
  EXPECT_EQ(m.gnss.satellites, 0);
  EXPECT_FALSE(m.gnss.hdop);
  EXPECT_FALSE(m.gnss.height);
}

TEST(GnssPlotSentence, ReceiverLogPositions) {
  plot::Model m;
  m.sentence(obs(log(adrnavBody("NARROW_INT")), 500, 3));
  EXPECT_TRUE(m.rtk.valid);
  EXPECT_EQ(m.rtk.source, "ADRNAV");
  EXPECT_EQ(m.rtk.epoch, "2300:345600000");
  EXPECT_EQ(m.rtk.solution, "NARROW_INT");
  EXPECT_EQ(m.rtk.quality, 4);
  EXPECT_EQ(m.rtk.satellites, 12);
  EXPECT_EQ(m.rtk.latitude, 52.5);
  EXPECT_EQ(m.rtk.longitude, 13.25);
  EXPECT_EQ(m.rtk.height, 75.0);
  EXPECT_EQ(m.rtk.north_sigma, 0.01);
  EXPECT_EQ(m.rtk.east_sigma, 0.02);
  EXPECT_EQ(m.rtk.up_sigma, 0.03);
  EXPECT_FALSE(m.gnss.sequence);

  struct Case {
    std::string body;
    int quality;
    bool valid;
  } cases[] = {
      {adrnavBody("L1_FLOAT"), 5, true},      {adrnavBody("PSRDIFF"), 2, true},
      {adrnavBody("SINGLE"), 1, true},        {adrnavBody("WIDE_INT"), 4, true},
      {adrnavBody("DOPPLER_VELOCITY"), 0, false}, {adrnavBody("NARROW_INT", "UTC"), 4, false},
      {adrnavBody("NARROW_INT", "GPS", "INSUFFICIENT_OBS"), 4, false},
  };
  for (const auto &c : cases) {
    plot::Model one;
    one.sentence(obs(log(c.body)));
    EXPECT_EQ(one.rtk.sequence, 1u) << c.body;
    EXPECT_EQ(one.rtk.quality, c.quality) << c.body;
    EXPECT_EQ(one.rtk.valid, c.valid) << c.body;
    EXPECT_EQ(one.rtk.north_sigma, 0.01) << c.body;  // kept, valid or not
    if (!c.valid) {
      EXPECT_FALSE(one.rtk.height) << c.body;
    }
  }
  // 28 and 32 body fields are not this log.
  plot::Model shortLog;
  std::string body = adrnavBody("NARROW_INT");
  shortLog.sentence(obs(log(body.substr(0, body.rfind(',')))));
  EXPECT_EQ(shortLog.rtk.sequence, 0u);
  plot::Model longLog;
  longLog.sentence(obs(log(body + ",y,y,y")));
  EXPECT_EQ(longLog.rtk.sequence, 0u);
}

// The four GPS satellites of one complete one-sentence cycle, and what GSA
// says about their use.
TEST(GnssPlotSky, CyclesUsedSetsAndAgeing) {
  plot::Model m;
  m.sentence(obs(nmea("GPGSA,A,3,04,05,,,,,,,,,,,1.8,0.8,1.5"), 1000));
  m.sentence(obs(nmea("GPGSV,1,1,04,04,45,120,42,05,30,,40,09,70,300,,12,15,200,35"), 1000));
  auto sats = m.satellites(1000);
  ASSERT_EQ(sats.size(), 4u);
  EXPECT_EQ(sats[0].id, "GPS:12");  // byte-wise order
  EXPECT_EQ(sats[1].id, "GPS:4");
  EXPECT_TRUE(sats[1].used);
  EXPECT_EQ(sats[1].elevation, 45.0);
  EXPECT_EQ(sats[1].azimuth, 120.0);
  EXPECT_EQ(sats[1].cn0, 42.0);
  EXPECT_TRUE(sats[2].used);
  EXPECT_FALSE(sats[2].azimuth);  // GPS:5 without azimuth
  EXPECT_FALSE(sats[3].cn0);
  EXPECT_FALSE(sats[3].used);
  EXPECT_EQ(m.satellites(4000).size(), 4u);
  EXPECT_TRUE(m.satellites(4001).empty());
  // The used set ages out on its own.
  m.sentence(obs(nmea("GPGSV,1,1,04,04,45,120,42,05,30,,40,09,70,300,,12,15,200,35"), 4500));
  EXPECT_FALSE(m.satellites(4500)[1].used);
  // A fix mode of 1 clears the constellation's set.
  m.sentence(obs(nmea("GPGSA,A,3,04,05,,,,,,,,,,,1.8,0.8,1.5"), 4600));
  EXPECT_TRUE(m.satellites(4600)[1].used);
  m.sentence(obs(nmea("GPGSA,A,1,04,05,,,,,,,,,,,1.8,0.8,1.5"), 4700));
  EXPECT_TRUE(m.used_sets.at("GPS").ids.empty());
  EXPECT_FALSE(m.satellites(4700)[1].used);
  // GN without a system identifier is ignored; with one it names the
  // constellation, whose numbers are then canonical.
  m.sentence(obs(nmea("GNGSA,A,3,70,,,,,,,,,,,,1.8,0.8,1.5"), 4800));
  EXPECT_EQ(m.used_sets.count("GLONASS"), 0u);
  m.sentence(obs(nmea("GNGSA,A,3,70,,,,,,,,,,,,1.8,0.8,1.5,2"), 4800));
  EXPECT_EQ(m.used_sets.at("GLONASS").ids, std::set<int32_t>{6});
  m.sentence(obs(nmea("GNGSA,A,3,70,,,,,,,,,,,,1.8,0.8,1.5,9"), 4800));
  EXPECT_EQ(m.used_sets.count("Unknown"), 0u);
}

TEST(GnssPlotSky, BrokenCyclesNeverComplete) {
  // Nine satellites: three sentences. Without the second the cycle never
  // completes, and the third erases the unfinished one.
  const std::string s1 = nmea("GPGSV,3,1,09,01,10,010,30,02,10,020,30,03,10,030,30,04,10,040,30");
  const std::string s2 = nmea("GPGSV,3,2,09,05,10,050,30,06,10,060,30,07,10,070,30,08,10,080,30");
  const std::string s3 = nmea("GPGSV,3,3,09,09,10,090,30");
  plot::Model m;
  m.sentence(obs(s1, 100));
  m.sentence(obs(s3, 110));
  EXPECT_TRUE(m.cycles.empty());
  EXPECT_TRUE(m.views.empty());
  m.sentence(obs(s1, 200));
  m.sentence(obs(s2, 210));
  m.sentence(obs(s3, 2200));
  EXPECT_EQ(m.satellites(2200).size(), 9u);
  EXPECT_EQ(m.views.at("GP/").ms, 200u);
  // More than 2000 ms from the first sentence: erased.
  plot::Model late;
  late.sentence(obs(s1, 100));
  late.sentence(obs(s2, 2101));
  EXPECT_TRUE(late.cycles.empty());
  // Blocks that do not match the in-view count erase the cycle.
  plot::Model wrong;
  wrong.sentence(obs(s1, 100));
  wrong.sentence(obs(nmea("GPGSV,3,2,09,05,10,050,30,06,10,060,30,07,10,070,30"), 110));
  EXPECT_TRUE(wrong.cycles.empty());
  // A total that does not fit the in-view count is ignored as inconsistent.
  plot::Model total;
  total.sentence(obs(nmea("GPGSV,2,1,04,01,10,010,30,02,10,020,30,03,10,030,30,04,10,040,30")));
  EXPECT_TRUE(total.cycles.empty() && total.views.empty());
}

TEST(GnssPlotSky, SignalsMergeAndMapsStayBounded) {
  plot::Model m;
  m.sentence(obs(nmea("GPGSV,1,1,01,04,45,120,38,1"), 100));
  m.sentence(obs(nmea("GPGSV,1,1,01,04,45,120,44,8"), 100));
  m.sentence(obs(nmea("GLGSV,1,1,01,70,20,100,30"), 100));
  const auto sats = m.satellites(100);
  ASSERT_EQ(sats.size(), 2u);
  EXPECT_EQ(sats[0].id, "GLONASS:6");
  EXPECT_EQ(sats[0].prn, 6);
  EXPECT_EQ(sats[1].id, "GPS:4");
  EXPECT_EQ(sats[1].cn0, 44.0);
  EXPECT_EQ(sats[1].signal, "1,8");
  // An unknown talker's satellite is named by the talker.
  m.sentence(obs(nmea("XYGSV,1,1,01,04,45,120,44"), 100));
  EXPECT_EQ(m.satellites(100).back().id, "XY:4");
  // A 129th cycle being received empties the map at once.
  plot::Model many;
  for (int i = 0; i < 128; ++i) many.sentence(obs(nmea("GPGSV,2,1,05,01,10,010,30,02,10,020,30,03,10,030,30,04,10,040,30," + std::to_string(i))));
  EXPECT_EQ(many.cycles.size(), 128u);
  many.sentence(obs(nmea("GPGSV,2,1,05,01,10,010,30,02,10,020,30,03,10,030,30,04,10,040,30,X")));
  EXPECT_TRUE(many.cycles.empty());
}

GnssObservations window(uint64_t end_sequence, uint64_t end_ms, uint64_t revision, bool restarted,
                        std::vector<GnssObservation> observations) {
  return GnssObservations{end_sequence, end_ms, revision, restarted, std::move(observations)};
}

TEST(GnssPlotWindows, AgeingCursorSessionsAndRestarts) {
  // A position 2000 ms old stays valid, 2001 ms old does not; its time stays.
  for (uint64_t age : {2000u, 2001u}) {
    plot::Model m;
    m.update(window(1, 10000, 5, false, {obs(kGga, 10000 - age, 1)}));
    EXPECT_EQ(m.gnss.valid, age == 2000) << age;
    EXPECT_EQ(m.gnss.ms, 10000 - age);
    EXPECT_EQ(m.gnss.sequence, 1u);
  }
  // An observation 5000 ms old is fed, 5001 ms old is not; neither is one
  // from after the window's end.
  for (uint64_t age : {5000u, 5001u}) {
    plot::Model m;
    m.update(window(1, 10000, 5, false, {obs(nmea("GPGSA,A,3,04,,,,,,,,,,,,1.8,0.8,1.5"), 10000 - age, 1)}));
    EXPECT_EQ(m.used_sets.count("GPS"), age == 5000 ? 1u : 0u) << age;
  }
  plot::Model future;
  future.update(window(1, 10000, 5, false, {obs(kGga, 10001, 1)}));
  EXPECT_EQ(future.gnss.sequence, 0u);

  // The first window adopts the session; sequences at or below the cursor
  // are not fed again.
  plot::Model m;
  m.update(window(4, 1000, 5, false, {obs(kGga, 900, 4)}));
  EXPECT_EQ(m.session, 5u);
  EXPECT_EQ(m.now, 1000u);
  EXPECT_EQ(m.last_sequence, 4u);
  EXPECT_EQ(m.gaps, 0u);
  m.update(window(4, 1100, 5, false, {obs(nmea("GPGGA,120001.00,,,,,0,00,,,,,,,"), 1050, 4)}));
  EXPECT_EQ(m.gnss.quality, 4);
  // A restarted window of the same session counts a gap, drops the sky and
  // invalidates the positions, and feeds its observations whatever their
  // sequence.
  m.sentence(obs(nmea("GPGSV,1,1,01,04,45,120,44"), 1100));
  m.update(window(2, 1200, 5, true, {obs(nmea("GPGSA,A,3,04,,,,,,,,,,,,1.8,0.8,1.5"), 1150, 2)}));
  EXPECT_EQ(m.gaps, 1u);
  EXPECT_TRUE(m.views.empty());
  EXPECT_FALSE(m.gnss.valid);
  EXPECT_EQ(m.gnss.sequence, 4u);
  EXPECT_EQ(m.used_sets.count("GPS"), 1u);
  EXPECT_EQ(m.last_sequence, 2u);
  // Another revision resets the model; a restart in the same window then
  // counts one gap in the fresh model.
  m.update(window(3, 1300, 6, true, {}));
  EXPECT_EQ(m.session, 6u);
  EXPECT_EQ(m.gaps, 1u);
  EXPECT_EQ(m.gnss.sequence, 0u);
  EXPECT_TRUE(m.used_sets.empty());
  m.update(window(3, 1400, 7, false, {}));
  EXPECT_EQ(m.gaps, 0u);
  EXPECT_EQ(m.session, 7u);
}

}  // namespace
