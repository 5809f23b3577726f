// The lines being sold. Adding never waits for the back end: `onChange()`
// hears every change (the screen prices and keeps the sale then), and
// `openLoose(p)` prices a serving of a product sold loose.
KVTill.cart = function (v, { notices, openLoose, onChange }) {
  const { $, search } = v;
  const { asNumber } = KVTill;
  const esc = KV.esc;
  const box = $('cartLines');
  // Half away from zero, like the back end.
  const roundCents = (x) => Math.sign(x) * Math.round(Math.abs(x));

  // Insertion-ordered: the order of the lines sent and priced.
  const lines = new Map();
  let looseSeq = 0;
  // A quantity field that loses the focus because the cart is being drawn
  // again has nothing new to say.
  let drawing = false;

  function pick(p) {
    if (p.sells_loose) openLoose(p);
    else addProduct(p);
  }

  function addProduct(p) {
    const key = String(p.id);
    const entry = lines.get(key);
    if (entry) {
      entry.qty += 1000;
    } else {
      lines.set(key, {
        key, productId: p.id, name: String(p.name), price: asNumber(p.price), listPrice: null, unit: p.unit,
        qty: 1000, stock: asNumber(p.stock), tracked: !!p.track_stock, loose: false,
      });
    }
    added(key);
  }

  function addLoose(p, price, note) {
    looseSeq += 1;
    const key = 'loose:' + p.id + ':' + looseSeq;
    lines.set(key, {
      key, productId: p.id, name: String(p.name) + (note ? ' (' + note + ')' : ''), price, listPrice: asNumber(p.price),
      unit: p.unit, qty: 1000, stock: 0, tracked: false, loose: true,
    });
    added(key);
  }

  // The cart moved on: a note about an earlier code or quantity is stale.
  function added(key) {
    notices.clear();
    draw(key);
  }

  function setQty(key, qty) {
    const entry = lines.get(key);
    if (!entry) return;
    if (!(qty > 0)) lines.delete(key);
    else entry.qty = qty;
    draw(key);
  }

  // What the cashier typed in a line's quantity belongs to the line whatever
  // the engine's order of events (some fire no change for a value a script
  // put back): it is read on change, on leaving the field, on Enter and
  // before a scan from the field redraws the cart. Text that is no number
  // keeps the line as it was, and the note says why. True when the cart was
  // drawn again (the field is gone).
  function takeQty(field, text = field.value) {
    const row = field.closest('.cart-line');
    const entry = row && lines.get(row.dataset.key);
    if (!entry) return false;
    const typed = String(text).trim();
    const qty = KV.parseQty(typed);
    if (qty == null) {
      notices.say(KV.figureRefusal(typed) || KV.t('sales.qty_not_number', { text: typed, qty: KV.qty(entry.qty) }));
      field.value = KV.qty(entry.qty);
      return false;
    }
    if (qty === entry.qty) return false;
    const why = KV.keyedFast(field) ? 'fast' : KV.farFrom('level', qty, entry.tracked ? entry.stock : 0);
    if (why) {
      field.value = KV.qty(entry.qty);
      askQty(entry, qty, why);
      return false;
    }
    setQty(entry.key, qty);
    return true;
  }

  // A quantity far beyond the stock (the floor alone for a product whose
  // stock is not kept) is asked about first; the line keeps its quantity
  // until the cashier says it stands.
  async function askQty(entry, qty, why) {
    const unit = (n) => KV.qty(n) + ' ' + KVTill.unitName(entry.unit);
    const expected = entry.tracked ? KV.t('sales.stock') + ' ' + KV.qty(entry.stock) : KV.t('validation.up_to', { figure: unit(KV.farMost('level', 0)) });
    const stands = await KV.askFigure(why, unit(qty), expected);
    if (!v.alive()) return;
    if (stands && lines.get(entry.key) === entry) setQty(entry.key, qty);
    v.later(() => search.focus(), 0);
  }

  function lineRow(e) {
    const draft = roundCents(e.price * e.qty / 1000);
    let info = esc(KV.money(e.price));
    if (!e.loose) info += ' / ' + esc(KVTill.unitName(e.unit));
    if (e.tracked && e.qty > e.stock) {
      info += ' <span class="text-danger">· ' + esc(KV.t('sales.stock') + ' ' + KV.qty(e.stock)) + '</span>';
    }
    const qtyControls = e.loose ? '' :
      '<button type="button" class="btn btn-outline-secondary" data-act="minus"><i class="bi bi-dash"></i></button>' +
      '<input type="text" class="form-control cart-qty" inputmode="decimal" data-scan data-figure value="' + esc(KV.qty(e.qty)) + '">' +
      '<button type="button" class="btn btn-outline-secondary" data-act="plus"><i class="bi bi-plus"></i></button>';
    return '<div class="cart-line" data-key="' + esc(e.key) + '">' +
      '<div class="cart-info"><div class="small fw-bold">' + esc(e.name) +
      (e.loose ? ' <span class="cart-loose">' + esc(KV.t('catalog.loose_badge')) + '</span>' : '') + '</div>' +
      '<div class="small text-body-secondary">' + info + '</div></div>' +
      '<div class="text-end"><div class="fw-semibold num line-total">' + esc(KV.money(draft)) + '</div>' +
      '<div class="input-group input-group-sm cart-controls mt-1">' + qtyControls +
      '<button type="button" class="btn btn-outline-danger" data-act="remove" data-t-title="sales.remove"><i class="bi bi-trash"></i></button>' +
      '</div></div></div>';
  }

  // `changed` names the line just added or changed: the cashier sees it.
  function draw(changed) {
    const entries = [...lines.values()];
    drawing = true;
    try {
      box.innerHTML = entries.map(lineRow).join('');
    } finally {
      drawing = false;
    }
    KV.applyI18n(box);
    const line = changed == null ? null : box.querySelector('.cart-line[data-key="' + CSS.escape(changed) + '"]');
    if (line) line.scrollIntoView({ block: 'nearest' });
    $('cartCount').textContent = String(entries.length);
    $('cartEmpty').classList.toggle('d-none', entries.length > 0);
    onChange();
  }

  // The back end's figure for a line, once priced.
  function showLineTotal(key, cents) {
    const row = box.querySelector('.cart-line[data-key="' + CSS.escape(key ?? '') + '"] .line-total');
    if (row) row.textContent = KV.money(cents);
  }

  // Checkout gets each line's name too, to name a line whose product is gone.
  function sent(named = false) {
    return [...lines.values()].map((e) => {
      const line = { product_id: e.productId, milli_qty: e.qty, unit_price: e.loose ? e.price : null, is_loose: e.loose };
      if (named) line.name = e.name;
      return line;
    });
  }

  // Lines gone from the catalogue leave the cart; their names are answered.
  function drop(keys) {
    const names = keys.map((key) => lines.get(key).name);
    keys.forEach((key) => lines.delete(key));
    draw();
    return names;
  }

  function clear() {
    lines.clear();
    draw();
  }

  // The sale kept from an earlier visit.
  function restore(kept, seq) {
    for (const e of Array.isArray(kept) ? kept : []) {
      if (e && typeof e.key === 'string' && Number.isInteger(e.productId) && e.qty > 0) lines.set(e.key, e);
    }
    looseSeq = Math.max(looseSeq, Number(seq) || 0);
  }

  function wire() {
    box.addEventListener('click', (ev) => {
      const btn = ev.target.closest('[data-act]');
      if (!btn) return;
      const key = btn.closest('.cart-line').dataset.key;
      const entry = lines.get(key);
      if (!entry) return;
      const act = btn.dataset.act;
      setQty(key, act === 'plus' ? entry.qty + 1000 : act === 'minus' ? entry.qty - 1000 : 0);
      search.focus();
    });
    const leave = (ev) => {
      if (drawing || !ev.target.classList.contains('cart-qty') || !ev.target.isConnected) return;
      // The redraw took the field (and where Tab was going): the next scan
      // must reach the search field.
      if (takeQty(ev.target)) v.later(() => search.focus(), 0);
    };
    box.addEventListener('change', leave);
    box.addEventListener('focusout', leave);
    // Enter in a field of the cart (a quantity, the discount, a selector)
    // is done with it: the next scan goes to the search field.
    v.el.querySelector('.cart-panel').addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter' || !ev.target.matches('input, select')) return;
      ev.preventDefault();
      if (ev.target.classList.contains('cart-qty')) takeQty(ev.target);
      search.focus();
    });
  }

  return {
    pick, addProduct, addLoose, takeQty, draw, showLineTotal, sent, drop, clear, restore, wire,
    size: () => lines.size,
    has: (key) => lines.has(key),
    keys: () => [...lines.keys()],
    kept: () => ({ lines: [...lines.values()], looseSeq }),
  };
};
