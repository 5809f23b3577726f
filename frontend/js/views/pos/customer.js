// The sale's customer, found on demand among the business's active
// customers by a name in part or a document as printed; the back end reads
// the document the way the customer form keeps it. `onChange()` hears each
// choice.
KVTill.customer = function (v, { onChange }) {
  const SEARCH_DELAY = 180;
  const { $, search } = v;
  const esc = KV.esc;
  const field = $('cartCustomer');
  const list = $('cartCustomerList');

  // The sale's customer ({ id, name, doc_number, tax_id }), or none: walk-in.
  let chosen = null;
  let found = [];
  // The text the drawn matches were found for (null: none drawn).
  let foundFor = null;
  let active = 0;
  let timer = null;
  // An older text's matches are never drawn over a newer one's.
  const ask = KV.searchCalls(v.signal, 'cartCustomer');

  const label = (c) => (c ? String(c.name) + (c.doc_number ? ' — ' + c.doc_number : '') : '');
  const record = (c) => ({ id: c.id, name: String(c.name), doc_number: c.doc_number ?? null, tax_id: !!c.tax_id });

  function close() {
    found = [];
    foundFor = null;
    list.classList.add('d-none');
    list.replaceChildren();
    field.setAttribute('aria-expanded', 'false');
    field.removeAttribute('aria-activedescendant');
  }

  // None is the walk-in customer.
  function choose(c) {
    v.cancel(timer);
    matches.stop();
    chosen = c ? record(c) : null;
    field.value = label(chosen);
    close();
    onChange();
  }

  // The customer as the business has it now: a document added on the
  // customers' screen since the sale began counts at once. `known` is a
  // list already read (the screen's start-up one); else the back end is asked.
  async function refresh(known = null) {
    const c = chosen;
    if (!c) return;
    let rows = Array.isArray(known) ? known : [];
    if (!rows.some((r) => r.id === c.id)) {
      try {
        rows = await KV.api('pos_customers', { q: c.name }, v.signal);
      } catch (_) {
        return;
      }
    }
    const now = Array.isArray(rows) ? rows.find((r) => r.id === c.id) : null;
    if (!now || chosen !== c || !v.alive()) return;
    chosen = record(now);
    if (document.activeElement !== field) field.value = label(chosen);
    onChange();
  }

  function drawList() {
    if (found.length === 0) {
      list.innerHTML = '<div class="list-group-item small text-body-secondary">' + esc(KV.t('common.no_results')) + '</div>';
      field.removeAttribute('aria-activedescendant');
    } else {
      list.innerHTML = found.map((c, i) => '<div role="option" id="cartCustomerOpt' + i + '" data-i="' + i + '"' +
        ' aria-selected="' + (i === active) + '" class="list-group-item list-group-item-action py-1 px-2' + (i === active ? ' active' : '') + '">' +
        '<div class="small fw-semibold text-truncate">' + esc(c.name) + '</div>' +
        (c.doc_number ? '<div class="small num opacity-75">' + esc(c.doc_number) + '</div>' : '') + '</div>').join('');
      field.setAttribute('aria-activedescendant', 'cartCustomerOpt' + active);
      const on = list.children[active];
      if (on) on.scrollIntoView({ block: 'nearest' });
    }
    showList();
  }

  // The matches of the text asked last, drawn while the field has the
  // focus; a refused search says why under the field, never an empty list,
  // and is asked again by itself once the database answers.
  let asked = '';
  const matches = KV.searchList({
    signal: v.signal, ask, command: 'pos_customers',
    args: () => ({ q: asked }),
    draw(rows, { q }) {
      if (!v.alive() || document.activeElement !== field) return;
      found = Array.isArray(rows) ? rows : [];
      foundFor = q;
      active = 0;
      drawList();
    },
    clear() {
      found = [];
      foundFor = null;
      field.removeAttribute('aria-activedescendant');
    },
    say(title, reason) {
      if (title == null || !v.alive() || document.activeElement !== field) return;
      list.innerHTML = '<div class="list-group-item small text-danger"><div class="fw-semibold">' + esc(title) + '</div>' +
        esc(reason) + '</div>';
      showList();
    },
  });

  function showList() {
    place();
    list.classList.remove('d-none');
    field.setAttribute('aria-expanded', 'true');
  }

  // Over the cart, under the field: the cart's body scrolls and would cut a list inside it.
  function place() {
    const r = field.parentElement.getBoundingClientRect();
    list.style.left = r.left + 'px';
    list.style.top = (r.bottom + 2) + 'px';
    list.style.width = r.width + 'px';
    list.style.maxHeight = Math.max(120, window.innerHeight - r.bottom - 12) + 'px';
  }

  // Resolves once the matches of the text now in the field are drawn.
  async function find() {
    v.cancel(timer);
    timer = null;
    const q = field.value.trim();
    if (q === '') {
      close();
      return;
    }
    if (foundFor === q) return;
    asked = q;
    await matches.load();
  }

  function move(by) {
    if (found.length === 0) return;
    active = (active + by + found.length) % found.length;
    drawList();
  }

  // Enter takes the match marked, the first unless the arrows moved; with
  // no match the text stays for the cashier to mend.
  async function pick() {
    const q = field.value.trim();
    if (q === '') {
      choose(null);
      search.focus();
      return;
    }
    if (foundFor !== q) await find();
    if (foundFor !== q || field.value.trim() !== q || found.length === 0) return;
    choose(found[active] || found[0]);
    search.focus();
  }

  // Enter's pick still finding its match: the payment dialog waits for it,
  // or its focus would leave the field unpicked and the sale walk-in.
  let picking = null;
  function pickNow() {
    const p = pick().finally(() => { if (picking === p) picking = null; });
    picking = p;
    return p;
  }

  function onKey(ev) {
    if (ev.isComposing) return;
    const handled = { Enter: pickNow, Escape: () => { choose(null); search.focus(); },
      ArrowDown: () => (foundFor == null ? find() : move(1)), ArrowUp: () => move(-1) }[ev.key];
    if (!handled) return;
    // The cart's own Enter and the screen's Escape would act on the search field.
    ev.preventDefault();
    ev.stopPropagation();
    handled();
  }

  function wire() {
    field.addEventListener('focus', () => field.select());
    field.addEventListener('input', () => {
      matches.stop();
      v.cancel(timer);
      timer = v.later(find, SEARCH_DELAY);
    });
    field.addEventListener('keydown', onKey);
    // Leaving the field unpicked shows the customer the sale still has.
    field.addEventListener('blur', () => {
      v.cancel(timer);
      matches.stop();
      close();
      field.value = label(chosen);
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

  return {
    choose, refresh, wire, field,
    current: () => chosen,
    // Resolves once the customer Enter asked for is chosen (or found missing).
    settled: () => picking || Promise.resolve(),
  };
};
