// Every sale of the business, filtered and paged. The filters and the page
// live in the address, so a reload or Back shows the same list.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k) => KV.t(k);
  const has = (v) => v != null && v !== '';
  const FIELDS = ['q', 'from', 'to', 'status'];

  // Numbers run per store: where the page holds sales of several stores,
  // each names its store.
  function saleRow(s, withStore) {
    const status = String(s.status || '');
    const href = '#/sales/' + encodeURIComponent(s.id);
    let number = '<a class="fw-bold text-decoration-none text-nowrap" href="' + esc(href) + '">' + esc(KV.saleNumber(s.number)) + '</a>';
    if (status !== 'COMPLETED') {
      number += ' <span class="badge text-bg-' + esc(KV.statusClass(status)) + '">' + esc(t('sales.' + status.toLowerCase())) + '</span>';
    }
    if (has(s.ncf)) number += '<div class="small text-body-secondary num">' + esc(s.ncf) + '</div>';
    if (withStore && has(s.store_name)) number += '<div class="small text-body-secondary kv-store">' + esc(s.store_name) + '</div>';
    let total = '<span class="fw-bold text-nowrap">' + esc(KV.money(s.total)) + '</span>';
    if (Number(s.due_total) > 0) {
      total += '<div class="small text-danger">' + esc(t('sales.balance_due') + ': ' + KV.money(s.due_total)) + '</div>';
    }
    return '<tr' + (status === 'VOIDED' ? ' class="kv-voided"' : '') + '><td>' + number + '</td><td class="small">' + esc(s.sold_at) +
      '</td><td><div class="kv-cut">' + esc(has(s.customer_name) ? s.customer_name : '—') + '</div></td>' +
      '<td class="small text-body-secondary d-none d-md-table-cell">' + esc(s.cashier_name) + '</td>' +
      '<td class="num small text-nowrap d-none d-lg-table-cell">' + esc(KV.money(s.tax_total)) + '</td><td class="num">' + total + '</td>' +
      '<td class="text-end"><a class="btn btn-sm btn-outline-secondary" href="' + esc(href + '?print=1') + '" title="' +
      esc(t('common.print')) + '" aria-label="' + esc(t('common.print')) + '"><i class="bi bi-printer"></i></a></td></tr>';
  }

  // "#/sales?q=…&page=2": only what is set.
  function address(filters, page) {
    const parts = [];
    for (const k of FIELDS) if (filters[k]) parts.push(k + '=' + encodeURIComponent(filters[k]));
    if (page > 1) parts.push('page=' + page);
    return '#/sales' + (parts.length ? '?' + parts.join('&') : '');
  }

  KV.views.sales = {
    init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const form = $('salesFilter');
      for (const k of FIELDS) if (query && query[k] != null) form.elements[k].value = query[k];
      let page = Math.max(1, parseInt(query && query.page, 10) || 1);
      // A slower answer to an older search never replaces a newer one.
      const ask = KV.searchCalls(signal, 'salesFilter');

      const search = KV.searchList({
        signal, ask, command: 'sales_list', note: $('salesFailed'),
        args() {
          const f = KV.formData(form);
          return { q: f.q, status: f.status, from: f.from || null, to: f.to || null, page };
        },
        draw(res) {
          if (!form.isConnected) return;
          const items = Array.isArray(res.items) ? res.items : [];
          const withStore = new Set(items.map((s) => s.store_name)).size > 1;
          KV.fillRows($('salesRows'), items.map((s) => saleRow(s, withStore)).join(''));
          $('salesTableWrap').classList.toggle('d-none', items.length === 0);
          $('salesEmpty').classList.toggle('d-none', items.length > 0);
          KV.pager($('salesPager'), $('salesShowing'), $('salesPages'), res, (p) => show(p));
        },
        clear() {
          $('salesTableWrap').classList.add('d-none');
          $('salesEmpty').classList.add('d-none');
          KV.fillRows($('salesRows'), '');
          $('salesPager').classList.add('d-none');
        },
      });
      const load = () => search.load();

      // A new entry in the history; the router leaves it alone (no hashchange).
      function show(p) {
        page = p;
        const target = address(KV.formData(form), page);
        if (window.location.hash !== target) window.history.pushState(null, '', target);
        load();
      }

      form.addEventListener('submit', (ev) => {
        ev.preventDefault();
        show(1);
      });
      // The form clears its fields first, then the list reloads.
      form.addEventListener('reset', () => setTimeout(() => show(1), 0));
      return load();
    },
  };
})();
