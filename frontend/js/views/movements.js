// The stock ledger of the user's store for a period, optionally one product.
(function () {
  const esc = (v) => KV.esc(v);
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };

  // "2025-03-14" → "14/03/2025"
  function dmy(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] : String(text || '');
  }

  function kindLabel(kind) {
    const labels = KV.tmap('inventory.kinds');
    return Object.prototype.hasOwnProperty.call(labels, kind) ? String(labels[kind]) : String(kind);
  }

  function reason(m) {
    if (m.note != null && m.note !== '') return m.note;
    if (m.reference_type === 'sale' && m.reference_id != null) return kindLabel('SALE') + ' #' + m.reference_id;
    return '';
  }

  function rowHtml(m) {
    const q = num(m.quantity);
    const cls = q < 0 ? 'danger' : 'success';
    const sku = m.sku ? ' <span class="small text-body-secondary">' + esc(m.sku) + '</span>' : '';
    return '<tr><td class="small text-nowrap">' + esc(m.created_at) + '</td>' +
      '<td>' + esc(m.product_name) + sku + '</td>' +
      '<td><span class="badge text-bg-' + cls + '">' + esc(kindLabel(m.kind)) + '</span></td>' +
      '<td class="num text-' + cls + '">' + esc((q > 0 ? '+' : '') + KV.qty(q)) + '</td>' +
      '<td class="num">' + esc(KV.qty(m.balance_after)) + '</td>' +
      '<td class="d-none d-md-table-cell">' + esc(m.user_name || '') + '</td>' +
      '<td class="d-none d-lg-table-cell small">' + esc(reason(m)) + '</td></tr>';
  }

  KV.views.movements = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      // Every movement of the period stays in the list; the page draws those
      // in view, and the whole list when it is printed.
      const list = KV.rowList($('movRows'), rowHtml, signal);
      const picker = KV.productPicker($('movProduct'), {
        signal, untracked: true, stock: false, onPick: () => { asked = null; load(); },
      });
      // Opened from a product's history: the first call names it, and its answer labels the filter.
      const wanted = query && query.product != null ? Number(query.product) : NaN;
      let asked = Number.isSafeInteger(wanted) ? wanted : null;

      function args() {
        const preset = $('movPreset').value;
        const custom = preset === 'custom';
        const chosen = picker.current();
        return {
          preset,
          from: custom && $('movFrom').value ? $('movFrom').value : null,
          to: custom && $('movTo').value ? $('movTo').value : null,
          productId: asked ?? (chosen ? chosen.id : null),
        };
      }

      function draw(res) {
        if (asked != null) {
          asked = null;
          picker.set(res.product);
          // A product that is not the business's: every product's movements.
          if (!res.product) return load();
        }
        $('movFrom').value = res.from || '';
        $('movTo').value = res.to || '';
        $('movPeriod').textContent = dmy(res.from) + ' — ' + dmy(res.to);
        const rows = Array.isArray(res.rows) ? res.rows : [];
        // A list cut at its limit says so, with the number the whole list holds.
        $('movCut').textContent = res.cut ? KV.t('inventory.movements_cut', { n: res.count }) : '';
        $('movCut').classList.toggle('d-none', !res.cut);
        $('movEmpty').classList.toggle('d-none', rows.length > 0);
        $('movTableWrap').classList.toggle('d-none', rows.length === 0);
        list.show(rows);
      }

      // A busy period's newest movements come ahead, the rest after the last one listed.
      const load = KV.firstRowsAhead({
        args, ask: (choice) => KV.api('inventory_movements', choice, signal), draw,
        after: (row) => ({ afterId: row.id }), append: (rows) => list.append(rows), printButton: $('movPrint'),
      });

      $('movFilter').addEventListener('submit', (ev) => { ev.preventDefault(); load(); });
      $('movPreset').addEventListener('change', () => { if ($('movPreset').value !== 'custom') load(); });
      $('movPrint').addEventListener('click', () => window.print());
      await load();
    },
  };
})();
