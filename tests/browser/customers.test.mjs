// The customer screens against the real back end: a customer made through the
// form, credit sales made at the point of sale, a payment taken on the card
// and the receivables screen before and after.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { join } from 'node:path';
import { PERSON, closeBrowser, openApp, psql, sent, sentWithKey, startBusiness } from './support.mjs';

const OWNER = { name: 'Rosa Díaz', email: 'rosa@colmado.do', password: 'clave-segura-1' };
const CHEESE = '7460000000097'; // 300.00, no stock kept
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;
const SIZES = [[1024, 680], [1366, 768]];

const APP = { viewport: { width: 1366, height: 768 }, print: 'count' };

// The screen at both window sizes, for looking at.
async function shoot(page, name) {
  if (!SCREENSHOTS) return;
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(SCREENSHOTS, `${name}-${width}.png`) });
  }
  await page.setViewportSize({ width: 1366, height: 768 });
}

const toast = (page, text) => page.locator('#toasts .toast', { hasText: text }).waitFor();

// A credit sale of one cheese to `customerId`, as the cashier makes it.
async function sellOnCredit(host, customerId) {
  const { browser, page } = await openApp(host, { ...APP, path: '/pos' });
  try {
    await page.locator('#posGrid .pos-tile').first().waitFor();
    await page.fill('#posSearch', CHEESE);
    await page.press('#posSearch', 'Enter');
    await page.locator('.cart-line').waitFor();
    // The till finds the customer by name, as the cashier types it.
    const { name } = (await host.invoke('customer_get', { id: customerId })).customer;
    await page.fill('#cartCustomer', name);
    await page.press('#cartCustomer', 'Enter');
    await page.waitForFunction((want) => document.querySelector('#cartCustomer').value.startsWith(want), name);
    await page.keyboard.press('F2');
    await page.locator('#payModal.show').waitFor();
    await page.click('#payMethods label:text-is("Crédito")');
    await page.click('#payComplete');
    await page.locator('#doneModal.show').waitFor();
  } finally {
    await browser.close();
  }
}

after(closeBrowser);

