// One sale: detail, receipt and invoice, settling its balance, voiding it.
(function () {
  const PRINT_DELAY = 50;
  const esc = (v) => KV.esc(v);
  const t = (k) => KV.t(k);
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  const has = (v) => v != null && v !== '';
  // One minus sign for every amount taken off.
  const minus = (text) => '\u2212' + text;

  function ncfLabel(type) {
    const labels = KV.tmap('fiscal.ncf_types');
    return Object.prototype.hasOwnProperty.call(labels, type) ? String(labels[type]) : '';
  }

  // ------------------------------------------------------------ documents

  function docHeader(s) {
    let h = '<div class="c"><div><strong>' + esc(s.org_name) + '</strong></div>';
    if (has(s.org_rnc)) h += '<div>' + esc('RNC ' + s.org_rnc) + '</div>';
    if (has(s.store_address)) h += '<div>' + esc(s.store_address) + '</div>';
    const phone = has(s.store_phone) ? s.store_phone : s.org_phone;
    if (has(phone)) h += '<div>' + esc('Tel. ' + phone) + '</div>';
    return h + '</div>';
  }

  function docFacts(s) {
    // "No." already says number: no "#" after it.
    let h = '<div>' + esc(t('sales.number') + ' ' + KV.saleDigits(s.number)) + '</div>';
    if (has(s.ncf)) {
      h += '<div>' + esc('NCF ' + s.ncf + (has(s.ncf_expires_at) ? ' · ' + t('fiscal.expires') + ' ' + s.ncf_expires_at : '')) + '</div>';
    }
    h += '<div>' + esc(s.sold_at + (has(s.cashier_name) ? ' · ' + s.cashier_name : '')) + '</div>';
    if (has(s.customer_name)) {
      const doc = has(s.customer_doc_number) ? ' (' + (s.customer_doc_type || '') + ' ' + s.customer_doc_number + ')' : '';
      h += '<div>' + esc(t('sales.customer') + ': ' + s.customer_name + doc) + '</div>';
    }
    return h;
  }

  function row(label, amount, cls) {
    return '<tr' + (cls ? ' class="' + cls + '"' : '') + '><td>' + esc(label) + '</td><td class="r">' + esc(amount) + '</td></tr>';
  }

  function docTotals(s, cls) {
    let h = '<table class="' + cls + '"><tbody>';
    // The subtotal is already after the discount: shown above it, the
    // discount is not taken off a second time by whoever adds the rows up.
    if (num(s.discount_total) > 0) h += row(t('sales.discount'), minus(KV.moneyPlain(s.discount_total)));
    h += row(t('sales.subtotal'), KV.moneyPlain(s.subtotal));
    h += row(s.tax_name, KV.moneyPlain(s.tax_total));
    h += row(t('sales.total'), KV.money(s.total), 'tot');
    for (const p of s.payments || []) h += row(p.label, KV.moneyPlain(p.tendered != null ? p.tendered : p.amount));
    if (num(s.change_due) > 0) h += row(t('sales.change'), KV.moneyPlain(s.change_due));
    if (num(s.due_total) > 0) h += row(t('sales.balance_due'), KV.moneyPlain(s.due_total));
    return h + '</tbody></table>';
  }

  const voidedMark = () => '*** ' + t('sales.voided').toUpperCase() + ' ***';

  // A line sold by weight or measure prints its unit ("1.25 LB"); plain units
  // print none, and neither does a loose serving: one serving at the price
  // agreed, not one of the container's units.
  const unitMark = (it) => (!it.is_loose && has(it.unit) && it.unit !== 'UND' ? ' ' + it.unit : '');

  function receipt(s) {
    const rule = '<div class="rule"></div>';
    let h = '<div class="doc doc-80">' + docHeader(s) + rule + docFacts(s) + rule + '<table><tbody>';
    for (const it of s.items || []) {
      const off = num(it.discount) > 0
        ? '<div><small>' + esc(t('sales.discount') + ' ' + minus(KV.moneyPlain(it.discount))) + '</small></div>' : '';
      h += '<tr><td>' + esc(it.name) + '<div><small>' + esc(it.quantity + unitMark(it) + ' × ' + KV.moneyPlain(it.unit_price)) +
        '</small></div>' + off + '</td><td class="r">' + esc(KV.moneyPlain(it.line_total)) + '</td></tr>';
    }
    h += '</tbody></table>' + rule + docTotals(s, 'totals');
    if (s.status === 'VOIDED') h += '<div class="c"><strong>' + esc(voidedMark()) + '</strong></div>';
    h += rule + '<div class="c">' + esc(s.receipt_footer) + '</div>';
    return h + '</div>';
  }

  function invoice(s) {
    const heading = has(s.ncf) ? ncfLabel(s.ncf_type) || t('sales.invoice') : t('sales.invoice');
    let h = '<div class="doc doc-letter">' + docHeader(s) + '<h2>' + esc(heading) + '</h2>' + docFacts(s);
    h += '<table class="inv"><thead><tr><th>' + esc(t('documents.item')) + '</th><th class="r">' + esc(t('sales.qty')) +
      '</th><th class="r">' + esc(t('sales.price')) + '</th><th class="r">' + esc(s.tax_name) + '</th><th class="r">' +
      esc(t('documents.amount')) + '</th></tr></thead><tbody>';
    for (const it of s.items || []) {
      h += '<tr><td>' + esc(it.name) + '</td><td class="r">' + esc(it.quantity) + '</td><td class="r">' +
        esc(KV.moneyPlain(it.unit_price)) + '</td><td class="r">' + esc(KV.moneyPlain(it.tax_amount)) + '</td><td class="r">' +
        esc(KV.moneyPlain(it.line_total)) + '</td></tr>';
    }
    h += '</tbody></table>' + docTotals(s, 'totals right');
    if (s.status === 'VOIDED') h += '<h2>' + esc(t('sales.voided').toUpperCase()) + '</h2>';
    h += '<p class="c">' + esc(s.receipt_footer) + '</p>';
    return h + '</div>';
  }

  function printDocument(el, html) {
    const box = el.querySelector('#printDoc');
    box.innerHTML = html;
    setTimeout(() => { if (box.isConnected) window.print(); }, PRINT_DELAY);
  }

  // ------------------------------------------------------------ screen

  function itemRow(it) {
    let cell = esc(it.name);
    if (it.is_loose) cell += ' <span class="cart-loose">' + esc(t('catalog.loose_badge')) + '</span>';
    if (has(it.sku)) cell += '<div class="small text-body-secondary">' + esc('SKU ' + it.sku) + '</div>';
    if (it.list_price != null && num(it.list_price) !== num(it.unit_price)) {
      cell += '<div class="small text-warning-emphasis"><i class="bi bi-pencil me-1"></i>' +
        esc(t('sales.manual_price') + ' — ' + t('sales.list_price') + ' ' + KV.money(it.list_price)) + '</div>';
    }
    if (num(it.discount) > 0) {
      cell += '<div class="small text-danger">' + esc(t('sales.discount') + ' ' + minus(KV.money(it.discount))) + '</div>';
    }
    return '<tr><td>' + cell + '</td><td class="num">' + esc(it.quantity) + '</td><td class="num">' + esc(KV.money(it.unit_price)) +
      '</td><td class="num small d-none d-xl-table-cell">' + esc(KV.money(it.tax_amount)) + '</td><td class="num fw-bold">' +
      esc(KV.money(it.line_total)) + '</td></tr>';
  }

  function paymentRows(s) {
    let h = '';
    for (const p of s.payments || []) {
      h += '<div class="d-flex justify-content-between mb-1"><div>' + esc(p.label) +
        (has(p.reference) ? '<div class="small text-body-secondary">' + esc(p.reference) + '</div>' : '') +
        '</div><span class="num">' + esc(KV.money(p.amount)) + '</span></div>';
    }
    if (num(s.change_due) > 0) {
      h += '<div class="d-flex justify-content-between text-success"><span>' + esc(t('sales.change')) + '</span><span class="num">' +
        esc(KV.money(s.change_due)) + '</span></div>';
    }
    if (num(s.due_total) > 0) {
      h += '<div class="d-flex justify-content-between text-danger fw-bold"><span>' + esc(t('sales.balance_due')) +
        '</span><span class="num">' + esc(KV.money(s.due_total)) + '</span></div>';
    }
    return h;
  }

  function draw(el, s) {
    const $ = (id) => el.querySelector('#' + id);
    const number = KV.saleNumber(s.number);
    KV.setTitle(t('sales.sale') + ' ' + number, [{ label: t('sales.title'), href: '#/sales' }, { label: number }]);

    $('saleNumber').textContent = number;
    const badge = $('saleStatus');
    badge.className = 'badge align-middle text-bg-' + KV.statusClass(s.status);
    badge.textContent = t('sales.' + String(s.status).toLowerCase());
    if (has(s.ncf)) {
      $('saleNcf').textContent = (ncfLabel(s.ncf_type) || s.ncf_type || '') + ' · ' + s.ncf;
      $('saleNcf').classList.remove('d-none');
    }

    $('factDate').textContent = s.sold_at;
    $('factCashier').textContent = has(s.cashier_name) ? s.cashier_name : '—';
    $('factStore').textContent = s.store_name;
    if (s.customer_id != null && has(s.customer_name)) {
      $('factCustomer').innerHTML = '<a href="#/customers/' + esc(encodeURIComponent(s.customer_id)) + '">' + esc(s.customer_name) + '</a>';
    } else {
      $('factCustomer').textContent = has(s.customer_name) ? s.customer_name : t('sales.walk_in');
    }

    $('thTax').textContent = s.tax_name;
    $('saleItems').innerHTML = (s.items || []).map(itemRow).join('');
    if (has(s.note)) {
      $('saleNote').innerHTML = '<i class="bi bi-sticky me-1"></i>' + esc(s.note);
      $('saleNote').classList.remove('d-none');
    }
    if (s.status === 'VOIDED') {
      $('saleVoided').innerHTML = '<strong>' + esc(t('sales.voided')) + '</strong> — ' + esc(s.voided_at) +
        '<div class="small">' + esc(s.void_reason) + '</div>';
      $('saleVoided').classList.remove('d-none');
    }

    $('totSubtotal').textContent = KV.money(s.subtotal);
    $('totDiscountRow').classList.toggle('d-none', !(num(s.discount_total) > 0));
    $('totDiscount').textContent = minus(KV.money(s.discount_total));
    $('totTaxLabel').textContent = s.tax_name;
    $('totTax').textContent = KV.money(s.tax_total);
    $('totTotal').textContent = KV.money(s.total);
    $('salePayments').innerHTML = paymentRows(s);

    const completed = s.status === 'COMPLETED';
    const methods = Array.isArray(s.methods) ? s.methods : [];
    // Without a method to take the money with, the form could only fail.
    if (num(s.due_total) > 0 && completed && s.can_settle && methods.length > 0) {
      const due = (num(s.due_total) / 100).toFixed(2);
      $('settleAmount').value = due;
      $('settleAmount').max = due;
      KV.expect($('settleAmount'), {
        kind: 'due', expected: () => num(s.due_total), show: KV.money, says: (n) => t('sales.balance_due') + ': ' + KV.money(n),
      });
      $('settleMethod').replaceChildren(...methods.map((m) => new Option(String(m.name), String(m.id))));
      $('settleCard').classList.remove('d-none');
    }
    $('voidCard').classList.toggle('d-none', !(completed && s.can_void));
  }

  function wire(el, s, signal) {
    const $ = (id) => el.querySelector('#' + id);
    $('btnReceipt').addEventListener('click', () => printDocument(el, receipt(s)));
    $('btnInvoice').addEventListener('click', () => printDocument(el, invoice(s)));

    $('settleForm').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const btn = $('settleBtn');
      const m = (s.methods || []).find((x) => String(x.id) === $('settleMethod').value);
      if (!m) return;
      const reference = $('settleRef').value;
      KV.busy(btn, true);
      try {
        // The keys live with the sale: a settlement or a void whose answer
        // was lost is not recorded twice, however it is repeated.
        await KV.write(settleOf(s.id), 'sale_settle', {
          id: s.id, amount: KV.parseMoney($('settleAmount').value) || 0, kind: m.kind, label: m.name,
          reference: reference === '' ? null : reference,
        }, signal);
        KV.toast(t('sales.settled_ok'));
        KV.route();
      } catch (e) {
        KV.writeFailed(e);
      } finally {
        KV.busy(btn, false);
      }
    });

    $('voidForm').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      // The warning is on the form already: the dialog names the sale.
      const number = KV.saleNumber(s.number);
      // Said before and after: the cash handed back with no open drawer to record it.
      const noDrawer = (back) => (num(back && back.cash_unrecorded) > 0
        ? ' ' + KV.t('sales.void_cash_no_drawer', { amount: KV.money(back.cash_unrecorded) }) : '');
      const question = KV.t('sales.void_confirm', { number }) + noDrawer(s.void_cash);
      if (!(await KV.confirm(question, t('sales.void_sale'))) || signal.aborted) return;
      const btn = $('voidBtn');
      KV.busy(btn, true);
      try {
        const voided = await KV.write(voidOf(s.id), 'sale_void', { id: s.id, reason: $('voidReason').value }, signal);
        const back = num(voided && voided.cash_returned);
        if (back > 0) KV.toast(KV.t('sales.voided_cash_back', { amount: KV.money(back) }) + noDrawer(voided), 'warning');
        else KV.toast(t('sales.voided_ok'));
        KV.route();
      } catch (e) {
        KV.writeFailed(e);
      } finally {
        KV.busy(btn, false);
      }
    });
  }

  const settleOf = (id) => 'sale_settle:' + id;
  const voidOf = (id) => 'sale_void:' + id;

  KV.views.sale = {
    async init(el, params, query, signal) {
      const id = Number(params.id);
      let sale;
      try {
        sale = await KV.api('sale_get', { id }, signal);
      } catch (e) {
        KV.error(e);
        KV.go('/sales');
        return;
      }
      draw(el, sale);
      wire(el, sale, signal);
      if (query && query.print === '1') {
        // Printed once: reloads after settling or voiding must not print again.
        const hash = window.location.hash;
        const at = hash.indexOf('?');
        if (at >= 0 && hash.slice(0, at) === '#/sales/' + params.id) window.history.replaceState(null, '', hash.slice(0, at));
        printDocument(el, receipt(sale));
      }
    },
  };
})();
