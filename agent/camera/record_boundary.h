// The record boundary of source-cadence recording: a state machine that
// decides, frame by frame, whether an assembled R7I frame lies inside the
// recording. It follows each camera's trigger sequence, checks that all four
// cameras see the same triggers at the agreed interval, admits frames from
// the first recorded trigger on and stops at the end trigger. Any
// inconsistency fails it for good (phase 6).
//
// Pure: time is passed in (monotonic µs) and nothing is locked; the
// record-bound profile stream calls it under its stream mutex. Every
// operation returns 0 (the frame operation 1 for an admitted frame) or a
// negative errno; "to fail with E" means phase 6 with `error` E, returning E.
//
// Periods are in cycles of the Sensor Board's 25 MHz trigger timer:
// 25,000,000 (1 FPS), 16,666,667 (1.5 FPS), 12,500,000 (2 FPS); a frame
// interval of n cycles is n / 25 µs rounded down or up.
#pragma once

#include <cstdint>

#include "base/capture_token.h"
#include "camera/raw_chunk.h"

enum : int32_t {
  ORVEX_RECORD_IDLE = 0,
  ORVEX_RECORD_BEGUN = 1,      // waiting to be armed
  ORVEX_RECORD_ARMED = 2,      // waiting for the first recorded trigger
  ORVEX_RECORD_RECORDING = 3,  // all four cameras began
  ORVEX_RECORD_CLOSING = 4,    // end trigger set
  ORVEX_RECORD_CLOSED = 5,     // all four cameras reached the end trigger
  ORVEX_RECORD_FAILED = 6,     // final; `error` holds the cause
};

struct orvex_record_boundary_camera {
  // The camera's last frame. Source and tag hold a u32 value, or -1 when
  // there is none to continue from.
  int64_t last_source;
  int64_t last_tag;
  uint64_t last_trigger;
  uint64_t last_time_us;   // monotonic time the frame was seen
  uint64_t last_interval;  // trigger value minus the previous one
  bool have_last;
  bool continuous;  // the last frame directly followed its predecessor
  // Admission.
  uint64_t admitted;
  uint32_t first_source;
  uint32_t last_admitted_source;
  uint64_t last_admitted_trigger;  // logged as last_time_us
};

struct orvex_record_trigger_slot {  // indexed by trigger tag mod 8
  uint32_t tag;
  uint64_t value;
  uint8_t mask;  // cameras seen
};

struct orvex_record_boundary {
  capture_token token;
  orvex_record_boundary_camera camera[4];
  orvex_record_trigger_slot slot[8];
  int32_t phase;
  int32_t error;
  uint32_t source_period_cycles;
  uint32_t target_period_cycles;
  uint32_t first_tag;  // first recorded trigger
  uint32_t end_tag;
  uint32_t arm_tag;
  uint32_t arm_generation;
  uint64_t deadline_us;
  uint64_t last_time_us;
  uint64_t first_time_us;  // trigger value of the first recorded trigger
  uint8_t begun_mask;
  uint8_t ended_mask;
};

// Zeroes it and keeps the token; a descriptor below 0 or a zero generation
// leaves it failed with -EINVAL.
void orvex_record_boundary_init(orvex_record_boundary *b, const capture_token *token);
// Already failed: the stored error. Else phase 6 with `error` (negative) or
// -EIO; returns the stored error.
int orvex_record_boundary_fail(orvex_record_boundary *b, int error);
// The guard every operation runs first: the stored error when failed, the
// token, the clock (non-zero, not backwards; -ERANGE) and the deadlines
// (-ETIMEDOUT).
int orvex_record_boundary_check(orvex_record_boundary *b, const capture_token *token,
                                uint64_t now_us);
// From idle or closed, once all four cameras run continuously on one trigger
// at the current rate (1000, 1500 or 2000 milli-FPS): phase 1 with a 5 s
// deadline. -EBUSY, -EAGAIN and -EINVAL (rate) leave it usable.
int orvex_record_boundary_begin(orvex_record_boundary *b, const capture_token *token,
                                uint32_t current_mfps, uint64_t now_us);
// The Sensor Board's cadence switch: from phase 1 to 2.
int orvex_record_boundary_arm(orvex_record_boundary *b, const capture_token *token,
                              uint32_t arm_tag, uint32_t arm_generation, uint32_t first_tag,
                              uint32_t target_mfps, uint32_t target_period_cycles, uint64_t now_us);
// 1 when the frame is admitted to the recording, 0 when not, or an error.
int orvex_record_boundary_frame(orvex_record_boundary *b, const capture_token *token,
                                const orvex_raw_chunk *frame, uint64_t now_us);
// In phase 3: the end trigger is the newest trigger seen plus one; phase 4
// with a 5 s deadline. -EBUSY in the other phases.
int orvex_record_boundary_close(orvex_record_boundary *b, const capture_token *token,
                                uint64_t now_us);
