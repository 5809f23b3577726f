// The hash router: the routes, their screens' templates and the visit that
// each screen gets.
// Matching order matters: fixed segments precede parameters that compete with them.
// `auth` screens show without the frame; `bare` hides the page header;
// `personal` screens show the signed-in person's own records.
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
  { pattern: '/profile', view: 'profile', title: 'common.profile', personal: true },
  { pattern: '/search', view: 'search', title: 'common.search' },
];


(function () {
  const { byId, hasOwn, setText } = KVCore;
  const PRODUCT = 'Kestrova';

  let htmlCache = {};
  let currentView = null;
  let visit = null;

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
    visit = null;
    const target = hashTarget();
    const found = KV.matchRoute(target);
    if (!found) { KV.go('/dashboard'); return; }
    const { route, params, query } = found;
    if (!route.auth && !KV.session) { KV.go('/login'); return; }
    if (route.pattern === '/login' && KV.session) { KV.go('/dashboard'); return; }
    if (route.perm && !KV.can(route.perm)) {
      KV.toast(KV.t('common.forbidden'), 'error');
      KV.go('/dashboard');
      return;
    }
    // The visit asks what became of every key its screen keeps before the
    // screen is drawn: a write whose answer was lost is shown as it stands.
    // A screen of the person's own records is theirs alone on the machine.
    const path = splitTarget(target).path;
    const mine = KVCore.openVisit(route.personal && KV.session ? path + '@' + KV.session.user_id : path);
    visit = mine;
    const signal = mine.signal;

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
      KVCore.showLoading(false);
      return;
    }
    const html = await template(route.view);
    if (signal.aborted) return;
    el.innerHTML = html;
    KV.applyI18n(el);
    // A new screen starts at its top. Not after `init`: a long list goes on
    // loading its rest there while the person already scrolls it.
    window.scrollTo(0, 0);
    if (route.title) {
      const title = KV.t(route.title);
      KV.setTitle(title, [{ label: KV.t('nav.dashboard'), href: '#/dashboard' }, { label: title }]);
    }
    currentView = view;
    try {
      await mine.learned;
      if (signal.aborted) return;
      await view.init(el, params, query, signal);
    } catch (e) {
      if (!signal.aborted) KV.error(e);
    }
    if (signal.aborted) return;
    KVCore.showLoading(false);
  };


  // Templates are translated when drawn: another language draws them afresh.
  KVCore.forgetTemplates = () => { htmlCache = {}; };
  KVCore.hashTarget = hashTarget;
  KVCore.splitTarget = splitTarget;
})();
