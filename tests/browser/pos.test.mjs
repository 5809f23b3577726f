// The point-of-sale screen and the sale view against the real back end: a
// business made through the first-run screen, products inserted with psql.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { PERSON, closeBrowser, openApp, psql, sent, sentWithKey, startTesthost } from './support.mjs';

const OWNER = { name: 'Ana Pérez', email: 'ana@colmado.do', password: 'clave-segura-1' };
const BUSINESS = { name: 'Colmado <b>Doña</b> Ana', rnc: '131000001', phone: '809-555-0101' };
const FOOTER = '¡Gracias por su <i>compra</i>!';
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;

// Barcodes of the products the test inserts.
const RICE = '7460000000011'; // 265.00, ITBIS 18 % included, 10 in stock
const OIL = '7460000000028'; // 189.50, ITBIS 18 % added, 5 in stock
const SODA = '7460000000035'; // 45.00, no ITBIS, category with a colour that is no colour
const RUM = '7460000000042'; // 90.00, sold loose by the glass, 3 in stock

// Printing records what the page shows at that moment (all of it: print media decide).
const APP = { print: 'text' };

async function shoot(page, name, options = {}) {
  if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), ...options });
}

const stockOf = async (host, code) => (await host.invoke('pos_scan', { code })).stock;

async function openPos(host) {
  const app = await openApp(host, APP);
  await app.page.goto(host.url + '#/pos');
  await app.page.locator('#posGrid .pos-tile').first().waitFor();
  return app;
}

async function scan(page, code) {
  await page.fill('#posSearch', code);
  await page.press('#posSearch', 'Enter');
}

// Waits until the screen's total shows the back end's quote of these lines.
async function quoted(page, host, lines, discountPercent = 0) {
  const q = await host.invoke('pos_quote', { lines, discountPercent });
  await page.locator('#sumTotal', { hasText: money(q.total) }).waitFor();
  return q;
}

