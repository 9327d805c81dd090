// The browser front end in Debian's chromium, driven by playwright-core,
// against the real web server, its workers and the agent on the simulated
// rig, which the launcher (browser_test.cpp) has started. Steering lines for
// the rig go to the launcher on standard output ("STEER <line>"), which
// answers "OK" on standard input. Progress goes to standard error.
//
// A part whose server route this build does not have yet (GET answers 404
// {"error":"Not found"}) is not run; the script then ends with status 77 and
// names the parts, and the launcher reports the test as skipped, not passed.
//
// Environment: ORVEX_URL (the server's address), ORVEX_PASSWORD,
// ORVEX_SCREENSHOTS (a directory), ORVEX_DATASETS (JSON: the datasets the
// launcher created, with their files' contents), ORVEX_CHROMIUM, and
// ORVEX_PRODUCT: "V6N2" runs every page; "R7I" or "T3X9" (a rig of that
// product) runs the capture, simple view and timing pages of the native
// capture.
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import path from "node:path";

const base = process.env.ORVEX_URL;
const password = process.env.ORVEX_PASSWORD;
const shots = process.env.ORVEX_SCREENSHOTS;
const datasets = JSON.parse(process.env.ORVEX_DATASETS);
const product = process.env.ORVEX_PRODUCT || "V6N2";
const phone = { width: 390, height: 844 };
const desktop = { width: 1280, height: 900 };

const log = (...a) => process.stderr.write(a.join(" ") + "\n");

const answers = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function launcher(line) {
  process.stdout.write(line + "\n");
  const { value } = await answers.next();
  if (value !== "OK") throw new Error("the launcher refused " + line + ": " + value);
}
const steer = (line) => launcher("STEER " + line);
// Stops or continues the web server or its GNSS worker (SIGSTOP, SIGCONT).
const signal = (what, who) => launcher("SIGNAL " + what + " " + who);

// Console errors, uncaught exceptions and policy violations, by step. The
// browser notes every refused request on its console; the steps that provoke
// a refusal on purpose may see that one HTTP status. Nothing else is allowed
// anywhere.
const problems = [];
const notRunnable = [];
const missing = new Set();
let step = "start";
// Hides or shows the page as a background tab would be (set once a page exists).
let hide = null;
const refusals = { login: [401], "#settings": [400, 409], "settings: refusals": [400, 409], "session end": [401],
  "capture: refusals": [400, 409], "native: refusals": [400], "native: start": [503], "native: exposure": [400, 409],
  "native: simple view": [403], logout: [401] };
// Signing out ends the session under a page that polls: its next read is
// refused (401) on the way to the sign-in page.
// A native camera's picture is fetched by the token of its newest frame; the
// next frame may overtake it (409), or a camera may have no fresh picture for
// a moment (503). The page keeps the last picture with its age.
const previewRace = /\/api\/preview\/camera\/[0-3]\.(bmp|jpg)$/;
// A dataset's file listing is refused (409) while a device call or a save is
// in progress; the datasets page asks again a few times before it shows it.
const filesRace = /^\/api\/datasets\/[^/]+\/files$/;
// The status page's occasional LiDAR read is a device call: refused (409)
// while another one is out, it keeps the last answer, which shows its age.
const lidarRace = /^\/api\/settings\/lidar$/;
// Steps in which the device is out of reach on purpose: the browser notes
// the reads it gave up on.
const unreachable = new Set(["device unreachable"]);

function expect(condition, text) {
  if (!condition) throw new Error(step + ": " + text);
}

async function until(what, fn, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(step + ": timed out waiting for " + what + " (last: " + last + ")");
}

async function shoot(page, name) {
  for (const [size, viewport] of [["desktop", desktop], ["phone", phone]]) {
    await page.setViewportSize(viewport);
    // The sticky bar is drawn where the page was scrolled to; at the top it
    // covers nothing in the full-page picture.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(shots, name + "-" + size + ".png"), fullPage: true });
  }
  await page.setViewportSize(desktop);
}

// The server runs one device call at a time and refuses another at once
// (409), so a page opened while the last page's read is still out would see
// that refusal; a user who switches pages that fast sees it too and reads the
// page again. The script lets the last page's reads finish first.
const inflight = new Set();

async function open(page, hash, ready) {
  await until("the last page's reads to finish before " + hash, async () => inflight.size === 0, 60000);
  step = hash;
  await page.goto(base + "/" + hash);
  await page.waitForSelector("#page-" + hash.slice(1) + ":not([hidden])");
  if (ready) await until(hash + " content", ready);
}


