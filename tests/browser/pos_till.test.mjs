// The point-of-sale screen at a till: a scanner types fast and ends with
// Enter, the cashier works from the keyboard, the window is 1366×768 or the
// smallest one, 1024×680.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { inflateSync } from 'node:zlib';
import { join } from 'node:path';
import { PERSON, closeBrowser, openApp, psql, startBusiness } from './support.mjs';

const OWNER = { name: 'Marisol Encarnación de los Santos', email: 'marisol@colmado.do', password: 'clave-segura-1' };
const SIZES = [{ width: 1366, height: 768 }, { width: 1024, height: 680 }];
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;
const PRODUCTS = 14;
// Barcode of the n-th product (1-based): 74600000001nn.
const code = (n) => '74600000001' + String(n).padStart(2, '0');
const UNKNOWN = '7469999999999';

const sizeName = (size) => `${size.width}x${size.height}`;

async function shoot(page, name) {
  if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}

async function openPos(host, size) {
  const app = await openApp(host, { viewport: size, print: 'count', path: '/pos' });
  await app.page.locator('#posGrid .pos-tile').first().waitFor();
  await app.page.waitForFunction(() => document.activeElement?.id === 'posSearch');
  return app;
}

// A scanner: keys typed wherever the focus is, then Enter.
async function scanKeys(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// "Vaciar carrito", confirmed when the till asks (a cart with lines).
async function emptyCart(page) {
  const asks = await page.locator('.cart-line').count() > 0;
  await page.click('#cartClear');
  if (!asks) return;
  await page.locator('#confirmModal.show').waitFor();
  await page.click('#confirmOk');
  await page.locator('#confirmModal').waitFor({ state: 'hidden' });
  await page.waitForFunction(() => document.activeElement?.id === 'posSearch');
}

const cartNames = (page) => page.$$eval('.cart-line .cart-info > div:first-child', (ls) => ls.map((l) => l.textContent.trim()));
const name = (n) => `Producto ${String(n).padStart(2, '0')}`;

async function cartHas(page, names) {
  await page.waitForFunction((want) => {
    const got = [...document.querySelectorAll('.cart-line .cart-info > div:first-child')].map((l) => l.textContent.trim());
    return JSON.stringify(got) === JSON.stringify(want);
  }, names).catch(async () => assert.deepEqual(await cartNames(page), names));
}

function money(cents) {
  const abs = Math.abs(cents);
  return (cents < 0 ? '-' : '') + 'RD$ ' + String(Math.floor(abs / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, ',') + '.' + String(abs % 100).padStart(2, '0');
}

// Waits until the cart's total shows the back end's quote of these products
// (numbers, repeated for quantity) and discount.
async function quoted(page, host, numbers, discountPercent = 0) {
  const qty = new Map();
  for (const n of numbers) qty.set(n, (qty.get(n) || 0) + 1000);
  const lines = [...qty].map(([n, q]) => ({ product_id: ids[n], milli_qty: q, unit_price: null, is_loose: false }));
  const q = await host.invoke('pos_quote', { lines, discountPercent });
  await page.locator('#sumTotal', { hasText: money(q.total) }).waitFor();
  return q;
}

// Texts drawn on more than one line, among the visible matches of `selectors`.
function brokenLines(page, selectors) {
  return page.evaluate((sels) => {
    // Line boxes of the text inside: a box that starts below the bottom of
    // the line before it starts a new line.
    const lines = (el) => {
      const boxes = [];
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if (!n.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        boxes.push(...[...range.getClientRects()].filter((r) => r.width > 0));
      }
      boxes.sort((a, b) => a.top - b.top);
      let count = 0;
      let bottom = -Infinity;
      for (const b of boxes) {
        if (b.top >= bottom - 2) {
          count += 1;
          bottom = b.bottom;
        } else {
          bottom = Math.max(bottom, b.bottom);
        }
      }
      return count;
    };
    return [...document.querySelectorAll(sels)].filter((e) => e.offsetParent && lines(e) > 1).map((e) => e.id || e.className || e.textContent);
  }, selectors);
}
// Words cut across two lines, among the visible matches of `selectors`.
function brokenWords(page, selectors) {
  return page.evaluate((sels) => {
    const cut = [];
    for (const el of document.querySelectorAll(sels)) {
      if (!el.offsetParent) continue;
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        for (const m of n.textContent.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(n, m.index);
          range.setEnd(n, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (tops.size > 1) cut.push(m[0]);
        }
      }
    }
    return cut;
  }, selectors);
}
// How many PDF points one CSS pixel of the page takes: 0.75 at full size.
// Chromium draws a page through two transforms, device units and then CSS
// pixels; a page shrunk to fit the paper gets a smaller second one.
function pdfScale(pdf) {
  const text = pdf.toString('latin1');
  for (let at = text.indexOf('stream'); at >= 0; at = text.indexOf('stream', at + 1)) {
    const start = at + (text[at + 6] === '\r' ? 8 : 7);
    let content;
    try {
      content = inflateSync(pdf.subarray(start, text.indexOf('endstream', start))).toString('latin1');
    } catch (_) {
      continue;
    }
    const scales = [...content.matchAll(/(-?[\d.]+) 0 0 (-?[\d.]+) -?[\d.]+ -?[\d.]+ cm/g)].slice(0, 2).map((m) => Math.abs(Number(m[1])));
    if (scales.length === 2) return scales[0] * scales[1];
  }
  return null;
}

const FRAME = '#userName, #btnNewSaleWrap a, .app-header .nav-link:has(#localeLabel)';

// Rows of a totals block as [label, cents], in the order shown.
function readRows(rows) {
  return rows.map(([label, amount]) => [label.trim(), Math.round(Number(amount.replace(/[^\d.]/g, '')) * 100) * (/[−-]/.test(amount) ? -1 : 1)]);
}

after(closeBrowser);

const ids = {};

describe('point of sale at a till', () => {
  let host;

  before(async () => {
    host = await startBusiness({
      name: 'Colmado La Esquina', rnc: '131000002', phone: '809-555-0102', business_type: 'colmado', owner_name: OWNER.name,
      owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: true, locale: 'es',
    });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock)
        SELECT ${org}, 'Producto ' || lpad(n::text, 2, '0'), 'P-' || n, '74600000001' || lpad(n::text, 2, '0'),
               100 + n * 17.35, 50, 18, n % 2 = 0, true
          FROM generate_series(1, ${PRODUCTS}) AS n;
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)
        SELECT ${org}, ${store}, id, 500 FROM pos.products;
      INSERT INTO pos.ncf_sequences (organization_id, store_id, ncf_type, range_start, range_end, next_number, expires_at)
        VALUES (${org}, NULL, 'B02', 1, 100, 1, '2027-12-31');
      INSERT INTO pos.customers (organization_id, name, doc_type, doc_number) VALUES (${org}, 'Luis Gómez', 'CEDULA', '00112345678');`);
    for (const row of psql(host, 'SELECT barcode, id FROM pos.products').split('\n')) {
      const [barcode, id] = row.split('|');
      ids[Number(barcode.slice(-2))] = Number(id);
    }
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
  });
  after(async () => { await host?.stop(); });

  for (const size of SIZES) {
    test(`${sizeName(size)}: a scan while the sale's note shows starts the next cart and prints nothing`, async () => {
      const { browser, page } = await openPos(host, size);
      try {
        await scanKeys(page, code(1));
        await cartHas(page, [name(1)]);
        await scanKeys(page, code(14));
        await cartHas(page, [name(1), name(14)]);
        await quoted(page, host, [1, 14]);
        await page.keyboard.press('F2');
        await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
        await page.keyboard.type('1000', { delay: PERSON });
        await page.keyboard.press('Enter');
        await page.locator('#doneModal.show').waitFor();
        await page.locator('#doneChange:not(.d-none)').waitFor();
        await page.waitForFunction(() => document.querySelector('#doneModal').dataset.fade === '');
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'posSearch', 'the dialog leaves the focus to the next scan');
        await shoot(page, `till-done-${sizeName(size)}`);
        assert.deepEqual(await brokenLines(page, '#doneChangeAmount, #doneNumber'), []);

        await scanKeys(page, code(2));
        await cartHas(page, [name(2)]);
        await page.locator('#doneModal').waitFor({ state: 'hidden' });
        assert.equal(await page.evaluate(() => location.hash), '#/pos');
        assert.equal(await page.evaluate(() => window.__printed), 0);
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'posSearch');

        const sale = (await host.invoke('sales_list', { q: '', status: '', from: null, to: null, page: 1 })).items[0];
        await page.goto(`${host.url}#/sales/${sale.id}`);
        await page.locator('#saleItems tr').nth(1).waitFor();
        assert.deepEqual(await brokenLines(page, `${FRAME}, #view .num, #pageTitle`), []);
        assert.deepEqual(await brokenWords(page, '#view'), []);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling');
        await shoot(page, `till-sale-${sizeName(size)}`);
        await page.click('#btnReceipt');
        await page.waitForFunction(() => window.__printed === 1);
        await page.emulateMedia({ media: 'print' });
        await shoot(page, `till-receipt-${sizeName(size)}`);
        const scale = pdfScale(await page.pdf({ width: '80mm', height: '200mm' }));
        assert.ok(Math.abs(scale - 0.75) < 0.001, `the receipt on 80 mm paper is drawn at ${(scale / 0.75 * 100).toFixed(1)} %`);
        await page.emulateMedia({ media: 'screen' });
      } finally {
        await browser.close();
      }
    });
  }

  test('whatever the cashier did in the cart, the next scan reaches the cart', async () => {
    const { browser, page } = await openPos(host, SIZES[1]);
    const steps = [
      { what: 'quantity typed, Enter', act: async () => { await page.click('.cart-qty'); await page.keyboard.press('End'); await page.keyboard.type('0'); await page.keyboard.press('Enter'); } },
      { what: 'quantity typed, Tab', act: async () => { await page.click('.cart-qty'); await page.keyboard.press('Backspace'); await page.keyboard.type('3'); await page.keyboard.press('Tab'); } },
      { what: 'discount typed, Enter', act: async () => { await page.click('#discountPct'); await page.keyboard.type('5'); await page.keyboard.press('Enter'); } },
      { what: 'plus button', act: () => page.click('.cart-line [data-act="plus"]') },
      { what: 'a product tile', act: () => page.click(`.pos-tile:has-text("${name(5)}")`) },
      { what: 'clear cart', act: () => emptyCart(page) },
    ];
    try {
      for (const step of steps) {
        await emptyCart(page);
        await scanKeys(page, code(1));
        await cartHas(page, [name(1)]);
        await step.act();
        await scanKeys(page, code(3));
        await page.waitForFunction((n) => [...document.querySelectorAll('.cart-line')].some((l) => l.textContent.includes(n)), name(3))
          .catch(() => assert.fail(`after "${step.what}" the scan was lost`));
        assert.equal(await page.inputValue('#posSearch'), '', step.what);
      }
    } finally {
      await browser.close();
    }
  });

  test('five codes sent 20 ms apart under CPU load all reach the cart', async () => {
    const { browser, page } = await openPos(host, SIZES[0]);
    try {
      const cdp = await browser.context.newCDPSession(page);
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 8 });
      for (const n of [6, 7, 8, 9, 10]) {
        await scanKeys(page, code(n));
        await new Promise((ok) => setTimeout(ok, 20));
      }
      await cartHas(page, [6, 7, 8, 9, 10].map(name));
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
      assert.equal(await page.inputValue('#posSearch'), '');
      await scanKeys(page, code(6));
      await page.locator('.cart-line').first().locator('.cart-qty[value="2"]').waitFor();
    } finally {
      await browser.close();
    }
  });

  test('codes scanned while the screen still loads reach the cart once it has loaded, in order', async () => {
    const { browser, page } = await openApp(host, { viewport: SIZES[0], delays: { pos_bootstrap: 1500 } });
    try {
      await page.goto(host.url + '#/pos');
      await page.locator('#posSearch').waitFor();
      assert.equal(await page.locator('#posGrid .pos-tile').count(), 0, 'the screen is still loading');
      for (const n of [2, 4, 2]) {
        await page.fill('#posSearch', code(n));
        await page.press('#posSearch', 'Enter');
      }
      await cartHas(page, [name(2), name(4)]);
      await page.locator('.cart-line').first().locator('.cart-qty[value="2"]').waitFor();
      assert.equal(await page.evaluate(() => window.__kvDelayed), 1);
      await quoted(page, host, [2, 4, 2]);
    } finally {
      await browser.close();
    }
  });

  test('an unknown code is named, the field marked and emptied; the next scan clears the mark', async () => {
    const { browser, page, commands } = await openPos(host, SIZES[1]);
    try {
      await scanKeys(page, UNKNOWN);
      await page.locator('#posMiss', { hasText: `Código no encontrado: ${UNKNOWN}` }).waitFor();
      assert.equal(await page.inputValue('#posSearch'), '');
      assert.equal(await page.locator('#posSearch.is-invalid').count(), 1);
      assert.equal(await page.locator('.cart-line').count(), 0);
      assert.ok(commands.some((c) => c.cmd === 'pos_scan' && c.args.code === UNKNOWN));
      await shoot(page, 'till-unknown-1024x680');

      await scanKeys(page, code(4));
      await cartHas(page, [name(4)]);
      assert.equal(await page.locator('#posMiss').isVisible(), false);
      assert.equal(await page.locator('#posSearch.is-invalid').count(), 0);
    } finally {
      await browser.close();
    }
  });

  for (const size of SIZES) {
    test(`${sizeName(size)}: with twelve lines the total and Cobrar stay in the window, the frame fits and amounts do not break`, async () => {
      const { browser, page } = await openPos(host, size);
      try {
        assert.equal(await page.locator('#cartCustomer').isVisible(), true);
        assert.equal(await page.locator('#cartNcf').isVisible(), true);
        for (let n = 1; n <= 12; n += 1) {
          await scanKeys(page, code(n));
          await page.locator('.cart-line').nth(n - 1).waitFor();
        }
        await quoted(page, host, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
        const fits = await page.evaluate(() => {
          const inside = (sel) => {
            const r = document.querySelector(sel).getBoundingClientRect();
            return r.top >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
          };
          return { charge: inside('#btnCharge'), total: inside('#sumTotal'), wide: document.documentElement.scrollWidth <= window.innerWidth };
        });
        assert.deepEqual(fits, { charge: true, total: true, wide: true });
        assert.deepEqual(await brokenLines(page, `${FRAME}, .pos-screen .num, .pos-tile .t-price`), []);
        const columns = await page.$eval('#posGrid', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
        assert.ok(columns >= 3, `${columns} columns of tiles`);
        await shoot(page, `till-cart-${sizeName(size)}`);
        await page.keyboard.press('F2');
        await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
        await shoot(page, `till-payment-${sizeName(size)}`);
      } finally {
        await browser.close();
      }
    });
  }

  test('keyboard only: Tab passes no tile on the way to the cart, Alt+number picks the method', async () => {
    const { browser, page, commands } = await openPos(host, SIZES[1]);
    try {
      await scanKeys(page, code(11));
      await cartHas(page, [name(11)]);
      const path = [];
      for (let i = 0; i < 30 && path.at(-1) !== 'btnCharge'; i += 1) {
        await page.keyboard.press('Tab');
        path.push(await page.evaluate(() => document.activeElement.id || document.activeElement.className));
      }
      assert.equal(path.at(-1), 'btnCharge', path.join(' > '));
      assert.ok(!path.some((p) => p.includes('pos-tile')), path.join(' > '));
      assert.ok(path.includes('cartCustomer') && path.includes('cartNcf'), path.join(' > '));

      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      assert.deepEqual(await page.$$eval('#payMethods label', (ls) => ls.map((l) => [l.textContent, getComputedStyle(l, '::after').content])),
        [['Efectivo', '"Alt+1"'], ['Tarjeta', '"Alt+2"'], ['Transferencia', '"Alt+3"'], ['Crédito', '"Alt+4"']]);
      await page.keyboard.press('Alt+2');
      assert.equal(await page.locator('#payMethods input:checked + label').textContent(), 'Tarjeta');
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      const checkout = commands.filter((c) => c.cmd === 'pos_checkout').at(-1).args.input;
      assert.equal(checkout.payments[0].kind, 'CARD');
    } finally {
      await browser.close();
    }
  });

  test('the totals add up as printed on the cart, the sale view and the receipt; a 100 % discount is a sale', async () => {
    const { browser, page } = await openPos(host, SIZES[0]);
    try {
      for (const [n, lines] of [[2, 1], [3, 2], [3, 2], [6, 3]]) {
        await scanKeys(page, code(n));
        await page.locator('.cart-line').nth(lines - 1).waitFor();
      }
      await page.locator('.cart-qty[value="2"]').waitFor();
      assert.match(await page.locator('.cart-line').first().textContent(), /\/ Unidad/);
      await page.fill('#discountPct', '10');
      await quoted(page, host, [2, 3, 3, 6], 10);
      const cart = readRows(await page.$$eval('.cart-panel .card-footer > div.d-flex:not(.d-none)', (rs) => rs.map((r) => [...r.children].map((c) => c.textContent))));
      const adds = (rows, where) => {
        const labels = rows.map((r) => r[0]);
        const at = (l) => labels.indexOf(l);
        assert.ok(at('Descuento') >= 0 && at('Descuento') < at('Subtotal'), `${where}: the discount comes before the subtotal it reduced: ${labels}`);
        const [sub, tax, total] = ['Subtotal', 'ITBIS', 'Total'].map((l) => rows[at(l)][1]);
        assert.equal(sub + tax, total, `${where}: ${JSON.stringify(rows)}`);
        assert.ok(rows[at('Descuento')][1] < 0, where);
        return total;
      };
      const total = adds(cart, 'cart');
      assert.match(await page.locator('#sumDiscount').textContent(), /^−RD\$ /);

      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      await page.click('#donePrint');
      await page.locator('#saleItems tr').nth(2).waitFor();
      const number = (await page.locator('#saleNumber').textContent()).trim();
      assert.equal(await page.locator('#pageTitle').textContent(), `Venta ${number}`);
      const view = readRows(await page.$$eval('.col-lg-4 .card:first-child .card-body > div.d-flex:not(.d-none)', (rs) => rs.map((r) => [...r.children].map((c) => c.textContent))));
      assert.equal(adds(view, 'sale view'), total);
      const receipt = readRows(await page.$$eval('#printDoc table.totals tr', (rs) => rs.slice(0, 4).map((r) => [...r.cells].map((c) => c.textContent))));
      assert.equal(adds(receipt, 'receipt'), total);
      const discounted = await page.$$eval('#printDoc .doc-80 > table:not(.totals) td:first-child', (cs) => cs.map((c) => c.textContent));
      assert.ok(discounted.every((c) => /Descuento −\d/.test(c)), discounted.join(' | '));

      // The confirmation names what it does and does not repeat the warning;
      // with no drawer open it says that none records the cash handed back.
      await page.click('#voidCard [data-bs-toggle="collapse"]');
      await page.locator('#voidBox.show').waitFor();
      await page.fill('#voidReason', 'Prueba');
      await page.click('#voidBtn');
      await page.locator('#confirmModal.show').waitFor();
      assert.equal(await page.locator('#confirmTitle').textContent(), 'Anular venta');
      const question = await page.locator('#confirmText').textContent();
      assert.ok(question.startsWith(`¿Anular la venta ${number}? Ningún turno de caja abierto registra esta devolución: los RD$ `), question);
      await page.click('#confirmModal [data-bs-dismiss]');
      await page.locator('#confirmModal').waitFor({ state: 'hidden' });

      await page.goto(host.url + '#/pos');
      await page.locator('#posGrid .pos-tile').first().waitFor();
      await page.waitForFunction(() => document.activeElement?.id === 'posSearch');
      await scanKeys(page, code(7));
      await cartHas(page, [name(7)]);
      await page.fill('#discountPct', '100');
      await page.locator('#sumDiscountRow:not(.d-none)').waitFor();
      assert.equal((await quoted(page, host, [7], 100)).total, 0);
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      const sale = (await host.invoke('sales_list', { q: '', status: '', from: null, to: null, page: 1 })).items[0];
      const detail = await host.invoke('sale_get', { id: sale.id });
      assert.deepEqual([detail.total, detail.status, detail.payments], [0, 'COMPLETED', []]);
    } finally {
      await browser.close();
    }
  });

  test('a product deleted while it is in the cart is refused by name at checkout and taken out of the cart', async () => {
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock)
      VALUES (${org}, 'Galletas de soda', 'GAL-1', '7460000000999', 60.00, 30, 18, true, false)`);
    const { browser, page, commands } = await openPos(host, SIZES[1]);
    try {
      await scanKeys(page, code(13));
      await scanKeys(page, '7460000000999');
      await cartHas(page, [name(13), 'Galletas de soda']);
      const gone = Number(psql(host, "SELECT id FROM pos.products WHERE barcode = '7460000000999'"));
      const both = await host.invoke('pos_quote', {
        lines: [{ product_id: ids[13], milli_qty: 1000, unit_price: null, is_loose: false }, { product_id: gone, milli_qty: 1000, unit_price: null, is_loose: false }],
        discountPercent: 0,
      });
      await page.locator('#sumTotal', { hasText: money(both.total) }).waitFor();
      psql(host, "DELETE FROM pos.products WHERE barcode = '7460000000999'");

      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await page.keyboard.type('1000', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.locator('#toasts .toast', { hasText: '«Galletas de soda» ya no está a la venta y se quitó del carrito.' }).waitFor();
      await cartHas(page, [name(13)]);
      await page.locator('#payModal').waitFor({ state: 'hidden' });
      const refused = commands.filter((c) => c.cmd === 'pos_checkout').at(-1).args.input;
      assert.deepEqual(refused.lines.map((l) => l.name), [name(13), 'Galletas de soda']);
      await shoot(page, 'till-product-gone');

      const q = await quoted(page, host, [13]);
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await page.keyboard.press('Enter');
      await page.locator('#doneModal.show').waitFor();
      const sale = (await host.invoke('sales_list', { q: '', status: '', from: null, to: null, page: 1 })).items[0];
      assert.equal(sale.total, q.total);
    } finally {
      await browser.close();
    }
  });
});
