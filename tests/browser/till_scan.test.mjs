// A scanner types into whatever field of the till has the focus, at the
// smallest window (1024×680): a code read in any field is a scan (the item
// joins the cart, an unknown code sounds the miss tone) and the field keeps
// what the cashier typed; nothing is paid with a code. A receipt that gives
// tax credit asks for a buyer with an RNC or a cédula before the payment dialog.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  PERSON, SCANNER, SMALL, closeBrowser, focused, keysAt, openPos, psql, scan, sent, shoot, startBusiness, tabTo, typeStamped, waitFor,
} from './support.mjs';

const OWNER = { name: 'Altagracia Reyes', email: 'altagracia@colmado.do', password: 'clave-segura-1' };
const WATER = '7460001000127';
const RUM = '7460001000141';
const COOKIES = '7460001000134';
// An eight-digit code, as on small packs.
const GUM = '74600012';
const UNKNOWN = '7460009999998';
const CODE_WORDS = 'Eso parece un código leído por el escáner, no un monto ni una cantidad. Si lo es, escríbelo con sus decimales (por ejemplo, 10000000.00).';

const until = (probe, what, ms = 20000) => waitFor(what, probe, { timeout: ms });

const cartNames = (page) => page.$$eval('.cart-line .cart-info > div:first-child', (ls) => ls.map((l) => l.textContent.trim()));
async function cartHas(page, names) {
  await until(async () => JSON.stringify(await cartNames(page)) === JSON.stringify(names),
    `cart ${names.join(', ')} (now ${JSON.stringify(await cartNames(page))})`);
}

