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

  // The server words a field's refusal as "NAME: reason"; other refusals
  // concern the whole request.
  O.showRefusal = function (form, error) {
    const text = error.message || String(error);
    const m = /^([a-z_0-9]+): /.exec(text);
    const slot = m ? form.querySelector('.field-error[data-field="' + m[1] + '"]') : null;
    if (slot) {
      slot.textContent = text;
      const field = form.querySelector('[name="' + m[1] + '"]');
      if (field) {
        field.setAttribute("aria-invalid", "true");
        field.setAttribute("aria-describedby", slot.id || (slot.id = "error-" + Math.random().toString(36).slice(2)));
      }
    }
    const message = form.querySelector(":scope > .message");
    if (message) O.say(message, slot ? t("form.refused") : text, "bad");
  };

  // Submits `body` for `form` to `path` and shows the outcome; resolves to
  // the reply or null after a refusal.
  O.submit = async function (form, path, body) {
    O.clearRefusals(form);
    const buttons = form.querySelectorAll("button");
    for (const b of buttons) b.disabled = true;
    const message = form.querySelector(":scope > .message");
    if (message) O.say(message, t("form.sending"));
    try {
      const reply = await O.api.post(path, body);
      if (message) O.say(message, reply && reply.applied === false ? t("form.notApplied") : t("form.done"), reply && reply.applied === false ? "warn" : "good");
      return reply;
    } catch (e) {
      O.showRefusal(form, e);
      return null;
    } finally {
      for (const b of buttons) b.disabled = false;
    }
  };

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
      rows.push([t("camera.limitsShort"), t("camera.limitsValue", s.limits.min_exposure_us, s.limits.max_exposure_us,
        s.limits.min_gain_x1024, s.limits.max_gain_x1024)]);
    }
    for (const c of s.cameras || []) {
      rows.push([t("camera.cameraN", c.index), t("camera.cameraValue", c.automatic ? t("camera.auto") : t("camera.manual"),
        c.exposure_us, c.gain_x1024)]);
    }
    return rows;
  }

  function fillCamera(s) {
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
    if (s.error) rows.push([t("status.error"), s.error, "bad"]);
    const st = s.status;
    if (st && typeof st === "object") {
      rows.push([t("lidar.connected"), O.yesNo(st.connected), st.connected ? "good" : "warn"]);
      if (st.serial) rows.push([t("lidar.serial"), st.serial]);
      if (typeof st.points === "number") rows.push([t("lidar.points"), String(st.points)]);
      if (st.error) rows.push([t("lidar.statusError"), st.error, "bad"]);
    }
    return rows;
  }

  function fillLidar(s) {
    O.rows($("lidar-current"), lidarRows(s));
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
      rows.push([t("timesync.rtk"), s.rtk.error ? s.rtk.error : t("timesync.rtkValue", O.yesNo(s.rtk.linked), s.rtk.control_state ?? "?")]);
    }
    const v = s.rtk_module_versions;
    if (v && v.available) rows.push([t("timesync.rtkVersions"), t("timesync.versionsValue", v.application ?? t("value.none"), v.bootloader ?? t("value.none"))]);
    O.rows($("timesync-current"), rows);
    setField(document.querySelector('form[data-section="timesync"]'), "mode", s.mode);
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
        failed.push(t("settings.section." + section) + ": " + e.message);
      }
    }
    O.say(message, failed.length ? failed.join(" — ") : t("settings.loaded"), failed.length ? "bad" : "good");
  }

  O.reloadSettings = function () {
    if (!loading) loading = load().finally(() => { loading = null; });
    return loading;
  };

  for (const form of document.querySelectorAll("form[data-section]")) {
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const body = Object.assign({ action: form.dataset.action }, O.formValues(form));
      const reply = await O.submit(form, "/api/settings/" + form.dataset.section, body);
      if (reply && reply.settings && readers[form.dataset.section]) readers[form.dataset.section](reply.settings);
      for (const box of form.querySelectorAll('input[type="checkbox"][name^="confirm"]')) box.checked = false;
    });
  }
  $("exposure-index").addEventListener("change", fillExposure);
  $("settings-reload").addEventListener("click", () => O.reloadSettings());

  O.pages = O.pages || {};
  O.pages.settings = { show: () => O.reloadSettings() };
})(window.Orvex);
