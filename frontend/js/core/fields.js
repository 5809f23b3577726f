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

  // A figure far beyond what its field expects (a produce code typed with its
  // Enter into a quantity or a price, a count many times the shelf) is more
  // often a slip than a fact: it is asked about before it is stored. One
  // rule: a figure is far beyond when it is over `times` what its field
  // expects and over the floor of its kind, below which no figure of that
  // kind is ever asked about. The kinds, by what a field measures against:
  const FAR = {
    // a quantity against the stock on hand or the count expected (thousandths)
    stock: { times: 10, floor: 100000, read: (s) => KV.parseQty(s) },
    // a price or a cost against the product's own, or the shop's usual (cents)
    price: { times: 10, floor: 100000, read: (s) => KV.parseMoney(s) },
    // a float against the most the drawer held at a recent close; an ordinary float at least
    float: { times: 1, floor: 300000, read: (s) => KV.parseMoney(s) },
    // cash counted at a close against what the drawer should hold
    drawer: { times: 10, floor: 300000, read: (s) => KV.parseMoney(s) },
    // a payment against what is due
    due: { times: 1, floor: 0, read: (s) => KV.parseMoney(s) },
    // cash handed over against the most a sale's cash may be: its total and
    // change up to the total or the largest note, whichever is more
    tender: { times: 1, floor: 0, read: (s) => KV.parseMoney(s) },
    // a credit limit against the customer's own
    limit: { times: 10, floor: 5000000, read: (s) => KV.parseMoney(s) },
  };
  // The most a field of `kind` expecting `expected` takes without asking.
  const bound = (kind, expected) => Math.max(FAR[kind].times * Math.max(Number(expected) || 0, 0), FAR[kind].floor);
  KV.farMost = bound;
  KV.farBeyond = (kind, figure, expected) => Number(figure) > bound(kind, expected);
  // The question, with the figure and what was expected as the screen shows
  // them: resolves true when the person says the figure stands.
  KV.askFar = (figure, expected) => KV.confirm(KV.t('validation.far_beyond', { figure, expected }), KV.t('validation.far_beyond_title'));

  // What each figure field expects, as its screen declares it:
  //   kind: one of FAR
  //   expected(): what it expects now (null: nothing to judge by, as when no product is chosen)
  //   show(n): a figure of the field as the screen shows it
  //   says(expected, most): what it expects, in words; `most`, the most it takes unasked
  const expectations = new WeakMap();
  KV.expect = (field, o) => { expectations.set(field, o); };
  KV.expectation = (field) => expectations.get(field) || null;
  // The figure a person said stands, per field, while the field holds it.
  const stood = new WeakMap();

  // { figure, expected } of a field whose figure is far beyond what it
  // expects and was not said to stand; null otherwise.
  function farOf(field) {
    const o = expectations.get(field);
    if (!o || stood.get(field) === field.value) return null;
    const figure = FAR[o.kind].read(field.value);
    const expected = o.expected();
    if (figure == null || expected == null || !KV.farBeyond(o.kind, figure, expected)) return null;
    return { o, figure, expected };
  }
  KV.isFar = (field) => farOf(field) != null;

  // Asks about each of `fields` whose figure is far beyond what it expects,
  // one after another. True when every such figure stands; at the first no,
  // that field takes the focus with its figure selected.
  KV.figuresStand = async function (fields) {
    for (const field of fields) {
      const far = field && farOf(field);
      if (!far) continue;
      if (await KV.askFar(far.o.show(far.figure), far.o.says(far.expected, bound(far.o.kind, far.expected)))) {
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
    document.addEventListener('click', beforeCheck, true);
    document.addEventListener('submit', figuresBeforeSubmit, true);
  };
})();
