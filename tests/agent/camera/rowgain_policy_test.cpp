// The R7I row/gain policy: configuration rules and the decision rule, as
// tables of cases.
#include "camera/rowgain_policy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <iterator>

namespace {

// A valid starting point that every case edits. The target and tolerance give a band of 1333 to
// 1533. Gain sits at its minimum of 16, so a bright scene measured at that gain can only shorten
// rows.
orvexk7_camera_control_config base() {
  // min_rows max_rows rows min_gain max_gain gain target tolerance auto_rows auto_gain
  return {3, 4096, 80, 16, 900, 16, 1433, 100, 1, 1};
}

// All cameras start identical, so a set case fails only because of the field it changes.
orvexk7_control_config_set base_set() {
  orvexk7_control_config_set s{};
  for (auto &c : s.camera) c = base();
  return s;
}

// Each case edits a fresh valid configuration and names the return code expected, so one case
// can't affect the next.
TEST(RowGainPolicy, ConfigRules) {
  struct Case {
    const char *what;
    std::function<void(orvexk7_camera_control_config &)> edit;
    int rc;
  } cases[] = {
      {"defaults", [](auto &) {}, 0},
      {"min_rows 2",
       [](auto &c) {
         c.min_rows = 2;
         c.rows = 3;
       },
       -EINVAL},
      {"max_rows 4097", [](auto &c) { c.max_rows = 4097; }, -EINVAL},
      {"max_rows below min_rows",
       [](auto &c) {
         // No rows value fits between 100 and 99, so rows is moved to 100 to meet at least the
         // lower bound.
         c.min_rows = 100;
         c.max_rows = 99;
         c.rows = 100;
       },
       -EINVAL},
      {"rows below min", [](auto &c) { c.min_rows = 81; }, -EINVAL},
      {"rows above max", [](auto &c) { c.max_rows = 79; }, -EINVAL},
      {"rows at both bounds",
       [](auto &c) {
         // Both bounds are inclusive: a range of one value is valid and pins rows at 80.
         c.min_rows = 80;
         c.max_rows = 80;
       },
       0},
      {"min_gain 15", [](auto &c) { c.min_gain = 15; }, -EINVAL},
      {"max_gain 901", [](auto &c) { c.max_gain = 901; }, -EINVAL},
      {"gain above max", [](auto &c) { c.gain = 901; }, -EINVAL},
      {"gain below min", [](auto &c) { c.min_gain = 32; }, -EINVAL},
      {"target 0",
       [](auto &c) {
         // Tolerance goes to 0 as well, showing that a target of 0 is refused even with the
         // narrowest band.
         c.target = 0;
         c.tolerance = 0;
       },
       -EINVAL},
      {"target 4096", [](auto &c) { c.target = 4096; }, -EINVAL},
      {"tolerance equal to target", [](auto &c) { c.target = 100; }, -EINVAL},
      {"target + tolerance 4095", [](auto &c) { c.target = 3995; }, 0},
      {"target + tolerance 4096", [](auto &c) { c.target = 3996; }, -EINVAL},
      {"auto_rows 2", [](auto &c) { c.auto_rows = 2; }, -EINVAL},
      {"auto_gain 2", [](auto &c) { c.auto_gain = 2; }, -EINVAL},
  };
  for (const Case &k : cases) {
    orvexk7_camera_control_config c = base();
    k.edit(c);
    EXPECT_EQ(k.rc, orvexk7_control_config_valid(&c)) << k.what;
  }
  EXPECT_EQ(-EINVAL, orvexk7_control_config_valid(nullptr));
}

// A set is valid only if every camera is valid alone and the cameras agree on the shared fields,
// which are the limits, target, tolerance and auto_rows.
TEST(RowGainPolicy, SetRules) {
  orvexk7_control_config_set s = base_set();
  EXPECT_EQ(0, orvexk7_control_config_set_valid(&s));
  // Per camera: rows, gain and auto_gain may differ.
  s.camera[1].rows = 100;
  s.camera[2].gain = 40;
  s.camera[3].auto_gain = 0;
  EXPECT_EQ(0, orvexk7_control_config_set_valid(&s));
  // Each edit keeps the camera valid by itself but makes it differ from the other three in one
  // shared field.
  const std::function<void(orvexk7_camera_control_config &)> shared[] = {
      [](auto &c) { c.min_rows = 4; },
      [](auto &c) { c.max_rows = 4000; },
      [](auto &c) {
        // Gain must follow, because 16 would fall below the new minimum of 17. Gain may differ
        // between cameras, so the refusal comes from min_gain.
        c.min_gain = 17;
        c.gain = 17;
      },
      [](auto &c) { c.max_gain = 800; },
      [](auto &c) { c.target = 1400; },
      [](auto &c) { c.tolerance = 99; },
      [](auto &c) { c.auto_rows = 0; }};
  for (size_t i = 0; i < std::size(shared); ++i) {
    orvexk7_control_config_set t = base_set();
    shared[i](t.camera[2]);
    // Checked first to prove that the refusal on the next line comes from the disagreement and not
    // from a bad camera.
    EXPECT_EQ(0, orvexk7_control_config_valid(&t.camera[2])) << i;
    EXPECT_EQ(-EINVAL, orvexk7_control_config_set_valid(&t)) << i;
  }
  orvexk7_control_config_set bad = base_set();
  // Gain may differ per camera, so 1000 is refused for exceeding max_gain 900, not for being
  // different.
  bad.camera[3].gain = 1000;
  EXPECT_EQ(-EINVAL, orvexk7_control_config_set_valid(&bad));
  EXPECT_EQ(-EINVAL, orvexk7_control_config_set_valid(nullptr));
}

// Statistics with `mean` per sample over 100 samples.
orvexk7_control_statistics stats(uint16_t rows, uint16_t gain, uint32_t mean,
                                 uint32_t clipped = 0) {
  // The fields are sum, count, clipped, rows, gain and the valid flag. A mean of 1433 becomes a
  // sum of 143300, and with 100 samples the clipped count reads directly as a percentage.
  return {uint64_t{mean} * 100, 100, clipped, rows, gain, 1};
}

// The expected steps are a quarter of the current value, rounded down but at least 1, then held to
// the limits: rows 7 goes to 8, rows 80 to 100 when dark or 60 when bright, and gain 18 to 16
// because 14 would be below the minimum. The band edges count as inside, and a sum of 133299 over
// 100 samples is already too dark, so the comparison must not round the mean.
TEST(RowGainPolicy, DecisionTable) {
  constexpr uint32_t kDark = 1000, kBright = 2000, kBand = 1433;
  struct Case {
    const char *what;
    std::function<void(orvexk7_camera_control_config &)> edit;
    // Rows and gain here are those the statistics were measured with. Steps start from them, not
    // from the configuration: measured rows 8 gives 10 although the configuration says 80.
    orvexk7_control_statistics s;
    int rc;
    // The changed flag is 1 exactly when the expected rows or gain differ from the measured ones.
    // Statistics that yield no decision expect all zeros.
    orvexk7_control_decision d;
  } cases[] = {
      {"in band", [](auto &) {}, stats(80, 16, kBand), 0, {80, 16, 0}},
      {"band edge low", [](auto &) {}, stats(80, 16, 1333), 0, {80, 16, 0}},
      {"band edge high", [](auto &) {}, stats(80, 16, 1533), 0, {80, 16, 0}},
      {"one below band", [](auto &) {}, {1333 * 100 - 1, 100, 0, 80, 16, 1}, 0, {100, 16, 1}},
      {"one above band", [](auto &) {}, {1533 * 100 + 1, 100, 0, 80, 32, 1}, 0, {80, 24, 1}},
      // Darker scene: rows first, in quarter steps.
      {"dark rows 3", [](auto &) {}, stats(3, 16, kDark), 0, {4, 16, 1}},
      {"dark rows 4", [](auto &) {}, stats(4, 16, kDark), 0, {5, 16, 1}},
      {"dark rows 7", [](auto &) {}, stats(7, 16, kDark), 0, {8, 16, 1}},
      {"dark rows 8", [](auto &) {}, stats(8, 16, kDark), 0, {10, 16, 1}},
      {"dark rows near max",
       [](auto &c) { c.max_rows = 100; },
       stats(90, 16, kDark),
       0,
       {100, 16, 1}},
      {"dark rows at max: gain",
       [](auto &c) { c.max_rows = 100; },
       stats(100, 40, kDark),
       0,
       {100, 50, 1}},
      {"dark gain near max",
       [](auto &c) {
         // Rows are already at the maximum, so gain takes the step: 40 + 10 = 50, cut to 45.
         c.max_rows = 100;
         c.max_gain = 45;
       },
       stats(100, 40, kDark),
       0,
       {100, 45, 1}},
      {"dark at both maxima",
       [](auto &c) {
         // With both values at their maxima nothing is left to raise, so the scene stays dark and
         // changed is 0.
         c.max_rows = 100;
         c.max_gain = 40;
       },
       stats(100, 40, kDark),
       0,
       {100, 40, 0}},
      {"dark auto_rows off: gain",
       [](auto &c) { c.auto_rows = 0; },
       stats(80, 16, kDark),
       0,
       {80, 20, 1}},
      // Brighter scene: gain first, then rows.
      {"bright gain 18 to min", [](auto &) {}, stats(80, 18, kBright), 0, {80, 16, 1}},
      {"bright gain 64", [](auto &) {}, stats(80, 64, kBright), 0, {80, 48, 1}},
      {"bright gain at min: rows", [](auto &) {}, stats(80, 16, kBright), 0, {60, 16, 1}},
      {"bright rows near min",
       [](auto &c) { c.min_rows = 70; },
       stats(80, 16, kBright),
       0,
       {70, 16, 1}},
      {"bright at both minima", [](auto &) {}, stats(3, 16, kBright), 0, {3, 16, 0}},
      {"bright auto_gain off: rows",
       [](auto &c) {
         // The configured gain must match the measured 64. Otherwise the decision would restore
         // the configured gain before considering brightness.
         c.auto_gain = 0;
         c.gain = 64;
       },
       stats(80, 64, kBright),
       0,
       {60, 64, 1}},
      // Clipping: more than 1 % at 4095 is too bright whatever the mean.
      {"1 in 100 clipped", [](auto &) {}, stats(80, 16, kBand, 1), 0, {80, 16, 0}},
      {"2 in 100 clipped", [](auto &) {}, stats(80, 16, kDark, 2), 0, {60, 16, 1}},
      // The effective state first.
      {"rows clamped into bounds",
       [](auto &c) {
         // The mean is in the band, yet rows move from 80 to 100: limits are enforced even when
         // brightness needs no change.
         c.min_rows = 100;
         c.rows = 100;
       },
       stats(80, 16, kBand),
       0,
       {100, 16, 1}},
      {"gain clamped into bounds",
       [](auto &c) { c.max_gain = 32; },
       stats(80, 64, kDark),
       0,
       {80, 32, 1}},
      {"auto_rows off restores rows",
       [](auto &c) {
         // A bright scene would normally shorten rows, but restoring the configured 200 takes
         // precedence and uses up this decision.
         c.auto_rows = 0;
         c.rows = 200;
       },
       stats(80, 16, kBright),
       0,
       {200, 16, 1}},
      {"auto_gain off restores gain",
       [](auto &c) {
         // Only gain moves, from 16 to 20. The dark scene would otherwise have raised rows to 100,
         // so restoring and stepping don't happen in the same decision.
         c.auto_gain = 0;
         c.gain = 20;
       },
       stats(80, 16, kDark),
       0,
       {80, 20, 1}},
      {"both off held",
       [](auto &c) {
         // The measured values already equal the configured ones, so there is nothing to restore
         // and no automatic step is allowed.
         c.auto_rows = 0;
         c.auto_gain = 0;
       },
       stats(80, 16, kDark),
       0,
       {80, 16, 0}},
      // Statistics that cannot be.
      {"not valid", [](auto &) {}, {0, 0, 0, 0, 0, 0}, 1, {0, 0, 0}},
      {"count 0", [](auto &) {}, {0, 0, 0, 80, 16, 1}, -ERANGE, {0, 0, 0}},
      {"clipped above count", [](auto &) {}, {100, 100, 101, 80, 16, 1}, -ERANGE, {0, 0, 0}},
      {"sum above 4095 each", [](auto &) {}, {409501, 100, 0, 80, 16, 1}, -ERANGE, {0, 0, 0}},
      {"sum at 4095 each",
       [](auto &c) {
         // Automatic control is off so that this fully clipped input tests acceptance alone: the
         // sum 409500 is exactly 100 × 4095, and clipped may equal count.
         c.auto_rows = 0;
         c.auto_gain = 0;
       },
       {409500, 100, 100, 80, 16, 1},
       0,
       {80, 16, 0}},
      {"rows 2", [](auto &) {}, stats(2, 16, kBand), -ERANGE, {0, 0, 0}},
      {"rows 4097", [](auto &) {}, stats(4097, 16, kBand), -ERANGE, {0, 0, 0}},
      {"gain 15", [](auto &) {}, stats(80, 15, kBand), -ERANGE, {0, 0, 0}},
      {"gain 901", [](auto &) {}, stats(80, 901, kBand), -ERANGE, {0, 0, 0}},
      {"invalid config", [](auto &c) { c.target = 0; }, stats(80, 16, kBand), -EINVAL, {0, 0, 0}},
  };
  for (const Case &k : cases) {
    orvexk7_camera_control_config c = base();
    k.edit(c);
    // The nonzero filler shows that the output is written on every path, including refusals, where
    // the cases expect zeros.
    orvexk7_control_decision d{7, 7, 7};
    EXPECT_EQ(k.rc, orvexk7_control_decide(&c, &k.s, &d)) << k.what;
    EXPECT_EQ(k.d.rows, d.rows) << k.what;
    EXPECT_EQ(k.d.gain, d.gain) << k.what;
    EXPECT_EQ(k.d.changed, d.changed) << k.what;
  }
  orvexk7_camera_control_config c = base();
  orvexk7_control_statistics s = stats(80, 16, kBand);
  orvexk7_control_decision d{};
  // Each call passes one null with the other two arguments valid, so each pointer check is tested
  // separately.
  EXPECT_EQ(-EINVAL, orvexk7_control_decide(nullptr, &s, &d));
  EXPECT_EQ(-EINVAL, orvexk7_control_decide(&c, nullptr, &d));
  EXPECT_EQ(-EINVAL, orvexk7_control_decide(&c, &s, nullptr));
}

}  // namespace
