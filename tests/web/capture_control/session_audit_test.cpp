/*
 * Drives the receipt auditor with hand-built camera receipts and checks which one it rejects, with
 * what text, and the state it is left in. Most cases go through a shared feeder that stops at the
 * first throw, so a table row needs just its receipts, the expected text and sometimes the index.
 * Source ids run per camera while transfer ids run across all cameras, so multi-camera sequences
 * share one transfer counter. Later tests write the auditor's public fields directly to reach a
 * state without replaying the frames that lead there.
 */
#include "capture_control/session_audit.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using livek7m::Receipt;
using livek7m::SessionAudit;

// Feeds receipts in order; returns the first failure's text ("" when none)
// and the index it happened at.
struct Outcome {
  std::string error;
  // On success this is the number of receipts fed, one past the last index, so a clean one-receipt
  // case expects 1 and not 0.
  size_t at = 0;
};

// Takes the auditor by reference so that a caller can preset fields before the call and inspect
// the state and counters after it.
Outcome feed(SessionAudit &a, const std::vector<Receipt> &receipts) {
  for (size_t i = 0; i < receipts.size(); ++i) {
    try {
      a.receipt(receipts[i]);
    } catch (const std::runtime_error &e) {
      // A rejection must also leave the auditor failed. This holds for a session that was Closed
      // beforehand too, since the terminal-state test comes through here.
      EXPECT_EQ(a.state, SessionAudit::Failed);
      return {e.what(), i};
    }
  }
  return {"", receipts.size()};
}

// Frames of one camera in a row (transfer ids continue from `transfer`).
std::vector<Receipt> cameraRun(uint32_t camera, uint32_t from, uint32_t to, uint64_t dt, uint32_t exposure,
                               uint32_t gain, uint32_t transfer = 1, uint32_t mode = 4) {
  std::vector<Receipt> out;
  // The timestamp follows from the id and not from the loop position: with dt 500000, id 1 is
  // stamped 1,500,000 and id 2 is stamped 2,000,000. A run starting at a later id therefore
  // continues the same time line.
  for (uint32_t id = from; id <= to; ++id)
    out.push_back({camera, id, transfer++, exposure, gain, 1'000'000 + uint64_t{id} * dt, mode});
  return out;
}

// A row lasts 62.5 us, so odd row counts end in a half: 3 rows are 187.5 us and give 188, 101 rows
// are 6312.5 us and give 6313. Even counts are exact, such as 100 rows at 6250 us.
TEST(SessionAudit, RowsAndMicrosecondsRoundHalfUp) {
  struct Case {
    uint32_t rows, us;
  } cases[] = {{3, 188}, {4, 250}, {100, 6250}, {101, 6313}, {4096, 256000}, {1, 63}};
  for (const auto &c : cases) EXPECT_EQ(livek7m::rowsExposureUs(c.rows), c.us) << c.rows;
}

// Each row breaks one rule in otherwise acceptable receipts, or shows a neighbouring case that
// passes. Transfer ids 7, 8, 10 from three cameras fail at index 2, although each camera's own
// source id is a correct 1.
TEST(SessionAudit, IdentityTimingAndSequenceTable) {
  struct Case {
    const char *name;
    std::vector<Receipt> receipts;
    bool native;
    const char *error;
    size_t at;
  } cases[] = {
      {"first frame id 2", {{0, 2, 1, 0, 0, 0, 0}}, false, "source gap/duplicate", 0},
      {"camera 4", {{4, 1, 1, 0, 0, 0, 0}}, false, "bad image identity", 0},
      {"source id 0", {{0, 0, 1, 0, 0, 0, 0}}, false, "bad image identity", 0},
      {"transfer id 0", {{0, 1, 0, 0, 0, 0, 0}}, false, "bad image identity", 0},
      {"mode 0 with a timestamp", {{0, 1, 1, 0, 0, 5, 0}}, false, "invalidR7I image timing", 0},
      {"mode 4 without one", {{0, 1, 1, 0, 0, 0, 4}}, false, "invalidR7I image timing", 0},
      {"mode 1", {{0, 1, 1, 0, 0, 5, 1}}, false, "invalidR7I image timing", 0},
      {"mode 3 in a row/gain session", {{0, 1, 1, 0, 0, 5, 3}}, true,
       "legacy request time in matched native v4 session", 0},
      {"mode 3 otherwise", {{0, 1, 1, 0, 0, 5, 3}}, false, "", 1},
      {"duplicate source", {{0, 1, 1, 0, 0, 0, 0}, {0, 1, 2, 0, 0, 0, 0}}, false, "source gap/duplicate", 1},
      {"transfer gap across cameras", {{0, 1, 7, 0, 0, 0, 0}, {1, 1, 8, 0, 0, 0, 0}, {2, 1, 10, 0, 0, 0, 0}},
       false, "global transfer gap/duplicate", 2},
      {"first transfer id is free", {{3, 1, 0xFFFFFFF0u, 0, 0, 0, 0}}, false, "", 1},
      {"timestamp not increasing", {{0, 1, 1, 0, 0, 100, 4}, {0, 2, 2, 0, 0, 100, 4}}, false,
       "image timestamp not increasing", 1},
      {"mode change skips the timestamp rule", {{0, 1, 1, 0, 0, 100, 4}, {0, 2, 2, 0, 0, 50, 3}}, false, "", 2},
  };
  for (const auto &c : cases) {
    SessionAudit a;
    // Must be set before feeding: the same mode 3 receipt is refused with it and accepted without
    // it.
    a.native_metadata = c.native;
    const Outcome r = feed(a, c.receipts);
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.at, c.at) << c.name;
  }
}

