// Sign-in page: posts the credentials as JSON with the control header the
// server requires on every POST. After a refused sign-in the server holds
// every attempt back for a while; the page counts those seconds down and
// keeps the button off until they have passed.
"use strict";

(function (O) {
  const t = (...a) => O.t(...a);
  const $ = (id) => document.getElementById(id);
  let timer = null;
  let reason = "";

  function say(node, text, state) {
    node.textContent = text || "";
    node.className = "message" + (state ? " state-" + state : "");
  }

  // The live message says once that sign-in is paused and once that it is
  // open again; the seconds count down beside the button, outside it, so a
  // screen reader is not told every second.
  function countdown(seconds) {
    if (timer !== null) window.clearInterval(timer);
    timer = null;
    let left = Math.max(0, Math.ceil(Number(seconds) || 0));
    const button = $("login-submit");
    const message = $("message");
    const counter = $("cooldown-left");
    function tick() {
      if (left <= 0) {
        window.clearInterval(timer);
        timer = null;
        button.disabled = false;
        message.dataset.cooldown = "0";
        counter.textContent = "";
        say(message, reason ? t("login.tryAgain", reason) : "", reason ? "bad" : null);
        return;
      }
      button.disabled = true;
      message.dataset.cooldown = String(left);
      counter.textContent = t("login.secondsLeft", left);
      left -= 1;
    }
    say(message, t("login.cooldown", reason || t("login.cooldownActive"), left), "bad");
    tick();
    if (button.disabled) timer = window.setInterval(tick, 1000);
  }

  async function signIn(event) {
    event.preventDefault();
    const form = event.target;
    const button = $("login-submit");
    button.disabled = true;
    let reply;
    try {
      reply = await fetch("/api/login", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json", "X-Orvex-Control": "1" },
        body: JSON.stringify({ username: form.username.value, password: form.password.value }),
      });
    } catch (e) {
      button.disabled = false;
      say($("message"), t("error.network"), "bad");
      return;
    }
    form.password.value = "";
    if (reply.ok) {
      // Back to the page the user was on; the application puts their form
      // values back from the same note, whose reason has now been told.
      if (returnTo) {
        try {
          window.sessionStorage.setItem("orvex.return", JSON.stringify({ hash: returnTo.hash, forms: returnTo.forms }));
        } catch (e) {
          // The values are lost; the page itself is not.
        }
      }
      window.location.assign("/" + (returnTo && /^#[a-z]+$/.test(returnTo.hash || "") ? returnTo.hash : ""));
      return;
    }
    const body = await reply.json().catch(() => ({}));
    reason = typeof body.error === "string" ? body.error : t("error.status", reply.status);
    if (body.retry_after) {
      countdown(body.retry_after);
    } else {
      button.disabled = false;
      say($("message"), reason, "bad");
    }
  }

  async function checkCooldown() {
    try {
      const reply = await fetch("/api/login-status", { credentials: "same-origin", cache: "no-store" });
      const body = await reply.json();
      if (body.retry_after > 0) countdown(body.retry_after);
    } catch (e) {
      // The form works without it; the server refuses during a cooldown anyway.
    }
  }

  // Why the last session ended and where it was, as the application noted
  // it when the server refused the session.
  let returnTo = null;
  try {
    returnTo = JSON.parse(window.sessionStorage.getItem("orvex.return") || "null");
  } catch (e) {
    returnTo = null;
  }

  O.applyText(document);
  if (returnTo && returnTo.reason) {
    const hash = /^#[a-z]+$/.test(returnTo.hash || "") ? returnTo.hash.slice(1) : "status";
    const page = O.t("page." + hash) === "page." + hash ? O.t("page.status") : O.t("page." + hash);
    $("ended").textContent = t("login.ended", page);
    $("ended").hidden = false;
  }
  $("login").addEventListener("submit", signIn);
  $("password").focus();
  checkCooldown();
})(window.Orvex);
