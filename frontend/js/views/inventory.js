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
  // Folded once per row: in the background after the list is shown, or at
  // the first search that gets there first.
  const folded = (r) => (r.folded ??= KV.fold(r.name) + '\n' + KV.fold(r.sku) + '\n' + KV.fold(r.barcode));
  const FOLD_SLICE = 2000;
  function foldSoon(rows, signal) {
    let at = 0;
    (function slice() {
      if (signal.aborted || at >= rows.length) return;
      for (const end = Math.min(rows.length, at + FOLD_SLICE); at < end; at += 1) folded(rows[at]);
      setTimeout(slice);
    })();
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
      // whole stock is read once (and again on Enter); the search and the
      // selector pick from it in the page, so a letter typed at 100,000
      // products waits for no answer. The first screen of rows is asked
      // ahead of the whole list and shown while the rest is on its way.
      const list = KV.rowList($('invRows'), (r) => rowHtml(r, seesCost), signal);
      let stock = [];
      let seq = 0;
      function take(res) {
        const v = res.valuation || {};
        if (seesCost) $('statCost').textContent = KV.money(v.cost_value);
        $('statRetail').textContent = KV.money(v.retail_value);
        // Whole units as the back end counts them.
        $('statUnits').textContent = String(num(v.units));
        $('statSkus').textContent = String(num(v.skus));
        stock = Array.isArray(res.rows) ? res.rows : [];
        pick();
      }
      async function load() {
        const mine = ++seq;
        const ask = (more) => KV.api('inventory_list', { filter: 'all', q: '', ...more }, signal);
        let wholeIn = false;
        // An older answer that arrives late is not drawn over a newer one;
        // the whole list reports a failure once for both.
        ask({ first: KV.FIRST_SCREEN_ROWS }).then((res) => { if (mine === seq && !wholeIn) take(res); }, () => {});
        const whole = ask({});
        let res;
        try {
          res = await whole;
        } catch (e) {
          KV.error(e);
          return;
        }
        wholeIn = true;
        if (mine !== seq) return;
        take(res);
        foldSoon(stock, signal);
      }
      function pick() {
        const rows = stock.filter(matches($('invFilterSel').value, $('invQ').value));
        $('invEmpty').classList.toggle('d-none', rows.length > 0);
        $('invTableWrap').classList.toggle('d-none', rows.length === 0);
        list.show(rows);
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
      await load();
    },
  };
})();
