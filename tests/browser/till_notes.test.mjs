// The till's notes and lines as a cashier with a scanner meets them at the
// smallest window (1024×680): a red "not found" never outlives the next item
// or the sale; it shows in the dialog the cashier looks at; a quantity or an
// amount that is no number is refused in words and changes nothing; a loose
// serving being priced survives a scan; a document added to the customer
// elsewhere counts when the cashier comes back; a sale sent again after an
// error carries the same attempt key.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PERSON, SMALL, closeBrowser, focused, openPos, payErrorSays, psql, scan, sent, shoot, startBusiness, tabTo, typeStamped, waitFor,
} from './support.mjs';

const OWNER = { name: 'Dulce Almonte', email: 'dulce@colmado.do', password: 'clave-segura-1' };
const WATER = '7460002000125';
const RUM = '7460002000149';
const OIL = '7460002000156';
const VINEGAR = '7460002000163';
const UNKNOWN = '7460009999981';
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const until = (probe, what, ms = 20000) => waitFor(what, probe, { timeout: ms });
const cartNames = (page) => page.$$eval('.cart-line .cart-info > div:first-child', (ls) => ls.map((l) => l.textContent.trim()));
async function cartHas(page, names) {
  await until(async () => JSON.stringify(await cartNames(page)) === JSON.stringify(names),
    `cart ${names.join(', ')} (now ${JSON.stringify(await cartNames(page))})`);
}
const quantities = (page) => page.$$eval('.cart-qty', (qs) => qs.map((q) => q.value));
const shown = (page, selector) => page.locator(selector).isVisible();
const MISS = `Código no encontrado: ${UNKNOWN}`;

async function openPayment(page) {
  await page.keyboard.press('F2');
  await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
}

// The keys the page sees from now on, for a failure of payErrorSays to say.
async function watchKeys(page) {
  await page.evaluate(() => {
    window.__kvKeys = [];
    document.addEventListener('keydown', (ev) => window.__kvKeys.push([ev.key, Math.round(ev.timeStamp)]), true);
  });
}

after(closeBrowser);

