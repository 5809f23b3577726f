// The screens of a shop's day against the real back end: the dashboard, the
// header search, the sales list, the cash drawer, the daily report and the
// profile. One business, made through the back end; sales through checkout.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
  closeBrowser, commitsWait, endWaitingCommit, holdBack, holdTable, openApp, psql, scaled, sent, sentWithKey, settled,
  startBusiness, waitFor, waitingOnLocks,
} from './support.mjs';

const OWNER = { name: 'Ana Pérez', email: 'ana@colmado.do', password: 'clave-segura-1' };
const CASHIER = { name: 'Carla Caja', email: 'caja@colmado.do' };
const COFFEE = { name: 'Café <b>de la Casa</b>', sku: 'CAF-1', barcode: '7460000000011' }; // 265.00, ITBIS included
const CUSTOMER = { name: 'Cafetería <i>Luz</i>', doc: '131000001', phone: '809-555-0101' };
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;
const SIZES = [[1024, 680], [1366, 768]];

// A page in the shop's time zone, so the browser's today is the shop's.
const APP = { timezoneId: 'America/Santo_Domingo', viewport: { width: 1366, height: 768 }, print: 'count' };

async function goto(page, host, hash) {
  await page.goto(host.url + hash);
  await page.locator('#screenLoading.d-none').waitFor({ state: 'attached' });
}

// The screen at both window sizes a shop's computer has.
async function shoot(page, name) {
  if (!SCREENSHOTS) return;
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(SCREENSHOTS, `${name}-${width}.png`) });
  }
  await page.setViewportSize({ width: 1366, height: 768 });
}

const IN_DOUBT = 'Repite la misma acción cuando vuelva la conexión: no se registrará dos veces.';
// How a person goes on after a write whose commit was in doubt: the very
// same again, or something else (the back end then says what was recorded).
const REPEATS = [{ what: 'the same again', differs: false }, { what: 'something else', differs: true }];

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));
const toast = (page, text) => page.locator('#toasts .toast', { hasText: text }).waitFor();

after(closeBrowser);

