// The side menu, in order. A row shows only to a user who may open the
// screen it leads to (its route's right, in router.js); a heading only above
// a row that shows. `exact` keeps an entry inactive on its sub-paths.
const NAV = [
  { path: '/dashboard', icon: 'speedometer2', label: 'nav.dashboard' },
  { header: true, label: 'nav.operation' },
  { path: '/pos', icon: 'basket', label: 'nav.quick_sale' },
  { path: '/sales', icon: 'receipt-cutoff', label: 'nav.sales' },
  { path: '/cash', icon: 'cash-stack', label: 'nav.cash' },
  { header: true, label: 'nav.catalog' },
  { path: '/products', icon: 'box-seam', label: 'nav.products' },
  { path: '/categories', icon: 'tags', label: 'nav.categories' },
  { path: '/inventory', icon: 'boxes', label: 'nav.inventory' },
  { path: '/customers', icon: 'people', label: 'nav.customers', exact: true },
  { path: '/customers/receivables', icon: 'cash-stack', label: 'customers.receivables' },
  { header: true, label: 'reports.title' },
  { path: '/reports', icon: 'graph-up', label: 'nav.reports' },
  { header: true, label: 'nav.management' },
  { path: '/users', icon: 'person-badge', label: 'nav.users' },
  { path: '/activity', icon: 'clipboard-check', label: 'nav.activity' },
  { path: '/fiscal', icon: 'file-earmark-ruled', label: 'nav.fiscal' },
  { path: '/settings', icon: 'gear', label: 'nav.settings' },
];

(function () {
  const { byId, hashTarget, splitTarget } = KVCore;

  function mayOpen(path) {
    const found = KV.matchRoute(path);
    const perm = found && found.route.perm;
    return !perm || KV.can(perm);
  }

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
      if (!row.header && !mayOpen(row.path)) continue;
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
    markMoreBelow();
  };

  // A menu taller than the window scrolls; where the toolkit's scroll bars
  // only show while scrolling, a fade with an arrow at its foot says so
  // until its last entry is in sight.
  let watched = null;
  function markMoreBelow() {
    const box = document.querySelector('.app-sidebar .sidebar-wrapper');
    if (!box) return;
    if (watched !== box) {
      watched = box;
      box.addEventListener('scroll', markMoreBelow, { passive: true });
      window.addEventListener('resize', markMoreBelow);
    }
    const more = box.scrollTop + box.clientHeight < box.scrollHeight - 2;
    box.closest('.app-sidebar').classList.toggle('kv-more-below', more);
  }
  KVCore.markMoreBelow = markMoreBelow;
})();
