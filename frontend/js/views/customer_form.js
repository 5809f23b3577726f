// Creating or editing a customer.
(function () {
  const t = (k) => KV.t(k);
  const orNull = (v) => (v === '' ? null : v);

  function fill(fillIn, c) {
    fillIn({
      name: c.name || '', doc_type: c.doc_type, doc_number: c.doc_number || '', phone: c.phone || '', email: c.email || '',
      address: c.address || '', notes: c.notes || '', credit_limit: (Number(c.credit_limit || 0) / 100).toFixed(2), is_active: !!c.is_active,
    });
  }

  KV.views.customer_form = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const types = KV.tmap('customers.doc_types');
      $('fDocType').replaceChildren(...Object.keys(types).map((k) => new Option(String(types[k]), k)));
      const id = params.id != null ? Number(params.id) : null;
      const fillIn = KV.lateFill($('custForm'));

      // The limit against the highest the shop gives, and the customer's own.
      let limit = 0;
      let shopMost = 0;
      KV.expect($('fLimit'), {
        kind: 'limit', expected: () => Math.max(limit, shopMost), show: KV.money, says: (n, most) => KV.t('validation.up_to', { figure: KV.money(most) }),
      });
      KV.api('customer_limits', null, signal).then((l) => { shopMost = Number(l.most) || 0; }, () => {});

      if (id != null) {
        let card;
        try {
          card = await KV.api('customer_get', { id }, signal);
        } catch (e) {
          KV.error(e);
          KV.go('/customers');
          return;
        }
        const c = card.customer;
        KV.setTitle(c.name, [{ label: t('customers.title'), href: '#/customers' }, { label: c.name }]);
        fill(fillIn, c);
        limit = Number(c.credit_limit) || 0;
      }

      KV.saveOnce($('custForm'), {
        button: $('fSave'),
        input: () => {
          const f = KV.formData($('custForm'));
          return {
            id, name: f.name, doc_type: f.doc_type, doc_number: orNull(f.doc_number), phone: orNull(f.phone),
            email: orNull(f.email), address: orNull(f.address), notes: orNull(f.notes),
            credit_limit: KV.parseMoney(f.credit_limit) || 0, is_active: f.is_active,
          };
        },
        signal, record: () => id, command: 'customer_save', saved: 'customers.customer_saved',
        shown: (saved) => KV.go('/customers/' + encodeURIComponent(saved)),
      });
      $('fName').focus();
    },
  };
})();
