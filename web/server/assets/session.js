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

  async function request(method, path, body) {
    const init = { method, credentials: "same-origin", cache: "no-store", headers: {} };
    if (method === "POST") {
      init.headers["Content-Type"] = "application/json";
      init.headers["X-Orvex-Control"] = "1";
      init.body = JSON.stringify(body === undefined ? {} : body);
    }
    let reply;
    try {
      reply = await fetch(path, init);
    } catch (e) {
      throw new ApiError(0, O.t("error.network"), null);
    }
    const text = await reply.text();
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch (e) {
        data = null;
      }
    }
    if (reply.status === 401) {
      O.signedOut();
      throw new ApiError(401, O.t("error.signedOut"), data);
    }
    if (!reply.ok) {
      const message = data && typeof data.error === "string" ? data.error : O.t("error.status", reply.status);
      throw new ApiError(reply.status, message, data);
    }
    return data;
  }

  O.ApiError = ApiError;
  O.api = {
    get: (path) => request("GET", path),
    post: (path, body) => request("POST", path, body),
  };

  let leaving = false;
  O.signedOut = function () {
    if (leaving) return;
    leaving = true;
    window.location.assign("/login");
  };

  O.logout = async function () {
    try {
      await O.api.post("/api/logout", {});
    } catch (e) {
      // Signed out or not, the sign-in page is where the user goes next.
    }
    O.signedOut();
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
  O.say = function (node, text, state) {
    node.textContent = text || "";
    node.className = "message" + (state ? " state-" + state : "");
  };

  // Runs `work` every `ms` while `active()` holds, one run at a time (the next
  // starts only after the previous one ended), and returns a stop function.
  O.every = function (ms, work) {
    let timer = null;
    let stopped = false;
    async function tick() {
      timer = null;
      try {
        await work();
      } catch (e) {
        // Each page shows its own failures; the loop goes on.
      }
      if (!stopped) timer = window.setTimeout(tick, ms);
    }
    tick();
    return function stop() {
      stopped = true;
      if (timer !== null) window.clearTimeout(timer);
    };
  };
})(window.Orvex);
