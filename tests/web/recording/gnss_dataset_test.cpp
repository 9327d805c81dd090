// The eleven GNSS files of a dataset: their creation (exclusive, fixed
// mode), headers, observation, receiver, RTK, quality and status rows, the
// raw files with their gap rows, and the recording thread's own edges
// (no agent at all, an agent that never answers). Sentences come from the
// simulated receiver's encoders, which share no code with the writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recording/gnss_dataset.hpp"
#include "recording/gnss_recording.hpp"
#include "sim/gnss_source.h"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orvex::GnssObservation;
using orvex::GnssObservations;
using orvex::GnssRawBatch;
using orvex::GnssRawRecord;
using orvex::sim::GnssSource;
using orvex_gnss_dataset::Writer;

// The writer tests feed hand-built observation windows or raw batches to a Writer in a temporary
// directory, copy its counters, close its files through flush, and compare the files with literal
// rows. The number passed with each call comes back as the first column, so 10, 20 and 30 tell
// which call wrote a row. The writer remembers the session and the last sequence between calls, so
// the order of the calls decides what counts as new, repeated or a gap. The last test drives
// GnssRecording itself, with no agent to answer it.
const std::string kObsHeader =
    "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,byte_offset,byte_size,checksum_valid\n";
// The plain and the RTK receiver files share this header. It has 20 columns, and the tests address
// them by index from 0: source is 4, solution 8, solution_status 18.
const std::string kReceiverHeader =
    "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,source,receiver_epoch,receiver_time_"
    "scale,valid,solution,quality,satellites_used,latitude_deg,longitude_deg,ellipsoid_height_m,hdop,north_sigma_m,"
    "east_sigma_m,up_sigma_m,solution_status,differential_age_s\n";
// 18 columns, also addressed by index: system_id is 6, fix_dimension 7 and pdop 8.
const std::string kQualityHeader =
    "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,source,receiver_epoch,system_id,fix_"
    "dimension,pdop,hdop,vdop,rms_m,semi_major_sigma_m,semi_minor_sigma_m,ellipse_orientation_deg,north_sigma_m,"
    "east_sigma_m,up_sigma_m\n";
// The session column holds the window's revision and the cursor column its end sequence.
const std::string kStatusHeader =
    "recording_elapsed_us,agent_session,cursor,agent_monotonic_ms,state,cache_gap,observations\n";
// Both raw channels use this header, and byte_offset counts within the channel's own binary file.
const std::string kRawHeader =
    "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,byte_offset,byte_size,flags,lost_bytes\n";
const std::string kRawStatusHeader =
    "recording_elapsed_us,agent_session,cursor,agent_monotonic_ms,state,oldest,newest,channel,flags,lost_bytes\n";

