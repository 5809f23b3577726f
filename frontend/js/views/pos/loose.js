// The dialog that prices a serving of a product sold loose. A loose product
// read while a serving is being priced waits its turn: the serving and what
// was typed for it stay.
KVTill.loose = function (v, { cart, notices }) {
  const { $, search } = v;
  const modal = $('looseModal');
  const price = $('loosePrice');

  // The product being priced, and those read meanwhile.
  let product = null;
  const waiting = [];
  // A price far beyond the list price, asked about in this dialog: the same
  // price again says it stands.
  let farAsked = null;
  KV.expect(price, {
    kind: 'serving', expected: () => (product ? Number(product.price) || 0 : null), show: KV.money,
    says: (n) => KV.t('sales.list_price') + ': ' + KV.money(n),
  });

  function open(p) {
    if (product || modal.classList.contains('show')) {
      waiting.push(p);
      return;
    }
    // Another dialog of the till is up (a scan from the payment's fields): it makes way.
    const other = v.openDialog();
    if (other) {
      other.addEventListener('hidden.bs.modal', () => open(p), { once: true });
      KV.hideModal(other);
      return;
    }
    product = p;
    $('looseName').textContent = p.name;
    $('looseList').textContent = KV.t('sales.list_price') + ': ' + KV.money(p.price);
    price.value = '';
    farAsked = null;
    $('looseNote').value = '';
    $('looseWhole').textContent = KV.t('sales.loose_whole') + ' · ' + KV.money(p.price);
    KV.showModal(modal);
    v.focusSoon(modal, price);
  }

  // The serving leaves the dialog: `add` puts it in the cart.
  function done(add) {
    const p = product;
    product = null;
    KV.hideModal(modal);
    // The next scan may come while the dialog still fades out.
    search.focus();
    add(p);
  }

  function whole() {
    if (product) done((p) => cart.addProduct(p));
  }

  function addServing() {
    if (!product) return;
    const cents = KV.parseMoney(price.value);
    if (!(cents > 0)) {
      const refusal = KV.figureRefusal(price.value);
      if (refusal) notices.say(refusal);
      price.focus();
      return;
    }
    const why = KV.farWhy(price);
    if (why && farAsked !== price.value) {
      farAsked = price.value;
      const words = why === 'fast'
        ? KV.figureQuestion('fast', KV.money(cents), KV.money(product.price))
        : KV.t('sales.loose_far', { figure: KV.money(cents), expected: KV.money(product.price) });
      notices.say(words, { tone: false });
      price.focus();
      return;
    }
    const note = $('looseNote').value.trim();
    done((p) => cart.addLoose(p, cents, note));
  }

  function wire() {
    $('looseWhole').addEventListener('click', whole);
    $('looseAdd').addEventListener('click', addServing);
    price.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter') return;
      ev.preventDefault();
      addServing();
    });
    // Cancelled: the serving is dropped. Closed: the next product waiting is priced.
    modal.addEventListener('hide.bs.modal', () => { product = null; });
    // (After the fade's own end is noted: a dialog shown earlier would wait for it.)
    modal.addEventListener('hidden.bs.modal', () => v.later(() => {
      if (waiting.length) open(waiting.shift());
    }, 0));
  }

  return { open, wire };
};
