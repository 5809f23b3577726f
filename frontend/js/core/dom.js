// Helpers for the page's elements: toasts, lists and pagers, forms, busy buttons.
(function () {
  const { byId } = KVCore;

  KV.toast = function (msg, type) {
    const kind = type || 'success';
    const stack = byId('toasts');
    if (!stack) return;
    const el = document.createElement('div');
    el.className = 'toast align-items-center border-0 text-bg-' + (kind === 'error' ? 'danger' : kind);
    el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    el.setAttribute('aria-live', kind === 'error' ? 'assertive' : 'polite');
    el.setAttribute('aria-atomic', 'true');
    const row = document.createElement('div');
    row.className = 'd-flex';
    const body = document.createElement('div');
    body.className = 'toast-body';
    body.textContent = msg == null ? '' : String(msg);
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn-close btn-close-white me-2 m-auto';
    close.setAttribute('data-bs-dismiss', 'toast');
    close.setAttribute('aria-label', KV.t('common.close'));
    row.append(body, close);
    el.append(row);
    stack.append(el);
    el.addEventListener('hidden.bs.toast', () => el.remove());
    // Errors and warnings (money to hand back, say) stay long enough to be read.
    window.bootstrap.Toast.getOrCreateInstance(el, { delay: kind === 'error' || kind === 'warning' ? 6000 : 3000 }).show();
  };

  KV.error = function (e) {
    const msg = e != null && e.message != null ? e.message : String(e);
    KV.toast(msg, 'error');
  };


  function pagerItem(label, page, pages, state, onPage) {
    const li = document.createElement('li');
    li.className = 'page-item' + (state ? ' ' + state : '');
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'page-link';
    btn.textContent = label;
    btn.dataset.page = String(page);
    if (state === 'disabled') btn.disabled = true;
    if (state === 'active') btn.setAttribute('aria-current', 'page');
    btn.addEventListener('click', () => {
      if (page >= 1 && page <= pages) onPage(page);
    });
    li.append(btn);
    return li;
  }

  // A list drawn again with the rows it already shows keeps its elements, so
  // a click that lands while a repeated answer comes in is not lost.
  const drawnRows = new WeakMap();
  KV.fillRows = function (body, html) {
    if (drawnRows.get(body) === html) return;
    drawnRows.set(body, html);
    body.innerHTML = html;
  };

  KV.pager = function (wrap, showing, ul, res, onPage) {
    const pages = Number(res && res.pages) || 0;
    if (pages <= 1) {
      wrap.classList.add('d-none');
      return;
    }
    wrap.classList.remove('d-none');
    const page = Number(res.page) || 1;
    const count = Array.isArray(res.items) ? res.items.length : 0;
    showing.textContent = KV.t('common.showing') + ' ' + count + ' ' + KV.t('common.of') + ' ' + res.total;
    const start = Math.max(1, page - 2);
    const end = Math.min(pages, start + 4);
    const items = [pagerItem('«', page - 1, pages, page <= 1 ? 'disabled' : '', onPage)];
    for (let p = start; p <= end; p++) items.push(pagerItem(String(p), p, pages, p === page ? 'active' : '', onPage));
    items.push(pagerItem('»', page + 1, pages, page >= pages ? 'disabled' : '', onPage));
    ul.replaceChildren(...items);
  };

  KV.formData = function (form) {
    const out = {};
    for (const el of Array.from(form.elements)) {
      if (!el.name) continue;
      if (el.type === 'checkbox') out[el.name] = !!el.checked;
      else if (el.type === 'radio') { if (el.checked) out[el.name] = el.value; }
      else out[el.name] = el.value == null ? '' : String(el.value);
    }
    return out;
  };

  // Stored values often arrive after their form is drawn: what a person typed
  // or chose meanwhile stays, and the load fills the rest. Called as the form
  // is drawn, it answers a filler that takes values by field name and leaves
  // every changed field alone.
  KV.lateFill = function (form) {
    const changed = new Set();
    const drawn = new Map(Array.from(form.elements).map((f) => [f, f.value]));
    const mark = (ev) => changed.add(ev.target);
    form.addEventListener('input', mark);
    form.addEventListener('change', mark);
    // A field put back as it was drawn (a scanner's burst undone) is no one's change.
    form.addEventListener('kv:restored', (ev) => {
      if (ev.target.value === drawn.get(ev.target)) changed.delete(ev.target);
    });
    return (values) => {
      for (const [name, value] of Object.entries(values)) {
        const field = form.elements[name];
        if (changed.has(field)) continue;
        if (field.type === 'checkbox') field.checked = !!value;
        else field.value = value;
      }
    };
  };

  // The fields of a form that a person can reach, in order.
  function reachableFields(form) {
    return Array.from(form ? form.elements : []).filter((f) =>
      !f.disabled && f.type !== 'hidden' && f.tabIndex >= 0 && f.getClientRects().length > 0);
  }

  // A scanner ends a code with Enter: in every code-like field of a form
  // (SKU, barcode, reference, document number), marked data-enter-next, that
  // Enter moves to the next field instead of sending the form half filled.
  // The form is sent from its button, or from Enter in a field a person ends it with.
  function nextField(field) {
    const fields = reachableFields(field.form);
    return fields[fields.indexOf(field) + 1] || null;
  }
  function enterToNext(ev) {
    if (ev.key !== 'Enter' || ev.isComposing || !ev.target.matches || !ev.target.matches('[data-enter-next]')) return;
    ev.preventDefault();
    const next = nextField(ev.target);
    if (next) next.focus();
  }

  // A scanner types a code fast and ends it with Enter, into whatever has the
  // focus. Keys are judged by when they were made (the event's time stamp),
  // not by when a busy page got to them, bunched or late: a burst is a run of
  // at least SCAN_MIN_KEYS characters each made within SCAN_GAP_MS of the one
  // before, which no hand keeps up. Its Enter may trail it by up to
  // SCAN_ENTER_MS (wireless readers send in packets, many readers pause
  // before their suffix): sooner than a person reacts to what they typed.
  const SCAN_MIN_KEYS = 6;
  const SCAN_GAP_MS = 35;
  const SCAN_ENTER_MS = 150;
  // Where the burst starts in keys ({ key, at }: the key and its time stamp)
  // ending with Enter: the index of its first key, or -1 when a hand typed them.
  KV.scanStart = function (keys) {
    const enter = keys.length - 1;
    if (enter < 1 || keys[enter].key !== 'Enter' || keys[enter - 1].key.length !== 1) return -1;
    if (keys[enter].at - keys[enter - 1].at > SCAN_ENTER_MS) return -1;
    let i = enter - 1;
    while (i > 0 && keys[i - 1].key.length === 1 && keys[i].at - keys[i - 1].at <= SCAN_GAP_MS) i -= 1;
    return enter - i >= SCAN_MIN_KEYS ? i : -1;
  };

  // One rule for a scanner's burst, on every screen, by where it lands:
  // - a field that takes codes (searches; SKU, barcode, document number and
  //   reference fields, marked data-enter-next or data-code) takes it as
  //   typed, and its Enter does what Enter does there;
  // - a field of the till marked data-scan: the code goes to the screen as a
  //   "kv:scan" event from the field, and the field is left as it was (a
  //   screen that cancels the event keeps the burst as typed);
  // - a password field takes it as typed: password managers and sign-in
  //   badges type that way, and what it holds is never shown anywhere;
  // - anywhere else (a name, an amount, a quantity, a note, a button) the
  //   burst is no one's data: the field is left as it was before it, its Enter
  //   submits nothing, the miss tone sounds and a notice says a code was read.
  const TAKES_CODES = 'input[type=search], [data-enter-next], [data-code]';
  KV.takesCodes = (el) => !!(el && el.matches && el.matches(TAKES_CODES));
  const isPassword = (el) => el.matches('input[type=password]');

  let typed = null;
  const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'CapsLock']);
  // Keys a screen held back until its field had the focus and then put there
  // itself ({ key, at, before }: before, what the field held before the key)
  // count as typed in that field: a burst that goes on there is judged whole.
  KV.typedAhead = function (field, keys) {
    typed = { field, keys: keys.filter((k) => k.key.length === 1) };
  };
  // A scanner never moves the focus: keys before a move are no part of a burst after it.
  function focusMoved() {
    typed = null;
  }

  // What a field holds, for putting it back (null: nothing a key changes).
  function heldBy(el) {
    if (!('value' in el) || el.type === 'checkbox' || el.type === 'radio' || el.tagName === 'BUTTON') return null;
    return el.value;
  }

  // Puts back what the field held before the burst. The field's own listeners
  // hear it as input (and change), then "kv:restored": a screen or form that
  // counts what a person changed takes the field back as it was.
  function restore(field, before) {
    if (before == null) return;
    field.value = before;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new Event('change', { bubbles: true }));
    field.dispatchEvent(new CustomEvent('kv:restored', { bubbles: true, detail: { value: before } }));
  }

  // A short low tone, the till's sound for a code it could not use.
  let audio = null;
  KV.missTone = function () {
    try {
      audio ??= new AudioContext();
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.frequency.value = 220;
      gain.gain.value = 0.08;
      osc.connect(gain).connect(audio.destination);
      osc.start();
      osc.stop(audio.currentTime + 0.25);
    } catch (_) { /* no sound device: the notice stays */ }
  };

  function refuse(ev, field, code, before) {
    ev.preventDefault();
    ev.stopImmediatePropagation();
    restore(field, before);
    KV.missTone();
    KV.toast(KV.t('common.scan_refused', { code }), 'warning');
  }

  function scanBurst(ev) {
    const field = ev.target;
    // A password's keys are never kept, so no notice can ever hold them.
    if (ev.isComposing || !field || !field.matches || isPassword(field)) {
      typed = null;
      return;
    }
    // A scanner holds Shift for capitals: no break in the code.
    if (MODIFIERS.has(ev.key)) return;
    if (!typed || typed.field !== field) typed = { field, keys: [] };
    if (ev.key.length === 1 && !ev.ctrlKey && !ev.altKey && !ev.metaKey) {
      typed.keys.push({ key: ev.key, at: ev.timeStamp, before: heldBy(field) });
      // A code is far shorter: what came long before is no part of it.
      if (typed.keys.length > 100) typed.keys.shift();
      return;
    }
    const keys = [...typed.keys, { key: ev.key, at: ev.timeStamp }];
    typed = null;
    const start = KV.scanStart(keys);
    if (start < 0 || KV.takesCodes(field)) return;
    const code = keys.slice(start, -1).map((k) => k.key).join('');
    const before = keys[start].before;
    if (!field.matches('[data-scan]')) {
      refuse(ev, field, code.trim(), before);
      return;
    }
    if (!field.dispatchEvent(new CustomEvent('kv:scan', { bubbles: true, cancelable: true, detail: { code, before } }))) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    field.value = before;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }

  // A list beside the form that adds or edits one of its rows (users, NCF
  // ranges, stores, payment methods): loads the list, sends a row's button to
  // its action by the attribute it carries, cancels and saves the form,
  // drawing the list again.
  // `signal` is the screen's own, from the router.
  KV.listAndForm = function (o) {
    const { signal, form, save } = o;
    async function load() {
      let res;
      try {
        res = await KV.api(o.list, null, signal);
      } catch (e) {
        KV.error(e);
        return;
      }
      o.draw(res);
    }
    // The drawn row's button with the same action and record, or the list's first.
    function refocus(btn) {
      const attr = Object.keys(o.actions).find((a) => btn.hasAttribute(a));
      const again = attr && o.rows.querySelector('[' + attr + '="' + CSS.escape(btn.getAttribute(attr)) + '"]');
      const to = again || o.rows.querySelector('button, a[href]');
      if (to) to.focus();
    }
    // A row's button that changes its row: busy until the list is drawn
    // again; the focus stays on that row's button, not on the page.
    async function rowCommand(btn, command, args, savedKey, done) {
      KV.busy(btn, true);
      try {
        await KV.write(command + ':' + Object.values(args).join(':'), command, args, signal);
        KV.toast(KV.t(savedKey));
        if (done) done();
        await load();
        if (!signal || !signal.aborted) refocus(btn);
      } catch (e) {
        KV.writeFailed(e);
        KV.busy(btn, false);
        btn.focus();
      }
    }
    o.rows.addEventListener('click', (ev) => {
      for (const [attr, act] of Object.entries(o.actions)) {
        const btn = ev.target.closest('[' + attr + ']');
        if (btn) { act(btn.getAttribute(attr), btn); return; }
      }
    });
    o.cancel.addEventListener('click', o.reset);
    // A new record and each edit are things of their own.
    const recordOf = (input) => input.id ?? input.membership_id ?? 'new';
    KV.saveOnce(form, {
      button: save.button, input: save.input, failed: save.failed, again: true, signal,
      thing: (input) => save.command + ':' + recordOf(input), pending: save.command + ':new',
      command: save.command, saved: save.saved,
      shown: async () => {
        o.reset();
        await load();
        // Ready for the next record: the form's first field.
        const first = reachableFields(form)[0];
        if (first && (!signal || !signal.aborted)) first.focus();
      },
    });
    return { load, rowCommand };
  };

  KV.busy = function (btn, on) {
    if (!btn) return;
    if (on) {
      // Keep the first markup only: a second "on" must not save the spinner.
      if (!btn.hasAttribute('data-label')) btn.setAttribute('data-label', btn.innerHTML);
      const text = btn.textContent.trim();
      btn.innerHTML = '<span class="spinner-border spinner-border-sm me-1" aria-hidden="true"></span>' + KV.esc(text);
      btn.disabled = true;
    } else {
      if (btn.hasAttribute('data-label')) {
        btn.innerHTML = btn.getAttribute('data-label');
        btn.removeAttribute('data-label');
      }
      btn.disabled = false;
    }
  };

  KVCore.enterToNext = enterToNext;
  KVCore.scanBurst = scanBurst;
  KVCore.focusMoved = focusMoved;
})();
