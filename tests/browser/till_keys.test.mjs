// The till as a cashier works it: the amount typed at once after F2, a code
// scanned after a search, and the cart line just scanned in sight. Keys come
// as a person types (40 ms apart) or as a scanner does (8 ms apart, then Enter).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LARGE, PERSON, SCANNER, SMALL, closeBrowser, openPos, psql, scan, sent, shoot, startTesthost, waitFor,
} from './support.mjs';

const OWNER = { name: 'Yokasta Peña', email: 'yokasta@colmado.do', password: 'clave-segura-1' };
const PRODUCTS = 9;
const code = (n) => '74600000002' + String(n).padStart(2, '0');
const name = (n) => `Galleta ${String(n).padStart(2, '0')}`;
const UNKNOWN = '7460009999998';

// Waits (scaled) for `probe` to answer something true; fails naming `what`.
const until = (probe, what, ms = 20000) => waitFor(what, probe, { timeout: ms });

const cartNames = (page) => page.$$eval('.cart-line .cart-info > div:first-child', (ls) => ls.map((l) => l.textContent.trim()));

// Whether the cart line of `n` is wholly inside every box that clips it and the window.
function lineInSight(page, n) {
  return page.evaluate((want) => {
    const line = [...document.querySelectorAll('.cart-line')].find((l) => l.textContent.includes(want));
    if (!line) return false;
    const r = line.getBoundingClientRect();
    for (let box = line.parentElement; box; box = box.parentElement) {
      if (getComputedStyle(box).overflowY === 'visible') continue;
      const b = box.getBoundingClientRect();
      if (r.top < b.top - 1 || r.bottom > b.bottom + 1) return false;
    }
    return r.top >= 0 && r.bottom <= window.innerHeight;
  }, name(n));
}

after(closeBrowser);

describe('keys at the till', () => {
  let host;

  before(async () => {
    host = await startTesthost();
    await until(async () => (await host.invoke('app_status')).ready, 'ready back end', 120000);
    await host.invoke('app_setup_business', {
      input: {
        name: 'Colmado Yokasta', rnc: '', phone: '', business_type: 'colmado', owner_name: OWNER.name,
        owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: false, locale: 'es',
      },
    });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock)
        SELECT ${org}, 'Galleta ' || lpad(n::text, 2, '0'), 'G-' || n, '74600000002' || lpad(n::text, 2, '0'),
               20 + n, 10, 18, true, false
          FROM generate_series(1, ${PRODUCTS}) AS n;`);
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
  });
  after(async () => { await host?.stop(); });

  // A slow quote keeps the dialog from opening for a while: the keys typed
  // meanwhile still make the amount.
  for (const { what, delays, gap } of [
    { what: 'typed', delays: {}, gap: PERSON },
    { what: 'typed by a scanner-fast hand', delays: {}, gap: SCANNER },
    { what: 'typed while the total is still being priced', delays: { pos_quote: 600 }, gap: PERSON },
  ]) {
    test(`1024×680: the amount ${what} right after F2 is the amount received`, async () => {
      const { browser, page, commands } = await openPos(host, SMALL, { delays });
      try {
        await scan(page, code(3));
        await page.locator('.cart-line').waitFor();
        await page.keyboard.press('F2');
        await page.keyboard.type('200', { delay: gap });
        await page.keyboard.press('Enter');
        await page.locator('#doneModal.show').waitFor();
        const payment = sent(commands, 'pos_checkout').at(-1).input.payments[0];
        assert.deepEqual([payment.kind, payment.tendered, payment.amount], ['CASH', 20000, 2300]);
        assert.equal(await page.locator('#doneChangeAmount').textContent(), 'RD$ 177.00');
        assert.equal(sent(commands, 'pos_scan').filter((a) => a.code === '200').length, 0, 'no digit went to the search');
        assert.equal(await page.locator('#posMiss').isVisible(), false);
      } finally {
        await browser.close();
      }
    });
  }

  test('1024×680: Escape before the dialog has the focus drops the keys typed; the next scan reaches the cart', async () => {
    const { browser, page } = await openPos(host, SMALL, { delays: { pos_quote: 400 } });
    try {
      await scan(page, code(4));
      await page.locator('.cart-line').waitFor();
      await page.keyboard.press('F2');
      await page.keyboard.type('5', { delay: PERSON });
      // The frame focuses the field when the dialog is shown; the keys typed
      // ahead reach it a moment later, on a busy machine visibly later.
      await until(async () => page.evaluate(() => document.activeElement?.id === 'payReceived'
        && document.activeElement.value === '5'), 'the key typed ahead in the focused amount field');
      await page.keyboard.press('Escape');
      await page.locator('#payModal').waitFor({ state: 'hidden' });
      await page.waitForFunction(() => document.activeElement?.id === 'posSearch');
      await scan(page, code(5));
      await until(async () => (await cartNames(page)).length === 2, 'second cart line');
      assert.deepEqual(await cartNames(page), [name(4), name(5)]);
    } finally {
      await browser.close();
    }
  });

  test('1366×768: a code scanned after a search that left one product is the unknown code, not that product', async () => {
    const { browser, page, commands } = await openPos(host, LARGE);
    try {
      await page.keyboard.type(name(7), { delay: PERSON });
      await until(async () => (await page.$$eval('#posGrid .t-name', (ns) => ns.map((n) => n.textContent))).join() === name(7),
        'grid narrowed to one product');
      await scan(page, UNKNOWN);
      await page.locator('#posMiss', { hasText: `Código no encontrado: ${name(7)}${UNKNOWN}` }).waitFor();
      assert.equal(await page.locator('.cart-line').count(), 0);
      assert.ok(sent(commands, 'pos_scan').some((a) => a.code === name(7) + UNKNOWN));
      await shoot(page, 'till-keys-unknown-after-search-1366');

      // The grid drawn for exactly the text typed: Enter takes its product.
      await page.keyboard.type(name(7), { delay: PERSON });
      await until(async () => page.evaluate((want) => {
        const tiles = [...document.querySelectorAll('#posGrid .t-name')].map((n) => n.textContent);
        return tiles.length === 1 && tiles[0] === want;
      }, name(7)), 'grid for the text typed');
      const gridDrawnFor = sent(commands, 'pos_search').at(-1).q;
      assert.equal(gridDrawnFor, name(7));
      await page.keyboard.press('Enter');
      await until(async () => (await cartNames(page)).join() === name(7), 'the product of the grid in the cart');
    } finally {
      await browser.close();
    }
  });

  for (const size of [SMALL, LARGE]) {
    test(`${size.width}×${size.height}: the line just scanned, and the line a second scan changed, are in sight`, async () => {
      const { browser, page } = await openPos(host, size);
      try {
        for (let n = 1; n <= PRODUCTS; n += 1) {
          await scan(page, code(n));
          await until(async () => (await cartNames(page)).length === n, `${n} cart lines`);
          assert.ok(await lineInSight(page, n), `line ${n} in sight after its scan`);
        }
        await shoot(page, `till-keys-last-line-${size.width}`);
        await scan(page, code(2));
        await page.locator('.cart-line', { hasText: name(2) }).locator('.cart-qty[value="2"]').waitFor();
        assert.ok(await lineInSight(page, 2), 'line 2 in sight after its second unit');
        await shoot(page, `till-keys-changed-line-${size.width}`);
      } finally {
        await browser.close();
      }
    });
  }
});