// ---- a R7I or T3X9 rig: the native capture's pages ---------------------------
async function nativeParts(page) {
  const lower = product.toLowerCase();
  const period = product === "R7I" ? "500" : "1000";
  const run = page.locator("#capture-run");
  const startForm = page.locator("#capture-start");
  const captureState = () => run.getAttribute("data-capture");
  const running = async () => (await page.getAttribute("#capture-start", "data-running")) === "true";
  await open(page, "#capture", async () => (await page.textContent("#capture-facts")).includes(product) &&
    (await captureState()) === "idle");
  expect(await page.isVisible("#capture-period"), "the start form asks for the image period");
  expect(!(await page.isVisible("#capture-fps")), "and not for a camera rate");
  expect((await page.inputValue("#capture-period")) === period, "the product's period offered: " + (await page.inputValue("#capture-period")));
  expect((await page.isVisible("#capture-exposure")) === (product === "R7I"), "the live exposure on a R7I only");
  await shoot(page, "capture-" + lower);

  step = "native: refusals";
  await page.fill("#capture-period", "400");
  await page.click("#capture-start-button");
  await until("the period refusal beside its field", async () =>
    (await startForm.locator('.field-error[data-field="period_ms"]').textContent()) === "Out of range: " + period + " to 4000.");
  expect((await captureState()) === "idle", "nothing started");

  // A R7I's exposure is set on the capture page, not with the V6N2's forms.
  if (product === "R7I") {
    await open(page, "#settings", async () => !(await page.textContent("#settings-message")).includes("Reading"));
    const read = await page.textContent("#settings-message");
    if (!read.includes("Cameras:")) {
      expect(await page.isVisible("#camera-native"), "the way to a R7I's exposure: " + read);
      expect(await page.isHidden("#camera-forms"), "without the V6N2's camera forms");
    }
    await shoot(page, "settings-r7i");
  }

  // The simple view: a R7I records from it, a T3X9 has none.
  step = "native: simple view";
  await open(page, "#simple", async () => (await page.textContent("#simple-note")).length > 0 || !(await page.isHidden("#simple-record")));
  if (product === "T3X9") {
    expect(await page.isHidden("#simple-capture"), "no simple start on a T3X9");
    expect((await page.textContent("#simple-note")).includes("not available on T3X9"), "the simple view says why");
    // The server refuses it too, should a stale page ask.
    const r = await page.context().request.post(base + "/api/simple/start", { headers: { "X-Orvex-Control": "1" }, data: {} });
    expect(r.status() === 403, "the simplified start refused on a T3X9: " + r.status());
  } else {
    expect(!(await page.isHidden("#simple-record")), "a R7I records from the simple view");
  }
  await shoot(page, "simple-" + lower);

  await open(page, "#capture", async () => (await captureState()) === "idle");
  step = "native: start";
  await page.fill("#capture-period", period);
  await page.click("#capture-start-button");
  const outcome = await until("the start's outcome", async () => {
    if (/not available in this build/.test(await startForm.locator(":scope > .message").textContent())) return "missing";
    const state = await captureState();
    return state === "capturing" || state === "error" ? state : false;
  }, 120000);
  if (outcome === "missing") {
    // The refusal stands beside the button; the rest needs the capture loop.
    notRunnable.push(product + " capture, previews and exposure (the native capture loop is not in this build)");
    await shoot(page, "capture-" + lower + "-unavailable");
    return;
  }
  expect(outcome === "capturing", "the " + product + " capture runs: " + (await run.textContent()));
  expect((await startForm.locator('.field-error[data-field="period_ms"]').textContent()) === "", "the old refusal cleared");
  step = "native: capturing";
  const frames = async () => Promise.all([0, 1, 2, 3].map((i) => page.getAttribute("#camera-" + i, "data-frame")));
  const first = await until("a picture from every camera", async () => {
    const f = await frames();
    return f.every((v) => v !== null) ? f : false;
  }, 60000);
  await until("every camera's picture changed", async () => {
    const f = await frames();
    return f.every((v, i) => v !== first[i]) ? true : f.join(" ");
  }, 30000);
  await shoot(page, "capture-" + lower + "-live");

  if (product === "R7I") {
    // A live exposure change, confirmed by the device with the next revision.
    step = "native: exposure";
    const form = page.locator("#capture-exposure");
    await until("the exposure control ready", async () => {
      if (!(await page.textContent("#exposure-current")).includes("Ready for a change")) {
        await form.locator('button[value="read"]').click();
        await page.waitForTimeout(1000);
      }
      const text = await page.textContent("#exposure-current");
      return /Ready for a change\s*yes/.test(text) ? true : text;
    }, 30000);
    await form.locator('[name="camera"]').selectOption("all");
    await form.locator('[name="automatic_exposure"]').uncheck();
    await form.locator('[name="manual_rows"]').fill("5000");
    await form.locator('button[value="apply"]').click();
    await until("the rows refusal beside its field", async () =>
      (await form.locator('.field-error[data-field="manual_rows"]').textContent()) === "Out of range: 3 to 4096.");
    await form.locator('[name="manual_rows"]').fill("160");
    await form.locator('button[value="apply"]').click();
    await until("the change confirmed", async () => (await form.locator(":scope > .message").textContent()).includes("Confirmed by the device"), 30000);
    expect((await page.textContent("#exposure-current")).includes("160 rows"), "the device's accepted rows shown");
    await shoot(page, "capture-r7i-exposure");
  }

  // The capture page's reads (pictures, IMU, cloud) keep going while a
  // native capture runs and involve no device worker: the next pages open
  // without waiting for them to end.
  const openNow = async (hash, ready) => {
    step = hash;
    await page.goto(base + "/" + hash);
    await page.waitForSelector("#page-" + hash.slice(1) + ":not([hidden])");
    await until(hash + " content", ready);
  };
  step = "native: timing";
  await openNow("#timing", async () => /\d/.test(await page.textContent('#timing-table tr[data-camera="1"] td:nth-of-type(5)')));
  expect((await page.textContent("#timing-run")).includes(product === "R7I" ? "its own trigger time" : "not a synchronised set"),
    "the profile's timing in words");
  await shoot(page, "timing-" + lower);

  step = "native: stop";
  await openNow("#capture", async () => (await captureState()) === "capturing");
  step = "native: stop";
  await page.click("#capture-stop-button");
  await until("the capture stopped", async () => (await captureState()) === "idle" && !(await running()) ? true : await captureState(), 60000);
}