describe('the till\'s notes and lines', () => {
  let host;
  let juan;

  before(async () => {
    host = await startBusiness({
      name: 'Colmado Dulce', rnc: '131000006', phone: '809-555-0106', business_type: 'colmado', owner_name: OWNER.name,
      owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: true, locale: 'es',
    });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock, unit, sells_loose) VALUES
        (${org}, 'Agua Cristal', 'AGU-2', '${WATER}', 25.00, 10.00, 18, true, true, 'UND', false),
        (${org}, 'Ron Añejo', 'RON-2', '${RUM}', 450.00, 300.00, 18, true, true, 'UND', false),
        (${org}, 'Aceite Suelto', 'ACE-2', '${OIL}', 300.00, 200.00, 18, true, true, 'LT', true),
        (${org}, 'Vinagre Suelto', 'VIN-2', '${VINEGAR}', 80.00, 40.00, 18, true, true, 'LT', true);
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity) SELECT ${org}, ${store}, id, 100 FROM pos.products;
      INSERT INTO pos.ncf_sequences (organization_id, store_id, ncf_type, range_start, range_end, next_number, expires_at) VALUES
        (${org}, NULL, 'B01', 1, 100, 1, '2027-12-31'), (${org}, NULL, 'B02', 1, 100, 1, '2027-12-31');
      INSERT INTO pos.customers (organization_id, name, doc_type, doc_number) VALUES (${org}, 'Juan Tavárez', 'NONE', NULL);`);
    juan = Number(psql(host, "SELECT id FROM pos.customers WHERE name = 'Juan Tavárez'"));
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
  });
  after(async () => { await host?.stop(); });

  async function tillWithWater() {
    const app = await openPos(host, SMALL);
    await scan(app.page, WATER);
    await cartHas(app.page, ['Agua Cristal']);
    await app.page.locator('#sumTotal', { hasText: 'RD$ 25.00' }).waitFor();
    return app;
  }

  // The miss is shown, then the sale moves on without the search field
  // being typed in: the note goes all the same.
  for (const c of [
    { what: 'the next code, read in the customer field, is found', next: async (page) => {
      await tabTo(page, 'cartCustomer');
      await scan(page, RUM);
      await cartHas(page, ['Agua Cristal', 'Ron Añejo']);
    } },
    { what: 'the next code, read in a line\'s quantity, is found', next: async (page) => {
      await page.click('.cart-qty');
      await scan(page, RUM);
      await cartHas(page, ['Agua Cristal', 'Ron Añejo']);
    } },
    { what: 'a product is picked from the grid', next: async (page) => {
      await page.click('.pos-tile:has-text("Ron Añejo")');
      await cartHas(page, ['Agua Cristal', 'Ron Añejo']);
    } },
    { what: 'the sale is completed and the next one starts', next: async (page) => {
      await openPayment(page);
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      await cartHas(page, []);
    } },
  ]) {
    test(`1024×680: "Código no encontrado" goes once ${c.what}`, async () => {
      const { browser, page } = await tillWithWater();
      try {
        await scan(page, UNKNOWN);
        await page.locator('#posMiss', { hasText: MISS }).waitFor();
        await c.next(page);
        await until(async () => !(await shown(page, '#posMiss')), 'the note gone');
        assert.equal(await page.locator('#posSearch.is-invalid').count(), 0);
      } finally {
        await browser.close();
      }
    });
  }

  test('1024×680: an unknown code read in the payment dialog is named there; the amount is selected again and typed over', async () => {
    const { browser, page, commands } = await tillWithWater();
    try {
      await openPayment(page);
      await scan(page, UNKNOWN);
      await page.locator('#payMiss', { hasText: MISS }).waitFor();
      assert.equal(await shown(page, '#posMiss'), false, 'nothing behind the dialog');
      await shoot(page, 'till-notes-miss-in-payment-1024');
      assert.equal(await page.inputValue('#payReceived'), '25.00');
      await until(() => page.evaluate(() => {
        const f = document.activeElement;
        return f?.id === 'payReceived' && window.getSelection().toString() === '25.00';
      }), 'the amount selected again');
      await page.keyboard.type('1000', { delay: PERSON });
      assert.equal(await page.inputValue('#payReceived'), '1000');
      await page.locator('#payChange', { hasText: 'RD$ 975.00' }).waitFor();
      // A code found from the dialog: the amount follows the new total, selected.
      await page.keyboard.press('Control+A');
      await page.keyboard.type('25', { delay: PERSON });
      await scan(page, RUM);
      await page.locator('#payTotal', { hasText: 'RD$ 475.00' }).waitFor();
      await until(async () => (await page.inputValue('#payReceived')) === '25', 'the amount typed kept');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('500', { delay: PERSON });
      await page.locator('#payChange', { hasText: 'RD$ 25.00' }).waitFor();
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      assert.equal(sent(commands, 'pos_checkout').at(-1).input.payments[0].tendered, 50000);
    } finally {
      await browser.close();
    }
  });

  test('1024×680: an amount received that is no amount is refused in words, never read in part', async () => {
    const { browser, page, commands } = await tillWithWater();
    try {
      await watchKeys(page);
      await openPayment(page);
      for (const typed of ['25.001000', '1e']) {
        await page.keyboard.press('Control+A');
        await page.keyboard.type(typed, { delay: PERSON });
        await page.keyboard.press('Enter');
        await payErrorSays(page, 'El monto recibido no es un monto');
        assert.equal(await page.locator('#payChange').textContent(), 'RD$ 0.00', typed);
      }
      assert.equal(sent(commands, 'pos_checkout').length, 0);
      await page.keyboard.press('Control+A');
      await page.keyboard.type('30', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      assert.equal(sent(commands, 'pos_checkout').at(-1).input.payments[0].tendered, 3000);
    } finally {
      await browser.close();
    }
  });

  // Two waters in the cart, then the line's quantity selected to be typed over.
  async function twoWatersQuantitySelected(page) {
    await scan(page, WATER);
    await until(async () => (await quantities(page)).join() === '2', 'two waters');
    await page.click('.cart-qty');
    await page.keyboard.press('Control+A');
  }

  // What no quantity is: the line stays with its quantity and the note says why.
  for (const c of [
    { typed: 'x', end: 'Tab' },
    { typed: '2w', end: 'Enter' },
  ]) {
    test(`1024×680: "${c.typed}" then ${c.end} in a line's quantity keeps the line at 2`, async () => {
      const { browser, page, commands } = await tillWithWater();
      try {
        await twoWatersQuantitySelected(page);
        await page.keyboard.type(c.typed, { delay: PERSON });
        await page.keyboard.press(c.end);
        await page.locator('#posMiss', { hasText: `«${c.typed}» no es una cantidad: la línea sigue con 2.` }).waitFor();
        await cartHas(page, ['Agua Cristal']);
        assert.deepEqual(await quantities(page), ['2']);
        await page.locator('#sumTotal', { hasText: 'RD$ 50.00' }).waitFor();
        assert.ok(sent(commands, 'pos_quote').every((a) => a.lines.length === 1), 'the line was never dropped');
        await shoot(page, `till-notes-qty-${c.end}-1024`);
        // The next item clears the note.
        await page.locator('#posSearch').focus();
        await scan(page, RUM);
        await cartHas(page, ['Agua Cristal', 'Ron Añejo']);
        assert.equal(await shown(page, '#posMiss'), false);
      } finally {
        await browser.close();
      }
    });
  }

  // A short code read into a line's quantity is a scan, however few its keys:
  // the quantity stays as it was, and the code's product is sold once more.
  test('1024×680: a short code read into a line\'s quantity is a scan, never a quantity', async () => {
    const { browser, page, commands } = await tillWithWater();
    try {
      await twoWatersQuantitySelected(page);
      // Stamped as a reader makes its keys, however late the page gets them.
      await typeStamped(page, 'AGU-2', { gap: 8, enter: 8 });
      await until(async () => (await quantities(page)).join() === '3', 'the code sold one more water');
      await cartHas(page, ['Agua Cristal']);
      await page.locator('#sumTotal', { hasText: 'RD$ 75.00' }).waitFor();
      assert.ok(sent(commands, 'pos_quote').every((a) => a.lines.every((l) => l.milli_qty <= 3000)), 'the code never became a quantity');
    } finally {
      await browser.close();
    }
  });

  test('1024×680: a loose product read from the loose price field waits; the serving being priced stays', async () => {
    const { browser, page, commands } = await openPos(host, SMALL);
    try {
      await scan(page, OIL);
      await page.waitForFunction(() => document.activeElement?.id === 'loosePrice');
      await page.keyboard.type('150', { delay: PERSON });
      await scan(page, VINEGAR);
      // Still the oil, with its price.
      await until(async () => (await page.locator('#looseName').textContent()) === 'Aceite Suelto', 'the oil still priced');
      assert.equal(await page.inputValue('#loosePrice'), '150');
      await page.keyboard.press('Enter');
      await until(async () => (await page.locator('#looseName').textContent()) === 'Vinagre Suelto' &&
        await page.evaluate(() => document.activeElement?.id === 'loosePrice'), 'the vinegar priced next');
      await page.keyboard.type('40', { delay: PERSON });
      await page.keyboard.press('Enter');
      await cartHas(page, ['Aceite Suelto Al detalle', 'Vinagre Suelto Al detalle']);
      await page.locator('#sumTotal', { hasText: 'RD$ 190.00' }).waitFor();
      await openPayment(page);
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      assert.deepEqual(sent(commands, 'pos_checkout').at(-1).input.lines.map((l) => [l.unit_price, l.is_loose]), [[15000, true], [4000, true]]);
    } finally {
      await browser.close();
    }
  });

  test('1024×680: an RNC added on the customers\' screen counts when the cashier comes back to the kept sale', async () => {
    const { browser, page, commands } = await tillWithWater();
    try {
      await tabTo(page, 'cartCustomer');
      await page.keyboard.type('Juan', { delay: PERSON });
      await page.keyboard.press('Enter');
      await until(async () => (await page.inputValue('#cartCustomer')) === 'Juan Tavárez', 'Juan chosen');
      await page.selectOption('#cartNcf', 'B01');
      await page.keyboard.press('F2');
      await page.locator('#toasts .toast', { hasText: 'El comprobante B01 da crédito fiscal' }).waitFor();
      assert.equal(await page.locator('#payModal.show').count(), 0);

      await page.goto(host.url + '#/customers');
      await page.locator('#posSearch').waitFor({ state: 'detached' });
      // The cashier adds the document there.
      psql(host, `UPDATE pos.customers SET doc_type = 'RNC', doc_number = '131555555' WHERE id = ${juan}`);
      await page.goto(host.url + '#/pos');
      await cartHas(page, ['Agua Cristal']);
      await until(async () => (await page.inputValue('#cartCustomer')) === 'Juan Tavárez — 131555555', 'Juan as he is now');
      assert.equal(await page.inputValue('#cartNcf'), 'B01');
      await page.locator('#posSearch').focus();
      await openPayment(page);
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      const input = sent(commands, 'pos_checkout').at(-1).input;
      assert.deepEqual([input.customer_id, input.ncf_type], [juan, 'B01']);
      assert.match(await page.locator('#doneNumber').textContent(), / · B0100000001$/);
    } finally {
      await browser.close();
    }
  });

  test('1024×680: Complete again after an error sends the same attempt key; the next sale a new one', async () => {
    const { browser, page, commands } = await tillWithWater();
    try {
      await page.selectOption('#cartNcf', 'B02');
      await page.locator('#posSearch').focus();
      await openPayment(page);
      // The fiscal numbers run out meanwhile: the checkout refuses the sale.
      psql(host, "UPDATE pos.ncf_sequences SET next_number = 101 WHERE ncf_type = 'B02'");
      try {
        await page.keyboard.press('Enter');
        await page.locator('#payError:not(.d-none)').waitFor();
      } finally {
        psql(host, "UPDATE pos.ncf_sequences SET next_number = 1 WHERE ncf_type = 'B02'");
      }
      assert.equal(await focused(page), 'payReceived');
      await page.click('#payComplete');
      await page.locator('#doneModal.show').waitFor();
      await scan(page, WATER);
      await cartHas(page, ['Agua Cristal']);
      await page.locator('#sumTotal', { hasText: 'RD$ 25.00' }).waitFor();
      await openPayment(page);
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      const keys = sent(commands, 'pos_checkout').map((a) => a.input.attempt_key);
      assert.equal(keys.length, 3);
      assert.ok(keys.every((k) => UUID_V4.test(k)), keys.join());
      assert.equal(keys[0], keys[1], 'the same attempt sent again');
      assert.notEqual(keys[1], keys[2], 'a new sale, a new attempt');
    } finally {
      await browser.close();
    }
  });
});
