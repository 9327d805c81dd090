// Settings forms: each form names its section and action; its fields become
// the request's members, typed by data-type. The server is the judge of every
// value, so the forms do not block on the browser's own checks: a refusal
// comes back as text and is shown beside the field it names, or under the
// form when it names none.
"use strict";

(function (O) {
  const t = (...a) => O.t(...a);
  const $ = (id) => document.getElementById(id);

  // One member from a field: whole numbers as JSON numbers, anything else as
  // typed, so the server's own check words the refusal.
  function value(field) {
    const type = field.dataset.type;
    if (type === "bool") return field.checked;
    if (type === "int") {
      const text = field.value.trim();
      return /^-?\d+$/.test(text) && Math.abs(Number(text)) <= Number.MAX_SAFE_INTEGER ? Number(text) : text;
    }
    return field.value;
  }

  O.formValues = function (form) {
    const body = {};
    for (const field of form.querySelectorAll("[name][data-type]")) body[field.name] = value(field);
    return body;
  };

  O.clearRefusals = function (form) {
    for (const slot of form.querySelectorAll(".field-error")) slot.textContent = "";
    for (const field of form.querySelectorAll("[aria-invalid]")) field.removeAttribute("aria-invalid");
    const message = form.querySelector(":scope > .message");
    if (message) O.say(message, "");
  };

  // ---- refusals beside their fields ---------------------------------------
  // The server words most refusals of one member as "NAME: reason"; the
  // others name no member, and the page knows which field each concerns
  // from the values sent.

  const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
  const has = (form, name) => form.querySelector('[name="' + name + '"]') !== null;
  const present = (form, names) => names.filter((n) => has(form, n));
  const CONFIRMATIONS = {
    "Confirm TimeSync mode change": "confirm_wiring",
    "Confirm MID-360S motor speed change": "confirm",
    "Confirm LiDAR hardware power change": "confirm",
    "Confirm Ethernet network change": "confirm_network_change",
  };

  // [fields, words] of a refusal: the fields it concerns (the first gets
  // the words) and the words for people.
  function refusalFields(form, text, body) {
    body = body || {};
    const m = /^([a-z_0-9]+): (.*)$/.exec(text);
    if (m && has(form, m[1])) return [[m[1]], memberWords(form, m[1], m[2], body[m[1]]) || text];
    if (CONFIRMATIONS[text] && has(form, CONFIRMATIONS[text])) return [[CONFIRMATIONS[text]], t("refusal.confirm")];
    if (text === "Explicit GGA consent required") return [present(form, ["allow_gga"]), t("refusal.ggaConsent")];
    if (text === "Minimum exceeds maximum") {
      const fields = [];
      if (body.min_exposure_us > body.max_exposure_us) fields.push("min_exposure_us", "max_exposure_us");
      if (body.min_gain_x1024 > body.max_gain_x1024) fields.push("min_gain_x1024", "max_gain_x1024");
      return [present(form, fields.length ? fields : ["min_exposure_us"]), t("refusal.minMax")];
    }
    if (text === "Invalid IPv4 address") {
      const candidates = present(form, ["host_ip", "netmask", "lidar_ip", "ip"]);
      const bad = candidates.filter((n) => !IPV4.test(String(body[n] ?? "")));
      return [bad.length ? bad.slice(0, 1) : candidates.slice(0, 1), t("refusal.ipv4")];
    }
    if (text === "Host and LiDAR must be usable distinct IPv4 addresses in one subnet") {
      return [present(form, ["lidar_ip", "host_ip", "netmask"]), t("refusal.subnet")];
    }
    if (text === "Invalid CORS IPv4") return [present(form, ["ip"]), t("refusal.corsIp")];
    if (/^CORS text /.test(text)) {
      const bad = ["mountpoint", "username", "password"].filter((n) => {
        const v = body[n];
        return typeof v !== "string" || v.length < 1 || v.length > 63 || /[^\x21-\x7e]/.test(v);
      });
      return [present(form, bad.slice(0, 1)), t("refusal.corsText")];
    }
    if (text === "Invalid CORS mountpoint or username") {
      return [present(form, [/^[A-Za-z0-9_.-]+$/.test(body.mountpoint || "") ? "username" : "mountpoint"]), t("refusal.corsName")];
    }
    if (text === "Negative integer") {
      const negative = Object.keys(body).filter((n) => typeof body[n] === "number" && body[n] < 0);
      return [present(form, negative).slice(0, 1), t("refusal.negative")];
    }
    return [[], O.words(text)];
  }

  // Words for a member's own refusal, from the field's limits.
  function memberWords(form, name, reason, sent) {
    const field = form.querySelector('[name="' + name + '"]');
    if (reason === "integer required") return t("refusal.integer");
    if (reason !== "out of range" || !field || field.min === "" || field.max === "") return null;
    const step = Number(field.step) || 1;
    if (step > 1 && typeof sent === "number" && sent >= Number(field.min) && sent <= Number(field.max) && sent % step !== 0) {
      const below = sent - (sent % step);
      return t("refusal.gainStep", sent, below, below + step);
    }
    return step > 1 ? t("refusal.rangeStep", field.min, field.max, step) : t("refusal.range", field.min, field.max);
  }

  O.showRefusal = function (form, error, body) {
    const text = error.message || String(error);
    const [fields, words] = refusalFields(form, text, body);
    let first = null;
    fields.forEach((name, i) => {
      const slot = form.querySelector('.field-error[data-field="' + name + '"]');
      const field = form.querySelector('[name="' + name + '"]');
      if (!slot || !field) return;
      if (i === 0) slot.textContent = words;
      if (!slot.id) slot.id = "error-" + (form.id || form.dataset.section + "-" + form.dataset.action) + "-" + name;
      field.setAttribute("aria-invalid", "true");
      field.setAttribute("aria-describedby", slot.id);
      if (!first) first = field;
    });
    const message = form.querySelector(":scope > .message");
    if (message) O.say(message, first ? t("form.refused") : words, "bad");
    return first;
  };

  // Submits `body` for `form` to `path` and shows the outcome; resolves to
  // the reply or null after a refusal. A reply that says it did not apply
  // the change is not a success. `outcome(reply)` may give the words and
  // state of a reply itself.
  O.submit = async function (form, path, body, outcome) {
    O.clearRefusals(form);
    const buttons = form.querySelectorAll("button");
    for (const b of buttons) b.disabled = true;
    const message = form.querySelector(":scope > .message");
    if (message) O.say(message, t("form.sending"));
    try {
      const reply = await O.api.post(path, body);
      const [words, state] = (outcome && outcome(reply)) ||
        (reply && reply.applied === false ? [t("form.notApplied"), "warn"] : [t("form.done"), "good"]);
      if (message) O.say(message, words, state);
      return reply;
    } catch (e) {
      // Keyboard and screen-reader users land on the field to correct.
      const field = O.showRefusal(form, e, body);
      if (field) field.focus();
      return null;
    } finally {
      for (const b of buttons) b.disabled = false;
    }
  };

  // A confirmation stays ticked until the change it confirms succeeded, so
  // the corrected second try needs no second tick.
  O.confirmed = function (form, reply) {
    if (!reply || reply.applied === false) return;
    for (const box of form.querySelectorAll('input[type="checkbox"][name^="confirm"]')) box.checked = false;
  };

  // Gain ×1024 and exposure in µs in the units people use.
  O.gainWords = function (x1024) {
    if (typeof x1024 !== "number" || !(x1024 > 0)) return t("value.none");
    const x = x1024 / 1024;
    return t("camera.gainValue", x.toFixed(x < 10 ? 3 : 2).replace(/\.?0+$/, ""), (20 * Math.log10(x)).toFixed(1));
  };
  O.exposureWords = function (us) {
    if (typeof us !== "number" || !(us >= 0)) return t("value.none");
    return t("camera.exposureMs", (us / 1000).toFixed(us < 10000 ? 3 : 1).replace(/\.?0+$/, ""));
  };

  function hint(node) {
    const field = node.closest("form").querySelector('[name="' + node.dataset.for + '"]');
    const text = field.value.trim();
    const v = /^\d+$/.test(text) ? Number(text) : NaN;
    if (isNaN(v)) node.textContent = "";
    else node.textContent = node.dataset.hint === "gain" ? "= " + O.gainWords(v) : "= " + O.exposureWords(v);
  }
  const hints = document.querySelectorAll("[data-hint]");
  for (const node of hints) {
    node.closest("form").querySelector('[name="' + node.dataset.for + '"]').addEventListener("input", () => hint(node));
  }
  const refreshHints = () => hints.forEach(hint);

  function setField(form, name, v) {
    const field = form.querySelector('[name="' + name + '"]');
    if (!field || v === undefined || v === null) return;
    if (field.type === "checkbox") field.checked = v === true;
    else field.value = String(v);
  }

  // ---- current values ----------------------------------------------------

  function cameraRows(s) {
    const rows = [];
    if (typeof s.camera_fps === "number") rows.push([t("camera.fps"), String(s.camera_fps)]);
    if (typeof s.mjpeg_quality === "number") rows.push([t("camera.quality"), String(s.mjpeg_quality)]);
    if (typeof s.persisted === "boolean") rows.push([t("settings.persisted"), O.yesNo(s.persisted)]);
    if (typeof s.target_brightness === "number") rows.push([t("camera.targetBrightness"), String(s.target_brightness)]);
    if (typeof s.unified_automatic === "boolean") rows.push([t("camera.unifiedEnabled"), O.yesNo(s.unified_automatic)]);
    if (s.limits) {
      const l = s.limits;
      rows.push([t("camera.limitsShort"), t("camera.limitsValue", O.exposureWords(l.min_exposure_us), O.exposureWords(l.max_exposure_us),
        O.gainWords(l.min_gain_x1024), O.gainWords(l.max_gain_x1024))]);
    }
    for (const c of s.cameras || []) {
      rows.push([t("camera.cameraN", c.index), t("camera.cameraValue", c.automatic ? t("camera.auto") : t("camera.manual"),
        O.exposureWords(c.exposure_us), c.exposure_us, O.gainWords(c.gain_x1024), c.gain_x1024)]);
    }
    return rows;
  }

  function fillCamera(s) {
    // A R7I's exposure is rows and gain of the running capture, set on the
    // capture page; these forms are the V6N2's.
    const native = s.product === "R7I";
    $("camera-native").hidden = !native;
    $("camera-forms").hidden = native;
    if (native) {
      O.rows($("camera-current"), []);
      return;
    }
    O.rows($("camera-current"), cameraRows(s));
    const forms = document.querySelectorAll('form[data-section="camera"]');
    for (const form of forms) {
      for (const name of ["camera_fps", "mjpeg_quality", "target_brightness"]) setField(form, name, s[name]);
      if (form.dataset.action === "unified") setField(form, "enabled", s.unified_automatic);
      if (form.dataset.action === "limits" && s.limits) {
        for (const name of ["min_exposure_us", "max_exposure_us", "min_gain_x1024", "max_gain_x1024"]) setField(form, name, s.limits[name]);
      }
    }
    fillExposure();
    refreshHints();
  }

  let cameraSettings = null;

  function fillExposure() {
    const form = document.querySelector('form[data-action="camera"]');
    const index = Number(form.querySelector('[name="index"]').value);
    const c = cameraSettings && (cameraSettings.cameras || []).find((x) => x.index === index);
    if (!c) return;
    setField(form, "automatic", c.automatic);
    setField(form, "exposure_us", c.exposure_us);
    setField(form, "gain_x1024", c.gain_x1024);
    refreshHints();
  }

  function lidarRows(s) {
    const rows = [
      [t("lidar.enabled"), O.yesNo(s.enabled)],
      [t("lidar.hostIp"), s.host_ip],
      [t("lidar.netmask"), s.netmask],
      [t("lidar.lidarIp"), s.lidar_ip],
      [t("lidar.interface"), s.interface_name ? t("lidar.interfaceValue", s.interface_name, O.yesNo(s.interface_present), O.yesNo(s.link_up)) : null],
      [t("lidar.reachable"), O.yesNo(s.target_reachable), s.target_reachable ? "good" : "warn"],
    ];
    if (s.error) rows.push([t("status.error"), O.words(s.error), "bad"]);
    const st = s.status;
    if (st && typeof st === "object") {
      if (st.model >= 1 && st.model <= 3) rows.push([t("lidar.model"), t("model." + st.model)]);
      rows.push([t("lidar.connected"), O.yesNo(st.connected), st.connected ? "good" : "warn"]);
      if (st.serial) rows.push([t("lidar.serial"), st.serial]);
      if (typeof st.points === "number") rows.push([t("lidar.points"), String(st.points)]);
      if (st.error) rows.push([t("lidar.statusError"), O.words(st.error), "bad"]);
    }
    return rows;
  }

  // A probe's answer shows the link's state but leaves the address form as
  // the user typed it; only a read or a save fills it.
  function fillLidar(s, rowsOnly) {
    O.rows($("lidar-current"), lidarRows(s));
    if (rowsOnly) return;
    const form = document.querySelector('form[data-section="lidar"][data-action="save"]');
    for (const name of ["enabled", "host_ip", "netmask", "lidar_ip"]) setField(form, name, s[name]);
  }

  function fillTimesync(s) {
    const rows = [
      [t("timesync.mode"), t("timesync.mode" + s.mode)],
      [t("settings.persisted"), O.yesNo(s.persisted)],
      [t("timesync.applied"), O.yesNo(s.applied), s.applied ? "good" : "warn"],
      [t("timesync.boardOnline"), O.yesNo(s.sensor_board_online), s.sensor_board_online ? "good" : "bad"],
    ];
    if (s.rtk && typeof s.rtk === "object") {
      rows.push([t("timesync.rtk"), s.rtk.error ? O.words(s.rtk.error) : t("timesync.rtkValue", O.yesNo(s.rtk.linked), s.rtk.control_state ?? "?")]);
    }
    const v = s.rtk_module_versions;
    if (v && v.available) rows.push([t("timesync.rtkVersions"), t("timesync.versionsValue", v.application ?? t("value.none"), v.bootloader ?? t("value.none"))]);
    O.rows($("timesync-current"), rows);
    setField(document.querySelector('form[data-section="timesync"]'), "mode", s.mode);
  }

  // A probe succeeded only when the LiDAR answered.
  function probeOutcome(reply) {
    const s = (reply && reply.settings) || {};
    if (reply && reply.applied === true && s.target_reachable === true) return [t("lidar.probeOk", s.lidar_ip || ""), "good"];
    const reason = O.words(s.error) || t("lidar.reachable") + ": " + t("value.no");
    // The probe runs the system's ping; without it no LiDAR can answer.
    const missing = /No such file or directory$/.test(s.error || "") ? " " + t("lidar.pingMissing") : "";
    return [t("lidar.probeFailed", reason) + missing, "bad"];
  }

  const readers = { camera: (s) => { cameraSettings = s; fillCamera(s); }, lidar: fillLidar, timesync: fillTimesync };

  // One section at a time: the server runs one device worker at a time.
  let loading = null;
  async function load() {
    const message = $("settings-message");
    O.say(message, t("settings.loading"));
    const failed = [];
    for (const section of ["camera", "lidar", "timesync"]) {
      try {
        const reply = await O.api.get("/api/settings/" + section);
        if (reply && reply.settings && typeof reply.settings === "object") readers[section](reply.settings);
      } catch (e) {
        failed.push(t("settings.section." + section) + ": " + O.words(e.message));
      }
    }
    O.say(message, failed.length ? failed.join(" — ") : t("settings.loaded", O.utc(Date.now())), failed.length ? "bad" : "good");
    O.restoreForms();
  }

  O.reloadSettings = function () {
    if (!loading) loading = load().finally(() => { loading = null; });
    return loading;
  };

  for (const form of document.querySelectorAll("form[data-section]")) {
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const body = Object.assign({ action: form.dataset.action }, O.formValues(form));
      const probe = form.dataset.action === "probe";
      const reply = await O.submit(form, "/api/settings/" + form.dataset.section, body, probe ? probeOutcome : undefined);
      if (reply && reply.settings && readers[form.dataset.section]) readers[form.dataset.section](reply.settings, probe);
      O.confirmed(form, reply);
    });
  }
  $("exposure-index").addEventListener("change", fillExposure);
  $("settings-reload").addEventListener("click", () => O.reloadSettings());

  O.pages = O.pages || {};
  O.pages.settings = { show: () => O.reloadSettings() };
})(window.Orvex);
