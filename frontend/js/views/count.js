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

  // An open count shows the stock of now beside each expected figure, so
  // sales made since the line was counted are not read as missing.
  function lineHtml(it, open) {
    const sku = it.sku ? '<div class="small text-body-secondary">' + esc(it.sku) + '</div>' : '';
    const counted = open
      ? '<input type="number" class="form-control form-control-sm text-end num" step="0.001" min="0" data-figure value="' +
        esc(KV.qty(it.counted)) + '" data-line="' + esc(it.id) + '" aria-label="' + esc(t('inventory.counted') + ' ' + it.name) + '">'
      : esc(KV.qty(it.counted) + ' ' + it.unit);
    const stock = open ? '<td class="num text-body-secondary kv-stock"></td>' : '';
    const recount = '<div class="small text-warning-emphasis kv-recount d-none"></div>';
    return '<tr><td>' + esc(it.name) + sku + recount + '</td>' +
      '<td class="num kv-expected"></td>' + stock +
      '<td class="num">' + counted + '</td><td class="num"></td></tr>';
  }

  // What applying will move for a line, with the figure typed in it (null
  // when nothing was typed): a line counted before and not corrected since
  // moves what the back end says while its figure stays the same; a figure
  // typed anew is a count of now, compared with the stock of now.
  function moves(it, typed) {
    if (typed == null || (it.counted_at != null && !it.recount && typed === num(it.counted))) return num(it.difference);
    return typed - num(it.stock);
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
      $('countHint').classList.toggle('d-none', !open);
      $('countStockHead').classList.toggle('d-none', !open);

      const body = $('countRows');
      body.innerHTML = items.map((it) => lineHtml(it, open)).join('');
      const rows = Array.from(body.querySelectorAll('tr'));
      // Only fields someone typed in are sent; one left empty keeps what was saved.
      const typed = new Set();
      const typedValue = (input) => (input.value.trim() === '' ? null : KV.parseQty(input.value));
      // The figure typed in a line's field and not yet saved, or null.
      const figure = (input) => (input && typed.has(input) ? typedValue(input) : null);
      const redraws = [];
      // Lines corrected after they were counted move nothing; say how many.
      const recountNote = () => {
        const n = items.filter((it, i) => it.recount && figure(rows[i].querySelector('input')) == null).length;
        $('countRecount').textContent = n ? KV.t(open ? 'inventory.count_recount_open' : 'inventory.count_recount_left', { n }) : '';
        $('countRecount').classList.toggle('d-none', n === 0);
      };
      rows.forEach((tr, i) => {
        const cell = tr.lastElementChild;
        const input = tr.querySelector('input');
        const redraw = () => {
          const it = items[i];
          tr.querySelector('.kv-expected').textContent = KV.qty(it.expected) + ' ' + it.unit;
          const stock = tr.querySelector('.kv-stock');
          if (stock) stock.textContent = KV.qty(it.stock) + ' ' + it.unit;
          const v = figure(input);
          diffCell(cell, moves(it, v == null ? null : Math.max(v, 0)));
          const recount = tr.querySelector('.kv-recount');
          recount.textContent = it.recount && v == null ? t('inventory.count_recount') : '';
          recount.classList.toggle('d-none', recount.textContent === '');
        };
        redraws.push(redraw);
        redraw();
        if (!input) return;
        input.addEventListener('input', () => { typed.add(input); redraw(); recountNote(); });
        // Put back as drawn (a scanner's burst undone): nobody counted it.
        input.addEventListener('kv:restored', () => {
          if (input.value === input.defaultValue) typed.delete(input);
          redraw();
          recountNote();
        });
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

      // After a save the lines hold new expected figures: read them again,
      // keeping whatever was typed meanwhile.
      async function refresh(sent) {
        const fresh = await KV.api('count_get', { id }, signal);
        const byId = new Map((Array.isArray(fresh.items) ? fresh.items : []).map((it) => [String(it.id), it]));
        items.forEach((it, i) => { items[i] = byId.get(String(it.id)) || it; });
        for (const input of Array.from(typed)) {
          const was = sent.find((p) => String(p[0]) === input.getAttribute('data-line'));
          if (was && typedValue(input) === was[1]) typed.delete(input);
        }
        redraws.forEach((redraw) => redraw());
        recountNote();
      }

      $('countPrint').addEventListener('click', () => window.print());
      $('countSave').addEventListener('click', async () => {
        if (KV.figureRefused(typed)) return;
        const btn = $('countSave');
        KV.busy(btn, true);
        try {
          const sent = pairs();
          await KV.api('count_save', { id, counted: sent }, signal);
          KV.toast(t('common.saved'));
          await refresh(sent);
        } catch (e) {
          KV.error(e);
        } finally {
          KV.busy(btn, false);
        }
      });
      $('countApply').addEventListener('click', async () => {
        if (KV.figureRefused(typed) || !(await KV.confirm(t('inventory.apply_confirm'))) || signal.aborted) return;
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
      recountNote();
      const first = body.querySelector('input');
      if (first) first.focus();
    },
  };
})();