describe('customers', () => {
  let host;

  before(async () => {
    host = await startBusiness({ name: 'Colmado Rosa', rnc: '131000002', phone: '809-555-0199', business_type: '', owner_name: OWNER.name,
      owner_email: OWNER.email, password: OWNER.password, locale: 'es', fiscal_enabled: false });
    psql(host, `INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock)
      VALUES ((SELECT id FROM core.organizations LIMIT 1), 'Queso de hoja', 'QSO-1', '${CHEESE}', 300.00, 200.00, 18, true, false)`);
  });
  after(async () => { await host?.stop(); });

  test('a customer typed at the keyboard, sold to on credit, pays in full from the card', async () => {
    let { browser, page, commands } = await openApp(host, { ...APP, path: '/customers/new' });
    let id;
    try {
      await page.locator('#fName:focus').waitFor();
      assert.deepEqual(await page.$$eval('#fDocType option', (os) => os.map((o) => o.value)), ['CEDULA', 'NONE', 'PASSPORT', 'RNC']);
      await shoot(page, 'customer-form');
      await page.keyboard.type('Bodega <b>Ámbar</b>', { delay: PERSON });
      await page.keyboard.press('Tab');
      await page.selectOption('#fDocType', 'RNC');
      await page.keyboard.press('Tab');
      await page.keyboard.type('1-31-24680-2');
      await page.fill('#fLimit', '500');
      await page.keyboard.press('Enter');
      await toast(page, 'Cliente guardado.');
      await page.waitForFunction(() => /^#\/customers\/\d+$/.test(location.hash));
      id = Number((await page.evaluate(() => location.hash)).split('/').at(-1));
      assert.equal(sent(commands, 'customer_save')[0].input.credit_limit, 50000);
      await page.locator('#cName', { hasText: 'Bodega <b>Ámbar</b>' }).waitFor();
      assert.equal(await page.locator('#cDoc').textContent(), 'RNC: 131246802');
      assert.equal(await page.locator('#cDelete').isVisible(), true, 'a customer without sales may go');
      assert.equal(await page.locator('#payCard').isVisible(), false);
    } finally {
      await browser.close();
    }

    await sellOnCredit(host, id);
    await sellOnCredit(host, id);
    const older = Number(psql(host, `SELECT min(id) FROM pos.sales WHERE customer_id = ${id}`));
    psql(host, `UPDATE pos.sales SET sold_at = now() - interval '40 days' WHERE id = ${older}`);

    ({ browser, page, commands } = await openApp(host, { ...APP, path: '/customers/receivables' }));
    try {
      await page.locator('#rRows tr').first().waitFor();
      assert.equal(await page.locator('#rTotal').textContent(), 'RD$ 600.00');
      assert.equal(await page.locator('#rD30').textContent(), 'RD$ 600.00');
      assert.equal(await page.locator('#rCurrent').textContent(), 'RD$ 0.00');
      assert.equal(await page.locator('#rCount').textContent(), '1 clientes');
      assert.equal(await page.locator('#rRows .badge.text-bg-info').textContent(), '40 días');
      assert.equal(await page.locator('#rRows .text-danger', { hasText: 'Excede el límite de crédito' }).count(), 1);
      assert.equal(await page.locator('#rD90Alert').isVisible(), false);
      await shoot(page, 'receivables');
      await page.click('#rPrint');
      assert.equal(await page.evaluate(() => window.__printed), 1);
      await page.click('#rRows a.btn-primary');
      await page.waitForFunction((want) => location.hash === want, `#/customers/${id}`);

      // The card: what is owed, the warning, no delete, the amount empty
      // until someone types it (or asks for the whole balance).
      await page.locator('#payAmount:focus').waitFor();
      assert.equal(await page.inputValue('#payAmount'), '');
      assert.equal(await page.locator('#payOutstanding').textContent(), 'RD$ 600.00');
      assert.equal(await page.locator('#cOverLimit').isVisible(), true);
      assert.equal(await page.locator('#cDelete').isVisible(), false);
      assert.equal(await page.locator('#pendingList li').count(), 2);
      assert.deepEqual(await page.$$eval('#payMethod option', (os) => os.map((o) => o.textContent)), ['Efectivo', 'Tarjeta', 'Transferencia']);
      await shoot(page, 'customer');
      await page.fill('#payAmount', '10');
      await page.click('#payFull');
      assert.equal(await page.inputValue('#payAmount'), '600.00');
      await page.fill('#payAmount', '600.01');
      await page.keyboard.press('Enter');
      assert.equal(await page.$eval('#payForm', (f) => f.checkValidity()), false, 'more than is owed');
      await page.click('#payFull');
      await page.keyboard.press('Enter');
      await toast(page, 'Abono de RD$ 600.00 aplicado a 2 venta(s).');
      await page.locator('#cBalance.text-success').waitFor();
      assert.equal(await page.locator('#payCard').isVisible(), false);
      assert.equal(await page.locator('#pendingCard').isVisible(), false);
      assert.equal(await page.locator('#paysRows tr').count(), 2);
      assert.deepEqual(sentWithKey(commands, 'customer_payment'), { args: [{ id, amount: 60000, kind: 'CASH', label: 'Efectivo', reference: null }], keys: 1 });
      await shoot(page, 'customer-paid');

      await page.goto(host.url + '#/customers/receivables');
      await page.locator('#rEmpty').waitFor();
      assert.equal(await page.locator('#rTotal').textContent(), 'RD$ 0.00');
      await shoot(page, 'receivables-empty');
    } finally {
      await browser.close();
    }
  });

  test('the directory finds without accents and keeps to those who owe', async () => {
    const owing = await host.invoke('customer_save', { input: { name: 'José Núñez', phone: '809-555-7777' } });
    await host.invoke('customer_save', { input: { name: 'Carlos Peña', doc_type: 'CEDULA', doc_number: '001-1234567-8' } });
    await sellOnCredit(host, owing);
    const { browser, page, commands } = await openApp(host, { ...APP, path: '/customers' });
    try {
      await page.locator('#custRows tr').first().waitFor();
      await page.locator('#custQ:focus').waitFor();
      await shoot(page, 'customers');
      await page.keyboard.type('jose nunez');
      await page.locator('#custRows tr', { hasText: 'José Núñez' }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll('#custRows tr').length === 1);
      assert.equal(await page.locator('#custRows .badge.text-bg-danger').textContent(), 'RD$ 300.00');
      await page.fill('#custQ', '');
      await page.check('#custBalance');
      await page.waitForFunction(() => document.querySelectorAll('#custRows tr').length === 1);
      assert.equal(await page.locator('#custRows a').textContent(), 'José Núñez');
      assert.equal(sent(commands, 'customers_list').at(-1).balance, true);

      await page.fill('#custQ', 'nadie se llama así');
      await page.locator('#custEmpty').waitFor();
    } finally {
      await browser.close();
    }
  });

  // Numbers run per store: "#00007" of the main store and "#00007" of the
  // branch are two sales. Both are made at checkout; the second is then moved
  // to the branch, under the same number.
  test('the card and the search name each sale\'s store where the sales span two stores', async () => {
    const id = await host.invoke('customer_save', { input: { name: 'Ferretería Dos Tiendas' } });
    const cheese = Number(psql(host, `SELECT id FROM pos.products WHERE barcode = '${CHEESE}'`));
    const sell = () => host.invoke('pos_checkout', { input: {
      lines: [{ product_id: cheese, milli_qty: 1000, unit_price: null, is_loose: false }],
      payments: [{ kind: 'CASH', label: 'Efectivo', amount: 30000, tendered: null }],
      customer_id: id, ncf_type: null, global_discount_percent: 0 } });
    const first = await sell();
    const second = await sell();
    const storesOn = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));

    let { browser, page } = await openApp(host, { ...APP, path: `/customers/${id}` });
    try {
      // One store: nothing to tell apart.
      await page.locator('#salesRows tr').nth(1).waitFor();
      assert.equal(await page.locator('.kv-store').count(), 0);
    } finally {
      await browser.close();
    }

    psql(host, `
      INSERT INTO core.stores (organization_id, name, code) SELECT organization_id, 'Sucursal <b>Norte</b>', 'NORTE' FROM pos.customers WHERE id = ${id};
      UPDATE pos.sales SET number = ${first.number}, store_id = (SELECT id FROM core.stores WHERE code = 'NORTE') WHERE id = ${second.id};`);
    const main = psql(host, 'SELECT name FROM core.stores WHERE is_default');
    try {
      ({ browser, page } = await openApp(host, { ...APP, path: `/customers/${id}` }));
      await page.locator('#salesRows .kv-store').nth(1).waitFor();
      const number = (await page.$$eval('#salesRows tr td:first-child a', (as) => as.map((a) => a.textContent)));
      assert.deepEqual(number, [number[0], number[0]]);
      assert.deepEqual(await storesOn(page, '#salesRows .kv-store'), ['Sucursal <b>Norte</b>', main]);
      assert.deepEqual(await storesOn(page, '#paysRows .kv-store'), ['Sucursal <b>Norte</b>', main]);
      assert.equal(await page.locator('#salesRows b, #paysRows b').count(), 0);
      await shoot(page, 'customer-two-stores');
    } finally {
      await browser.close();
    }

    try {
      ({ browser, page } = await openApp(host, { ...APP, path: `/search?q=${encodeURIComponent(first.number)}` }));
      await page.locator('#srchSales .kv-store').nth(1).waitFor();
      const found = await page.$$eval('#srchSales a', (as) => as.map((a) => a.getAttribute('href')));
      assert.deepEqual(found, [`#/sales/${second.id}`, `#/sales/${first.id}`]);
      assert.deepEqual(await storesOn(page, '#srchSales .kv-store'), ['Sucursal <b>Norte</b>', main]);
      await shoot(page, 'search-two-stores');
    } finally {
      await browser.close();
    }
  });

  test('a taken document is refused with the back end\'s text, and the payment card needs a method', async () => {
    const id = await host.invoke('customer_save', { input: { name: 'Marta Cruz' } });
    await sellOnCredit(host, id);
    let { browser, page } = await openApp(host, { ...APP, path: `/customers/${id}/edit` });
    try {
      await page.waitForFunction(() => document.querySelector('#fName')?.value === 'Marta Cruz');
      await page.selectOption('#fDocType', 'CEDULA');
      await page.fill('#fDocNumber', '00112345678');
      await page.click('#fSave');
      await toast(page, 'Ya existe un cliente con ese documento.');
      assert.equal(await page.evaluate(() => location.hash), `#/customers/${id}/edit`);
    } finally {
      await browser.close();
    }

    psql(host, "UPDATE pos.payment_methods SET is_active = false WHERE kind <> 'CREDIT'");
    try {
      ({ browser, page } = await openApp(host, { ...APP, path: `/customers/${id}` }));
      await page.locator('#pendingList li').waitFor();
      assert.equal(await page.locator('#payCard').isVisible(), false);
    } finally {
      psql(host, "UPDATE pos.payment_methods SET is_active = true WHERE kind <> 'CREDIT'");
      await browser.close();
    }
  });
});
