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

  const utcText = (ms) => O.utc(ms);
  const REFRESH_MS = 2000;

  async function refresh() {
    try {
      const time = await O.api.get("/api/time");
      O.rows($("time-status"), O.timeRows(time));
      O.stamp($("card-time-status"), Date.now(), REFRESH_MS);
      O.say($("time-message"), "");
    } catch (e) {
      O.say($("time-message"), O.words(e.message), "bad");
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
    // The safe answer has the focus: Enter or a stray tap does not set the
    // clock.
    $("time-confirm-no").focus();
  });
  function cancel() {
    closeConfirm();
    $("time-prepare").focus();
  }
  $("time-confirm-no").addEventListener("click", cancel);
  $("time-confirm").addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !$("time-confirm-yes").disabled) {
      event.preventDefault();
      cancel();
    }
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
      O.say(message, O.words(e.message), "bad");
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
      stop = O.every(REFRESH_MS, refresh);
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