describe('the day on screen', () => {
  let host;
  const ids = {};

  // `units` coffees sold by whoever is signed in, paid as given.
  async function sell(units, payments, customer = null) {
    const lines = [{ product_id: ids.coffee, milli_qty: units * 1000, unit_price: null, is_loose: false }];
    return host.invoke('pos_checkout', { input: { lines, payments, customer_id: customer, ncf_type: null, global_discount_percent: 0 } });
  }
  const cash = (amount, tendered = null) => ({ kind: 'CASH', label: 'Efectivo', amount, tendered });
  const card = (amount) => ({ kind: 'CARD', label: 'Tarjeta', amount });

  before(async () => {
    host = await startBusiness({ name: 'Colmado Ana', owner_name: OWNER.name, owner_email: OWNER.email, password: OWNER.password, rnc: null, phone: null, business_type: null });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock)
        VALUES (${org}, '${COFFEE.name}', '${COFFEE.sku}', '${COFFEE.barcode}', 265.00, 200.00, 18, true, true),
               (${org}, 'Azúcar', NULL, NULL, 80.00, 60.00, 18, true, true);
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)
        SELECT ${org}, ${store}, id, 10 FROM pos.products WHERE sku = '${COFFEE.sku}';
      INSERT INTO pos.customers (organization_id, name, doc_type, doc_number, phone)
        VALUES (${org}, '${CUSTOMER.name}', 'RNC', '${CUSTOMER.doc}', '${CUSTOMER.phone}');`);
    ids.coffee = Number(psql(host, `SELECT id FROM pos.products WHERE sku = '${COFFEE.sku}'`));
    ids.customer = Number(psql(host, 'SELECT id FROM pos.customers'));
  });
  after(async () => { await host?.stop(); });

  test('the dashboard shows the day\'s figures after two sales; a cashier gets only the cashier\'s quick actions', async () => {
    ids.first = (await sell(1, [cash(26500, 30000)])).id;
    ids.second = (await sell(2, [card(53000)], ids.customer)).id;
    const { browser, page } = await openApp(host, APP);
    try {
      await goto(page, host, '#/dashboard');
      await page.locator('#statRevenueToday', { hasText: 'RD$' }).waitFor();
      assert.deepEqual(await texts(page, '.kv-stat .kv-value'), ['2', 'RD$ 795.00', '1', 'RD$ 0.00']);
      const rows = await page.$$eval('#dashRecent tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.innerText.trim())));
      assert.equal(rows.length, 2);
      assert.deepEqual(rows.map((r) => [r[0], r[2], r[3], r[4]]), [
        ['#00002', CUSTOMER.name, 'RD$ 530.00', 'Completada'],
        ['#00001', 'Consumidor final', 'RD$ 265.00', 'Completada'],
      ]);
      assert.equal(await page.locator('#dashRecent i, #dashRecent b').count(), 0);
      const quick = ['qaPos', 'qaProduct', 'qaCustomer', 'qaCash', 'qaDaily'];
      const visible = async () => (await Promise.all(quick.map(async (id) => [id, await page.locator('#' + id).isVisible()])))
        .filter(([, v]) => v).map(([id]) => id);
      assert.deepEqual(await visible(), quick);
      await shoot(page, 'dashboard');

      // Keyboard: a focused row opens its sale with Enter.
      await page.locator('#dashRecent tr').nth(1).focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction((id) => location.hash === '#/sales/' + id, ids.first);
      await page.locator('#saleNumber', { hasText: '#00001' }).waitFor();

      psql(host, `
        INSERT INTO core.users (email, name, password_hash)
          SELECT '${CASHIER.email}', '${CASHIER.name}', password_hash FROM core.users WHERE email = '${OWNER.email}';
        INSERT INTO core.org_memberships (organization_id, user_id, default_store_id)
          SELECT m.organization_id, u.id, m.default_store_id FROM core.org_memberships m, core.users u WHERE u.email = '${CASHIER.email}';
        INSERT INTO core.member_roles (membership_id, role_id)
          SELECT m.id, r.id FROM core.org_memberships m JOIN core.users u ON u.id = m.user_id, core.roles r
           WHERE u.email = '${CASHIER.email}' AND r.scope = 'org' AND r.key = 'cashier' AND r.organization_id IS NULL;`);
      // Signed in elsewhere: the page learns of it when it starts again.
      await host.invoke('auth_login', { email: CASHIER.email, password: OWNER.password });
      await goto(page, host, '#/dashboard');
      await page.reload();
      await page.locator('#userName', { hasText: CASHIER.name }).waitFor();
      await page.locator('#statSalesToday', { hasText: '2' }).waitFor();
      assert.deepEqual(await visible(), ['qaPos', 'qaCustomer', 'qaCash']);
      await shoot(page, 'dashboard-cashier');
    } finally {
      await browser.close();
      await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    }
  });

  test('the header search finds a product, a customer and a sale, as text, and links to them', async () => {
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await goto(page, host, '#/dashboard');
      await page.fill('#globalSearchInput', '  cafe  ');
      await page.press('#globalSearchInput', 'Enter');
      await page.waitForFunction(() => location.hash === '#/search?q=cafe');
      await page.locator('#srchProducts a').first().waitFor();
      assert.equal(await page.inputValue('#srchQ'), 'cafe');
      assert.deepEqual(sent(commands, 'global_search'), [{ q: 'cafe', turn: 'srchQ' }]);

      const product = page.locator('#srchProducts a');
      assert.equal(await product.getAttribute('href'), '#/products/' + ids.coffee);
      assert.equal(await product.locator('.fw-semibold').textContent(), COFFEE.name);
      assert.equal(await product.innerText(), `${COFFEE.name}\n${COFFEE.sku} · ${COFFEE.barcode}\nRD$ 265.00\nExistencia 7`);
      const customer = page.locator('#srchCustomers a');
      assert.equal(await customer.getAttribute('href'), '#/customers/' + ids.customer);
      assert.equal(await customer.innerText(), `${CUSTOMER.name}\n${CUSTOMER.doc} · ${CUSTOMER.phone}`);
      // The customer's name finds the sale made to them.
      assert.deepEqual(await texts(page, '#srchSales a .fw-semibold'), ['#00002']);
      assert.equal(await page.locator('#srchProducts b, #srchCustomers i, #srchSales i').count(), 0);
      await shoot(page, 'search');

      // A search in place: the address stays, the sale is found by its number.
      await page.fill('#srchQ', '#00001');
      await page.press('#srchQ', 'Enter');
      await page.locator('#srchSales a .fw-semibold', { hasText: '#00001' }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), '#/search?q=cafe');
      assert.deepEqual(await texts(page, '#srchProducts .list-group-item'), ['Sin resultados']);
      const sale = (await page.locator('#srchSales a').innerText()).split('\n');
      assert.match(sale[0], /^#00001 \d\d\/\d\d\/\d{4} \d\d:\d\d$/);
      assert.deepEqual(sale.slice(1), ['Consumidor final', 'RD$ 265.00']);
      await page.click('#srchSales a');
      await page.waitForFunction((id) => location.hash === '#/sales/' + id, ids.first);
      await page.locator('#saleNumber', { hasText: '#00001' }).waitFor();
    } finally {
      await browser.close();
    }
  });

  test('the sales list pages thirty at a time, keeps its page and filters in the address, and opens a sale', async () => {
    for (let i = 0; i < 29; i++) await sell(1, [cash(26500)]);
    await host.invoke('sale_void', { id: ids.first, reason: 'cliente se arrepintió' });
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await goto(page, host, '#/sales');
      await page.locator('#salesShowing', { hasText: 'Mostrando 30 de 31' }).waitFor();
      assert.equal(await page.locator('#salesRows tr').count(), 30);
      await shoot(page, 'sales');

      await page.click('#salesPages button:text-is("2")');
      await page.locator('#salesShowing', { hasText: 'Mostrando 1 de 31' }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), '#/sales?page=2');
      const last = page.locator('#salesRows tr');
      assert.equal(await last.getAttribute('class'), 'kv-voided');
      assert.deepEqual((await last.locator('td').first().innerText()).split('\n'), ['#00001 Anulada']);

      await page.reload();
      await page.locator('#salesShowing', { hasText: 'Mostrando 1 de 31' }).waitFor();
      await page.goBack();
      await page.locator('#salesShowing', { hasText: 'Mostrando 30 de 31' }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), '#/sales');

      // Keyboard: the status, then Enter in the search field.
      await page.selectOption('#salesStatus', 'COMPLETED');
      await page.fill('#salesQ', 'luz');
      await page.press('#salesQ', 'Enter');
      await page.waitForFunction(() => location.hash === '#/sales?q=luz&status=COMPLETED');
      await page.locator('#salesPager.d-none').waitFor({ state: 'attached' });
      await page.waitForFunction(() => document.querySelectorAll('#salesRows tr').length === 1);
      assert.deepEqual(sent(commands, 'sales_list').at(-1), { q: 'luz', status: 'COMPLETED', from: null, to: null, page: 1, turn: 'salesFilter' });
      const row = page.locator('#salesRows tr');
      assert.equal(await row.locator('td').nth(2).textContent(), CUSTOMER.name);
      assert.equal(await row.locator('a[href$="?print=1"]').getAttribute('href'), `#/sales/${ids.second}?print=1`);

      await page.reload();
      await page.locator('#salesRows tr').first().waitFor();
      assert.equal(await page.inputValue('#salesQ'), 'luz');
      assert.equal(await page.inputValue('#salesStatus'), 'COMPLETED');
      assert.equal(await page.locator('#salesRows tr').count(), 1);

      await page.click('#salesReset');
      await page.waitForFunction(() => location.hash === '#/sales');
      await page.locator('#salesShowing', { hasText: 'Mostrando 30 de 31' }).waitFor();

      await page.click('#salesRows tr >> nth=0 >> a.fw-bold');
      await page.waitForFunction(() => /^#\/sales\/\d+$/.test(location.hash));
      await page.locator('#saleNumber', { hasText: '#00031' }).waitFor();
    } finally {
      await browser.close();
    }
  });

  test('a sales search typed past is never drawn over the newer one: dropped in the page, cancelled in the database', async () => {
    const { browser, page, commands } = await openApp(host, APP);
    const numbers = () => page.$$eval('#salesRows tr td:first-child a.fw-bold', (as) => as.map((a) => a.textContent));
    const search = async (q) => {
      await page.fill('#salesQ', q);
      await page.press('#salesQ', 'Enter');
    };
    try {
      await goto(page, host, '#/sales');
      await page.locator('#salesShowing', { hasText: 'Mostrando 30 de 31' }).waitFor();
      // The older text's answer comes after the newer one is drawn.
      const older = 'luz';
      const newer = '31';
      const release = await holdBack(page, ({ cmd, args }) => cmd === 'sales_list' && args.q === older);
      await search(older);
      await waitFor('the older search sent', () => sent(commands, 'sales_list').some((a) => a.q === older));
      await search(newer);
      await page.locator('#salesRows tr', { hasText: '#00031' }).waitFor();
      release();
      await settled(page, commands);
      const want = await host.invoke('sales_list', { q: newer, status: '', from: null, to: null, page: 1 });
      assert.deepEqual(await numbers(), want.items.map((s) => '#' + String(s.number).padStart(5, '0')));
      await page.unroute('**/__invoke');

      // A search the server is still running is cancelled there once a newer
      // one is asked: with the sales held, the older one waits on the server
      // and answers that a newer one took its place, while the newer one
      // waits in its turn.
      const free = await holdTable(host, 'pos.sales');
      try {
        const olderAnswer = page.waitForResponse((r) => r.url().endsWith('/__invoke') &&
          (r.request().postData() || '').includes('"q":"00002"'), { timeout: scaled(30_000) });
        await search('00002');
        await waitFor('the older search waiting on the server', () => waitingOnLocks(host).length === 1,
          { timeout: scaled(30_000) });
        await search('00001');
        assert.deepEqual(await (await olderAnswer).json(), { ok: false, error: 'La búsqueda dio paso a una más reciente.', kind: 'superseded' });
        await waitFor('the newer search waiting on the server', () => waitingOnLocks(host).length === 1,
          { timeout: scaled(30_000) });
      } finally {
        await free();
      }
      await page.locator('#salesRows tr', { hasText: '#00001' }).waitFor();
      await settled(page, commands);
      assert.deepEqual(await numbers(), ['#00001']);
      assert.equal(await page.locator('#toasts .text-bg-danger').count(), 0, 'no error shown for the older search');
    } finally {
      await browser.close();
    }
  });

  test('the cash screen opens a drawer, expects the cash less the change, and closes it against the count', async () => {
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await goto(page, host, '#/cash');
      await page.locator('#cashClosed:not(.d-none)').waitFor();
      assert.equal(await page.locator('#cashHistoryEmpty').isVisible(), true);
      await shoot(page, 'cash-closed');
      // The amount field has the focus, its preset selected.
      await page.waitForFunction(() => document.activeElement?.id === 'openAmount');
      await page.keyboard.type('500');
      await page.keyboard.press('Enter');
      await toast(page, 'Caja abierta');
      await page.waitForFunction(() => location.hash === '#/pos');
      assert.deepEqual(sentWithKey(commands, 'cash_open').args, [{ openingAmount: 50000 }]);

      await sell(1, [cash(26500, 30000)]);
      const byCard = await sell(1, [card(26500)]);
      await goto(page, host, '#/cash');
      await page.locator('#cashOpen:not(.d-none)').waitFor();
      // The rows that lead to the expected figure add up to it: the float,
      // the cash handed over and the change given back. The card sale is
      // shown apart, as money that is not in the drawer.
      const rows = (sel) => page.$$eval(sel, (ds) => ds.map((d) => [d.innerText.replace(/\s+/g, ' ').trim(), d.classList.contains('text-danger')]));
      assert.deepEqual(await rows('#cashBreakdown > div'), [['Fondo inicial RD$ 500.00', false], ['Efectivo recibido RD$ 300.00', false], ['Devuelta −RD$ 35.00', true]]);
      assert.equal(await page.locator('#cashExpected').textContent(), 'RD$ 765.00');
      assert.equal(await page.locator('#cashOthersWrap').isVisible(), true);
      assert.equal(await page.locator('#cashOthersWrap').innerText().then((t) => t.replace(/\s+/g, ' ').trim()), 'Otros cobros (no entran en la caja) Tarjeta RD$ 265.00');
      assert.equal(await page.locator('#cashSales').textContent(), '2 ventas');
      assert.equal(await page.locator('#cashHistory tr td:nth-child(4) .badge').textContent(), 'Caja abierta');
      await shoot(page, 'cash-open');
      // The card sale goes again, so the day's figures below stay those of the cash sales.
      await host.invoke('sale_void', { id: byCard.id, reason: 'prueba de caja' });
      // A cash sale voided at this drawer: its cash stays counted in and goes
      // back out as cash handed back, so the rows still add up to the same figure.
      const returned = await sell(1, [cash(26500)]);
      assert.deepEqual(await host.invoke('sale_void', { id: returned.id, reason: 'devolución' }), { cash_returned: 26500, cash_unrecorded: 0 });
      await page.reload();
      await page.locator('#cashOpen:not(.d-none)').waitFor();
      assert.deepEqual(await rows('#cashBreakdown > div'), [['Fondo inicial RD$ 500.00', false], ['Efectivo recibido RD$ 565.00', false],
        ['Devuelta −RD$ 35.00', true], ['Devoluciones en efectivo −RD$ 265.00', true]]);
      assert.equal(await page.locator('#cashExpected').textContent(), 'RD$ 765.00');
      await shoot(page, 'cash-returned');

      await page.waitForFunction(() => document.activeElement?.id === 'closeCounted');
      await page.keyboard.type('760');
      await page.fill('#closeNote', 'faltan <b>5</b>');
      await page.press('#closeNote', 'Enter');
      // Five pesos short: asked first, with the figures.
      await page.locator('#confirmModal.show', { hasText: 'Diferencia: -RD$ 5.00' }).waitFor();
      await page.click('#confirmOk');
      await toast(page, 'Caja cerrada');
      await page.locator('#cashClosed:not(.d-none)').waitFor();
      const id = sent(commands, 'cash_close')[0].id;
      assert.deepEqual(sentWithKey(commands, 'cash_close'), { args: [{ id, countedAmount: 76000, note: 'faltan <b>5</b>' }], keys: 1 });
      const first = page.locator('#cashHistory tr').first();
      assert.equal(await first.locator('td').nth(2).textContent(), 'RD$ 760.00');
      assert.equal(await first.locator('td').nth(3).textContent(), '-RD$ 5.00');
      assert.equal(await first.locator('td .text-danger').count(), 1);
      assert.match(await first.locator('td').first().textContent(), /^\d\d\/\d\d\/\d{4} \d\d:\d\d → \d\d:\d\d$/);
      await shoot(page, 'cash-history');

      // A drawer opened meanwhile elsewhere: the second opening says so.
      await host.invoke('cash_open', { openingAmount: 0 });
      await page.click('#openBtn');
      await page.locator('#toasts .toast.text-bg-danger', { hasText: 'Ya tienes una caja abierta en esta sucursal.' }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), '#/cash');
      const open = (await host.invoke('cash_status')).open;
      await host.invoke('cash_close', { id: open.id, countedAmount: 0, note: null });
    } finally {
      await browser.close();
    }
  });

  // Completed today: one card sale of 530.00 and thirty cash sales of 265.00
  // (the first cash sale was voided).
  test('the daily report totals the day by payment and steps to a day without sales', async () => {
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await goto(page, host, '#/sales-report');
      await page.locator('#dailyTotal', { hasText: 'RD$' }).waitFor();
      const today = await page.inputValue('#dailyDate');
      assert.deepEqual(sent(commands, 'daily_report'), [{ date: today, first: 60 }]);
      assert.equal(await page.locator('#dailyTotal').textContent(), 'RD$ 8,480.00');
      assert.equal(await page.locator('#dailyCount').textContent(), '31 ventas');
      const kinds = await page.$$eval('#dailyKinds .kv-stat', (cs) => cs.map((c) => [...c.children].map((e) => e.textContent)));
      assert.deepEqual(kinds, [['Efectivo', 'RD$ 7,950.00'], ['Tarjeta', 'RD$ 530.00']]);
      assert.equal(await page.locator('#dailyRows tr').count(), 31);
      assert.equal(await page.locator('#dailyFootTotal').textContent(), 'RD$ 8,480.00');
      const [y, m, d] = today.split('-');
      assert.equal(await page.locator('#dailyTitleDate').textContent(), `· ${d}/${m}/${y}`);
      assert.equal(await page.locator('#dailyNext').isDisabled(), true);
      await shoot(page, 'daily');

      await page.click('#dailyPrev');
      await page.locator('#dailyEmpty:not(.d-none)').waitFor();
      assert.equal(await page.locator('#dailyTotal').textContent(), 'RD$ 0.00');
      assert.equal(await page.locator('#dailyCount').textContent(), '0 ventas');
      assert.equal(await page.locator('#dailyKinds .kv-stat').count(), 0);
      assert.equal(await page.locator('#dailyEmpty').textContent(), 'No hubo ventas en esta fecha.');
      assert.equal(await page.locator('#dailyNext').isDisabled(), false);
      await shoot(page, 'daily-empty');

      // Stepping back from the first of March crosses into a leap day.
      await page.fill('#dailyDate', '2024-03-01');
      await page.locator('#dailyTitleDate', { hasText: '01/03/2024' }).waitFor();
      await page.click('#dailyPrev');
      await page.locator('#dailyTitleDate', { hasText: '29/02/2024' }).waitFor();

      await page.fill('#dailyDate', today);
      await page.locator('#dailyRows tr').first().waitFor();
      await page.click('#dailyPrint');
      assert.equal(await page.evaluate(() => window.__printed), 1);
      await page.click('#dailyRows tr >> nth=0');
      await page.waitForFunction(() => /^#\/sales\/\d+$/.test(location.hash));
    } finally {
      await browser.close();
    }
  });

  // The key of a void lives with the sale and the key of a close with the
  // drawer: repeated after a commit in doubt (made for real, as at the till),
  // each is recorded once.
  test('a void and a drawer close whose commit was in doubt are recorded once, repeated as they were or otherwise', async () => {
    const { browser, page } = await openApp(host, APP);
    const count = (sql) => Number(psql(host, sql));
    // Presses what `press` presses with commits waiting, and loses the answer.
    const noToasts = () => page.evaluate(() => document.querySelector('#toasts').replaceChildren());
    async function inDoubt(press) {
      await noToasts();
      await commitsWait(host, true);
      try {
        await press();
        await endWaitingCommit(host);
        await page.locator('#toasts .toast.text-bg-danger', { hasText: IN_DOUBT }).waitFor();
      } finally {
        await commitsWait(host, false);
      }
    }
    const answered = (differs, text) => page.locator(`#toasts .toast.${differs ? 'text-bg-warning' : 'text-bg-success'}`, { hasText: text }).waitFor();
    try {
      for (const { what, differs } of REPEATS) {
        const sale = await sell(1, [card(26500)]);
        const lastMove = count('SELECT COALESCE(max(id), 0) FROM inv.movements');
        await goto(page, host, `#/sales/${sale.id}`);
        await page.click('#voidCard [data-bs-toggle="collapse"]');
        await page.locator('#voidBox.show').waitFor();
        await page.fill('#voidReason', 'cliente devolvió');
        await page.click('#voidBtn');
        await page.locator('#confirmModal.show').waitFor();
        await inDoubt(() => page.click('#confirmOk'));
        await noToasts();
        if (differs) await page.fill('#voidReason', 'otra razón');
        await page.click('#voidBtn');
        await page.click('#confirmOk');
        await answered(differs, differs ? `#${String(sale.number).padStart(5, '0')}` : 'Venta anulada');
        await page.locator('#saleStatus', { hasText: 'Anulada' }).waitFor();
        assert.deepEqual({
          voids: count(`SELECT count(*) FROM audit.events WHERE verb = 'sale.voided' AND entity_id = '${sale.id}'`),
          movements: count(`SELECT count(*) FROM inv.movements WHERE id > ${lastMove}`),
          reason: psql(host, `SELECT void_reason FROM pos.sales WHERE id = ${sale.id}`),
        }, { voids: 1, movements: 1, reason: 'cliente devolvió' }, `void, ${what}`);

        const drawer = Number(await host.invoke('cash_open', { openingAmount: 0 }));
        await goto(page, host, '#/cash');
        await page.waitForFunction(() => document.activeElement?.id === 'closeCounted');
        await page.keyboard.type('0');
        await inDoubt(() => page.keyboard.press('Enter'));
        await noToasts();
        await page.fill('#closeCounted', differs ? '10' : '0');
        await page.press('#closeCounted', 'Enter');
        if (differs) await page.locator('#confirmModal.show').waitFor().then(() => page.click('#confirmOk'));
        await answered(differs, differs ? 'RD$ 0.00' : 'Caja cerrada');
        await page.locator('#cashClosed:not(.d-none)').waitFor();
        assert.deepEqual({
          closes: count(`SELECT count(*) FROM audit.events WHERE verb = 'cash.closed' AND entity_id = '${drawer}'`),
          counted: psql(host, `SELECT counted_amount FROM pos.cash_sessions WHERE id = ${drawer}`),
        }, { closes: 1, counted: '0.00' }, `close, ${what}`);
      }
    } finally {
      await browser.close();
    }
  });

  test('the profile saves name and language, keeps the stored phone, and changes the password', async () => {
    psql(host, `UPDATE core.users SET phone = '809-555-7777' WHERE email = '${OWNER.email}'`);
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await goto(page, host, '#/profile');
      await page.locator('#profSave:not([disabled])').waitFor();
      assert.equal(await page.inputValue('#profName'), OWNER.name);
      assert.equal(await page.inputValue('#profEmail'), OWNER.email);
      assert.equal(await page.inputValue('#profPhone'), '809-555-7777');
      assert.equal(await page.inputValue('#profLocale'), 'es');
      await shoot(page, 'profile');

      await page.fill('#profName', 'Ana María Pérez');
      await page.selectOption('#profLocale', 'en');
      await page.press('#profName', 'Enter');
      await toast(page, 'Changes saved');
      assert.deepEqual(sentWithKey(commands, 'profile_update').args, [{ name: 'Ana María Pérez', locale: 'en', phone: '809-555-7777' }]);
      assert.equal(psql(host, `SELECT name || '|' || locale || '|' || phone FROM core.users WHERE email = '${OWNER.email}'`),
        'Ana María Pérez|en|809-555-7777');
      assert.equal(await page.locator('label[for="profName"]').textContent(), 'Name *');
      assert.equal(await page.locator('#navMenu li').first().textContent(), 'Home');
      assert.equal(await page.locator('#userName').textContent(), 'Ana María Pérez');

      // Mismatched confirmation: nothing is sent.
      await page.fill('#pwCurrent', OWNER.password);
      await page.fill('#pwNew', 'otra-clave-2026');
      await page.fill('#pwConfirm', 'otra-clave-2027');
      await page.press('#pwConfirm', 'Enter');
      await toast(page, 'Passwords do not match.');
      assert.deepEqual(sent(commands, 'profile_password'), []);

      await page.fill('#pwCurrent', 'no-es-la-clave');
      await page.fill('#pwConfirm', 'otra-clave-2026');
      await page.press('#pwConfirm', 'Enter');
      await toast(page, 'Your current password is not correct.');

      await page.fill('#pwCurrent', OWNER.password);
      await page.press('#pwConfirm', 'Enter');
      await toast(page, 'Password updated.');
      assert.deepEqual(await Promise.all(['#pwCurrent', '#pwNew', '#pwConfirm'].map((s) => page.inputValue(s))), ['', '', '']);
      assert.deepEqual(sentWithKey(commands, 'profile_password').args.at(-1), { current: OWNER.password, new: 'otra-clave-2026' });
      await shoot(page, 'profile-en');
      const session = await host.invoke('auth_login', { email: OWNER.email, password: 'otra-clave-2026' });
      assert.equal(session.locale, 'en');
    } finally {
      await browser.close();
    }
  });
});
