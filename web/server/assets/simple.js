// The simple view: one large start and stop, and on a R7I recording, with
// what runs, the recording timer and the space left in large type. It uses
// the server's simplified routes, which apply the product's fixed choices
// (a R7I at its 500 ms period without LiDAR; a V6N2 with its defaults).
"use strict";

(function (O) {
  const t = (...a) => O.t(...a);
  const $ = (id) => document.getElementById(id);
  const REFRESH_MS = 1000;
  const rate = new O.RateTracker();
  let status = null;

  function fill(s, now) {
    status = s;
    const c = O.captureState(s);
    const allowed = s.simple_view_allowed === true;
    const panel = $("simple-panel");
    panel.dataset.capture = c.state;
    panel.dataset.running = String(c.running);
    panel.dataset.recording = c.recordingState;
    const [words, state] = O.captureWords(s);
    const [rwords, rstate] = O.recordingWords(s);
    const line = $("simple-state");
    const lineState = c.failed || rstate === "bad" ? "bad" : c.recording ? "recording" : state;
    const headline = c.recording ? t("simple.recording", rwords) : words;
    const failure = s.product_ready === false ? O.words(s.product_error) : s.error ? O.words(s.error) : s.recording_error ? O.words(s.recording_error) : "";
    // A live region: rewritten only when what it says changed.
    const key = lineState + "|" + headline + "|" + failure;
    if (line.dataset.key !== key) {
      line.dataset.key = key;
      line.dataset.state = lineState;
      line.replaceChildren(...[O.el("span", { className: "badge" }, headline), failure ? O.el("span", { className: "detail" }, failure) : null].filter(Boolean));
    }

    // An accepted action's words stand until the state they reported has
    // passed; a refusal stands until the next action.
    for (const [id, current] of [["simple-capture-message", c.state], ["simple-record-message", c.recordingState]]) {
      const node = $(id);
      if (node.dataset.outcome !== undefined && node.dataset.outcome !== current) {
        delete node.dataset.outcome;
        O.say(node, "");
      }
    }

    const seconds = O.recordingSeconds(s);
    const timer = O.clock(seconds ?? 0);
    if ($("simple-timer").textContent !== timer) $("simple-timer").textContent = timer;
    $("simple-timer").dataset.seconds = String(seconds ?? 0);
    // Without recording here the timer would only ever read 0:00.
    $("simple-timer").parentElement.hidden = !(s.simple_recording_allowed === true || c.recording);
    const [space, spaceState] = O.spaceWords(s, rate.update(s, now));
    const facts = [[t("record.space"), space, spaceState]];
    if (s.dataset) facts.push([t("record.dataset"), s.dataset]);
    if (s.product_ready) facts.push([t("capture.product"), s.product]);
    O.rows($("simple-facts"), facts);
    O.stamp(panel, now, REFRESH_MS);

    $("simple-capture").hidden = !allowed;
    $("simple-record").hidden = !(allowed && s.simple_recording_allowed === true);
    let note = "";
    if (!s.product_ready) note = t("simple.notReady");
    else if (!allowed) note = t("simple.unavailable", s.product);
    else if (s.simple_recording_allowed !== true) note = t("simple.recordOnCapture");
    $("simple-note").textContent = note;
  }

  async function refresh() {
    let s;
    try {
      s = await O.api.get("/api/status", O.QUICK_READ_MS);
    } catch (e) {
      if (e.status !== 0) O.say($("simple-message"), t("status.unreachable", O.words(e.message)), "bad");
      return;
    }
    O.say($("simple-message"), "");
    fill(s, Date.now());
  }

  // One action; its refusal stays beside the buttons that were pressed.
  async function act(group, message, path, body, words) {
    delete $(message).dataset.outcome;
    const buttons = $(group).querySelectorAll("button");
    for (const b of buttons) b.disabled = true;
    O.say($(message), t("form.sending"));
    try {
      const reply = await O.api.post(path, body);
      if (reply && reply.state) {
        fill(reply, Date.now());
        const [text, state] = words(reply);
        O.say($(message), t("capture.accepted", text), state);
        const c = O.captureState(reply);
        $(message).dataset.outcome = group === "simple-record" ? c.recordingState : c.state;
      } else {
        O.say($(message), t("capture.sent"), "good");
      }
    } catch (e) {
      O.say($(message), O.words(e.message), "bad");
    } finally {
      for (const b of buttons) b.disabled = false;
    }
    refresh();
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("simple-start").addEventListener("click", () => {
      // A R7I takes only its period here; a V6N2 runs with its defaults.
      const body = status && status.product === "R7I" ? { period_ms: 500 } : {};
      act("simple-capture", "simple-capture-message", "/api/simple/start", body, O.captureWords);
    });
    $("simple-stop").addEventListener("click", () =>
      act("simple-capture", "simple-capture-message", "/api/simple/stop", {}, O.captureWords));
    $("simple-record-start").addEventListener("click", () =>
      act("simple-record", "simple-record-message", "/api/simple/record/start", {}, O.recordingWords));
    $("simple-record-stop").addEventListener("click", () =>
      act("simple-record", "simple-record-message", "/api/simple/record/stop", {}, O.recordingWords));
  });

  O.pages = O.pages || {};
  O.pages.simple = O.polled(REFRESH_MS, refresh);
})(window.Orvex);
