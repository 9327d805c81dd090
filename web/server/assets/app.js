// The application shell: page navigation by the address fragment, the
// self-refreshing status page and the dataset pages. The other pages register
// themselves in Orvex.pages from their own files.
"use strict";

(function (O) {
  const t = (...a) => O.t(...a);
  const $ = (id) => document.getElementById(id);
  O.pages = O.pages || {};
  let current = null;

  // ---- navigation -------------------------------------------------------

  function route(event) {
    const wanted = window.location.hash.replace(/^#/, "") || "status";
    // Other fragments (the skip link's) stay on the page shown.
    if (!O.pages[wanted] && current !== null) return;
    const name = O.pages[wanted] ? wanted : "status";
    if (current === name) return;
    if (current && O.pages[current].hide) O.pages[current].hide();
    for (const section of document.querySelectorAll("main > .page")) {
      section.hidden = section.id !== "page-" + name;
    }
    for (const link of document.querySelectorAll("nav a[data-page]")) {
      if (link.dataset.page === name) link.setAttribute("aria-current", "page");
      else link.removeAttribute("aria-current");
    }
    current = name;
    document.title = t("page." + name) + " · " + t("app.name");
    if (O.pages[name].show) O.pages[name].show();
    // After a page change by the user, keyboard and screen-reader focus
    // starts at the new page's heading.
    if (event) {
      const heading = document.querySelector("#page-" + name + " h1");
      heading.setAttribute("tabindex", "-1");
      heading.focus();
    }
  }

  // ---- status -----------------------------------------------------------

  let stopStatus = null;

  function product(s) {
    if (s.product_ready) return [s.product, "good"];
    return [s.product_error || t("status.productUnknown"), "bad"];
  }

  // The Sensor Board is known through the agent's time status: an answer
  // means the board reports itself online.
  function boardRows(s, time) {
    const rows = [[t("status.agentSocket"), O.yesNo(s.agent_socket_present), s.agent_socket_present ? "good" : "bad"]];
    if (time && time.ok === true) {
      rows.push([t("status.boardState"), t("status.boardOnline"), "good"]);
    } else {
      rows.push([t("status.boardState"), t("status.boardOffline", (time && time.error) || t("value.none")), "bad"]);
    }
    const m = s.sensor_maintenance || {};
    if (m.available !== true) {
      rows.push([t("status.maintenance"), t("status.maintenanceUnknown"), "warn"]);
    } else if (m.active) {
      const total = Number(m.total_size) || 0;
      const done = Number(m.device_received) || 0;
      const share = total > 0 ? Math.floor((done * 100) / total) + " %" : "";
      rows.push([t("status.maintenance"), t("status.maintenanceActive", m.state, share, m.message || ""), "warn"]);
    } else {
      rows.push([t("status.maintenance"), t("status.maintenanceIdle"), "good"]);
    }
    return rows;
  }

  function timeRows(time) {
    if (!time) return [[t("time.basis"), t("value.none")]];
    const rows = [[t("time.basis"), time.time_basis || t("value.none")], [t("time.deviceUtc"), time.rk_utc || t("value.none")]];
    if (time.ok !== true) {
      rows.push([t("time.quality"), time.error || t("value.none"), "bad"]);
      return rows;
    }
    let quality;
    let state;
    if (time.external_synced && time.pps_valid) {
      quality = t("time.qualityGnssPps");
      state = "good";
    } else if (time.external_synced) {
      quality = t("time.qualityGnss");
      state = "good";
    } else {
      quality = t("time.qualityInternal");
      state = "warn";
    }
    rows.push([t("time.quality"), quality, state]);
    rows.push([t("time.source"), time.source === "gps" ? t("time.sourceGps") : t("time.sourceInternal")]);
    rows.push([t("time.pps"), time.pps_valid ? t("time.ppsValid") : time.pps_detected ? t("time.ppsDetected") : t("time.ppsNone"),
      time.pps_valid ? "good" : "warn"]);
    rows.push([t("time.lastPps"), time.last_pps_utc || t("value.none")]);
    rows.push([t("time.nmea"), time.nmea_fresh ? t("time.nmeaFresh", time.nmea_age_ms ?? "?") : t("time.nmeaStale"),
      time.nmea_fresh ? "good" : "warn"]);
    return rows;
  }

  O.timeRows = timeRows;

  // Free space above the recording reserve, and the rate at which it
  // shrinks while a recording runs (from the free space of the last minute's
  // reads; nothing else reports a write rate).
  const freeSamples = [];

  function writeRate(s, now) {
    if (s.recording !== true) {
      freeSamples.length = 0;
      return null;
    }
    freeSamples.push([now, Number(s.disk_free_bytes)]);
    while (freeSamples.length > 2 && now - freeSamples[0][0] > 60000) freeSamples.shift();
    const [t0, f0] = freeSamples[0];
    const [t1, f1] = freeSamples[freeSamples.length - 1];
    if (t1 - t0 < 4000 || !(f0 > f1)) return null;
    return ((f0 - f1) * 1000) / (t1 - t0);
  }

  function duration(seconds) {
    const minutes = Math.floor(seconds / 60);
    return minutes >= 60 ? t("duration.hours", Math.floor(minutes / 60), minutes % 60) : t("duration.minutes", minutes);
  }

  // Space for recording below which it is amber while nothing records: a
  // few minutes of four JPEG cameras at their top rate (some 12 MB/s), and
  // never less than the reserve itself.
  const LOW_SPACE = 5 * 1024 * 1024 * 1024;
  const lowSpace = (reserve) => Math.max(LOW_SPACE, reserve);
  let lastRate = null;

  // [text, state] of the storage: time left at the current rate while
  // recording (red under 10 minutes, amber under an hour); otherwise the
  // space above the reserve, with the time it lasts at the last measured
  // rate when there is one.
  function storageState(s, rate) {
    const free = Number(s.disk_free_bytes);
    const reserve = Number(s.reserve_bytes);
    const usable = Math.max(0, free - reserve);
    if (!(usable > 0)) return [t("tile.storageFull"), "bad"];
    if (rate) {
      lastRate = rate;
      const left = usable / rate;
      return [t("tile.storageLeft", duration(left), O.bytes(rate)), left < 600 ? "bad" : left < 3600 ? "warn" : "good"];
    }
    if (usable < lowSpace(reserve)) return [t("tile.storageLow", O.bytes(usable)), "warn"];
    if (lastRate) return [t("tile.storageIdleRate", O.bytes(usable), duration(usable / lastRate), O.bytes(lastRate)), "good"];
    return [t("tile.storageIdle", O.bytes(usable)), "good"];
  }

  function storageRows(s) {
    const free = Number(s.disk_free_bytes);
    const total = Number(s.disk_total_bytes);
    const reserve = Number(s.reserve_bytes);
    const usable = Math.max(0, free - reserve);
    const meter = $("status-disk-meter");
    if (total > 0) {
      meter.max = total;
      meter.value = total - free;
      meter.high = Math.max(0, total - reserve * 2);
      meter.optimum = 0;
    }
    const state = !(usable > 0) ? "bad" : usable < lowSpace(reserve) ? "warn" : "good";
    return [
      [t("status.diskFree"), O.bytes(free)],
      [t("status.diskTotal"), O.bytes(total)],
      [t("status.reserve"), O.bytes(reserve)],
      [t("status.recordable"), state === "warn" ? t("status.recordableLow", O.bytes(usable)) : O.bytes(usable), state],
    ];
  }

  function captureRows(s) {
    const rows = [
      [t("status.state"), s.state || t("value.none")],
      [t("status.recording"), s.recording_state || (s.recording ? t("value.yes") : t("value.no"))],
      [t("status.dataset"), s.dataset || t("value.none")],
      [t("status.workerRunning"), O.yesNo(s.worker_running)],
      [t("status.downloads"), String(s.active_downloads ?? 0)],
      [t("status.busy"), s.configuring ? t("status.configuring") : s.querying ? t("status.querying") : t("status.idle")],
      [t("status.age"), typeof s.status_age_s === "number" ? O.age(s.status_age_s) : t("value.none")],
    ];
    if (s.error) rows.push([t("status.error"), O.words(s.error), "bad"]);
    if (s.recording_error) rows.push([t("status.recordingError"), O.words(s.recording_error), "bad"]);
    return rows;
  }

  // ---- the tiles: what runs and what is wrong, each with its age -----------

  const TILE_MARK = { good: "✓", warn: "!", bad: "✕" };

  function tile(name, text, state, readAt, refreshMs) {
    const node = document.querySelector('#status-tiles [data-tile="' + name + '"]');
    const value = node.querySelector(".tile-value");
    value.replaceChildren(
      O.el("span", { className: "tile-mark", "aria-hidden": "true" }, TILE_MARK[state] || "?"),
      O.el("span", { className: "hidden-label" }, t("tile." + state) + ": "),
      text);
    node.dataset.state = state;
    O.stamp(node, readAt, refreshMs);
  }

  function boardTile(s, time) {
    if (!s.agent_socket_present) return [t("tile.agentDown"), "bad"];
    const m = s.sensor_maintenance || {};
    if (m.active) return [t("tile.maintenance"), "warn"];
    if (time && time.ok === true) return [t("tile.boardOnline"), "good"];
    return [t("tile.boardSilent"), "bad"];
  }

  function timeTile(time) {
    if (!time || time.ok !== true) return [t("tile.timeUnknown"), "bad"];
    if (time.external_synced && time.pps_valid) return [t("tile.timeGnssPps"), "good"];
    if (time.external_synced) return [t("tile.timeGnss"), "warn"];
    return [t("tile.timeInternal"), "warn"];
  }

  O.fixQuality = function (p) {
    if (!p || typeof p !== "object") return null;
    if (typeof p.solution === "string" && p.solution && O.t("solution." + p.solution) !== "solution." + p.solution) {
      return O.t("solution." + p.solution);
    }
    if (typeof p.quality === "number" && p.quality >= 0) {
      const key = "gnss.quality" + p.quality;
      return O.t(key) === key ? String(p.quality) : O.t(key);
    }
    return p.solution || null;
  };

  // The fix type; amber when it is single point or float, or when the
  // receiver's last fix is older than two of its one-second updates.
  function gnssTile(line) {
    if (!line || line.ok !== true) return [O.words((line && line.error) || t("value.none")), "warn"];
    const p = line.gnss;
    if (!p || !p.valid) return [t("tile.gnssNone"), "bad"];
    const name = O.fixQuality(p) || t("gnss.valid");
    if (typeof p.age_ms === "number" && p.age_ms > 2000) return [t("tile.gnssOld", name, t("value.seconds", Math.round(p.age_ms / 1000))), "warn"];
    const good = p.quality === 4 || p.quality === 2 || /INT$|PSRDIFF|SBAS/.test(p.solution || "");
    return [name, good ? "good" : "warn"];
  }

  function lidarTile(l) {
    if (!l) return [t("tile.lidarUnknown"), "warn"];
    const st = l.status || {};
    const model = st.model >= 1 && st.model <= 3 ? t("model." + st.model) : t("tile.lidar");
    if (st.connected && st.receiving) return [t("tile.lidarConnected", model), "good"];
    if (st.connected) return [t("tile.lidarIdle", model), "good"];
    if (!l.enabled) return [t("tile.lidarOff"), "warn"];
    if (l.target_reachable) return [t("tile.lidarReachable"), "warn"];
    // Only a probe finds the LiDAR reachable: without a failed one it is
    // merely not confirmed yet.
    if (l.error) return [t("tile.lidarUnreachable"), "bad"];
    return [t("tile.lidarUnconfirmed"), "warn"];
  }

  function captureTile(s) {
    if (!s.product_ready) return [t("tile.captureDisabled"), "bad"];
    if (s.error) return [t("tile.captureError", O.words(s.error)), "bad"];
    if (s.recording_error) return [t("tile.captureError", O.words(s.recording_error)), "bad"];
    if (s.recording) return [t("tile.recording") + (s.dataset ? " " + s.dataset : ""), "good"];
    if (s.worker_running) return [t("tile.capturing"), "good"];
    return [t("tile.idle"), "good"];
  }

  const STATUS_MS = 2000;
  const LIDAR_MS = 15000;
  let lidarRead = null;
  let lidarAt = 0;
  let lidarTried = 0;

  async function refreshStatus() {
    let s;
    try {
      s = await O.api.get("/api/status", O.QUICK_READ_MS);
    } catch (e) {
      // A lost connection has its own alert; this line is for the rest.
      if (e.status !== 0) O.say($("status-message"), t("status.unreachable", O.words(e.message)), "bad");
      return;
    }
    const statusAt = Date.now();
    let time = null;
    try {
      time = await O.api.get("/api/time");
    } catch (e) {
      time = { ok: false, error: e.message };
    }
    // The server answers a kept time status while it asks the agent again;
    // the card is stamped with when that status was read.
    const timeAge = time && typeof time.age_s === "number" && time.age_s >= 0 ? time.age_s * 1000 : 0;
    const timeAt = Date.now() - timeAge;
    let gnss = null;
    try {
      gnss = await O.api.get("/api/gnss", O.QUICK_READ_MS);
    } catch (e) {
      gnss = { ok: false, error: e.message };
    }
    const gnssAt = Date.now();
    // The LiDAR is read by a device worker: seldom, and never beside another
    // read of this page.
    if (Date.now() - lidarTried >= LIDAR_MS) {
      lidarTried = Date.now();
      try {
        const reply = await O.api.get("/api/settings/lidar");
        if (reply && reply.settings) {
          lidarRead = reply.settings;
          lidarAt = Date.now();
        }
      } catch (e) {
        // Keeps the last answer, which then shows its age.
      }
    }
    O.say($("status-message"), "");
    $("status-updated").textContent = t("status.updatedAt", O.utc(statusAt));
    const [name, state] = product(s);
    O.rows($("status-device"), [
      [t("status.product"), name, state],
      [t("status.authentication"), O.yesNo(s.authentication)],
    ]);
    O.rows($("status-board"), boardRows(s, time));
    O.rows($("status-time"), timeRows(time));
    O.rows($("status-storage"), storageRows(s));
    O.rows($("status-capture"), captureRows(s));
    for (const id of ["card-device", "card-board", "card-storage", "card-capture"]) O.stamp($(id), statusAt, STATUS_MS);
    O.stamp($("card-time"), timeAt, STATUS_MS);

    tile("board", ...boardTile(s, time), timeAt, STATUS_MS);
    tile("time", ...timeTile(time), timeAt, STATUS_MS);
    tile("gnss", ...gnssTile(gnss), gnssAt, STATUS_MS);
    tile("lidar", ...lidarTile(lidarRead), lidarAt || statusAt, lidarAt ? LIDAR_MS : 0);
    tile("storage", ...storageState(s, writeRate(s, statusAt)), statusAt, STATUS_MS);
    tile("capture", ...captureTile(s), statusAt, STATUS_MS);
  }

  O.pages.status = {
    show() {
      stopStatus = O.every(STATUS_MS, refreshStatus);
    },
    hide() {
      if (stopStatus) stopStatus();
      stopStatus = null;
    },
  };

  // ---- datasets ---------------------------------------------------------

  // File lists are fetched one at a time (each holds one of the server's two
  // transfer admissions while it runs); a deletion waits for the queue.
  let listing = Promise.resolve();
  let generation = 0;

  function datasetDate(name) {
    const m = /^capture-(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})/.exec(name);
    return m ? m[1] + "-" + m[2] + "-" + m[3] + " " + m[4] + ":" + m[5] + ":" + m[6] + " UTC" : t("value.none");
  }

  function completeness(manifest) {
    if (!manifest || typeof manifest !== "object") return [t("datasets.unknown"), "warn"];
    // A recording that lost a frame is not complete, whatever its writer
    // concluded about the rest.
    if (manifest.complete === true && manifest.frames_complete === false) return [t("datasets.framesLost"), "bad"];
    if (manifest.complete === true) return [t("datasets.complete"), "good"];
    return [t("datasets.incomplete"), "bad"];
  }

  function fileUrl(dataset, file) {
    return "/api/datasets/" + encodeURIComponent(dataset) + "/files/" + encodeURIComponent(file);
  }

  function renderFiles(card, dataset, files) {
    const size = card.querySelector(".dataset-size");
    size.textContent = O.bytes(files.total_bytes);
    const body = card.querySelector("tbody");
    body.replaceChildren();
    for (const f of files.files || []) {
      body.append(O.el("tr", {},
        O.el("td", {}, O.el("a", { href: fileUrl(dataset, f.name), download: f.name, className: "file-link" }, f.name)),
        O.el("td", { className: "number" }, O.bytes(f.size))));
    }
    card.querySelector(".file-count").textContent = t("datasets.fileCount", (files.files || []).length);
  }

  // The server refuses a listing (409) while a capture, a save or a device
  // call is in progress. Most of those last a moment, so the listing is asked
  // for again a few times, a second apart, before the refusal is shown.
  function queueFiles(card, dataset, mine) {
    listing = listing.then(async () => {
      for (let attempt = 0; ; attempt++) {
        if (mine !== generation) return;
        try {
          renderFiles(card, dataset, await O.api.get("/api/datasets/" + encodeURIComponent(dataset) + "/files"));
          return;
        } catch (e) {
          if (e.status === 409 && attempt < 5) {
            await new Promise((resolve) => setTimeout(resolve, 1000));
            continue;
          }
          card.querySelector(".dataset-size").textContent = t("datasets.sizeUnavailable");
          O.say(card.querySelector(".files-message"), e.message, "bad");
          return;
        }
      }
    });
  }

  function deleteForm(dataset) {
    const id = "delete-" + dataset;
    const input = O.el("input", { id, name: "confirm", type: "text", autocomplete: "off", spellcheck: "false", className: "confirm-name" });
    const button = O.el("button", { type: "submit", className: "danger", disabled: true }, t("datasets.delete"));
    const message = O.el("p", { className: "message", role: "status" });
    input.addEventListener("input", () => {
      button.disabled = input.value !== dataset;
    });
    const form = O.el("form", { className: "delete", novalidate: true },
      O.el("label", { for: id }, t("datasets.typeName", dataset)), input, button, message);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (input.value !== dataset) return;
      button.disabled = true;
      O.say(message, t("datasets.deleting"));
      await listing;
      try {
        const r = await O.api.post("/api/datasets/" + encodeURIComponent(dataset) + "/delete", { confirm: input.value });
        O.say($("datasets-message"), t("datasets.deleted", r.deleted, r.files_removed, O.bytes(r.bytes_removed)), "good");
        loadDatasets();
      } catch (e) {
        O.say(message, e.message, "bad");
        button.disabled = input.value !== dataset;
      }
    });
    return form;
  }

  function datasetCard(entry, mine) {
    const name = entry.name;
    const manifest = entry.manifest;
    const [complete, state] = completeness(manifest);
    const facts = O.el("dl", { className: "facts" });
    const rows = [
      [t("datasets.date"), datasetDate(name)],
      [t("datasets.completeness"), complete, state],
      [t("datasets.size"), O.el("span", { className: "dataset-size" }, t("datasets.sizePending"))],
    ];
    if (manifest && typeof manifest === "object") {
      if (manifest.device_model) rows.push([t("datasets.model"), manifest.device_model]);
      if (manifest.format) rows.push([t("datasets.format"), manifest.format]);
      const message = typeof manifest.message === "string" ? manifest.message.trim() : "";
      if (message) rows.push([t("datasets.note"), message]);
    }
    O.rows(facts, rows);
    const card = O.el("article", { className: "card dataset", "data-name": name },
      O.el("h2", { className: "dataset-name" }, name),
      facts,
      O.el("p", { className: "buttons" },
        O.el("a", { className: "button", href: "/api/datasets/" + encodeURIComponent(name) + "/download", download: name + ".zip" },
          t("datasets.downloadZip"))),
      O.el("details", { className: "files" },
        O.el("summary", {}, t("datasets.files"), " ", O.el("span", { className: "file-count" })),
        O.el("p", { className: "message files-message", role: "status" }),
        O.el("div", { className: "scroll" },
          O.el("table", {},
            O.el("thead", {}, O.el("tr", {},
              O.el("th", { scope: "col" }, t("datasets.fileName")),
              O.el("th", { scope: "col" }, t("datasets.fileSize")))),
            O.el("tbody")))),
      deleteForm(name));
    queueFiles(card, name, mine);
    return card;
  }

  async function loadDatasets() {
    const mine = ++generation;
    const list = $("datasets-list");
    let entries;
    try {
      entries = await O.api.get("/api/datasets");
    } catch (e) {
      O.say($("datasets-message"), e.message, "bad");
      return;
    }
    if (mine !== generation) return;
    list.replaceChildren();
    if (!Array.isArray(entries) || entries.length === 0) {
      list.append(O.el("p", {}, t("datasets.none")));
      return;
    }
    for (const entry of entries) list.append(datasetCard(entry, mine));
  }

  O.pages.datasets = {
    show() {
      O.say($("datasets-message"), "");
      loadDatasets();
    },
    hide() {
      generation += 1;
    },
  };

  document.addEventListener("DOMContentLoaded", () => {
    O.applyText(document);
    // The sticky bar's height (two rows on a phone) is the scroll padding, so
    // a control reached by keyboard never hides under it.
    const bar = document.querySelector(".bar");
    const pad = () => document.documentElement.style.setProperty("--bar-height", bar.offsetHeight + "px");
    pad();
    if (window.ResizeObserver) new ResizeObserver(pad).observe(bar);
    $("logout").addEventListener("click", () => O.logout());
    $("datasets-reload").addEventListener("click", () => {
      O.say($("datasets-message"), "");
      loadDatasets();
    });
    window.addEventListener("hashchange", route);
    route(null);
  });
})(window.Orvex);
