// One physical count: expected stock per product, the counted quantities
// typed, saved and applied. A count holds a line for every tracked product,
// so its lines are read in pages (the first screen of them first) and only
// the rows in view are drawn; a line is found by its code or name through
// the back end, and Enter on a line saves that line alone.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k) => KV.t(k);
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  // Lines read at once after the first screen: a page parses in a few
  // milliseconds, so the page never stops while the rest comes in.
  const PAGE_ROWS = 2000;

  const diffClass = (diff) => 'num ' + (diff === 0 ? 'text-body-secondary' : diff < 0 ? 'text-danger' : 'text-success');
  const diffText = (diff) => (diff > 0 ? '+' : '') + KV.qty(diff);

  // What applying will move for a line, with the figure typed in it (null
  // when nothing was typed): a line counted before and not corrected since
  // moves what the back end says while its figure stays the same; a figure
  // typed anew is a count of now, compared with the stock of now.
  function moves(it, typed) {
    if (typed == null || (it.counted_at != null && !it.recount && typed === num(it.counted))) return num(it.difference);
    return typed - num(it.stock);
  }

  // The line the code names: its barcode, or its SKU in any case; else the
  // only line found.
  function lineOfCode(items, code) {
    const folded = code.toLowerCase();
    return items.find((it) => it.barcode === code || (it.sku != null && String(it.sku).toLowerCase() === folded)) ||
      (items.length === 1 ? items[0] : null);
  }

  KV.views.count = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const id = Number(params.id);
      const ask = (more) => KV.api('count_get', { id, ...more }, signal);
      let head;
      try {
        head = await ask({ limit: KV.FIRST_SCREEN_ROWS });
      } catch (e) {
        KV.error(e);
        KV.go('/inventory/counts');
        return;
      }
      const c = head.count || {};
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

      // The lines as last read, and the figures typed in them and not saved
      // yet (as typed; empty keeps what was saved), by line id. Both outlive
      // the rows drawn, which come and go with the scroll.
      const known = new Map();
      const typed = new Map();
      const typedValue = (line) => {
        const text = typed.get(line);
        return text == null || text.trim() === '' ? null : KV.parseQty(text);
      };
      const figure = (it) => {
        const v = typedValue(it.id);
        return v == null ? null : Math.max(v, 0);
      };

      // An open count shows the stock of now beside each expected figure, so
      // sales made since the line was counted are not read as missing.
      function lineHtml(it) {
        const v = figure(it);
        const sku = it.sku ? '<div class="small text-body-secondary">' + esc(it.sku) + '</div>' : '';
        const recount = it.recount && v == null;
        const shown = typed.has(it.id) ? typed.get(it.id) : KV.qty(it.counted);
        const counted = open
          ? '<input type="number" class="form-control form-control-sm text-end num" step="0.001" min="0" data-figure value="' +
            esc(shown) + '" data-line="' + esc(it.id) + '" aria-label="' + esc(t('inventory.counted') + ' ' + it.name) + '">'
          : esc(KV.qty(it.counted) + ' ' + it.unit);
        const stock = open ? '<td class="num text-body-secondary kv-stock">' + esc(KV.qty(it.stock) + ' ' + it.unit) + '</td>' : '';
        const diff = moves(it, v);
        return '<tr data-line="' + esc(it.id) + '"><td>' + esc(it.name) + sku +
          '<div class="small text-warning-emphasis kv-recount' + (recount ? '' : ' d-none') + '">' +
          (recount ? esc(t('inventory.count_recount')) : '') + '</div></td>' +
          '<td class="num kv-expected">' + esc(KV.qty(it.expected) + ' ' + it.unit) + '</td>' + stock +
          '<td class="num">' + counted + '</td><td class="' + diffClass(diff) + '">' + esc(diffText(diff)) + '</td></tr>';
      }

      const body = $('countRows');
      const list = KV.rowList(body, lineHtml, signal);
      const drawnRow = (line) => body.querySelector('tr[data-line="' + Number(line) + '"]');
      // A drawn row brought up to date in place: every cell but the one with
      // the field, which keeps the focus and what is being typed.
      const parser = document.createElement('tbody');
      function refill(line) {
        const tr = drawnRow(line);
        const it = known.get(line);
        if (!tr || !it) return;
        parser.innerHTML = lineHtml(it);
        const fresh = parser.firstElementChild;
        Array.from(fresh.cells).forEach((cell, k) => {
          const input = tr.cells[k].querySelector('input');
          if (!input) tr.cells[k].replaceWith(cell);
          else if (!typed.has(line) && document.activeElement !== input) input.value = KV.qty(it.counted);
        });
      }

      // Lines corrected after they were counted move nothing; say how many,
      // less those counted again here and not saved yet.
      let recounts = 0;
      function recountNote() {
        let n = recounts;
        for (const line of typed.keys()) {
          const it = known.get(line);
          if (it && it.recount && typedValue(line) != null) n -= 1;
        }
        n = Math.max(n, 0);
        $('countRecount').textContent = n ? KV.t(open ? 'inventory.count_recount_open' : 'inventory.count_recount_left', { n }) : '';
        $('countRecount').classList.toggle('d-none', n === 0);
      }
      // Lines read again update the ones in hand, so every list that holds
      // a line (the whole count, a search) draws it as last read.
      function took(res) {
        const items = (Array.isArray(res.items) ? res.items : []).map((it) => {
          const had = known.get(it.id);
          if (!had) known.set(it.id, it);
          else if (had.recount !== it.recount) recounts += it.recount ? 1 : -1;
          return had ? Object.assign(had, it) : it;
        });
        // A list's first page says how many in all; later reads, line by line.
        if (res.recount != null) recounts = num(res.recount);
        recountNote();
        return items;
      }

      // The lines the search finds (every line without one), page after
      // page; a newer search stops an older one. `found` hears the first page.
      // Printing waits for the last page: a sheet of the first lines would
      // read as the whole count.
      let listing = 0;
      async function readLines(q, res, found) {
        const mine = ++listing;
        $('countPrint').disabled = true;
        try {
          let page = res || (await ask({ q, limit: KV.FIRST_SCREEN_ROWS }));
          let fresh = true;
          // Each line once: one whose product is renamed to a later name
          // while the list comes stays where it was first listed.
          const listed = new Set();
          for (;;) {
            if (mine !== listing || signal.aborted) return;
            const items = took(page);
            const unlisted = items.filter((it) => !listed.has(it.id));
            for (const it of unlisted) listed.add(it.id);
            if (fresh) list.show(unlisted);
            else list.append(unlisted);
            $('countEmpty').classList.toggle('d-none', list.length > 0);
            $('countTableWrap').classList.toggle('d-none', list.length === 0);
            if (fresh && found) found(unlisted);
            fresh = false;
            if (!page.more || items.length === 0) break;
            const last = items[items.length - 1];
            page = await ask({ q, afterName: last.name, afterId: last.product_id, limit: PAGE_ROWS });
          }
        } catch (e) {
          if (mine === listing) KV.error(e);
        }
        if (mine === listing) $('countPrint').disabled = false;
      }

      // Saves the lines named, one after another as they come; each save is
      // followed by a fresh read of its own lines (new expected figures).
      let saving = Promise.resolve();
      function save(lines) {
        const sent = lines.map((line) => [line, typedValue(line)]).filter((p) => p[1] != null);
        const texts = new Map(sent.map(([line]) => [line, typed.get(line)]));
        const done = saving.then(async () => {
          // The count's lines are saved one save after another, under the
          // count's key: the next save learns what became of the one before.
          await KV.write('count_save:' + id, 'count_save', { id, counted: sent }, signal, { sets: true });
          if (sent.length === 0) return;
          const fresh = await ask({ lines: sent.map((p) => p[0]) });
          took(fresh);
          // A figure changed while the save was on its way stays to be saved.
          for (const [line, text] of texts) if (typed.get(line) === text) typed.delete(line);
          for (const [line] of sent) refill(line);
          recountNote();
        });
        saving = done.catch(() => {});
        return done;
      }
      const typedLines = () => Array.from(typed.keys());
      // A line counted far beyond its expected stock is asked about, line by
      // line, before it is saved (lines scrolled out of sight too). True when
      // every such figure stands.
      // A line whose figure came faster than a hand types is asked about too.
      async function farStands(lines) {
        for (const line of lines) {
          const it = known.get(line);
          const v = typedValue(line);
          const input = drawnRow(line) && drawnRow(line).querySelector('input');
          const why = !it || v == null ? null : input && KV.keyedFast(input) ? 'fast' : KV.farFrom('level', v, it.expected);
          if (!why) continue;
          if (!(await KV.askFigure(why, KV.qty(v) + ' ' + it.unit, KV.qty(it.expected) + ' ' + it.unit)) || signal.aborted) {
            if (input && input.isConnected && !signal.aborted) { input.focus(); input.select(); }
            return false;
          }
        }
        return true;
      }
      // A figure typed that only a code could be is refused in words, in its
      // own field when it is drawn.
      const codeTyped = () => KV.figureRefused(typedLines().map((line) =>
        (drawnRow(line) && drawnRow(line).querySelector('input')) || { value: typed.get(line), focus() {} }));

      // Typing, a scanner's burst undone, and Enter, for every line drawn.
      const lineOf = (target) => (target && target.matches && target.matches('input[data-line]') ? Number(target.getAttribute('data-line')) : null);
      body.addEventListener('input', (ev) => {
        const line = lineOf(ev.target);
        if (line == null) return;
        typed.set(line, ev.target.value);
        refill(line);
        recountNote();
      });
      // Put back as it was (a scanner's burst undone): nobody counted it.
      body.addEventListener('kv:restored', (ev) => {
        const line = lineOf(ev.target);
        const it = known.get(line);
        if (line == null || !it) return;
        if (ev.target.value === KV.qty(it.counted)) typed.delete(line);
        refill(line);
        recountNote();
      });
      // Enter saves the line typed in and goes on: down the list, as a
      // counter goes shelf by shelf, or back to the search after a line
      // found by its code or name.
      function goOn(field) {
        if ($('countQ').value.trim() !== '') {
          $('countQ').focus();
          $('countQ').select();
          return;
        }
        const next = field.closest('tr') && field.closest('tr').nextElementSibling;
        const input = next && next.querySelector('input');
        if (input) { input.focus(); input.select(); }
      }
      body.addEventListener('keydown', async (ev) => {
        const line = lineOf(ev.target);
        if (line == null || ev.key !== 'Enter') return;
        ev.preventDefault();
        const field = ev.target;
        if (KV.figureRefused([field])) return;
        if (!(await farStands([line]))) return;
        if (typedValue(line) != null) save([line]).catch((e) => KV.error(e));
        goOn(field);
      });

      // The search asks the back end: a person's letters after a pause, a
      // code (a scanner's Enter, or a person's) at once, its line then
      // ready for its figure.
      let pause = 0;
      $('countQ').addEventListener('input', () => {
        clearTimeout(pause);
        pause = setTimeout(() => readLines($('countQ').value.trim()), 300);
      });
      $('countQ').addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter') return;
        ev.preventDefault();
        clearTimeout(pause);
        const code = $('countQ').value.trim();
        readLines(code, null, (items) => {
          const it = code && lineOfCode(items, code);
          const input = it && drawnRow(it.id) && drawnRow(it.id).querySelector('input');
          if (input && document.activeElement === $('countQ')) { input.focus(); input.select(); }
        });
      });

      $('countPrint').addEventListener('click', () => window.print());
      $('countSave').addEventListener('click', async () => {
        if (codeTyped() || !(await farStands(typedLines()))) return;
        const btn = $('countSave');
        KV.busy(btn, true);
        try {
          await save(typedLines());
          KV.toast(t('common.saved'));
        } catch (e) {
          KV.error(e);
        } finally {
          KV.busy(btn, false);
        }
      });
      $('countApply').addEventListener('click', async () => {
        if (codeTyped() || !(await farStands(typedLines())) || !(await KV.confirm(t('inventory.apply_confirm'))) || signal.aborted) return;
        const btn = $('countApply');
        KV.busy(btn, true);
        try {
          await save(typedLines());
          const n = await KV.write('count_apply:' + id, 'count_apply', { id }, signal);
          KV.toast(KV.t('inventory.count_applied', { n }));
          KV.route();
        } catch (e) {
          KV.writeFailed(e);
        } finally {
          KV.busy(btn, false);
        }
      });
      const rest = readLines('', head);
      const first = body.querySelector('input');
      if (first) first.focus();
      await rest;
    },
  };
})();
