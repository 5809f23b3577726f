// The catalogue screens against the real back end: a shop owner files a
// category and a product with opening stock, sells it at the point of sale,
// changes its price; cost stays hidden from those who may not see it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { join } from 'node:path';
import { PERSON, closeBrowser, openApp, psql, sent, sentWithKey, setUpBusiness, startTesthost } from './support.mjs';

const OWNER = { name: 'Ana Pérez', email: 'ana@colmado.do', password: 'clave-segura-1' };
const CASHIER = { email: 'caja@colmado.do', role: 'cashier' };
const STOCKER = { email: 'almacen@colmado.do', role: 'inventory' };
const NAME = 'Queso <img src=x onerror="window.__hacked=1">';
const BARCODE = '7460000009991';
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;
const SIZES = [[1024, 680], [1366, 768]];

// How every test here opens the page: prints are kept as text.
const APP = { print: 'text' };

async function shoot(page, name) {
  if (!SCREENSHOTS) return;
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(SCREENSHOTS, `${name}-${width}.png`), fullPage: true });
  }
}

async function signInAs(host, email) {
  await host.invoke('auth_login', { email, password: OWNER.password });
}

after(closeBrowser);

describe('catalogue', () => {
  let host;

  before(async () => {
    host = await startTesthost();
    const { browser, page } = await openApp(host, APP);
    try {
      await setUpBusiness(page, host, { name: 'Colmado Ana', owner: OWNER });
    } finally {
      await browser.close();
    }
    // Two more people with the owner's password: a cashier and a stock keeper.
    for (const who of [CASHIER, STOCKER]) {
      psql(host, `
        WITH u AS (INSERT INTO core.users (email, name, password_hash)
                   SELECT '${who.email}', 'Persona ${who.role}', password_hash FROM core.users WHERE email = '${OWNER.email}' RETURNING id),
             m AS (INSERT INTO core.org_memberships (organization_id, user_id, default_store_id)
                   SELECT (SELECT id FROM core.organizations LIMIT 1), u.id, (SELECT id FROM core.stores LIMIT 1) FROM u RETURNING id)
        INSERT INTO core.member_roles (membership_id, role_id)
        SELECT m.id, (SELECT id FROM core.roles WHERE key = '${who.role}' AND organization_id IS NULL) FROM m;`);
    }
  });
  after(async () => { await host?.stop(); });

  test('an owner files a category and a product with opening stock, then sells it at the point of sale', async () => {
    await signInAs(host, OWNER.email);
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await page.goto(host.url + '#/categories');
      await page.locator('#catName:focus').waitFor();
      await page.keyboard.type('Lácteos', { delay: PERSON });
      await page.fill('#catSort', '3');
      await page.press('#catName', 'Enter');
      await page.locator('#catRows td', { hasText: 'Lácteos' }).waitFor();
      assert.deepEqual(sentWithKey(commands, 'category_save').args.at(-1), { input: { id: null, name: 'Lácteos', color: '#0f766e', sort: 3, is_active: true } });
      assert.equal(await page.inputValue('#catName'), '', 'the form is empty again');
      await shoot(page, 'categories');

      await page.goto(host.url + '#/products/new');
      await page.locator('#pName:focus').waitFor();
      await page.locator('#pCategory option', { hasText: 'Lácteos' }).waitFor({ state: 'attached' });
      assert.equal(await page.inputValue('#pTaxRate'), '18.00');
      assert.equal(await page.isChecked('#pTaxIncluded'), true);
      assert.equal(await page.inputValue('#pUnit'), 'UND');
      await page.keyboard.type(NAME, { delay: PERSON });
      await page.fill('#pSku', 'QSO-1');
      await page.fill('#pBarcode', BARCODE);
      await page.selectOption('#pCategory', { label: 'Lácteos' });
      await page.fill('#pCost', '90');
      await page.fill('#pPrice', '150.00');
      await page.fill('#pMin', '2');
      await page.fill('#pInitial', '12');
      await shoot(page, 'product-new');
      await page.press('#pPrice', 'Enter');
      // The new product opens as saved.
      await page.waitForFunction(() => /^#\/products\/\d+$/.test(location.hash));
      await page.locator('#pCurrent', { hasText: '12' }).waitFor();
      assert.equal(await page.inputValue('#pName'), NAME);
      const { input } = sent(commands, 'product_save')[0];
      assert.deepEqual([input.id, input.name, input.price, input.cost, input.tax_rate, input.min_stock, input.initial_stock, input.unit],
        [null, NAME, 15000, 9000, 18, 2000, 12000, 'UND']);
      await page.goto(host.url + '#/products');

      const row = page.locator('#prodRows tr', { hasText: 'QSO-1' });
      await row.waitFor();
      assert.equal(await row.locator('.fw-bold').first().textContent(), NAME);
      assert.equal(await row.locator('.kv-stock').textContent(), '12');
      assert.equal(await row.locator('img').count(), 0);
      await shoot(page, 'products');

      await page.goto(host.url + '#/pos');
      await page.fill('#posSearch', BARCODE);
      await page.press('#posSearch', 'Enter');
      await page.locator('.cart-line', { hasText: NAME }).waitFor();
      await page.locator('#sumTotal', { hasText: 'RD$ 150.00' }).waitFor();
      await page.keyboard.press('F2');
      await page.locator('#payModal.show').waitFor();
      await page.click('#payComplete');
      await page.locator('#doneModal.show').waitFor();
      assert.equal((await host.invoke('pos_scan', { code: BARCODE })).stock, 11000);
      await page.click('#donePrint');
      await page.waitForFunction(() => window.__printed.length === 1);
      assert.ok((await page.evaluate(() => window.__printed[0])).includes(NAME), 'the receipt shows the name as typed');
      assert.equal(await page.evaluate(() => window.__hacked), undefined);
    } finally {
      await browser.close();
    }
  });

  test('a new price saved on the form is the price at the point of sale', async () => {
    await signInAs(host, OWNER.email);
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await page.goto(host.url + '#/products');
      await page.locator('#prodRows tr', { hasText: 'QSO-1' }).locator('a[href^="#/products/"]').click();
      await page.locator('#pCurrent', { hasText: '11' }).waitFor();
      assert.equal(await page.inputValue('#pPrice'), '150.00');
      assert.equal(await page.inputValue('#pCost'), '90.00');
      assert.equal(await page.inputValue('#pCategory') !== '', true);
      assert.equal(await page.locator('#pInitialWrap').isVisible(), false);
      assert.equal(await page.locator('#pageTitle').textContent(), NAME);
      await page.fill('#pPrice', '175.50');
      await shoot(page, 'product-edit');
      await page.click('#pSave');
      await page.waitForFunction(() => location.hash === '#/products');
      const { input } = sent(commands, 'product_save')[0];
      assert.deepEqual([input.price, input.cost, input.initial_stock], [17550, 9000, 0]);

      await page.goto(host.url + '#/pos');
      const tile = page.locator('#posGrid .pos-tile', { hasText: 'Queso' });
      await tile.waitFor();
      assert.equal(await tile.locator('.t-price').textContent(), 'RD$ 175.50');
      assert.equal(await tile.locator('.t-name').textContent(), NAME);
    } finally {
      await browser.close();
    }
  });

  test('a category with products has no trash button; the pencil edits it and cancel empties the form', async () => {
    await signInAs(host, OWNER.email);
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await page.goto(host.url + '#/categories');
      const dairy = page.locator('#catRows tr', { hasText: 'Lácteos' });
      await dairy.waitFor();
      assert.equal(await dairy.locator('[data-delete]').count(), 0);
      assert.equal(await page.locator('#catRows tr', { hasText: 'Ofertas' }).locator('[data-delete]').count(), 1);
      await dairy.locator('[data-edit]').click();
      await page.locator('#catName:focus').waitFor();
      assert.deepEqual([await page.inputValue('#catName'), await page.inputValue('#catSort'), await page.locator('#catFormTitle').textContent()],
        ['Lácteos', '3', 'Lácteos']);
      await page.fill('#catColor', '#dc3545');
      await page.press('#catName', 'Enter');
      await page.locator('#catFormTitle', { hasText: 'Nuevo' }).waitFor();
      assert.equal(sent(commands, 'category_save').at(-1).input.id !== null, true);
      // The list is drawn again once the save answers.
      await dairy.locator('.kv-dot[style="background-color:#dc3545"]').waitFor();

      await dairy.locator('[data-edit]').click();
      await page.locator('#catCancel').click();
      assert.deepEqual([await page.inputValue('#catName'), await page.inputValue('#catColor'), await page.locator('#catCancel').isVisible()],
        ['', '#0f766e', false]);
    } finally {
      await browser.close();
    }
  });

  test('a price that is not a number is refused on the page and nothing is sent', async () => {
    await signInAs(host, OWNER.email);
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await page.goto(host.url + '#/products/new');
      await page.locator('#pName:focus').waitFor();
      await page.keyboard.type('Yogur', { delay: PERSON });
      await page.fill('#pPrice', '12abc');
      await page.click('#pSave');
      await page.locator('.toast', { hasText: 'Debe ser un número.' }).waitFor();
      assert.deepEqual(sent(commands, 'product_save'), []);
      assert.equal(await page.evaluate(() => location.hash), '#/products/new');
    } finally {
      await browser.close();
    }
  });

  test('whoever may not see cost finds no cost column and no cost field, and keeps the stored cost on save', async () => {
    await signInAs(host, CASHIER.email);
    let app = await openApp(host, APP);
    try {
      await app.page.goto(host.url + '#/products');
      await app.page.locator('#prodRows tr', { hasText: 'QSO-1' }).waitFor();
      assert.equal(await app.page.locator('#prodCostHead').count(), 0);
      assert.equal(await app.page.locator('#prodNew').isVisible(), false);
      assert.equal(await app.page.locator('#prodRows a[href^="#/products/"]').count(), 0);
      const cells = await app.page.$$eval('#prodRows tr:first-child td', (tds) => tds.filter((td) => td.offsetParent !== null).map((td) => td.textContent));
      assert.equal(cells.some((c) => c.includes('90.00')), false);
      const [list] = (await app.commands.filter((c) => c.cmd === 'products_list'));
      assert.ok(list);
    } finally {
      await app.browser.close();
    }

    await signInAs(host, STOCKER.email);
    app = await openApp(host, APP);
    try {
      await app.page.goto(host.url + '#/products');
      await app.page.locator('#prodRows tr', { hasText: 'QSO-1' }).locator('a[href^="#/products/"]').click();
      await app.page.locator('#pCurrent', { hasText: '11' }).waitFor();
      assert.equal(await app.page.locator('#pCost').isVisible(), false);
      await app.page.fill('#pPrice', '180');
      await app.page.click('#pSave');
      await app.page.waitForFunction(() => location.hash === '#/products');
      assert.equal(psql(host, `SELECT cost || ' ' || price FROM pos.products WHERE sku = 'QSO-1'`), '90.00 180.00');
    } finally {
      await app.browser.close();
    }
  });
});
