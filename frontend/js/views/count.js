// One physical count: expected stock per product, the counted quantities
// typed, saved and applied.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k) => KV.t(k);
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };

  function diffCell(cell, diff) {
    cell.className = 'num ' + (diff === 0 ? 'text-body-secondary' : diff < 0 ? 'text-danger' : 'text-success');
    cell.textContent = (diff > 0 ? '+' : '') + KV.qty(diff);
  }

  function lineHtml(it, open) {
    const sku = it.sku ? '<div class="small text-body-secondary">' + esc(it.sku) + '</div>' : '';
    const counted = open
      ? '<input type="number" class="form-control form-control-sm text-end num" step="0.001" min="0" value="' +
        esc(KV.qty(it.counted)) + '" data-line="' + esc(it.id) + '" aria-label="' + esc(t('inventory.counted') + ' ' + it.name) + '">'
      : esc(KV.qty(it.counted) + ' ' + it.unit);
    return '<tr><td>' + esc(it.name) + sku + '</td>' +
      '<td class="num">' + esc(KV.qty(it.expected) + ' ' + it.unit) + '</td>' +
      '<td class="num">' + counted + '</td><td class="num"></td></tr>';
  }

  KV.views.count = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const id = Number(params.id);
      let data;
      try {
        data = await KV.api('count_get', { id }, signal);
      } catch (e) {
        KV.error(e);
        KV.go('/inventory/counts');
        return;
      }
      const c = data.count || {};
      const items = Array.isArray(data.items) ? data.items : [];
      const open = c.status === 'OPEN';
      KV.setTitle(t('inventory.count') + ' ' + c.reference, [
        { label: t('inventory.title'), href: '#/inventory' },
        { label: t('inventory.counts'), href: '#/inventory/counts' },
        { label: String(c.reference) },
      ]);
      $('countRef').textContent = c.reference;
      $('countStatus').innerHTML = KV.countStatusBadge(c.status);
      let meta = String(c.created_at || '');
      if (c.created_by_name) meta += ' · ' + c.created_by_name;
      if (c.applied_at) meta += ' · ' + t('inventory.applied') + ' ' + c.applied_at;
      $('countMeta').textContent = meta;
      $('countSave').classList.toggle('d-none', !open);
      $('countApply').classList.toggle('d-none', !open);

      const body = $('countRows');
      body.innerHTML = items.map((it) => lineHtml(it, open)).join('');
      const rows = Array.from(body.querySelectorAll('tr'));
      // Only fields someone typed in are sent; one left empty keeps what was saved.
      const typed = new Set();
      const typedValue = (input) => (input.value.trim() === '' ? null : KV.parseQty(input.value));
      rows.forEach((tr, i) => {
        const it = items[i];
        const cell = tr.lastElementChild;
        const input = tr.querySelector('input');
        const redraw = () => {
          const v = input ? typedValue(input) : null;
          diffCell(cell, v == null ? num(it.counted) - num(it.expected) : Math.max(v, 0) - num(it.expected));
        };
        redraw();
        if (!input) return;
        input.addEventListener('input', () => { typed.add(input); redraw(); });
        // Enter walks down the list, as a counter goes shelf by shelf.
        input.addEventListener('keydown', (ev) => {
          if (ev.key !== 'Enter') return;
          ev.preventDefault();
          const next = rows[i + 1] && rows[i + 1].querySelector('input');
          if (next) { next.focus(); next.select(); }
        });
      });

      function pairs() {
        const out = [];
        for (const input of typed) {
          const v = typedValue(input);
          if (v != null) out.push([Number(input.getAttribute('data-line')), v]);
        }
        return out;
      }

      $('countPrint').addEventListener('click', () => window.print());
      $('countSave').addEventListener('click', async () => {
        const btn = $('countSave');
        KV.busy(btn, true);
        try {
          await KV.api('count_save', { id, counted: pairs() }, signal);
          KV.toast(t('common.saved'));
        } catch (e) {
          KV.error(e);
        } finally {
          KV.busy(btn, false);
        }
      });
      $('countApply').addEventListener('click', async () => {
        if (!(await KV.confirm(t('inventory.apply_confirm'))) || signal.aborted) return;
        const btn = $('countApply');
        KV.busy(btn, true);
        try {
          await KV.api('count_save', { id, counted: pairs() }, signal);
          const n = await KV.api('count_apply', { id }, signal);
          KV.toast(KV.t('inventory.count_applied', { n }));
          KV.route();
        } catch (e) {
          KV.error(e);
        } finally {
          KV.busy(btn, false);
        }
      });
      const first = body.querySelector('input');
      if (first) first.focus();
    },
  };
})();
