// The capture page: start and stop of capture and recording with what runs
// and what failed, the recording timer and the space left, live previews of
// the four cameras, the IMU trace and the LiDAR cloud on canvases, and for a
// R7I the live exposure. Every refusal is shown beside the control that was
// used; every preview carries its age.
"use strict";

(function (O) {
  const t = (...a) => O.t(...a);
  const $ = (id) => document.getElementById(id);

  const STATUS_MS = 1000;
  const PREVIEW_MS = 500;
  let stops = [];
  let status = null;
  let statusAt = 0;
  const rate = new O.RateTracker();

  // ---- which product: the start form and the exposure card follow it ----

  function product(s) {
    return s && s.product_ready ? s.product : null;
  }

  function showProduct(s) {
    const p = product(s);
    const native = p === "R7I" || p === "T3X9";
    const form = $("capture-start");
    form.querySelector('[data-for-product="v6n2"]').hidden = native;
    form.querySelector('[data-for-product="native"]').hidden = !native;
    form.dataset.product = p || "";
    const period = form.querySelector('[name="period_ms"]');
    const wanted = p === "T3X9" ? "1000" : "500";
    if (native && period.dataset.product !== p) {
      // The period each product runs at; the field still takes another value
      // for the device to judge.
      period.min = wanted;
      period.value = wanted;
      period.dataset.product = p;
    }
    $("capture-exposure").hidden = p !== "R7I";
    // The live exposure is read once a R7I capture runs; later only on
    // request or after a change.
    if (p === "R7I" && s.state === "capturing" && exposure === null) {
      exposure = {};
      readExposure().then((read) => {
        if (!read) exposure = null;
        fillExposureForm(read);
      });
    }
    if (p === "R7I" && s.state !== "capturing" && exposure && !exposure.accepted) exposure = null;
  }

  // ---- the state of capture and recording ----------------------------------

  // The line is a live region: it is rewritten only when what it says
  // changed, so a refresh announces nothing.
  function runLine(node, words, state, detail) {
    const key = state + "|" + words + "|" + (detail || "");
    if (node.dataset.key === key) return;
    node.dataset.key = key;
    node.dataset.state = state;
    node.replaceChildren(...[O.el("span", { className: "badge" }, words), detail ? O.el("span", { className: "detail" }, detail) : null].filter(Boolean));
  }

  function clearOutcome(form, state) {
    if (form.dataset.outcome === undefined || form.dataset.outcome === state) return;
    delete form.dataset.outcome;
    O.say(form.querySelector(":scope > .message"), "");
  }

  function fillState(s, now) {
    const c = O.captureState(s);
    const [words, state] = O.captureWords(s);
    const run = $("capture-run");
    run.dataset.capture = c.state;
    const failure = s.product_ready === false ? O.words(s.product_error) : s.error ? O.words(s.error) : "";
    runLine(run, words, state, failure);
    $("capture-start").dataset.running = String(c.running);
    // An accepted action's words stand until the state they reported has
    // passed; a refusal stands until the next action.
    clearOutcome($("capture-start"), c.state);
    clearOutcome($("capture-record"), c.recordingState);

    const facts = [
      [t("capture.product"), product(s) || t("status.productUnknown"), product(s) ? null : "bad"],
    ];
    const options = s.options && typeof s.options === "object" ? s.options : null;
    if (options && c.running) {
      if (typeof options.period_ms === "number") facts.push([t("capture.period"), t("value.milliseconds", options.period_ms)]);
      else if (typeof options.camera_fps === "number") facts.push([t("capture.fps"), t("capture.fpsValue", options.camera_fps)]);
      facts.push([t("capture.lidar"), options.lidar >= 1 && options.lidar <= 3 ? t("model." + options.lidar) : t("capture.lidarNone")]);
    }
    if (typeof s.frame_sets === "number") facts.push([t("capture.frameSets"), String(s.frame_sets)]);
    if (s.profileR7i && Array.isArray(s.profileR7i.cameras)) {
      facts.push([t("capture.images"), s.profileR7i.cameras.map((cam) => cam.frames).join(" / ")]);
    }
    facts.push([t("capture.imuSamples"), typeof s.imu1 === "number" && s.imu1 > 0 ? s.imu0 + " / " + s.imu1 : String(s.imu0 ?? 0)]);
    if (s.lidar_batches) facts.push([t("capture.lidarBatches"), t("capture.lidarValue", s.lidar_batches, s.lidar_points ?? 0)]);
    if (c.running && s.startup_ready === false) facts.push([t("capture.startup"), t("capture.startupWaiting"), "warn"]);
    if (s.warning) facts.push([t("capture.warning"), O.words(s.warning), "warn"]);
    O.rows($("capture-facts"), facts);
    O.stamp($("card-capture-state"), now, STATUS_MS);

    // The recording: its state, timer, dataset and the space it has left.
    const record = $("record-run");
    const [rwords, rstate] = O.recordingWords(s);
    record.dataset.recording = c.recordingState;
    runLine(record, rwords, rstate, s.recording_error ? O.words(s.recording_error) : "");
    $("capture-record").dataset.recording = String(c.recording);
    const seconds = O.recordingSeconds(s);
    const timer = $("record-timer");
    const shown = c.recording || seconds ? O.clock(seconds ?? 0) : O.clock(0);
    if (timer.textContent !== shown) timer.textContent = shown;
    timer.dataset.seconds = String(seconds ?? 0);
    const [space, spaceState] = O.spaceWords(s, rate.update(s, now));
    const rows = [
      [t("record.dataset"), s.dataset || t("value.none")],
      [t("record.bytes"), O.bytes(Number(s.bytes) || 0)],
      [t("record.space"), space, spaceState],
    ];
    if (s.recording_warning) rows.push([t("capture.warning"), O.words(s.recording_warning), "warn"]);
    if (s.record_command_pending) rows.push([t("record.pending"), t("record.pendingValue"), "warn"]);
    O.rows($("record-facts"), rows);
    O.stamp($("capture-record"), now, STATUS_MS);
  }

  async function refreshStatus() {
    let s;
    try {
      s = await O.api.get("/api/status", O.QUICK_READ_MS);
    } catch (e) {
      if (e.status !== 0) O.say($("capture-message"), t("status.unreachable", O.words(e.message)), "bad");
      return;
    }
    O.say($("capture-message"), "");
    status = s;
    statusAt = Date.now();
    showProduct(s);
    fillState(s, statusAt);
  }

  // ---- actions ---------------------------------------------------------------

  function startBody(form) {
    const values = O.formValues(form.querySelector(form.dataset.product === "R7I" || form.dataset.product === "T3X9"
      ? '[data-for-product="native"]' : '[data-for-product="v6n2"]'));
    return values;
  }

  // Sends one action of `form` and shows its outcome there; the status is
  // read again at once, so the buttons show the new state.
  async function act(form, path, body, words) {
    delete form.dataset.outcome;
    const reply = await O.submit(form, path, body, (r) => {
      if (!r || typeof r !== "object" || !r.state) return [t("capture.sent"), "good"];
      status = r;
      statusAt = Date.now();
      fillState(r, statusAt);
      const [text, state] = words(r);
      form.dataset.outcome = form.id === "capture-record" ? O.captureState(r).recordingState : O.captureState(r).state;
      return [t("capture.accepted", text), state];
    });
    refreshStatus();
    return reply;
  }

  function wire() {
    const start = $("capture-start");
    start.addEventListener("submit", (event) => {
      event.preventDefault();
      const which = event.submitter ? event.submitter.value : "start";
      if (which === "stop") act(start, "/api/stop", {}, O.captureWords);
      else act(start, "/api/start", startBody(start), O.captureWords);
    });
    const record = $("capture-record");
    record.addEventListener("submit", (event) => {
      event.preventDefault();
      const which = event.submitter ? event.submitter.value : "record-start";
      act(record, which === "record-stop" ? "/api/record/stop" : "/api/record/start", {}, O.recordingWords);
    });
    wireExposure();
  }

  // ---- camera previews ---------------------------------------------------------

  const cameras = [0, 1, 2, 3].map((i) => ({ index: i, frame: null, run: null, shownAt: 0, loading: false }));

  function cameraNode(i) {
    return $("camera-" + i);
  }

  // Draws a fetched image onto the camera's canvas at the image's own
  // aspect ratio.
  async function drawImage(canvas, blob) {
    const bitmap = await createImageBitmap(blob);
    const width = Math.min(bitmap.width, 640);
    const height = Math.round((bitmap.height * width) / bitmap.width);
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    canvas.getContext("2d").drawImage(bitmap, 0, 0, width, height);
    bitmap.close();
  }

  // Fetches one camera's image when its frame changed. A V6N2 answers 204
  // while it has no fresh image; a RAW12 camera refuses a token that the
  // next frame has overtaken (409) or a stale image (503): the last picture
  // stays, with its age.
  async function loadCamera(cam, meta, run, extension) {
    if (cam.loading) return;
    cam.loading = true;
    const node = cameraNode(cam.index);
    try {
      let path = "/api/preview/camera/" + cam.index + "." + extension;
      if (extension === "bmp") path += "?v=" + encodeURIComponent(run + ":" + meta.frame_id);
      const reply = await fetch(path, { credentials: "same-origin", cache: "no-store" });
      if (reply.status === 401) {
        O.signedOut("ended");
        return;
      }
      if (reply.status !== 200) return;
      await drawImage(node.querySelector("canvas"), await reply.blob());
      cam.frame = meta.frame_id;
      cam.run = run;
      cam.shownAt = Date.now();
      O.stamp(node, cam.shownAt - (typeof meta.age_s === "number" ? meta.age_s * 1000 : 0), 2000);
      node.dataset.frame = String(meta.frame_id);
      node.dataset.shown = String(Number(node.dataset.shown || 0) + 1);
      node.classList.remove("empty");
    } catch (e) {
      // The next round tries again; the picture shown keeps its age.
    } finally {
      cam.loading = false;
    }
  }

  function cameraCaption(i, meta) {
    // A native camera that has not decoded an image yet has no age.
    if (!meta || meta.age_s === null) return t("preview.noImage");
    const parts = [t("preview.frame", meta.frame_id)];
    if (typeof meta.exposure_us === "number") parts.push(t("preview.exposure", O.exposureWords(meta.exposure_us)));
    if (typeof meta.analog_gain === "number") parts.push(t("preview.gain", meta.analog_gain.toFixed(2)));
    if (meta.error) parts.push(O.words(meta.error));
    return parts.join(" · ");
  }

  // Returns the round's picture loads, so that one round ends before the
  // next begins and a slow link never piles requests up.
  function fillCameras(sum, now) {
    const list = Array.isArray(sum.cameras) ? sum.cameras : [];
    const loads = [];
    for (const cam of cameras) {
      const node = cameraNode(cam.index);
      const meta = list.find((m, i) => m && (m.camera ?? i) === cam.index) || null;
      const extension = (meta && meta.image_extension) || sum.image_extension || "jpg";
      node.querySelector("figcaption .detail").textContent = cameraCaption(cam.index, meta);
      node.classList.toggle("failed", !!(meta && meta.error));
      if (meta && meta.age_s !== null && typeof meta.frame_id === "number" && (meta.frame_id !== cam.frame || sum.run !== cam.run) &&
          sum.active !== false) {
        loads.push(loadCamera(cam, meta, sum.run, extension));
      }
      // The picture's age: when it was taken on the device's side (the
      // summary's age) or, without one, when this page drew it.
      if (cam.shownAt) {
        const age = meta && typeof meta.age_s === "number" ? meta.age_s : (now - cam.shownAt) / 1000;
        O.stamp(node, now - age * 1000, 2000);
      }
    }
    return loads;
  }

  async function refreshPreviews() {
    if (!status || !status.product_ready) return;
    let sum;
    try {
      sum = await O.api.get("/api/preview", O.QUICK_READ_MS);
    } catch (e) {
      return;
    }
    const now = Date.now();
    $("preview-updated").textContent = sum.active ? t("preview.live", O.utc(now)) : t("preview.inactive");
    const loads = fillCameras(sum, now);
    await Promise.all([...loads, refreshImu(sum), refreshLidar()]);
  }

  // ---- IMU trace -------------------------------------------------------------

  const imu = { run: null, sequence: 0, samples: [], readAt: 0 };
  const IMU_KEEP = 600;

  async function refreshImu(sum) {
    if (imu.run !== sum.run) {
      imu.run = sum.run;
      imu.sequence = 0;
      imu.samples = [];
    }
    let reply;
    try {
      reply = await O.api.get("/api/preview/imu?after=" + imu.sequence + "&run=" + encodeURIComponent(imu.run || ""), O.QUICK_READ_MS);
    } catch (e) {
      return;
    }
    if (reply.run !== imu.run) {
      imu.run = reply.run;
      imu.samples = [];
    }
    for (const sample of reply.samples || []) imu.samples.push(sample);
    if (imu.samples.length > IMU_KEEP) imu.samples.splice(0, imu.samples.length - IMU_KEEP);
    if (typeof reply.sequence === "number") imu.sequence = reply.sequence;
    const now = Date.now();
    drawImu();
    const card = $("card-imu");
    if (typeof reply.age_s === "number") O.stamp(card, now - reply.age_s * 1000, 1000);
    else delete card.dataset.readAt;
    card.classList.toggle("empty", imu.samples.length === 0);
  }

  function colour(canvas, name, fallback) {
    return getComputedStyle(canvas).getPropertyValue(name).trim() || fallback;
  }

  function fit(canvas, height) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || canvas.width;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { g, width, height };
  }

  function drawImu() {
    const canvas = $("imu-trace");
    const { g, width, height } = fit(canvas, 240);
    g.clearRect(0, 0, width, height);
    const sensor0 = imu.samples.filter((s) => s.sensor === 0);
    const axes = [colour(canvas, "--axis-x", "#c0392b"), colour(canvas, "--axis-y", "#1a7f37"), colour(canvas, "--axis-z", "#0b5cad")];
    const grid = colour(canvas, "--grid", "#c9ced6");
    const text = colour(canvas, "--text", "#1d2127");
    const panels = [["accel", t("imu.accel")], ["gyro", t("imu.gyro")]];
    const panelHeight = height / 2;
    g.font = "11px sans-serif";
    g.textBaseline = "top";
    panels.forEach(([key, label], p) => {
      const top = p * panelHeight + 4;
      const bottom = (p + 1) * panelHeight - 4;
      const mid = (top + bottom) / 2;
      let scale = 0;
      for (const s of sensor0) for (const v of s[key]) scale = Math.max(scale, Math.abs(v));
      scale = scale > 0 ? scale * 1.1 : 1;
      g.strokeStyle = grid;
      g.beginPath();
      g.moveTo(0, mid);
      g.lineTo(width, mid);
      g.stroke();
      g.fillStyle = text;
      g.fillText(label + " (±" + scale.toFixed(scale < 10 ? 2 : 1) + ")", 4, top);
      if (sensor0.length < 2) return;
      for (let axis = 0; axis < 3; axis += 1) {
        g.strokeStyle = axes[axis];
        g.beginPath();
        sensor0.forEach((s, i) => {
          const x = (i / (IMU_KEEP - 1)) * width;
          const y = mid - ((bottom - top) / 2) * (s[key][axis] / scale);
          if (i === 0) g.moveTo(x, y);
          else g.lineTo(x, y);
        });
        g.stroke();
      }
    });
    canvas.dataset.samples = String(sensor0.length);
    const last = sensor0[sensor0.length - 1];
    $("imu-text").textContent = last
      ? t("imu.text", sensor0.length, last.accel.map((v) => v.toFixed(2)).join(", "), last.gyro.map((v) => v.toFixed(3)).join(", "),
        typeof last.temperature_c === "number" ? last.temperature_c.toFixed(1) : t("value.none"))
      : t("imu.none");
  }

  // ---- LiDAR cloud -------------------------------------------------------------

  let lidarTick = 0;

  async function refreshLidar() {
    // Five clouds a second at most come from the device; every other round
    // is enough here.
    lidarTick += 1;
    if (lidarTick % 2 === 0) return;
    let reply;
    try {
      reply = await O.api.get("/api/preview/lidar", O.QUICK_READ_MS);
    } catch (e) {
      return;
    }
    const cloud = reply && reply.cloud && Array.isArray(reply.cloud.points) ? reply.cloud : null;
    const now = Date.now();
    drawCloud(cloud);
    const card = $("card-lidar-cloud");
    if (typeof reply.age_s === "number") O.stamp(card, now - reply.age_s * 1000, 1000);
    else delete card.dataset.readAt;
    card.classList.toggle("empty", !cloud);
  }

  function drawCloud(cloud) {
    const canvas = $("lidar-cloud");
    const { g, width, height } = fit(canvas, Math.min(360, canvas.clientWidth || 360));
    g.clearRect(0, 0, width, height);
    const grid = colour(canvas, "--grid", "#c9ced6");
    const text = colour(canvas, "--text", "#1d2127");
    const points = cloud ? cloud.points : [];
    // Top view, the LiDAR in the middle, x forward (up); the scale fits the
    // 95th percentile of the distances so one far point does not shrink it.
    const distances = points.map((p) => Math.hypot(p[0], p[1])).sort((a, b) => a - b);
    const reach = Math.max(1000, distances.length ? distances[Math.floor(distances.length * 0.95)] : 10000);
    const ringStep = reach > 40000 ? 20000 : reach > 10000 ? 5000 : 1000;
    const cx = width / 2;
    const cy = height / 2;
    const pixels = (Math.min(width, height) / 2 - 6) / reach;
    g.strokeStyle = grid;
    g.fillStyle = text;
    g.font = "10px sans-serif";
    for (let r = ringStep; r <= reach; r += ringStep) {
      g.beginPath();
      g.arc(cx, cy, r * pixels, 0, 2 * Math.PI);
      g.stroke();
      g.fillText(t("value.metres", r / 1000), cx + 3, cy - r * pixels + 2);
    }
    let lowZ = Infinity;
    let highZ = -Infinity;
    for (const p of points) {
      lowZ = Math.min(lowZ, p[2]);
      highZ = Math.max(highZ, p[2]);
    }
    const span = highZ > lowZ ? highZ - lowZ : 1;
    for (const p of points) {
      const x = cx - p[1] * pixels;
      const y = cy - p[0] * pixels;
      if (x < 0 || y < 0 || x > width || y > height) continue;
      const hue = 240 - (240 * (p[2] - lowZ)) / span;
      g.fillStyle = "hsl(" + hue.toFixed(0) + ", 80%, 42%)";
      g.fillRect(x - 1, y - 1, 2, 2);
    }
    canvas.dataset.points = String(points.length);
    $("lidar-text").textContent = cloud
      ? t("lidarCloud.text", points.length, cloud.source_points ?? points.length, t("value.metres", (reach / 1000).toFixed(0)),
        cloud.synced === false ? t("lidarCloud.unsynced") : t("lidarCloud.synced"))
      : t("lidarCloud.none");
  }

  // ---- R7I live exposure --------------------------------------------------------
  // The device's accepted configuration is edited and sent back whole, with
  // the capture epoch and revision it was read under; the agent confirms the
  // change with the next revision, and nothing is ever sent twice.

  let exposure = null;

  const ROW_GAIN_RANGES = {
    manual_rows: [3, 4096],
    manual_gain_sixteenths: [16, 900],
    target_raw12: [1, 4095],
  };

  const rowsMs = (rows) => O.exposureWords((125 * rows + 1) >> 1);

  function exposureRows(settings) {
    const accepted = settings && settings.accepted;
    const rows = [];
    if (!accepted || !Array.isArray(accepted.cameras)) return rows;
    rows.push([t("exposure.phase"), settings.phase === "live" ? t("exposure.live") : t("exposure.idle")]);
    rows.push([t("exposure.revision"), String(accepted.config_revision)]);
    for (const c of accepted.cameras) {
      const seen = Array.isArray(settings.observed) ? settings.observed.find((o) => o.id === c.id) : null;
      const observed = seen && seen.known ? t("exposure.observed", seen.rows, rowsMs(seen.rows), (seen.gain_sixteenths / 16).toFixed(2)) : t("value.none");
      rows.push([t("camera.cameraN", c.id), t("exposure.cameraValue", c.automatic_exposure ? t("camera.auto") : t("camera.manual"),
        c.manual_rows, rowsMs(c.manual_rows), (c.manual_gain_sixteenths / 16).toFixed(2), observed)]);
    }
    if (settings.error) rows.push([t("status.error"), O.words(settings.error), "bad"]);
    rows.push([t("exposure.ready"), O.yesNo(settings.ready), settings.ready ? "good" : "warn"]);
    return rows;
  }

  function fillExposureForm(settings) {
    const form = $("capture-exposure");
    const accepted = settings && settings.accepted;
    if (!accepted || !Array.isArray(accepted.cameras) || accepted.cameras.length !== 4) return;
    const index = form.querySelector('[name="camera"]').value;
    const c = accepted.cameras[index === "all" ? 0 : Number(index)];
    form.querySelector('[name="automatic_exposure"]').checked = c.automatic_exposure === true;
    form.querySelector('[name="automatic_gain"]').checked = c.automatic_gain === true;
    form.querySelector('[name="manual_rows"]').value = String(c.manual_rows);
    form.querySelector('[name="manual_gain_sixteenths"]').value = String(c.manual_gain_sixteenths);
    form.querySelector('[name="target_raw12"]').value = String(c.target_raw12);
    rowsHint();
  }

  function rowsHint() {
    const form = $("capture-exposure");
    const text = form.querySelector('[name="manual_rows"]').value.trim();
    form.querySelector('[data-for="manual_rows"]').textContent = /^\d+$/.test(text) ? "= " + rowsMs(Number(text)) : "";
  }

  async function readExposure() {
    const form = $("capture-exposure");
    try {
      const reply = await O.api.get("/api/settings/camera");
      exposure = reply && reply.settings;
      O.rows($("exposure-current"), exposureRows(exposure));
      O.stamp(form, Date.now(), 5000);
      return exposure;
    } catch (e) {
      O.say(form.querySelector(":scope > .message"), O.words(e.message), "bad");
      return null;
    }
  }

  // Marks the fields whose value the device's table does not take.
  function exposureRefusal(form, error, values) {
    const text = error.message || String(error);
    let names = [];
    if (text === "Rows/gain/target out of range" || text === "Expected exact integer rows/gain/target") {
      names = Object.keys(ROW_GAIN_RANGES).filter((n) => {
        const v = values[n];
        return !Number.isInteger(v) || v < ROW_GAIN_RANGES[n][0] || v > ROW_GAIN_RANGES[n][1];
      });
    }
    for (const name of names) {
      const slot = form.querySelector('.field-error[data-field="' + name + '"]');
      const field = form.querySelector('[name="' + name + '"]');
      const [low, high] = ROW_GAIN_RANGES[name];
      slot.textContent = t("refusal.range", low, high);
      slot.id = slot.id || "error-exposure-" + name;
      field.setAttribute("aria-invalid", "true");
      field.setAttribute("aria-describedby", slot.id);
    }
    O.say(form.querySelector(":scope > .message"), names.length ? t("form.refused") : O.words(text), "bad");
    if (names.length) form.querySelector('[name="' + names[0] + '"]').focus();
  }

  async function sendExposure(form) {
    O.clearRefusals(form);
    const message = form.querySelector(":scope > .message");
    const before = await readExposure();
    if (!before || !before.accepted) return;
    // This form changes the running capture's exposure; the settings for
    // the next capture are the device's own.
    if (before.phase !== "live") {
      O.say(message, t("exposure.notLive"), "warn");
      return;
    }
    const values = O.formValues(form);
    const index = form.querySelector('[name="camera"]').value;
    const request = {
      action: "row_gain",
      op: "row_gain",
      capture_epoch: before.accepted.capture_epoch,
      config_revision: before.accepted.config_revision,
      cameras: before.accepted.cameras.map((c) => {
        const mine = index === "all" || Number(index) === c.id;
        // Bounds, target and the automatic flags are shared by the four
        // cameras; manual rows and gain belong to each.
        return Object.assign({}, c, {
          automatic_exposure: values.automatic_exposure,
          automatic_gain: values.automatic_gain,
          target_raw12: values.target_raw12,
          manual_rows: mine ? values.manual_rows : c.manual_rows,
          manual_gain_sixteenths: mine ? values.manual_gain_sixteenths : c.manual_gain_sixteenths,
        });
      }),
    };
    const buttons = form.querySelectorAll("button");
    for (const b of buttons) b.disabled = true;
    O.say(message, t("form.sending"));
    try {
      const reply = await O.api.post("/api/settings/camera", request);
      const wanted = String(BigInt(before.accepted.config_revision) + 1n);
      // The agent confirms with the next revision; until then the change is
      // only pending.
      let settings = reply && reply.settings;
      const end = Date.now() + 8000;
      while (settings && settings.accepted && settings.accepted.config_revision !== wanted && !settings.error && Date.now() < end) {
        O.say(message, t("exposure.pending"), "warn");
        await new Promise((r) => setTimeout(r, 500));
        settings = await readExposure();
      }
      exposure = settings;
      if (settings && settings.accepted && settings.accepted.config_revision === wanted) {
        O.say(message, t("exposure.applied", settings.accepted.config_revision), "good");
      } else if (settings && settings.error) {
        O.say(message, O.words(settings.error), "bad");
      } else {
        O.say(message, t("form.notApplied"), "warn");
      }
      O.rows($("exposure-current"), exposureRows(settings));
    } catch (e) {
      exposureRefusal(form, e, request.cameras[index === "all" ? 0 : Number(index)]);
    } finally {
      for (const b of buttons) b.disabled = false;
    }
  }

  function wireExposure() {
    const form = $("capture-exposure");
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      if (event.submitter && event.submitter.value === "read") {
        O.clearRefusals(form);
        readExposure().then(fillExposureForm);
      } else {
        sendExposure(form);
      }
    });
    form.querySelector('[name="camera"]').addEventListener("change", () => fillExposureForm(exposure));
    form.querySelector('[name="manual_rows"]').addEventListener("input", rowsHint);
  }

  O.pages = O.pages || {};
  O.pages.capture = {
    show() {
      stops = [O.every(STATUS_MS, refreshStatus), O.every(PREVIEW_MS, refreshPreviews)];
    },
    hide() {
      for (const stop of stops) stop();
      stops = [];
    },
  };

  document.addEventListener("DOMContentLoaded", wire);
})(window.Orvex);
