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

  // A figure far beyond what its screen expects (a count many times the
  // shelf, a quantity far above the stock, a float far above the shop's
  // usual) is more often a slip than a fact: the screen asks before it
  // stores it. `expected`, what the screen expects; a figure up to `times`
  // that, or up to `floor`, is asked about never.
  const FAR_TIMES = 10;
  KV.farBeyond = (figure, expected, floor, times = FAR_TIMES) =>
    Number(figure) > Math.max(times * Math.max(Number(expected) || 0, 0), floor);
  // The question, with the figure and what was expected as the screen shows
  // them: resolves true when the person says the figure stands.
  KV.askFar = (figure, expected) => KV.confirm(KV.t('validation.far_beyond', { figure, expected }), KV.t('validation.far_beyond_title'));

  KVCore.wireFieldWords = function () {
    for (const type of ['focusin', 'input', 'change', 'invalid']) document.addEventListener(type, (ev) => putWords(ev.target), true);
    document.addEventListener('keydown', beforeCheck, true);
    document.addEventListener('click', beforeCheck, true);
  };
})();
