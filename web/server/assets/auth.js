// Sign-in page: posts the credentials as JSON with the control header the
// server requires on every POST, then opens the application.
"use strict";

function showMessage(text) {
  document.getElementById("message").textContent = text;
}

async function signIn(event) {
  event.preventDefault();
  const form = event.target;
  const reply = await fetch("/api/login", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Orvex-Control": "1" },
    body: JSON.stringify({ username: form.username.value, password: form.password.value }),
  });
  if (reply.ok) {
    window.location.assign("/");
    return;
  }
  const body = await reply.json().catch(() => ({}));
  const wait = body.retry_after ? " (try again in " + body.retry_after + " s)" : "";
  showMessage((body.error || "Sign-in failed") + wait);
}

document.getElementById("login").addEventListener("submit", signIn);
