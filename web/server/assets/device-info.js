// Device information: versions, identity, sensors, USB, Wi-Fi, network and
// the RTK module's firmware, as the device reported them (read-only).
"use strict";

(function (O) {
  const t = (...a) => O.t(...a);
  const $ = (id) => document.getElementById(id);
  const REFRESH_MS = 5000;

  function card(titleKey, rows) {
    const list = O.el("dl", { className: "facts" });
    O.rows(list, rows);
    return O.el("article", { className: "card" }, O.el("h2", {}, t(titleKey)), list);
  }

  // Where the Sensor Board takes its time from, by name with its number; a
  // number without a name is shown as it came.
  function timeSource(n) {
    if (typeof n !== "number") return null;
    const key = "timeSource." + n;
    return t(key) === key ? String(n) : t(key);
  }

  function sensorsTable(items, columns) {
    const head = O.el("tr", {}, columns.map(([key]) => O.el("th", { scope: "col" }, t(key))));
    const rows = (items || []).map((item) => O.el("tr", {}, columns.map(([, get]) => O.el("td", {}, get(item)))));
    return O.el("div", { className: "scroll" }, O.el("table", { className: "compact" }, O.el("thead", {}, head), O.el("tbody", {}, rows)));
  }

  function render(info) {
    const cards = $("device-cards");
    if (!info || info.ok !== true) {
      O.say($("device-message"), O.words((info && info.error) || t("value.none")), "bad");
      return;
    }
    O.say($("device-message"), "");
    // The server keeps the report for a few seconds: its age counts from
    // the server's read, not from this page's.
    const age = typeof info.age_s === "number" && info.age_s >= 0 ? info.age_s * 1000 : 0;
    O.stamp($("device-view"), Date.now() - age, REFRESH_MS);
    const v = info.versions || {};
    const id = info.identity || {};
    const s = info.sensors || {};
    const usb = info.usb || {};
    const wifi = info.wifi || {};
    const net = info.network;
    const rtk = info.rtk_module_versions || {};
    const system = info.system || {};
    const list = [
      card("device.identity", [
        [t("device.model"), id.device_model],
        [t("device.modelSource"), id.device_model_source || null],
        [t("device.serial"), id.serial],
        [t("device.app"), id.app],
        [t("device.protocol"), id.protocol],
        [t("device.agentPid"), id.agent_pid],
      ]),
      card("device.versions", [
        [t("device.image"), system.image_version ?? null],
        [t("device.agent"), v.agent],
        [t("device.sensorBoard"), v.sensor_board],
        [t("device.sdk"), v.sdk],
        [t("device.rtkApplication"), rtk.application ?? null],
        [t("device.rtkBootloader"), rtk.bootloader ?? null],
      ]),
      card("device.sensors", [
        [t("device.boardOnline"), O.yesNo(s.online), s.online ? "good" : "bad"],
        [t("device.timeSynced"), O.yesNo(s.time_synced), s.time_synced ? "good" : "warn"],
        [t("device.timeSource"), timeSource(s.time_source)],
        [t("device.cameraCount"), s.camera_count],
        [t("device.imuCount"), s.imu_count],
        [t("device.cameraFps"), s.camera_fps],
        [t("device.imuHz"), s.imu_hz],
        [t("device.boardError"), O.words(s.error) || (s.error_code ? String(s.error_code) : t("device.noError")), s.error || s.error_code ? "bad" : "good"],
      ]),
      card("device.usb", [
        [t("device.usbSpeed"), typeof usb.speed === "number" && usb.speed >= 0 && usb.speed <= 5 ? t("usb." + usb.speed) : usb.speed],
        [t("device.usb3"), O.yesNo(usb.usb3)],
      ]),
      card("device.wifi", [
        [t("device.wifiPresent"), O.yesNo(wifi.present)],
        [t("device.wifiRunning"), O.yesNo(wifi.ap_running), wifi.ap_running ? "good" : null],
        [t("device.ssid"), wifi.ssid || null],
        [t("device.address"), wifi.address || null],
        [t("device.wifiError"), wifi.error || null, wifi.error ? "bad" : null],
      ]),
      card("device.network", net && typeof net === "object" ? [
        [t("device.hostname"), net.hostname],
        [t("device.interface"), net.interface],
        [t("device.ipv4"), net.ipv4],
        [t("device.netmask"), net.netmask],
        [t("device.gateway"), net.gateway],
        [t("device.mac"), net.mac],
        [t("device.dns"), net.dns],
      ] : [[t("device.networkError"), info.network_error || t("value.none"), "bad"]]),
    ];
    const cameras = sensorsTable(s.cameras, [
      ["device.camera", (c) => String(c.index)],
      ["device.present", (c) => O.yesNo(c.present)],
      ["device.streaming", (c) => O.yesNo(c.streaming)],
    ]);
    const imus = sensorsTable(s.imus, [
      ["device.imu", (c) => String(c.index)],
      ["device.present", (c) => O.yesNo(c.present)],
      ["device.receiving", (c) => O.yesNo(c.receiving)],
      ["device.timeSynced", (c) => O.yesNo(c.time_synced)],
      ["device.imuError", (c) => c.error_reason || (c.init_error ? String(c.init_error) : "")],
    ]);
    list[2].append(cameras, imus);
    cards.replaceChildren(...list);
  }

  async function refresh() {
    try {
      render(await O.api.get("/api/device-info"));
    } catch (e) {
      O.say($("device-message"), O.words(e.message), "bad");
    }
  }

  O.pages = O.pages || {};
  O.pages.device = O.polled(REFRESH_MS, refresh);
})(window.Orvex);
