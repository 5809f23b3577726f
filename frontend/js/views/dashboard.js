// The start screen: the day's figures, the latest sales and quick actions.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k) => KV.t(k);
  const has = (v) => v != null && v !== '';

  const QUICK = [
    ['qaPos', 'org.sales.create'],
    ['qaProduct', 'org.products.manage'],
    ['qaCustomer', 'org.customers.manage'],
    ['qaCash', 'org.cash.manage'],
    ['qaDaily', 'org.reports.view'],
  ];

  function saleRow(s) {
    let number = '<span class="fw-semibold text-nowrap">' + esc(KV.saleNumber(s.number)) + '</span>';
    if (has(s.ncf)) number += '<div class="small text-body-secondary">' + esc(s.ncf) + '</div>';
    const status = String(s.status || '');
    return '<tr data-href="#/sales/' + esc(encodeURIComponent(s.id)) + '" tabindex="0"><td>' + number + '</td><td class="small">' +
      esc(s.sold_at) + '</td><td>' + esc(has(s.customer_name) ? s.customer_name : t('sales.walk_in')) +
      '</td><td class="num text-nowrap">' + esc(KV.money(s.total)) + '</td><td><span class="badge text-bg-' + esc(KV.statusClass(status)) + '">' +
      esc(t('sales.' + status.toLowerCase())) + '</span></td></tr>';
  }

  KV.views.dashboard = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      for (const [id, perm] of QUICK) $(id).classList.toggle('d-none', !KV.can(perm));

      const body = $('dashRecent');
      const open = (row) => { if (row && row.dataset.href) window.location.hash = row.dataset.href; };
      body.addEventListener('click', (ev) => open(ev.target.closest('tr[data-href]')));
      body.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter') open(ev.target.closest('tr[data-href]'));
      });

      let stats;
      try {
        stats = await KV.api('dashboard_stats', null, signal);
      } catch (_) {
        return; // the placeholders stay
      }
      if (!body.isConnected) return;
      $('statSalesToday').textContent = String(Number(stats.sales_today) || 0);
      $('statRevenueToday').textContent = KV.money(stats.revenue_today);
      $('statLowStock').textContent = String(Number(stats.low_stock) || 0);
      $('statReceivables').textContent = KV.money(stats.receivables);
      const recent = Array.isArray(stats.recent) ? stats.recent : [];
      if (recent.length > 0) body.innerHTML = recent.map(saleRow).join('');
    },
  };
})();
