// The record boundary as a state machine with time passed in: a whole
// recording (begin, arm, admission, close), the tolerances of one
// microsecond on frame intervals and staleness, the ninth trigger, and the
// refusals that leave it usable next to the faults that fail it for good.
#include "camera/record_boundary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "camera/raw12_pack.h"

namespace {

// Plays trigger timelines and clock readings into a record boundary and checks its return codes,
// phase, error and per-camera counters. Rig holds the boundary, its token, the clock and one list
// of trigger times shared by the cameras, while each camera keeps its own next tag. A test adds a
// trigger, delivers its frames and then calls begin, arm and close in that order, since arm fails
// the boundary if begin has not come first. The table-driven cases build a fresh Rig per row, so a
// failed boundary cannot leak into the next one.
constexpr uint32_t kTag0 = 10;
constexpr uint64_t k2Fps = 500000, k1Fps = 1000000;

// Four cameras on one trigger timeline. Each camera delivers its own next
// trigger, so a lagging camera can be played.
class Rig {
 public:
  Rig() {
    orvex_record_boundary_init(&b, &token);
    triggers_.push_back(50000000);  // tag kTag0
    now = triggers_.back() + 1000;
  }

  // A new trigger `interval` µs after the previous one; the clock follows.
  void trigger(uint64_t interval) {
    triggers_.push_back(triggers_.back() + interval);
    // The clock sits 1000 µs after the newest trigger, but the maximum keeps a clock that a test
    // has already moved ahead. Letting it fall back would end in -ERANGE instead of the result
    // under test.
    now = std::max(now, triggers_.back() + 1000);
  }
  uint32_t newest_tag() const { return kTag0 + static_cast<uint32_t>(triggers_.size()) - 1; }

  // Builds the frame for any tag already on the timeline without changing the rig, so a test can
  // repeat, skip or damage one. Tag 10 is source 1 and tag 14 is source 5. A tag with no trigger
  // yet makes at() throw std::out_of_range.
  orvex_raw_chunk frame(unsigned cam, uint32_t tag) const {
    orvex_raw_chunk f{};
    f.source = tag - kTag0 + 1;
    f.bytes = f.total = ORVEX_RAW12_PACKED_FRAME_BYTES;
    f.width = 5120;
    f.height = 3072;
    f.camera = static_cast<uint8_t>(cam);
    f.kind = 2;
    f.source_bits = f.stored_bits = 12;
    f.timing = 4;
    f.trigger_value = triggers_.at(tag - kTag0);
    f.trigger_tag = tag;
    f.header_version = 4;
    return f;
  }
  // Returns 1 for an admitted frame, 0 for one accepted but not recorded, or a negative error. The
  // camera's tag advances even when the boundary refuses the frame, so calling again sends the
  // next frame and is not a retry.
  int deliver(unsigned cam) {
    const orvex_raw_chunk f = frame(cam, next_[cam]++);
    return orvex_record_boundary_frame(&b, &token, &f, now);
  }
  // One new trigger seen by all four cameras; the admitted cameras' mask, or
  // the first error.
  int step(uint64_t interval) {
    trigger(interval);
    int mask = 0;
    for (unsigned c = 0; c < 4; ++c) {
      const int rc = deliver(c);
      // The cameras after the failing one do not get this trigger and stay one tag behind.
      if (rc < 0) return rc;
      mask |= rc << c;
    }
    return mask;
  }
  // The ASSERT only leaves this helper; the calling test runs on after a failure here. The same
  // holds for armed().
  void preview(int triggers, uint64_t interval = k2Fps) {
    for (int i = 0; i < triggers; ++i) ASSERT_EQ(step(interval), 0);
  }
  int begin(uint32_t mfps) { return orvex_record_boundary_begin(&b, &token, mfps, now); }
  // The defaults belong together: 1500 is 1.5 FPS in thousandths, and 16,666,667 cycles is its
  // period. A test that changes one without the other gets -EPROTO.
  int arm(uint32_t first_tag, uint32_t mfps = 1500, uint32_t cycles = 16666667) {
    return orvex_record_boundary_arm(&b, &token, 77, 3, first_tag, mfps, cycles, now);
  }
  int close() { return orvex_record_boundary_close(&b, &token, now); }

