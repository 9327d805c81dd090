/*
 * Keeps one position solution under a mutex and hands out copies of it until it grows too old.
 * Publish checks a solution's form, age, source and order before it replaces the stored one, and a
 * refusal is merely counted. Expiry has no timer: it happens inside get, which clears the solution
 * when the caller's time shows it is past the limit. The last accepted serial, time and source are
 * held outside the snapshot, so the ordering rules outlive an expired solution until invalidate is
 * told to forget them. Init must come first; until then the other store calls return -ENODEV,
 * provided the store was zeroed.
 */
#include "sensorboard/gnss_navigation.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

constexpr uint64_t kNoAge = ~0ull;

bool solution_valid(const orvex_gnss_navigation_solution &s) {
  if (s.source < 1 || s.source > 3 || s.solution < 1 || s.solution > 5) return false;
  // Bits 0 and 1 must both be set and nothing above bit 5 may be: 0x07 passes, while 0x05 and 0x43
  // fail.
  if ((s.flags & 3u) != 3u || (s.flags & ~0x3Fu)) return false;
  if (s.serial <= 0) return false;
  if (!std::isfinite(s.latitude) || std::fabs(s.latitude) > 90.0) return false;
  if (!std::isfinite(s.longitude) || std::fabs(s.longitude) > 180.0) return false;
  if (!std::isfinite(s.height)) return false;
  auto bad = [](double v) { return !std::isfinite(v) || v < 0.0; };
  // Optional values are checked only when their flag is set, so an unflagged field may hold
  // anything.
  if ((s.flags & 4u) && (bad(s.accuracy[0]) || bad(s.accuracy[1]) || bad(s.accuracy[2]))) return false;
  if ((s.flags & 8u) && bad(s.extra_a)) return false;
  if ((s.flags & 16u) && bad(s.extra_b)) return false;
  return true;
}

void clear_solution(orvex_gnss_navigation_snapshot &snap) { std::memset(&snap.solution, 0, sizeof snap.solution); }

}  // namespace

int orvex_gnss_navigation_init(orvex_gnss_navigation *store, uint64_t max_age_ms) {
  if (!store || max_age_ms == 0) return -EINVAL;
  // This wipes the mutex too, so init must not run on a store that is in use.
  std::memset(store, 0, sizeof *store);
  int rc = pthread_mutex_init(&store->mutex, nullptr);
  if (rc) return -rc;
  store->initialised = 1;
  store->max_age_ms = max_age_ms;
  store->snapshot.revision = 1;
  store->snapshot.age_ms = kNoAge;
  return 0;
}

void orvex_gnss_navigation_deinit(orvex_gnss_navigation *store) {
  if (!store || !store->initialised) return;
  pthread_mutex_destroy(&store->mutex);
  std::memset(store, 0, sizeof *store);
}

int orvex_gnss_navigation_publish(orvex_gnss_navigation *store, const orvex_gnss_navigation_solution *solution,
                                  uint64_t now_ms) {
  if (!store || !solution) return -EINVAL;
  if (!store->initialised) return -ENODEV;
  pthread_mutex_lock(&store->mutex);
  int rc = 0;
  const orvex_gnss_navigation_solution &s = *solution;
  if (!solution_valid(s))
    rc = -EINVAL;
  else if (now_ms < s.monotonic_ms || now_ms - s.monotonic_ms > store->max_age_ms)
    rc = -ESTALE;
  else if (store->serial > 0 && store->source != s.source)
    rc = -EXDEV;
  else if (store->serial > 0 && (s.serial <= store->serial || s.monotonic_ms < store->monotonic_ms))
    rc = -EALREADY;
  if (rc) {
    // A refusal leaves the current solution, its validity and the revision as they were.
    store->snapshot.rejected++;
  } else {
    orvex_gnss_navigation_snapshot &snap = store->snapshot;
    snap.solution = s;
    // Fields the publisher did not flag are overwritten, so readers see NAN, or a zero count, and
    // not unchecked input.
    if (!(s.flags & 4u)) snap.solution.accuracy[0] = snap.solution.accuracy[1] = snap.solution.accuracy[2] = NAN;
    if (!(s.flags & 8u)) snap.solution.extra_a = NAN;
    if (!(s.flags & 16u)) snap.solution.extra_b = NAN;
    if (!(s.flags & 32u)) snap.solution.count = 0;
    store->serial = s.serial;
    store->monotonic_ms = s.monotonic_ms;
    store->source = s.source;
    snap.valid = 1;
    snap.revision++;
    snap.received++;
    snap.age_ms = now_ms - s.monotonic_ms;
  }
  pthread_mutex_unlock(&store->mutex);
  return rc;
}

int orvex_gnss_navigation_get(orvex_gnss_navigation *store, uint64_t now_ms, orvex_gnss_navigation_snapshot *out) {
  if (!store || !out) return -EINVAL;
  if (!store->initialised) return -ENODEV;
  pthread_mutex_lock(&store->mutex);
  orvex_gnss_navigation_snapshot &snap = store->snapshot;
  if (snap.valid) {
    const uint64_t t = snap.solution.monotonic_ms;
    // A caller time earlier than the solution counts as expired too. The revision rises once,
    // because later calls find `valid` already cleared.
    if (now_ms < t || now_ms - t > store->max_age_ms) {
      snap.valid = 0;
      snap.revision++;
      snap.age_ms = kNoAge;
      clear_solution(snap);
    } else {
      snap.age_ms = now_ms - t;
    }
  }
  *out = snap;
  pthread_mutex_unlock(&store->mutex);
  return 0;
}

// Drops the solution at once. Without `forget` the same source must still continue with higher
// serials; with it, another source or restarted numbering is accepted.
int orvex_gnss_navigation_invalidate(orvex_gnss_navigation *store, bool forget) {
  if (!store) return -EINVAL;
  if (!store->initialised) return -ENODEV;
  pthread_mutex_lock(&store->mutex);
  // Clearing an already empty store is no visible change, so the revision stays.
  if (store->snapshot.valid) store->snapshot.revision++;
  store->snapshot.valid = 0;
  store->snapshot.age_ms = kNoAge;
  clear_solution(store->snapshot);
  if (forget) {
    store->serial = 0;
    store->monotonic_ms = 0;
    store->source = 0;
  }
  pthread_mutex_unlock(&store->mutex);
  return 0;
}

const char *orvex_gnss_solution_name(uint32_t solution) {
  switch (solution) {
    case 1: return "single";
    case 2: return "dgps";
    case 3: return "float";
    case 4: return "fix";
    case 5: return "ppp";
    default: return "none";
  }
}

const char *orvex_gnss_result_source_name(uint32_t source) {
  switch (source) {
    case 1: return "receiver-nmea";
    case 2: return "receiver-unicore";
    case 3: return "receiver-sensor-bridge";
    default: return "none";
  }
}
