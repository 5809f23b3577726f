// Search results across products, sales and customers, each as far as the
// user may see them.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k) => KV.t(k);
  const has = (v) => v != null && v !== '';
  const joined = (...parts) => parts.filter(has).join(' · ');

  function item(href, main, right) {
    return '<a class="list-group-item list-group-item-action d-flex justify-content-between align-items-start gap-2" href="' +
      esc(href) + '"><div class="min-w-0 text-break">' + main + '</div><div class="text-end text-nowrap">' + right + '</div></a>';
  }

  function productItem(p) {
    const sub = joined(p.sku, p.barcode);
    return item('#/products/' + encodeURIComponent(p.id),
      '<div class="fw-semibold">' + esc(p.name) + '</div>' + (sub ? '<div class="small text-body-secondary">' + esc(sub) + '</div>' : ''),
      '<div class="num">' + esc(KV.money(p.price)) + '</div><div class="small text-body-secondary">' +
        esc(t('sales.stock') + ' ' + KV.qty(p.stock)) + '</div>');
  }

  // Numbers run per store: where the sales found are of several stores, each
  // names its store.
  function saleItem(s, withStore) {
    const who = has(s.customer_name) ? s.customer_name : t('sales.walk_in');
    const store = withStore && has(s.store_name) ? '<div class="small text-body-secondary kv-store">' + esc(s.store_name) + '</div>' : '';
    return item('#/sales/' + encodeURIComponent(s.id),
      '<span class="fw-semibold">' + esc(KV.saleNumber(s.number)) + '</span> <span class="small text-body-secondary">' + esc(s.sold_at) +
        '</span><div class="small">' + esc(who + (has(s.ncf) ? ' · ' + s.ncf : '')) + '</div>' + store,
      '<span class="num">' + esc(KV.money(s.total)) + '</span>');
  }

  function customerItem(c) {
    const sub = joined(c.doc_number, c.phone);
    const balance = Number(c.balance) > 0 ? '<span class="badge text-bg-danger num">' + esc(KV.money(c.balance)) + '</span>' : '';
    return item('#/customers/' + encodeURIComponent(c.id),
      '<div class="fw-semibold">' + esc(c.name) + '</div>' + (sub ? '<div class="small text-body-secondary">' + esc(sub) + '</div>' : ''),
      balance);
  }

  function fill(list, rows, draw) {
    list.innerHTML = Array.isArray(rows) && rows.length > 0
      ? rows.map(draw).join('')
      : '<div class="list-group-item text-body-secondary">' + esc(t('common.no_results')) + '</div>';
  }

  KV.views.search = {
    init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const input = $('srchQ');
      input.value = query && query.q != null ? query.q : '';
      // An answer to a text searched before is never drawn over a newer one.
      const ask = KV.searchCalls(signal, 'srchQ');

      const lists = ['srchProducts', 'srchSales', 'srchCustomers'].map($);
      const search = KV.searchList({
        signal, ask, command: 'global_search', note: $('srchFailed'),
        args: () => ({ q: input.value.trim() }),
        draw(res) {
          if (!input.isConnected) return;
          fill(lists[0], res.products, productItem);
          const sales = Array.isArray(res.sales) ? res.sales : [];
          const withStore = new Set(sales.map((s) => s.store_name)).size > 1;
          fill(lists[1], sales, (s) => saleItem(s, withStore));
          fill(lists[2], res.customers, customerItem);
        },
        clear() {
          for (const list of lists) list.replaceChildren();
        },
      });

      async function run() {
        if (!input.value.trim()) return;
        const btn = $('srchBtn');
        KV.busy(btn, true);
        try {
          await search.load();
        } finally {
          KV.busy(btn, false);
        }
      }

      $('srchForm').addEventListener('submit', (ev) => {
        ev.preventDefault();
        run();
      });
      if (input.value.trim()) run();
      else input.focus();
    },
  };
})();
