// The customer directory: search, the owing-only filter, pages of 25.
(function () {
  const esc = (v) => KV.esc(v);
  const has = (v) => v != null && v !== '';

  function docCell(c) {
    if (!has(c.doc_number)) return '—';
    return '<span class="small text-body-secondary num text-nowrap">' + esc(c.doc_type + ' ' + c.doc_number) + '</span>';
  }

  function customerRow(c) {
    const balance = Number(c.balance) > 0
      ? '<span class="badge text-bg-danger num">' + esc(KV.money(c.balance)) + '</span>'
      : '<span class="text-body-secondary">—</span>';
    return '<tr' + (c.is_active ? '' : ' class="opacity-50"') + '><td><a class="fw-semibold" href="#/customers/' +
      esc(encodeURIComponent(c.id)) + '">' + esc(c.name) + '</a><div class="small text-body-secondary">' +
      esc(KV.t('dashboard.sales_count', { n: c.sales_count })) + '</div></td>' +
      '<td class="d-none d-md-table-cell">' + docCell(c) + '</td>' +
      '<td class="d-none d-sm-table-cell text-nowrap">' + (has(c.phone) ? esc(c.phone) : '—') + '</td>' +
      '<td class="num text-nowrap">' + esc(KV.money(c.total_spent)) + '</td><td class="num">' + balance + '</td></tr>';
  }

  KV.views.customers = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      $('custNew').classList.toggle('d-none', !KV.can('org.customers.manage'));
      if (query && has(query.q)) $('custQ').value = query.q;
      // A slower answer to an older search never replaces a newer one.
      const ask = KV.searchCalls(signal, 'custQ');

      let page = 1;
      const search = KV.searchList({
        signal, ask, command: 'customers_list', note: $('custFailed'),
        args: () => ({ q: $('custQ').value, balance: $('custBalance').checked, page }),
        draw(res) {
          if (!el.isConnected) return;
          const items = Array.isArray(res.items) ? res.items : [];
          $('custEmpty').classList.toggle('d-none', items.length > 0);
          $('custTableWrap').classList.toggle('d-none', items.length === 0);
          KV.fillRows($('custRows'), items.map(customerRow).join(''));
          KV.pager($('custPager'), $('custShowing'), $('custPages'), res, load);
        },
        clear() {
          $('custEmpty').classList.add('d-none');
          $('custTableWrap').classList.add('d-none');
          KV.fillRows($('custRows'), '');
          $('custPager').classList.add('d-none');
        },
      });
      function load(p) {
        page = p;
        return search.load();
      }

      const typed = KV.debounce(() => load(1), 300);
      $('custQ').addEventListener('input', typed);
      $('custBalance').addEventListener('change', () => load(1));
      $('custFilter').addEventListener('submit', (ev) => { ev.preventDefault(); load(1); });
      await load(1);
      $('custQ').focus();
    },
  };
})();