function money(cents) {
  const abs = Math.abs(cents);
  return (cents < 0 ? '-' : '') + 'RD$ ' + String(Math.floor(abs / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, ',') + '.' + String(abs % 100).padStart(2, '0');
}

// Finds the customer by `text`, typed as a person types it (a run of keys
// faster than any hand is a scan), and takes the first match.
async function chooseCustomer(page, text, shown) {
  await page.click('#cartCustomer');
  await page.keyboard.type(text, { delay: PERSON });
  await page.keyboard.press('Enter');
  await page.waitForFunction((want) => document.querySelector('#cartCustomer').value === want, shown);
}

const line = (id, qty = 1000) => ({ product_id: id, milli_qty: qty, unit_price: null, is_loose: false });

async function pay(page, { method, received }) {
  await page.locator('#payModal.show').waitFor();
  await page.click(`#payMethods label:text-is("${method}")`);
  if (received != null) await page.fill('#payReceived', received);
  await page.click('#payComplete');
}

after(closeBrowser);

describe('point of sale', () => {
  let host;
  const ids = {};

  before(async () => {
    host = await startTesthost();
    const { browser, page } = await openApp(host, APP);
    try {
      await page.goto(host.url);
      await page.locator('#setupForm').waitFor();
      await page.fill('#setupName', BUSINESS.name);
      await page.fill('#setupRnc', BUSINESS.rnc);
      await page.fill('#setupPhone', BUSINESS.phone);
      await page.fill('#setupOwnerName', OWNER.name);
      await page.fill('#setupOwnerEmail', OWNER.email);
      await page.fill('#setupPassword', OWNER.password);
      await page.fill('#setupPassword2', OWNER.password);
      await page.check('#setupFiscal');
      await page.click('#setupBtn');
      await page.waitForFunction(() => location.hash === '#/dashboard');
    } finally {
      await browser.close();
    }
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.categories (organization_id, name, color, sort) VALUES (${org}, 'Bebidas <i>frías</i>', 'url(x)', 30);
      INSERT INTO pos.products (organization_id, category_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock) VALUES
        (${org}, (SELECT id FROM pos.categories WHERE name = 'General'), 'Arroz Selecto 5 lb', 'ARZ-5', '${RICE}', 265.00, 200.00, 18, true, true),
        (${org}, NULL, 'Aceite <b>Crisol</b>', 'ACE-1', '${OIL}', 189.50, 150.00, 18, false, true),
        (${org}, (SELECT id FROM pos.categories WHERE color = 'url(x)'), 'Refresco Rojo', 'REF-1', '${SODA}', 45.00, 30.00, 0, true, true);
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock, sells_loose)
        VALUES (${org}, 'Ron Dorado', 'RON-7', '${RUM}', 90.00, 60.00, 18, true, true, true);
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)
        SELECT ${org}, ${store}, id, CASE barcode WHEN '${RICE}' THEN 10 WHEN '${OIL}' THEN 5 WHEN '${RUM}' THEN 3 ELSE 24 END FROM pos.products;
      INSERT INTO pos.ncf_sequences (organization_id, store_id, ncf_type, range_start, range_end, next_number, expires_at)
        VALUES (${org}, NULL, 'B02', 1, 100, 1, '2027-12-31');
      INSERT INTO pos.customers (organization_id, name, doc_type, doc_number) VALUES (${org}, 'Luis <u>Gómez</u>', 'CEDULA', '00112345678');
      UPDATE core.organizations SET settings = settings || jsonb_build_object('receipt_footer', '${FOOTER}');`);
    for (const row of psql(host, 'SELECT barcode, id FROM pos.products').split('\n')) {
      const [code, id] = row.split('|');
      ids[code] = Number(id);
    }
    ids.customer = Number(psql(host, 'SELECT id FROM pos.customers'));
    // The settings live in the session: sign in again to read the footer.
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
  });
  after(async () => { await host?.stop(); });

  test('the screen shows what the back end sends as text, and colours only when they are colours', async () => {
    const { browser, page } = await openPos(host);
    try {
      const tiles = await page.$$eval('#posGrid .pos-tile', (ts) => ts.map((t) => [
        t.querySelector('.t-name').textContent, t.querySelector('.t-price').textContent, t.querySelector('.t-stock').textContent,
        t.style.getPropertyValue('--kv-cat'), t.querySelectorAll('.t-name *').length]));
      assert.deepEqual(tiles, [
        ['Aceite <b>Crisol</b>', 'RD$ 189.50', 'Existencia: 5', '', 0],
        ['Arroz Selecto 5 lb', 'RD$ 265.00', 'Existencia: 10', '#6c757d', 0],
        ['Refresco Rojo', 'RD$ 45.00', 'Existencia: 24', '', 0],
        ['Ron Dorado', 'RD$ 90.00', 'Al detalle', '', 0],
      ]);
      const chips = await page.$$eval('#posChips .pos-chip', (cs) => cs.map((c) => [c.textContent, c.querySelector('.chip-dot')?.getAttribute('style') ?? null]));
      assert.deepEqual(chips, [['Todas las categorías', null], ['General', 'background-color:#6c757d'], ['Ofertas', 'background-color:#dc3545'],
        ['Bebidas <i>frías</i>', null]]);
      assert.deepEqual([await page.inputValue('#cartCustomer'), await page.getAttribute('#cartCustomer', 'placeholder')], ['', 'Consumidor final']);
      await page.click('#cartCustomer');
      await page.keyboard.type('luis');
      await page.locator('#cartCustomerList [role=option]').waitFor();
      assert.deepEqual(await page.$$eval('#cartCustomerList [role=option]', (os) => os.map((o) => [o.textContent, o.querySelectorAll('u').length])),
        [['Luis <u>Gómez</u>00112345678', 0]]);
      await page.keyboard.press('Escape');
      assert.deepEqual(await page.$$eval('#cartNcf option', (os) => os.map((o) => [o.value, o.textContent])),
        [['', 'Sin comprobante fiscal'], ['B02', 'B02 — Factura de Consumo (100)']]);
      assert.equal(await page.locator('#sumTaxLabel').textContent(), 'ITBIS');
      assert.equal(await page.locator('#btnCharge').isDisabled(), true);

      await page.click('#posChips .pos-chip:text-is("General")');
      await page.locator('#posGrid .pos-tile').nth(1).waitFor({ state: 'detached' });
      assert.deepEqual(await page.$$eval('#posGrid .t-name', (ns) => ns.map((n) => n.textContent)), ['Arroz Selecto 5 lb']);
    } finally {
      await browser.close();
    }
  });

  test('scanning a barcode twice makes one line of two, priced by the back end; the discount changes the totals', async () => {
    const { browser, page, commands } = await openPos(host);
    try {
      await scan(page, RICE);
      await page.locator('.cart-line').waitFor();
      await scan(page, RICE);
      await page.locator('.cart-qty[value="2"]').waitFor();
      const lines = [line(ids[RICE], 2000)];
      const q = await quoted(page, host, lines);
      assert.deepEqual([q.subtotal, q.tax, q.total], [44915, 8085, 53000]);
      assert.equal(await page.locator('.cart-line').count(), 1);
      assert.equal(await page.locator('#cartCount').textContent(), '1');
      const figures = await page.evaluate(() => ['.line-total', '#sumSubtotal', '#sumTax', '#sumTotal'].map((s) => document.querySelector(s).textContent));
      assert.deepEqual(figures, ['RD$ 530.00', 'RD$ 449.15', 'RD$ 80.85', 'RD$ 530.00']);
      assert.equal(await page.inputValue('#posSearch'), '', 'the field is cleared for the next code');
      assert.equal(await page.locator('#sumDiscountRow').isVisible(), false);

      await page.fill('#discountPct', '10');
      const d = await quoted(page, host, lines, 10);
      assert.deepEqual([d.discount, d.total], [5300, 47700]);
      assert.equal(await page.locator('#sumDiscount').textContent(), '\u2212RD$ 53.00');
      assert.deepEqual(sent(commands, 'pos_quote').at(-1), { lines, discountPercent: 10 });
      await shoot(page, 'pos-cart');
    } finally {
      await browser.close();
    }
  });

  test('F2 right after a scan opens the payment with the total of the cart as scanned', async () => {
    const { browser, page } = await openPos(host);
    try {
      await scan(page, OIL);
      await page.locator('.cart-line').waitFor();
      await scan(page, RICE);
      await page.keyboard.press('F2');
      await page.locator('#payModal.show').waitFor();
      const q = await host.invoke('pos_quote', { lines: [line(ids[OIL]), line(ids[RICE])], discountPercent: 0 });
      assert.equal(q.total, 22361 + 26500);
      assert.equal(await page.locator('#payTotal').textContent(), money(q.total));
      assert.equal(await page.inputValue('#payReceived'), (q.total / 100).toFixed(2));
      assert.deepEqual(await page.$$eval('#payKeys .tender-key', (ks) => ks.map((k) => k.textContent)),
        ['Exacto', '500.00', '1,000.00', '2,000.00']);
      await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      await shoot(page, 'pos-payment');
    } finally {
      await browser.close();
    }
  });

  test('cash short by two cents is refused on the screen; short by one cent is a sale', async () => {
    const { browser, page, commands } = await openPos(host);
    try {
      await scan(page, SODA);
      await quoted(page, host, [line(ids[SODA])]);
      await page.click('#btnCharge');
      await pay(page, { method: 'Efectivo', received: '44.98' });
      await page.locator('#payError', { hasText: 'El pago recibido es menor que el total de la venta.' }).waitFor();
      assert.deepEqual(sent(commands, 'pos_checkout'), []);

      await page.fill('#payReceived', '44.99');
      await page.click('#payComplete');
      await page.locator('#doneModal.show').waitFor();
      const [args] = sent(commands, 'pos_checkout');
      assert.deepEqual(args.input.payments, [{ payment_method_id: args.input.payments[0].payment_method_id, kind: 'CASH', label: 'Efectivo',
        amount: 4499, tendered: 4499, reference: null }]);
      assert.equal(await page.locator('#doneChange').isVisible(), false);
    } finally {
      await browser.close();
    }
  });

  // The screen keeps no tolerance of its own: a wider one answered to the
  // page lets a short payment through to checkout, whose rule refuses it.
  test('the cash shortfall the screen lets through is the back end\'s', async () => {
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await page.route('**/__invoke', async (route) => {
        if (route.request().postDataJSON().cmd !== 'payment_kinds') return route.continue();
        const real = await route.fetch();
        const body = await real.json();
        body.value.shortfall_allowed = 5;
        return route.fulfill({ response: real, json: body });
      });
      await page.goto(host.url + '#/pos');
      await page.locator('#posGrid .pos-tile').first().waitFor();
      await scan(page, SODA);
      await quoted(page, host, [line(ids[SODA])]);
      await page.click('#btnCharge');
      await pay(page, { method: 'Efectivo', received: '44.96' });
      await page.locator('#payError', { hasText: 'El pago recibido es menor que el total de la venta.' }).waitFor();
      assert.deepEqual(sent(commands, 'pos_checkout').map((a) => a.input.payments[0].tendered), [4496]);
    } finally {
      await browser.close();
    }
  });

  test('a credit sale without a customer is refused before anything is sent', async () => {
    const { browser, page, commands } = await openPos(host);
    try {
      await scan(page, SODA);
      await quoted(page, host, [line(ids[SODA])]);
      await page.click('#btnCharge');
      await pay(page, { method: 'Crédito' });
      await page.locator('#payError', { hasText: 'Una venta a crédito debe tener un cliente asignado.' }).waitFor();
      assert.deepEqual(sent(commands, 'pos_checkout'), []);
      assert.equal(await page.locator('.cart-line').count(), 1, 'the cart stays');

      // Leaving with the dialog open leaves the next screen usable.
      await page.evaluate(() => { location.hash = '#/dashboard'; });
      await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
      assert.equal(await page.locator('.modal-backdrop').count(), 0);
      assert.deepEqual(await page.evaluate(() => [document.body.classList.contains('modal-open'), document.body.style.overflow]), [false, '']);
    } finally {
      await browser.close();
    }
  });

  test('a B02 sale shows its number and NCF; its receipt prints once, in order, with the page frame hidden', async () => {
    const { browser, page, commands } = await openPos(host);
    try {
      await page.emulateMedia({ media: 'print' });
      await scan(page, RICE);
      await page.locator('.cart-line').waitFor();
      await scan(page, RICE);
      await page.locator('.cart-qty[value="2"]').waitFor();
      await page.selectOption('#cartNcf', 'B02');
      await chooseCustomer(page, '001-1234567-8', 'Luis <u>Gómez</u> — 00112345678');
      await quoted(page, host, [line(ids[RICE], 2000)]);
      await page.keyboard.press('F2');
      await page.locator('#payKeys .tender-key', { hasText: '1,000.00' }).click();
      await page.locator('#payChange', { hasText: 'RD$ 470.00' }).waitFor();
      await page.click('#payComplete');
      await page.locator('#doneModal.show').waitFor();
      const sale = (await host.invoke('sales_list', { q: '', status: '', from: null, to: null, page: 1 })).items[0];
      assert.equal(sale.ncf, 'B0200000001');
      assert.equal(await page.locator('#doneNumber').textContent(), `#${String(sale.number).padStart(5, '0')} · B0200000001`);
      assert.deepEqual(await page.$$eval('#doneChange > div', (ds) => ds.map((d) => d.textContent)), ['Devuelta:', 'RD$ 470.00']);
      const input = sent(commands, 'pos_checkout')[0].input;
      assert.deepEqual([input.customer_id, input.ncf_type, input.global_discount_percent, input.payments[0].amount, input.payments[0].tendered],
        [ids.customer, 'B02', 0, 53000, 100000]);
      // Reset for the next sale: customer back to walk-in, the receipt type back to the till's own.
      assert.equal(await page.inputValue('#cartCustomer'), '');
      assert.equal(await page.inputValue('#cartNcf'), '');

      await page.click('#donePrint');
      await page.waitForFunction(() => window.__printed.length === 1);
      assert.equal(await page.evaluate(() => location.hash), `#/sales/${sale.id}`, 'the print request is used up');
      const detail = await host.invoke('sale_get', { id: sale.id });
      const printed = (await page.evaluate(() => window.__printed[0])).split('\n').map((l) => l.trim()).filter(Boolean);
      assert.deepEqual(printed, [
        BUSINESS.name, `RNC ${BUSINESS.rnc}`, `Tel. ${BUSINESS.phone}`,
        `No. ${String(sale.number).padStart(5, '0')}`, 'NCF B0200000001 · Vence 31/12/2027',
        `${detail.sold_at} · ${OWNER.name}`, 'Cliente: Luis <u>Gómez</u> (CEDULA 00112345678)',
        'Arroz Selecto 5 lb', '2 × 265.00', '530.00',
        'Subtotal\t449.15', 'ITBIS\t80.85', 'Total\tRD$ 530.00', 'Efectivo\t1,000.00', 'Devuelta\t470.00',
        FOOTER,
      ]);
      await page.setViewportSize({ width: 420, height: 560 });
      await shoot(page, 'receipt-print');
      await page.emulateMedia({ media: 'screen' });
      await page.setViewportSize({ width: 1280, height: 820 });
      await page.locator('#saleNcf', { hasText: 'Factura de Consumo · B0200000001' }).waitFor();
      await shoot(page, 'sale-view');
    } finally {
      await browser.close();
    }
  });

  test('a loose serving is its own line at the typed price, moves no stock and shows as a manual price', async () => {
    const { browser, page, commands } = await openPos(host);
    try {
      await page.click('.pos-tile:has-text("Ron Dorado")');
      const priceFocused = () => page.waitForFunction(() => document.activeElement?.id === 'loosePrice');
      await priceFocused();
      assert.equal(await page.locator('#looseList').textContent(), 'Precio de lista: RD$ 90.00');
      await page.press('#loosePrice', 'Enter');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'loosePrice', 'no price, no line');
      await page.fill('#loosePrice', '75');
      await page.fill('#looseNote', '100 ml');
      await page.press('#loosePrice', 'Enter');
      await page.waitForFunction(() => document.activeElement?.id === 'posSearch');
      await scan(page, RUM);
      await priceFocused();
      await page.fill('#loosePrice', '75');
      await page.click('#looseAdd');
      await page.locator('.cart-line').nth(1).waitFor();
      assert.deepEqual(await page.$$eval('.cart-line', (ls) => ls.map((l) => [l.querySelector('.fw-bold').textContent, l.querySelectorAll('.cart-qty').length])),
        [['Ron Dorado (100 ml) Al detalle', 0], ['Ron Dorado Al detalle', 0]]);
      const loose = { product_id: ids[RUM], milli_qty: 1000, unit_price: 7500, is_loose: true };
      await quoted(page, host, [loose, loose]);
      await page.keyboard.press('F2');
      await pay(page, { method: 'Efectivo', received: '150' });
      await page.locator('#doneModal.show').waitFor();
      // Checkout's lines carry the names the cart shows.
      assert.deepEqual(sent(commands, 'pos_checkout')[0].input.lines, [{ ...loose, name: 'Ron Dorado (100 ml)' }, { ...loose, name: 'Ron Dorado' }]);
      assert.equal(await stockOf(host, RUM), 3000);

      await page.click('#donePrint');
      await page.locator('#saleItems tr').nth(1).waitFor();
      assert.deepEqual(await page.$$eval('#saleItems .text-warning-emphasis', (ls) => ls.map((l) => l.textContent)),
        ['Precio manual — Precio de lista RD$ 90.00', 'Precio manual — Precio de lista RD$ 90.00']);
    } finally {
      await browser.close();
    }
  });

  test('voiding a sale returns its stock', async () => {
    const before = await stockOf(host, OIL);
    const { browser, page } = await openPos(host);
    try {
      await scan(page, OIL);
      await quoted(page, host, [line(ids[OIL])]);
      await page.keyboard.press('F2');
      await pay(page, { method: 'Tarjeta' });
      await page.locator('#doneModal.show').waitFor();
      assert.equal(await stockOf(host, OIL), before - 1000);
      await page.click('#donePrint');
      await page.locator('#voidCard').waitFor();
      await page.click('#voidCard [data-bs-toggle="collapse"]');
      await page.locator('#voidBox.show').waitFor();
      await page.fill('#voidReason', 'Cliente devolvió el aceite');
      await page.click('#voidBtn');
      await page.click('#confirmOk');
      await page.locator('#toasts .toast', { hasText: 'Venta anulada. El inventario fue devuelto.' }).waitFor();
      await page.locator('#saleStatus', { hasText: 'Anulada' }).waitFor();
      assert.equal(await stockOf(host, OIL), before);
      assert.equal(await page.locator('#saleVoided .small').textContent(), 'Cliente devolvió el aceite');
      assert.equal(await page.locator('#voidCard').isVisible(), false);
      assert.equal(await page.locator('#settleCard').isVisible(), false);
      assert.equal(await page.evaluate(() => window.__printed.length), 1, 'printed on opening only');
    } finally {
      await browser.close();
    }
  });

  test('voiding a cash sale tells the cashier the cash to hand back, and that no open drawer records it', async () => {
    const { browser, page } = await openPos(host);
    try {
      await scan(page, OIL);
      const q = await quoted(page, host, [line(ids[OIL])]);
      await page.keyboard.press('F2');
      await pay(page, { method: 'Efectivo', received: '1000' });
      await page.locator('#doneModal.show').waitFor();
      await page.click('#donePrint');
      await page.locator('#voidCard').waitFor();
      await page.click('#voidCard [data-bs-toggle="collapse"]');
      await page.locator('#voidBox.show').waitFor();
      await page.fill('#voidReason', 'Cliente cambió de idea');
      await page.click('#voidBtn');
      // No drawer is open: the question and the notice say that none records the cash.
      const noDrawer = `Ningún turno de caja abierto registra esta devolución: los ${money(q.total)} en efectivo no salen de ninguna caja.`;
      await page.locator('#confirmModal.show').waitFor();
      assert.match(await page.locator('#confirmText').textContent(), /^¿Anular la venta #\d+\? /);
      assert.ok((await page.locator('#confirmText').textContent()).endsWith(noDrawer));
      await page.click('#confirmOk');
      // What was handed over less the change: the sale's total goes back.
      await page.locator('#toasts .toast.text-bg-warning', { hasText: `Venta anulada. Entrega al cliente ${money(q.total)} en efectivo. ${noDrawer}` }).waitFor();
      await page.locator('#saleStatus', { hasText: 'Anulada' }).waitFor();
    } finally {
      await browser.close();
    }
  });

  test('settling a credit sale removes its balance and prints nothing again', async () => {
    const { browser, page, commands } = await openPos(host);
    try {
      await scan(page, SODA);
      await quoted(page, host, [line(ids[SODA])]);
      await chooseCustomer(page, '001-1234567-8', 'Luis <u>Gómez</u> — 00112345678');
      await page.keyboard.press('F2');
      await pay(page, { method: 'Crédito' });
      await page.locator('#doneModal.show').waitFor();
      const [args] = sent(commands, 'pos_checkout').map((a) => a.input.payments[0]);
      assert.deepEqual([args.kind, args.amount, args.tendered], ['CREDIT', 4500, null]);

      await page.click('#donePrint');
      await page.waitForFunction(() => window.__printed.length === 1);
      await page.locator('#salePayments .text-danger', { hasText: 'Saldo pendiente' }).waitFor();
      assert.equal(await page.inputValue('#settleAmount'), '45.00');
      assert.deepEqual(await page.$$eval('#settleMethod option', (os) => os.map((o) => o.textContent)), ['Efectivo', 'Tarjeta', 'Transferencia']);
      await page.fill('#settleAmount', '45.01');
      await page.click('#settleBtn');
      assert.equal(await page.$eval('#settleForm', (f) => f.checkValidity()), false, 'more than the balance');
      await page.fill('#settleAmount', '45');
      await page.click('#settleBtn');
      await page.locator('#toasts .toast', { hasText: 'Abono registrado.' }).waitFor();
      await page.locator('#salePayments > div', { hasText: 'Efectivo' }).waitFor();
      assert.equal(await page.locator('#settleCard').isVisible(), false);
      assert.equal(await page.locator('#salePayments .text-danger').count(), 0);
      const id = Number((await page.evaluate(() => location.hash)).split('/').at(-1));
      assert.equal((await host.invoke('sale_get', { id })).due_total, 0);
      assert.deepEqual(sentWithKey(commands, 'sale_settle'), { args: [{ id, amount: 4500, kind: 'CASH', label: 'Efectivo', reference: null }], keys: 1 });
      assert.equal(await page.evaluate(() => window.__printed.length), 1);
    } finally {
      await browser.close();
    }
  });

  test('without a method other than credit the settle card stays hidden', async () => {
    const id = Number(psql(host, "SELECT id FROM pos.sales WHERE due_total = 0 AND status = 'COMPLETED' ORDER BY id LIMIT 1"));
    psql(host, `UPDATE pos.sales SET due_total = 10.00 WHERE id = ${id}`);
    const cases = [{ active: true, shown: true }, { active: false, shown: false }];
    try {
      for (const c of cases) {
        psql(host, `UPDATE pos.payment_methods SET is_active = ${c.active} WHERE kind <> 'CREDIT'`);
        const { browser, page } = await openApp(host, APP);
        try {
          await page.goto(`${host.url}#/sales/${id}`);
          await page.locator('#saleNumber:not(:empty)').waitFor();
          assert.equal(await page.locator('#settleCard').isVisible(), c.shown, JSON.stringify(c));
        } finally {
          await browser.close();
        }
      }
    } finally {
      psql(host, "UPDATE pos.payment_methods SET is_active = true WHERE kind <> 'CREDIT'");
    }
  });
});
