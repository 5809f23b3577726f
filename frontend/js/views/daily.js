// One business day of the store: its completed sales, totals per payment,
// stepping a day at a time, printable.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k) => KV.t(k);
  const has = (v) => v != null && v !== '';
  const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

  // Moves a "YYYY-MM-DD" date by `days`, counted from noon so that no
  // time-zone offset skips or repeats a day.
  function shift(text, days) {
    const m = DATE.exec(text);
    if (!m) return text;
    const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12);
    d.setDate(d.getDate() + days);
    const two = (v) => String(v).padStart(2, '0');
    return String(d.getFullYear()).padStart(4, '0') + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
  }

  const dayMonthYear = (text) => {
    const m = DATE.exec(String(text || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] : String(text || '');
  };

  function row(r) {
    let number = '<span class="text-body-secondary text-nowrap">' + esc(KV.saleNumber(r.number)) + '</span>';
    if (has(r.ncf)) number += '<div class="small">' + esc(r.ncf) + '</div>';
    return '<tr data-href="#/sales/' + esc(encodeURIComponent(r.id)) + '" tabindex="0"><td class="num">' + esc(r.time) + '</td><td>' + number +
      '</td><td>' + esc(has(r.customer) ? r.customer : t('sales.walk_in')) + '</td><td class="small text-body-secondary">' +
      esc(r.payment) + '</td><td class="num fw-bold text-nowrap">' + esc(KV.money(r.total)) + '</td></tr>';
  }

  function kindCard(pair) {
    return '<div class="col-6 col-xl-4"><div class="kv-stat p-2 px-3 h-100"><div class="kv-label text-truncate" title="' + esc(pair[0]) + '">' +
      esc(pair[0]) + '</div><div class="fw-bold num text-nowrap">' + esc(KV.money(pair[1])) + '</div></div></div>';
  }

  KV.views.daily = {
    init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const input = $('dailyDate');
      const today = KV.today();
      input.max = today;
      const wanted = query && DATE.test(query.date || '') ? query.date : today;
      input.value = wanted > today ? today : wanted;

      // Every sale of the day stays in the list; the page draws those in
      // view, and the whole day when it is printed. The totals are the back
      // end's, for the whole day, from the first answer on.
      const list = KV.rowList($('dailyRows'), row, signal);
      function draw(rep) {
        $('dailyTitleDate').textContent = '· ' + dayMonthYear(rep.date);
        $('dailyTotal').textContent = KV.money(rep.total);
        $('dailyCount').textContent = KV.count(rep.count) + ' ' + t('reports.sales_count').toLowerCase();
        $('dailyKinds').innerHTML = (Array.isArray(rep.by_kind) ? rep.by_kind : []).map(kindCard).join('');
        const rows = Array.isArray(rep.rows) ? rep.rows : [];
        $('dailyFootTotal').textContent = KV.money(rep.total);
        $('dailyTableWrap').classList.toggle('d-none', rows.length === 0);
        $('dailyEmpty').classList.toggle('d-none', rows.length > 0);
        list.show(rows);
      }
      // A busy day's first screen of sales comes ahead of the whole day.
      const ask = KV.firstRowsAhead({
        args: () => ({ date: input.value }), ask: (choice) => KV.api('daily_report', choice, signal), draw,
        printButton: $('dailyPrint'), after: (row) => ({ afterId: row.id }), append: (rows) => list.append(rows),
      });
      function load() {
        $('dailyNext').disabled = !(input.value < today);
        return ask();
      }

      const step = (days) => {
        const next = shift(input.value || today, days);
        input.value = next > today ? today : next;
        load();
      };
      input.addEventListener('change', () => { if (DATE.test(input.value)) load(); });
      $('dailyPrev').addEventListener('click', () => step(-1));
      $('dailyNext').addEventListener('click', () => step(1));
      $('dailyPrint').addEventListener('click', () => window.print());

      const body = $('dailyRows');
      const open = (tr) => { if (tr && tr.dataset.href) window.location.hash = tr.dataset.href; };
      body.addEventListener('click', (ev) => open(ev.target.closest('tr[data-href]')));
      body.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') open(ev.target.closest('tr[data-href]')); });
      return load();
    },
  };
})();
