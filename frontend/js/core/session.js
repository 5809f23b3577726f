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

  KV.setSession = function (s) {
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
