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
    return el;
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
    // A searched list counts only so far past the page: "más de N".
    const total = res.more ? KV.t('common.more_than', { n: KV.count(res.total) }) : res.total;
    showing.textContent = KV.t('common.showing') + ' ' + count + ' ' + KV.t('common.of') + ' ' + total;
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
    // A row's button that changes its row (`record`, the row's id): busy
    // until the list is drawn again; the focus stays on that row's button,
    // not on the page.
    async function rowCommand(btn, command, record, args, savedKey, done) {
      KV.busy(btn, true);
      try {
        await KV.write(command + ':' + record, command, args, signal);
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
    KV.saveOnce(form, {
      button: save.button, input: save.input, failed: save.failed, again: true, signal,
      record: (input) => input.id ?? input.membership_id ?? null,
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
})();
