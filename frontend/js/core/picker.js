// A product picked as at the till: a part of its name, SKU or barcode typed
// into a search field shows a few matches under it, or its code scanned
// picks it at once; the whole catalogue is never read. Keyboard first: the
// arrows move through the matches, Enter takes the one marked (the first
// unless the arrows moved), Escape closes the list.
//
//   const picker = KV.productPicker(field, { signal, untracked, stock, onPick, onDone });
//
// `field` is an input of type search, its list the element its
// aria-controls names. `untracked`: products that track no stock too;
// `stock`: the matches show their stock. `onPick(product | null)` hears each
// change of the product; `onDone()` each pick made with Enter or a click.
(function () {
  const SEARCH_DELAY = 180;
  // Matches shown at once; one more is asked to tell that there are more.
  const SHOWN = 20;

  const label = (p) => (p ? String(p.name) + (p.sku ? ' (' + p.sku + ')' : '') : '');

  KV.productPicker = function (field, { signal, untracked = false, stock = true, onPick = () => {}, onDone = () => {} }) {
    const esc = KV.esc;
    const list = document.getElementById(field.getAttribute('aria-controls'));
    const ask = (args) => KV.api('inventory_products', { ...args, untracked }, signal);
    // Text searched again at each key: an older one's answer is never drawn.
    const searchFor = KV.searchCalls(signal, field.id || 'productPicker');
    const gone = () => !!(signal && signal.aborted);

    let chosen = null;
    let found = [];
    // The text the drawn matches were found for (null: none drawn).
    let foundFor = null;
    let more = false;
    let active = 0;
    // The arrows marked a match since the list was drawn.
    let moved = false;
    let timer = null;
    let seq = 0;
    // Keys as they were made, for telling a scanner's burst from a hand (the scanner's own rule).
    const keys = KV.keyLog();

    function stopSearch() {
      clearTimeout(timer);
      timer = null;
      seq += 1;
      matches.stop();
    }

    function close() {
      found = [];
      foundFor = null;
      list.classList.add('d-none');
      list.replaceChildren();
      field.setAttribute('aria-expanded', 'false');
      field.removeAttribute('aria-activedescendant');
    }

    // The chosen product's name, marked while the field has the focus: the
    // next text typed or scanned takes its place.
    function shown() {
      field.value = label(chosen);
      if (document.activeElement === field) field.select();
    }

    function choose(p) {
      stopSearch();
      close();
      field.classList.remove('is-invalid');
      const changed = (p ? p.id : null) !== (chosen ? chosen.id : null);
      chosen = p || null;
      shown();
      if (changed) onPick(chosen);
    }

    function option(p, i) {
      const on = i === active;
      const qty = stock ? '<span class="small num text-nowrap">' + esc(KV.qty(p.stock) + ' ' + p.unit) + '</span>' : '';
      return '<div role="option" id="' + list.id + '-' + i + '" data-i="' + i + '" aria-selected="' + on + '"' +
        ' class="list-group-item list-group-item-action py-1 px-2' + (on ? ' active' : '') + '">' +
        '<div class="d-flex justify-content-between gap-2"><span class="fw-semibold text-truncate">' + esc(p.name) + '</span>' +
        qty + '</div>' + (p.sku ? '<div class="small opacity-75">' + esc(p.sku) + '</div>' : '') + '</div>';
    }

    function show(html) {
      list.innerHTML = html;
      // Under the field, no lower than the window's edge.
      list.style.maxHeight = Math.max(120, window.innerHeight - field.getBoundingClientRect().bottom - 12) + 'px';
      list.classList.remove('d-none');
      field.setAttribute('aria-expanded', 'true');
    }

    const note = (text, cls) => '<div class="list-group-item small ' + cls + '">' + esc(text) + '</div>';

    function draw() {
      if (found.length === 0) {
        show(note(KV.t('common.no_results'), 'text-body-secondary'));
        field.removeAttribute('aria-activedescendant');
        return;
      }
      show(found.map(option).join('') + (more ? note(KV.t('inventory.pick_more'), 'text-body-secondary') : ''));
      field.setAttribute('aria-activedescendant', list.id + '-' + active);
      const on = list.children[active];
      if (on) on.scrollIntoView({ block: 'nearest' });
    }

    // The matches of the text asked last, drawn while the field has the
    // focus; a refused search says why under the field, never an empty
    // list, and is asked again by itself once the database answers.
    let asked = '';
    const matches = KV.searchList({
      signal, ask: searchFor, command: 'inventory_products',
      args: () => ({ q: asked, limit: SHOWN + 1, untracked }),
      draw(rows, { q }) {
        if (document.activeElement !== field) return;
        rows = Array.isArray(rows) ? rows : [];
        more = rows.length > SHOWN;
        found = rows.slice(0, SHOWN);
        foundFor = q;
        active = 0;
        moved = false;
        draw();
      },
      clear() {
        found = [];
        foundFor = null;
        field.removeAttribute('aria-activedescendant');
      },
      say(title, reason) {
        if (title != null && document.activeElement === field) {
          show(note(title, 'text-danger fw-semibold') + note(reason, 'text-danger'));
        }
      },
    });

    // Resolves true once the matches of `text` are drawn.
    async function find(text) {
      clearTimeout(timer);
      timer = null;
      asked = text;
      return (await matches.load()) && foundFor === text;
    }

    function move(by) {
      if (found.length === 0) return;
      active = (active + by + found.length) % found.length;
      moved = true;
      draw();
    }

    function missed(code) {
      close();
      show(note(KV.t('sales.scan_not_found', { code }), 'text-danger'));
      field.classList.add('is-invalid');
      KV.missTone();
    }

    // Enter: the match the arrows marked; else the product whose code is the
    // text (a scan); else, typed by hand, the first match. A scanned code
    // that is no product's is said so and stays in the field to be seen.
    async function pick(scanned) {
      const text = field.value.trim();
      if (text === '') {
        choose(null);
        onDone();
        return;
      }
      if (chosen && field.value === label(chosen)) {
        close();
        onDone();
        return;
      }
      if (moved && foundFor === text && found[active]) {
        choose(found[active]);
        onDone();
        return;
      }
      stopSearch();
      const mine = seq;
      let rows;
      try {
        rows = await ask({ code: text, limit: 1 });
      } catch (e) {
        KV.error(e);
        return;
      }
      if (mine !== seq || gone() || field.value.trim() !== text) return;
      let p = Array.isArray(rows) ? rows[0] : null;
      if (!p && scanned) {
        missed(text);
        return;
      }
      if (!p) {
        if (foundFor !== text && !(await find(text))) return;
        if (field.value.trim() !== text) return;
        p = found[0];
      }
      if (!p) return;
      choose(p);
      onDone();
    }

    function onKey(ev) {
      if (ev.isComposing || !keys.hear(ev)) return;
      if (ev.key === 'Enter') {
        const scanned = keys.scanned();
        // Never the form's own Enter: the product is picked, not sent.
        ev.preventDefault();
        pick(scanned);
        return;
      }
      const open = !list.classList.contains('d-none');
      const act = {
        ArrowDown: () => (foundFor === null ? find(field.value.trim()) : move(1)),
        ArrowUp: () => move(-1),
        Escape: open ? () => { stopSearch(); close(); shown(); field.classList.remove('is-invalid'); } : null,
      }[ev.key];
      if (!act) return;
      ev.preventDefault();
      ev.stopPropagation();
      act();
    }

    field.addEventListener('focus', () => {
      keys.clear();
      field.select();
    });
    field.addEventListener('input', () => {
      stopSearch();
      moved = false;
      field.classList.remove('is-invalid');
      const text = field.value.trim();
      if (text === '') close();
      else timer = setTimeout(() => { if (!gone()) find(text); }, SEARCH_DELAY);
    });
    field.addEventListener('keydown', onKey);
    // Left unpicked, the field shows the product still chosen; emptied, none.
    field.addEventListener('blur', () => {
      stopSearch();
      close();
      field.classList.remove('is-invalid');
      if (field.value.trim() === '') choose(null);
      else field.value = label(chosen);
    });
    // A click on a match keeps the focus in the field until it is taken.
    list.addEventListener('mousedown', (ev) => ev.preventDefault());
    list.addEventListener('click', (ev) => {
      const row = ev.target.closest('[data-i]');
      if (!row) return;
      choose(found[Number(row.dataset.i)]);
      onDone();
    });
    if (signal) signal.addEventListener('abort', () => clearTimeout(timer));

    return {
      // The product chosen without a pick (the one a link names), or none.
      set(p) {
        stopSearch();
        close();
        chosen = p || null;
        field.value = label(chosen);
      },
      current: () => chosen,
    };
  };
})();
