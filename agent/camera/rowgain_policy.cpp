// The R7I row/gain decision rule; see rowgain_policy.h.
//
// Brighter goes by rows before gain (longer exposure costs no noise), darker
// goes by gain before rows (lower gain first gives the noise back), each by a
// quarter of the current value and never past the configured bounds.
#include "camera/rowgain_policy.h"

#include <cerrno>

namespace {

bool flag_ok(uint8_t v) { return v == 0 || v == 1; }

// A quarter step down towards `floor`, landing on it when the step would pass.
uint16_t step_down(uint16_t v, uint16_t floor) {
  const uint16_t q = static_cast<uint16_t>(v / 4);
  return static_cast<uint16_t>(v - floor < q ? floor : v - q);
}

uint16_t clamp(uint16_t v, uint16_t lo, uint16_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

int orvexk7_control_config_valid(const orvexk7_camera_control_config *c) {
  if (!c) return -EINVAL;
  if (c->min_rows < ORVEXK7_ROWS_MIN || c->max_rows < c->min_rows || c->max_rows > ORVEXK7_ROWS_MAX)
    return -EINVAL;
  if (c->rows < c->min_rows || c->rows > c->max_rows) return -EINVAL;
  if (c->min_gain < ORVEXK7_GAIN_MIN || c->max_gain < c->min_gain || c->max_gain > ORVEXK7_GAIN_MAX)
    return -EINVAL;
  if (c->gain < c->min_gain || c->gain > c->max_gain) return -EINVAL;
  if (c->target < 1 || c->target > ORVEXK7_SAMPLE_MAX) return -EINVAL;
  if (c->tolerance >= c->target || uint32_t{c->target} + c->tolerance > ORVEXK7_SAMPLE_MAX)
    return -EINVAL;
  if (!flag_ok(c->auto_rows) || !flag_ok(c->auto_gain)) return -EINVAL;
  return 0;
}

int orvexk7_control_config_set_valid(const orvexk7_control_config_set *set) {
  if (!set) return -EINVAL;
  for (const orvexk7_camera_control_config &c : set->camera)
    if (orvexk7_control_config_valid(&c)) return -EINVAL;
  const orvexk7_camera_control_config &a = set->camera[0];
  for (int i = 1; i < 4; ++i) {
    const orvexk7_camera_control_config &b = set->camera[i];
    if (b.min_rows != a.min_rows || b.max_rows != a.max_rows || b.min_gain != a.min_gain ||
        b.max_gain != a.max_gain || b.target != a.target || b.tolerance != a.tolerance ||
        b.auto_rows != a.auto_rows)
      return -EINVAL;
  }
  return 0;
}

int orvexk7_control_decide(const orvexk7_camera_control_config *c,
                           const orvexk7_control_statistics *s, orvexk7_control_decision *d) {
  if (d) *d = {};
  if (!c || !s || !d || orvexk7_control_config_valid(c)) return -EINVAL;
  if (!s->valid) return 1;
  if (s->count == 0 || s->clipped > s->count || s->sum > uint64_t{ORVEXK7_SAMPLE_MAX} * s->count ||
      s->rows < ORVEXK7_ROWS_MIN || s->rows > ORVEXK7_ROWS_MAX || s->gain < ORVEXK7_GAIN_MIN ||
      s->gain > ORVEXK7_GAIN_MAX)
    return -ERANGE;

  const uint16_t R = c->auto_rows ? clamp(s->rows, c->min_rows, c->max_rows) : c->rows;
  const uint16_t G = c->auto_gain ? clamp(s->gain, c->min_gain, c->max_gain) : c->gain;
  *d = {R, G, 0};
  // The camera is first brought to its effective state.
  if (s->rows != R || s->gain != G) {
    d->changed = 1;
    return 0;
  }

  const uint64_t count = s->count;
  bool bright = uint64_t{100} * s->clipped > count;  // more than 1 % clipped
  bool dark = false;
  if (!bright) {
    dark = s->sum < uint64_t{static_cast<uint32_t>(c->target - c->tolerance)} * count;
    bright = s->sum > uint64_t{static_cast<uint32_t>(c->target + c->tolerance)} * count;
  }
  if (bright) {
    if (c->auto_gain && G > c->min_gain) {
      d->gain = step_down(G, c->min_gain);
      d->changed = 1;
    } else if (c->auto_rows && R > c->min_rows) {
      d->rows = step_down(R, c->min_rows);
      d->changed = 1;
    }
  } else if (dark) {
    if (c->auto_rows && R < c->max_rows) {
      const uint16_t step = R == 3 ? 1 : static_cast<uint16_t>(R / 4);
      d->rows = static_cast<uint16_t>(step > c->max_rows - R ? c->max_rows : R + step);
      d->changed = 1;
    } else if (c->auto_gain && G < c->max_gain) {
      const uint16_t q = static_cast<uint16_t>(G / 4);
      d->gain = static_cast<uint16_t>(c->max_gain - G < q ? c->max_gain : G + q);
      d->changed = 1;
    }
  }
  return 0;
}
