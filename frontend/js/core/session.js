// The signed-in user: rights, business settings and the frame's user marks.
(function () {
  const { byId, isObject, hasOwn, setText } = KVCore;

  KV.can = function (perm) {
    const s = KV.session;
    return !!s && Array.isArray(s.permissions) && s.permissions.includes(perm);
  };

  KV.setting = function (key, dflt) {
    const s = KV.session;
    if (s && isObject(s.settings) && hasOwn(s.settings, key)) return s.settings[key];
    return dflt;
  };

  // What a screen keeps for the rest of a sign-in (the till's cart): in the
  // window's session storage, tied to the user, business
  // and store that kept it, and dropped when the sign-in ends. Where storage
  // refuses it, it is kept in the page for as long as the page lasts.
  const KEPT = 'kv-kept:';
  const keeper = (s) => (s ? [s.user_id, s.org_id, s.store_id].join('/') : '');
  const inPage = new Map();
  function dropKept() {
    inPage.clear();
    try {
      for (const k of Object.keys(window.sessionStorage)) if (k.startsWith(KEPT)) window.sessionStorage.removeItem(k);
    } catch (_) { /* no storage: nothing kept there */ }
  }
  KV.keep = function (key, value) {
    const raw = value == null ? null : JSON.stringify({ by: keeper(KV.session), value });
    inPage.delete(KEPT + key);
    try {
      if (raw == null) window.sessionStorage.removeItem(KEPT + key);
      else window.sessionStorage.setItem(KEPT + key, raw);
    } catch (_) {
      if (raw != null) inPage.set(KEPT + key, raw);
    }
  };
  KV.kept = function (key) {
    try {
      let raw = inPage.get(KEPT + key) ?? null;
      try {
        raw ??= window.sessionStorage.getItem(KEPT + key);
      } catch (_) { /* kept in the page, if at all */ }
      const got = raw == null ? null : JSON.parse(raw);
      return got && got.by === keeper(KV.session) && KV.session ? got.value : null;
    } catch (_) {
      return null;
    }
  };

  // What this machine keeps for the business, whoever signs in: the keys of
  // writes whose outcome is unknown. In the window's local storage, which
  // the program keeps in its data folder, shared by every tab and kept
  // across a restart, under the business it belongs to; a sign-in or a
  // sign-out leaves it, and only its owner ends it. Where storage refuses
  // it, it is kept in the page for as long as the page lasts, and
  // `KV.keepForShop` answers false.
  const SHOP = 'kv-shop:';
  const shopItem = (key) => (KV.session && KV.session.org_id != null ? SHOP + KV.session.org_id + ':' + key : null);
  const shopInPage = new Map();
  KV.keepForShop = function (key, value) {
    const item = shopItem(key);
    if (item == null) return false;
    const raw = value == null ? null : JSON.stringify(value);
    shopInPage.delete(item);
    try {
      if (raw == null) window.localStorage.removeItem(item);
      else window.localStorage.setItem(item, raw);
      return true;
    } catch (_) {
      if (raw != null) shopInPage.set(item, raw);
      return false;
    }
  };
  KV.keptForShop = function (key) {
    const item = shopItem(key);
    if (item == null) return null;
    try {
      let raw = shopInPage.get(item) ?? null;
      try {
        raw ??= window.localStorage.getItem(item);
      } catch (_) { /* kept in the page, if at all */ }
      return raw == null ? null : JSON.parse(raw);
    } catch (_) {
      return null;
    }
  };

  // A new sign-in starts with nothing of the last one's kept (what the
  // business keeps on this machine stays).
  KV.signedIn = function (s) {
    dropKept();
    KV.setSession(s);
  };

  KV.setSession = function (s) {
    if (!s) dropKept();
    KV.session = s || null;
    if (s) {
      const name = s.name == null ? '' : String(s.name);
      setText('userName', name);
      setText('userEmail', s.email);
      setText('userAvatar', name ? Array.from(name)[0].toUpperCase() : '?');
      setText('orgNameMenu', s.org_name);
      setText('orgNameFooter', s.org_name);
      const wrap = byId('btnNewSaleWrap');
      if (wrap) wrap.classList.toggle('d-none', !KV.can('org.sales.create'));
    }
    KV.renderNav();
  };
})();
