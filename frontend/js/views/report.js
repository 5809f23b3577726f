// One report for a period and store scope: the table the back end answers,
// drawn as it comes, printable and saved as a workbook.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k) => KV.t(k);
  const PAGE_STYLE = 'repPageSize';

  // The symbol in a span of its own: the widest reports leave it out at the
  // smallest window, the figure always shows.
  function moneyCell(value) {
    const text = KV.money(value);
    const at = text.indexOf('RD$ ');
    if (at < 0) return esc(text);
    return esc(text.slice(0, at)) + '<span class="kv-cur">RD$ </span>' + esc(text.slice(at + 4));
  }

  function cell(kind, value) {
    if (value == null || value === '') return '';
    if (kind === 'money') return moneyCell(value);
    if (kind === 'qty') return esc(KV.qty(value));
    if (kind === 'percent') return esc((Number(value) || 0).toFixed(1) + ' %');
    return esc(value);
  }

  // Figures keep to one line; names, dates and headings may wrap.
  const numClass = (col) => (col.align === 'R' ? ' class="num text-end text-nowrap"' : '');
  const headClass = (col) => (col.align === 'R' ? ' class="text-end"' : '');

  // A landscape report prints on a landscape sheet; the rule lives only
  // while the report is on screen.
  function pageSize(landscape) {
    let style = document.getElementById(PAGE_STYLE);
    if (!style) {
      style = document.createElement('style');
      style.id = PAGE_STYLE;
      document.head.append(style);
    }
    style.textContent = landscape ? '@page { size: landscape; }' : '';
  }

  KV.views.report = {
    init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const key = params.report;
      const form = $('repFilters');
      let cols = [];
      // Every row stays in the report; the page draws those in view, and
      // the whole table when it is printed.
      const list = KV.rowList($('repRows'), (r) => '<tr>' +
        cols.map((c) => '<td' + numClass(c) + '>' + cell(c.kind, r[c.key]) + '</td>').join('') + '</tr>', signal);

      function args() {
        const f = KV.formData(form);
        return { key, preset: f.preset, from: f.from || null, to: f.to || null, allStores: !!f.all_stores };
      }

      // The whole list's totals: with its rows, or after the first rows of a long list.
      function drawTotals(rep) {
        const totals = rep.totals;
        $('repFoot').innerHTML = totals == null ? '' : '<tr class="fw-bold">' + cols.map((c) => {
          const v = totals[c.key];
          const shown = v == null ? '' : (c.kind === 'text' || c.kind === 'date' ? esc(v) : cell(c.kind, v));
          return '<td' + numClass(c) + '>' + shown + '</td>';
        }).join('') + '</tr>';
      }

      function draw(rep) {
        const title = String(rep.title == null ? '' : rep.title);
        KV.setTitle(title, [{ label: t('reports.title'), href: '#/reports' }, { label: title }]);
        $('repTitle').textContent = title;
        $('repSubtitle').textContent = rep.subtitle == null ? '' : String(rep.subtitle);
        const meta = Array.isArray(rep.meta) ? rep.meta : [];
        $('repMeta').innerHTML = meta.map((m) => '<span class="me-3">' + esc(m[0]) + ': <b>' + esc(m[1]) + '</b></span>').join('');
        cols = Array.isArray(rep.columns) ? rep.columns : [];
        $('repHead').innerHTML = '<tr>' + cols.map((c) => '<th' + headClass(c) + '>' + esc(c.label) + '</th>').join('') + '</tr>';
        const rows = Array.isArray(rep.rows) ? rep.rows : [];
        drawTotals(rep);
        // Wide (landscape) reports take a smaller type, to keep their last columns in view.
        $('repTable').classList.toggle('table-wide', !!rep.landscape);
        $('repTable').classList.toggle('d-none', rows.length === 0);
        $('repEmpty').classList.toggle('d-none', rows.length > 0);
        pageSize(!!rep.landscape);
        list.show(rows);
      }

      // The first screen of rows is asked ahead: a long list (one row per
      // product of a catalogue of 100,000, the 607 of a year, the customers
      // who owe) answers those rows and says there are more, which are then
      // read in a few large parts, each after the last row read (a customer
      // by their oldest open sale and id, a product by its name and id, a
      // sale by its id), while its totals are asked beside them; any other
      // report answers whole at once.
      const after = (row) => {
        if (row.oldest_at != null) return { afterAt: row.oldest_at, afterId: row.id };
        return row.name == null ? { afterId: row.id } : { afterName: row.name, afterId: row.id };
      };
      const load = KV.firstRowsAhead({
        args, ask: (choice) => KV.api('report_run', choice, signal), draw, figures: drawTotals, printButton: $('repPrint'),
        after,
        append: (rows) => list.append(rows),
      });

      async function exportExcel() {
        const btn = $('repExcel');
        const a = args();
        KV.busy(btn, true);
        try {
          const shell = window.__KV_SHELL__;
          const path = await shell.saveDialog({
            defaultPath: key + '-' + KV.today() + '.xlsx',
            filters: [{ name: 'Excel', extensions: ['xlsx'] }],
          });
          if (!path) return;
          await KV.api('report_excel', { ...a, path }, signal);
          KV.toast(t('reports.excel_saved'));
        } catch (e) {
          KV.error(e);
        } finally {
          KV.busy(btn, false);
        }
      }

      form.addEventListener('submit', (ev) => { ev.preventDefault(); load(); });
      $('repPreset').addEventListener('change', (ev) => { if (ev.target.value !== 'custom') load(); });
      $('repAll').addEventListener('change', () => load());
      $('repPrint').addEventListener('click', () => window.print());
      $('repExcel').addEventListener('click', exportExcel);
      return load();
    },
    destroy() {
      const style = document.getElementById(PAGE_STYLE);
      if (style) style.remove();
    },
  };
})();
