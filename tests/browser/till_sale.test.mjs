// One sale after another at the till, from the keyboard, as a cashier works
// it at the smallest window (1024×680): each sale starts clean (cash, the
// till's fiscal type, the walk-in customer), any customer of the business is
// found by name or by a document as printed, the cart waits while the
// cashier looks something up elsewhere, and a sale whose commit was in doubt
// is recorded once however the cashier goes on.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LARGE, PERSON, SCANNER, SMALL, closeBrowser, commitsWait, endWaitingCommit, focused, holdBack, holdTable, openApp, openPos, payErrorSays,
  psql, scan, sent, shoot, startBusiness, tabTo, typeStamped, waitFor, waitingOnLocks,
} from './support.mjs';

const OWNER = { name: 'Ramona Polanco', email: 'ramona@colmado.do', password: 'clave-segura-1' };
const RICE = '7460000000301';
const OIL = '7460000000302';
const RUM = '7460000000303';
// More active customers than the till's start-up list holds.
const CUSTOMERS = 600;

const until = (probe, what, ms = 20000) => waitFor(what, probe, { timeout: ms });


const cartNames = (page) => page.$$eval('.cart-line .cart-info > div:first-child', (ls) => ls.map((l) => l.textContent.trim()));
async function cartHas(page, names) {
  await until(async () => JSON.stringify(await cartNames(page)) === JSON.stringify(names), `cart ${names.join(', ')}`);
}

// Waits until the till shows a confirmed total (the quote of the cart as it is).
async function totalShown(page, text) {
  await page.locator('#sumTotal', { hasText: text }).waitFor();
}

// F2, the method by its key (none: the one preset), the keys typed, Enter;
// resolves with the checkout sent.
async function pay(page, commands, { method, keys = '' } = {}) {
  const before = sent(commands, 'pos_checkout').length;
  await page.keyboard.press('F2');
  await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
  if (method) await page.keyboard.press(`Alt+${method}`);
  if (keys) await page.keyboard.type(keys, { delay: PERSON });
  await page.keyboard.press('Enter');
  await page.locator('#doneModal.show').waitFor();
  await until(() => sent(commands, 'pos_checkout').length > before, 'the checkout sent');
  return sent(commands, 'pos_checkout').at(-1).input;
}

// The customer field: text typed (scanner-fast or as a person types), then a key.
// Keys stamped when made, as a device sends them: a busy machine that
// delivers them late or bunched does not make a scanner's burst a person's.
async function typeCustomer(page, text, gap = PERSON) {
  await tabTo(page, 'cartCustomer');
  await typeStamped(page, text, { gap });
}

const checkedMethod = (page) => page.$eval('#payMethods input:checked', (r) => r.nextElementSibling.textContent);
const IN_DOUBT = 'Repite la misma acción cuando vuelva la conexión: no se registrará dos veces.';

// What follows a checkout whose commit was in doubt, as a cashier may go on.
// `differs`: the repeat is not the sale recorded, and the dialog says which was.
const AFTER_DOUBT = [
  { what: 'Enter again in the same dialog', differs: false, next: (page) => page.keyboard.press('Enter') },
  {
    what: 'Escape, Ventas, back to the till, F2, the same amount, Enter',
    differs: false,
    async next(page) {
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('#payModal.show, .modal-backdrop'));
      await page.evaluate(() => KV.go('/sales'));
      await page.waitForFunction(() => location.hash === '#/sales');
      await page.locator('#view', { hasText: 'RD$ 189.50' }).first().waitFor();
      await page.evaluate(() => KV.go('/pos'));
      await cartHas(page, ['Aceite Crisol']);
      await totalShown(page, 'RD$ 189.50');
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await page.keyboard.press('Enter');
    },
  },
  {
    what: 'another amount: 200 instead of 189.50',
    differs: true,
    async next(page) {
      await page.keyboard.type('200', { delay: PERSON });
      await page.keyboard.press('Enter');
    },
  },
  {
    what: 'another method: the card',
    differs: true,
    async next(page) {
      await page.keyboard.press('Alt+2');
      await page.keyboard.press('Enter');
    },
  },
  {
    what: 'a reload, F2, Enter',
    differs: false,
    async next(page) {
      await page.reload();
      await cartHas(page, ['Aceite Crisol']);
      await totalShown(page, 'RD$ 189.50');
      await page.waitForFunction(() => document.activeElement?.id === 'posSearch');
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await page.keyboard.press('Enter');
    },
  },
];

