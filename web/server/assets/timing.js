// Times, rates and space shared by the capture, simple and profile timing
// pages: the recording timer as the device counts it, the space left for
// recording, the rate at which a recording fills it, and what the capture
// and recording states mean for the buttons.
"use strict";
window.Orvex = window.Orvex || {};

(function (O) {
  const t = (...a) => O.t(...a);

  // Seconds as a running clock: 0:07, 12:34, 1:02:03.
  O.clock = function (seconds) {
    if (typeof seconds !== "number" || !isFinite(seconds) || seconds < 0) return t("value.none");
    const s = Math.floor(seconds);
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const two = (n) => String(n).padStart(2, "0");
    return h > 0 ? h + ":" + two(m) + ":" + two(s % 60) : m + ":" + two(s % 60);
  };

  // The recorded length of the running or last recording in seconds, as the
  // device counts it: the capture worker's own timer, or for a native
  // recording the frames written to disk at its recording rate. Null when
  // the device reports neither.
  O.recordingSeconds = function (s) {
    if (!s) return null;
    if (typeof s.recording_elapsed_s === "number") return s.recording_elapsed_s;
    const r = s.profileR7i && s.profileR7i.recording;
    if (!r || typeof r !== "object" || !Array.isArray(r.frames)) return null;
    // A mixed product lists a rate per camera; its RAW12 cameras (1 and 2)
    // set the recording's pace.
    const perCamera = Array.isArray(r.fps_per_camera);
    const fps = perCamera ? r.fps_per_camera[1] : r.fps_per_camera;
    const frames = r.frames[perCamera ? 1 : 0];
    if (typeof fps !== "number" || !(fps > 0) || typeof frames !== "number") return null;
    return frames / fps;
  };

  // Bytes free for recording: above the reserve the device keeps.
  O.recordableBytes = function (s) {
    const free = Number(s && s.disk_free_bytes);
    const reserve = Number(s && s.reserve_bytes);
    if (!isFinite(free)) return null;
    return Math.max(0, free - (isFinite(reserve) ? reserve : 0));
  };

  // How fast the running recording grows, from the bytes it reports over
  // the last half minute of reads (ms of this browser's clock). One tracker
  // per page.
  class RateTracker {
    constructor(windowMs = 30000) {
      this.windowMs = windowMs;
      this.samples = [];
      this.dataset = null;
    }

    // Bytes per second, or null while there is too little to tell.
    update(s, now) {
      const bytes = Number(s && s.bytes);
      if (!s || s.recording !== true || !isFinite(bytes)) {
        this.samples = [];
        this.dataset = null;
        return null;
      }
      if (s.dataset !== this.dataset) {
        this.samples = [];
        this.dataset = s.dataset;
      }
      this.samples.push([now, bytes]);
      while (this.samples.length > 2 && now - this.samples[0][0] > this.windowMs) this.samples.shift();
      const [t0, b0] = this.samples[0];
      const [t1, b1] = this.samples[this.samples.length - 1];
      if (t1 - t0 < 2000 || !(b1 > b0)) return null;
      return ((b1 - b0) * 1000) / (t1 - t0);
    }
  }
  O.RateTracker = RateTracker;

  // [text, state] of the space left for recording, with the time it lasts
  // at the current rate while a recording runs.
  O.spaceWords = function (s, rate) {
    const usable = O.recordableBytes(s);
    if (usable === null) return [t("value.none"), "warn"];
    if (!(usable > 0)) return [t("tile.storageFull"), "bad"];
    if (rate) {
      const left = usable / rate;
      const minutes = Math.floor(left / 60);
      const duration = minutes >= 60 ? t("duration.hours", Math.floor(minutes / 60), minutes % 60) : t("duration.minutes", minutes);
      return [t("capture.spaceLeft", O.bytes(usable), duration), left < 600 ? "bad" : left < 3600 ? "warn" : "good"];
    }
    return [t("capture.spaceFree", O.bytes(usable)), "good"];
  };

  // What the capture is doing, for the buttons and the words beside them:
  // running (a worker or the native loop is busy), stopping, failed.
  O.captureState = function (s) {
    const state = (s && s.state) || "idle";
    const running = !!s && (s.worker_running === true || ["starting", "synchronizing", "capturing", "stopping"].includes(state));
    return {
      state,
      running,
      capturing: state === "capturing",
      stopping: state === "stopping",
      failed: state === "error",
      recording: !!s && (s.recording === true || ["starting", "recording", "saving"].includes(s.recording_state)),
      recordingState: (s && s.recording_state) || "idle",
    };
  };

  // The state words of the capture and of the recording, and their colour.
  O.captureWords = function (s) {
    const c = O.captureState(s);
    if (s && s.product_ready === false) return [t("capture.disabled"), "bad"];
    const key = "capture.state." + c.state;
    const words = t(key) === key ? c.state : t(key);
    if (c.failed) return [words, "bad"];
    if (c.state === "synchronizing" || c.state === "starting" || c.stopping) return [words, "warn"];
    return [words, "good"];
  };
  O.recordingWords = function (s) {
    const rs = (s && s.recording_state) || "idle";
    const key = "recording.state." + rs;
    const words = t(key) === key ? rs : t(key);
    if (rs === "error") return [words, "bad"];
    if (rs === "starting" || rs === "saving") return [words, "warn"];
    return [words, "good"];
  };
})(window.Orvex);