// Tab until a line's quantity field has the focus.
async function tabToQty(page) {
  for (let i = 0; i < 25; i += 1) {
    if (await page.evaluate(() => document.activeElement?.classList.contains('cart-qty'))) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached a quantity (focus on ${await focused(page)})`);
}

const value = (page, selector) => page.$eval(selector, (f) => f.value);

after(closeBrowser);

describe('a scanner at every field of the till', () => {
  let host;
  let referenceKey;

  before(async () => {
    host = await startBusiness({
      name: 'Colmado Altagracia', rnc: '131000005', phone: '809-555-0105', business_type: 'colmado', owner_name: OWNER.name,
      owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: true, locale: 'es',
    });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock, unit) VALUES
        (${org}, 'Agua Planeta', 'AGU-1', '${WATER}', 25.00, 10.00, 18, true, true, 'UND'),
        (${org}, 'Ron Barceló', 'RON-1', '${RUM}', 450.00, 300.00, 18, true, true, 'UND'),
        (${org}, 'Galletas Guarina', 'GAL-1', '${COOKIES}', 30.00, 15.00, 18, true, true, 'UND'),
        (${org}, 'Chicle Menta', 'CHI-1', '${GUM}', 5.00, 2.00, 18, true, true, 'UND');
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity) SELECT ${org}, ${store}, id, 100 FROM pos.products;
      INSERT INTO pos.ncf_sequences (organization_id, store_id, ncf_type, range_start, range_end, next_number, expires_at) VALUES
        (${org}, NULL, 'B01', 1, 100, 1, '2027-12-31'), (${org}, NULL, 'B02', 1, 100, 1, '2027-12-31'),
        (${org}, NULL, 'E31', 1, 100, 1, '2027-12-31');
      INSERT INTO pos.customers (organization_id, name, doc_type, doc_number) VALUES
        (${org}, 'Juan Pérez', 'NONE', NULL),
        (${org}, 'Ferretería Núñez SRL', 'RNC', '131123456');`);
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    const boot = await host.invoke('pos_bootstrap');
    referenceKey = `Alt+${boot.methods.findIndex((m) => m.requires_reference) + 1}`;
  });
  after(async () => { await host?.stop(); });

  // The till with Agua in the cart, its total confirmed.
  async function tillWithWater(options) {
    const app = await openPos(host, SMALL, options);
    await scan(app.page, WATER);
    await cartHas(app.page, ['Agua Planeta']);
    await app.page.locator('#sumTotal', { hasText: 'RD$ 25.00' }).waitFor();
    return app;
  }

  // In the payment dialog: the amount (as preset, or typed) and the reference.
  // The code scanned there joins the cart, the dialog's total follows, nothing is paid.
  for (const c of [
    { field: 'payReceived', code: GUM, item: 'Chicle Menta', total: 'RD$ 30.00', typed: null, kept: '30.00' },
    { field: 'payReceived', code: RUM, item: 'Ron Barceló', total: 'RD$ 475.00', typed: '500', kept: '500' },
    { field: 'payRef', code: GUM, item: 'Chicle Menta', total: 'RD$ 30.00', typed: 'AUT-0042', kept: 'AUT-0042' },
    { field: 'payRef', code: COOKIES, item: 'Galletas Guarina', total: 'RD$ 55.00', typed: '', kept: '' },
  ]) {
    test(`1024×680: a ${c.code.length}-digit code scanned in #${c.field} is a scan, not money`, async () => {
      const { browser, page, commands } = await tillWithWater();
      try {
        await page.keyboard.press('F2');
        await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
        if (c.field === 'payRef') {
          await page.keyboard.press(referenceKey);
          await tabTo(page, 'payRef');
        }
        if (c.typed) await page.keyboard.type(c.typed, { delay: PERSON });
        await scan(page, c.code);
        await cartHas(page, ['Agua Planeta', c.item]);
        await page.locator('#payTotal', { hasText: c.total }).waitFor();
        assert.equal(await value(page, `#${c.field}`), c.kept, 'the field keeps what was typed');
        assert.equal(await focused(page), c.field);
        assert.equal(await page.locator('#payModal.show').count(), 1, 'the dialog stays open');
        assert.equal(sent(commands, 'pos_checkout').length, 0, 'nothing paid');
        await shoot(page, `till-scan-${c.field}-${c.code.length}-1024`);
      } finally {
        await browser.close();
      }
    });
  }

  test('1024×680: a sale completes after a scan in the dialog; no payment holds a code as money', async () => {
    const { browser, page, commands } = await tillWithWater();
    try {
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await scan(page, GUM);
      await cartHas(page, ['Agua Planeta', 'Chicle Menta']);
      await until(async () => (await value(page, '#payReceived')) === '30.00', 'the amount preset to the new total');
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      const paid = sent(commands, 'pos_checkout').at(-1).input;
      assert.deepEqual([paid.lines.length, paid.payments[0].tendered, paid.payments[0].amount], [2, 3000, 3000]);
      assert.equal(psql(host, `SELECT count(*) FROM pos.payments WHERE tendered >= 740000 OR amount >= 740000`), '0');
    } finally {
      await browser.close();
    }
  });

  test('1024×680: a code scanned at once after F2, before the dialog has the focus, is a scan too', async () => {
    const { browser, page, commands } = await tillWithWater({ delays: { pos_quote: 400 } });
    try {
      await page.keyboard.press('F2');
      await scan(page, RUM);
      await cartHas(page, ['Agua Planeta', 'Ron Barceló']);
      await page.locator('#payTotal', { hasText: 'RD$ 475.00' }).waitFor();
      await until(async () => (await value(page, '#payReceived')) === '475.00', 'the amount preset to the new total');
      assert.equal(sent(commands, 'pos_checkout').length, 0, 'nothing paid');
    } finally {
      await browser.close();
    }
  });

  test('1024×680: change larger than the sale and than the largest note is asked about before the sale completes', async () => {
    const { browser, page, commands } = await tillWithWater();
    try {
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await page.keyboard.type('5000', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.locator('#payError', { hasText: 'La devuelta sería RD$ 4,975.00. Si el monto recibido es correcto, completa la venta otra vez.' }).waitFor();
      assert.equal(sent(commands, 'pos_checkout').length, 0, 'not completed yet');
      await shoot(page, 'till-scan-large-change-1024');
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      assert.equal(sent(commands, 'pos_checkout').at(-1).input.payments[0].tendered, 500000);
    } finally {
      await browser.close();
    }
  });

  // In the cart: a line's quantity, the discount and the customer, each with
  // something typed; the scan leaves it there.
  for (const c of [
    { field: 'a line\'s quantity', reach: tabToQty, typed: '3', code: RUM, cart: ['Agua Planeta', 'Ron Barceló'], total: 'RD$ 525.00' },
    { field: 'the discount', reach: (page) => tabTo(page, 'discountPct'), selector: '#discountPct', typed: '10', code: COOKIES,
      cart: ['Agua Planeta', 'Galletas Guarina'], total: 'RD$ 49.50' },
    // A busy machine hands a label's keys over late, each stamped as made:
    // the page sees "107" alone for a while, then "1074", and so on.
    { field: 'the discount', reach: (page) => tabTo(page, 'discountPct'), selector: '#discountPct', typed: '10', code: COOKIES,
      cart: ['Agua Planeta', 'Galletas Guarina'], total: 'RD$ 49.50', late: true },
    { field: 'the customer', reach: (page) => tabTo(page, 'cartCustomer'), selector: '#cartCustomer', typed: 'Juan', code: GUM,
      cart: ['Agua Planeta', 'Chicle Menta'], total: 'RD$ 30.00' },
    { field: 'the customer', reach: (page) => tabTo(page, 'cartCustomer'), selector: '#cartCustomer', typed: 'Juan', code: UNKNOWN,
      cart: ['Agua Planeta'], total: 'RD$ 25.00', miss: true },
  ]) {
    test(`1024×680: ${c.miss ? 'an unknown' : `a ${c.code.length}-digit`} code ${c.late ? 'handed over late' : 'scanned'} while ${c.field} is typed keeps it`, async () => {
      const { browser, page, commands } = await tillWithWater();
      try {
        await c.reach(page);
        await page.keyboard.type(c.typed, { delay: PERSON });
        if (c.late) await keysAt(page, [...c.code, '\r'].map((ch, i) => ({ ch, at: i * SCANNER, sent: i * 200 })));
        else await scan(page, c.code);
        if (c.miss) await page.locator('#posMiss', { hasText: `Código no encontrado: ${UNKNOWN}` }).waitFor();
        await cartHas(page, c.cart);
        if (c.selector) {
          assert.equal(await value(page, c.selector), c.typed, 'the field keeps what was typed');
          assert.equal(await focused(page), c.selector.slice(1));
        } else {
          // The line is drawn again with the quantity typed; the next scan goes to the search.
          await until(async () => (await page.$$eval('.cart-qty', (qs) => qs.map((q) => q.value))).join() === '3,1', 'quantity 3 kept');
          assert.equal(await focused(page), 'posSearch');
        }
        await page.locator('#sumTotal', { hasText: c.total }).waitFor();
        assert.ok(sent(commands, 'pos_quote').every((a) => a.lines.every((l) => l.milli_qty < 1e9) && a.discountPercent <= 100),
          'no code became a quantity or a discount');
        await shoot(page, `till-scan-cart-${c.selector ? c.selector.slice(1) : 'qty'}-1024`);
      } finally {
        await browser.close();
      }
    });
  }

  // Closing, the dialog keeps the focus on its amount until it is gone; a
  // label read as it goes (its first keys while it closes, the rest after)
  // is the till's as much as one read after it.
  for (const closing of [false, true]) {
    test(`1024×680: Escape from the payment dialog gives the search field the next scan${closing ? ', read as the dialog goes' : ''}, not the customer field`, async () => {
      const { browser, page } = await tillWithWater();
      try {
        await tabTo(page, 'cartCustomer');
        await page.keyboard.type('Juan', { delay: PERSON });
        await page.keyboard.press('F2');
        await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
        await page.keyboard.press('Escape');
        if (closing) {
          await page.waitForFunction(() => !document.querySelector('#payModal').classList.contains('show')
            && document.activeElement?.id === 'payReceived');
          const keys = [...RUM, '\r'].map((ch, i) => ({ ch, at: i * SCANNER }));
          const from = Date.now();
          await keysAt(page, keys.slice(0, 5), { from });
          await page.locator('#payModal').waitFor({ state: 'hidden' });
          await keysAt(page, keys.slice(5), { from });
        } else {
          await page.locator('#payModal').waitFor({ state: 'hidden' });
          await until(async () => (await focused(page)) === 'posSearch', 'the search field focused');
          await scan(page, RUM);
        }
        await cartHas(page, ['Agua Planeta', 'Ron Barceló']);
        assert.equal(await value(page, '#cartCustomer'), '');
        await until(async () => (await focused(page)) === 'posSearch', 'the search field focused');
      } finally {
        await browser.close();
      }
    });
  }

  // The till asks for the buyer before the money; checkout decides the same.
  test('1024×680: a tax-credit receipt to a walk-in buyer is stopped before the payment dialog; a buyer with an RNC takes it', async () => {
    const { browser, page, commands } = await tillWithWater();
    try {
      for (const type of ['B01', 'E31']) {
        await page.selectOption('#cartNcf', type);
        await page.keyboard.press('F2');
        await page.locator('#toasts .toast', { hasText: `El comprobante ${type} da crédito fiscal al comprador: elige un cliente con RNC o cédula.` }).waitFor();
        assert.equal(await page.locator('#payModal.show').count(), 0, `no payment dialog for ${type}`);
        assert.equal(await focused(page), 'cartCustomer', 'the customer field asks for the buyer');
      }
      await shoot(page, 'till-scan-b01-walk-in-1024');
      await page.keyboard.type('131123456', { delay: PERSON });
      await page.keyboard.press('Enter');
      await until(async () => (await value(page, '#cartCustomer')) === 'Ferretería Núñez SRL — 131123456', 'the company chosen');
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      assert.match(await page.locator('#doneNumber').textContent(), / · E310000000001$/);
      assert.equal(sent(commands, 'pos_checkout').length, 1);
    } finally {
      await browser.close();
    }
  });
  test('1024×680: a code whose Enter trails by 8, 60 or 120 ms in a quantity or the amount received is a scan; typed by hand it is refused in words', async () => {
    const { browser, page, commands } = await tillWithWater();
    try {
      const cart = ['Agua Planeta'];
      for (const [enter, code, item] of [[8, RUM, 'Ron Barceló'], [60, COOKIES, 'Galletas Guarina'], [120, GUM, 'Chicle Menta']]) {
        await tabToQty(page);
        await scan(page, code, { enter });
        cart.push(item);
        await cartHas(page, cart);
      }
      await page.locator('#sumTotal', { hasText: 'RD$ 510.00' }).waitFor();
      await tabToQty(page);
      await page.keyboard.press('Control+A');
      await typeStamped(page, GUM, { gap: 110, enter: 110 });
      await page.locator('#posMiss', { hasText: CODE_WORDS }).waitFor();
      assert.equal(await value(page, '.cart-qty'), '1', 'the line keeps its quantity');

      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      for (const [enter, total] of [[60, 'RD$ 535.00'], [120, 'RD$ 560.00']]) {
        await scan(page, WATER, { enter });
        await page.locator('#payTotal', { hasText: total }).waitFor();
      }
      await until(async () => (await value(page, '#payReceived')) === '560.00', 'the amount preset to the new total');
      await page.keyboard.press('Control+A');
      await typeStamped(page, GUM, { gap: 110, enter: 110 });
      await page.locator('#payError', { hasText: CODE_WORDS }).waitFor();
      await page.keyboard.press('Enter');
      await page.locator('#payError', { hasText: CODE_WORDS }).waitFor();
      assert.equal(sent(commands, 'pos_checkout').length, 0, 'no code paid, however often Enter is pressed');
      // A person's amount, 90 ms a key.
      await page.keyboard.press('Control+A');
      await typeStamped(page, '600', { gap: 90, enter: 130 });
      await page.locator('#doneModal.show').waitFor();
      assert.equal(sent(commands, 'pos_checkout').at(-1).input.payments[0].tendered, 60000);
      assert.ok(sent(commands, 'pos_quote').every((a) => a.lines.every((l) => l.milli_qty < 1e9)), 'no code became a quantity');
    } finally {
      await browser.close();
    }
  });

  // Last: it stops the test host's cluster.
  test('1024×680: a scan refused for an ended session or a stopped database says why, with no miss tone and never "no encontrado"', async () => {
    const { browser, page } = await tillWithWater();
    try {
      await page.evaluate(() => {
        window.__tones = 0;
        const make = AudioContext.prototype.createOscillator;
        AudioContext.prototype.createOscillator = function () { window.__tones += 1; return make.call(this); };
      });
      const refused = async (words, what) => {
        await scan(page, RUM);
        await page.locator('#posMiss', { hasText: words }).waitFor();
        assert.ok(!(await page.locator('#posMiss').textContent()).includes('no encontrado'), what);
        assert.equal(await page.evaluate(() => window.__tones), 0, `${what}: no miss tone`);
        assert.deepEqual(await cartNames(page), ['Agua Planeta'], `${what}: the cart as it was`);
        await shoot(page, `till-scan-refused-${what}-1024`);
      };
      await host.invoke('auth_logout');
      await refused('Tu sesión expiró. Vuelve a iniciar sesión.', 'session');
      await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
      // The cluster this file's test host started, by its own PID: a fast stop.
      const pid = Number(readFileSync(join(host.dataDir, 'pgdata', 'postmaster.pid'), 'utf8').split('\n')[0]);
      process.kill(pid, 'SIGINT');
      await until(() => { try { process.kill(pid, 0); return false; } catch { return true; } }, 'the cluster stopped');
      await refused('No hay conexión con la base de datos.', 'database');
    } finally {
      await browser.close();
    }
  });
});