after(closeBrowser);

describe('sale after sale at the till', () => {
  let host;
  const ids = {};

  before(async () => {
    host = await startBusiness({
      name: 'Colmado Ramona', rnc: '131000003', phone: '809-555-0103', business_type: 'colmado', owner_name: OWNER.name,
      owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: true, locale: 'es',
    });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock, unit, sells_loose) VALUES
        (${org}, 'Arroz Selecto', 'ARZ-1', '${RICE}', 25.00, 20.00, 18, true, true, 'UND', false),
        (${org}, 'Aceite Crisol', 'ACE-1', '${OIL}', 189.50, 150.00, 18, true, true, 'UND', false),
        (${org}, 'Ron Dorado', 'RON-1', '${RUM}', 450.00, 300.00, 18, true, true, 'LT', true);
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity) SELECT ${org}, ${store}, id, 100 FROM pos.products;
      INSERT INTO pos.ncf_sequences (organization_id, store_id, ncf_type, range_start, range_end, next_number, expires_at) VALUES
        (${org}, NULL, 'B01', 1, 100, 1, '2027-12-31'), (${org}, NULL, 'B02', 1, 100, 1, '2027-12-31');
      INSERT INTO pos.customers (organization_id, name) SELECT ${org}, 'Cliente ' || lpad(n::text, 4, '0') FROM generate_series(1, ${CUSTOMERS}) AS n;
      INSERT INTO pos.customers (organization_id, name, doc_type, doc_number) VALUES
        (${org}, 'Ferretería Núñez SRL', 'RNC', '131123456'),
        (${org}, 'Zoila Mora', 'CEDULA', '00112345678');
      INSERT INTO pos.customers (organization_id, name, doc_type, doc_number, is_active) VALUES
        (${org}, 'Zoila Antigua', 'CEDULA', '00199999999', false);`);
    for (const row of psql(host, "SELECT name, id FROM pos.customers WHERE name NOT LIKE 'Cliente %' OR name IN ('Cliente 0502', 'Cliente 0600')").split('\n')) {
      const [n, id] = row.split('|');
      ids[n] = Number(id);
    }
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
  });
  after(async () => { await host?.stop(); });

  test('1024×680: after a card sale on B01 to a company, the next sale opens on cash, walk-in and the till\'s fiscal type', async () => {
    const { browser, page, commands } = await openPos(host);
    try {
      assert.equal(await page.inputValue('#cartNcf'), '', 'the till starts without a fiscal number');
      await scan(page, RICE);
      await cartHas(page, ['Arroz Selecto']);
      // The company's RNC as printed on its papers, typed scanner-fast.
      await typeCustomer(page, '1-31-12345-6', SCANNER);
      await page.keyboard.press('Enter');
      await until(async () => (await page.inputValue('#cartCustomer')) === 'Ferretería Núñez SRL — 131123456', 'the company chosen');
      assert.equal(await focused(page), 'posSearch', 'the next scan reaches the search field');
      await tabTo(page, 'cartNcf');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.inputValue('#cartNcf'), 'B01');
      await page.keyboard.press('Enter');
      await totalShown(page, 'RD$ 25.00');
      const first = await pay(page, commands, { method: 2 });
      assert.deepEqual([first.customer_id, first.ncf_type, first.payments[0].kind, first.payments[0].amount],
        [ids['Ferretería Núñez SRL'], 'B01', 'CARD', 2500]);
      assert.equal(await page.inputValue('#cartCustomer'), '', 'walk-in again');
      assert.equal(await page.inputValue('#cartNcf'), '', 'the till\'s fiscal type again');
      assert.equal(await page.getAttribute('#cartCustomer', 'placeholder'), 'Consumidor final');

      // The next customer hands over 100.00 in cash.
      await scan(page, RICE);
      await cartHas(page, ['Arroz Selecto']);
      await totalShown(page, 'RD$ 25.00');
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      assert.equal(await checkedMethod(page), 'Efectivo', 'the dialog opens on cash');
      await page.keyboard.type('100', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      await until(() => sent(commands, 'pos_checkout').length === 2, 'the second checkout');
      const second = sent(commands, 'pos_checkout')[1].input;
      assert.deepEqual([second.customer_id, second.ncf_type, second.payments[0].kind, second.payments[0].tendered, second.payments[0].amount],
        [null, null, 'CASH', 10000, 2500]);
      assert.equal(await page.locator('#doneChangeAmount').textContent(), 'RD$ 75.00');
      const stored = psql(host, "SELECT string_agg(coalesce(s.ncf, '-') || ':' || p.kind || ':' || p.amount, ' ' ORDER BY s.id) FROM pos.sales s JOIN pos.payments p ON p.sale_id = s.id");
      assert.equal(stored, 'B0100000001:CARD:25.00 -:CASH:25.00');
    } finally {
      await browser.close();
    }
  });

  test('1024×680: the customer field finds any active customer by part of the name or a document typed with or without dashes', async () => {
    const { browser, page, commands } = await openPos(host);
    try {
      // Past the 500th by name: a credit sale to the 502nd.
      await scan(page, OIL);
      await cartHas(page, ['Aceite Crisol']);
      await typeCustomer(page, 'cliente 05');
      await page.locator('#cartCustomerList [role=option]').nth(7).waitFor();
      assert.deepEqual(await page.$$eval('#cartCustomerList [role=option] .fw-semibold', (os) => os.map((o) => o.textContent)),
        ['Cliente 0500', 'Cliente 0501', 'Cliente 0502', 'Cliente 0503', 'Cliente 0504', 'Cliente 0505', 'Cliente 0506', 'Cliente 0507']);
      await shoot(page, 'till-customer-list-1024');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.getAttribute('#cartCustomer', 'aria-activedescendant'), 'cartCustomerOpt2');
      await page.keyboard.press('Enter');
      await until(async () => (await page.inputValue('#cartCustomer')) === 'Cliente 0502', 'the third match chosen');
      await totalShown(page, 'RD$ 189.50');
      const credit = await pay(page, commands, { method: 4 });
      assert.deepEqual([credit.customer_id, credit.payments[0].kind], [ids['Cliente 0502'], 'CREDIT']);
      await page.keyboard.press('Escape');
      await page.locator('#doneModal').waitFor({ state: 'hidden' });

      // A cédula with spaces, scanner-fast: Enter before any list was drawn takes the first match.
      for (const typed of ['001 1234567 8', '001-1234567-8', '00112345678']) {
        await typeCustomer(page, typed, SCANNER);
        assert.deepEqual([await focused(page), await page.inputValue('#cartCustomer')], ['cartCustomer', typed]);
        await page.keyboard.press('Enter');
        await until(async () => (await page.inputValue('#cartCustomer')) === 'Zoila Mora — 00112345678', `Zoila by ${typed}`)
          .catch(async (e) => assert.fail(`${e.message}: field "${await page.inputValue('#cartCustomer')}", focus ${await focused(page)}, asked ${JSON.stringify(sent(commands, 'pos_customers').slice(-3))}`));
        await page.keyboard.press('Escape');
        await tabTo(page, 'cartCustomer');
        await page.keyboard.press('Escape');
        assert.equal(await page.inputValue('#cartCustomer'), '', `Escape leaves the walk-in customer after ${typed}`);
      }
      assert.equal(sent(commands, 'pos_scan').filter((a) => /1234567/.test(a.code)).length, 0, 'no digit went to the product search');

      // Escape while the list shows: walk-in; an inactive customer is not offered.
      await typeCustomer(page, 'zoila');
      await page.locator('#cartCustomerList [role=option]').first().waitFor();
      assert.deepEqual(await page.$$eval('#cartCustomerList [role=option] .fw-semibold', (os) => os.map((o) => o.textContent)), ['Zoila Mora']);
      await page.keyboard.press('Escape');
      assert.equal(await page.inputValue('#cartCustomer'), '');
      assert.equal(await page.locator('#cartCustomerList').isVisible(), false);
      assert.equal(await focused(page), 'posSearch');
      await scan(page, RICE);
      await cartHas(page, ['Arroz Selecto']);
      const walkIn = await pay(page, commands);
      assert.equal(walkIn.customer_id, null);
      assert.ok(sent(commands, 'pos_customers').every((a) => a.q.length <= 16), 'the field asks for what was typed');
    } finally {
      await browser.close();
    }
  });

  // F2 right after Enter in the customer field, its match still on its way:
  // the dialog waits for the customer the cashier asked for.
  test('1024×680: Enter on a customer, then F2 before the match came: the sale is that customer\'s', async () => {
    const { browser, page, commands } = await openPos(host, SMALL, { delays: { pos_customers: 1500 } });
    try {
      await scan(page, OIL);
      await cartHas(page, ['Aceite Crisol']);
      await typeCustomer(page, 'cliente 0502');
      await page.keyboard.press('Enter');
      const credit = await pay(page, commands, { method: 4 });
      assert.deepEqual([credit.customer_id, credit.payments[0].kind], [ids['Cliente 0502'], 'CREDIT']);
    } finally {
      await browser.close();
    }
  });

  // Calls travel apart: the search asked as the name was typed may reach
  // the back end after Enter's own, while that one runs, and take its turn.
  test('1024×680: Enter on a customer whose search as typed reaches the back end after Enter\'s: the sale is that customer\'s', async () => {
    const { browser, page, commands } = await openPos(host, SMALL);
    let free = null;
    try {
      await scan(page, OIL);
      await cartHas(page, ['Aceite Crisol']);
      let asked = 0;
      const release = await holdBack(page, ({ cmd, args }) => cmd === 'pos_customers' && args.q === 'cliente 0502' && asked++ === 0);
      await typeCustomer(page, 'cliente 0502');
      await until(() => asked > 0, 'the search as typed held on its way');
      free = await holdTable(host, 'pos.customers');
      await page.keyboard.press('Enter');
      await until(() => waitingOnLocks(host).length > 0, 'Enter\'s search running');
      const [enters] = waitingOnLocks(host);
      release();
      await until(() => !waitingOnLocks(host).includes(enters), 'Enter\'s search given way');
      await free();
      free = null;
      const credit = await pay(page, commands, { method: 4 });
      assert.deepEqual([credit.customer_id, credit.payments[0].kind], [ids['Cliente 0502'], 'CREDIT']);
    } finally {
      if (free) await free();
      await browser.close();
    }
  });

  for (const size of [SMALL, LARGE]) {
    test(`${size.width}×${size.height}: the match list fits beside the cart`, async () => {
      const { browser, page } = await openPos(host, size);
      try {
        await typeCustomer(page, 'cliente');
        await page.locator('#cartCustomerList [role=option]').nth(7).waitFor();
        const fits = await page.evaluate(() => {
          const list = document.querySelector('#cartCustomerList').getBoundingClientRect();
          return list.bottom <= window.innerHeight && list.right <= window.innerWidth && list.left >= 0;
        });
        assert.ok(fits, 'the list is inside the window');
        await shoot(page, `till-customer-matches-${size.width}`);
      } finally {
        await browser.close();
      }
    });
  }

  test('1024×680: the cart waits while the cashier looks a cédula up; emptying it asks first', async () => {
    const { browser, page, commands } = await openPos(host);
    try {
      await scan(page, RICE);
      await scan(page, OIL);
      await cartHas(page, ['Arroz Selecto', 'Aceite Crisol']);
      await typeCustomer(page, 'zoila');
      await page.keyboard.press('Enter');
      await until(async () => (await page.inputValue('#cartCustomer')) === 'Zoila Mora — 00112345678', 'Zoila chosen');
      await page.selectOption('#cartNcf', 'B02');
      await page.fill('#discountPct', '5');
      await page.locator('#sumDiscountRow:not(.d-none)').waitFor();

      await page.click('#globalSearchInput');
      await page.keyboard.type('001-1234567-8', { delay: SCANNER });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => location.hash.startsWith('#/search'));
      await page.locator('#view', { hasText: 'Zoila Mora' }).first().waitFor();
      await page.goBack();
      await page.locator('.cart-line').nth(1).waitFor();
      assert.deepEqual(await cartNames(page), ['Arroz Selecto', 'Aceite Crisol']);
      assert.equal(await page.inputValue('#cartCustomer'), 'Zoila Mora — 00112345678');
      assert.equal(await page.inputValue('#cartNcf'), 'B02');
      assert.equal(await page.inputValue('#discountPct'), '5');
      await page.locator('#sumDiscountRow:not(.d-none)').waitFor();
      await shoot(page, 'till-cart-kept-1024');

      // Tab to "Vaciar carrito", Enter: asked first; declined, the cart stays.
      await page.waitForFunction(() => document.activeElement?.id === 'posSearch');
      await tabTo(page, 'cartClear');
      await page.keyboard.press('Enter');
      await page.locator('#confirmModal.show').waitFor();
      assert.match(await page.locator('#confirmText').textContent(), /Vaciar el carrito/);
      await shoot(page, 'till-clear-asks-1024');
      // Escape once the dialog is in (the toolkit ignores it while the dialog fades in).
      await page.locator('#confirmModal.show[data-fade=""]').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('#confirmModal').waitFor({ state: 'hidden' });
      assert.equal((await cartNames(page)).length, 2);
      // Declined, the till takes the focus back to the search once the dialog
      // has returned it to the button: Tab from there, not from the button.
      await page.waitForFunction(() => document.activeElement?.id === 'posSearch');
      await tabTo(page, 'cartClear');
      await page.keyboard.press('Enter');
      await page.locator('#confirmModal.show').waitFor();
      await page.click('#confirmOk');
      await until(async () => (await cartNames(page)).length === 0, 'the cart emptied');
      assert.deepEqual([await page.inputValue('#cartCustomer'), await page.inputValue('#cartNcf'), await page.inputValue('#discountPct')], ['', '', '0']);
      await page.waitForFunction(() => document.activeElement?.id === 'posSearch');

      // Emptied is empty after leaving too; an empty cart empties without a question.
      await page.evaluate(() => KV.go('/dashboard'));
      await page.waitForFunction(() => location.hash === '#/dashboard');
      await page.evaluate(() => KV.go('/pos'));
      await page.locator('#posGrid .pos-tile').first().waitFor();
      assert.equal(await page.locator('.cart-line').count(), 0);
      await page.click('#cartClear');
      assert.equal(await page.locator('#confirmModal.show').count(), 0);

      // A completed sale is not kept either.
      await scan(page, RICE);
      await cartHas(page, ['Arroz Selecto']);
      await pay(page, commands);
      await page.evaluate(() => KV.go('/dashboard'));
      await page.waitForFunction(() => location.hash === '#/dashboard');
      await page.evaluate(() => KV.go('/pos'));
      await page.locator('#posGrid .pos-tile').first().waitFor();
      await page.waitForFunction(() => document.activeElement?.id === 'posSearch');
      assert.equal(await page.locator('.cart-line').count(), 0);
    } finally {
      await browser.close();
    }
  });

  test('1024×680: Enter in the transfer\'s reference completes the sale', async () => {
    const { browser, page, commands } = await openPos(host);
    try {
      await scan(page, OIL);
      await cartHas(page, ['Aceite Crisol']);
      await totalShown(page, 'RD$ 189.50');
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await page.keyboard.press('Alt+3');
      await page.locator('#payRef').waitFor();
      await tabTo(page, 'payRef');
      await page.keyboard.type('TRX-7781', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      const input = sent(commands, 'pos_checkout').at(-1).input;
      assert.deepEqual([input.payments[0].kind, input.payments[0].amount, input.payments[0].reference], ['TRANSFER', 18950, 'TRX-7781']);

      // Cash short of the total: Enter in the reference of a cash method would not do; the amount says so.
      await scan(page, OIL);
      await cartHas(page, ['Aceite Crisol']);
      await totalShown(page, 'RD$ 189.50');
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await page.keyboard.type('100', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.locator('#payError:not(.d-none)').waitFor();
      assert.equal(await page.locator('#payError').textContent(), 'El pago recibido es menor que el total de la venta.');
    } finally {
      await browser.close();
    }
  });

  test('a new payment method lists after the last one: Alt+1 stays cash', async () => {
    const { browser, page } = await openApp(host, { viewport: SMALL, path: '/settings' });
    try {
      await page.click('[data-tab="payments"]');
      await page.locator('#pmRows tr').nth(3).waitFor();
      await until(async () => (await page.inputValue('#pmSort')) === '50', 'the order preset after 40');
      await page.fill('#pmName', 'Tarjeta Azul');
      await page.selectOption('#pmKind', 'CARD');
      await page.click('#pmSave');
      await page.locator('#pmRows tr', { hasText: 'Tarjeta Azul' }).waitFor();
      await until(async () => (await page.inputValue('#pmSort')) === '60', 'the next one after it');
      await page.locator('#pmRows tr').nth(0).locator('button').click();
      assert.equal(await page.inputValue('#pmSort'), '10', 'an edited method shows its own order');
    } finally {
      await browser.close();
    }
    const { browser: till, page: pos, commands } = await openPos(host);
    try {
      await scan(pos, RICE);
      await cartHas(pos, ['Arroz Selecto']);
      await pos.keyboard.press('F2');
      await pos.waitForFunction(() => document.activeElement?.id === 'payReceived');
      assert.deepEqual(await pos.$$eval('#payMethods label', (ls) => ls.map((l) => [l.textContent, l.dataset.key])),
        [['Efectivo', 'Alt+1'], ['Tarjeta', 'Alt+2'], ['Transferencia', 'Alt+3'], ['Crédito', 'Alt+4'], ['Tarjeta Azul', 'Alt+5']]);
      await pos.keyboard.press('Alt+1');
      await pos.keyboard.press('Enter');
      await pos.locator('#doneModal.show').waitFor();
      assert.equal(sent(commands, 'pos_checkout').at(-1).input.payments[0].kind, 'CASH');
    } finally {
      await till.close();
    }
  });

  test('a loose serving prints no unit; the paper behind a receipt and an invoice is white', async () => {
    const { browser, page, commands } = await openPos(host, SMALL, { print: 'count' });
    try {
      await scan(page, RUM);
      await page.locator('#looseModal.show').waitFor();
      await page.waitForFunction(() => document.activeElement?.id === 'loosePrice');
      await page.keyboard.type('60', { delay: PERSON });
      await page.keyboard.press('Enter');
      await cartHas(page, ['Ron Dorado Al detalle']);
      await scan(page, RICE);
      await cartHas(page, ['Ron Dorado Al detalle', 'Arroz Selecto']);
      await scan(page, RICE);
      await page.locator('.cart-qty[value="2"]').waitFor();
      await totalShown(page, 'RD$ 110.00');
      await pay(page, commands);
      const sale = (await host.invoke('sales_list', { q: '', status: '', from: null, to: null, page: 1 })).items[0];
      await page.goto(`${host.url}#/sales/${sale.id}`);
      await page.locator('#saleItems tr').nth(1).waitFor();
      for (const [button, what] of [['#btnReceipt', 'receipt'], ['#btnInvoice', 'invoice']]) {
        await page.emulateMedia({ media: 'screen' });
        await page.click(button);
        await page.locator('#printDoc .doc').waitFor({ state: 'attached' });
        await page.emulateMedia({ media: 'print' });
        const grey = await page.evaluate(() => {
          const out = [];
          for (let el = document.querySelector('#printDoc'); el; el = el.parentElement) {
            const bg = getComputedStyle(el).backgroundColor;
            if (bg !== 'rgba(0, 0, 0, 0)' && bg !== 'rgb(255, 255, 255)') out.push(`${el.tagName}.${el.className}: ${bg}`);
          }
          return out;
        });
        assert.deepEqual(grey, [], `the ${what} is printed on white`);
        await shoot(page, `till-loose-${what}-print-1024`);
      }
      const receipt = await page.evaluate(() => {
        document.querySelector('#btnReceipt').click();
        return document.querySelector('#printDoc').innerText;
      });
      const lines = receipt.split('\n').map((l) => l.trim()).filter(Boolean);
      assert.ok(lines.includes('1 × 60.00'), lines.join(' | '));
      assert.ok(lines.includes('2 × 25.00'), lines.join(' | '));
      assert.ok(!/LT/.test(receipt), 'no litre on the serving');
    } finally {
      await browser.close();
    }
  });

  // The commit of the checkout is made, and its answer lost, for real: the
  // cluster waits for a standby that does not exist and the waiting backend
  // is ended. Whatever the cashier does next, the cart is one sale, one NCF
  // and one stock movement.
  test('1024×680: a sale whose commit was in doubt is recorded once, however the cashier goes on', async () => {
    const { browser, page, commands } = await openPos(host);
    const count = (sql) => Number(psql(host, sql));
    try {
      for (const { what, differs, next } of AFTER_DOUBT) {
        const lastSale = count('SELECT COALESCE(max(id), 0) FROM pos.sales');
        const lastMove = count('SELECT COALESCE(max(id), 0) FROM inv.movements');
        const ncfBefore = count("SELECT next_number FROM pos.ncf_sequences WHERE ncf_type = 'B02'");
        await scan(page, OIL);
        await cartHas(page, ['Aceite Crisol']);
        await page.selectOption('#cartNcf', 'B02');
        await page.locator('#posSearch').focus();
        await totalShown(page, 'RD$ 189.50');
        await page.keyboard.press('F2');
        await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
        await commitsWait(host, true);
        try {
          await page.keyboard.press('Enter');
          await endWaitingCommit(host);
          await payErrorSays(page, IN_DOUBT);
        } finally {
          await commitsWait(host, false);
        }
        assert.equal(count(`SELECT count(*) FROM pos.sales WHERE id > ${lastSale}`), 1, `${what}: the sale was made before its answer was lost`);

        await next(page);
        if (differs) {
          const number = count(`SELECT number FROM pos.sales WHERE id > ${lastSale}`);
          await payErrorSays(page, `#${String(number).padStart(5, '0')}`);
          assert.equal(await page.locator('#payError.alert-warning').count(), 1, what);
          await shoot(page, `till-sold-before-${what.split(':')[0].replace(/ /g, '-')}-1024`);
          assert.equal(await focused(page), 'payComplete', what);
          // The cart was sold: Enter closes the dialog, and nothing is sold again.
          await cartHas(page, []);
          assert.equal(await page.locator('#payTotal').textContent(), 'RD$ 189.50', 'the total it was sold at');
          await page.keyboard.press('Enter');
          await page.locator('#payModal').waitFor({ state: 'hidden' });
          await page.waitForFunction(() => document.activeElement?.id === 'posSearch');
        } else {
          await page.locator('#doneModal.show').waitFor();
          await cartHas(page, []);
        }
        const ncf = count("SELECT next_number FROM pos.ncf_sequences WHERE ncf_type = 'B02'") - ncfBefore;
        assert.deepEqual({
          sales: count(`SELECT count(*) FROM pos.sales WHERE id > ${lastSale}`),
          ncf,
          ncfOnSale: count(`SELECT count(ncf) FROM pos.sales WHERE id > ${lastSale}`),
          movements: count(`SELECT count(*) FROM inv.movements WHERE id > ${lastMove}`),
        }, { sales: 1, ncf: 1, ncfOnSale: 1, movements: 1 }, what);
      }
      // Every repeat carried its cart's key; every cart had a key of its own.
      const keys = sent(commands, 'pos_checkout').map((a) => a.input.attempt_key);
      assert.equal(new Set(keys).size, AFTER_DOUBT.length, keys.join());
    } finally {
      await browser.close();
    }
  });
});
