// LiDAR power (standby and wake, any model) and motor speed (Mid-360S only).
// A change needs the confirmation box, which stays ticked until the change
// succeeded; every answer is the state the LiDAR reported back, and an
// answer belongs to the request that got it: a new request clears it first,
// so a refusal never stands beside another model's old state.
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
    O.rows($("power-result"), []);
    const reply = await O.submit(power, "/api/settings/lidar", body);
    O.confirmed(power, reply);
    const p = reply && reply.settings && reply.settings.power;
    if (p) {
      const stateKey = "power.state" + p.state;
      O.rows($("power-result"), [
        [t("power.model"), t("model." + p.model)],
        [t("power.state"), O.t(stateKey) === stateKey ? String(p.state) : t(stateKey), p.state === 4 ? "bad" : p.state === 1 || p.state === 2 ? "good" : "warn"],
        [t("power.vendorState"), String(p.vendor_state)],
        [t("power.readAt"), O.utc(Date.now())],
      ]);
    }
  });

  const speed = $("lidar-speed");
  speed.addEventListener("submit", async (event) => {
    event.preventDefault();
    const action = event.submitter ? event.submitter.value : "speed-query";
    const values = O.formValues(speed);
    const body = action === "speed-query" ? { action, model: 2 } : { action, model: 2, mode: values.mode, confirm: values.confirm };
    O.rows($("speed-result"), []);
    const reply = await O.submit(speed, "/api/settings/lidar", body);
    O.confirmed(speed, reply);
    const s = reply && reply.settings && reply.settings.speed;
    if (s) {
      O.rows($("speed-result"), [
        [t("speed.mode"), s.mode === 1 ? t("speed.normal") : s.mode === 2 ? t("speed.low") : String(s.mode)],
        [t("power.readAt"), O.utc(Date.now())],
      ]);
    }
  });
})(window.Orvex);