const browser = await chromium.launch({
  executablePath: process.env.ORVEX_CHROMIUM,
  headless: true,
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--no-first-run"],
});
let failed = false;
try {
  const context = await browser.newContext({ acceptDownloads: true, viewport: desktop });
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error("policy violation: " + e.violatedDirective + " " + e.blockedURI);
    });
  });
  const page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const text = m.text();
    const at = m.location().url ? new URL(m.location().url).pathname : "";
    const status = /status of (\d{3})/.exec(text);
    if (status && (refusals[step] || []).includes(Number(status[1]))) return;
    if (status && ["409", "503"].includes(status[1]) && previewRace.test(at)) return;
    if (status && status[1] === "409" && filesRace.test(at)) return;
    if (status && status[1] === "409" && lidarRace.test(at)) return;
    if (unreachable.has(step) && /net::ERR_|Failed to fetch|signal timed out|TimeoutError/i.test(text)) return;
    // A refusal of a route this build lacks is left out once the probe has
    // named the route (at the end).
    problems.push({ at, text: step + ": console error: " + text });
  });
  page.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/api/")) inflight.add(r);
  });
  page.on("requestfinished", (r) => inflight.delete(r));
  page.on("requestfailed", (r) => inflight.delete(r));
  page.on("response", (r) => {
    if (r.status() >= 400) log("  " + step + ": HTTP " + r.status() + " " + r.request().method() + " " + new URL(r.url()).pathname);
  });
  page.on("pageerror", (e) => problems.push({ at: "", text: step + ": uncaught: " + e.message }));

  // Which of the routes the pages use this build has.
  async function probe() {
    for (const route of ["/api/time", "/api/device-info", "/api/settings/camera", "/api/cors", "/api/gnss", "/api/datasets",
      "/api/preview"]) {
      const r = await context.request.get(base + route);
      if (r.status() === 404 && (await r.text()) === '{"error":"Not found"}') missing.add(route);
    }
    // POST routes: a path the server lacks is refused as an unknown
    // endpoint; with nothing running the others change nothing.
    for (const route of ["/api/record/stop", "/api/simple/stop"]) {
      const r = await context.request.post(base + route, { headers: { "X-Orvex-Control": "1" }, data: {} });
      if (r.status() === 404 && (await r.text()) === '{"error":"Unknown control endpoint"}') missing.add(route);
    }
    if (missing.size) log("routes not in this build: " + [...missing].join(" "));
  }
  const runnable = (route, part) => {
    if (!missing.has(route)) return true;
    notRunnable.push(part + " (needs " + route + ")");
    return false;
  };

  // ---- sign in: a wrong password shows the cooldown -----------------------
  step = "login";
  await page.goto(base + "/");
  expect(new URL(page.url()).pathname === "/login", "the application without a session goes to /login");
  await shoot(page, "login");
  await page.fill("#password", "not the password");
  await page.click("#login-submit");
  const cooldown = await until("the cooldown", async () => {
    const n = Number(await page.getAttribute("#message", "data-cooldown"));
    return n > 0 ? n : 0;
  });
  expect(cooldown >= 1 && cooldown <= 10, "cooldown seconds shown: " + cooldown);
  expect((await page.textContent("#message")).includes("Invalid username or password"), "the server's refusal shown");
  expect(await page.isDisabled("#login-submit"), "sign-in held back during the cooldown");
  if (cooldown >= 4) {
    // The seconds count down outside the live message.
    const changes = await page.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const observer = new MutationObserver((list) => { n += list.length; });
      observer.observe(document.getElementById("message"), { childList: true, characterData: true, subtree: true });
      setTimeout(() => { observer.disconnect(); resolve(n); }, 2200);
    }));
    expect(changes === 0, "the live message changed " + changes + " times during the countdown");
  }
  await shoot(page, "login-cooldown");
  // A reload asks the server for the cooldown that is left.
  await page.reload();
  await until("the cooldown after a reload", async () => Number(await page.getAttribute("#message", "data-cooldown")) > 0);
  await until("the end of the cooldown", async () => !(await page.isDisabled("#login-submit")), 15000);
  await page.fill("#password", password);
  await page.click("#login-submit");
  await page.waitForURL(base + "/");
  await probe();

  // A rig of a native product: its own parts, then sign-out.
  parts: {
  if (product !== "V6N2") {
    await nativeParts(page);
    break parts;
  }

  // ---- status: the tiles say what runs and what is wrong ------------------
  await open(page, "#status", async () => (await page.textContent("#status-device")).includes("V6N2"));
  const tiles = ["board", "time", "gnss", "lidar", "storage", "capture"];
  const tileState = (name) => page.getAttribute('#status-tiles [data-tile="' + name + '"]', "data-state");
  await until("every tile with a state and an age", async () => {
    for (const name of tiles) {
      if (!(await tileState(name))) return false;
      if (!/Read|Out of date/.test(await page.textContent('#status-tiles [data-tile="' + name + '"] .age'))) return false;
    }
    return true;
  });
  // A read that came late shows its tile as out of date until the next one
  // lands; on a loaded machine the first reads can be late.
  const turnsGood = (name) => until(name + " tile green", async () => (await tileState(name)) === "good").catch(() => false);
  expect(await turnsGood("board"), "Sensor Board tile green");
  expect(await turnsGood("capture"), "capture tile green while idle and ready");
  expect((await page.textContent('[data-tile="capture"] .tile-value')).includes("Idle"), "capture tile says idle");
  expect((await page.textContent('[data-tile="storage"] .tile-value')).includes("for recording"), "storage tile names the space for recording");
  // Nothing in a live region changes while the values merely refresh.
  const announced = await page.evaluate(() => new Promise((resolve) => {
    let changes = 0;
    const observer = new MutationObserver((list) => { changes += list.length; });
    for (const node of document.querySelectorAll('#page-status [role="status"], #page-status [aria-live], #page-status [role="alert"]')) {
      observer.observe(node, { childList: true, characterData: true, subtree: true });
    }
    setTimeout(() => { observer.disconnect(); resolve(changes); }, 4500);
  }));
  expect(announced === 0, "live regions re-announced while refreshing: " + announced);
  await shoot(page, "status");
  // A background tab polls nothing, and reads at once when shown again.
  step = "background tab";
  hide = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, "hidden", { value: h, configurable: true });
    Object.defineProperty(document, "visibilityState", { value: h ? "hidden" : "visible", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
  await hide(true);
  await until("the reads in flight to end", async () => inflight.size === 0);
  let polled = 0;
  const count = (r) => { if (new URL(r.url()).pathname.startsWith("/api/")) polled += 1; };
  page.on("request", count);
  await page.waitForTimeout(5000);
  expect(polled === 0, "a hidden page polled " + polled + " times");
  await hide(false);
  await until("polling again when shown", async () => polled > 0, 5000);
  page.off("request", count);
  step = "#status";
  await page.setViewportSize(phone);
  const captureBox = await page.locator('[data-tile="capture"]').boundingBox();
  const boardBox = await page.locator('[data-tile="board"]').boundingBox();
  expect(captureBox.y <= boardBox.y, "the capture tile leads at phone width");
  // The sticky bar (two rows on a phone) never hides the focused control.
  await until("scroll padding under the bar", async () => {
    const padding = await page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).scrollPaddingTop));
    const bar = await page.locator("header.bar").boundingBox();
    return padding >= bar.height ? true : "padding " + padding + ", bar " + bar.height;
  }, 5000);
  await page.setViewportSize(desktop);

  // ---- device information -------------------------------------------------
  if (runnable("/api/device-info", "device information")) {
    await open(page, "#device", async () => (await page.textContent("#device-cards")).includes("Serial"));
    await shoot(page, "device");
    // The Sensor Board's time source by its name, its number beside it.
    const cards = await page.textContent("#device-cards");
    expect(/Time-sync source(Sensor Board internal clock \(0\)|host time via the Sensor Board \(1\)|external GNSS \(2\))/.test(cards),
      "time-sync source named: " + cards);
  }

  // ---- settings: a change, and a refusal beside its field ----------------
  if (runnable("/api/settings/camera", "settings: a change and a refusal")) {
    await open(page, "#settings", async () => (await page.textContent("#settings-message")).length > 0 &&
      !(await page.textContent("#settings-message")).includes("Reading"));
    await shoot(page, "settings");
    // The time-sync port's modes by number, the RTK mode by its name.
    expect((await page.textContent('#timesync-mode option[value="2"]')) === "Mode 2 (RTK mode)", "RTK mode named");
    await until("the time-sync port read", async () => /Mode (0|1|2 \(RTK mode\))/.test(await page.textContent("#timesync-current")));
    const target = page.locator('form[data-action="target"]');
    await target.locator('[name="target_brightness"]').fill("300");
    await target.locator('button[type="submit"]').click();
    const refusal = target.locator('.field-error[data-field="target_brightness"]');
    await until("the refusal beside the field", async () => (await refusal.textContent()) === "Out of range: 1 to 255.");
    expect((await target.locator('[name="target_brightness"]').getAttribute("aria-invalid")) === "true", "field marked invalid");
    await shoot(page, "settings-refusal");
    await target.locator('[name="target_brightness"]').fill("40");
    await target.locator('button[type="submit"]').click();
    await until("the change confirmed", async () => (await target.locator(".message").textContent()) === "Done.", 40000);
    expect((await refusal.textContent()) === "", "refusal cleared");
    expect((await page.textContent("#camera-current")).includes("40"), "the device's new value shown");

    step = "settings: refusals";
    // Refusals that name no field land beside the field they concern.
    const limits = page.locator('form[data-action="limits"]');
    await limits.locator('[name="min_exposure_us"]').fill("1000");
    await limits.locator('[name="max_exposure_us"]').fill("500");
    await limits.locator('button[type="submit"]').click();
    await until("minimum over maximum beside its field", async () =>
      (await limits.locator('.field-error[data-field="min_exposure_us"]').textContent()).includes("must not exceed the maximum"));
    expect((await limits.locator('[name="max_exposure_us"]').getAttribute("aria-invalid")) === "true", "the maximum marked too");
    expect((await limits.locator(":scope > .message").textContent()).includes("marked field"), "the form points at the field");
    expect(await page.evaluate(() => document.activeElement.name) === "min_exposure_us", "the focus on the field to correct");
    expect((await limits.locator('[data-for="min_exposure_us"]').textContent()).includes("1 ms"), "exposure in ms beside the field");
    // A gain off the 1/32 step, in words.
    const exposure = page.locator('form[data-action="camera"]');
    await exposure.locator('[name="gain_x1024"]').fill("1040");
    expect((await exposure.locator('[data-for="gain_x1024"]').textContent()).includes("dB"), "gain in x and dB beside the field");
    await exposure.locator('button[type="submit"]').click();
    await until("the gain step refusal", async () =>
      (await exposure.locator('.field-error[data-field="gain_x1024"]').textContent()).includes("steps of 32"));
    // Power and speed of the Mid-360S behind end0: each answer belongs to its
    // own request, so a refusal never stands beside the last model's state.
    const power = page.locator("#lidar-power");
    const speed = page.locator("#lidar-speed");
    const message = (form) => form.locator(":scope > .message");
    const outcome = (form, state) => until("the form's outcome " + state, async () =>
      (await message(form).getAttribute("class")).includes("state-" + state), 30000);
    await power.locator('[name="model"]').selectOption("2");
    await power.locator('button[value="power-query"]').click();
    await outcome(power, "good");
    expect((await power.locator("dl.facts").textContent()).includes("awake"), "the Mid-360S reported awake");
    await power.locator('[name="model"]').selectOption("3");
    await power.locator('button[value="power-query"]').click();
    await outcome(power, "bad");
    const powerText = await message(power).textContent();
    expect(!/agent rejected command/.test(powerText), "the device's refusal in words: " + powerText);
    expect((await power.locator("dl.facts").textContent()) === "", "no Mid-360S answer beside the XT32's refusal");
    // A change without its confirmation: the refusal beside the box.
    await power.locator('button[value="standby"]').click();
    await until("the confirmation refusal beside the box", async () =>
      (await power.locator('.field-error[data-field="confirm"]').textContent()).includes("Tick this box"));
    await speed.locator('button[value="speed-query"]').click();
    await outcome(speed, "good");
    expect((await speed.locator("dl.facts").textContent()).includes("Normal"), "the motor speed read");
    await speed.locator('[name="mode"]').selectOption("2");
    await speed.locator('button[value="speed-set"]').click();
    await until("the speed confirmation refusal", async () =>
      (await speed.locator('.field-error[data-field="confirm"]').textContent()).includes("Tick this box"));
    expect((await speed.locator("dl.facts").textContent()) === "", "no old speed beside the refusal");
    await speed.locator('[name="confirm"]').check();
    await speed.locator('button[value="speed-set"]').click();
    await outcome(speed, "good");
    expect((await speed.locator("dl.facts").textContent()).includes("Low"), "the new speed confirmed");
    expect(!(await speed.locator('[name="confirm"]').isChecked()), "the confirmation cleared after the change");

    // An address refusal lands beside the address; the ticked confirmation
    // stays ticked, and the corrected second try goes through.
    const network = page.locator('form[data-section="lidar"][data-action="save"]');
    await network.locator('[name="lidar_ip"]').fill("192.168.1");
    await network.locator('[name="confirm_network_change"]').check();
    await network.locator('button[type="submit"]').click();
    await until("the address refusal beside the LiDAR address", async () =>
      (await network.locator('.field-error[data-field="lidar_ip"]').textContent()).includes("IPv4 address"));
    expect(await network.locator('[name="confirm_network_change"]').isChecked(), "the confirmation stays ticked after a refusal");
    await network.locator('[name="lidar_ip"]').fill("192.168.1.9");
    await network.locator('button[type="submit"]').click();
    await outcome(network, "good");
    expect(!(await network.locator('[name="confirm_network_change"]').isChecked()), "the confirmation cleared after the change");
    // Nothing answers at the new address: the probe is a failure, in red.
    const probe = page.locator('form[data-action="probe"]');
    await probe.locator('button[type="submit"]').click();
    await outcome(probe, "bad");
    expect((await probe.locator(".message").textContent()).includes("did not answer"), "the probe says the LiDAR did not answer: " +
      (await probe.locator(".message").textContent()));
    await network.locator('[name="lidar_ip"]').fill("192.168.1.77");
    await probe.locator('button[type="submit"]').click();
    await outcome(probe, "bad");
    expect((await network.locator('[name="lidar_ip"]').inputValue()) === "192.168.1.77", "the probe leaves the typed address alone");
    await shoot(page, "settings-lidar-refusals");
  }

  // ---- time: the confirmation step ----------------------------------------
  if (runnable("/api/time", "time: the confirmation step")) {
    await open(page, "#time", async () => (await page.textContent("#time-status")).includes("Sensor Board"));
    await page.click("#time-prepare");
    expect(await page.isVisible("#time-confirm"), "confirmation asked first");
    expect(await page.evaluate(() => document.activeElement.id) === "time-confirm-no", "Cancel has the focus");
    await shoot(page, "time-confirm");
    await page.keyboard.press("Escape");
    expect(!(await page.isVisible("#time-confirm")), "Escape closes the confirmation");
    expect(await page.evaluate(() => document.activeElement.id) === "time-prepare", "focus back on the button");
    await page.click("#time-prepare");
    await page.click("#time-confirm-no");
    expect(!(await page.isVisible("#time-confirm")), "cancel closes the confirmation");
  }

  // ---- correction service -------------------------------------------------
  if (runnable("/api/cors", "correction service")) {
    await open(page, "#cors", async () => !(await page.textContent("#cors-message")).includes("Reading"));
    expect((await page.inputValue("#cors-password")) === "", "the password field is never filled");
    expect((await page.textContent("#cors-status")).includes("none received yet"), "no correction age before any correction");
    expect((await page.inputValue("#cors-ip")) === "", "no made-up caster address: " + (await page.inputValue("#cors-ip")));
    await shoot(page, "cors");
  }

  // ---- GNSS: satellites on the sky view ------------------------------------
  if (runnable("/api/gnss", "GNSS: satellites on the sky view")) {
    await open(page, "#gnss", async () => Number(await page.getAttribute("#gnss-sky", "data-satellites")) > 0, 30000);
    const drawn = Number(await page.getAttribute("#gnss-sky", "data-satellites"));
    expect(drawn >= 4, "satellites drawn on the sky view: " + drawn);
    expect(Number(await page.getAttribute("#gnss-bars", "data-bars")) >= 4, "signal bars drawn");
    expect((await page.locator("#gnss-table tbody tr").count()) >= 4, "satellite table rows");
    await until("the fix", async () => (await page.textContent("#gnss-fix")).includes("valid"));
    expect((await page.getAttribute("#gnss-sky", "aria-label")).length > 0, "the sky plot has a name");
    expect((await page.getAttribute("#gnss-bars", "aria-label")).length > 0, "the signal bars have a name");
    await shoot(page, "gnss");

    // The GNSS feed stalls (its worker stopped): the fix is no longer shown
    // as current but greyed with its age, under the reason in words.
    step = "gnss stale";
    await signal("STOP", "gnss");
    try {
      await until("the stale feed reported", async () => (await page.textContent("#gnss-message")).includes("GNSS feed has stopped"), 15000);
      await until("the fix card greyed", async () => (await page.getAttribute("#card-gnss-fix", "class")).includes("stale"), 15000);
      expect((await page.textContent("#card-gnss-fix .age")).includes("Out of date"), "the fix's age shown");
      await shoot(page, "gnss-stale");
    } finally {
      await signal("CONT", "gnss");
    }
    await until("the feed back", async () => !(await page.getAttribute("#card-gnss-fix", "class")).includes("stale"), 20000);
  }

  // ---- datasets: downloads and deletion ----------------------------------
  if (runnable("/api/datasets", "datasets: downloads and deletion")) {
    const [keep, remove, lost] = datasets;
    const total = Object.values(keep.files).reduce((n, c) => n + Buffer.byteLength(c), 0);
    expect(total < 1024, "the launcher's files stay under 1 KiB");
    const m = /^capture-(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})/.exec(keep.name);
    keep.date = m[1] + "-" + m[2] + "-" + m[3] + " " + m[4] + ":" + m[5] + ":" + m[6] + " UTC";
    keep.size = total + " B";
    await open(page, "#datasets", async () => (await page.locator("article.dataset").count()) === 3 &&
      !(await page.textContent("#datasets-list")).includes("…"));
    const lostCard = page.locator('article.dataset[data-name="' + lost.name + '"]');
    expect((await lostCard.textContent()).includes("frames lost"), "a recording that lost a frame is not complete");
    expect((await lostCard.locator('dd[data-state="bad"]').count()) >= 1, "and it is red");
    const card = page.locator('article.dataset[data-name="' + keep.name + '"]');
    expect((await card.textContent()).includes("complete"), "completeness shown");
    expect((await card.textContent()).includes(keep.date), "date shown");
    expect((await card.locator(".dataset-size").textContent()) === keep.size, "size shown: " + (await card.locator(".dataset-size").textContent()));
    await shoot(page, "datasets");

    step = "zip download";
    const [zip] = await Promise.all([page.waitForEvent("download"), card.locator("a.button").click()]);
    expect(zip.suggestedFilename() === keep.name + ".zip", "archive name " + zip.suggestedFilename());
    const archive = readFileSync(await zip.path());
    expect(archive.subarray(0, 4).equals(Buffer.from([0x50, 0x4b, 0x03, 0x04])), "a ZIP local header first");
    expect(archive.subarray(archive.length - 22, archive.length - 18).equals(Buffer.from([0x50, 0x4b, 0x05, 0x06])), "the end record last");
    for (const [name, content] of Object.entries(keep.files)) {
      expect(archive.includes(Buffer.from(keep.name + "/" + name)), "member " + name);
      expect(archive.includes(Buffer.from(content)), "content of " + name);
    }

    step = "file download";
    await card.locator("details.files summary").click();
    const [file, content] = Object.entries(keep.files)[0];
    const [one] = await Promise.all([page.waitForEvent("download"), card.locator('a.file-link:text-is("' + file + '")').click()]);
    expect(one.suggestedFilename() === file, "file name " + one.suggestedFilename());
    expect(readFileSync(await one.path(), "utf8") === content, "file content");
    await shoot(page, "datasets-files");

    step = "delete";
    const doomed = page.locator('article.dataset[data-name="' + remove.name + '"]');
    const button = doomed.locator("form.delete button");
    expect(await button.isDisabled(), "delete needs the typed name");
    await doomed.locator("form.delete input").fill(remove.name.slice(0, -1));
    expect(await button.isDisabled(), "a wrong name keeps delete off");
    await doomed.locator("form.delete input").fill(remove.name);
    await button.click();
    await until("the dataset gone", async () => (await page.locator("article.dataset").count()) === 2 &&
      (await page.textContent("#datasets-message")).includes("Deleted " + remove.name));
  }

  // ---- capture: start, previews, recording, stop, the dataset -------------
  if (runnable("/api/preview", "capture: previews, recording and the dataset") &&
      runnable("/api/record/stop", "capture: previews, recording and the dataset")) {
    const run = page.locator("#capture-run");
    const record = page.locator("#record-run");
    const captureState = () => run.getAttribute("data-capture");
    const running = async () => (await page.getAttribute("#capture-start", "data-running")) === "true";
    const recordingState = () => record.getAttribute("data-recording");
    await open(page, "#capture", async () => (await captureState()) === "idle" &&
      (await page.textContent("#capture-facts")).includes("V6N2"));
    expect(await page.isVisible("#capture-fps"), "the V6N2 start form asks for the camera rate");
    expect(!(await page.isVisible("#capture-period")), "and not for a period");
    for (const id of ["#imu-trace", "#lidar-cloud", "#camera-0 canvas"]) {
      expect(((await page.getAttribute(id, "aria-label")) || "").length > 0, id + " has a name");
    }
    await shoot(page, "capture");

    // Refusals beside the control that was used: a rate out of range beside
    // its field, a recording without a capture beside the record buttons.
    step = "capture: refusals";
    const startForm = page.locator("#capture-start");
    const recordForm = page.locator("#capture-record");
    await page.fill("#capture-fps", "40");
    await page.click("#capture-start-button");
    await until("the rate refusal beside its field", async () =>
      (await startForm.locator('.field-error[data-field="camera_fps"]').textContent()) === "Out of range: 1 to 30.");
    expect((await page.getAttribute("#capture-fps", "aria-invalid")) === "true", "the rate marked invalid");
    expect((await captureState()) === "idle", "nothing started");
    await page.click("#record-start-button");
    await until("the recording refusal beside its buttons", async () =>
      (await recordForm.locator(":scope > .message").textContent()).includes("Start the capture and wait"));
    await shoot(page, "capture-refusals");

    // A capture at 10 fps: the four previews change, the IMU is drawn.
    step = "capture: running";
    await page.fill("#capture-fps", "10");
    await page.click("#capture-start-button");
    await until("the capture running", async () => (await captureState()) === "capturing" ? true : await captureState(), 60000);
    expect((await startForm.locator('.field-error[data-field="camera_fps"]').textContent()) === "", "the old refusal cleared");
    const frames = async () => Promise.all([0, 1, 2, 3].map((i) => page.getAttribute("#camera-" + i, "data-frame")));
    const first = await until("a picture from every camera", async () => {
      const f = await frames();
      return f.every((v) => v !== null) ? f : false;
    }, 30000);
    await until("every camera's picture changed", async () => {
      const f = await frames();
      return f.every((v, i) => v !== first[i]) ? true : f.join(" ");
    }, 30000);
    await until("the IMU trace drawn", async () => Number(await page.getAttribute("#imu-trace", "data-samples")) > 50);
    expect(!(await page.getAttribute("#camera-0", "class")).includes("stale"), "a live picture is not stale");
    for (const i of [0, 1, 2, 3]) {
      expect(/Read|Out of date/.test(await page.textContent("#camera-" + i + " .age")), "every picture shows its age");
    }
    await shoot(page, "capture-live");
    // Nothing in a live region changes while a steady capture refreshes.
    const announcedHere = await page.evaluate(() => new Promise((resolve) => {
      let changes = 0;
      const observer = new MutationObserver((list) => { changes += list.length; });
      for (const node of document.querySelectorAll('#page-capture [role="status"], #page-capture [aria-live], #page-capture [role="alert"]')) {
        observer.observe(node, { childList: true, characterData: true, subtree: true });
      }
      setTimeout(() => { observer.disconnect(); resolve(changes); }, 3500);
    }));
    expect(announcedHere === 0, "live regions re-announced while a capture refreshes: " + announcedHere);

    // A hidden tab polls nothing here either.
    step = "capture: background tab";
    await hide(true);
    await until("the reads in flight to end", async () => inflight.size === 0);
    let capturePolls = 0;
    const countCapture = (r) => { if (new URL(r.url()).pathname.startsWith("/api/")) capturePolls += 1; };
    page.on("request", countCapture);
    await page.waitForTimeout(3000);
    page.off("request", countCapture);
    expect(capturePolls === 0, "a hidden capture page polled " + capturePolls + " times");
    await hide(false);

    // Record a few seconds: the timer runs, the space left is shown.
    step = "capture: recording";
    await until("the capture ready to record", async () => !(await page.textContent("#capture-facts")).includes("waiting for every sensor"), 30000);
    await page.click("#record-start-button");
    await until("recording", async () => (await recordingState()) === "recording" ? true : await recordingState(), 30000);
    await until("the timer running", async () => Number(await page.getAttribute("#record-timer", "data-seconds")) >= 3, 20000);
    expect(/^\d+:\d\d$/.test(await page.textContent("#record-timer")), "the timer reads as a clock: " + (await page.textContent("#record-timer")));
    expect((await page.textContent("#record-facts")).includes("for recording"), "the space left shown");
    const dataset = await until("the dataset named", async () => {
      const text = await page.textContent("#record-facts");
      const m = /capture-\d{8}-\d{6}-[0-9a-f]{12}/.exec(text);
      return m ? m[0] : false;
    });
    await shoot(page, "capture-recording");
    await page.click("#record-stop-button");
    await until("the recording saved", async () => (await recordingState()) === "idle" ? true : await recordingState(), 60000);
    await page.click("#capture-stop-button");
    // Over once the worker is gone, not at its last "idle" line: until
    // then the server keeps datasets to itself.
    await until("the capture stopped", async () => (await captureState()) === "idle" && !(await running()) ? true : await captureState(), 30000);

    // The dataset on the datasets page, complete, and its archive.
    step = "capture: the dataset";
    await open(page, "#datasets", async () => (await page.locator('article.dataset[data-name="' + dataset + '"]').count()) === 1);
    const card = page.locator('article.dataset[data-name="' + dataset + '"]');
    await until("its size", async () => /\d/.test(await card.locator(".dataset-size").textContent()));
    expect((await card.textContent()).includes("V6N2"), "the recorded dataset names its model");
    const [zip] = await Promise.all([page.waitForEvent("download"), card.locator("a.button").click()]);
    expect(zip.suggestedFilename() === dataset + ".zip", "archive name " + zip.suggestedFilename());
    const archive = readFileSync(await zip.path());
    expect(archive.subarray(0, 4).equals(Buffer.from([0x50, 0x4b, 0x03, 0x04])), "a ZIP archive");
    expect(archive.includes(Buffer.from(dataset + "/dataset.info")), "with the dataset's manifest");
    await shoot(page, "datasets-recorded");

    // A capture worker that dies shows its error where the capture is
    // controlled; the next start works.
    step = "capture: worker killed";
    await open(page, "#capture", async () => (await captureState()) === "idle");
    await page.click("#capture-start-button");
    await until("the capture running again", async () => (await captureState()) === "capturing", 60000);
    await signal("KILL", "capture");
    await until("the failure shown", async () => (await captureState()) === "error", 40000);
    expect((await run.getAttribute("data-state")) === "bad", "the failure in red");
    expect((await run.textContent()).includes("ended unexpectedly"), "the failure in words: " + (await run.textContent()));
    await shoot(page, "capture-failed");
    await page.click("#capture-start-button");
    await until("the next start capturing", async () => (await captureState()) === "capturing", 60000);
    expect(!(await run.textContent()).includes("ended unexpectedly"), "the old failure gone");
    await page.click("#capture-stop-button");
    await until("stopped", async () => (await captureState()) === "idle" && !(await running()), 30000);
  }

  // ---- the simple view and the profile timing page -------------------------
  if (runnable("/api/simple/stop", "the simple view") && runnable("/api/preview", "the simple view")) {
    await open(page, "#simple", async () => (await page.getAttribute("#simple-panel", "data-capture")) === "idle" &&
      !(await page.isHidden("#simple-capture")));
    expect(await page.isHidden("header.bar nav"), "the simple view hides the page links");
    expect((await page.textContent("#view-switch")) === "Full view", "the way back to the full view");
    expect(await page.isHidden("#simple-record"), "no recording in the simple view of a V6N2");
    await shoot(page, "simple");
    step = "simple: capture";
    await page.click("#simple-start");
    await until("capturing from the simple view", async () => (await page.getAttribute("#simple-panel", "data-capture")) === "capturing", 60000);
    await shoot(page, "simple-capturing");

    // The profile timing page while the capture runs.
    if (runnable("/api/preview", "profile timing")) {
      await open(page, "#timing", async () => /\d/.test(await page.textContent('#timing-table tr[data-camera="3"] td:nth-of-type(5)')));
      expect((await page.textContent("#timing-run")).includes("one trigger for all four cameras"), "the V6N2's timing in words");
      await until("the spacing between images", async () => (await page.textContent('#timing-table tr[data-camera="0"]')).includes("ms"));
      await shoot(page, "timing");
    }

    await open(page, "#simple", async () => (await page.getAttribute("#simple-panel", "data-capture")) === "capturing");
    await page.click("#simple-stop");
    await until("stopped from the simple view", async () => (await page.getAttribute("#simple-panel", "data-capture")) === "idle" &&
      (await page.getAttribute("#simple-panel", "data-running")) === "false", 30000);
    // The choice of view is kept for the next visit.
    await page.click("#view-switch");
    await page.waitForSelector("main > .page:not([hidden]):not(#page-simple)");
    expect(!(await page.isHidden("header.bar nav")), "the full view shows the page links again");
  }

  // ---- status: the Sensor Board falls silent (last: while it is silent the
  // agent's product is not confirmed, which the other parts need)
  if (runnable("/api/time", "status: the Sensor Board falls silent")) {
    await open(page, "#status", async () => (await page.textContent("#status-board")).includes("online"));
    expect((await page.textContent("#status-device")).includes("V6N2"), "product shown");
    expect((await page.textContent("#status-storage")).includes("Recording reserve"), "reserve shown");
    await steer("silence on");
    await until("the board reported silent", async () => (await page.textContent("#status-board")).includes("not answering"), 30000);
    await shoot(page, "status-board-silent");
    await steer("silence off");
    await until("the board back", async () => (await page.textContent("#status-board")).includes("online"), 30000);
  }

  // ---- the device out of reach: every card and tile greys ----------------
  await open(page, "#status", async () => (await page.getAttribute('[data-tile="board"]', "data-state")) === "good");
  step = "device unreachable";
  await signal("STOP", "server");
  try {
    await until("the lost connection shown", async () => await page.isVisible("#connection"), 20000);
    expect((await page.getAttribute("body", "data-connection")) === "lost", "the page knows the connection is lost");
    const grey = await page.evaluate(() => getComputedStyle(document.querySelector('[data-tile="board"]')).borderLeftColor);
    expect(grey === "rgb(168, 175, 185)", "the board tile greyed: " + grey);
    await shoot(page, "status-unreachable");
  } finally {
    await signal("CONT", "server");
  }
  await until("the connection back", async () => !(await page.isVisible("#connection")), 30000);

  // ---- a session ended behind the page's back ------------------------------
  if (runnable("/api/settings/camera", "the way back after a session ended")) {
    await open(page, "#settings", async () => !(await page.textContent("#settings-message")).includes("Reading"));
    step = "session end";
    const target = page.locator('form[data-action="target"]');
    await target.locator('[name="target_brightness"]').fill("77");
    const r = await context.request.post(base + "/api/logout", { headers: { "X-Orvex-Control": "1" }, data: {} });
    expect(r.ok(), "the session ended elsewhere");
    await target.locator('button[type="submit"]').click();
    await page.waitForURL(base + "/login");
    await until("the reason on the sign-in page", async () => (await page.textContent("#ended")).includes("session ended"));
    expect((await page.textContent("#ended")).includes("Settings"), "the page to return to named");
    await shoot(page, "login-session-ended");
    await page.fill("#password", password);
    await page.click("#login-submit");
    await page.waitForURL(base + "/#settings");
    await until("the typed value back", async () => (await page.inputValue('form[data-action="target"] [name="target_brightness"]')) === "77", 30000);
  }

  }

  step = "logout";
  await page.click("#logout");
  await page.waitForURL(base + "/login");
} catch (e) {
  failed = true;
  log("FAILED " + e.message);
} finally {
  await browser.close();
}
const real = problems.filter((p) => !missing.has(p.at));
for (const p of real) log("PROBLEM " + p.text);
if (failed || real.length) process.exit(1);
if (notRunnable.length) {
  log("NOT RUNNABLE in this build: " + notRunnable.join("; "));
  process.exit(77);
}
log("PASSED");
process.exit(0);