TEST(SessionAudit, CadenceTable) {
  struct Case {
    bool exact;
    uint64_t dt;
    uint32_t mode;
    const char *error;
  } cases[] = {
      {true, 666666, 4, ""},
      {true, 666667, 4, ""},
      {true, 666668, 4, "source cadence is not exact 1.5/2FPS"},
      {true, 500000, 4, ""},
      {true, 500001, 4, "source cadence is not exact 1.5/2FPS"},
      {true, 500000, 3, "source cadence is not exact 1.5/2FPS"},
      {false, 450000, 4, ""},
      {false, 550000, 4, ""},
      {false, 449999, 4, "2FPS image cadence outside bound"},
      {false, 550001, 3, "2FPS image cadence outside bound"},
  };
  for (const auto &c : cases) {
    SessionAudit a;
    a.exact_cadence = c.exact;
    // Frames 1..4 may come at any spacing; the check starts at frame 5.
    std::vector<Receipt> rs = {{0, 1, 1, 0, 0, 10, c.mode}, {0, 2, 2, 0, 0, 20, c.mode},
                               {0, 3, 3, 0, 0, 30, c.mode}, {0, 4, 4, 0, 1024, 1000, c.mode},
                               {0, 5, 5, 0, 1024, 1000 + c.dt, c.mode}};
    // Frames 4 and 5 join the barrier; camera 0 alone never opens it, so
    // frame 5 is the last this session can take.
    const Outcome r = feed(a, rs);
    EXPECT_EQ(r.error, c.error) << c.exact << " " << c.dt << " mode " << c.mode;
  }
}

