// The GNSS page: the receiver's fix and RTK position, a sky plot of the
// satellites in view by azimuth and elevation, and their signal strength as
// bars, from the server's latest GNSS monitor line, polled once a second.
"use strict";

(function (O) {
  const t = (...a) => O.t(...a);
  const $ = (id) => document.getElementById(id);
  const cache = new O.SkyCache();

  // Colours come from the style sheet, so the canvas follows the page theme.
  function colours(canvas) {
    const css = getComputedStyle(canvas);
    const get = (name, fallback) => css.getPropertyValue(name).trim() || fallback;
    return {
      grid: get("--sky-grid", "#888"),
      text: get("--sky-text", "#222"),
      used: get("--sky-used", "#1a7f37"),
      unused: get("--sky-unused", "#8a8f98"),
      stale: get("--sky-stale", "#c9ccd1"),
    };
  }

  function fitCanvas(canvas, height) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || canvas.width;
    const h = height === undefined ? width : height;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(h * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(h * ratio);
    }
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { g, width, height: h };
  }

  function skyPoint(cx, cy, radius, azimuth, elevation) {
    const r = (radius * (90 - elevation)) / 90;
    const a = (azimuth * Math.PI) / 180;
    return [cx + r * Math.sin(a), cy - r * Math.cos(a)];
  }

  function drawSky(satellites) {
    const canvas = $("gnss-sky");
    const { g, width } = fitCanvas(canvas);
    const c = colours(canvas);
    const cx = width / 2;
    const cy = width / 2;
    const radius = width / 2 - 18;
    g.clearRect(0, 0, width, width);
    g.strokeStyle = c.grid;
    g.lineWidth = 1;
    for (const elevation of [0, 30, 60]) {
      g.beginPath();
      g.arc(cx, cy, (radius * (90 - elevation)) / 90, 0, 2 * Math.PI);
      g.stroke();
    }
    g.beginPath();
    g.moveTo(cx - radius, cy);
    g.lineTo(cx + radius, cy);
    g.moveTo(cx, cy - radius);
    g.lineTo(cx, cy + radius);
    g.stroke();
    g.fillStyle = c.text;
    g.font = "12px sans-serif";
    g.textAlign = "center";
    g.textBaseline = "middle";
    g.fillText(t("gnss.north"), cx, 8);
    g.fillText(t("gnss.south"), cx, width - 8);
    g.fillText(t("gnss.east"), width - 8, cy);
    g.fillText(t("gnss.west"), 8, cy);
    let drawn = 0;
    for (const s of satellites) {
      if (typeof s.azimuth !== "number" || typeof s.elevation !== "number") continue;
      const colour = s.stale ? c.stale : s.used ? c.used : c.unused;
      if (s.trail.length > 1) {
        g.strokeStyle = colour;
        g.beginPath();
        s.trail.forEach((p, i) => {
          const [x, y] = skyPoint(cx, cy, radius, p.azimuth, p.elevation);
          if (i === 0) g.moveTo(x, y);
          else g.lineTo(x, y);
        });
        g.stroke();
      }
      const [x, y] = skyPoint(cx, cy, radius, s.azimuth, s.elevation);
      g.fillStyle = colour;
      g.beginPath();
      g.arc(x, y, 9, 0, 2 * Math.PI);
      g.fill();
      g.fillStyle = "#fff";
      g.font = "10px sans-serif";
      g.fillText(String(s.prn), x, y);
      drawn += 1;
    }
    canvas.dataset.satellites = String(drawn);
    return drawn;
  }

  function drawBars(satellites) {
    const canvas = $("gnss-bars");
    const { g, width, height } = fitCanvas(canvas, 200);
    const c = colours(canvas);
    g.clearRect(0, 0, width, height);
    const top = 10;
    const bottom = height - 34;
    const left = 28;
    const scale = 60;
    g.strokeStyle = c.grid;
    g.fillStyle = c.text;
    g.font = "10px sans-serif";
    g.textAlign = "right";
    g.textBaseline = "middle";
    for (const level of [0, 20, 40, 60]) {
      const y = bottom - ((bottom - top) * level) / scale;
      g.beginPath();
      g.moveTo(left, y);
      g.lineTo(width, y);
      g.stroke();
      g.fillText(String(level), left - 4, y);
    }
    const shown = satellites.filter((s) => typeof s.cn0 === "number");
    const slot = shown.length ? Math.min(36, (width - left - 4) / shown.length) : 0;
    g.textAlign = "center";
    g.textBaseline = "top";
    shown.forEach((s, i) => {
      const x = left + 4 + i * slot;
      const h = ((bottom - top) * Math.min(s.cn0, scale)) / scale;
      g.fillStyle = s.stale ? c.stale : s.used ? c.used : c.unused;
      g.fillRect(x, bottom - h, Math.max(2, slot - 4), h);
      g.fillStyle = c.text;
      g.save();
      g.translate(x + slot / 2 - 2, bottom + 3);
      g.fillText(String(s.prn), 0, 0);
      g.fillText(s.system.slice(0, 3), 0, 12);
      g.restore();
    });
    canvas.dataset.bars = String(shown.length);
    return shown.length;
  }

  function number(v, digits) {
    return typeof v === "number" ? v.toFixed(digits) : null;
  }

  // A fix is only "valid" in green while it is fresh: the receiver updates
  // it once a second, so one older than two updates is amber with its age.
  function positionRows(p, rtk) {
    if (!p || typeof p !== "object") return [[t("gnss.fixState"), t("value.none")]];
    const old = typeof p.age_ms === "number" && p.age_ms > 2000;
    const fix = !p.valid ? [t("gnss.invalid"), "bad"]
      : old ? [t("gnss.validOld", t("value.seconds", Math.round(p.age_ms / 1000))), "warn"] : [t("gnss.valid"), "good"];
    const rows = [
      [t("gnss.fixState"), fix[0], fix[1]],
      [t("gnss.solution"), O.fixQuality({ solution: p.solution }) || null],
      [t("gnss.quality"), typeof p.quality === "number" && p.quality >= 0 ? O.fixQuality({ quality: p.quality }) : null],
      [t("gnss.satellitesUsed"), typeof p.satellites === "number" && p.satellites >= 0 ? String(p.satellites) : null],
      [t("gnss.latitude"), number(p.latitude, 8)],
      [t("gnss.longitude"), number(p.longitude, 8)],
      [t("gnss.height"), p.height === null || p.height === undefined ? null : t("value.metres", number(p.height, 3))],
    ];
    if (rtk) {
      rows.push([t("gnss.sigmas"), [p.north_sigma, p.east_sigma, p.up_sigma].every((v) => typeof v === "number")
        ? t("gnss.sigmaValue", number(p.north_sigma, 3), number(p.east_sigma, 3), number(p.up_sigma, 3)) : null]);
    } else {
      rows.push([t("gnss.hdop"), number(p.hdop, 2)]);
    }
    rows.push([t("gnss.age"), typeof p.age_ms === "number" ? t("value.milliseconds", p.age_ms) : null, old ? "warn" : null]);
    return rows;
  }

  function fillTable(satellites) {
    const body = document.querySelector("#gnss-table tbody");
    body.replaceChildren();
    for (const s of satellites) {
      body.append(O.el("tr", { className: s.stale ? "stale" : "" },
        O.el("td", {}, s.id),
        O.el("td", {}, s.signals || ""),
        O.el("td", { className: "number" }, number(s.azimuth, 0) ?? "–"),
        O.el("td", { className: "number" }, number(s.elevation, 0) ?? "–"),
        O.el("td", { className: "number" }, number(s.cn0, 0) ?? "–"),
        O.el("td", {}, s.used ? t("value.yes") : t("value.no"))));
    }
  }

  const REFRESH_MS = 1000;

  async function refresh() {
    let line;
    try {
      line = await O.api.get("/api/gnss", O.QUICK_READ_MS);
    } catch (e) {
      line = { ok: false, error: e.message };
    }
    if (!line || line.ok !== true) {
      // The last fix stays on the page, greyed by its age, under the reason
      // the feed gave.
      O.say($("gnss-message"), O.words((line && line.error) || t("value.none")), "warn");
      const kept = cache.update([], Date.now());
      drawSky(kept);
      drawBars(kept);
      return;
    }
    const now = Date.now();
    const satellites = cache.update(Array.isArray(line.satellites) ? line.satellites : [], now);
    const fresh = satellites.filter((s) => !s.stale);
    const used = fresh.filter((s) => s.used).length;
    O.say($("gnss-message"), "");
    $("gnss-updated").textContent = t("gnss.updated", O.utc(now), line.gaps ?? 0);
    const drawn = drawSky(satellites);
    $("gnss-sky-text").textContent = t("gnss.skyText", fresh.length, used, drawn);
    const bars = drawBars(satellites);
    $("gnss-bars-text").textContent = t("gnss.barsText", bars);
    O.rows($("gnss-fix"), positionRows(line.gnss, false));
    O.rows($("gnss-rtk"), positionRows(line.rtk, true));
    O.stamp($("card-gnss-fix"), now, REFRESH_MS);
    fillTable(satellites);
  }

  O.pages = O.pages || {};
  O.pages.gnss = O.polled(REFRESH_MS, refresh);
})(window.Orvex);
