// What customers owe, oldest debt first, with the total by age.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k, r) => KV.t(k, r);
  const has = (v) => v != null && v !== '';
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };

  function ageTone(days) {
    if (days > 90) return 'text-bg-danger';
    if (days > 60) return 'text-bg-warning';
    if (days > 30) return 'text-bg-info';
    return 'text-bg-secondary';
  }

  function receivableRow(r, canPay) {
    const link = '#/customers/' + esc(encodeURIComponent(r.id));
    let name = '<a class="fw-semibold" href="' + link + '">' + esc(r.name) + '</a>';
    if (has(r.doc_number)) name += '<div class="small text-body-secondary num">' + esc(r.doc_type + ' ' + r.doc_number) + '</div>';
    if (num(r.credit_limit) > 0 && num(r.due_total) > num(r.credit_limit)) {
      name += '<div class="small text-danger"><i class="bi bi-exclamation-triangle me-1"></i>' + esc(t('customers.over_limit')) + '</div>';
    }
    const date = String(r.oldest_sale || '').split(' ')[0];
    const pay = canPay
      ? '<a class="btn btn-sm btn-primary text-nowrap" href="' + link + '">' + esc(t('customers.receive_payment')) + '</a>'
      : '';
    return '<tr><td>' + name + '</td><td class="d-none d-md-table-cell text-nowrap">' + (has(r.phone) ? esc(r.phone) : '—') + '</td>' +
      '<td class="num">' + esc(r.open_sales) + '</td>' +
      '<td><span class="badge ' + ageTone(num(r.oldest_days)) + '">' + esc(t('customers.age_days', { n: r.oldest_days })) +
      '</span><div class="small text-body-secondary num">' + esc(date) + '</div></td>' +
      '<td class="num fw-bold text-danger text-nowrap">' + esc(KV.money(r.due_total)) + '</td><td class="no-print">' + pay + '</td></tr>';
  }

  KV.views.receivables = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      $('rPrint').addEventListener('click', () => window.print());
      const canPay = KV.can('org.sales.create');
      // Every customer who owes stays in the list; the page draws those in
      // view, and the whole list when it is printed. The first screen of
      // them comes ahead, the whole list's figures and the rest after it.
      const list = KV.rowList($('rRows'), (r) => receivableRow(r, canPay), signal);
      // The whole list's figures: with its first rows when they are the
      // whole list, else after them.
      function figures(res) {
        $('rTotal').textContent = KV.money(res.total);
        $('rCount').textContent = KV.count(res.count != null ? num(res.count) : (res.rows || []).length) + ' ' + t('customers.title').toLowerCase();
        $('rCurrent').textContent = KV.money(res.current);
        $('rD30').textContent = KV.money(res.d30);
        $('rD60').textContent = KV.money(res.d60);
        if (num(res.d90) > 0) {
          $('rD90').textContent = KV.money(res.d90);
          $('rD90Alert').classList.remove('d-none');
        }
        $('rFootTotal').textContent = KV.money(res.total);
      }
      const load = KV.firstRowsAhead({
        args: () => ({}),
        ask: (args) => KV.api('receivables', args, signal),
        draw(res) {
          const rows = Array.isArray(res.rows) ? res.rows : [];
          if (res.total != null) figures(res);
          $('rEmpty').classList.toggle('d-none', rows.length > 0);
          $('rTableWrap').classList.toggle('d-none', rows.length === 0);
          list.show(rows);
        },
        figures,
        after: (row) => ({ afterAt: row.oldest_at, afterId: row.id }),
        append: (rows) => list.append(rows),
        printButton: $('rPrint'),
      });
      await load();
    },
  };
})();
