// The edition's language for the plain pages (the main window has its own
// message table). Texts are pairs [Chinese, English]; the edition the core
// reports picks one.
//
// Page API (after bridge.js):
//   PlinvaEdition.ready -> Promise, settled once the edition is known (English
//                          when the core cannot say);
//   PlinvaEdition.say([zh, en]) -> the text of the edition;
//   static texts carry their Chinese in data-zh (text), data-zh-title and
//   data-zh-label (aria-label); they are swapped in once the edition is known.
(function () {
  "use strict";
  if (window.PlinvaEdition) return;
  let chinese = false;

  function localize(root) {
    root.querySelectorAll("[data-zh]").forEach(function (el) {
      el.textContent = el.getAttribute("data-zh");
    });
    root.querySelectorAll("[data-zh-title]").forEach(function (el) {
      el.setAttribute("title", el.getAttribute("data-zh-title"));
    });
    root.querySelectorAll("[data-zh-label]").forEach(function (el) {
      el.setAttribute("aria-label", el.getAttribute("data-zh-label"));
    });
  }

  const ready = window.Plinva.invoke("get_edition_info").then(
    function (info) {
      const locale = info && typeof info.default_locale === "string" ? info.default_locale : "";
      chinese = locale.toLowerCase().indexOf("zh") === 0;
      if (!chinese) return;
      document.documentElement.lang = "zh-CN";
      localize(document);
    },
    function (err) {
      console.warn("[edition] unknown, English texts:", err);
    },
  );

  function say(pair) {
    return chinese ? pair[0] : pair[1];
  }

  window.PlinvaEdition = Object.freeze({ ready: ready, say: say });
})();
