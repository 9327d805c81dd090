// Keeps the satellites of the last few GNSS lines so the sky plot does not
// blink when one line misses a constellation: a satellite stays drawn, marked
// stale, for a while after it was last reported, with a short trail of its
// recent positions.
"use strict";
window.Orvex = window.Orvex || {};

(function (O) {
  class SkyCache {
    constructor(keepMs = 10000, trail = 30) {
      this.keepMs = keepMs;
      this.trail = trail;
      this.entries = new Map();
    }

    // Takes one line's satellites, seen at `now` (browser milliseconds), and
    // returns every kept satellite with `stale` and `trail` added.
    update(satellites, now) {
      for (const s of satellites || []) {
        if (!s || typeof s.id !== "string") continue;
        const old = this.entries.get(s.id);
        const trail = old ? old.trail : [];
        if (typeof s.azimuth === "number" && typeof s.elevation === "number") {
          const last = trail[trail.length - 1];
          if (!last || last.azimuth !== s.azimuth || last.elevation !== s.elevation) {
            trail.push({ azimuth: s.azimuth, elevation: s.elevation });
            if (trail.length > this.trail) trail.shift();
          }
        }
        this.entries.set(s.id, { satellite: s, seen: now, trail });
      }
      const result = [];
      for (const [id, e] of this.entries) {
        if (now - e.seen > this.keepMs) {
          this.entries.delete(id);
          continue;
        }
        result.push(Object.assign({}, e.satellite, { stale: e.seen !== now, trail: e.trail.slice() }));
      }
      result.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
      return result;
    }

    clear() {
      this.entries.clear();
    }
  }

  O.SkyCache = SkyCache;
})(window.Orvex);
