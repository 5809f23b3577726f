// Physical counts of the business, newest first, and the start of a new one.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k) => KV.t(k);

  const STATUS_CLASS = { OPEN: 'warning', APPLIED: 'success' };
  // Shared with the count view.
  KV.countStatusBadge = function (status) {
    const cls = Object.prototype.hasOwnProperty.call(STATUS_CLASS, status) ? STATUS_CLASS[status] : 'secondary';
    return '<span class="badge text-bg-' + cls + '">' +
      esc(t('inventory.count_status_' + String(status || '').toLowerCase())) + '</span>';
  };

  KV.views.counts = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      KV.saveOnce($('countNew'), {
        signal, command: 'count_create', args: () => ({}),
        shown: (id) => KV.go('/inventory/counts/' + id),
      });

      let counts;
      try {
        counts = await KV.api('counts_list', {}, signal);
      } catch (e) {
        KV.error(e);
        return;
      }
      if (!Array.isArray(counts)) counts = [];
      $('countsEmpty').classList.toggle('d-none', counts.length > 0);
      $('countsTableWrap').classList.toggle('d-none', counts.length === 0);
      $('countsRows').innerHTML = counts.map((c) =>
        '<tr data-href="#/inventory/counts/' + esc(c.id) + '" tabindex="0">' +
        '<td class="fw-semibold">' + esc(c.reference) + '</td>' +
        '<td class="small">' + esc(c.created_at) + '</td>' +
        '<td class="small text-body-secondary">' + esc(c.created_by_name || '') + '</td>' +
        '<td class="num">' + esc(c.line_count) + '</td>' +
        '<td>' + KV.countStatusBadge(c.status) + '</td></tr>').join('');
      const open = (tr) => { window.location.hash = tr.getAttribute('data-href'); };
      for (const tr of $('countsRows').querySelectorAll('tr[data-href]')) {
        tr.addEventListener('click', () => open(tr));
        tr.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') open(tr); });
      }
    },
  };
})();
