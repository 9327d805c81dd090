// LiDAR power (standby and wake, any model) and motor speed (Mid-360S only).
// A change needs the confirmation box; every answer is the state the LiDAR
// reported back.
"use strict";

(function (O) {
  const t = (...a) => O.t(...a);
  const $ = (id) => document.getElementById(id);

  const power = $("lidar-power");
  power.addEventListener("submit", async (event) => {
    event.preventDefault();
    const action = event.submitter ? event.submitter.value : "power-query";
    const values = O.formValues(power);
    const body = action === "power-query" ? { action, model: values.model } : { action, model: values.model, confirm: values.confirm };
    const reply = await O.submit(power, "/api/settings/lidar", body);
    power.querySelector('[name="confirm"]').checked = false;
    const p = reply && reply.settings && reply.settings.power;
    if (p) {
      O.rows($("power-result"), [
        [t("power.model"), t("model." + p.model)],
        [t("power.state"), t("power.state" + p.state)],
        [t("power.vendorState"), String(p.vendor_state)],
      ]);
    }
  });

  const speed = $("lidar-speed");
  speed.addEventListener("submit", async (event) => {
    event.preventDefault();
    const action = event.submitter ? event.submitter.value : "speed-query";
    const values = O.formValues(speed);
    const body = action === "speed-query" ? { action, model: 2 } : { action, model: 2, mode: values.mode, confirm: values.confirm };
    const reply = await O.submit(speed, "/api/settings/lidar", body);
    speed.querySelector('[name="confirm"]').checked = false;
    const s = reply && reply.settings && reply.settings.speed;
    if (s) {
      O.rows($("speed-result"), [[t("speed.mode"), s.mode === 1 ? t("speed.normal") : s.mode === 2 ? t("speed.low") : String(s.mode)]]);
    }
  });
})(window.Orvex);