// Native metadata is judged from frame 1: the exposure must be a rounded whole number of rows from
// 3 (188 us) to 4096 (256000 us), and the gain a multiple of 64 from 1024 to 57600. Exposure and
// gain both zero count as unknown and pass, but zero exposure with a gain does not. Otherwise
// frames 1 to 3 may carry zeros or the configured exposure at gain 1024, and frame 4 must match
// the configured rows.
TEST(SessionAudit, MetadataTable) {
  struct Case {
    const char *name;
    bool native;
    uint32_t source;  // the judged frame's source id (earlier frames are untimed zeros)
    uint32_t exposure, gain;
    const char *error;
  } cases[] = {
      {"native 188 us", true, 1, 188, 1024, ""},
      {"native 187 us", true, 1, 187, 1024, "invalid native row/gain metadata"},
      {"native 256,000 us", true, 1, 256000, 57600, ""},
      {"native 256,001 us", true, 1, 256001, 1024, "invalid native row/gain metadata"},
      {"native off-grid 6251 us", true, 1, 6251, 1024, "invalid native row/gain metadata"},
      {"native 6313 us (101 rows)", true, 1, 6313, 1024, ""},
      {"native gain 1000", true, 1, 6250, 1000, "invalid native row/gain metadata"},
      {"native gain 1088", true, 1, 6250, 1088, ""},
      {"native gain 1090", true, 1, 6250, 1090, "invalid native row/gain metadata"},
      {"native gain 57664", true, 1, 6250, 57664, "invalid native row/gain metadata"},
      {"native unknown", true, 1, 0, 0, ""},
      {"native zero exposure with gain", true, 1, 0, 1024, "invalid native row/gain metadata"},
      {"start-up zeros", false, 2, 0, 0, ""},
      {"start-up rows", false, 3, 6250, 1024, ""},
      {"start-up other", false, 3, 6251, 1024, "unexpected startup metadata"},
      {"start-up rows at another gain", false, 1, 6250, 2048, "unexpected startup metadata"},
      {"integer rows 6250 us", false, 4, 6250, 1024, ""},
      {"integer rows 6251 us", false, 4, 6251, 1024, "uncommanded exposure change"},
      {"integer rows gain change", false, 4, 6250, 1088, "formal gain unknown/changed"},
  };
  for (const auto &c : cases) {
    SessionAudit a;
    a.native_metadata = c.native;
    // 100 rows are 6250 us, the exposure that the non-native cases are compared with.
    a.rows = {100, 100, 100, 100};
    std::vector<Receipt> rs;
    // Source ids must start at 1 without gaps, so a case judged at frame 4 first needs three
    // acceptable frames. Native cases use source 1 and add none here.
    for (uint32_t id = 1; id < c.source; ++id) rs.push_back({0, id, id, 0, 0, 0, 0});
    rs.push_back({0, c.source, c.source, c.exposure, c.gain, 0, 0});
    const Outcome r = feed(a, rs);
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.native && r.error.empty()) {
      // One receipt was fed, so exactly one of the two counters moved: known for a real exposure
      // and gain, unknown for the zero pair.
      EXPECT_EQ(a.known_metadata + a.unknown_metadata, 1u) << c.name;
    }
  }
}

// A counter already at its maximum must fail the session instead of wrapping to 0. The first
// receipt has real metadata and the second has zeros, so each reaches a different counter.
TEST(SessionAudit, CounterExhaustionFails) {
  SessionAudit a;
  a.native_metadata = true;
  a.known_metadata = UINT64_MAX;
  EXPECT_EQ(feed(a, {{0, 1, 1, 6250, 1024, 0, 0}}).error, "known metadata counter exhausted");
  SessionAudit b;
  b.native_metadata = true;
  b.unknown_metadata = UINT64_MAX;
  EXPECT_EQ(feed(b, {{0, 1, 1, 0, 0, 0, 0}}).error, "unknown metadata counter exhausted");
}

// Follows a commanded exposure change from start-up to completion, then shows that a camera
// outside the change is still held to its old rows.
TEST(SessionAudit, LiveExposureChangeAppliesPerCameraThenClears) {
  SessionAudit a;
  a.rows = {100, 100, 100, 100};
  uint32_t transfer = 1;
  std::vector<uint32_t> next(4, 1);
  auto frame = [&](uint32_t camera, uint32_t exposure) {
    // Takes the camera's next source id, which keeps its sequence free of gaps. The start-up loop
    // below uses up ids 1 to 3 through the same counters, so calls made here begin at id 4 and
    // carry gain 1024.
    const uint32_t id = next[camera]++;
    return a.receipt({camera, id, transfer++, exposure, id <= 3 ? 0u : 1024u, 0, 0});
  };
  // Start-up: three untimed zero frames, then frames 4 and 5 open the barrier.
  for (int round = 0; round < 3; ++round)
    for (uint32_t c = 0; c < 4; ++c) EXPECT_TRUE(a.receipt({c, next[c]++, transfer++, 0, 0, 0, 0}));
  // Frame 4 returns false where the start-up frames returned true. One such frame from each camera
  // is enough to open the barrier, giving mask 15 and count 4.
  for (uint32_t c = 0; c < 4; ++c) EXPECT_FALSE(frame(c, 6250));
  EXPECT_EQ(a.state, SessionAudit::BarrierPassed);
  EXPECT_EQ(a.barrier_mask, 15u);
  EXPECT_EQ(a.barrier_count, 4u);

  // A change to 200 rows (12,500 us) for cameras 0 and 1.
  a.target_rows = {200, 200, 0, 0};
  // Bit n stands for camera n, so 0b0011 awaits cameras 0 and 1. Each adopts its target on its
  // first frame at 12500 us, and the mask clears once both have done so.
  a.pending_live = 0b0011;
  a.batch_complete = true;
  frame(0, 6250);   // not yet applied: the old exposure still passes
  frame(0, 12500);  // applied for camera 0
  EXPECT_EQ(a.rows[0], 200);
  EXPECT_EQ(a.applied_live, 0b0001u);
  frame(1, 12500);  // both applied: the change is complete
  EXPECT_EQ(a.pending_live, 0u);
  frame(0, 12500);
  frame(2, 6250);
  // Camera 2 was not part of it.
  try {
    frame(2, 12500);
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "uncommanded exposure change");
  }
  // This frame would fit camera 3's unchanged 100 rows; it is refused because the previous failure
  // ended the session.
  EXPECT_THROW(frame(3, 6250), std::runtime_error);  // failed for good
}

