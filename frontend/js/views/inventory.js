// Stock of the user's store: valuation cards, filters and one row per product.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k) => KV.t(k);
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  const FILTERS = ['all', 'in_stock', 'low', 'out'];

  function stockBadge(r) {
    const q = num(r.quantity);
    const cls = q <= 0 ? 'danger' : q <= num(r.min_stock) ? 'warning' : 'success';
    return '<span class="badge text-bg-' + cls + ' num">' + esc(KV.qty(q) + ' ' + r.unit) + '</span>';
  }

  // The stock list's rule, as the back end applies its `filter` and `q`:
  // the text is found in the name (case and accents aside), the SKU or the
  // barcode (case aside), read as the back end's LIKE reads it ("_" any one
  // character, "%" any run, "\" before either takes it as itself).
  const BY_STOCK = {
    low: (r) => num(r.quantity) > 0 && num(r.quantity) <= num(r.min_stock),
    out: (r) => num(r.quantity) <= 0,
    in_stock: (r) => num(r.quantity) > 0,
  };
  const asRegExp = (ch) => ch.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  function likeTest(text) {
    let pattern = '';
    let wild = false;
    for (let i = 0; i < text.length; i += 1) {
      const ch = text[i];
      if (ch === '\\' && i + 1 < text.length) pattern += asRegExp(text[++i]);
      else if (ch === '%' || ch === '_') {
        pattern += ch === '%' ? '.*' : '.';
        wild = true;
      } else pattern += asRegExp(ch);
    }
    if (!wild && !text.includes('\\')) return (s) => s.includes(text);
    // Without the dotAll flag no wildcard runs from one field into the next.
    const re = new RegExp(pattern);
    return (s) => re.test(s);
  }
  // Folded once per row, as each part of the list comes in (or at the first
  // search that gets there first).
  const folded = (r) => (r.folded ??= KV.fold(r.name) + '\n' + KV.fold(r.sku) + '\n' + KV.fold(r.barcode));
  const FOLD_SLICE = 2000;
  // Settles once every row is folded, a slice per task.
  function foldInSlices(rows, signal) {
    return new Promise((done) => {
      let at = 0;
      (function slice() {
        if (signal.aborted) return;
        for (const end = Math.min(rows.length, at + FOLD_SLICE); at < end; at += 1) folded(rows[at]);
        if (at < rows.length) setTimeout(slice);
        else done();
      })();
    });
  }
  // The whole list is searched a slice per task, so a key typed at 100,000
  // products holds the page no longer than a slice. Settles with the rows
  // that pass `test`, or with null once `stale()` says a newer search began.
  const SEARCH_SLICE = 20000;
  async function searchInSlices(rows, test, stale) {
    const found = [];
    for (let at = 0; at < rows.length; at += SEARCH_SLICE) {
      if (at > 0) {
        await new Promise((next) => setTimeout(next));
        if (stale()) return null;
      }
      for (let i = at, end = Math.min(rows.length, at + SEARCH_SLICE); i < end; i += 1) if (test(rows[i])) found.push(rows[i]);
    }
    return found;
  }
  function matches(filter, q) {
    const text = KV.fold(q.trim());
    const byStock = BY_STOCK[filter];
    if (!text) return byStock || (() => true);
    const found = likeTest(text);
    return (r) => (!byStock || byStock(r)) && found(folded(r));
  }

  function rowHtml(r, seesCost) {
    const sku = r.sku ? '<div class="small text-body-secondary">' + esc(r.sku) + '</div>' : '';
    const move = KV.can('org.inventory.manage')
      ? '<a class="btn btn-sm btn-outline-primary" href="#/inventory/move?product=' + esc(r.id) + '" title="' +
        esc(t('inventory.new_movement')) + '" aria-label="' + esc(t('inventory.new_movement')) + '"><i class="bi bi-plus-slash-minus"></i></a>'
      : '';
    const history = '<a class="btn btn-sm btn-outline-secondary" href="#/inventory/movements?product=' + esc(r.id) + '" title="' +
      esc(t('inventory.history')) + '" aria-label="' + esc(t('inventory.history')) + '"><i class="bi bi-clock-history"></i></a>';
    return '<tr><td><div class="fw-semibold">' + esc(r.name) + '</div>' + sku + '</td>' +
      '<td class="d-none d-xl-table-cell small text-body-secondary">' + esc(r.category) + '</td>' +
      '<td class="num text-nowrap">' + stockBadge(r) + '</td>' +
      '<td class="num d-none d-lg-table-cell">' + esc(KV.qty(r.min_stock)) + '</td>' +
      (seesCost ? '<td class="num text-nowrap">' + esc(KV.moneyPlain(r.cost_value)) + '</td>' : '') +
      '<td class="num text-nowrap">' + esc(KV.moneyPlain(r.retail_value)) + '</td>' +
      '<td class="text-end text-nowrap"><div class="d-inline-flex gap-1">' + move + history + '</div></td></tr>';
  }

  KV.views.inventory = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const seesCost = KV.can('org.products.cost.view');
      // Without the cost right the card and the column are not there at all.
      if (!seesCost) {
        $('statCostCol').remove();
        $('thCostValue').remove();
      }
      $('invCountsBtn').classList.toggle('d-none', !KV.can('org.inventory.count'));
      $('invMoveBtn').classList.toggle('d-none', !KV.can('org.inventory.manage'));
      const wanted = query && FILTERS.includes(query.filter) ? query.filter : 'all';
      $('invFilterSel').value = wanted;

      // Every product stays in the list; the page draws those in view. The
      // whole stock is read once (and again on Enter): its first screen of
      // rows ahead, then the rest in parts. Once the whole list is in and
      // searchable, the search and the selector pick from it in the page, so
      // a letter typed at 100,000 products waits for no answer. Until then
      // they ask the back end for their first rows, and the screen says the
      // list is still loading: a product not read yet is never reported absent.
      const list = KV.rowList($('invRows'), (r) => rowHtml(r, seesCost), signal);
      // The whole list, once in and searchable; the rows read so far of the first.
      let whole = null;
      let coming = [];
      // The rows the list shows: `coming`, or the answer to a search.
      let shown = null;
      let loads = 0;
      let picks = 0;
      function valuation(res) {
        const v = res.valuation || {};
        if (seesCost) $('statCost').textContent = KV.money(v.cost_value);
        $('statRetail').textContent = KV.money(v.retail_value);
        // Whole units as the back end counts them.
        $('statUnits').textContent = KV.count(v.units);
        $('statSkus').textContent = KV.count(v.skus);
      }
      // `known`: the rows are an answer, not a list still coming.
      function showRows(rows, known) {
        const none = known && rows.length === 0;
        $('invEmpty').classList.toggle('d-none', !none);
        $('invTableWrap').classList.toggle('d-none', none);
        list.show(rows);
        shown = rows;
      }
      // Said while the list in the page is not the whole stock yet.
      function loading(on) {
        $('invLoading').classList.toggle('d-none', !on);
        $('invTableWrap').setAttribute('aria-busy', String(on));
      }
      const unfiltered = () => $('invFilterSel').value === 'all' && !$('invQ').value.trim();

      async function load() {
        const mine = ++loads;
        // No text given: the whole list takes no turn of the screen's search.
        const ask = (more) => KV.api('inventory_list', { filter: 'all', ...more }, signal);
        loading(whole === null);
        const rows = [];
        const seen = new Set();
        let size = KV.FIRST_SCREEN_ROWS;
        let next = ask({ first: size });
        for (let part = 0; next; part += 1) {
          let res;
          try {
            res = await next;
          } catch (e) {
            // Searches go on asking the back end: the list is not whole.
            if (mine === loads) {
              KV.error(e);
              loading(false);
            }
            return;
          }
          if (mine !== loads) return;
          // The store's valuation sums the whole store: asked alone once the
          // first rows are in, it never holds them back.
          if (part === 0) {
            ask({ first: 0 }).then((v) => { if (mine === loads) valuation(v); }, (e) => { if (mine === loads) KV.error(e); });
          }
          const got = Array.isArray(res.rows) ? res.rows : [];
          // The next part is on its way while this one is made searchable.
          next = null;
          if (got.length >= size) {
            const last = got[got.length - 1];
            size = KV.PART_ROWS;
            next = ask({ first: size, afterName: last.name, afterId: last.id });
          }
          // A product renamed between two parts is not listed twice.
          const fresh = got.filter((r) => !seen.has(r.id) && seen.add(r.id));
          for (const r of fresh) rows.push(r);
          if (!whole) {
            coming = rows;
            // A list already showing the rows coming takes the part at its
            // end: the rows drawn and measured stay as they are.
            if (shown === coming && fresh.length) list.append(fresh);
            else if (shown !== coming && unfiltered()) showRows(coming, !next);
          }
          await foldInSlices(got, signal);
          if (mine !== loads) return;
        }
        whole = rows;
        coming = [];
        loading(false);
        // The list already shows every row: drawing it again would move the
        // rows under a person scrolling them.
        if (shown !== rows || !unfiltered()) pick();
      }

      // Before the whole list is in, a search or a selector choice asks the
      // back end for its first screen of rows.
      const backEnd = KV.searchList({
        signal, ask: KV.searchCalls(signal, 'invQ'), command: 'inventory_list', note: $('invFailed'),
        args: () => ({ filter: $('invFilterSel').value, q: $('invQ').value, first: KV.FIRST_SCREEN_ROWS }),
        draw(res) {
          if (!whole) showRows(Array.isArray(res.rows) ? res.rows : [], true);
        },
        clear() {
          if (whole) return;
          showRows([], false);
          $('invTableWrap').classList.add('d-none');
        },
      });
      async function pickFromWhole(filter, q, mine) {
        const found = await searchInSlices(whole, matches(filter, q), () => mine !== picks || signal.aborted);
        if (found) showRows(found, true);
      }
      function pick() {
        const mine = ++picks;
        const filter = $('invFilterSel').value;
        const q = $('invQ').value;
        if (whole || unfiltered()) backEnd.stop();
        if (whole) pickFromWhole(filter, q, mine);
        else if (unfiltered()) showRows(coming, false);
        else backEnd.load();
      }
      // One pick per frame however fast the keys come (a scanner's burst).
      let pending = 0;
      function pickSoon() {
        if (!pending) pending = requestAnimationFrame(() => { pending = 0; pick(); });
      }

      $('invFilter').addEventListener('submit', (ev) => { ev.preventDefault(); load(); });
      $('invFilterSel').addEventListener('change', pick);
      $('invQ').addEventListener('input', pickSoon);
      // The search has the focus from the start: the whole list, coming in
      // after the first rows, takes no focus from a field chosen meanwhile.
      $('invQ').focus();
      // Not awaited: the screen is shown with its first rows, while the rest
      // of a long list comes in under its own loading mark.
      load();
    },
  };
})();
