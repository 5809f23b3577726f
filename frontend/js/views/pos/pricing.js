// The totals shown are the back end's quote of the cart as it is now; the
// discount field is part of the price. `onTotal(was)` hears a new confirmed
// total, `onGone(names)` the lines the quote no longer prices.
KVTill.pricing = function (v, { cart, onTotal, onGone }) {
  const QUOTE_DELAY = 140;
  const { $ } = v;
  const { asNumber } = KVTill;
  const discount = $('discountPct');

  let lastTotal = 0;
  let timer = null;
  let seq = 0;
  let quoting = null;

  const discountValue = () => asNumber(discount.value);
  // One minus sign for every amount taken off.
  const minus = (cents) => '\u2212' + KV.money(cents);

  function showTotals(q) {
    $('sumSubtotal').textContent = KV.money(q.subtotal);
    $('sumTax').textContent = KV.money(q.tax);
    $('sumTotal').textContent = KV.money(q.total);
    const d = asNumber(q.discount);
    $('sumDiscountRow').classList.toggle('d-none', !(d > 0));
    $('sumDiscount').textContent = d > 0 ? minus(d) : '';
  }

  function schedule() {
    // Any answer still on its way now prices an older cart.
    seq += 1;
    v.cancel(timer);
    timer = v.later(() => {
      timer = null;
      // A code on its way into the discount is no discount: priced once it is put back.
      if (KV.readingInto(discount)) schedule();
      else run();
    }, QUOTE_DELAY);
  }

  const sortOf = (line, i) => (Number.isInteger(line.sort) ? line.sort : i);

  function run() {
    const mine = ++seq;
    if (cart.size() === 0) {
      lastTotal = 0;
      showTotals({ subtotal: 0, discount: 0, tax: 0, total: 0 });
      return Promise.resolve();
    }
    const keys = cart.keys();
    const p = KV.api('pos_quote', { lines: cart.sent(), discountPercent: discountValue() }, v.signal).then((q) => {
      if (mine !== seq || !q) return;
      const priced = Array.isArray(q.lines) ? q.lines : [];
      if (dropGone(keys, priced)) return;
      showTotals(q);
      const was = lastTotal;
      lastTotal = asNumber(q.total);
      priced.forEach((line, i) => cart.showLineTotal(keys[sortOf(line, i)], line.line_total));
      onTotal(was);
    }, () => { /* the last figures stay; checkout prices again anyway */ });
    quoting = p;
    p.then(() => { if (quoting === p) quoting = null; });
    return p;
  }

  // A line the quote no longer prices left the catalogue: it goes out of the
  // cart, by name, and the cart is priced again without it.
  function dropGone(keys, priced) {
    const kept = new Set(priced.map(sortOf));
    const gone = keys.filter((key, i) => !kept.has(i) && cart.has(key));
    if (gone.length === 0) return false;
    onGone(cart.drop(gone));
    return true;
  }

  // Resolves once the totals shown are those of the cart as it is now.
  async function settle() {
    if (timer) {
      v.cancel(timer);
      timer = null;
      run();
    }
    while (quoting) await quoting;
  }

  return {
    schedule, settle, run, discountValue,
    total: () => lastTotal,
    pending: () => timer !== null || quoting !== null,
    setDiscount: (value) => { discount.value = value; },
    wire: () => discount.addEventListener('input', schedule),
  };
};