// Camera 1 never reports the new exposure, so the change is still open when camera 0 goes back
// from 12500 to 6250 us. The old exposure is tolerated until a camera has switched, not
// afterwards.
TEST(SessionAudit, RevertingLiveExposureFails) {
  SessionAudit a;
  a.rows = {100, 100, 100, 100};
  a.state = SessionAudit::BarrierPassed;
  a.target_rows = {200, 200, 0, 0};
  a.pending_live = 0b0011;
  a.batch_complete = true;
  // Makes source id 10 the next expected one; without it the first receipt would be a source gap.
  a.last_source[0] = 9;
  ASSERT_NO_THROW(a.receipt({0, 10, 1, 12500, 1024, 0, 0}));
  try {
    a.receipt({0, 11, 2, 6250, 1024, 0, 0});
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "unexpected/reverting live exposure");
  }
}

// Frames 4 and 5 of a camera count as joins, and the barrier opens when all four cameras have
// joined. A sixth frame from one camera before that is an error, while three cameras at frame 5
// merely leave the session preparing.
TEST(SessionAudit, BarrierTable) {
  struct Case {
    const char *name;
    std::vector<Receipt> receipts;
    const char *error;
    uint32_t state;
  } cases[] = {
      {"sixth frame before the barrier", cameraRun(0, 1, 6, 500000, 0, 1024),
       "bounded four-camera preparation barrier exceeded", SessionAudit::Failed},
      {"four cameras at frame 4", [] {
         std::vector<Receipt> rs;
         uint32_t t = 1;
         for (uint32_t id = 1; id <= 4; ++id)
           for (uint32_t c = 0; c < 4; ++c) rs.push_back({c, id, t++, 0, id > 3 ? 1024u : 0u, 0, 0});
         return rs;
       }(),
       "", SessionAudit::BarrierPassed},
      {"three cameras only", [] {
         // Cameras 0..2 reach frame 5 (six joins), camera 3 never: the
         // barrier stays closed.
         std::vector<Receipt> rs;
         uint32_t t = 1;
         for (uint32_t id = 1; id <= 5; ++id)
           for (uint32_t c = 0; c < 3; ++c) rs.push_back({c, id, t++, 0, id > 3 ? 1024u : 0u, 0, 0});
         return rs;
       }(),
       "", SessionAudit::Preparing},
  };
  for (const auto &c : cases) {
    SessionAudit a;
    const Outcome r = feed(a, c.receipts);
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(a.state, c.state) << c.name;
  }
  // A ninth join is refused even while every camera is still within frame 5.
  SessionAudit a;
  // Eight joins are what four cameras can make with frames 4 and 5. Presetting the count lets
  // camera 0's frame 4, in itself acceptable, hit the total limit and not the per-camera one.
  a.barrier_count = 8;
  a.last_source = {3, 0, 0, 0};
  EXPECT_EQ(feed(a, {{0, 4, 1, 0, 1024, 0, 0}}).error, "bounded four-camera preparation barrier exceeded");
}

TEST(SessionAudit, TerminalStatesRefuseImagesAndFailThrows) {
  for (uint32_t state : {SessionAudit::Closed, SessionAudit::Failed}) {
    SessionAudit a;
    a.state = state;
    EXPECT_EQ(feed(a, {{0, 1, 1, 0, 0, 0, 0}}).error, "image after terminal state");
  }
  SessionAudit a;
  // The call reports by throwing, so the state must already be Failed when the exception reaches
  // the caller.
  EXPECT_THROW(a.fail("stopped by the loop"), std::runtime_error);
  EXPECT_EQ(a.state, SessionAudit::Failed);
}

}  // namespace
