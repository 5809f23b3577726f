// Point-of-sale screen. The cart lives here (and is kept for the sign-in) so that adding is instant;
// every amount shown is confirmed by pos_quote, and checkout prices again.
// The parts it is made of are in views/pos/; this file puts them together,
// keeps the sale under way and owns the screen's keys.
(function () {
  const KEPT = 'till';

  // An RNC (9 digits) or a cédula (11), dashes and spaces as printed.
  const readsAsDocument = (code) => /^[0-9][0-9 -]*$/.test(code) && [9, 11].includes(code.replace(/[ -]/g, '').length);

  // The fiscal type chosen for the sale, and the types that need a buyer
  // with an RNC or a cédula.
  function fiscalPart(select) {
    const creditTypes = new Set();
    let startType = '';
    return {
      select,
      type: () => select.value,
      needsBuyer: (type) => creditTypes.has(type),
      isStart: () => select.value === startType,
      reset: () => { select.value = startType; },
      fill(types) {
        const labels = KV.tmap('fiscal.ncf_types');
        if (types.length) {
          select.replaceChildren(new Option(KV.t('sales.no_ncf'), '', true, true));
          for (const n of types) {
            const type = String(n.ncf_type);
            const label = Object.prototype.hasOwnProperty.call(labels, type) ? labels[type] : '';
            const opt = new Option(type + ' — ' + label + ' (' + n.remaining + ')', type);
            if (n.credits_buyer) creditTypes.add(type);
            opt.disabled = !(KVTill.asNumber(n.remaining) > 0);
            select.append(opt);
          }
        }
        startType = select.value;
      },
      choose(type) {
        const opt = [...select.options].find((o) => o.value === type && !o.disabled);
        if (opt) select.value = opt.value;
      },
    };
  }

  function createScreen(el, signal) {
    const v = KVTill.visit(el, signal);
    const { $, search } = v;
    let boot = null;
    let loaded;
    const ready = new Promise((ok) => { loaded = ok; });

    const notices = KVTill.notices(v);
    const fiscal = fiscalPart($('cartNcf'));
    // Parts named before they exist are reached only once all are made.
    let cart, loose, pricing, payment, customer, catalog;

    // The sale under way outlives a visit elsewhere while the sign-in lasts,
    // with its cart's key once charged.
    function keepSale() {
      if (!boot) return;
      const kept = cart.kept();
      const sale = keys.kept();
      const clean = cart.size() === 0 && !customer.current() && fiscal.isStart() && pricing.discountValue() === 0 && !sale.charge;
      KV.keep(KEPT, clean ? null : {
        lines: kept.lines, looseSeq: kept.looseSeq, customer: customer.current(),
        ncf: fiscal.type(), discount: $('discountPct').value, sale,
      });
    }
    const keys = KVTill.saleKey(v, { changed: keepSale });

    catalog = KVTill.catalog(v, {
      notices, ready,
      pick: (p) => cart.pick(p),
      // The next customer's first scan closes the note of the last sale.
      onTyped: () => { if ($('doneModal').classList.contains('show')) KV.hideModal($('doneModal')); },
    });
    cart = KVTill.cart(v, {
      notices,
      openLoose: (p) => loose.open(p),
      onChange: () => {
        $('btnCharge').disabled = cart.size() === 0;
        keepSale();
        pricing.schedule();
      },
    });
    loose = KVTill.loose(v, { cart, notices });
    pricing = KVTill.pricing(v, {
      cart,
      onTotal: (was) => payment.follow(was),
      onGone: (names) => {
        names.forEach((name) => KV.toast(KV.t('sales.product_removed', { product: name }), 'warning'));
        // The dialog showed the old total: the cashier charges the new one.
        payment.close();
      },
    });
    customer = KVTill.customer(v, { onChange: keepSale });
    payment = KVTill.payment(v, {
      cart, pricing, catalog, customer, fiscal, keys,
      onSold: (stay) => {
        newSale();
        catalog.loadGrid();
        if (!stay) search.focus();
      },
    });

    // The next customer's sale starts as the till does, as another cart.
    function newSale() {
      keys.renew(signal);
      notices.clear();
      pricing.setDiscount('0');
      fiscal.reset();
      customer.choose(null);
      cart.clear();
    }

    // The sale kept from an earlier visit; its customer read afresh.
    function restore() {
      const kept = KV.kept(KEPT);
      if (!kept) return;
      cart.restore(kept.lines, kept.looseSeq);
      const c = kept.customer;
      if (c && Number.isInteger(c.id)) {
        customer.choose(c);
        customer.refresh(boot.customers);
      }
      fiscal.choose(kept.ncf);
      if (boot.can_discount && kept.discount != null) pricing.setDiscount(String(kept.discount));
    }

    function fill(data, shortfall) {
      boot = data;
      $('sumTaxLabel').textContent = boot.tax_name == null ? '' : String(boot.tax_name);
      $('discountWrap').classList.toggle('d-none', !boot.can_discount);
      $('posOpenDrawer').classList.toggle('d-none', !!boot.cash_open || !boot.can_open_cash);
      $('posDrawerOpen').classList.toggle('d-none', !boot.cash_open);

      // The field searches the whole business: the start-up list only tells
      // whether there is any customer to find.
      const customers = Array.isArray(boot.customers) ? boot.customers : [];
      if (customers.length) $('cartCustomerWrap').classList.remove('d-none');
      const types = Array.isArray(boot.ncf_types) ? boot.ncf_types : [];
      fiscal.fill(types);
      if (types.length) $('cartNcfWrap').classList.remove('d-none');
      restore();
      if (customer.current()) $('cartCustomerWrap').classList.remove('d-none');

      catalog.drawChips(Array.isArray(boot.categories) ? boot.categories : []);
      payment.setMethods(boot.methods, shortfall);
      // A search typed while the screen loaded keeps its own results.
      if (search.value.trim() === '') catalog.drawGrid(boot.products, '');
      else catalog.loadGrid();
      cart.draw();
      search.focus();
    }

    // A scanner's burst in a field of the till is a scan; the frame puts
    // back what the field held. A document read or typed fast into the
    // customer field (the burst, or the whole text it ends) is what that
    // field is for.
    function onScan(ev) {
      const field = ev.target;
      if (field === customer.field && (readsAsDocument(ev.detail.code) || readsAsDocument(String(ev.detail.text ?? field.value).trim()))) {
        ev.preventDefault();
        return;
      }
      // A quantity typed before the code is the line's: taken now, before
      // the scanned item draws the cart again; the search takes the next scan.
      if (field.classList.contains('cart-qty')) {
        cart.takeQty(field, ev.detail.before);
        search.focus();
      }
      catalog.queue(ev.detail.code.trim());
      // The frame puts the amount back after this: selected again then.
      if (field.id === 'payReceived') v.later(payment.reselect, 0);
    }

    function wire() {
      catalog.wire();
      cart.wire();
      pricing.wire();
      payment.wire();
      loose.wire();
      customer.wire();
      fiscal.select.addEventListener('change', keepSale);
      $('discountPct').addEventListener('input', keepSale);
      $('cartClear').addEventListener('click', async () => {
        if (cart.size() > 0 && !(await KV.confirm(KV.t('sales.clear_cart_confirm'), KV.t('sales.clear_cart')))) {
          v.later(() => search.focus(), 0);
          return;
        }
        newSale();
        // After the dialog's own return of the focus to this button.
        v.later(() => search.focus(), 0);
      });
      // The frame gives the focus back, once a dialog has faded out, to where
      // it was when the dialog opened: by then the cashier may be typing the
      // next customer. The till's dialogs stay out of it; the till gives the
      // focus to the search field only when it is nowhere the cashier put it.
      for (const type of ['show.bs.modal', 'hidden.bs.modal']) el.addEventListener(type, (ev) => ev.stopPropagation());
      const focusSearch = () => v.later(() => {
        const at = document.activeElement;
        if (at && at !== document.body && !at.closest('.modal')) return;
        search.focus();
      }, 0);
      for (const id of ['payModal', 'looseModal', 'doneModal']) $(id).addEventListener('hidden.bs.modal', focusSearch);
      el.addEventListener('kv:scan', onScan);
      // The frame focuses a shown dialog's first button; here that would be
      // "Imprimir recibo", pressed by the next scan's Enter. The focus stays
      // in the search field, where the next scan closes this dialog.
      $('doneModal').addEventListener('shown.bs.modal', (ev) => ev.stopPropagation());
    }

    function onKey(ev) {
      // A question of the frame (emptying the cart) is answered first.
      if (document.querySelector('#confirmModal.show')) return;
      if (ev.key === 'F2') {
        if ($('btnCharge').disabled && !catalog.scanning()) return;
        ev.preventDefault();
        payment.open();
      } else if (ev.key === 'Escape' && document.activeElement === search) {
        catalog.reset();
        if ($('doneModal').classList.contains('show')) KV.hideModal($('doneModal'));
      } else if (payment.isOpen() && ev.altKey && /^(?:Digit|Numpad)[1-9]$/.test(ev.code)) {
        ev.preventDefault();
        payment.chooseMethod(Number(ev.code.slice(-1)) - 1);
      } else {
        catalog.toSearch(ev);
      }
    }

    return {
      async start() {
        // The screen takes keys at once: a scanner does not wait for the
        // screen's data, and what it reads meanwhile is kept for then.
        wire();
        document.addEventListener('keydown', onKey);
        // Before any field's own handler: type-ahead keys must not reach the search field.
        document.addEventListener('keydown', payment.takeAhead, true);
        // The cart kept from an earlier visit keeps its key; every other
        // cart's key of unknown outcome is asked about now.
        keys.restore(KV.kept(KEPT)?.sale);
        keys.learn(signal).catch(() => {});
        try {
          const [data, kinds] = await Promise.all([KV.api('pos_bootstrap', null, signal), KV.paymentKinds(signal)]);
          fill(data || {}, kinds.shortfall_allowed);
        } catch (e) {
          KV.error(e);
        } finally {
          loaded();
        }
      },
      destroy() {
        v.end();
        document.removeEventListener('keydown', onKey);
        document.removeEventListener('keydown', payment.takeAhead, true);
        for (const m of el.querySelectorAll('.modal')) {
          const inst = window.bootstrap.Modal.getInstance(m);
          if (inst) inst.dispose();
        }
      },
    };
  }

  let current = null;

  KV.views.pos = {
    async init(el, params, query, signal) {
      current = createScreen(el, signal);
      await current.start();
    },
    destroy() {
      if (current) current.destroy();
      current = null;
      // Leaving with a dialog open must not leave the page locked.
      for (const b of document.querySelectorAll('.modal-backdrop')) b.remove();
      document.body.classList.remove('modal-open');
      document.body.style.overflow = '';
      document.body.style.paddingRight = '';
    },
  };
})();
