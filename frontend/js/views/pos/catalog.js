// The product grid, the category chips, the search field and the scanner's
// codes. `pick(p)` takes a product found; `ready` resolves once the screen
// has loaded; `onTyped()` hears each change of the search text.
KVTill.catalog = function (v, { notices, pick, ready, onTyped }) {
  const SEARCH_DELAY = 180;
  const { $, search } = v;
  const { asNumber } = KVTill;
  const esc = KV.esc;
  const grid = $('posGrid');

  let products = [];
  let categoryId = null;
  // The search text the grid was drawn for.
  let gridText = '';
  let searchTimer = null;
  // An older answer never replaces the grid of a newer search.
  const ask = KV.searchCalls(v.signal, 'posSearch');
  // The scans not yet done, in the order read.
  let scanning = null;

  function stockLine(p) {
    if (p.sells_loose) return '<span class="t-loose">' + esc(KV.t('catalog.loose_badge')) + '</span>';
    if (p.track_stock) {
      if (asNumber(p.stock) <= 0) return esc(KV.t('sales.out_of_stock'));
      return esc(KV.t('sales.stock') + ': ' + KV.qty(p.stock));
    }
    return esc(KVTill.unitName(p.unit));
  }

  function tile(p) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'pos-tile';
    // Tab goes from the search field to the cart, not through sixty tiles.
    b.tabIndex = -1;
    if (p.track_stock && !p.sells_loose && asNumber(p.stock) <= 0) b.classList.add('out-of-stock');
    const colour = KV.colour(p.category_color);
    if (colour) {
      b.classList.add('has-cat');
      b.style.setProperty('--kv-cat', colour);
    }
    b.innerHTML = '<span class="t-name">' + esc(p.name) + '</span>' +
      '<span class="t-foot"><span class="t-price">' + esc(KV.money(p.price)) + '</span>' +
      '<span class="t-stock">' + stockLine(p) + '</span></span>';
    b.addEventListener('click', () => {
      search.focus();
      pick(p);
    });
    return b;
  }

  function drawGrid(list, text) {
    products = Array.isArray(list) ? list : [];
    gridText = text;
    const frag = document.createDocumentFragment();
    for (const p of products) frag.append(tile(p));
    grid.replaceChildren(frag);
    $('posEmpty').classList.toggle('d-none', products.length > 0);
  }

  // The grid shows the products of the text in the field, or none and the
  // words saying why: a cashier never picks from another text's tiles.
  const gridList = KV.searchList({
    signal: v.signal, ask, command: 'pos_search', note: $('posGridNote'),
    args: () => ({ q: search.value.trim(), categoryId }),
    draw: (list, asked) => drawGrid(list, asked.q),
    clear() {
      drawGrid([], null);
      $('posEmpty').classList.add('d-none');
    },
  });

  function loadGrid() {
    v.cancel(searchTimer);
    searchTimer = null;
    return gridList.load();
  }

  function searchSoon() {
    v.cancel(searchTimer);
    searchTimer = v.later(loadGrid, SEARCH_DELAY);
  }

  function drawChips(categories) {
    const chips = $('posChips');
    let html = '<button type="button" class="btn btn-sm btn-primary pos-chip" data-cat="">' +
      esc(KV.t('catalog.all_categories')) + '</button>';
    for (const c of categories) {
      const colour = KV.colour(c.color);
      const dot = colour ? '<span class="chip-dot" style="background-color:' + colour + '"></span>' : '<span class="chip-dot"></span>';
      html += '<button type="button" class="btn btn-sm btn-outline-secondary pos-chip" data-cat="' + esc(c.id) + '">' +
        dot + esc(c.name) + '</button>';
    }
    chips.innerHTML = html;
  }

  function chooseChip(ev) {
    const chips = $('posChips');
    const chip = ev.target.closest('.pos-chip');
    if (!chip) return;
    for (const other of chips.querySelectorAll('.pos-chip')) {
      const on = other === chip;
      other.classList.toggle('btn-primary', on);
      other.classList.toggle('btn-outline-secondary', !on);
    }
    categoryId = chip.dataset.cat === '' ? null : Number(chip.dataset.cat);
    loadGrid();
    search.focus();
  }

  // "Not found" only when the back end says so: a refused look-up (the
  // session ended, the database away) says why in its own words. A scan the
  // cashier was told to repeat is dropped: its late answer adds nothing.
  async function scanCode(code, single) {
    let p;
    try {
      p = await KV.apiOrRepeat('pos_scan', { code }, v.signal);
    } catch (e) {
      if (v.alive()) notices.refused(e.message);
      return;
    }
    p = p || single;
    if (!v.alive()) return;
    if (!p) notices.missed(code);
    else pick(p);
    loadGrid();
  }

  // Scans run in the order read, so the cart follows the scanner; one read
  // while the screen still loads waits for it.
  function queue(code, single = null) {
    const p = (scanning || ready).then(() => scanCode(code, single)).catch(() => {});
    scanning = p;
    p.then(() => { if (scanning === p) scanning = null; });
  }

  function scan() {
    // The code is used up as its Enter arrives: whatever a scanner types
    // after it, even before this code is looked up, is the next code.
    const code = search.value.trim();
    search.value = '';
    v.cancel(searchTimer);
    searchTimer = null;
    if (!code) return;
    // The grid's only product stands for the text only when the grid was
    // drawn for exactly that text: a scan typed after a search is a code.
    queue(code, products.length === 1 && gridText === code ? products[0] : null);
  }

  // Escape in the search field: the text and its note go, the grid shows all.
  function reset() {
    search.value = '';
    notices.clear();
    loadGrid();
  }

  // A scanner types wherever the focus is: a key that would be lost on a
  // button, a tile, the page or a dialog closing goes to the search field
  // instead. Digits typed on a selector are a scan too; letters there pick
  // an option.
  function toSearch(ev) {
    if (ev.ctrlKey || ev.altKey || ev.metaKey || ev.key.length !== 1) return;
    const at = document.activeElement;
    if (at === search) return;
    if (v.openDialog()) return;
    // A closing dialog keeps the focus on its field until it is gone:
    // whatever is typed there then is lost with it.
    if (at && at.closest('.modal:not(.show)')) {
      search.focus();
      return;
    }
    if (at && at.matches('input:not([type=radio]):not([type=checkbox]):not([type=button]), textarea')) return;
    if (at && at.tagName === 'SELECT' && !/[0-9]/.test(ev.key)) return;
    search.focus();
  }

  function wire() {
    $('posChips').addEventListener('click', chooseChip);
    search.addEventListener('input', () => {
      notices.clear();
      onTyped();
      searchSoon();
    });
    search.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter') return;
      ev.preventDefault();
      scan();
    });
    $('posSearchClear').addEventListener('click', () => {
      search.value = '';
      loadGrid();
      search.focus();
    });
  }

  return {
    drawGrid, drawChips, loadGrid, queue, reset, toSearch, wire,
    // Resolves once every scan read so far is done.
    settled: () => scanning || Promise.resolve(),
    scanning: () => scanning !== null,
  };
};
