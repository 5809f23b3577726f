// What a form's fields refuse, said in the page's language. The engine's own
// words for a field left empty or out of its range come in the engine's
// language whatever the page's, so every field carries the catalogue's words
// for what it lacks instead: put again as it changes and just before its form
// is checked. A money or quantity field (data-figure) also refuses what only
// a scanner's code could be, however it was typed.
(function () {
  // "1" is a whole number; "0.01" two decimals; anything else a multiple.
  function stepWords(field) {
    const step = field.getAttribute('step') || '1';
    if (Number(step) === 1) return KV.t('validation.int');
    if (/^0\.0*1$/.test(step)) return KV.t('validation.decimals', { n: step.length - 2 });
    return KV.t('validation.step', { n: step });
  }

  // What is wrong with the field, in words; '' when nothing is.
  function wordsFor(field) {
    if (field.matches('[data-figure]')) {
      const refusal = KV.figureRefusal(field.value);
      if (refusal) return refusal;
    }
    const v = field.validity;
    if (v.valueMissing) return KV.t('validation.required');
    if (v.badInput) return KV.t(field.type === 'date' ? 'validation.date' : 'validation.numeric');
    if (v.typeMismatch) return KV.t(field.type === 'email' ? 'validation.email' : 'validation.url');
    if (v.tooShort) return KV.t('validation.min_length', { n: field.minLength });
    if (v.tooLong) return KV.t('validation.max_length', { n: field.maxLength });
    if (v.rangeUnderflow) return KV.t('validation.min', { n: field.min });
    if (v.rangeOverflow) return KV.t('validation.max', { n: field.max });
    if (v.stepMismatch) return stepWords(field);
    if (v.patternMismatch) return KV.t('validation.in');
    return '';
  }

  const isField = (el) => el instanceof Element && el.matches('input, select, textarea');

  // The engine's own checks are read with no words of ours in the way.
  function putWords(field) {
    if (!isField(field)) return;
    field.setCustomValidity('');
    field.setCustomValidity(wordsFor(field));
  }

  function putFormWords(form) {
    if (form) for (const field of form.elements) putWords(field);
  }

  // A form is checked on its submit button's click and on Enter in a field:
  // a value a script put there since is judged as it is now.
  function beforeCheck(ev) {
    const at = ev.target;
    if (!at || !at.closest) return;
    if (ev.type === 'keydown' && ev.key !== 'Enter') return;
    if (ev.type === 'click' && !at.closest('button, input[type=submit]')) return;
    putFormWords(at.form || at.closest('form'));
  }

  // For screens that check their own fields: the first of `fields` holding
  // what only a code could be is refused in words and takes the focus. True
  // when one was.
  KV.figureRefused = function (fields) {
    const field = Array.from(fields).find((f) => f && KV.codeLike(f.value));
    if (!field) return false;
    KV.toast(KV.figureRefusal(field.value), 'error');
    field.focus();
    return true;
  };

  // A figure far from what its field expects is more often a slip (a zero
  // too many or too few, a code read into the wrong field) than a fact: it
  // is asked about before it is stored. What a field expects comes from
  // what this shop does; its screen gives it as `expected()`: a figure, or
  // the span { low, high } of the shop's own (a figure n is the span n to
  // n), with what each kind below names besides. Each kind: the most and
  // (for some) the least it takes unasked, and why. Figures in cents or
  // thousandths, as the screens hold them.
  const PESOS = 100;
  const UNITS = 1000;
  const money = (s) => KV.parseMoney(s);
  const qty = (s) => KV.parseQty(s);
  const FAR = {
    // A product's price or cost against its own: a price moves by a part of
    // itself, so three times up or a third down is a zero too many or too
    // few, or a code. A cost of 0 is "not known" and never asked about.
    price: { read: money, most: (e) => 3 * e.high, least: (e) => e.low / 3 },
    // A new product's price or cost against the span of its category's
    // (else the catalogue's): a shop's prices span widely, so only ten times
    // its highest is asked about, and nothing up to RD$ 5,000: a young
    // catalogue of sodas and bread still takes a sack of rice, a case of
    // beer or a bottle of whisky unasked.
    newPrice: { read: money, most: (e) => Math.max(10 * e.high, 5000 * PESOS) },
    // A serving's price against its product's list price: a serving is a
    // part of the whole, so ten times it is a slip; below RD$ 1,000 a
    // serving is never asked about.
    serving: { read: money, most: (e) => Math.max(10 * e.high, 1000 * PESOS) },
    // A credit limit against the highest the shop gives any customer (and
    // this one's own): past twice that is new ground for the shop. Never
    // below RD$ 50,000: a colmado's first customers on credit run from a
    // household's fortnight to a fonda's or a work crew's month, a few tens
    // of thousands of pesos.
    limit: { read: money, most: (e) => Math.max(2 * e.high, 50000 * PESOS) },
    // A float against the largest of the shop's recent floats: three times
    // it (at least RD$ 2,000, for a shop that opens with little). On the
    // first day, with no float yet, RD$ 20,000: any colmado's float fits.
    float: { read: money, most: (e) => (e.high > 0 ? Math.max(3 * e.high, 2000 * PESOS) : 20000 * PESOS) },
    // Cash counted at a close against what the drawer should hold: ten
    // times it, and never below RD$ 3,000 (a drawer short of its float).
    drawer: { read: money, most: (e) => Math.max(10 * e.high, 3000 * PESOS) },
    // A payment against what is due: more than is owed is no payment.
    due: { read: money, most: (e) => e.high },
    // Cash handed over against the most a sale's cash may be: its total and
    // change up to the total or the largest note, whichever is more.
    tender: { read: money, most: (e) => e.high },
    // A delivery against the product's own recent deliveries (three times
    // the largest, as an order grows) and the store's largest of any
    // product (`store`): what the shop already takes in is ordinary, and
    // so is up to 3,000 units: a first day's opening stock of a fast seller
    // (a hundred cases of 24, cigarettes or sweets by the unit) runs to the
    // low thousands.
    entry: { read: qty, most: (e) => Math.max(3 * e.high, Number(e.store) || 0, 3000 * UNITS) },
    // Stock taken out against the stock on hand: more than the shelf holds
    // is asked about, save a few units (the figure shown may lag a sale).
    exit: { read: qty, most: (e) => Math.max(e.high, 10 * UNITS) },
    // A level (an adjustment, a count, a till's quantity, a minimum) against
    // the stock on hand or the count expected: ten times it, and never
    // below 100 units.
    level: { read: qty, most: (e) => Math.max(10 * e.high, 100 * UNITS) },
  };
  const spanOf = (expected) => (expected != null && typeof expected === 'object' ? expected : { low: Number(expected) || 0, high: Number(expected) || 0 });
  // The most a field of `kind` expecting `expected` takes without asking.
  const bound = (kind, expected) => FAR[kind].most(spanOf(expected));
  KV.farMost = bound;
  // 'above' or 'below' when `figure` is far from what `expected` makes usual; null otherwise.
  KV.farFrom = function (kind, figure, expected) {
    const n = Number(figure);
    const span = spanOf(expected);
    if (n > bound(kind, span)) return 'above';
    if (FAR[kind].least && n > 0 && n < FAR[kind].least(span)) return 'below';
    return null;
  };
  KV.farBeyond = (kind, figure, expected) => KV.farFrom(kind, figure, expected) != null;

  // The question for `why` ('above', 'below', 'fast'), with the figure and
  // what was expected as the screen shows them: resolves true when the
  // person says the figure stands.
  const QUESTIONS = { above: 'validation.far_beyond', below: 'validation.far_below', fast: 'validation.fast_figure' };
  KV.figureQuestion = (why, figure, expected) => KV.t(QUESTIONS[why], { figure, expected });
  KV.askFigure = (why, figure, expected) => KV.confirm(KV.figureQuestion(why, figure, expected), KV.t('validation.far_beyond_title'));
  KV.askFar = (figure, expected) => KV.askFigure('above', figure, expected);

  // Whatever its size, a figure whose keys came faster than any hand types
  // is asked about, by the scanner's rule (KV.keyLog). Per figure field, the
  // keys heard in it, and the value the last run no hand made left in it:
  // the field holds a figure keyed faster than a hand while it holds that
  // value, and no longer once a person, a paste or the page changes it.
  const runs = new WeakMap();
  const fastValue = new WeakMap();
  // Fields whose next input comes from a key heard, and the value each key left.
  const keyed = new WeakSet();
  const keyedValue = new WeakMap();
  const fastRun = (field) => !!runs.get(field)?.fast();
  function judgeKey(field, k) {
    if (!runs.has(field)) runs.set(field, KV.keyLog());
    runs.get(field).add(k);
  }
  // Keys `keys` ({ key, at, person }: see KV.keyMade) a screen put into
  // `field` itself, judged as if typed there once the field holds them: the
  // screen set the whole value, so keys heard in the field before are no
  // part of it.
  KV.heardKeys = function (field, keys) {
    runs.delete(field);
    for (const k of keys) judgeKey(field, k);
    if (fastRun(field)) fastValue.set(field, field.value);
  };
  // Whether the field holds a figure keyed faster than any hand.
  KV.keyedFast = (field) => !!field && fastValue.has(field) && fastValue.get(field) === field.value;
  function heardKey(ev) {
    const field = ev.target;
    if (ev.isComposing || !(field instanceof Element) || !field.matches('[data-figure]') || KV.isModifier(ev)) return;
    // The page changed the field since the last key: the keys before are no longer in it.
    if (keyedValue.get(field) !== field.value) runs.delete(field);
    judgeKey(field, KV.keyMade(ev));
    if (ev.key.length === 1) keyed.add(field);
  }
  // What a key typed: marked when it ends a run no hand made. What came
  // without a key (a paste, a fill) starts afresh; what the page itself
  // puts back changes the value, which is enough.
  function heardInput(ev) {
    const field = ev.target;
    if (!ev.isTrusted || !(field instanceof Element) || !field.matches('[data-figure]')) return;
    if (!keyed.has(field)) {
      runs.delete(field);
      keyedValue.delete(field);
      return;
    }
    keyed.delete(field);
    keyedValue.set(field, field.value);
    if (fastRun(field)) fastValue.set(field, field.value);
  }

  // What each figure field expects, as its screen declares it:
  //   kind: one of FAR, or a function answering one (a movement's, by its kind)
  //   expected(): what it expects now (null: nothing to judge its size by,
  //     as when no product is chosen; its keys are still judged)
  //   show(n): a figure of the field as the screen shows it
  //   says(expected, most): what it expects, in words; `most`, the most it takes unasked
  const expectations = new WeakMap();
  KV.expect = (field, o) => { expectations.set(field, o); };
  KV.expectation = (field) => expectations.get(field) || null;
  const kindOf = (o) => (typeof o.kind === 'function' ? o.kind() : o.kind);
  // The figure a person said stands, per field, while the field holds it.
  const stood = new WeakMap();

  // { o, why, figure, expected } of a field whose figure is far from what it
  // expects, or was typed faster than a hand, and was not said to stand;
  // null otherwise.
  function farOf(field) {
    const o = expectations.get(field);
    if (!o || stood.get(field) === field.value) return null;
    const kind = kindOf(o);
    const figure = FAR[kind].read(field.value);
    if (figure == null) return null;
    const expected = o.expected();
    const why = KV.keyedFast(field) ? 'fast' : expected == null ? null : KV.farFrom(kind, figure, expected);
    return why ? { o, kind, why, figure, expected } : null;
  }
  KV.isFar = (field) => farOf(field) != null;
  // Why the field's figure is asked about ('above', 'below', 'fast'), or null.
  KV.farWhy = (field) => { const far = farOf(field); return far ? far.why : null; };

  // Asks about each of `fields` whose figure is far from what it expects,
  // one after another. True when every such figure stands; at the first no,
  // that field takes the focus with its figure selected.
  KV.figuresStand = async function (fields) {
    for (const field of fields) {
      const far = field && farOf(field);
      if (!far) continue;
      const expected = far.expected == null ? '—' : far.o.says(far.expected, bound(far.kind, far.expected));
      if (await KV.askFigure(far.why, far.o.show(far.figure), expected)) {
        stood.set(field, field.value);
        continue;
      }
      if (field.isConnected) {
        field.focus();
        if (field.select) field.select();
      }
      return false;
    }
    return true;
  };

  // A form is sent only once every figure in it stands: its own listeners
  // hear the submit after the person answered, never before.
  const asking = new WeakSet();
  async function figuresBeforeSubmit(ev) {
    const form = ev.target;
    if (!(form instanceof HTMLFormElement)) return;
    const far = Array.from(form.elements).filter((f) => !f.disabled && f.getClientRects().length > 0 && KV.isFar(f));
    if (far.length === 0) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    if (asking.has(form)) return;
    asking.add(form);
    const submitter = ev.submitter && ev.submitter.form === form ? ev.submitter : null;
    try {
      if (!(await KV.figuresStand(far)) || !form.isConnected) return;
    } finally {
      asking.delete(form);
    }
    form.requestSubmit(submitter);
  }

  KVCore.wireFieldWords = function () {
    for (const type of ['focusin', 'input', 'change', 'invalid']) document.addEventListener(type, (ev) => putWords(ev.target), true);
    document.addEventListener('keydown', beforeCheck, true);
    document.addEventListener('keydown', heardKey, true);
    document.addEventListener('input', heardInput, true);
    document.addEventListener('click', beforeCheck, true);
    document.addEventListener('submit', figuresBeforeSubmit, true);
  };
})();
