// Talks to the server for every page: JSON requests with the control header
// the server demands on every POST, the sign-out path, and the few DOM
// helpers that keep device and disk text out of the HTML parser.
"use strict";
window.Orvex = window.Orvex || {};

(function (O) {
  // A refusal or failure of one request: the HTTP status (0 when the server
  // could not be reached) and the server's own text.
  class ApiError extends Error {
    constructor(status, message, body) {
      super(message);
      this.status = status;
      this.body = body;
    }
  }

  // A read that has had no answer after this long counts as a lost
  // connection (a device out of Wi-Fi range answers nothing at all). Reads
  // that run a device worker may take the server's own bounds (up to 15 s
  // behind another query, then the worker's time); the quick reads of the
  // status and the GNSS feed pass a shorter time. Writes wait for their own
  // outcome, which the server bounds.
  const READ_TIMEOUT_MS = 30000;
  O.QUICK_READ_MS = 8000;

  async function request(method, path, body, timeoutMs) {
    const init = { method, credentials: "same-origin", cache: "no-store", headers: {} };
    if (method === "POST") {
      init.headers["Content-Type"] = "application/json";
      init.headers["X-Orvex-Control"] = "1";
      init.body = JSON.stringify(body === undefined ? {} : body);
    } else if (typeof AbortSignal !== "undefined" && AbortSignal.timeout) {
      init.signal = AbortSignal.timeout(timeoutMs || READ_TIMEOUT_MS);
    }
    let reply;
    let text;
    try {
      reply = await fetch(path, init);
      text = await reply.text();
    } catch (e) {
      connection(false);
      throw new ApiError(0, O.t("error.network"), null);
    }
    connection(true);
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch (e) {
        data = null;
      }
    }
    if (reply.status === 401) {
      O.signedOut("ended");
      throw new ApiError(401, O.t("error.signedOut"), data);
    }
    if (!reply.ok) {
      const message = data && typeof data.error === "string" ? data.error : O.t("error.status", reply.status);
      throw new ApiError(reply.status, message, data);
    }
    return data;
  }

  // ---- the connection to the device ------------------------------------
  // While no request gets through, the page says so once (an alert) and
  // every card turns grey: what they show is only the last value read.
  let lostAt = null;
  function connection(ok) {
    const banner = document.getElementById("connection");
    if (ok) {
      if (lostAt === null) return;
      lostAt = null;
      delete document.body.dataset.connection;
      if (banner) banner.hidden = true;
      return;
    }
    if (lostAt !== null) return;
    lostAt = Date.now();
    if (document.body) document.body.dataset.connection = "lost";
    if (banner) {
      banner.textContent = O.t("connection.lost", O.utc(lostAt));
      banner.hidden = false;
    }
  }
  O.connectionLost = () => lostAt !== null;

  O.ApiError = ApiError;
  O.api = {
    get: (path, timeoutMs) => request("GET", path, undefined, timeoutMs),
    post: (path, body) => request("POST", path, body),
  };

  // Where the user was, kept for the sign-in page and the way back: the
  // page, why the session ended, and the values typed into its forms
  // (never a password, never a confirmation).
  const RETURN_KEY = "orvex.return";
  let leaving = false;
  O.signedOut = function (reason) {
    if (leaving) return;
    leaving = true;
    if (reason) {
      try {
        window.sessionStorage.setItem(RETURN_KEY, JSON.stringify({ hash: window.location.hash, reason, forms: formState() }));
      } catch (e) {
        // Without storage the user signs in again on the status page.
      }
    }
    window.location.assign("/login");
  };

  function formKey(form) {
    return form.id || (form.dataset.section ? form.dataset.section + "/" + form.dataset.action : "");
  }

  function formState() {
    const forms = {};
    const page = document.querySelector("main > .page:not([hidden])");
    if (!page) return forms;
    for (const form of page.querySelectorAll("form")) {
      const key = formKey(form);
      if (!key) continue;
      const values = {};
      for (const field of form.querySelectorAll("input[name], select[name]")) {
        if (field.type === "password" || field.name.startsWith("confirm")) continue;
        values[field.name] = field.type === "checkbox" ? field.checked : field.value;
      }
      forms[key] = values;
    }
    return forms;
  }

  // Puts back the values the user had typed before the session ended;
  // called by a page once it has filled its forms from the device.
  O.restoreForms = function () {
    let saved;
    try {
      saved = JSON.parse(window.sessionStorage.getItem(RETURN_KEY) || "null");
    } catch (e) {
      saved = null;
    }
    if (!saved || !saved.forms) return;
    window.sessionStorage.removeItem(RETURN_KEY);
    for (const form of document.querySelectorAll("form")) {
      const values = saved.forms[formKey(form)];
      if (!values) continue;
      for (const [name, value] of Object.entries(values)) {
        const field = form.querySelector('[name="' + name + '"]');
        if (!field) continue;
        if (field.type === "checkbox") field.checked = value === true;
        else field.value = String(value);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      }
    }
  };

  O.logout = async function () {
    try {
      window.sessionStorage.removeItem(RETURN_KEY);
      await O.api.post("/api/logout", {});
    } catch (e) {
      // Signed out or not, the sign-in page is where the user goes next.
    }
    leaving = true;
    window.location.assign("/login");
  };

  // An element with attributes and children; strings become text nodes, so
  // nothing passed here is ever parsed as HTML.
  O.el = function (tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (value === false || value === null || value === undefined) continue;
      if (name === "text") node.textContent = String(value);
      else if (name === "className") node.className = value;
      else if (name.startsWith("on") && typeof value === "function") node.addEventListener(name.slice(2), value);
      else node.setAttribute(name, value === true ? "" : String(value));
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  };

  // Replaces a definition list's rows: [label text, value text or node, state].
  // The state ("good", "warn", "bad") colours the value.
  O.rows = function (list, rows) {
    list.replaceChildren();
    for (const [label, value, state] of rows) {
      list.append(O.el("dt", { text: label }));
      const dd = O.el("dd", state ? { className: "state-" + state, "data-state": state } : {});
      const empty = value === null || value === undefined || value === "";
      dd.append(value instanceof Node ? value : document.createTextNode(empty ? O.t("value.none") : String(value)));
      list.append(dd);
    }
  };

  O.bytes = function (n) {
    if (typeof n !== "number" || !isFinite(n)) return O.t("value.none");
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let i = 0;
    let v = n;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i += 1;
    }
    return (i === 0 ? String(v) : v.toFixed(v < 10 ? 2 : 1)) + " " + units[i];
  };

  O.yesNo = (v) => (v === true ? O.t("value.yes") : v === false ? O.t("value.no") : O.t("value.none"));

  // A message line: text, and a state class for its colour.
  // Writing the same text again would make a screen reader announce it
  // again, so an unchanged message is left alone.
  O.say = function (node, text, state) {
    const className = "message" + (state ? " state-" + state : "");
    if (node.textContent === (text || "") && node.className === className) return;
    node.textContent = text || "";
    node.className = className;
  };

  // A page that reads `work` every `ms` while it is shown: its show and hide.
  O.polled = function (ms, work) {
    let stop = null;
    return {
      show() {
        stop = O.every(ms, work);
      },
      hide() {
        if (stop) stop();
        stop = null;
      },
    };
  };

  // Runs `work` every `ms` while the page is visible, one run at a time (the
  // next starts only after the previous one ended), and returns a stop
  // function. A background tab polls nothing; it reads again at once when
  // it is shown.
  O.every = function (ms, work) {
    let timer = null;
    let stopped = false;
    let running = false;
    async function tick() {
      timer = null;
      if (stopped || document.hidden) return;
      running = true;
      try {
        await work();
      } catch (e) {
        // Each page shows its own failures; the loop goes on.
      }
      running = false;
      if (!stopped && !document.hidden) timer = window.setTimeout(tick, ms);
    }
    function visible() {
      if (!stopped && !document.hidden && timer === null && !running) tick();
    }
    document.addEventListener("visibilitychange", visible);
    tick();
    return function stop() {
      stopped = true;
      document.removeEventListener("visibilitychange", visible);
      if (timer !== null) window.clearTimeout(timer);
    };
  };

  // ---- times and ages ----------------------------------------------------

  // The one format of every time the pages show: UTC, as the device's own.
  O.utc = function (ms) {
    const d = new Date(ms);
    if (isNaN(d.getTime())) return O.t("value.none");
    return d.toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC");
  };

  O.age = function (seconds) {
    if (typeof seconds !== "number" || !isFinite(seconds) || seconds < 0) return O.t("value.none");
    if (seconds < 1) return O.t("age.now");
    if (seconds < 120) return O.t("age.seconds", Math.floor(seconds));
    if (seconds < 7200) return O.t("age.minutes", Math.floor(seconds / 60));
    return O.t("age.hours", Math.floor(seconds / 3600));
  };

  // A box whose values were read at `readAt` (ms, this browser's clock) from
  // something refreshed every `refreshMs`: its ".age" element shows how old
  // they are, and the box is marked stale (grey) once they are older than a
  // refresh and the time a read may take.
  O.stamp = function (node, readAt, refreshMs) {
    if (!node) return;
    node.dataset.readAt = String(readAt);
    node.dataset.staleAfter = String(refreshMs + 3000);
    freshen(node, Date.now());
  };

  function freshen(node, now) {
    const readAt = Number(node.dataset.readAt);
    const age = (now - readAt) / 1000;
    const stale = now - readAt > Number(node.dataset.staleAfter);
    const label = node.querySelector(":scope .age");
    if (label) {
      const text = stale ? O.t("age.stale", O.age(age)) : O.t("age.read", O.age(age));
      if (label.textContent !== text) label.textContent = text;
    }
    node.classList.toggle("stale", stale);
  }

  window.setInterval(() => {
    if (document.hidden) return;
    const now = Date.now();
    for (const node of document.querySelectorAll("[data-read-at]")) freshen(node, now);
  }, 1000);
})(window.Orvex);
