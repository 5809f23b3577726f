// The payment dialog and the checkout. It reads the cart, its price, the
// customer and the fiscal type through what it is handed; `onSold(stay)`
// hears the cart sold (`stay`: the dialog stays up, saying how).
KVTill.payment = function (v, { cart, pricing, catalog, customer, fiscal, keys, onSold }) {
  const QUICK_AMOUNTS = [10000, 20000, 50000, 100000, 200000];
  const MAX_METHOD_KEYS = 9;
  // The largest note: change beyond it, and beyond the sale, is more likely a slip than money.
  const LARGEST_NOTE = 200000;
  const mostTendered = (total) => total + Math.max(total, LARGEST_NOTE);
  // An amount as typed: digits, then at most two decimals.
  const AMOUNT = /^(?:\d+(?:\.\d{0,2})?|\.\d{1,2})$/;
  const { $, el } = v;
  const { asNumber } = KVTill;
  const esc = KV.esc;
  const modal = $('payModal');
  const received = $('payReceived');
  const payError = $('payError');

  let methods = [];
  // What a cash payment may fall short of the total, as the back end allows.
  let shortfall = 0;
  let busy = false;
  let opening = false;
  // Keys typed from F2 on until the amount field has the focus: they are
  // the amount, whatever the dialog's fade.
  let ahead = null;
  // The amount received whose large change the cashier was asked about.
  let bigChange = null;
  // The back end said that this cart was sold already: the dialog shows
  // how, and takes no payment until it closes.
  let recorded = false;

  function setMethods(list, allowedShortfall) {
    methods = Array.isArray(list) ? list : [];
    shortfall = Number(allowedShortfall) || 0;
    drawMethods();
  }

  function chosenMethod() {
    const on = $('payMethods').querySelector('input:checked');
    return on ? methods.find((m) => String(m.id) === on.value) || null : null;
  }

  // Cents received, 0 when empty, null when what is there is no amount:
  // never the part of it that reads as one.
  function receivedCents() {
    if (received.validity && received.validity.badInput) return null;
    const text = received.value.replace(/[\s,]/g, '');
    if (text === '') return 0;
    return AMOUNT.test(text) ? KV.parseMoney(text) : null;
  }

  function updateChange() {
    const m = chosenMethod();
    const got = receivedCents() ?? 0;
    const change = m && m.kind === 'CASH' ? Math.max(0, got - pricing.total()) : 0;
    $('payChange').textContent = KV.money(change);
    $('payRefWrap').classList.toggle('d-none', !(m && m.requires_reference));
  }

  // Every sale's dialog opens on the cash method, whatever the last sale used.
  function cashIndex() {
    const i = methods.findIndex((m) => m.kind === 'CASH');
    return i < 0 ? 0 : i;
  }

  function drawMethods() {
    const first = cashIndex();
    $('payMethods').innerHTML = methods.map((m, i) => {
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

  function quickAmounts(total) {
    const list = [total];
    const rounded = Math.ceil(total / 10000) * 10000;
    if (rounded > total) list.push(rounded);
    for (const a of QUICK_AMOUNTS) if (a > total && !list.includes(a)) list.push(a);
    return list.slice(0, 6);
  }

  function drawKeys() {
    const keys = quickAmounts(pricing.total());
    $('payKeys').innerHTML = keys.map((a, i) => '<button type="button" class="btn btn-outline-secondary tender-key num" data-amount="' +
      esc(a) + '">' + esc(i === 0 ? KV.t('sales.exact') : KV.moneyPlain(a)) + '</button>').join('');
  }

  // A receipt that gives tax credit needs a buyer with an RNC or a cédula;
  // checkout decides, the till says it before taking the money. A buyer
  // without one is read again first: the document may have been added since.
  async function buyerMissing() {
    const type = fiscal.type();
    if (!fiscal.needsBuyer(type)) return false;
    const c = customer.current();
    if (c && !c.tax_id) await customer.refresh();
    const now = customer.current();
    if (now && now.tax_id) return false;
    KV.toast(KV.t('fiscal.error_needs_tax_id', { type }), 'error');
    if (!$('cartCustomerWrap').classList.contains('d-none')) customer.field.focus();
    return true;
  }

  const isOpen = () => modal.classList.contains('show');

  async function open() {
    // Another dialog of the screen is up (or this one): leave it be.
    if (opening || busy || el.querySelector('.modal.show')) return;
    opening = true;
    ahead = [];
    let stop = true;
    try {
      await catalog.settled();
      await customer.settled();
      await pricing.settle();
      stop = cart.size() === 0 || el.querySelector('.modal.show') || await buyerMissing();
    } finally {
      opening = false;
    }
    if (stop) {
      ahead = null;
      return;
    }
    bigChange = null;
    takePayments();
    payError.classList.add('d-none');
    $('payTotal').textContent = KV.money(pricing.total());
    received.value = (pricing.total() / 100).toFixed(2);
    $('payRef').value = '';
    drawKeys();
    chooseMethod(cashIndex());
    KV.showModal(modal);
    v.focusSoon(modal, received, replayAhead);
  }

  // The amount has the focus, whoever gave it (the dialog's own autofocus
  // before the delayed focus): the preset total is selected, and the keys
  // taken ahead go there before any typed in it, once the focus has settled.
  function arrived() {
    if (!ahead) return;
    received.select();
    queueMicrotask(replayAhead);
  }

  // Keys typed before the amount field had the focus, taken while the
  // dialog opened: a key goes on the amount as typed there, Enter completes.
  function takeAhead(ev) {
    if (!takingAhead() || ev.ctrlKey || ev.altKey || ev.metaKey) return;
    if (ev.key.length !== 1 && ev.key !== 'Backspace' && ev.key !== 'Enter') return;
    ev.preventDefault();
    ev.stopPropagation();
    ahead.push(KV.keyMade(ev));
  }
  // Keys go to the amount itself once it has the focus: the scanner's rule judges them there.
  const takingAhead = () => ahead !== null && document.activeElement !== received && v.alive();

  // A scanner's burst among them is a scan, as in the amount field itself.
  function replayAhead() {
    if (!ahead) return;
    const keys = ahead;
    ahead = null;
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
    KV.heardKeys(received, put);
    if (scanned >= 0) {
      catalog.queue(keys.slice(scanned, enter).map((k) => k.key).join('').trim());
      reselect();
    } else if (enter >= 0) complete();
  }

  // A code read in the dialog's amount: the amount as it was is selected
  // again, so what the cashier types next replaces it.
  function reselect() {
    if (document.activeElement === received) received.select();
  }

  // A scan from the dialog's fields changed the cart: the total, the keys
  // and the change follow it, and an amount still at the old one takes it.
  // A cart sold already keeps the total it was sold at.
  function follow(was) {
    if (!isOpen() || recorded) return;
    $('payTotal').textContent = KV.money(pricing.total());
    if (received.value === (was / 100).toFixed(2)) {
      received.value = (pricing.total() / 100).toFixed(2);
      reselect();
    }
    drawKeys();
    updateChange();
  }

  // `tone`: "warning" for words about what was recorded before, nothing sent now.
  function payFail(text, tone = 'danger') {
    payError.textContent = text;
    payError.classList.remove('d-none', 'alert-danger', 'alert-warning');
    payError.classList.add('alert-' + tone);
  }

  // What the screen's checks let through, or the reason to stop.
  function payments(m, got, total) {
    const cash = m.kind === 'CASH';
    if (got == null) return KV.t('sales.error_amount_not_number');
    if (cash && got + shortfall < total) return KV.t('sales.error_short_payment');
    // Cash typed faster than a hand types (a code in the amount, whatever
    // its size), or far beyond the total (change larger than the sale and
    // than the largest note), is more likely a slip than money: the same
    // amount again confirms it, in this dialog.
    if (cash && KV.keyedFast(received) && bigChange !== got) {
      bigChange = got;
      return KV.t('sales.confirm_fast_amount', { amount: KV.money(got) });
    }
    const change = cash ? got - total : 0;
    if (cash && KV.farBeyond('tender', got, mostTendered(total)) && bigChange !== got) {
      bigChange = got;
      return KV.t('sales.confirm_large_change', { change: KV.money(change) });
    }
    if (m.kind === 'CREDIT' && !customer.current()) return KV.t('sales.error_credit_needs_customer');
    const reference = $('payRef').value;
    return [{
      payment_method_id: m.id,
      kind: m.kind,
      label: m.name,
      amount: cash ? Math.min(got, total) : total,
      tendered: cash ? got : null,
      reference: reference === '' ? null : reference,
    }];
  }

  async function complete() {
    if (recorded) {
      KV.hideModal(modal);
      return;
    }
    if (busy || methods.length === 0) return;
    // A product scanned from the dialog is still being priced: the total it makes is the one charged.
    if (pricing.pending()) {
      await pricing.settle();
      if (busy) return;
    }
    payError.classList.add('d-none');
    const m = chosenMethod();
    if (!m) return;
    const paid = KV.figureRefusal(received.value) || payments(m, receivedCents(), pricing.total());
    if (typeof paid === 'string') {
      payFail(paid);
      return;
    }
    const c = customer.current();
    const charged = {
      customer_id: c ? c.id : null,
      ncf_type: fiscal.type() || null,
      global_discount_percent: pricing.discountValue(),
    };
    const input = { lines: cart.sent(true), payments: paid, ...charged };
    // What is charged, the payment aside: a repeat of this cart differs from it only in how it is paid.
    const print = JSON.stringify({ lines: cart.sent(), ...charged });
    const lines = cart.kept().lines;
    const about = { first: String(lines[0]?.name ?? ''), more: lines.length - 1, total: pricing.total() };
    const btn = $('payComplete');
    busy = true;
    KV.busy(btn, true);
    let soldAs = null;
    try {
      // The sale's key is this cart's (KVTill.saleKey): a repeat of it,
      // whatever the dialog holds now, records nothing twice, and no other
      // cart is ever sent under it.
      const sale = await keys.charge(print, about,
        (key) => KV.api('pos_checkout', { input: { ...input, attempt_key: key } }, v.signal), v.signal);
      sold(sale);
    } catch (e) {
      if (e.recorded) {
        soldAs = e.message;
      } else if (e.stopped) {
        payFail(e.message, 'warning');
      } else {
        payFail(e.message);
        // A product may have left the catalogue since the last quote.
        pricing.run();
      }
    } finally {
      busy = false;
      KV.busy(btn, false);
    }
    if (soldAs != null) soldBefore(soldAs);
  }

  function sold(sale) {
    $('doneNumber').textContent = KV.saleNumber(sale.number) + (sale.ncf ? ' · ' + sale.ncf : '');
    const change = asNumber(sale.change_due);
    $('doneChangeLabel').textContent = change > 0 ? KV.t('sales.change') + ':' : '';
    $('doneChangeAmount').textContent = change > 0 ? KV.money(change) : '';
    $('doneChange').classList.toggle('d-none', !(change > 0));
    $('donePrint').setAttribute('href', '#/sales/' + encodeURIComponent(sale.id) + '?print=1');
    modal.addEventListener('hidden.bs.modal', () => KV.showModal($('doneModal')), { once: true });
    KV.hideModal(modal);
    onSold(false);
  }

  // The cart was sold by an earlier attempt whose answer never came, and
  // what the dialog holds now differs from it: the back end's words say
  // which sale and what it took, so the cashier settles the difference by
  // hand. The cart is done with; Enter closes the dialog.
  function soldBefore(text) {
    recorded = true;
    payFail(text, 'warning');
    $('payFields').disabled = true;
    $('payComplete').textContent = KV.t('sales.new_sale_again');
    onSold(true);
    $('payComplete').focus();
  }

  // The dialog back as it opens for a sale.
  function takePayments() {
    recorded = false;
    $('payFields').disabled = false;
    $('payComplete').textContent = KV.t('sales.complete_sale');
  }

  function wire() {
    // Asked about in this dialog (see payments()), by the same rule.
    KV.expect(received, {
      kind: 'tender', expected: () => mostTendered(pricing.total()), show: KV.money,
      says: (n) => KV.t('validation.up_to', { figure: KV.money(n) }),
    });
    // Keys taken ahead are judged here, whole, as they are put in the amount.
    KV.keysTakenAhead(takingAhead);
    received.addEventListener('focus', arrived);
    $('btnCharge').addEventListener('click', open);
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
    modal.addEventListener('hidden.bs.modal', () => { ahead = null; });
  }

  return {
    open, follow, chooseMethod, setMethods, takeAhead, isOpen, wire,
    reselect,
    close: () => { if (isOpen()) KV.hideModal(modal); },
  };
};
