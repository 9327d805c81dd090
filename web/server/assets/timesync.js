// The time page: the device's time status, and setting the device clock from
// this browser's clock. Setting takes two steps: the user first sees the time
// that will be sent, then confirms; the time sent is read at the moment of
// confirmation.
"use strict";

(function (O) {
  const t = (...a) => O.t(...a);
  const $ = (id) => document.getElementById(id);
  let stop = null;
  let clock = null;

  function utcText(ms) {
    return new Date(ms).toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC");
  }

  async function refresh() {
    try {
      const time = await O.api.get("/api/time");
      O.rows($("time-status"), O.timeRows(time));
      O.say($("time-message"), "");
    } catch (e) {
      O.say($("time-message"), e.message, "bad");
    }
  }

  function tickBrowser() {
    $("time-browser").textContent = utcText(Date.now());
  }

  function closeConfirm() {
    $("time-confirm").hidden = true;
    $("time-prepare").disabled = false;
  }

  $("time-prepare").addEventListener("click", () => {
    $("time-confirm-text").textContent = t("time.confirmText", utcText(Date.now()));
    $("time-confirm").hidden = false;
    $("time-prepare").disabled = true;
    $("time-confirm-yes").focus();
  });
  $("time-confirm-no").addEventListener("click", () => {
    closeConfirm();
    $("time-prepare").focus();
  });
  $("time-confirm-yes").addEventListener("click", async () => {
    const message = $("time-set-message");
    $("time-confirm-yes").disabled = true;
    O.say(message, t("form.sending"));
    try {
      const reply = await O.api.post("/api/time/set", { utc_ms: Date.now(), confirm: true });
      const s = (reply && reply.settings) || {};
      O.rows($("time-result"), [
        [t("time.verified"), O.yesNo(s.verified), s.verified ? "good" : "bad"],
        [t("time.correction"), s.applied_correction_us === undefined ? null : t("value.microseconds", s.applied_correction_us)],
        [t("time.offset"), s.offset_us === undefined ? null : t("value.microseconds", s.offset_us)],
        [t("time.roundTrip"), s.round_trip_us === undefined ? null : t("value.microseconds", s.round_trip_us)],
      ]);
      O.say(message, t("time.setDone"), "good");
      refresh();
    } catch (e) {
      O.say(message, e.message, "bad");
    } finally {
      $("time-confirm-yes").disabled = false;
      closeConfirm();
    }
  });

  O.pages = O.pages || {};
  O.pages.time = {
    show() {
      tickBrowser();
      clock = window.setInterval(tickBrowser, 1000);
      stop = O.every(2000, refresh);
    },
    hide() {
      if (stop) stop();
      if (clock !== null) window.clearInterval(clock);
      stop = null;
      clock = null;
      closeConfirm();
    },
  };
})(window.Orvex);
