// Remembers the visitor's language (English or Chinese) and follows it on pages that have both.
(function () {
  var KEY = "wendo-lang";
  function stored() {
    try { return localStorage.getItem(KEY); } catch (e) { return null; }
  }
  window.wendoSetLang = function (lang) {
    if (lang !== "en" && lang !== "zh") return;
    try { localStorage.setItem(KEY, lang); } catch (e) {}
    document.cookie = KEY + "=" + lang + "; path=/; max-age=31536000; SameSite=Lax";
  };
  var want = stored();
  var declared = (document.documentElement.lang || "").slice(0, 2);
  var sibling = document.documentElement.getAttribute("data-" + want + "-href");
  if (want && declared && want !== declared && sibling) window.location.replace(sibling);
})();
