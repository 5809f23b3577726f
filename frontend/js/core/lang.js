// The language: the catalogue of texts, KV.t and the page's translated marks.
(function () {
  const { hasOwn, isObject, writeStore, setText } = KVCore;

  let catalogue = {};

  function lookup(key) {
    let node = catalogue;
    for (const step of String(key).split('.')) {
      if (!isObject(node) || !hasOwn(node, step)) return undefined;
      node = node[step];
    }
    return node;
  }

  KV.t = function (key, repl) {
    let text = lookup(key);
    if (typeof text !== 'string') return key;
    if (repl) {
      for (const name of Object.keys(repl)) text = text.split(':' + name).join(String(repl[name]));
    }
    return text;
  };

  KV.tmap = function (key) {
    const v = lookup(key);
    return isObject(v) ? v : {};
  };

  KV.loadLang = async function (code) {
    const lang = code === 'en' ? 'en' : 'es';
    const path = 'lang/' + lang + '.json';
    const res = await fetch(path, { cache: 'no-store' });
    if (!res.ok) throw new Error(path + ': ' + res.status);
    const data = await res.json();
    if (!isObject(data)) throw new Error(path);
    catalogue = data;
    KV.locale = lang;
    document.documentElement.setAttribute('lang', lang);
    writeStore('kv-locale', lang);
    KV.applyI18n(document);
    setText('localeLabel', lang.toUpperCase());
  };

  KV.applyI18n = function (root) {
    if (!root) return;
    const each = (attr, fn) => {
      const found = Array.from(root.querySelectorAll('[' + attr + ']'));
      if (root.hasAttribute && root.hasAttribute(attr)) found.unshift(root);
      for (const el of found) fn(el, el.getAttribute(attr));
    };
    each('data-t', (el, key) => { el.textContent = KV.t(key); });
    each('data-t-placeholder', (el, key) => el.setAttribute('placeholder', KV.t(key)));
    each('data-t-title', (el, key) => el.setAttribute('title', KV.t(key)));
    // The one form that lets catalogue markup through; never used with data.
    each('data-t-html', (el, key) => { el.innerHTML = KV.t(key); });
  };

  // The frame's language menu: the page, the back end's messages and the
  // screen shown change language at once.
  KVCore.wireLanguage = function () {
    document.querySelectorAll('[data-locale]').forEach((item) => {
      item.addEventListener('click', async (ev) => {
        ev.preventDefault();
        const code = item.getAttribute('data-locale');
        try {
          await KV.loadLang(code);
        } catch (e) {
          KV.error(e);
          return;
        }
        KV.api('app_set_locale', { locale: KV.locale }).catch((e) => KV.error(e));
        KVCore.forgetTemplates();
        KV.route();
      });
    });
  };
})();
