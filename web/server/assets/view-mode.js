// Full or simple view. The simple view is one page of large controls; the
// bar then offers only the way back. The last choice is kept in this
// browser, so a rig that is always run from the simple view opens in it.
// Loaded before app.js, so that its choice stands before the first page is
// shown.
"use strict";
window.Orvex = window.Orvex || {};

(function (O) {
  const KEY = "orvex.view";
  let lastFull = "#status";

  function remember(view) {
    try {
      window.localStorage.setItem(KEY, view);
    } catch (e) {
      // Without storage every visit opens in the full view.
    }
  }

  function stored() {
    try {
      return window.localStorage.getItem(KEY);
    } catch (e) {
      return null;
    }
  }

  function apply() {
    const hash = window.location.hash;
    const simple = hash === "#simple";
    document.body.dataset.view = simple ? "simple" : "full";
    const link = document.getElementById("view-switch");
    if (simple) {
      link.setAttribute("href", lastFull);
      link.textContent = O.t("nav.full");
    } else {
      if (hash && document.querySelector('nav a[href="' + hash + '"]')) lastFull = hash;
      link.setAttribute("href", "#simple");
      link.textContent = O.t("nav.simple");
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    if (!window.location.hash && stored() === "simple") history.replaceState(null, "", "#simple");
    apply();
    // The user's own switch is the choice that is kept; the address alone
    // (a bookmark, the way back after signing in) does not change it.
    document.getElementById("view-switch").addEventListener("click", () => {
      remember(window.location.hash === "#simple" ? "full" : "simple");
    });
    window.addEventListener("hashchange", apply);
  });
})(window.Orvex);