  capture_token token{5, 7, 9};
  orvex_record_boundary b{};
  uint64_t now = 0;

 private:
  std::vector<uint64_t> triggers_;
  // Tag 10 exists on the timeline but deliver() never sends it, so the first frame from each
  // camera is tag 11, source 2.
  uint32_t next_[4] = {kTag0 + 1, kTag0 + 1, kTag0 + 1, kTag0 + 1};
};

// Previewing at 2 FPS, begun, and armed for 1.5 FPS from two triggers on.
void armed(Rig &r) {
  r.preview(4);
  ASSERT_EQ(r.begin(2000), 0);
  ASSERT_EQ(r.b.phase, ORVEX_RECORD_BEGUN);
  // Four previews leave the newest tag at 14, so the first recorded tag is 16 and tag 15 still
  // comes at the old interval.
  ASSERT_EQ(r.arm(r.newest_tag() + 2), 0);
  ASSERT_EQ(r.b.phase, ORVEX_RECORD_ARMED);
}

TEST(RecordBoundary, WholeRecording) {
  Rig r;
  armed(r);
  const uint32_t first = r.b.first_tag;
  EXPECT_EQ(r.step(k2Fps), 0);  // the last trigger at the old cadence
  EXPECT_EQ(r.step(666667), 0xF);
  EXPECT_EQ(r.b.phase, ORVEX_RECORD_RECORDING);
  EXPECT_EQ(r.b.begun_mask, 0xF);
  // Tag 15 is at 52,500,000 µs, and 666,667 µs later gives 53,166,667 for tag 16.
  EXPECT_EQ(r.b.first_time_us, r.frame(0, first).trigger_value);
  EXPECT_EQ(r.step(666666), 0xF);  // both roundings of 16,666,667 / 25
  EXPECT_EQ(r.step(666667), 0xF);
  // Camera 3 lags one trigger when the recording is closed.
  r.trigger(666667);
  for (unsigned c = 0; c < 3; ++c) ASSERT_EQ(r.deliver(c), 1);
  ASSERT_EQ(r.close(), 0);
  EXPECT_EQ(r.b.phase, ORVEX_RECORD_CLOSING);
  // The end is one above the highest tag seen by any camera: cameras 0 to 2 are at 19 and camera 3
  // at 18, which gives 20. Tag 19 therefore belongs to the recording for all four.
  EXPECT_EQ(r.b.end_tag, r.newest_tag() + 1);
  EXPECT_EQ(r.deliver(3), 1);  // below the end trigger: still admitted
  r.trigger(666666);
  for (unsigned c = 0; c < 3; ++c) {
    EXPECT_EQ(r.deliver(c), 0);
    EXPECT_EQ(r.b.phase, ORVEX_RECORD_CLOSING);
  }
  // The phase turns to closed only when the last camera reaches the end trigger; that frame itself
  // is not admitted.
  EXPECT_EQ(r.deliver(3), 0);
  EXPECT_EQ(r.b.phase, ORVEX_RECORD_CLOSED);
  for (unsigned c = 0; c < 4; ++c) {
    // Tags 16 to 19 are recorded, which are sources 7 to 10.
    EXPECT_EQ(r.b.camera[c].admitted, 4u) << c;
    EXPECT_EQ(r.b.camera[c].first_source, first - kTag0 + 1) << c;
    EXPECT_EQ(r.b.camera[c].last_admitted_source, first - kTag0 + 4) << c;
  }
  // Closed: frames are delivered, not recorded; a new recording begins from
  // here at the current 1.5 FPS.
  EXPECT_EQ(r.step(666667), 0);
  EXPECT_EQ(r.begin(1500), 0);
  EXPECT_EQ(r.b.phase, ORVEX_RECORD_BEGUN);
  // Begin clears the counts of the recording before it.
  EXPECT_EQ(r.b.camera[0].admitted, 0u);
  EXPECT_EQ(r.b.begun_mask, 0);
}

TEST(RecordBoundary, BeginWaitsWithoutFailing) {
  struct Case {
    const char *what;
    void (*setup)(Rig &);
    uint32_t mfps;
    int rc;
  };
  const Case cases[] = {
      {"camera 2 at its third source frame", [](Rig &r) { r.preview(2); }, 2000, -EAGAIN},
      {"no frames yet", [](Rig &) {}, 2000, -EAGAIN},
      {"interval of another rate", [](Rig &r) { r.preview(4); }, 1000, -EAGAIN},
      {"unknown rate", [](Rig &r) { r.preview(4); }, 1234, -EINVAL},
      {"camera 1 one trigger behind",
       [](Rig &r) {
         r.preview(4);
         r.trigger(k2Fps);
         for (unsigned c : {0u, 2u, 3u}) ASSERT_EQ(r.deliver(c), 0);
       },
       2000, -EAGAIN},
      {"last frames 2 s old",
       [](Rig &r) {
         r.preview(4);
         r.now += 2000000;
       },
       2000, -EAGAIN},
      {"a frame without timing clears its camera",
       [](Rig &r) {
         r.preview(4);
         orvex_raw_chunk f = r.frame(2, r.newest_tag());
         f.timing = 0;
         f.trigger_value = 0;
         f.trigger_tag = 0;
         // While idle, a frame without timing is accepted and only makes its camera forget its
         // last trigger. Once begun, the same lack of timing fails the boundary with -EBADMSG.
         ASSERT_EQ(orvex_record_boundary_frame(&r.b, &r.token, &f, r.now), 0);
         ASSERT_FALSE(r.b.camera[2].have_last);
       },
       2000, -EAGAIN},
      {"already begun",
       [](Rig &r) {
         r.preview(4);
         ASSERT_EQ(r.begin(2000), 0);
       },
       2000, -EBUSY},
  };
  for (const auto &c : cases) {
    Rig r;
    c.setup(r);
    // Read after the setup because the rows differ: the last one is already begun, the others are
    // idle. A refused begin must leave either phase as it was.
    const int32_t phase = r.b.phase;
    EXPECT_EQ(r.begin(c.mfps), c.rc) << c.what;
    EXPECT_EQ(r.b.phase, phase) << c.what;
    EXPECT_EQ(r.b.error, 0) << c.what;
  }
  // Camera 2 at source 3 waits; one more trigger and it may begin.
  Rig r;
  r.preview(2);
  // Two previews deliver tags 11 and 12, sources 2 and 3. The next preview brings source 4, which
  // is enough to begin.
  EXPECT_EQ(r.b.camera[2].last_source, 3);
  EXPECT_EQ(r.begin(2000), -EAGAIN);
  r.preview(1);
  EXPECT_EQ(r.begin(2000), 0);
}

TEST(RecordBoundary, FaultsFailForGood) {
  struct Case {
    const char *what;
    void (*play)(Rig &);  // ends with the failing call
    int error;
  };
  const Case cases[] = {
      {"first trigger 9 above the last tag",
       [](Rig &r) { r.preview(4), r.begin(2000), r.arm(r.newest_tag() + 9); }, -ESTALE},
      {"arm before begin", [](Rig &r) { r.preview(4), r.arm(r.newest_tag() + 2); }, -EPROTO},
      {"arm with a wrong period",
       [](Rig &r) { r.preview(4), r.begin(2000), r.arm(r.newest_tag() + 2, 1500, 16666666); },
       -EPROTO},
      {"arm with first trigger 1", [](Rig &r) { r.preview(4), r.begin(2000), r.arm(1); }, -EPROTO},
      {"arm while recording",
       [](Rig &r) {
         armed(r);
         r.step(k2Fps), r.step(666667), r.arm(r.newest_tag() + 2);
       },
       -EPROTO},
      {"camera 1 skips a tag",
       [](Rig &r) {
         armed(r);
         r.trigger(k2Fps);
         r.trigger(k2Fps);
         r.deliver(0);
         r.deliver(0);
         const orvex_raw_chunk f = r.frame(1, r.newest_tag());
         orvex_record_boundary_frame(&r.b, &r.token, &f, r.now);
       },
       -EILSEQ},
      {"the same tag twice",
       [](Rig &r) {
         armed(r);
         r.trigger(k2Fps);
         const orvex_raw_chunk f = r.frame(2, r.newest_tag());
         orvex_record_boundary_frame(&r.b, &r.token, &f, r.now);
         orvex_record_boundary_frame(&r.b, &r.token, &f, r.now);
       },
       -EILSEQ},
      {"1.5 FPS interval of 666,668 us", [](Rig &r) { armed(r), r.step(k2Fps), r.step(666668); },
       -EILSEQ},
      {"2 FPS interval one microsecond long",
       [](Rig &r) { r.preview(4), r.begin(2000), r.step(k2Fps + 1); }, -EILSEQ},
      {"2 FPS interval one microsecond short",
       [](Rig &r) { r.preview(4), r.begin(2000), r.step(k2Fps - 1); }, -EILSEQ},
      {"the old cadence past the first trigger",
       [](Rig &r) { armed(r), r.step(k2Fps), r.step(k2Fps); }, -EILSEQ},
      {"a frame without timing while begun",
       [](Rig &r) {
         r.preview(4), r.begin(2000);
         orvex_raw_chunk f = r.frame(0, r.newest_tag());
         f.header_version = 3;
         orvex_record_boundary_frame(&r.b, &r.token, &f, r.now);
       },
       -EBADMSG},
      {"camera 4",
       [](Rig &r) {
         orvex_raw_chunk f = r.frame(0, kTag0);
         f.camera = 4;
         orvex_record_boundary_frame(&r.b, &r.token, &f, r.now);
       },
       -EPROTO},
      {"ninth trigger while camera 3 misses the first",
       [](Rig &r) {
         r.preview(4), r.begin(2000);
         // Camera 3 stays at tag 14 while the others run from 15 to 23, so the ninth open trigger
         // is tag 23. Nine intervals of 500 ms take 4.5 s, which keeps the 5 s limit for arming
         // from ending the case first.
         for (int i = 0; i < 9; ++i) {
           r.trigger(k2Fps);
           for (unsigned c = 0; c < 3; ++c) r.deliver(c);
         }
       },
       -EOVERFLOW},
      {"another token",
       [](Rig &r) {
         const capture_token other{5, 7, 10};
         orvex_record_boundary_check(&r.b, &other, r.now);
       },
       -ESTALE},
      {"clock backwards",
       [](Rig &r) {
         // Init takes no time, so a frame has to give the boundary a clock reading before an
         // earlier one can be refused.
         r.preview(1);
         orvex_record_boundary_check(&r.b, &r.token, r.now - 1);
       },
       -ERANGE},
      {"clock zero", [](Rig &r) { orvex_record_boundary_check(&r.b, &r.token, 0); }, -ERANGE},
      {"begun 5 s without arm",
       [](Rig &r) {
         r.preview(4), r.begin(2000);
         // The deadline itself already counts as expired; one microsecond before it still passes.
         orvex_record_boundary_check(&r.b, &r.token, r.b.deadline_us);
       },
       -ETIMEDOUT},
      {"a camera silent 2 s while recording",
       [](Rig &r) {
         armed(r), r.step(k2Fps), r.step(666667);
         orvex_record_boundary_check(&r.b, &r.token, r.b.camera[0].last_time_us + 2000000);
       },
       -ETIMEDOUT},
      {"closing 5 s without the end trigger",
       [](Rig &r) {
         armed(r), r.step(k2Fps), r.step(666667), r.close();
         orvex_record_boundary_check(&r.b, &r.token, r.b.deadline_us);
       },
       -ETIMEDOUT},
  };
  for (const auto &c : cases) {
    Rig r;
    c.play(r);
    EXPECT_EQ(r.b.phase, ORVEX_RECORD_FAILED) << c.what;
    EXPECT_EQ(r.b.error, c.error) << c.what;
    // The first error stays: every later operation returns it.
    r.trigger(k2Fps);
    // The new trigger gives camera 0 a frame to send. In many cases it has used up the timeline,
    // and frame() would throw before the boundary is asked.
    EXPECT_EQ(r.deliver(0), c.error) << c.what;
    EXPECT_EQ(r.begin(2000), c.error) << c.what;
    EXPECT_EQ(r.close(), c.error) << c.what;
    // None of the expected codes is -EIO, so getting the case's own code back shows that a later
    // failure does not replace the first.
    EXPECT_EQ(orvex_record_boundary_fail(&r.b, -EIO), c.error) << c.what;
  }
}

TEST(RecordBoundary, EdgesOfTheClocks) {
  // One microsecond inside each limit passes.
  Rig r;
  armed(r);
  r.now = r.b.deadline_us - 1;
  ASSERT_EQ(orvex_record_boundary_check(&r.b, &r.token, r.now), 0);
  r.step(k2Fps);
  ASSERT_EQ(r.step(666667), 0xF);
  const uint64_t last = r.b.camera[3].last_time_us;
  EXPECT_EQ(orvex_record_boundary_check(&r.b, &r.token, last + 1999999), 0);
  // The clock may stand still between calls; only a step back is refused.
  EXPECT_EQ(orvex_record_boundary_check(&r.b, &r.token, last + 1999999), 0);  // same time again
  EXPECT_EQ(r.b.phase, ORVEX_RECORD_RECORDING);
  // The clock's top 5 s are refused.
  Rig top;
  // Accepted readings stay below UINT64_MAX - 5,000,000, so adding the 5 s limit cannot wrap: the
  // largest one plus 5,000,000 is UINT64_MAX - 1.
  EXPECT_EQ(orvex_record_boundary_check(&top.b, &top.token, UINT64_MAX - 5000000), -ERANGE);
  Rig below;
  EXPECT_EQ(orvex_record_boundary_check(&below.b, &below.token, UINT64_MAX - 5000001), 0);
}

TEST(RecordBoundary, CloseOnlyWhileRecording) {
  Rig r;
  EXPECT_EQ(r.close(), -EBUSY);
  armed(r);
  // Closing in the wrong phase is refused without recording an error, so the same boundary goes on
  // to record below.
  EXPECT_EQ(r.close(), -EBUSY);  // phase 2: stays armed
  EXPECT_EQ(r.b.phase, ORVEX_RECORD_ARMED);
  EXPECT_EQ(r.b.error, 0);
  r.step(k2Fps);
  ASSERT_EQ(r.step(666667), 0xF);
  ASSERT_EQ(r.close(), 0);
  EXPECT_EQ(r.close(), -EBUSY);  // phase 4
  EXPECT_EQ(r.b.phase, ORVEX_RECORD_CLOSING);
  // A newest tag of 0xFFFFFFFF has no end trigger.
  Rig top;
  armed(top);
  top.step(k2Fps);
  ASSERT_EQ(top.step(666667), 0xF);
  // Set directly in the state, as the rig's tags start at 10. One camera at the top is enough,
  // because the end follows the highest tag and adding one would wrap to 0. Unlike the -EBUSY
  // refusals, this fails the boundary for good.
  top.b.camera[2].last_tag = 0xFFFFFFFF;
  EXPECT_EQ(top.close(), -EOVERFLOW);
  EXPECT_EQ(top.b.phase, ORVEX_RECORD_FAILED);
}

TEST(RecordBoundary, InitAndFail) {
  struct Case {
    capture_token token;
    int32_t phase;
  };
  const Case cases[] = {
      {{5, 7, 9}, ORVEX_RECORD_IDLE},
      {{-1, 7, 9}, ORVEX_RECORD_FAILED},
      {{5, 0, 9}, ORVEX_RECORD_FAILED},
      {{5, 7, 0}, ORVEX_RECORD_FAILED},
  };
  for (const auto &c : cases) {
    // Left uninitialised, so the phase and error checked below must both be written by init, for a
    // refused token as well.
    orvex_record_boundary b;
    orvex_record_boundary_init(&b, &c.token);
    EXPECT_EQ(b.phase, c.phase);
    EXPECT_EQ(b.error, c.phase == ORVEX_RECORD_FAILED ? -EINVAL : 0);
  }
  Rig r;
  EXPECT_EQ(orvex_record_boundary_fail(&r.b, 5), -EIO);  // not negative: -EIO
  // The -EIO stored by the call before stays, although -ENOSPC is a valid negative code.
  EXPECT_EQ(orvex_record_boundary_fail(&r.b, -ENOSPC), -EIO);
  Rig s;
  EXPECT_EQ(orvex_record_boundary_fail(&s.b, -ECANCELED), -ECANCELED);
}

}  // namespace
