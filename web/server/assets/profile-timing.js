// The profile timing page: how each camera's images arrive during a
// capture: counts, rates, source frame gaps, the device timestamp of the
// newest image and the spacing between the images this page has seen, the
// timing guarantee of the product's profile, and the storage card's rate
// limits for recording.
"use strict";

(function (O) {
  const t = (...a) => O.t(...a);
  const $ = (id) => document.getElementById(id);
  const REFRESH_MS = 1000;

  // Per camera: the last frame and device timestamp seen, and the spacing
  // between images from the last advance (microseconds a frame).
  const seen = [0, 1, 2, 3].map(() => ({ frame: null, timestamp: null, spacing: null, run: null }));

  function track(i, run, frame, timestamp) {
    const s = seen[i];
    if (s.run !== run) Object.assign(s, { frame: null, timestamp: null, spacing: null, run });
    if (typeof frame !== "number" || typeof timestamp !== "number" || timestamp <= 0) return s.spacing;
    if (s.frame !== null && frame > s.frame && timestamp > s.timestamp) s.spacing = (timestamp - s.timestamp) / (frame - s.frame);
    if (s.frame === null || frame !== s.frame) {
      s.frame = frame;
      s.timestamp = timestamp;
    }
    return s.spacing;
  }

  const fixed = (v, digits) => (typeof v === "number" && isFinite(v) ? v.toFixed(digits) : t("value.none"));
  const seconds = (us) => (typeof us === "number" && us > 0 ? (us / 1e6).toFixed(6) : t("value.none"));
  const spacing = (us) => (typeof us === "number" ? t("value.milliseconds", (us / 1000).toFixed(1)) : t("value.none"));

  function timingWords(profile, product) {
    if (!profile) return product === "V6N2" ? t("timing.v6n2") : t("value.none");
    const key = "timing.mode." + profile.timing;
    return t(key) === key ? profile.timing : t(key);
  }

  function runRows(s, profile) {
    const [words, state] = O.captureWords(s);
    const rows = [
      [t("capture.product"), s.product_ready ? s.product : t("status.productUnknown"), s.product_ready ? null : "bad"],
      [t("status.state"), words, state],
      [t("timing.guarantee"), timingWords(profile, s.product)],
    ];
    if (profile) {
      rows.push([t("timing.sampling"), profile.sampling === "source_cadence" ? t("timing.sourceCadence") : t("timing.frameStride")]);
      rows.push([t("timing.captureRate"), profile.fps === null ? t("timing.boundary") : t("capture.fpsValue", fixed(profile.fps, 2))]);
      rows.push([t("timing.sourceRate"), profile.source_fps === null ? t("timing.boundary") : t("capture.fpsValue", fixed(profile.source_fps, 2))]);
      if (profile.recording_delivery) rows.push([t("timing.delivery"), profile.recording_delivery]);
    } else if (s.options && typeof s.options.camera_fps === "number") {
      rows.push([t("capture.fps"), t("capture.fpsValue", s.options.camera_fps)]);
    }
    if (typeof s.frame_gap_events === "number") rows.push([t("timing.frameGaps"), String(s.frame_gap_events), s.frame_gap_events ? "warn" : "good"]);
    if (typeof s.imu_gap_events === "number") rows.push([t("timing.imuGaps"), String(s.imu_gap_events), s.imu_gap_events ? "warn" : "good"]);
    if (typeof s.raw_drops === "number") rows.push([t("timing.rawDrops"), String(s.raw_drops), s.raw_drops ? "warn" : "good"]);
    if (typeof s.partial_camera_frames === "number") rows.push([t("timing.partial"), String(s.partial_camera_frames), s.partial_camera_frames ? "warn" : "good"]);
    if (typeof s.startup_elapsed_s === "number" && s.startup_ready) rows.push([t("timing.startup"), t("value.seconds", fixed(s.startup_elapsed_s, 2))]);
    return rows;
  }

  function policyRows(s, profile) {
    const rows = [[t("timing.recordMax"), t("capture.fpsValue", s.recording_max_camera_fps ?? t("value.none"))]];
    const p = profile && profile.rate_policy;
    if (p && typeof p === "object") {
      rows.push([t("timing.raw12Max"), t("capture.fpsValue", p.raw12_max_fps)]);
      rows.push([t("timing.cardMax"), t("capture.fpsValue", fixed(p.tf_max_fps, 1))]);
      rows.push([t("timing.available"), t("capture.fpsValue", fixed(p.available_record_fps, 1))]);
      rows.push([t("timing.qualified"), t("capture.fpsValue", p.qualified_capture_fps)]);
      rows.push([t("timing.card"), p.sd_identified ? O.bytes(p.card_bytes) : t("timing.cardUnknown"), p.sd_identified ? null : "warn"]);
    }
    return rows;
  }

  // One table row per camera, from the native report or from the V6N2
  // preview summary.
  function cameraRows(s, profile, summary) {
    const rows = [];
    for (let i = 0; i < 4; i += 1) {
      const c = profile && Array.isArray(profile.cameras) ? profile.cameras[i] : null;
      const m = summary && Array.isArray(summary.cameras) ? summary.cameras[i] : null;
      const run = profile ? profile.capture_id : summary ? summary.run : null;
      if (c) {
        const gap = track(i, run, c.last_frame, c.timestamp_us);
        const state = c.error ? [O.words(c.error), "bad"] : c.ready ? [t("timing.ready"), "good"] : [t("timing.notReady"), "warn"];
        rows.push([i, c.source_frames > c.frames ? c.frames + " / " + c.source_frames : String(c.frames), fixed(c.fps, 2),
          fixed(c.source_fps, 2), String(c.gaps), String(c.last_frame), seconds(c.timestamp_us), spacing(gap),
          typeof c.age_ms === "number" ? O.age(c.age_ms / 1000) : t("value.none"), state]);
      } else if (m) {
        const gap = track(i, run, m.frame_id, m.timestamp_us);
        // The rate at which this camera's images arrive, from their spacing
        // on the device clock.
        const fps = typeof gap === "number" && gap > 0 ? 1e6 / gap : null;
        rows.push([i, t("value.none"), fixed(fps, 2), t("value.none"), t("value.none"), String(m.frame_id), seconds(m.timestamp_us),
          spacing(gap), O.age(m.age_s), m.age_s > 2 ? [t("timing.stale"), "warn"] : [t("timing.ready"), "good"]]);
      } else {
        rows.push([i, t("value.none"), t("value.none"), t("value.none"), t("value.none"), t("value.none"), t("value.none"), t("value.none"),
          t("value.none"), [t("timing.noImages"), null]]);
      }
    }
    return rows;
  }

  function fillTable(rows) {
    const body = document.querySelector("#timing-table tbody");
    body.replaceChildren();
    for (const r of rows) {
      const [text, state] = r[9];
      body.append(O.el("tr", { "data-camera": r[0] },
        O.el("th", { scope: "row" }, t("camera.cameraN", r[0])),
        ...r.slice(1, 9).map((v) => O.el("td", { className: "number" }, v)),
        O.el("td", state ? { className: "state-" + state } : {}, text)));
    }
  }

  async function refresh() {
    let s;
    try {
      s = await O.api.get("/api/status", O.QUICK_READ_MS);
    } catch (e) {
      if (e.status !== 0) O.say($("timing-message"), t("status.unreachable", O.words(e.message)), "bad");
      return;
    }
    const profile = s.profileR7i && typeof s.profileR7i === "object" ? s.profileR7i : null;
    let summary = null;
    if (!profile && s.product_ready) {
      try {
        summary = await O.api.get("/api/preview", O.QUICK_READ_MS);
      } catch (e) {
        summary = null;
      }
    }
    const now = Date.now();
    O.say($("timing-message"), "");
    O.rows($("timing-run"), runRows(s, profile));
    O.rows($("timing-policy"), policyRows(s, profile));
    fillTable(cameraRows(s, profile, summary));
    for (const id of ["card-timing-run", "card-timing-policy", "card-timing-cameras"]) O.stamp($(id), now, REFRESH_MS);
  }

  O.pages = O.pages || {};
  O.pages.timing = O.polled(REFRESH_MS, refresh);
})(window.Orvex);
