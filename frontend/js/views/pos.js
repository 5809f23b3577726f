// Point-of-sale screen. The cart lives here (and is kept for the sign-in) so that adding is instant;
// every amount shown is confirmed by pos_quote, and checkout prices again.
(function () {
  const QUOTE_DELAY = 140;
  const SEARCH_DELAY = 180;
  const FOCUS_DELAY = 350;
  const QUICK_AMOUNTS = [10000, 20000, 50000, 100000, 200000];

  const esc = (v) => KV.esc(v);
  const validColour = KV.colour;
  // Half away from zero, like the back end.
  const roundCents = (x) => Math.sign(x) * Math.round(Math.abs(x));
  const asNumber = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  // One minus sign for every amount taken off.
  const minus = (cents) => '\u2212' + KV.money(cents);
  // Units are stored as codes; the cashier reads their names.
  function unitName(code) {
    const names = KV.tmap('catalog.units');
    return Object.prototype.hasOwnProperty.call(names, code) ? String(names[code]) : String(code ?? '');
  }
  const MAX_METHOD_KEYS = 9;
  // The largest note: change beyond it, and beyond the sale, is asked about first.
  const LARGEST_NOTE = 200000;

  // An RNC (9 digits) or a cédula (11), dashes and spaces as printed.
  const readsAsDocument = (code) => /^[0-9][0-9 -]*$/.test(code) && [9, 11].includes(code.replace(/[ -]/g, '').length);

  function quickAmounts(total) {
    const list = [total];
    const rounded = Math.ceil(total / 10000) * 10000;
    if (rounded > total) list.push(rounded);
    for (const a of QUICK_AMOUNTS) if (a > total && !list.includes(a)) list.push(a);
    return list.slice(0, 6);
  }

  // ------------------------------------------------------------ screen
  // One visit of the screen: its elements, its state and its timers, shared
  // by the parts below. Each part adds its own functions to it (`cart`,
  // `pricing`, `payment`, `scanning`), which the others call through it.

  function screenBase(el, signal) {
    const $ = (id) => el.querySelector('#' + id);
    const s = {
      boot: null,
      methods: [],
      // What a cash payment may fall short of the total, as the back end allows.
      shortfall: 0,
      cart: new Map(),
      products: [],
      categoryId: null,
      // The sale's customer ({ id, name, doc_number }), or none: walk-in.
      customer: null,
      // The fiscal type the till starts each sale with.
      startNcf: '',
      // The fiscal types that need a buyer with an RNC or a cédula.
      creditTypes: new Set(),
      // The amount received whose large change the cashier was asked about.
      bigChange: null,
      lastTotal: 0,
      loose: null,
      looseSeq: 0,
      busy: false,
      opening: false,
      quoteTimer: null,
      quoteSeq: 0,
      quoting: null,
      searchTimer: null,
      searchSeq: 0,
      scanning: null,
      ready: null,
      // Keys typed from F2 on until the amount field has the focus: they
      // are the amount, whatever the dialog's fade.
      ahead: null,
      // The search text the grid was drawn for.
      gridText: '',
      timers: new Set(),
      destroyed: false,
    };

    function later(fn, ms) {
      const id = setTimeout(() => { s.timers.delete(id); fn(); }, ms);
      s.timers.add(id);
      return id;
    }
    function cancel(id) {
      clearTimeout(id);
      s.timers.delete(id);
    }

    // The delayed focus of a dialog's first field waits until the dialog is
    // shown (Bootstrap then takes the focus for the dialog, and the frame's
    // script for its autofocus field) and never takes the caret from a field
    // the cashier already went to.
    function focusSoon(modalId, field, then) {
      const m = $(modalId);
      const go = () => {
        if (!m.classList.contains('show') || !field.isConnected) return;
        const at = document.activeElement;
        if (!(at && at !== field && m.contains(at) && at.matches('input, select, textarea'))) {
          field.focus();
          field.select();
        }
        if (then) then();
      };
      later(() => {
        if (m.dataset.fade) m.addEventListener('shown.bs.modal', go, { once: true });
        else go();
      }, FOCUS_DELAY);
    }

    return {
      el, $, s, signal, later, cancel, focusSoon,
      // Bootstrap ignores show and hide while a dialog still fades: the core waits for the fade.
      showModal: (id) => KV.showModal($(id)),
      hideModal: (id) => KV.hideModal($(id)),
      search: $('posSearch'),
      cartBox: $('cartLines'),
      charge: $('btnCharge'),
      discount: $('discountPct'),
      customer: $('cartCustomer'),
      ncf: $('cartNcf'),
    };
  }

  // ------------------------------------------------------------ scanning
  // The product grid, the category chips, the search field and the scanner.

  function scanningPart(x) {
    const { $, s, search } = x;
    const grid = $('posGrid');

    function stockLine(p) {
      if (p.sells_loose) return '<span class="t-loose">' + esc(KV.t('catalog.loose_badge')) + '</span>';
      if (p.track_stock) {
        if (asNumber(p.stock) <= 0) return esc(KV.t('sales.out_of_stock'));
        return esc(KV.t('sales.stock') + ': ' + KV.qty(p.stock));
      }
      return esc(unitName(p.unit));
    }

    function tile(p) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'pos-tile';
      // Tab goes from the search field to the cart, not through sixty tiles.
      b.tabIndex = -1;
      if (p.track_stock && !p.sells_loose && asNumber(p.stock) <= 0) b.classList.add('out-of-stock');
      const colour = validColour(p.category_color);
      if (colour) {
        b.classList.add('has-cat');
        b.style.setProperty('--kv-cat', colour);
      }
      b.innerHTML = '<span class="t-name">' + esc(p.name) + '</span>' +
        '<span class="t-foot"><span class="t-price">' + esc(KV.money(p.price)) + '</span>' +
        '<span class="t-stock">' + stockLine(p) + '</span></span>';
      b.addEventListener('click', () => {
        search.focus();
        x.cart.pick(p);
      });
      return b;
    }

    function drawGrid(list, text) {
      s.products = Array.isArray(list) ? list : [];
      s.gridText = text;
      const frag = document.createDocumentFragment();
      for (const p of s.products) frag.append(tile(p));
      grid.replaceChildren(frag);
      $('posEmpty').classList.toggle('d-none', s.products.length > 0);
    }

    async function loadGrid() {
      x.cancel(s.searchTimer);
      s.searchTimer = null;
      const seq = ++s.searchSeq;
      const q = search.value.trim();
      let list;
      try {
        list = await KV.api('pos_search', { q, categoryId: s.categoryId }, x.signal);
      } catch (_) {
        return;
      }
      // An older answer must not replace the grid of a newer search.
      if (seq === s.searchSeq) drawGrid(list, q);
    }

    function searchSoon() {
      x.cancel(s.searchTimer);
      s.searchTimer = x.later(loadGrid, SEARCH_DELAY);
    }

    function drawChips(categories) {
      const chips = $('posChips');
      let html = '<button type="button" class="btn btn-sm btn-primary pos-chip" data-cat="">' +
        esc(KV.t('catalog.all_categories')) + '</button>';
      for (const c of categories) {
        const colour = validColour(c.color);
        const dot = colour ? '<span class="chip-dot" style="background-color:' + colour + '"></span>' : '<span class="chip-dot"></span>';
        html += '<button type="button" class="btn btn-sm btn-outline-secondary pos-chip" data-cat="' + esc(c.id) + '">' +
          dot + esc(c.name) + '</button>';
      }
      chips.innerHTML = html;
      chips.addEventListener('click', (ev) => {
        const chip = ev.target.closest('.pos-chip');
        if (!chip) return;
        for (const other of chips.querySelectorAll('.pos-chip')) {
          const on = other === chip;
          other.classList.toggle('btn-primary', on);
          other.classList.toggle('btn-outline-secondary', !on);
        }
        s.categoryId = chip.dataset.cat === '' ? null : Number(chip.dataset.cat);
        loadGrid();
        search.focus();
      });
    }

    // A miss at a till is a lost sale line: the field is marked, the code
    // named and a short tone sounds; the field is empty for the next scan.
    function missed(code) {
      search.classList.add('is-invalid');
      const box = $('posMiss');
      box.textContent = KV.t('sales.scan_not_found', { code });
      box.classList.remove('d-none');
      beep();
    }
    function clearMiss() {
      search.classList.remove('is-invalid');
      $('posMiss').classList.add('d-none');
    }
    function beep() {
      try {
        s.audio ??= new AudioContext();
        const osc = s.audio.createOscillator();
        const gain = s.audio.createGain();
        osc.frequency.value = 220;
        gain.gain.value = 0.08;
        osc.connect(gain).connect(s.audio.destination);
        osc.start();
        osc.stop(s.audio.currentTime + 0.25);
      } catch (_) { /* no sound device: the mark on screen stays */ }
    }

    async function scanCode(code, single) {
      let p = null;
      try { p = await KV.api('pos_scan', { code }, x.signal); } catch (_) { p = null; }
      if (!p) p = single;
      if (s.destroyed) return;
      if (!p) missed(code);
      else x.cart.pick(p);
      loadGrid();
    }

    function scan() {
      // The code is used up as its Enter arrives: whatever a scanner types
      // after it, even before this code is looked up, is the next code.
      const code = search.value.trim();
      search.value = '';
      x.cancel(s.searchTimer);
      s.searchTimer = null;
      if (!code) return;
      // The grid's only product stands for the text only when the grid was
      // drawn for exactly that text: a scan typed after a search is a code.
      queue(code, s.products.length === 1 && s.gridText === code ? s.products[0] : null);
    }

    // Scans run in the order read, so the cart follows the scanner; one read
    // while the screen still loads waits for it.
    function queue(code, single = null) {
      const p = (s.scanning || s.ready).then(() => scanCode(code, single)).catch(() => {});
      s.scanning = p;
      p.then(() => { if (s.scanning === p) s.scanning = null; });
    }

    // A scanner types wherever the focus is: a key that would be lost on a
    // button, a tile or the page goes to the search field instead. Digits
    // typed on a selector are a scan too; letters there pick an option.
    function toSearch(ev) {
      if (ev.ctrlKey || ev.altKey || ev.metaKey || ev.key.length !== 1) return;
      const at = document.activeElement;
      if (at === search) return;
      const open = x.el.querySelector('.modal.show');
      if (open && open.id !== 'doneModal') return;
      if (at && at.matches('input:not([type=radio]):not([type=checkbox]):not([type=button]), textarea')) return;
      if (at && at.tagName === 'SELECT' && !/[0-9]/.test(ev.key)) return;
      search.focus();
    }

    function wire() {
      search.addEventListener('input', () => {
        clearMiss();
        // The next customer's first scan closes the note of the last sale.
        if ($('doneModal').classList.contains('show')) x.hideModal('doneModal');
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

    return { drawGrid, drawChips, loadGrid, clearMiss, toSearch, queue, wire };
  }

  // ------------------------------------------------------------ cart
  // The lines being sold, and the dialog that prices a loose serving.

  function cartPart(x) {
    const { $, s, search, cartBox } = x;

    function pick(p) {
      if (!p.sells_loose) {
        addProduct(p);
        return;
      }
      // A serving is priced in its own dialog: one still open (a scan from
      // the payment's fields) makes way for it.
      const open = x.el.querySelector('.modal.show:not(#doneModal)');
      if (!open) {
        openLoose(p);
        return;
      }
      open.addEventListener('hidden.bs.modal', () => openLoose(p), { once: true });
      KV.hideModal(open);
    }

    // A scan from a line's quantity keeps the quantity typed before it: the
    // field is left as a cashier leaves it, which sets the line; the search
    // field takes the next scan.
    function keepQty(field, text) {
      field.value = text;
      search.focus();
    }

    function addProduct(p) {
      const key = String(p.id);
      const entry = s.cart.get(key);
      if (entry) {
        entry.qty += 1000;
      } else {
        s.cart.set(key, {
          key, productId: p.id, name: String(p.name), price: asNumber(p.price), listPrice: null, unit: p.unit,
          qty: 1000, stock: asNumber(p.stock), tracked: !!p.track_stock, loose: false,
        });
      }
      draw(key);
    }

    function addLoose(p, price, note) {
      s.looseSeq += 1;
      const key = 'loose:' + p.id + ':' + s.looseSeq;
      s.cart.set(key, {
        key, productId: p.id, name: String(p.name) + (note ? ' (' + note + ')' : ''), price, listPrice: asNumber(p.price),
        unit: p.unit, qty: 1000, stock: 0, tracked: false, loose: true,
      });
      draw(key);
    }

    function setQty(key, qty) {
      const entry = s.cart.get(key);
      if (!entry) return;
      if (!(qty > 0)) s.cart.delete(key);
      else entry.qty = qty;
      draw(key);
    }

    function lineRow(e) {
      const draft = roundCents(e.price * e.qty / 1000);
      let info = esc(KV.money(e.price));
      if (!e.loose) info += ' / ' + esc(unitName(e.unit));
      if (e.tracked && e.qty > e.stock) {
        info += ' <span class="text-danger">· ' + esc(KV.t('sales.stock') + ' ' + KV.qty(e.stock)) + '</span>';
      }
      const qtyControls = e.loose ? '' :
        '<button type="button" class="btn btn-outline-secondary" data-act="minus"><i class="bi bi-dash"></i></button>' +
        '<input type="text" class="form-control cart-qty" inputmode="decimal" data-scan value="' + esc(KV.qty(e.qty)) + '">' +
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
      const entries = [...s.cart.values()];
      cartBox.innerHTML = entries.map(lineRow).join('');
      KV.applyI18n(cartBox);
      const line = changed == null ? null : cartBox.querySelector('.cart-line[data-key="' + CSS.escape(changed) + '"]');
      if (line) line.scrollIntoView({ block: 'nearest' });
      $('cartCount').textContent = String(entries.length);
      x.keepSale();
      $('cartEmpty').classList.toggle('d-none', entries.length > 0);
      x.charge.disabled = entries.length === 0;
      x.pricing.scheduleQuote();
    }

    // Checkout gets each line's name too, to name a line whose product is gone.
    function lines(named = false) {
      return [...s.cart.values()].map((e) => {
        const line = { product_id: e.productId, milli_qty: e.qty, unit_price: e.loose ? e.price : null, is_loose: e.loose };
        if (named) line.name = e.name;
        return line;
      });
    }

    function openLoose(p) {
      s.loose = p;
      $('looseName').textContent = p.name;
      $('looseList').textContent = KV.t('sales.list_price') + ': ' + KV.money(p.price);
      $('loosePrice').value = '';
      $('looseNote').value = '';
      $('looseWhole').textContent = KV.t('sales.loose_whole') + ' · ' + KV.money(p.price);
      x.showModal('looseModal');
      x.focusSoon('looseModal', $('loosePrice'));
    }

    function looseWhole() {
      if (!s.loose) return;
      const p = s.loose;
      s.loose = null;
      x.hideModal('looseModal');
      // The next scan may come while the dialog still fades out.
      search.focus();
      addProduct(p);
    }

    function looseAdd() {
      if (!s.loose) return;
      const price = KV.parseMoney($('loosePrice').value);
      if (!(price > 0)) {
        $('loosePrice').focus();
        return;
      }
      const p = s.loose;
      s.loose = null;
      x.hideModal('looseModal');
      search.focus();
      addLoose(p, price, $('looseNote').value.trim());
    }

    function wire() {
      cartBox.addEventListener('click', (ev) => {
        const btn = ev.target.closest('[data-act]');
        if (!btn) return;
        const key = btn.closest('.cart-line').dataset.key;
        const entry = s.cart.get(key);
        if (!entry) return;
        const act = btn.dataset.act;
        setQty(key, act === 'plus' ? entry.qty + 1000 : act === 'minus' ? entry.qty - 1000 : 0);
        search.focus();
      });
      cartBox.addEventListener('change', (ev) => {
        if (!ev.target.classList.contains('cart-qty')) return;
        const key = ev.target.closest('.cart-line').dataset.key;
        setQty(key, KV.parseQty(ev.target.value) || 0);
        // The redraw took the field (and where Tab was going): the next scan
        // must reach the search field.
        x.later(() => search.focus(), 0);
      });
      // Enter in a field of the cart (a quantity, the discount, a selector)
      // is done with it: the next scan goes to the search field.
      x.el.querySelector('.cart-panel').addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter' || !ev.target.matches('input, select')) return;
        ev.preventDefault();
        search.focus();
      });
      $('cartClear').addEventListener('click', async () => {
        if (s.cart.size > 0 && !(await KV.confirm(KV.t('sales.clear_cart_confirm'), KV.t('sales.clear_cart')))) {
          x.later(() => search.focus(), 0);
          return;
        }
        x.newSale();
        // After the dialog's own return of the focus to this button.
        x.later(() => search.focus(), 0);
      });
    }

    function wireLoose() {
      $('looseWhole').addEventListener('click', looseWhole);
      $('looseAdd').addEventListener('click', looseAdd);
      $('loosePrice').addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter') return;
        ev.preventDefault();
        looseAdd();
      });
    }

    return { pick, keepQty, draw, lines, wire, wireLoose };
  }

  // ------------------------------------------------------------ pricing
  // The totals shown are the back end's quote of the cart as it is now.

  function pricingPart(x) {
    const { $, s, cartBox, discount } = x;

    const discountValue = () => asNumber(discount.value);

    function showTotals(q) {
      $('sumSubtotal').textContent = KV.money(q.subtotal);
      $('sumTax').textContent = KV.money(q.tax);
      $('sumTotal').textContent = KV.money(q.total);
      $('payTotal').textContent = KV.money(q.total);
      const d = asNumber(q.discount);
      $('sumDiscountRow').classList.toggle('d-none', !(d > 0));
      $('sumDiscount').textContent = d > 0 ? minus(d) : '';
    }

    function scheduleQuote() {
      // Any answer still on its way now prices an older cart.
      s.quoteSeq += 1;
      x.cancel(s.quoteTimer);
      s.quoteTimer = x.later(() => { s.quoteTimer = null; runQuote(); }, QUOTE_DELAY);
    }

    function runQuote() {
      const seq = ++s.quoteSeq;
      if (s.cart.size === 0) {
        s.lastTotal = 0;
        showTotals({ subtotal: 0, discount: 0, tax: 0, total: 0 });
        return Promise.resolve();
      }
      const keys = [...s.cart.keys()];
      const p = KV.api('pos_quote', { lines: x.cart.lines(), discountPercent: discountValue() }, x.signal).then((q) => {
        if (seq !== s.quoteSeq || !q) return;
        if (dropGone(keys, q)) return;
        showTotals(q);
        const was = s.lastTotal;
        s.lastTotal = asNumber(q.total);
        x.payment.follow(was);
        (Array.isArray(q.lines) ? q.lines : []).forEach((line, i) => {
          const at = Number.isInteger(line.sort) ? line.sort : i;
          const row = cartBox.querySelector('.cart-line[data-key="' + CSS.escape(keys[at] ?? '') + '"] .line-total');
          if (row) row.textContent = KV.money(line.line_total);
        });
      }, () => { /* the last figures stay; checkout prices again anyway */ });
      s.quoting = p;
      p.then(() => { if (s.quoting === p) s.quoting = null; });
      return p;
    }

    // A line the quote no longer prices left the catalogue: it goes out of the
    // cart, by name, and the cart is priced again without it.
    function dropGone(keys, q) {
      const priced = new Set((Array.isArray(q.lines) ? q.lines : []).map((line, i) => (Number.isInteger(line.sort) ? line.sort : i)));
      const gone = keys.filter((key, i) => !priced.has(i) && s.cart.has(key));
      if (gone.length === 0) return false;
      const names = gone.map((key) => s.cart.get(key).name);
      gone.forEach((key) => s.cart.delete(key));
      names.forEach((name) => KV.toast(KV.t('sales.product_removed', { product: name }), 'warning'));
      // The dialog showed the old total: the cashier charges the new one.
      if (x.el.querySelector('#payModal.show')) x.hideModal('payModal');
      x.cart.draw();
      return true;
    }

    // The payment dialog must show the total of the cart as it is now.
    async function settleQuote() {
      if (s.quoteTimer) {
        x.cancel(s.quoteTimer);
        s.quoteTimer = null;
        runQuote();
      }
      while (s.quoting) await s.quoting;
    }

    function wire() {
      discount.addEventListener('input', scheduleQuote);
    }

    return { discountValue, scheduleQuote, settleQuote, runQuote, wire };
  }

  // ------------------------------------------------------------ payment
  // The payment dialog, the checkout and the note of the sale made.

  function paymentPart(x) {
    const { $, s, el, search, ncf } = x;
    const received = $('payReceived');
    const payError = $('payError');

    function chosenMethod() {
      const on = $('payMethods').querySelector('input:checked');
      return on ? s.methods.find((m) => String(m.id) === on.value) || null : null;
    }

    const receivedCents = () => KV.parseMoney(received.value) || 0;

    function updateChange() {
      const m = chosenMethod();
      const change = m && m.kind === 'CASH' ? Math.max(0, receivedCents() - s.lastTotal) : 0;
      $('payChange').textContent = KV.money(change);
      $('payRefWrap').classList.toggle('d-none', !(m && m.requires_reference));
    }

    // Every sale's dialog opens on the cash method, whatever the last sale used.
    function cashIndex() {
      const i = s.methods.findIndex((m) => m.kind === 'CASH');
      return i < 0 ? 0 : i;
    }

    function drawMethods() {
      const first = cashIndex();
      $('payMethods').innerHTML = s.methods.map((m, i) => {
        const id = 'payMethod' + i;
        return '<input type="radio" class="btn-check" name="payMethod" id="' + id + '" value="' + esc(m.id) + '"' +
          (i === first ? ' checked' : '') + ' autocomplete="off">' +
          // The key shows through CSS, so the label's text stays the method's name.
          '<label class="btn btn-outline-primary" for="' + id + '"' +
          (i < MAX_METHOD_KEYS ? ' aria-keyshortcuts="Alt+' + (i + 1) + '" data-key="Alt+' + (i + 1) + '"' : '') + '>' + esc(m.name) +
          '</label>';
      }).join('');
    }

    function chooseMethod(i) {
      const radio = $('payMethods').querySelectorAll('input[type=radio]')[i];
      if (!radio) return;
      radio.checked = true;
      updateChange();
    }

    function drawKeys() {
      const keys = quickAmounts(s.lastTotal);
      $('payKeys').innerHTML = keys.map((a, i) => '<button type="button" class="btn btn-outline-secondary tender-key num" data-amount="' +
        esc(a) + '">' + esc(i === 0 ? KV.t('sales.exact') : KV.moneyPlain(a)) + '</button>').join('');
    }

    // A receipt that gives tax credit needs a buyer with an RNC or a cédula;
    // checkout decides, the till says it before taking the money.
    function buyerMissing() {
      const type = ncf.value;
      if (!s.creditTypes.has(type) || (s.customer && s.customer.tax_id)) return false;
      KV.toast(KV.t('fiscal.error_needs_tax_id', { type }), 'error');
      if (!$('cartCustomerWrap').classList.contains('d-none')) x.customer.focus();
      return true;
    }

    async function open() {
      // Another dialog of the screen is up (or this one): leave it be.
      if (s.opening || s.busy || el.querySelector('.modal.show')) return;
      s.opening = true;
      s.ahead = [];
      try {
        if (s.scanning) await s.scanning;
        await x.pricing.settleQuote();
      } finally {
        s.opening = false;
      }
      if (s.cart.size === 0 || el.querySelector('.modal.show') || buyerMissing()) {
        s.ahead = null;
        return;
      }
      s.bigChange = null;
      payError.classList.add('d-none');
      $('payTotal').textContent = KV.money(s.lastTotal);
      received.value = (s.lastTotal / 100).toFixed(2);
      $('payRef').value = '';
      drawKeys();
      chooseMethod(cashIndex());
      x.showModal('payModal');
      x.focusSoon('payModal', received, replayAhead);
    }

    // Keys typed before the amount field had the focus, taken while the
    // dialog opened: a key goes on the amount as typed there, Enter completes.
    function takeAhead(ev) {
      if (!s.ahead || ev.ctrlKey || ev.altKey || ev.metaKey) return;
      if (ev.key.length !== 1 && ev.key !== 'Backspace' && ev.key !== 'Enter') return;
      ev.preventDefault();
      ev.stopPropagation();
      s.ahead.push({ key: ev.key, at: ev.timeStamp });
    }

    // A scanner's burst among them is a scan, as in the amount field itself.
    function replayAhead() {
      const keys = s.ahead || [];
      s.ahead = null;
      const enter = keys.findIndex((k) => k.key === 'Enter');
      const scanned = enter < 0 ? -1 : KV.scanStart(keys.slice(0, enter + 1));
      // The preset total is selected: the first key typed replaces it.
      let text = null;
      const put = keys.slice(0, scanned >= 0 ? scanned : enter < 0 ? keys.length : enter);
      for (const k of put) {
        k.before = text ?? received.value;
        text = k.key === 'Backspace' ? (text ?? '').slice(0, -1) : (text ?? '') + k.key;
      }
      // A scan still coming in goes on in the field.
      if (enter < 0) KV.typedAhead(received, put.slice(put.findLastIndex((k) => k.key === 'Backspace') + 1));
      if (text != null) {
        received.value = text;
        updateChange();
      }
      if (scanned >= 0) x.scanning.queue(keys.slice(scanned, enter).map((k) => k.key).join('').trim());
      else if (enter >= 0) complete();
    }

    // A scan from the dialog's fields changed the cart: the keys and the
    // change follow the new total, and an amount still at the old one takes it.
    function follow(was) {
      if (!$('payModal').classList.contains('show')) return;
      if (received.value === (was / 100).toFixed(2)) received.value = (s.lastTotal / 100).toFixed(2);
      drawKeys();
      updateChange();
    }

    function payFail(text) {
      payError.textContent = text;
      payError.classList.remove('d-none');
    }

    async function complete() {
      if (s.busy || s.methods.length === 0) return;
      // A product scanned from the dialog is still being priced: the total it makes is the one charged.
      if (s.quoteTimer || s.quoting) {
        await x.pricing.settleQuote();
        if (s.busy) return;
      }
      payError.classList.add('d-none');
      const m = chosenMethod();
      if (!m) return;
      const total = s.lastTotal;
      const got = receivedCents();
      const customerId = s.customer ? s.customer.id : null;
      if (m.kind === 'CASH' && got + s.shortfall < total) {
        payFail(KV.t('sales.error_short_payment'));
        return;
      }
      // Change larger than the sale and than any note is more likely a slip
      // (a code in the amount) than money: the same amount again confirms it.
      const change = m.kind === 'CASH' ? got - total : 0;
      if (change > Math.max(total, LARGEST_NOTE) && s.bigChange !== got) {
        s.bigChange = got;
        payFail(KV.t('sales.confirm_large_change', { change: KV.money(change) }));
        return;
      }
      if (m.kind === 'CREDIT' && customerId == null) {
        payFail(KV.t('sales.error_credit_needs_customer'));
        return;
      }
      const cash = m.kind === 'CASH';
      const reference = $('payRef').value;
      const input = {
        lines: x.cart.lines(true),
        payments: [{
          payment_method_id: m.id,
          kind: m.kind,
          label: m.name,
          amount: cash ? Math.min(got, total) : total,
          tendered: cash ? got : null,
          reference: reference === '' ? null : reference,
        }],
        customer_id: customerId,
        ncf_type: ncf.value === '' ? null : ncf.value,
        global_discount_percent: x.pricing.discountValue(),
      };
      const btn = $('payComplete');
      s.busy = true;
      KV.busy(btn, true);
      try {
        const sale = await KV.api('pos_checkout', { input }, x.signal);
        afterSale(sale);
      } catch (e) {
        payFail(e.message);
        // A product may have left the catalogue since the last quote.
        x.pricing.runQuote();
      } finally {
        s.busy = false;
        KV.busy(btn, false);
      }
    }

    function afterSale(sale) {
      $('doneNumber').textContent = KV.saleNumber(sale.number) + (sale.ncf ? ' · ' + sale.ncf : '');
      const change = asNumber(sale.change_due);
      $('doneChangeLabel').textContent = change > 0 ? KV.t('sales.change') + ':' : '';
      $('doneChangeAmount').textContent = change > 0 ? KV.money(change) : '';
      $('doneChange').classList.toggle('d-none', !(change > 0));
      $('donePrint').setAttribute('href', '#/sales/' + encodeURIComponent(sale.id) + '?print=1');
      const payEl = $('payModal');
      payEl.addEventListener('hidden.bs.modal', () => x.showModal('doneModal'), { once: true });
      x.hideModal('payModal');

      x.newSale();
      x.scanning.loadGrid();
      search.focus();
    }

    function wire() {
      x.charge.addEventListener('click', open);
      $('payMethods').addEventListener('change', updateChange);
      received.addEventListener('input', updateChange);
      // Enter completes from the amount and from the reference alike; the
      // checks of complete() decide whether what was entered covers the sale.
      for (const field of [received, $('payRef')]) {
        field.addEventListener('keydown', (ev) => {
          if (ev.key !== 'Enter' || ev.isComposing) return;
          ev.preventDefault();
          complete();
        });
      }
      $('payKeys').addEventListener('click', (ev) => {
        const key = ev.target.closest('.tender-key');
        if (!key) return;
        received.value = (asNumber(key.dataset.amount) / 100).toFixed(2);
        updateChange();
      });
      $('payComplete').addEventListener('click', complete);
      // Closed before the amount field took the keys (Escape): they are dropped.
      $('payModal').addEventListener('hidden.bs.modal', () => { s.ahead = null; });
    }

    return { open, follow, chooseMethod, drawMethods, takeAhead, wire };
  }

  // ------------------------------------------------------------ customer
  // The sale's customer, found on demand among the business's active
  // customers by a name in part or a document as printed; the back end
  // reads the document the way the customer form keeps it.

  function customerPart(x) {
    const { $, s, search, customer } = x;
    const list = $('cartCustomerList');
    let found = [];
    // The text the drawn matches were found for (null: none drawn).
    let foundFor = null;
    let active = 0;
    let timer = null;
    let seq = 0;

    const label = (c) => (c ? String(c.name) + (c.doc_number ? ' — ' + c.doc_number : '') : '');

    function close() {
      found = [];
      foundFor = null;
      list.classList.add('d-none');
      list.replaceChildren();
      customer.setAttribute('aria-expanded', 'false');
      customer.removeAttribute('aria-activedescendant');
    }

    // None is the walk-in customer.
    function choose(c) {
      x.cancel(timer);
      seq += 1;
      s.customer = c ? { id: c.id, name: String(c.name), doc_number: c.doc_number ?? null, tax_id: !!c.tax_id } : null;
      customer.value = label(s.customer);
      close();
      x.keepSale();
    }

    function drawList() {
      if (found.length === 0) {
        list.innerHTML = '<div class="list-group-item small text-body-secondary">' + esc(KV.t('common.no_results')) + '</div>';
        customer.removeAttribute('aria-activedescendant');
      } else {
        list.innerHTML = found.map((c, i) => '<div role="option" id="cartCustomerOpt' + i + '" data-i="' + i + '"' +
          ' aria-selected="' + (i === active) + '" class="list-group-item list-group-item-action py-1 px-2' + (i === active ? ' active' : '') + '">' +
          '<div class="small fw-semibold text-truncate">' + esc(c.name) + '</div>' +
          (c.doc_number ? '<div class="small num opacity-75">' + esc(c.doc_number) + '</div>' : '') + '</div>').join('');
        customer.setAttribute('aria-activedescendant', 'cartCustomerOpt' + active);
        const on = list.children[active];
        if (on) on.scrollIntoView({ block: 'nearest' });
      }
      place();
      list.classList.remove('d-none');
      customer.setAttribute('aria-expanded', 'true');
    }

    // Over the cart, under the field: the cart's body scrolls and would cut a list inside it.
    function place() {
      const r = customer.parentElement.getBoundingClientRect();
      list.style.left = r.left + 'px';
      list.style.top = (r.bottom + 2) + 'px';
      list.style.width = r.width + 'px';
      list.style.maxHeight = Math.max(120, window.innerHeight - r.bottom - 12) + 'px';
    }

    // Resolves once the matches of the text now in the field are drawn.
    async function find() {
      x.cancel(timer);
      timer = null;
      const q = customer.value.trim();
      if (q === '') {
        close();
        return;
      }
      if (foundFor === q) return;
      const mine = ++seq;
      let rows;
      try {
        rows = await KV.api('pos_customers', { q }, x.signal);
      } catch (_) {
        return;
      }
      if (mine !== seq || s.destroyed || document.activeElement !== customer) return;
      found = Array.isArray(rows) ? rows : [];
      foundFor = q;
      active = 0;
      drawList();
    }

    function move(by) {
      if (found.length === 0) return;
      active = (active + by + found.length) % found.length;
      drawList();
    }

    // Enter takes the match marked, the first unless the arrows moved; with
    // no match the text stays for the cashier to mend.
    async function pick() {
      const q = customer.value.trim();
      if (q === '') {
        choose(null);
        search.focus();
        return;
      }
      if (foundFor !== q) await find();
      if (foundFor !== q || customer.value.trim() !== q || found.length === 0) return;
      choose(found[active] || found[0]);
      search.focus();
    }

    function onKey(ev) {
      if (ev.isComposing) return;
      const handled = { Enter: pick, Escape: () => { choose(null); search.focus(); },
        ArrowDown: () => (foundFor == null ? find() : move(1)), ArrowUp: () => move(-1) }[ev.key];
      if (!handled) return;
      // The cart's own Enter and the screen's Escape would act on the search field.
      ev.preventDefault();
      ev.stopPropagation();
      handled();
    }

    function wire() {
      customer.addEventListener('focus', () => customer.select());
      customer.addEventListener('input', () => {
        seq += 1;
        x.cancel(timer);
        timer = x.later(find, SEARCH_DELAY);
      });
      customer.addEventListener('keydown', onKey);
      // Leaving the field unpicked shows the customer the sale still has.
      customer.addEventListener('blur', () => {
        x.cancel(timer);
        seq += 1;
        close();
        customer.value = label(s.customer);
      });
      // A click on a match keeps the focus in the field until it is taken.
      list.addEventListener('mousedown', (ev) => ev.preventDefault());
      list.addEventListener('click', (ev) => {
        const row = ev.target.closest('[data-i]');
        if (!row) return;
        choose(found[Number(row.dataset.i)]);
        search.focus();
      });
    }

    return { choose, wire };
  }

  // ------------------------------------------------------------ the whole

  function createScreen(el, signal) {
    const x = screenBase(el, signal);
    const { $, s, search } = x;
    x.scanning = scanningPart(x);
    x.cart = cartPart(x);
    x.pricing = pricingPart(x);
    x.payment = paymentPart(x);
    x.customers = customerPart(x);

    const KEPT = 'till';
    // The sale under way outlives a visit elsewhere while the sign-in lasts.
    x.keepSale = function () {
      if (!s.boot) return;
      const clean = s.cart.size === 0 && !s.customer && x.ncf.value === s.startNcf && x.pricing.discountValue() === 0;
      KV.keep(KEPT, clean ? null : {
        lines: [...s.cart.values()], looseSeq: s.looseSeq, customer: s.customer,
        ncf: x.ncf.value, discount: x.discount.value,
      });
    };

    // The next customer's sale starts as the till does.
    x.newSale = function () {
      s.cart.clear();
      x.discount.value = '0';
      x.ncf.value = s.startNcf;
      x.customers.choose(null);
      x.cart.draw();
    };

    function restore(boot) {
      const kept = KV.kept(KEPT);
      if (!kept) return;
      for (const e of Array.isArray(kept.lines) ? kept.lines : []) {
        if (e && typeof e.key === 'string' && Number.isInteger(e.productId) && e.qty > 0) s.cart.set(e.key, e);
      }
      s.looseSeq = Math.max(s.looseSeq, Number(kept.looseSeq) || 0);
      const c = kept.customer;
      if (c && Number.isInteger(c.id)) x.customers.choose(c);
      const type = [...x.ncf.options].find((o) => o.value === kept.ncf && !o.disabled);
      if (type) x.ncf.value = type.value;
      if (boot.can_discount && kept.discount != null) x.discount.value = String(kept.discount);
    }

    function fill(boot) {
      s.boot = boot;
      s.methods = Array.isArray(boot.methods) ? boot.methods : [];
      $('sumTaxLabel').textContent = boot.tax_name == null ? '' : String(boot.tax_name);
      $('discountWrap').classList.toggle('d-none', !boot.can_discount);
      $('posOpenDrawer').classList.toggle('d-none', !!boot.cash_open || !boot.can_open_cash);
      $('posDrawerOpen').classList.toggle('d-none', !boot.cash_open);

      // The field searches the whole business: the start-up list only tells
      // whether there is any customer to find.
      const customers = Array.isArray(boot.customers) ? boot.customers : [];
      if (customers.length) $('cartCustomerWrap').classList.remove('d-none');

      const ncf = x.ncf;
      const types = Array.isArray(boot.ncf_types) ? boot.ncf_types : [];
      if (types.length) {
        const labels = KV.tmap('fiscal.ncf_types');
        ncf.replaceChildren(new Option(KV.t('sales.no_ncf'), '', true, true));
        for (const n of types) {
          const type = String(n.ncf_type);
          const label = Object.prototype.hasOwnProperty.call(labels, type) ? labels[type] : '';
          const opt = new Option(type + ' — ' + label + ' (' + n.remaining + ')', type);
          if (n.credits_buyer) s.creditTypes.add(type);
          opt.disabled = !(asNumber(n.remaining) > 0);
          ncf.append(opt);
        }
        $('cartNcfWrap').classList.remove('d-none');
      }
      s.startNcf = ncf.value;
      restore(boot);
      if (s.customer) $('cartCustomerWrap').classList.remove('d-none');

      x.scanning.drawChips(Array.isArray(boot.categories) ? boot.categories : []);
      x.payment.drawMethods();
      // A search typed while the screen loaded keeps its own results.
      if (search.value.trim() === '') x.scanning.drawGrid(boot.products, '');
      else x.scanning.loadGrid();
      x.cart.draw();
      search.focus();
    }

    function wire() {
      x.scanning.wire();
      x.cart.wire();
      x.pricing.wire();
      x.payment.wire();
      x.cart.wireLoose();
      x.customers.wire();
      x.ncf.addEventListener('change', x.keepSale);
      x.discount.addEventListener('input', x.keepSale);
      // The frame gives the focus back, once a dialog has faded out, to where
      // it was when the dialog opened: by then the cashier may be typing the
      // next customer. The till's dialogs stay out of it; the till gives the
      // focus to the search field only when it is nowhere the cashier put it.
      for (const type of ['show.bs.modal', 'hidden.bs.modal']) el.addEventListener(type, (ev) => ev.stopPropagation());
      const focusSearch = () => x.later(() => {
        const at = document.activeElement;
        if (at && at !== document.body && !at.closest('.modal')) return;
        search.focus();
      }, 0);
      for (const id of ['payModal', 'looseModal', 'doneModal']) $(id).addEventListener('hidden.bs.modal', focusSearch);
      // A scanner's burst in a field of the till is a scan; the frame puts
      // back what the field held. A document read or typed fast into the
      // customer field (the burst, or the whole text it ends) is what that
      // field is for.
      el.addEventListener('kv:scan', (ev) => {
        const field = ev.target;
        if (field === x.customer && (readsAsDocument(ev.detail.code) || readsAsDocument(field.value.trim()))) {
          ev.preventDefault();
          return;
        }
        if (field.classList.contains('cart-qty')) x.cart.keepQty(field, ev.detail.before);
        x.scanning.queue(ev.detail.code.trim());
      });
      // The frame focuses a shown dialog's first button; here that would be
      // "Imprimir recibo", pressed by the next scan's Enter. The focus stays
      // in the search field, where the next scan closes this dialog.
      $('doneModal').addEventListener('shown.bs.modal', (ev) => ev.stopPropagation());
    }

    function onKey(ev) {
      // A question of the frame (emptying the cart) is answered first.
      if (document.querySelector('#confirmModal.show')) return;
      const paying = $('payModal').classList.contains('show');
      if (ev.key === 'F2') {
        if (x.charge.disabled && !s.scanning) return;
        ev.preventDefault();
        x.payment.open();
      } else if (ev.key === 'Escape' && document.activeElement === search) {
        search.value = '';
        x.scanning.clearMiss();
        x.scanning.loadGrid();
        if ($('doneModal').classList.contains('show')) x.hideModal('doneModal');
      } else if (paying && ev.altKey && /^(?:Digit|Numpad)[1-9]$/.test(ev.code)) {
        ev.preventDefault();
        x.payment.chooseMethod(Number(ev.code.slice(-1)) - 1);
      } else {
        x.scanning.toSearch(ev);
      }
    }

    return {
      async start() {
        // The screen takes keys at once: a scanner does not wait for the
        // screen's data, and what it reads meanwhile is kept for then.
        let loaded;
        s.ready = new Promise((ok) => { loaded = ok; });
        wire();
        document.addEventListener('keydown', onKey);
        // Before any field's own handler: type-ahead keys must not reach the search field.
        document.addEventListener('keydown', x.payment.takeAhead, true);
        try {
          const [boot, kinds] = await Promise.all([KV.api('pos_bootstrap', null, signal), KV.paymentKinds(signal)]);
          s.shortfall = Number(kinds.shortfall_allowed) || 0;
          fill(boot || {});
        } catch (e) {
          KV.error(e);
        } finally {
          loaded();
        }
      },
      destroy() {
        s.destroyed = true;
        if (s.audio) s.audio.close().catch(() => {});
        document.removeEventListener('keydown', onKey);
        document.removeEventListener('keydown', x.payment.takeAhead, true);
        for (const id of s.timers) clearTimeout(id);
        s.timers.clear();
        for (const m of el.querySelectorAll('.modal')) {
          const inst = window.bootstrap.Modal.getInstance(m);
          if (inst) inst.dispose();
        }
      },
    };
  }

  let current = null;

  KV.views.pos = {
    async init(el, params, query, signal) {
      current = createScreen(el, signal);
      await current.start();
    },
    destroy() {
      if (current) current.destroy();
      current = null;
      // Leaving with a dialog open must not leave the page locked.
      for (const b of document.querySelectorAll('.modal-backdrop')) b.remove();
      document.body.classList.remove('modal-open');
      document.body.style.overflow = '';
      document.body.style.paddingRight = '';
    },
  };
})();
