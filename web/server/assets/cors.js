// Correction-service (CORS) settings of the RTK module. The password is
// write-only: the server never returns it, and the field is never filled
// from a reply and is emptied after every save.
"use strict";

(function (O) {
  const t = (...a) => O.t(...a);
  const $ = (id) => document.getElementById(id);
  let savedGeneration = null;
  // The page reads once; past this its values show as out of date until
  // they are read again.
  const READ_MS = 10000;

  function show(reply) {
    const c = (reply && reply.config) || {};
    const s = (reply && reply.status) || {};
    savedGeneration = typeof c.saved_generation === "number" ? c.saved_generation : null;
    // Nothing saved yet reads as zeros: shown as nothing, not as settings.
    const unset = (v) => v === undefined || v === null || v === "" || v === 0 || v === "0.0.0.0";
    O.rows($("cors-config"), [
      [t("cors.ip"), unset(c.ip) ? null : c.ip],
      [t("cors.port"), unset(c.port) ? null : c.port],
      [t("cors.mountpoint"), c.mountpoint],
      [t("cors.username"), c.username],
      [t("cors.credentials"), c.credentials_present ? t("cors.credentialsStored") : t("cors.credentialsNone")],
      [t("cors.saved"), O.yesNo(reply && reply.saved)],
      [t("cors.applied"), O.yesNo(reply && reply.applied), reply && reply.applied ? "good" : "warn"],
      [t("cors.generation"), t("cors.generationValue", c.saved_generation ?? "?", c.applied_generation ?? "?")],
    ]);
    O.rows($("cors-status"), [
      [t("cors.control"), s.control ?? null, s.control === "running" ? "good" : s.control === "error" ? "bad" : null],
      [t("cors.fix"), s.fix ?? null],
      [t("cors.satellites"), s.satellites ?? null],
      // An age means something only once a correction arrived.
      [t("cors.rtcmAge"), !(Number(s.rtcm_frames) > 0) ? t("cors.noCorrection")
        : typeof s.rtcm_age_ms === "number" ? O.age(s.rtcm_age_ms / 1000) : null,
      !(Number(s.rtcm_frames) > 0) ? null : s.rtcm_age_ms > 5000 ? "warn" : "good"],
      [t("cors.rtcmFrames"), s.rtcm_frames ?? null],
      [t("cors.error"), s.error ? s.error : t("device.noError"), s.error ? "bad" : null],
    ]);
    O.stamp($("card-cors"), Date.now(), READ_MS);
    const form = $("cors-save");
    for (const name of ["ip", "port", "mountpoint", "username"]) {
      if (!unset(c[name])) {
        form.querySelector('[name="' + name + '"]').value = String(c[name]);
      }
    }
    form.querySelector('[name="password"]').value = "";
    $("cors-password-hint").textContent = c.credentials_present ? t("cors.passwordStored") : "";
  }

  async function load() {
    O.say($("cors-message"), t("settings.loading"));
    try {
      show(await O.api.get("/api/cors"));
      O.say($("cors-message"), "");
    } catch (e) {
      O.say($("cors-message"), O.words(e.message), "bad");
    }
    O.restoreForms();
  }

  $("cors-save").addEventListener("submit", async (event) => {
    event.preventDefault();
    const form = event.target;
    const body = Object.assign({ action: "save" }, O.formValues(form));
    form.querySelector('[name="password"]').value = "";
    const reply = await O.submit(form, "/api/cors", body);
    body.password = "";
    if (reply) show(reply);
  });

  $("cors-run").addEventListener("submit", async (event) => {
    event.preventDefault();
    const form = event.target;
    const action = event.submitter ? event.submitter.value : "start";
    const body = action === "stop" ? { action } : { action, allow_gga: form.querySelector('[name="allow_gga"]').checked, saved_generation: savedGeneration ?? 0 };
    const reply = await O.submit(form, "/api/cors", body);
    if (reply) show(reply);
  });

  $("cors-reload").addEventListener("click", load);

  O.pages = O.pages || {};
  O.pages.cors = { show: load };
})(window.Orvex);
