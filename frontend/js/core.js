/*
 * Kestrova front-end core: the global `KV`, the side menu `NAV`, the routes
 * `ROUTES`, the hash router and the boot loop.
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

// Side menu, in order. `perm` hides the row from users without that key;
// `exact` keeps an entry inactive on its sub-paths.
const NAV = [
  { path: '/dashboard', icon: 'speedometer2', label: 'nav.dashboard' },
  { header: true, label: 'nav.operation' },
  { path: '/pos', icon: 'basket', label: 'nav.quick_sale', perm: 'org.sales.create' },
  { path: '/sales', icon: 'receipt-cutoff', label: 'nav.sales', perm: 'org.sales.view' },
  { path: '/cash', icon: 'cash-stack', label: 'nav.cash', perm: 'org.cash.manage' },
  { header: true, label: 'nav.catalog' },
  { path: '/products', icon: 'box-seam', label: 'nav.products', perm: 'org.products.view' },
  { path: '/categories', icon: 'tags', label: 'nav.categories', perm: 'org.categories.manage' },
  { path: '/inventory', icon: 'boxes', label: 'nav.inventory', perm: 'org.inventory.view' },
  { path: '/customers', icon: 'people', label: 'nav.customers', perm: 'org.customers.view', exact: true },
  { path: '/customers/receivables', icon: 'cash-stack', label: 'customers.receivables', perm: 'org.customers.view' },
  { header: true, label: 'reports.title', perm: 'org.reports.view' },
  { path: '/reports', icon: 'graph-up', label: 'nav.reports', perm: 'org.reports.view' },
  { header: true, label: 'nav.management' },
  { path: '/users', icon: 'person-badge', label: 'nav.users', perm: 'org.users.manage' },
  { path: '/activity', icon: 'clipboard-check', label: 'nav.activity', perm: 'org.audit.view' },
  { path: '/fiscal', icon: 'file-earmark-ruled', label: 'nav.fiscal', perm: 'org.fiscal.manage' },
  { path: '/settings', icon: 'gear', label: 'nav.settings', perm: 'org.settings.manage' },
];

// Matching order matters: fixed segments precede parameters that compete with them.
// `auth` screens show without the frame; `bare` hides the page header.
const ROUTES = [
  { pattern: '/setup', view: 'setup', auth: true },
  { pattern: '/login', view: 'login', auth: true },
  { pattern: '/dashboard', view: 'dashboard', title: 'nav.dashboard' },
  { pattern: '/pos', view: 'pos', title: 'sales.quick_sale', perm: 'org.sales.create', bare: true },
  { pattern: '/sales', view: 'sales', title: 'nav.sales', perm: 'org.sales.view' },
  { pattern: '/sales/:id', view: 'sale', title: 'sales.title', perm: 'org.sales.view' },
  { pattern: '/cash', view: 'cash', title: 'nav.cash', perm: 'org.cash.manage' },
  { pattern: '/sales-report', view: 'daily', title: 'sales.daily_report', perm: 'org.reports.view' },
  { pattern: '/products', view: 'products', title: 'nav.products', perm: 'org.products.view' },
  { pattern: '/products/new', view: 'product', title: 'catalog.new_product', perm: 'org.products.manage' },
  { pattern: '/products/:id', view: 'product', title: 'catalog.edit_product', perm: 'org.products.manage' },
  { pattern: '/categories', view: 'categories', title: 'nav.categories', perm: 'org.categories.manage' },
  { pattern: '/inventory', view: 'inventory', title: 'nav.inventory', perm: 'org.inventory.view' },
  { pattern: '/inventory/movements', view: 'movements', title: 'inventory.movements', perm: 'org.inventory.view' },
  { pattern: '/inventory/move', view: 'move', title: 'inventory.new_movement', perm: 'org.inventory.manage' },
  { pattern: '/inventory/counts', view: 'counts', title: 'inventory.counts', perm: 'org.inventory.count' },
  { pattern: '/inventory/counts/:id', view: 'count', title: 'inventory.counts', perm: 'org.inventory.count' },
  { pattern: '/customers', view: 'customers', title: 'nav.customers', perm: 'org.customers.view' },
  { pattern: '/customers/receivables', view: 'receivables', title: 'customers.receivables', perm: 'org.customers.view' },
  { pattern: '/customers/new', view: 'customer_form', title: 'customers.new_customer', perm: 'org.customers.manage' },
  { pattern: '/customers/:id', view: 'customer', title: 'nav.customers', perm: 'org.customers.view' },
  { pattern: '/customers/:id/edit', view: 'customer_form', title: 'customers.edit_customer', perm: 'org.customers.manage' },
  { pattern: '/reports', view: 'reports', title: 'nav.reports', perm: 'org.reports.view' },
  { pattern: '/reports/:report', view: 'report', title: 'nav.reports', perm: 'org.reports.view' },
  { pattern: '/users', view: 'users', title: 'nav.users', perm: 'org.users.manage' },
  { pattern: '/activity', view: 'activity', title: 'nav.activity', perm: 'org.audit.view' },
  { pattern: '/fiscal', view: 'fiscal', title: 'nav.fiscal', perm: 'org.fiscal.manage' },
  { pattern: '/settings', view: 'settings', title: 'nav.settings', perm: 'org.settings.manage' },
  { pattern: '/profile', view: 'profile', title: 'common.profile' },
  { pattern: '/search', view: 'search', title: 'common.search' },
];

(function () {
  const PRODUCT = 'Kestrova';
  const OUTSIDE_SHELL = 'Esta pantalla solo funciona dentro de la aplicación.';

  let catalogue = {};
  let htmlCache = {};
  let currentView = null;
  let visit = null;

  const byId = (id) => document.getElementById(id);
  const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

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

  // ---------------------------------------------------------------- bridge

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string' && e.message) return e.message;
    try { return JSON.stringify(e); } catch (_) { return String(e); }
  }

  // `signal` is the one a screen got from the router: once the cashier has
  // left that screen, the answer never reaches it (the call stays pending), so
  // nothing after the await paints over the screen that took its place.
  const LEFT = new Promise(() => {});
  KV.api = async function (cmd, args, signal) {
    const shell = window.__KV_SHELL__;
    if (!shell || typeof shell.invoke !== 'function') throw new Error(OUTSIDE_SHELL);
    let value;
    try {
      value = await shell.invoke(cmd, args || {});
    } catch (e) {
      if (signal && signal.aborted) return LEFT;
      throw new Error(errorText(e));
    }
    if (signal && signal.aborted) return LEFT;
    return value;
  };

  // ---------------------------------------------------------- translations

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

  // -------------------------------------------------- formatting and parsing

  KV.esc = function (s) {
    if (s == null) return '';
    return String(s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  };

  // Only a hex colour reaches a style: anything else gives null.
  const HEX_COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
  KV.colour = (c) => (typeof c === 'string' && HEX_COLOUR.test(c) ? c : null);
  // The same colour as #rrggbb, without its alpha (colour pickers, tints); null when not a colour.
  KV.solidColour = function (c) {
    if (!KV.colour(c)) return null;
    const d = c.slice(1);
    return '#' + (d.length <= 4 ? d.slice(0, 3).split('').map((x) => x + x).join('') : d.slice(0, 6));
  };

  function toNumber(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }

  KV.money = function (cents, symbol) {
    const sym = symbol == null ? 'RD$ ' : String(symbol);
    const n = Math.round(toNumber(cents));
    const abs = Math.abs(n);
    const whole = String(Math.floor(abs / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    const frac = String(abs % 100).padStart(2, '0');
    return (n < 0 ? '-' : '') + sym + whole + '.' + frac;
  };

  KV.moneyPlain = (cents) => KV.money(cents, '');

  KV.qty = function (milli) {
    return String(toNumber(milli) / 1000);
  };

  // Commas are thousands separators only: "1,5" reads as 15.
  function parseScaled(s, factor) {
    const text = (s == null ? '' : String(s)).replace(/[\s,]/g, '');
    if (text === '') return 0;
    const n = Number(text);
    if (!Number.isFinite(n)) return null;
    return Math.round(n * factor) || 0;
  }
  KV.parseMoney = (s) => parseScaled(s, 100);
  KV.parseQty = (s) => parseScaled(s, 1000);

  KV.saleDigits = (n) => String(n).padStart(5, '0');
  KV.saleNumber = (n) => '#' + KV.saleDigits(n);

  KV.today = function () {
    const d = new Date();
    const two = (v) => String(v).padStart(2, '0');
    return String(d.getFullYear()).padStart(4, '0') + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
  };

  KV.debounce = function (fn, ms) {
    let timer = null;
    return function (...args) {
      const self = this;
      clearTimeout(timer);
      timer = setTimeout(() => { timer = null; fn.apply(self, args); }, ms);
    };
  };

  KV.sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  const STATUS_CLASS = { COMPLETED: 'success', VOIDED: 'danger', REFUNDED: 'warning', DRAFT: 'secondary' };
  KV.statusClass = (status) => (hasOwn(STATUS_CLASS, status) ? STATUS_CLASS[status] : 'secondary');

  // ------------------------------------------------------ interface utilities

  KV.toast = function (msg, type) {
    const kind = type || 'success';
    const stack = byId('toasts');
    if (!stack) return;
    const el = document.createElement('div');
    el.className = 'toast align-items-center border-0 text-bg-' + (kind === 'error' ? 'danger' : kind);
    el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    el.setAttribute('aria-live', kind === 'error' ? 'assertive' : 'polite');
    el.setAttribute('aria-atomic', 'true');
    const row = document.createElement('div');
    row.className = 'd-flex';
    const body = document.createElement('div');
    body.className = 'toast-body';
    body.textContent = msg == null ? '' : String(msg);
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn-close btn-close-white me-2 m-auto';
    close.setAttribute('data-bs-dismiss', 'toast');
    close.setAttribute('aria-label', KV.t('common.close'));
    row.append(body, close);
    el.append(row);
    stack.append(el);
    el.addEventListener('hidden.bs.toast', () => el.remove());
    window.bootstrap.Toast.getOrCreateInstance(el, { delay: kind === 'error' ? 6000 : 3000 }).show();
  };

  KV.error = function (e) {
    const msg = e != null && e.message != null ? e.message : String(e);
    KV.toast(msg, 'error');
  };

  // Bootstrap ignores show and hide while a dialog still fades, which a fast
  // hand or a scanner reaches: such a request waits for the fade.
  function trackFade(m) {
    if (m.dataset.fade != null) return;
    m.dataset.fade = '';
    const set = (state) => () => { m.dataset.fade = state; };
    m.addEventListener('show.bs.modal', set('showing'));
    m.addEventListener('shown.bs.modal', set(''));
    m.addEventListener('hide.bs.modal', set('hiding'));
    m.addEventListener('hidden.bs.modal', set(''));
    // A close button pressed while the dialog fades in closes it once shown.
    m.addEventListener('click', (ev) => {
      if (m.dataset.fade === 'showing' && ev.target.closest('[data-bs-dismiss="modal"]')) KV.hideModal(m);
    });
  }
  KV.showModal = function (m) {
    trackFade(m);
    const modal = window.bootstrap.Modal.getOrCreateInstance(m);
    if (m.dataset.fade === 'hiding') m.addEventListener('hidden.bs.modal', () => modal.show(), { once: true });
    else modal.show();
  };
  KV.hideModal = function (m) {
    trackFade(m);
    const modal = window.bootstrap.Modal.getOrCreateInstance(m);
    if (m.dataset.fade === 'showing') m.addEventListener('shown.bs.modal', () => modal.hide(), { once: true });
    else modal.hide();
  };

  // One dialog serves every confirmation: a question asked while the last
  // one still fades out waits until it is gone, so it is shown and is not
  // answered by the last one's closing.
  let confirmFree = Promise.resolve();
  KV.confirm = function (text, title) {
    const answer = confirmFree.then(() => new Promise((resolve) => {
      const modalEl = byId('confirmModal');
      const ok = byId('confirmOk');
      setText('confirmText', text);
      setText('confirmTitle', title == null || title === '' ? KV.t('common.confirm') : title);
      let confirmed = false;
      // A quick click while the dialog still fades in is kept and acted on
      // once the dialog is shown.
      const onOk = () => { confirmed = true; KV.hideModal(modalEl); };
      const onHidden = () => {
        ok.removeEventListener('click', onOk);
        modalEl.removeEventListener('hidden.bs.modal', onHidden);
        resolve(confirmed);
      };
      ok.addEventListener('click', onOk);
      modalEl.addEventListener('hidden.bs.modal', onHidden);
      KV.showModal(modalEl);
    }));
    confirmFree = answer.then(() => undefined);
    return answer;
  };

  function pagerItem(label, page, pages, state, onPage) {
    const li = document.createElement('li');
    li.className = 'page-item' + (state ? ' ' + state : '');
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'page-link';
    btn.textContent = label;
    btn.dataset.page = String(page);
    if (state === 'disabled') btn.disabled = true;
    if (state === 'active') btn.setAttribute('aria-current', 'page');
    btn.addEventListener('click', () => {
      if (page >= 1 && page <= pages) onPage(page);
    });
    li.append(btn);
    return li;
  }

  // A list drawn again with the rows it already shows keeps its elements, so
  // a click that lands while a repeated answer comes in is not lost.
  const drawnRows = new WeakMap();
  KV.fillRows = function (body, html) {
    if (drawnRows.get(body) === html) return;
    drawnRows.set(body, html);
    body.innerHTML = html;
  };

  KV.pager = function (wrap, showing, ul, res, onPage) {
    const pages = Number(res && res.pages) || 0;
    if (pages <= 1) {
      wrap.classList.add('d-none');
      return;
    }
    wrap.classList.remove('d-none');
    const page = Number(res.page) || 1;
    const count = Array.isArray(res.items) ? res.items.length : 0;
    showing.textContent = KV.t('common.showing') + ' ' + count + ' ' + KV.t('common.of') + ' ' + res.total;
    const start = Math.max(1, page - 2);
    const end = Math.min(pages, start + 4);
    const items = [pagerItem('«', page - 1, pages, page <= 1 ? 'disabled' : '', onPage)];
    for (let p = start; p <= end; p++) items.push(pagerItem(String(p), p, pages, p === page ? 'active' : '', onPage));
    items.push(pagerItem('»', page + 1, pages, page >= pages ? 'disabled' : '', onPage));
    ul.replaceChildren(...items);
  };

  KV.formData = function (form) {
    const out = {};
    for (const el of Array.from(form.elements)) {
      if (!el.name) continue;
      if (el.type === 'checkbox') out[el.name] = !!el.checked;
      else if (el.type === 'radio') { if (el.checked) out[el.name] = el.value; }
      else out[el.name] = el.value == null ? '' : String(el.value);
    }
    return out;
  };

  // The fields of a form that a person can reach, in order.
  function reachableFields(form) {
    return Array.from(form ? form.elements : []).filter((f) =>
      !f.disabled && f.type !== 'hidden' && f.tabIndex >= 0 && f.getClientRects().length > 0);
  }

  // A scanner ends a code with Enter: in a field marked data-enter-next
  // (a barcode) that Enter moves to the next field instead of sending the
  // form half filled.
  function nextField(field) {
    const fields = reachableFields(field.form);
    return fields[fields.indexOf(field) + 1] || null;
  }
  function enterToNext(ev) {
    if (ev.key !== 'Enter' || ev.isComposing || !ev.target.matches || !ev.target.matches('[data-enter-next]')) return;
    ev.preventDefault();
    const next = nextField(ev.target);
    if (next) next.focus();
  }

  // A list beside the form that adds or edits one of its rows (users, NCF
  // ranges, stores, payment methods): loads the list, sends a row's button to
  // its action by the attribute it carries, cancels and saves the form,
  // drawing the list again.
  // `signal` is the screen's own, from the router.
  KV.listAndForm = function (o) {
    const { signal, form, save } = o;
    async function load() {
      let res;
      try {
        res = await KV.api(o.list, null, signal);
      } catch (e) {
        KV.error(e);
        return;
      }
      o.draw(res);
    }
    // The drawn row's button with the same action and record, or the list's first.
    function refocus(btn) {
      const attr = Object.keys(o.actions).find((a) => btn.hasAttribute(a));
      const again = attr && o.rows.querySelector('[' + attr + '="' + CSS.escape(btn.getAttribute(attr)) + '"]');
      const to = again || o.rows.querySelector('button, a[href]');
      if (to) to.focus();
    }
    // A row's button that changes its row: busy until the list is drawn
    // again; the focus stays on that row's button, not on the page.
    async function rowCommand(btn, command, args, savedKey, done) {
      KV.busy(btn, true);
      try {
        await KV.api(command, args, signal);
        KV.toast(KV.t(savedKey));
        if (done) done();
        await load();
        if (!signal || !signal.aborted) refocus(btn);
      } catch (e) {
        KV.error(e);
        KV.busy(btn, false);
        btn.focus();
      }
    }
    o.rows.addEventListener('click', (ev) => {
      for (const [attr, act] of Object.entries(o.actions)) {
        const btn = ev.target.closest('[' + attr + ']');
        if (btn) { act(btn.getAttribute(attr), btn); return; }
      }
    });
    o.cancel.addEventListener('click', o.reset);
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const input = save.input();
      KV.busy(save.button, true);
      try {
        await KV.api(save.command, { input }, signal);
        KV.toast(KV.t(save.saved));
        o.reset();
        await load();
        // Ready for the next record: the form's first field.
        const first = reachableFields(form)[0];
        if (first && (!signal || !signal.aborted)) first.focus();
      } catch (e) {
        KV.error(e);
        if (save.failed) save.failed(e);
      } finally {
        KV.busy(save.button, false);
      }
    });
    return { load, rowCommand };
  };

  KV.busy = function (btn, on) {
    if (!btn) return;
    if (on) {
      // Keep the first markup only: a second "on" must not save the spinner.
      if (!btn.hasAttribute('data-label')) btn.setAttribute('data-label', btn.innerHTML);
      const text = btn.textContent.trim();
      btn.innerHTML = '<span class="spinner-border spinner-border-sm me-1" aria-hidden="true"></span>' + KV.esc(text);
      btn.disabled = true;
    } else {
      if (btn.hasAttribute('data-label')) {
        btn.innerHTML = btn.getAttribute('data-label');
        btn.removeAttribute('data-label');
      }
      btn.disabled = false;
    }
  };

  // ------------------------------------------------------- session utilities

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

  // ----------------------------------------------------------- frame, router

  function hashTarget() {
    const raw = window.location.hash.replace(/^#/, '');
    return raw === '' ? '/dashboard' : raw;
  }

  function decode(s) {
    try { return decodeURIComponent(s); } catch (_) { return s; }
  }

  function parseQuery(text) {
    const query = {};
    if (!text) return query;
    for (const piece of text.split('&')) {
      if (piece === '') continue;
      const parts = piece.split('=');
      query[decode(parts[0])] = parts.length > 1 ? decode(parts[1]) : '';
    }
    return query;
  }

  function splitTarget(target) {
    const at = target.indexOf('?');
    return at < 0 ? { path: target, query: '' } : { path: target.slice(0, at), query: target.slice(at + 1) };
  }

  function matchPattern(pattern, path) {
    const want = pattern.split('/');
    const have = path.split('/');
    if (want.length !== have.length) return null;
    const params = {};
    for (let i = 0; i < want.length; i++) {
      if (want[i].startsWith(':')) params[want[i].slice(1)] = decode(have[i]);
      else if (want[i] !== have[i]) return null;
    }
    return params;
  }

  KV.matchRoute = function (target) {
    const { path, query } = splitTarget(target);
    for (const route of ROUTES) {
      const params = matchPattern(route.pattern, path);
      if (params) return { route, params, query: parseQuery(query) };
    }
    return null;
  };

  KV.renderNav = function () {
    const menu = byId('navMenu');
    if (!menu) return;
    if (!KV.session) {
      menu.innerHTML = '';
      return;
    }
    const current = splitTarget(hashTarget()).path;
    let html = '';
    // A heading is drawn only above an entry the user sees.
    let heading = '';
    for (const row of NAV) {
      if (row.perm && !KV.can(row.perm)) continue;
      const label = KV.esc(KV.t(row.label));
      if (row.header) {
        heading = '<li class="nav-header">' + label + '</li>';
        continue;
      }
      html += heading;
      heading = '';
      const active = current === row.path || (!row.exact && current.startsWith(row.path + '/'));
      html += '<li class="nav-item"><a href="#' + KV.esc(row.path) + '" class="nav-link' + (active ? ' active' : '') +
        '"' + (active ? ' aria-current="page"' : '') + '><i class="nav-icon bi bi-' + KV.esc(row.icon) +
        '"></i><p>' + label + '</p></a></li>';
    }
    menu.innerHTML = html;
  };

  KV.go = function (path) {
    window.location.hash = '#' + path;
  };

  KV.setTitle = function (title, crumbs) {
    setText('pageTitle', title || '');
    document.title = title ? title + ' · ' + PRODUCT : PRODUCT;
    const list = byId('breadcrumbs');
    if (!list) return;
    list.innerHTML = (crumbs || []).map((c) => (c.href
      ? '<li class="breadcrumb-item"><a href="' + KV.esc(c.href) + '">' + KV.esc(c.label) + '</a></li>'
      : '<li class="breadcrumb-item active" aria-current="page">' + KV.esc(c.label) + '</li>')).join('');
  };

  function comingSoon() {
    return '<div class="card kv-soon"><div class="card-body"><i class="bi bi-cone-striped"></i>' +
      '<p class="mb-0 mt-2">' + KV.esc(KV.t('common.coming_soon')) + '</p></div></div>';
  }

  KV.template = template;
  async function template(name) {
    if (hasOwn(htmlCache, name)) return htmlCache[name];
    const path = 'views/' + name + '.html';
    let html;
    try {
      const res = await fetch(path, { cache: 'no-store' });
      html = res.ok ? await res.text() : null;
    } catch (_) {
      html = null;
    }
    if (html == null) html = '<div class="alert alert-danger">' + KV.esc(path) + '</div>';
    htmlCache[name] = html;
    return html;
  }

  // Every screen gets the signal of its own visit: it is aborted as soon as
  // the router moves on, and the screen stops painting after any await.
  KV.route = async function () {
    if (!KV.booted) return;
    if (visit) visit.abort();
    const mine = new AbortController();
    visit = mine;
    const signal = mine.signal;
    const found = KV.matchRoute(hashTarget());
    if (!found) { KV.go('/dashboard'); return; }
    const { route, params, query } = found;
    if (!route.auth && !KV.session) { KV.go('/login'); return; }
    if (route.pattern === '/login' && KV.session) { KV.go('/dashboard'); return; }
    if (route.perm && !KV.can(route.perm)) {
      KV.toast(KV.t('common.forbidden'), 'error');
      KV.go('/dashboard');
      return;
    }

    if (currentView && typeof currentView.destroy === 'function') {
      try { currentView.destroy(); } catch (_) { /* ignored */ }
    }
    currentView = null;
    document.body.classList.toggle('auth-mode', !!route.auth);
    document.body.classList.toggle('bare', !!route.bare);
    KV.renderNav();

    const el = byId('view');
    const view = KV.views[route.view];
    if (!view) {
      KV.setTitle(KV.t(route.title || 'common.app_name'), []);
      el.innerHTML = comingSoon();
      showLoading(false);
      return;
    }
    const html = await template(route.view);
    if (signal.aborted) return;
    el.innerHTML = html;
    KV.applyI18n(el);
    if (route.title) {
      const title = KV.t(route.title);
      KV.setTitle(title, [{ label: KV.t('nav.dashboard'), href: '#/dashboard' }, { label: title }]);
    }
    currentView = view;
    try {
      await view.init(el, params, query, signal);
    } catch (e) {
      if (!signal.aborted) KV.error(e);
    }
    if (signal.aborted) return;
    showLoading(false);
    window.scrollTo(0, 0);
  };

  // The frame's controls are wired once, when the boot reaches the app.
  function wireFrame() {
    document.addEventListener('keydown', enterToNext);

    // The skip link moves the focus without touching the hash, which is the router's.
    const skip = document.querySelector('.skip-link');
    if (skip) {
      skip.addEventListener('click', (ev) => {
        ev.preventDefault();
        byId('main').focus();
      });
    }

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
        KV.api('app_set_locale', { locale: KV.locale }).catch(() => {});
        htmlCache = {};
        KV.route();
      });
    });

    const theme = byId('themeToggle');
    if (theme) {
      theme.addEventListener('click', () => {
        const root = document.documentElement;
        const next = root.getAttribute('data-bs-theme') === 'dark' ? 'light' : 'dark';
        root.setAttribute('data-bs-theme', next);
        root.style.colorScheme = next;
        writeStore('lte-theme', next);
      });
    }

    const logout = byId('btnLogout');
    if (logout) {
      logout.addEventListener('click', async (ev) => {
        ev.preventDefault();
        try { await KV.api('auth_logout'); } catch (_) { /* signs out regardless */ }
        KV.setSession(null);
        KV.go('/login');
      });
    }

    const search = byId('globalSearch');
    if (search) {
      search.addEventListener('submit', (ev) => {
        ev.preventDefault();
        const q = byId('globalSearchInput').value.trim();
        if (q) KV.go('/search?q=' + encodeURIComponent(q));
      });
    }

    window.addEventListener('hashchange', () => { KV.route(); });
  }

  // ------------------------------------------------------------------ boot

  function showLoading(show, message) {
    const screen = byId('screenLoading');
    if (!screen) return;
    screen.classList.toggle('d-none', !show);
    if (message != null) setText('loadingMessage', message);
  }

  async function showFailed(status, cloudAddress) {
    document.body.classList.add('auth-mode');
    const el = byId('view');
    let html;
    try {
      const res = await fetch('views/failed.html', { cache: 'no-store' });
      html = res.ok ? await res.text() : null;
    } catch (_) {
      html = null;
    }
    el.innerHTML = html == null ? '<pre id="failedMessage"></pre>' : html;
    KV.applyI18n(el);
    setText('failedMessage', status.message);
    setText('failedDir', status.data_dir);
    // A refused cloud address is no database failure: the intro would mislead.
    if (cloudAddress) { const intro = byId('failedIntro'); if (intro) intro.classList.add('d-none'); }
    const retry = byId('failedRetry');
    if (retry) retry.addEventListener('click', () => window.location.reload());
    // A server that stopped answering must not lock the owner out: home to the built-in database.
    const home = byId('failedEmbedded');
    if (home && status.mode === 'server') {
      home.classList.remove('d-none');
      byId('failedServer').classList.remove('d-none');
      const intro = byId('failedIntro');
      if (intro) intro.classList.add('d-none');
      home.addEventListener('click', async () => {
        KV.busy(home, true);
        try {
          await KV.api('data_use_embedded');
          window.location.reload();
        } catch (e) {
          setText('failedMessage', errorText(e));
          KV.busy(home, false);
        }
      });
    }
    showLoading(false);
  }

  function isHttps(address) {
    try {
      return new URL(String(address)).protocol === 'https:';
    } catch (_) {
      return false;
    }
  }

  KV.boot = async function () {
    const stored = readStore('kv-locale');
    let first = true;
    let status;
    for (;;) {
      try {
        status = await KV.api('app_status');
      } catch (e) {
        showLoading(true, e.message);
        await KV.sleep(1000);
        continue;
      }
      if (first) {
        first = false;
        // Without a catalogue the screens still work, showing keys as text.
        try { await KV.loadLang(stored || status.locale || 'es'); } catch (_) { /* go on */ }
      }
      setText('appVersion', 'v' + status.version);
      if (status.failed) {
        await showFailed(status);
        return;
      }
      if (status.ready) break;
      showLoading(true, status.message || KV.t('common.loading'));
      await KV.sleep(500);
    }
    KV.status = status;

    if (status.mode === 'cloud') {
      // Only an https address may take the window away from the app.
      if (isHttps(status.cloud_url)) {
        window.location.replace(status.cloud_url);
      } else {
        await showFailed({ message: KV.t('setup.cloud_url_invalid', { url: status.cloud_url }), data_dir: status.data_dir }, true);
      }
      return;
    }

    wireFrame();
    KV.booted = true;

    let target = '/login';
    if (status.needs_setup === true) {
      target = '/setup';
    } else {
      let session = null;
      try { session = await KV.api('auth_session'); } catch (_) { session = null; }
      if (session) {
        KV.setSession(session);
        const wanted = window.location.hash.replace(/^#/, '');
        target = wanted === '' || wanted === '/login' || wanted === '/setup' ? '/dashboard' : wanted;
      }
    }
    // Replacing the hash fires no hashchange, so the first screen is routed once, here.
    window.history.replaceState(null, '', '#' + target);
    await KV.route();
  };
})();
