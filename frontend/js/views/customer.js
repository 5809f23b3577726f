// The customer card: who they are, what they bought and paid, what they owe,
// and taking a payment that settles their oldest sales first.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k, r) => KV.t(k, r);
  const has = (v) => v != null && v !== '';
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  const saleLink = (id, number) => '<a class="fw-semibold" href="#/sales/' + esc(encodeURIComponent(id)) + '">' +
    esc(KV.saleNumber(number)) + '</a>';

  // Numbers run per store: where the card holds sales of several stores,
  // each sale names its store.
  let withStore = false;
  const storeLine = (name) => (withStore && has(name)
    ? '<div class="small text-body-secondary kv-store">' + esc(name) + '</div>' : '');

  function contactItem(icon, text) {
    return '<li class="mb-1"><i class="bi bi-' + icon + ' me-2 text-body-secondary"></i>' + esc(text) + '</li>';
  }

  function saleRow(s) {
    const due = num(s.due_total) > 0 ? '<span class="text-danger">' + esc(KV.money(s.due_total)) + '</span>' : '—';
    return '<tr' + (s.status === 'VOIDED' ? ' class="opacity-50"' : '') + '><td class="px-2">' + saleLink(s.id, s.number) +
      (has(s.ncf) ? '<div class="small text-body-secondary num">' + esc(s.ncf) + '</div>' : '') + storeLine(s.store_name) + '</td>' +
      '<td class="small px-2">' + esc(s.sold_at) + '</td><td class="num text-nowrap px-2">' + esc(KV.money(s.total)) + '</td>' +
      '<td class="num text-nowrap px-2">' + due + '</td></tr>';
  }

  function paymentRow(p) {
    return '<tr><td class="small px-2">' + esc(p.received_at) + '</td><td class="px-2">' + esc(p.label) +
      (has(p.reference) ? '<div class="small text-body-secondary">' + esc(p.reference) + '</div>' : '') + '</td>' +
      '<td class="px-2">' + saleLink(p.sale_id, p.sale_number) + storeLine(p.store_name) + '</td><td class="num text-nowrap px-2">' +
      esc(KV.money(p.amount)) + '</td></tr>';
  }

  function pendingItem(p) {
    return '<li class="list-group-item d-flex justify-content-between align-items-center"><div>' +
      saleLink(p.id, p.number) + storeLine(p.store_name) + '<div class="small text-body-secondary">' +
      esc(p.sold_at + ' · ' + t('customers.age_days', { n: p.age_days })) + '</div></div>' +
      '<span class="fw-bold text-danger num text-nowrap">' + esc(KV.money(p.due_total)) + '</span></li>';
  }

  function draw(el, card) {
    const $ = (id) => el.querySelector('#' + id);
    const c = card.customer;
    KV.setTitle(c.name, [{ label: t('customers.title'), href: '#/customers' }, { label: c.name }]);

    $('cName').textContent = c.name;
    $('cInactive').classList.toggle('d-none', !!c.is_active);
    if (has(c.doc_number)) {
      $('cDoc').textContent = c.doc_type + ': ' + c.doc_number;
      $('cDoc').classList.remove('d-none');
    }
    let contact = '';
    if (has(c.phone)) contact += contactItem('telephone', c.phone);
    if (has(c.email)) contact += contactItem('envelope', c.email);
    if (has(c.address)) contact += contactItem('geo-alt', c.address);
    $('cContact').innerHTML = contact;
    if (has(c.notes)) {
      $('cNotes').textContent = c.notes;
      $('cNotes').classList.remove('d-none');
    }
    if (KV.can('org.customers.manage')) {
      $('cManage').classList.remove('d-none');
      $('cEdit').href = '#/customers/' + encodeURIComponent(c.id) + '/edit';
      // Offered only when the back end would accept it: no sale at all, voided ones included.
      $('cDelete').classList.toggle('d-none', !card.can_delete);
    }

    $('cSpent').textContent = KV.money(c.total_spent);
    $('cCount').textContent = String(c.sales_count);
    $('cLast').textContent = has(card.last_purchase) ? card.last_purchase : '—';
    $('cLimit').textContent = KV.money(c.credit_limit);
    $('cBalance').textContent = KV.money(c.balance);
    $('cBalance').classList.add(num(c.balance) > 0 ? 'text-danger' : 'text-success');
    $('cOverLimit').classList.toggle('d-none', !(num(c.credit_limit) > 0 && num(c.balance) > num(c.credit_limit)));

    const pending = Array.isArray(card.pending) ? card.pending : [];
    const sales = Array.isArray(card.sales) ? card.sales : [];
    const payments = Array.isArray(card.payments) ? card.payments : [];
    withStore = new Set([...sales, ...payments, ...pending].map((x) => x.store_name)).size > 1;
    const methods = Array.isArray(card.methods) ? card.methods : [];
    const outstanding = pending.reduce((sum, p) => sum + num(p.due_total), 0);
    // Without a method other than credit the payment could only be refused.
    if (pending.length > 0 && card.can_take_payment && methods.length > 0) {
      const full = (outstanding / 100).toFixed(2);
      $('payOutstanding').textContent = KV.money(outstanding);
      // Nothing is paid that the cashier did not type: the amount starts
      // empty ("pay in full" puts the whole balance there).
      $('payAmount').value = '';
      $('payAmount').max = full;
      KV.expect($('payAmount'), {
        kind: 'due', expected: () => outstanding, show: KV.money, says: (n) => t('customers.outstanding') + ': ' + KV.money(n),
      });
      $('payMethod').replaceChildren(...methods.map((m) => {
        const o = new Option(String(m.name), String(m.id));
        o.dataset.kind = String(m.kind);
        return o;
      }));
      $('payCard').classList.remove('d-none');
    }
    if (pending.length > 0) {
      $('pendingList').innerHTML = pending.map(pendingItem).join('');
      $('pendingCard').classList.remove('d-none');
    }

    $('salesRows').innerHTML = sales.map(saleRow).join('');
    $('salesEmpty').classList.toggle('d-none', sales.length > 0);
    $('salesWrap').classList.toggle('d-none', sales.length === 0);
    $('paysRows').innerHTML = payments.map(paymentRow).join('');
    $('paysEmpty').classList.toggle('d-none', payments.length > 0);
    $('paysWrap').classList.toggle('d-none', payments.length === 0);
    return outstanding;
  }

  function wire(el, card, outstanding, signal) {
    const $ = (id) => el.querySelector('#' + id);
    const c = card.customer;
    $('payFull').addEventListener('click', () => {
      $('payAmount').value = (outstanding / 100).toFixed(2);
      $('payAmount').focus();
    });

    $('payForm').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const m = (card.methods || []).find((x) => String(x.id) === $('payMethod').value);
      if (!m) return;
      const btn = $('payBtn');
      const reference = $('payRef').value;
      KV.busy(btn, true);
      try {
        // The key lives with the customer's payment: one whose answer was
        // lost is not taken twice, however it is repeated.
        const res = await KV.write(paymentOf(c.id), 'customer_payment', {
          id: c.id, amount: KV.parseMoney($('payAmount').value) || 0, kind: m.kind, label: m.name,
          reference: reference.trim() === '' ? null : reference,
        }, signal);
        KV.toast(res && res.message);
        KV.route();
      } catch (e) {
        KV.writeFailed(e);
      } finally {
        KV.busy(btn, false);
      }
    });

    $('cDelete').addEventListener('click', async () => {
      if (!(await KV.confirm(t('common.confirm_delete'))) || signal.aborted) return;
      const btn = $('cDelete');
      KV.busy(btn, true);
      try {
        await KV.write('customer_delete:' + c.id, 'customer_delete', { id: c.id }, signal);
        KV.toast(t('customers.customer_deleted'));
        KV.go('/customers');
      } catch (e) {
        KV.writeFailed(e);
      } finally {
        KV.busy(btn, false);
      }
    });
  }

  const paymentOf = (id) => 'customer_payment:' + id;

  KV.views.customer = {
    async init(el, params, query, signal) {
      let card;
      try {
        card = await KV.api('customer_get', { id: Number(params.id) }, signal);
      } catch (e) {
        KV.error(e);
        KV.go('/customers');
        return;
      }
      const outstanding = draw(el, card);
      wire(el, card, outstanding, signal);
      if (!el.querySelector('#payCard').classList.contains('d-none')) el.querySelector('#payAmount').focus();
    },
  };
})();
