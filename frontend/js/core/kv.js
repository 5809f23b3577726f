/*
 * Kestrova front-end core: the global `KV` that every screen uses, built by
 * the files of js/core/ in the order index.html loads them (this one first).
 *
 * Contract with the back end: the interface only paints and calls commands;
 * everything worth protecting (prices, ITBIS, NCF numbers, SQL) lives in the
 * back end. Money travels ALWAYS as integer cents and quantities as integer
 * thousandths; the front end only formats them for display and parses what
 * the user types.
 */
'use strict';

const KV = {
  locale: 'es',
  session: null,
  status: null,
  booted: false,
  views: {},
};
window.KV = KV;

// What the core's files share among themselves; screens use `KV` only.
// Each file adds here what a later one needs of it.
const KVCore = (function () {
  const byId = (id) => document.getElementById(id);

  // Storage may be unavailable or refuse writes; the app works without it.
  function readStore(key) {
    try { return window.localStorage.getItem(key); } catch (_) { return null; }
  }
  function writeStore(key, value) {
    try { window.localStorage.setItem(key, value); } catch (_) { /* ignored */ }
  }

  function setText(id, text) {
    const el = byId(id);
    if (el) el.textContent = text == null ? '' : String(text);
  }

  return {
    byId,
    hasOwn: (o, k) => Object.prototype.hasOwnProperty.call(o, k),
    isObject: (v) => v !== null && typeof v === 'object' && !Array.isArray(v),
    readStore,
    writeStore,
    setText,
  };
})();
