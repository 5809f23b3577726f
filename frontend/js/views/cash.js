// The cash drawer: open it with a float, watch what it should hold, close it
// against the counted cash; the store's recent sessions beside it.
(function () {
  const esc = (v) => KV.esc(v);
  const t = (k) => KV.t(k);

  function line(label, amount, cls) {
    return '<div class="d-flex justify-content-between py-1' + (cls ? ' ' + cls : '') + '"><span>' + esc(label) +
      '</span><span class="num text-nowrap">' + esc(amount) + '</span></div>';
  }

  // The time part of "dd/mm/yyyy hh:mm", or the whole text without a blank.
  function timeOf(text) {
    const s = String(text == null ? '' : text);
    const at = s.indexOf(' ');
    return at < 0 ? s : s.slice(at + 1);
  }

  function difference(d) {
    if (d == null) return '<span class="badge text-bg-success">' + esc(t('sales.drawer_open')) + '</span>';
    const n = Number(d) || 0;
    const cls = n === 0 ? 'text-success' : n < 0 ? 'text-danger' : 'text-warning-emphasis';
    return '<span class="fw-semibold num text-nowrap ' + cls + '">' + esc((n > 0 ? '+' : '') + KV.money(n)) + '</span>';
  }

  function historyRow(h) {
    const when = h.opened_at + (h.closed_at != null ? ' → ' + timeOf(h.closed_at) : '');
    return '<tr><td class="small">' + esc(when) + '</td><td class="small text-body-secondary">' + esc(h.user_name) +
      '</td><td class="num text-nowrap">' + esc(h.counted_amount == null ? '—' : KV.money(h.counted_amount)) + '</td><td class="num">' +
      difference(h.difference) + '</td></tr>';
  }

  // The rows above "expected" add up to it: the float, the cash handed over
  // into this drawer, the change given back out of it and the cash handed
  // back on voids. What was taken in
  // other kinds never enters the drawer and is shown apart.
  function drawOpen($, open, expected, kinds) {
    $('cashOpenedAt').textContent = open.opened_at || '';
    let h = line(t('sales.opening_amount'), KV.money(open.opening_amount));
    h += line(t('sales.cash_received'), KV.money(Number(expected && expected.cash_in) || 0));
    const change = Number(expected && expected.change) || 0;
    if (change > 0) h += line(t('sales.change'), '−' + KV.money(change), 'text-danger');
    const returned = Number(expected && expected.cash_returned) || 0;
    if (returned > 0) h += line(t('sales.cash_returned'), '−' + KV.money(returned), 'text-danger');
    $('cashBreakdown').innerHTML = h;
    $('cashExpected').textContent = KV.money(expected ? expected.expected : 0);
    $('cashSales').textContent = KV.t('dashboard.sales_count', { n: Number(expected && expected.sales) || 0 });
    const others = ((expected && expected.by_kind) || []).filter((pair) => pair[0] !== 'CASH');
    $('cashOthers').innerHTML = others.map((pair) => line(KV.paymentKindName(kinds, pair[0]), KV.money(pair[1]))).join('');
    $('cashOthersWrap').classList.toggle('d-none', others.length === 0);
    $('closeId').value = String(open.id);
    $('closeCounted').value = '';
  }

  const OPENING = 'cash_open:new';
  const closeOf = (id) => 'cash_close:' + id;

  KV.views.cash = {
    init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);

      // What the drawer should hold, as last shown.
      let expectedCash = 0;
      // The largest of the store's recent floats (0 on its first day).
      let mostFloat = 0;
      KV.expect($('openAmount'), {
        kind: 'float', expected: () => mostFloat, show: KV.money, says: (n, most) => KV.money(most),
      });
      KV.expect($('closeCounted'), {
        kind: 'drawer', expected: () => expectedCash, show: KV.money, says: (n) => t('sales.expected_amount') + ': ' + KV.money(n),
      });

      // A drawer closed with a difference is closed for good: the cashier
      // sees expected, counted and the difference, and says so first.
      function differenceAccepted(counted) {
        const diff = counted - expectedCash;
        if (diff === 0) return Promise.resolve(true);
        const text = [
          t('sales.expected_amount') + ': ' + KV.money(expectedCash),
          t('sales.counted_amount') + ': ' + KV.money(counted),
          t('sales.difference') + ': ' + (diff > 0 ? '+' : '') + KV.money(diff),
          '', t('sales.close_difference_confirm'),
        ].join('\n');
        return KV.confirm(text, t('sales.close_drawer'));
      }

      async function load() {
        let st, kinds;
        try {
          [st, kinds] = await Promise.all([KV.api('cash_status', null, signal), KV.paymentKinds(signal)]);
        } catch (e) {
          KV.error(e);
          return;
        }
        if (!el.contains($('cashOpen'))) return;
        const open = st.open;
        $('cashClosed').classList.toggle('d-none', !!open);
        $('cashOpen').classList.toggle('d-none', !open);
        if (open) {
          expectedCash = Number(st.expected && st.expected.expected) || 0;
          drawOpen($, open, st.expected, kinds);
          $('closeCounted').focus();
        } else {
          $('openAmount').focus();
          $('openAmount').select();
        }
        const history = Array.isArray(st.history) ? st.history : [];
        mostFloat = Math.max(0, ...history.map((h) => Number(h.opening_amount) || 0));
        $('cashHistory').innerHTML = history.map(historyRow).join('');
        $('cashHistoryWrap').classList.toggle('d-none', history.length === 0);
        $('cashHistoryEmpty').classList.toggle('d-none', history.length > 0);
      }

      $('openForm').addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('openBtn');
        if (btn.disabled) return;
        const opening = KV.parseMoney($('openAmount').value) || 0;
        KV.busy(btn, true);
        try {
          await KV.write(OPENING, 'cash_open', { openingAmount: opening }, signal);
          KV.toast(t('sales.drawer_open'));
          KV.go('/pos');
        } catch (e) {
          KV.writeFailed(e);
        } finally {
          KV.busy(btn, false);
        }
      });

      $('closeForm').addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('closeBtn');
        if (btn.disabled) return;
        const note = $('closeNote').value;
        KV.busy(btn, true);
        try {
          if (!(await differenceAccepted(KV.parseMoney($('closeCounted').value) || 0)) || signal.aborted) return;
          // The key lives with the drawer's session: a close whose answer was
          // lost is not made twice, however it is repeated.
          const id = Number($('closeId').value);
          await KV.write(closeOf(id), 'cash_close', {
            id, countedAmount: KV.parseMoney($('closeCounted').value) || 0, note: note === '' ? null : note,
          }, signal);
          KV.toast(t('sales.drawer_closed'));
          $('closeNote').value = '';
          await load();
        } catch (e) {
          KV.writeFailed(e);
        } finally {
          KV.busy(btn, false);
        }
      });

      return load();
    },
  };
})();