// A file that cannot be opened reads as empty text, so an empty result alone does not prove that
// the file exists.
std::string read(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Element 0 is the header, so a file with n rows gives n + 1 lines.
std::vector<std::string> lines(const fs::path &p) {
  std::vector<std::string> out;
  std::istringstream in(read(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Takes off the whole run of line ends, because observations are handed to the writer without
// their CR and LF.
std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Every sentence of a text of CRLF-ended sentences.
std::vector<std::string> sentences(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(chomp(l));
  return out;
}

GnssObservations window(uint64_t revision, uint64_t first, const std::vector<std::string> &texts,
                        uint64_t ms = 5000) {
  GnssObservations w;
  w.revision = revision;
  uint64_t s = first;
  for (const auto &t : texts) w.observations.push_back(GnssObservation{s++, ms, t});
  // The last sequence used. With no texts and first = 1 this is 0, which stands for a ring that
  // has delivered nothing yet.
  w.end_sequence = s - 1;
  w.end_time_ms = ms;
  return w;
}

// Every column of a CSV row, quotes honoured.
std::vector<std::string> columns(const std::string &row) {
  // Starting with one empty column makes n separators give n + 1 columns, so an empty value after
  // the last comma is counted too.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (quoted) {
      // A doubled quote must be tested before a closing one: it stands for one quote character,
      // and its second half is skipped.
      if (c == '"' && i + 1 < row.size() && row[i + 1] == '"') out.back() += '"', ++i;
      else if (c == '"') quoted = false;
      else out.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// The tests copy the counters first, call this, and only then read the files back.
void flush(Writer &w) { w.closeAll(); }

TEST(GnssDatasetText, QuotingAndNumbers) {
  EXPECT_EQ(orvex_gnss_dataset::csv(""), "\"\"");
  EXPECT_EQ(orvex_gnss_dataset::csv("a\"b,c"), "\"a\"\"b,c\"");
  struct {
    // Numbers keep 15 significant digits. 47.12345678901234 has 16 and loses its last,
    // 123456789012345 has 15 and stays whole, and 1e15 would need 16 and so turns to exponent
    // form. A missing value gives an empty column.
    std::optional<double> v;
    const char *text;
  } cases[] = {{2.0, "2"}, {47.12, "47.12"}, {0.00001, "1e-05"}, {47.12345678901234, "47.1234567890123"},
               {1e15, "1e+15"}, {-0.5, "-0.5"}, {std::nullopt, ""}, {123456789012345.0, "123456789012345"}};
  for (const auto &c : cases) EXPECT_EQ(orvex_gnss_dataset::numeric(c.v), c.text);
  EXPECT_EQ(orvex_gnss_dataset::fileNames().size(), 11u);
}

TEST(GnssDatasetWriter, NewFilesHoldHeadersOnlyWithTheirModeAndAreNeverReplaced) {
  // The second mode is the telling one: a umask of 0077 would cut 0640 down to 0600 if the writer
  // left the mode to open alone.
  for (mode_t mode : {mode_t{0600}, mode_t{0640}}) {
    orvex::test::TempDir dir("orvex-gnss");
    const mode_t old = ::umask(0077);  // the mode is the dataset's, not the umask's
    uint64_t bytes = 0;
    {
      Writer w(dir.path(), mode);
      // Taken before the files are closed, and compared with the sum of the header lengths below.
      bytes = w.counters().written_bytes;
      flush(w);
    }
    ::umask(old);
    // In the order of fileNames(), since both are walked with one index. An empty entry is a file
    // that is created without a header.
    const std::string expected[] = {"",          kObsHeader, kReceiverHeader, kReceiverHeader, kQualityHeader,
                                    kStatusHeader, "",       kRawHeader,      "",              kRawHeader,
                                    kRawStatusHeader};
    uint64_t total = 0;
    for (size_t i = 0; i < 11; ++i) {
      const fs::path p = dir.path() / orvex_gnss_dataset::fileNames()[i];
      EXPECT_EQ(read(p), expected[i]) << p;
      struct stat st {};
      // Proves that the file is there, which the comparison above cannot do for the files expected
      // to be empty.
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, mode) << p;
      total += expected[i].size();
    }
    EXPECT_EQ(bytes, total);
  }
  // One existing name (even a dangling link) refuses the writer before
  // anything is created.
  orvex::test::TempDir dir("orvex-gnss");
  // A check that followed the link would find nothing there and take the name as free.
  ASSERT_EQ(::symlink("/nonexistent", (dir.path() / "cors_rtcm.csv").c_str()), 0);
  try {
    Writer w(dir.path());
    FAIL() << "created";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "GNSS dataset output already exists");
  }
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1u);
}

TEST(GnssDatasetWriter, ObservationsGiveIndexReceiverRtkAndQualityRows) {
  orvex::test::TempDir dir("orvex-gnss");
  GnssSource rx;
  // The rows below expect this quality as "FIX" in the GGA row and as "NARROW_INT" in the ADRNAV
  // row.
  rx.fix.quality = 4;
  // 43200000 ms is twelve hours, which appears below as "120000.00". The sentences take sequences
  // 1 to 5: GGA, GSA, two GSV and the ADRNAV log.
  std::vector<std::string> epoch = sentences(rx.gga(43200000) + rx.gsa() + rx.gsv() + rx.adrnav(43200000));
  std::string bad = epoch[0];
  // Replaces a 1 by a 2 and any other character by a 1, so the byte changes whatever it was and
  // the old checksum no longer fits.
  bad[10] = bad[10] == '1' ? '2' : '1';
  epoch.push_back(bad);
  // The ellipse orientation of 400 degrees is more than a full circle; the last quality row shows
  // what becomes of it.
  const std::string gst = chomp(GnssSource::nmea("GPGST,120000.00,1.5,2.0,1.0,400,0.5,0.6,0.9"));
  epoch.push_back(gst);
  Writer w(dir.path());
  // An empty window comes first, so that the step from it to sequence 1 is seen not to count as a
  // gap.
  w.append(window(0x77, 1, {}), 10);
  w.append(window(0x77, 1, epoch), 20);
  w.append(window(0x77, 1, epoch), 30);  // delivered again: written once
  const auto c = w.counters();
  flush(w);
  EXPECT_EQ(c.gnss_observations, epoch.size());
  EXPECT_EQ(c.invalid_checksums, 1u);
  // The damaged copy of the GGA sentence is stored and indexed but not decoded, so there is one
  // sample and not two.
  EXPECT_EQ(c.gnss_receiver_samples, 1u);
  EXPECT_EQ(c.gnss_receiver_rtk_samples, 1u);
  EXPECT_EQ(c.gnss_quality_samples, 2u);  // GSA and GST
  EXPECT_EQ(c.gnss_cache_gap_events, 0u);

  const auto status = lines(dir.path() / "gnss_status.csv");
  ASSERT_EQ(status.size(), 4u);
  // 119 is the revision 0x77 in decimal. Each append gives one status row, even when it brings no
  // observation.
  EXPECT_EQ(status[1], "10,119,0,5000,\"no_new_data\",0,0");
  EXPECT_EQ(status[2], "20,119,7,5000,\"data\",0,7");
  // The last column is the number of observations in the window, not the number written, so the
  // repeated window still shows 7.
  EXPECT_EQ(status[3], "30,119,7,5000,\"data\",0,7");

  // The sentences were stripped of their line ends, so the binary file is their plain
  // concatenation, and only offset and size in the index tell where one stops.
  std::string all;
  for (const auto &s : epoch) all += s;
  EXPECT_EQ(read(dir.path() / "gnss_observations.bin"), all);
  const auto index = lines(dir.path() / "gnss_observations.csv");
  ASSERT_EQ(index.size(), 1 + epoch.size());
  EXPECT_EQ(index[1], "20,119,1,5000,0," + std::to_string(epoch[0].size()) + ",1");
  // Only the GST sentence follows the damaged one, so its offset is the total less these two
  // lengths. The final 0 marks the checksum that does not fit.
  EXPECT_EQ(index[6], "20,119,6,5000," + std::to_string(all.size() - bad.size() - gst.size()) + "," +
                          std::to_string(bad.size()) + ",0");

  const auto receiver = lines(dir.path() / "gnss_receiver.csv");
  ASSERT_EQ(receiver.size(), 2u);
  // A GGA sentence has no sigmas, solution status or differential age here: the numeric columns
  // stay empty and the status is an empty quoted text.
  EXPECT_EQ(receiver[1],
            "20,119,1,5000,\"GGA\",\"120000.00\",\"UTC-time-of-day\",1,\"FIX\",4,8,48.1173,11.5167,592.3,0.9,,,,\"\",");
  const auto rtk = lines(dir.path() / "gnss_receiver_rtk.csv");
  ASSERT_EQ(rtk.size(), 2u);
  const auto r = columns(rtk[1]);
  ASSERT_EQ(r.size(), 20u) << rtk[1];
  EXPECT_EQ(r[2], "5");  // the log's sequence
  EXPECT_EQ(r[4], "ADRNAV");
  // Week and milliseconds of the week: 302400000 is three days and the same 43200000 ms of the day
  // as in the GGA sentence.
  EXPECT_EQ(r[5], "2300:302400000");
  EXPECT_EQ(r[6], "GPS-week:milliseconds");
  EXPECT_EQ(r[7], "1");
  EXPECT_EQ(r[8], "NARROW_INT");
  EXPECT_EQ(r[11], "48.1173");
  EXPECT_EQ(r[18], "SOL_COMPUTED");
  EXPECT_EQ(r[19], "");
  // columns() removes the quotes, so the raw row is searched to show that the text was written
  // with them.
  EXPECT_NE(rtk[1].find(",\"SOL_COMPUTED\","), std::string::npos);

  const auto quality = lines(dir.path() / "gnss_quality.csv");
  ASSERT_EQ(quality.size(), 3u);
  EXPECT_EQ(quality[1], "20,119,2,5000,\"GPGSA\",,,\"3\",1.8,0.9,1.5,,,,,,,");
  // Same order as in the sentence: 1.5, 2 and 1, then an empty column for the orientation of 400
  // degrees, then the three sigmas.
  EXPECT_EQ(quality[2], "20,119,7,5000,\"GPGST\",\"120000.00\",,,,,,1.5,2,1,,0.5,0.6,0.9");
}

// A field of the receiver that holds a double quote stays in its column.
TEST(GnssDatasetWriter, ReceiverFieldsCannotShiftColumns) {
  orvex::test::TempDir dir("orvex-gnss");
  // The checksum is computed over the text with its quotes, so the sentence is valid and does
  // reach the decoder.
  const std::string gsa = chomp(GnssSource::nmea("GNGSA,A,3\"x,04,05,09,12,24,25,29,31,,,,,1.8,0.8,1.5,4\"y"));
  Writer w(dir.path());
  w.append(window(5, 1, {gsa}), 1);
  flush(w);
  const auto quality = lines(dir.path() / "gnss_quality.csv");
  ASSERT_EQ(quality.size(), 2u);
  const auto c = columns(quality[1]);
  // If the quotes were copied without doubling, the commas behind them would be read as text and
  // the number of columns would change.
  ASSERT_EQ(c.size(), 18u) << quality[1];
  EXPECT_EQ(c[6], "4\"y");
  EXPECT_EQ(c[7], "3\"x");
  EXPECT_EQ(c[8], "1.8");
}

TEST(GnssDatasetWriter, RevisionChangeAndRestartAreCacheGaps) {
  orvex::test::TempDir dir("orvex-gnss");
  GnssSource rx;
  const std::string gga = chomp(rx.gga(1000));
  Writer w(dir.path());
  w.append(window(9, 1, {gga, gga}), 1);
  // A new agent ring: sequences start again from 1 and are written.
  w.append(window(10, 1, {gga}), 2);
  // A restarted window of the same ring: a gap, nothing older re-written.
  auto again = window(10, 1, {gga});
  // The content is the same as before, so only this flag can make the third window a gap.
  again.restarted = true;
  w.append(again, 3);
  const auto c = w.counters();
  flush(w);
  EXPECT_EQ(c.gnss_cache_gap_events, 2u);
  EXPECT_EQ(c.gnss_observations, 3u);
  EXPECT_EQ(c.gnss_receiver_samples, 3u);
  const auto status = lines(dir.path() / "gnss_status.csv");
  ASSERT_EQ(status.size(), 4u);
  // Both kinds of gap have the state "cache_gap"; the column behind it is 1 only for the restarted
  // window, not for the new revision.
  EXPECT_EQ(status[2], "2,10,1,5000,\"cache_gap\",0,1");
  EXPECT_EQ(status[3], "3,10,1,5000,\"cache_gap\",1,1");
  const auto index = lines(dir.path() / "gnss_observations.csv");
  ASSERT_EQ(index.size(), 4u);
  EXPECT_EQ(index[3].substr(0, 8), "2,10,1,5");
}

TEST(GnssDatasetWriter, RawRecordsSourcesAndGapRows) {
  orvex::test::TempDir dir("orvex-gnss");
  Writer w(dir.path());
  GnssRawBatch b;
  b.revision = 3;
  b.first_sequence = 1;
  b.end_sequence = b.last_sequence = 4;
  b.end_time_ms = 900;
  // The values stand for sequence, time, lost bytes, flags, channel and data, as the rows below
  // show. Channel 1 goes to the raw file and channel 2 to the RTCM file, while the record of
  // channel 0 has no data and gives only a gap row.
  b.records = {GnssRawRecord{1, 100, 0, 0, 1, {'a', 'b', 'c'}}, GnssRawRecord{2, 110, 0, 2, 0, {}},
               GnssRawRecord{3, 120, 512, 1, 1, {'d'}}, GnssRawRecord{4, 130, 0, 0, 2, {0xD3, 0x00}}};
  w.appendRaw(b, 50);
  // A batch of known records leaves no trace, not even a status row: nothing below starts with 60.
  // The empty batch at 70 does give a no_new_data row.
  w.appendRaw(b, 60);  // nothing new
  GnssRawBatch empty = b;
  empty.records.clear();
  w.appendRaw(empty, 70);
  GnssRawBatch other = b;
  other.revision = 4;
  other.records = {GnssRawRecord{1, 200, 0, 0, 1, {'e'}}};
  other.first_sequence = other.end_sequence = other.last_sequence = 1;
  w.appendRaw(other, 80);
  w.rawQueryError(90);
  const auto c = w.counters();
  flush(w);
  // Four records of the first session and one of the second; the marker without data counts as a
  // record too.
  EXPECT_EQ(c.gnss_raw_records, 5u);
  EXPECT_EQ(c.gnss_raw_gap_events, 3u);  // source 0 marker, lost bytes, new revision
  EXPECT_EQ(c.gnss_raw_query_errors, 1u);
  EXPECT_EQ(c.gnss_raw_bytes, 5u);
  EXPECT_EQ(c.cors_rtcm_bytes, 2u);
  EXPECT_EQ(read(dir.path() / "gnss_raw.bin"), "abcde");
  // The new session's record starts at offset 4, behind "abc" and "d": the sequence begins again
  // but the binary file goes on.
  EXPECT_EQ(lines(dir.path() / "gnss_raw.csv"),
            (std::vector<std::string>{chomp(kRawHeader), "50,3,1,100,0,3,0,0", "50,3,3,120,3,1,1,512",
                                      "80,4,1,200,4,1,0,0"}));
  EXPECT_EQ(lines(dir.path() / "cors_rtcm.csv"), (std::vector<std::string>{chomp(kRawHeader), "50,3,4,130,0,2,0,0"}));
  // The query error repeats the last known session and cursor, 4 and 1, and has zeros in the
  // columns that only an answer could fill.
  EXPECT_EQ(lines(dir.path() / "gnss_raw_status.csv"),
            (std::vector<std::string>{chomp(kRawStatusHeader), "50,3,2,110,source_gap,1,4,0,2,0",
                                      "50,3,3,120,source_gap,1,4,1,1,512", "70,3,4,900,no_new_data,1,4,0,0,0",
                                      "80,4,1,900,cache_gap,1,1,0,0,0", "90,4,1,0,query_error,0,0,0,0,0"}));
}

// Without an agent: headers only with no socket; one query-error row per
// poll on each status file with a socket nobody serves.
TEST(GnssRecordingThread, WithoutAnAgent) {
  {
    orvex::test::TempDir dir("orvex-gnss");
    orvex_web::GnssRecording g(dir.path(), "",
                               std::make_shared<orvex_web::GnssRecordingWindow>(orvex_web::monotonicMicroseconds()));
    g.finish();
    g.finish();  // twice: synced again, nothing raised
    const auto c = g.counters();
    EXPECT_EQ(c.gnss_observations + c.gnss_query_errors + c.gnss_raw_query_errors, 0u);
    EXPECT_GT(c.written_bytes, 0u);
    EXPECT_EQ(read(dir.path() / "gnss_status.csv"), kStatusHeader);
  }
  orvex::test::TempDir dir("orvex-gnss");
  auto window = std::make_shared<orvex_web::GnssRecordingWindow>(orvex_web::monotonicMicroseconds());
  // The end is set before finish is called, and the check below shows that finish does not
  // overwrite it.
  window->stampEnd(window->start_us + 1);  // the owner's own end is kept
  orvex_web::GnssRecording g(dir.path(), (dir.path() / "nobody.sock").string(), window);
  g.finish();
  EXPECT_EQ(window->end_us.load(), window->start_us + 1);
  const auto c = g.counters();
  // How many polls fit in before the stop depends on timing, so at least one is required and the
  // rows are compared with the counters.
  EXPECT_GE(c.gnss_query_errors, 1u);
  EXPECT_GE(c.gnss_raw_query_errors, 1u);
  const auto status = lines(dir.path() / "gnss_status.csv");
  ASSERT_EQ(status.size(), 1 + c.gnss_query_errors);
  // No agent has answered yet, so session, cursor and agent time are all 0.
  EXPECT_NE(status[1].find(",0,0,0,\"query_error\",0,0"), std::string::npos) << status[1];
  EXPECT_EQ(lines(dir.path() / "gnss_raw_status.csv").size(), 1 + c.gnss_raw_query_errors);
}

}  // namespace
