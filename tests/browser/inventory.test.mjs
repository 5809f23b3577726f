// The stock screens against the real back end: the list with its valuation,
// a manual movement typed at the keyboard, the ledger, and a physical count
// from creation to application. Products are inserted with psql.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { join } from 'node:path';
import { PERSON, closeBrowser, openApp, psql, scan, seedCatalogue, sent, sentWithKey, startBusiness, waitFor } from './support.mjs';

const OWNER = { name: 'Rosa Dueña', email: 'rosa@colmado.do', password: 'clave-segura-1' };
const CLERK = { name: 'Pedro Almacén', email: 'almacen@colmado.do' };
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;
const SIZES = [{ width: 1024, height: 680 }, { width: 1366, height: 768 }];

async function shoot(page, name) {
  if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

// Each screen at both sizes, for the eye.
async function shootBoth(host, hash, ready, name) {
  if (!SCREENSHOTS) return;
  for (const size of SIZES) {
    const { browser, page } = await openApp(host, { viewport: size });
    try {
      await page.goto(host.url + hash);
      await page.locator(ready).first().waitFor();
      await shoot(page, `${name}-${size.width}`);
    } finally {
      await browser.close();
    }
  }
}

const rowOf = (page, name) => page.locator('#invRows tr', { hasText: name });

after(closeBrowser);

describe('stock screens', () => {
  let host;
  const ids = {};

  before(async () => {
    host = await startBusiness({ name: 'Colmado Rosa', owner_name: OWNER.name, owner_email: OWNER.email, password: OWNER.password,
      rnc: null, phone: null, business_type: 'colmado', locale: 'es' });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, min_stock, track_stock) VALUES
        (${org}, 'Café <b>molido</b>', 'CAF-1', NULL, 100.00, 60.00, 5, true),
        (${org}, 'Arroz', NULL, '7460001112223', 50.00, 30.00, 10, true),
        (${org}, 'Azúcar', 'AZU-1', NULL, 45.00, 35.00, 0, true);
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)
        SELECT ${org}, ${store}, id, CASE name WHEN 'Arroz' THEN 3 ELSE 12.5 END FROM pos.products WHERE name <> 'Azúcar';`);
    for (const row of psql(host, 'SELECT name, id FROM pos.products').split('\n')) {
      const [name, id] = row.split('|');
      ids[name] = Number(id);
    }
  });
  after(async () => { await host?.stop(); });

  test('stock entered by hand shows in the list and in the history', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SIZES[1] });
    try {
      await page.goto(host.url + '#/inventory');
      await rowOf(page, 'Arroz').waitFor();
      assert.deepEqual(await page.$$eval('#invRows tr td:first-child .fw-semibold', (ns) => ns.map((n) => n.textContent)),
        ['Arroz', 'Azúcar', 'Café <b>molido</b>']);
      // 12.5 × 60 + 3 × 30; 12.5 × 100 + 3 × 50; units as whole units. The
      // whole store's cards follow the first rows.
      const cards = () => page.$$eval('#statCost, #statRetail, #statUnits, #statSkus', (ns) => ns.map((n) => n.textContent).join(' | '));
      await waitFor('the whole store\'s cards', async () => (await cards()) === 'RD$ 840.00 | RD$ 1,400.00 | 15 | 2');
      assert.deepEqual(await rowOf(page, 'Arroz').locator('.badge').evaluate((b) => [b.textContent, b.className]),
        ['3 UND', 'badge text-bg-warning num']);
      assert.match(await rowOf(page, 'Azúcar').locator('.badge').getAttribute('class'), /text-bg-danger/);
      assert.match(await rowOf(page, 'Café').locator('.badge').getAttribute('class'), /text-bg-success/);

      await page.selectOption('#invFilterSel', 'out');
      await page.locator('#invRows tr').nth(1).waitFor({ state: 'detached' });
      assert.deepEqual(await page.$$eval('#invRows tr .fw-semibold', (ns) => ns.map((n) => n.textContent)), ['Azúcar']);
      assert.equal(await page.locator('#statUnits').textContent(), '15', 'the cards do not follow the filter');
      await page.fill('#invQ', 'zzz');
      await page.locator('#invEmpty:not(.d-none)').waitFor();

      // The search and the selector pick from the list read once, by the
      // back end's own rule: the same products as its answer to the same
      // filter and text.
      const asked = sent(commands, 'inventory_list').length;
      for (const [filter, q] of [['all', 'azucar'], ['all', 'AZÚ'], ['all', 'u-1'], ['all', '1112'], ['all', ' molido '],
        ['all', 'a_u'], ['all', 'c%o'], ['all', 'b>m'], ['all', 'caf\\_'],
        ['in_stock', ''], ['low', ''], ['low', 'caf'], ['out', 'arroz'], ['all', '']]) {
        await page.selectOption('#invFilterSel', filter);
        await page.fill('#invQ', q);
        const want = (await host.invoke('inventory_list', { filter, q })).rows.map((r) => r.name);
        await waitFor(`the products for ${filter} "${q}": ${want.join(', ')}`, async () => {
          const shown = await page.$$eval('#invRows tr .fw-semibold', (ns) => ns.map((n) => n.textContent));
          const empty = await page.locator('#invEmpty:not(.d-none)').count();
          return want.length ? JSON.stringify(shown) === JSON.stringify(want) : empty === 1;
        });
      }
      assert.equal(sent(commands, 'inventory_list').length, asked, 'no new answer is waited for while searching');
      await rowOf(page, 'Arroz').waitFor();

      // From the row to the form, preset to the product; then only the keyboard.
      await rowOf(page, 'Arroz').locator('a[href^="#/inventory/move?"]').click();
      await page.waitForFunction(() => location.hash.startsWith('#/inventory/move'));
      await page.locator('#moveStock', { hasText: 'Existencia actual: 3 UND' }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'moveQty');
      await page.keyboard.press('Enter');
      await page.locator('.toast', { hasText: 'Completa los campos obligatorios.' }).waitFor();
      assert.equal(sent(commands, 'inventory_move').length, 0, 'nothing is sent without a quantity');
      await page.keyboard.type('7');
      await page.keyboard.press('Tab');
      await page.keyboard.type('Compra <i>semanal</i>', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => location.hash === '#/inventory');
      await page.locator('.toast', { hasText: 'Movimiento registrado.' }).waitFor();
      assert.deepEqual(sentWithKey(commands, 'inventory_move'),
        { args: [{ input: { product_id: ids.Arroz, kind: 'IN', milli_qty: 7000, note: 'Compra <i>semanal</i>' } }], keys: 1 });
      await rowOf(page, 'Arroz').locator('.badge', { hasText: '10 UND' }).waitFor();
      await waitFor('the units card after the move', async () => (await page.locator('#statUnits').textContent()) === '22');

      // The product's history: this month, this product only.
      await rowOf(page, 'Arroz').locator('a[href^="#/inventory/movements?"]').click();
      await page.locator('#movRows tr').first().waitFor();
      assert.equal(await page.inputValue('#movProduct'), 'Arroz');
      const cells = await page.$$eval('#movRows tr', (rs) => rs.map((r) => Array.from(r.cells).slice(1).map((c) => c.textContent)));
      assert.deepEqual(cells, [['Arroz', 'Entrada', '+7', '10', OWNER.name, 'Compra <i>semanal</i>']]);
      assert.match(await page.locator('#movPeriod').textContent(), /^01\/\d\d\/\d{4} — \d\d\/\d\d\/\d{4}$/);
      const last = sent(commands, 'inventory_movements').at(-1);
      assert.deepEqual(last, { preset: 'month', from: null, to: null, productId: ids.Arroz, first: 60 });

      // A custom period waits for the Filter button.
      const before = sent(commands, 'inventory_movements').length;
      await page.selectOption('#movPreset', 'custom');
      await page.fill('#movFrom', '2020-01-01');
      await page.fill('#movTo', '2020-01-31');
      assert.equal(sent(commands, 'inventory_movements').length, before);
      await page.click('#movFilterBtn');
      await page.locator('#movEmpty:not(.d-none)').waitFor();
      assert.deepEqual(sent(commands, 'inventory_movements').at(-1),
        { preset: 'custom', from: '2020-01-01', to: '2020-01-31', productId: ids.Arroz, first: 60 });
    } finally {
      await browser.close();
    }
    await shootBoth(host, '#/inventory', '#invRows tr', 'inventory');
    await shootBoth(host, '#/inventory/movements', '#movRows tr', 'movements');
    await shootBoth(host, `#/inventory/move?product=${ids.Arroz}`, '#moveStock:not(:empty)', 'move');
  });

  test('a count runs from creation to application; untouched and emptied lines are not sent', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SIZES[1] });
    try {
      await page.goto(host.url + '#/inventory/counts');
      await page.locator('#countsEmpty:not(.d-none)').waitFor();
      await page.click('#countNew');
      await page.waitForFunction(() => /^#\/inventory\/counts\/\d+$/.test(location.hash));
      await page.locator('#countRows input').first().waitFor();
      const id = Number(await page.evaluate(() => location.hash.split('/').pop()));
      assert.match(await page.locator('#pageTitle').textContent(), /^Conteo de inventario \d{8}-\d{6}$/);
      assert.equal(await page.locator('#countStatus .badge').textContent(), 'Abierto');

      // Lines by name: Arroz 10, Azúcar 0, Café 12.5. The first field has the focus.
      assert.equal(await page.evaluate(() => document.activeElement.closest('tr').cells[0].textContent), 'Arroz');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await page.keyboard.type('11');
      const diffs = () => page.$$eval('#countRows tr', (rs) => rs.map((r) => [r.lastElementChild.textContent, r.lastElementChild.className]));
      assert.deepEqual((await diffs())[2], ['-1.5', 'num text-danger']);
      await page.keyboard.press('Control+A');
      await page.keyboard.type('14');
      assert.deepEqual((await diffs())[2], ['+1.5', 'num text-success']);
      // Emptied: not saved as 0.
      await page.fill('#countRows tr:nth-child(1) input', '');
      assert.deepEqual((await diffs())[0], ['0', 'num text-body-secondary']);
      await shoot(page, 'count-open');

      await page.click('#countSave');
      await page.locator('.toast', { hasText: 'Cambios guardados' }).waitFor();
      const line = (await host.invoke('count_get', { id })).items.find((it) => it.product_id === ids['Café <b>molido</b>']).id;
      assert.deepEqual(sentWithKey(commands, 'count_save').args, [{ id, counted: [[line, 14000]] }]);

      // A sale meanwhile takes one Arroz: the untouched line keeps it.
      await host.invoke('inventory_move', { input: { product_id: ids.Arroz, kind: 'OUT', milli_qty: 1000, note: null } });
      await page.click('#countApply');
      await page.locator('#confirmModal.show').waitFor();
      await page.click('#confirmOk');
      await page.locator('.toast', { hasText: 'Conteo aplicado: 1 productos ajustados.' }).waitFor();
      await page.locator('#countStatus .badge', { hasText: 'Aplicado' }).waitFor();
      assert.equal(await page.locator('#countRows input').count(), 0);
      assert.equal(await page.locator('#countSave').isVisible(), false);
      assert.equal(await page.locator('#countApply').isVisible(), false);
      assert.match(await page.locator('#countMeta').textContent(), / · aplicado \d\d\/\d\d\/\d{4} \d\d:\d\d$/);
      const stock = Object.fromEntries((await host.invoke('inventory_list', {})).rows.map((r) => [r.name, r.quantity]));
      assert.deepEqual(stock, { Arroz: 9000, 'Azúcar': 0, 'Café <b>molido</b>': 14000 });
      await shoot(page, 'count-applied');

      await page.goto(host.url + '#/inventory/counts');
      await page.locator('#countsRows tr').first().waitFor();
      assert.deepEqual(await page.$$eval('#countsRows tr', (rs) => rs.map((r) => Array.from(r.cells).slice(2).map((c) => c.textContent))),
        [[OWNER.name, '3', 'Aplicado']]);
      await page.locator('#countsRows tr').first().focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction((n) => location.hash === `#/inventory/counts/${n}`, id);
    } finally {
      await browser.close();
    }
    await host.invoke('count_create');
    await shootBoth(host, '#/inventory/counts', '#countsRows tr', 'counts');
    const open = (await host.invoke('counts_list'))[0].id;
    await shootBoth(host, `#/inventory/counts/${open}`, '#countRows input', 'count');
  });

  // Stock at this point: Arroz 9, Azúcar 0, Café 14 (from the count above).
  test('a line counted after sales is compared with the stock of that moment, and sales after it stay sold', async () => {
    const sellCoffee = (units) => host.invoke('pos_checkout', { input: {
      lines: [{ product_id: ids['Café <b>molido</b>'], milli_qty: units * 1000, unit_price: null, is_loose: false }],
      payments: [{ kind: 'CASH', label: 'Efectivo', amount: units * 10000, tendered: null }],
      customer_id: null, ncf_type: null, global_discount_percent: 0 } });
    const id = await host.invoke('count_create');
    await sellCoffee(2);
    const { browser, page } = await openApp(host, { viewport: SIZES[0], path: `/inventory/counts/${id}` });
    try {
      const coffee = page.locator('#countRows tr', { hasText: 'Café' });
      await coffee.locator('input').waitFor();
      const cells = async () => (await coffee.locator('td').allTextContents()).map((c) => c.trim());
      assert.deepEqual(await page.$$eval('thead th', (ths) => ths.map((th) => th.textContent)),
        ['Producto', 'Esperado', 'Existencia actual', 'Contado', 'Diferencia']);
      assert.equal(await page.locator('#countHint').isVisible(), true);
      // Expected when the count was made, the stock of now beside it.
      assert.deepEqual((await cells()).slice(1, 3), ['14 UND', '12 UND']);

      // The shelf holds the 12 left: nothing is missing.
      await coffee.locator('input').fill('12');
      assert.deepEqual((await cells()).at(-1), '0');
      await shoot(page, 'count-after-sales');
      await page.click('#countSave');
      await page.locator('.toast', { hasText: 'Cambios guardados' }).waitFor();
      await page.waitForFunction(() => [...document.querySelectorAll('#countRows tr')]
        .find((r) => r.textContent.includes('Café')).cells[1].textContent === '12 UND');

      // One more sold after counting: still nothing missing, and it stays sold.
      await sellCoffee(1);
      await page.reload();
      await coffee.locator('input').waitFor();
      assert.deepEqual([...(await cells()).slice(1, 3), (await cells()).at(-1)], ['12 UND', '11 UND', '0']);
      await page.click('#countApply');
      await page.locator('#confirmModal.show').waitFor();
      await page.click('#confirmOk');
      await page.locator('.toast', { hasText: 'Conteo aplicado: 0 productos ajustados.' }).waitFor();
      await page.locator('#countStatus .badge', { hasText: 'Aplicado' }).waitFor();
      assert.equal(await page.locator('#countHint').isVisible(), false);
      assert.equal(await page.locator('#countRows .kv-stock').count(), 0);
    } finally {
      await browser.close();
    }
    const stock = Object.fromEntries((await host.invoke('inventory_list', {})).rows.map((r) => [r.name, r.quantity]));
    assert.deepEqual(stock, { Arroz: 9000, 'Azúcar': 0, 'Café <b>molido</b>': 11000 });
  });

  // Stock at this point: Arroz 9, Azúcar 0, Café 11.
  test('lines corrected after they were counted are shown to be counted again and move nothing until they are', async () => {
    const lineOf = async (count, product) => (await host.invoke('count_get', { id: count })).items.find((it) => it.product_id === product).id;
    const setByHand = (product, units) => host.invoke('inventory_move', { input: { product_id: product, kind: 'ADJUST', milli_qty: units * 1000, note: null } });
    const id = await host.invoke('count_create');
    await host.invoke('count_save', { id, counted: [[await lineOf(id, ids.Arroz), 7000]] });
    await setByHand(ids.Arroz, 8);
    const { browser, page } = await openApp(host, { viewport: SIZES[0], path: `/inventory/counts/${id}` });
    try {
      const rice = page.locator('#countRows tr', { hasText: 'Arroz' });
      await rice.locator('input').waitFor();
      const note = rice.locator('.kv-recount');
      assert.equal(await note.textContent(), 'Corregido después de contarlo; vuelve a contarlo.');
      // What applying moves: nothing for that line.
      assert.equal(await rice.locator('td').last().textContent(), '0');
      assert.equal(await page.locator('#countRecount').textContent(),
        '1 productos se corrigieron después de contarlos: al aplicar no se mueven; vuelve a contarlos.');
      await shoot(page, 'count-recount-1024');
      // Counted again, at the same figure: a count of now, against the stock of now.
      await rice.locator('input').fill('7');
      assert.equal(await note.isVisible(), false);
      assert.equal(await page.locator('#countRecount').isVisible(), false);
      assert.equal(await rice.locator('td').last().textContent(), '-1');
      await page.click('#countApply');
      await page.locator('#confirmModal.show').waitFor();
      await page.click('#confirmOk');
      await page.locator('.toast', { hasText: 'Conteo aplicado: 1 productos ajustados.' }).waitFor();
      await page.locator('#countStatus .badge', { hasText: 'Aplicado' }).waitFor();
      assert.equal(await page.locator('#countRecount').isVisible(), false);

      // Applied as it stands: the corrected line is left, and the applied count says so.
      const later = await host.invoke('count_create');
      await host.invoke('count_save', { id: later, counted: [[await lineOf(later, ids['Café <b>molido</b>']), 10000]] });
      await setByHand(ids['Café <b>molido</b>'], 12);
      await page.goto(host.url + `#/inventory/counts/${later}`);
      const coffee = page.locator('#countRows tr', { hasText: 'Café' });
      await coffee.locator('.kv-recount:not(.d-none)').waitFor();
      await page.click('#countApply');
      await page.locator('#confirmModal.show').waitFor();
      await page.click('#confirmOk');
      await page.locator('.toast', { hasText: 'Conteo aplicado: 0 productos ajustados.' }).waitFor();
      await page.locator('#countStatus .badge', { hasText: 'Aplicado' }).waitFor();
      assert.equal(await coffee.locator('.kv-recount').textContent(), 'Corregido después de contarlo; vuelve a contarlo.');
      assert.equal(await page.locator('#countRecount').textContent(),
        '1 productos no se aplicaron: se corrigieron después de contarlos; vuelve a contarlos.');
      await shoot(page, 'count-left-1024');
    } finally {
      await browser.close();
    }
    const stock = Object.fromEntries((await host.invoke('inventory_list', {})).rows.map((r) => [r.name, r.quantity]));
    assert.deepEqual(stock, { Arroz: 7000, 'Azúcar': 0, 'Café <b>molido</b>': 12000 });
  });

  test('without the cost right the value at cost is absent', async () => {
    const owner = (col) => `(SELECT ${col} FROM core.users u JOIN core.org_memberships m ON m.user_id = u.id WHERE u.email = '${OWNER.email}')`;
    psql(host, `
      INSERT INTO core.users (email, name, password_hash, locale)
        VALUES ('${CLERK.email}', '${CLERK.name}', ${owner('u.password_hash')}, 'es');
      INSERT INTO core.org_memberships (organization_id, user_id, default_store_id)
        SELECT ${owner('m.organization_id')}, id, ${owner('m.default_store_id')} FROM core.users WHERE email = '${CLERK.email}';
      INSERT INTO core.member_roles (membership_id, role_id)
        SELECT m.id, r.id FROM core.org_memberships m JOIN core.users u ON u.id = m.user_id, core.roles r
         WHERE u.email = '${CLERK.email}' AND r.scope = 'org' AND r.key = 'inventory' AND r.organization_id IS NULL;`);
    await host.invoke('auth_login', { email: CLERK.email, password: OWNER.password });
    const { browser, page } = await openApp(host, { viewport: SIZES[0] });
    try {
      await page.goto(host.url + '#/inventory');
      await rowOf(page, 'Arroz').waitFor();
      assert.equal(await page.locator('#statCost, #statCostCol, #thCostValue').count(), 0);
      assert.deepEqual(await page.$$eval('#invStats .kv-label', (ls) => ls.map((l) => l.textContent)),
        ['Valor al detalle', 'Unidades', 'Productos con existencia']);
      assert.equal(await page.locator('#invRows tr').first().locator('td').count(), 6);
      assert.equal(await page.locator('text=Valor al costo').count(), 0);
      await shoot(page, 'inventory-no-cost-1024');
    } finally {
      await browser.close();
      await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    }
  });

  // Last: the catalogue grows to 10,000 products (seedCatalogue: "Artículo
  // 00001" …, SKU ART-n, barcode 7460000000000 + n).
  test('at 10,000 products a product is picked by typing part of its name or by a scan, never from the whole catalogue', async () => {
    seedCatalogue(host, 10_000);
    const { browser, page, commands } = await openApp(host, { viewport: SIZES[0] });
    const picked = (field) => page.inputValue(field);
    const listed = (list) => page.$$eval(`#${list} [role=option] .fw-semibold`, (ns) => ns.map((n) => n.textContent));
    try {
      // From a stock row: that product alone is read.
      await page.goto(host.url + '#/inventory');
      const rice = (await host.invoke('inventory_products', { id: ids.Arroz }))[0].stock / 1000;
      await rowOf(page, 'Arroz').locator('a[href^="#/inventory/move?"]').click();
      await page.locator('#moveStock', { hasText: `Existencia actual: ${rice} UND` }).waitFor();
      assert.equal(await picked('#moveProduct'), 'Arroz');
      assert.deepEqual(sent(commands, 'inventory_products'), [{ id: ids.Arroz }]);

      // Typed: the matches come under the field; the arrows and Enter pick one.
      await page.focus('#moveProduct');
      await page.keyboard.type('ículo 0432', { delay: PERSON });
      await waitFor('ten matches', async () => (await listed('moveProductList')).length === 10);
      assert.equal((await listed('moveProductList'))[0], 'Artículo 04320');
      await shoot(page, 'move-picker-1024');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.locator('#moveQty:focus').waitFor();
      assert.equal(await picked('#moveProduct'), 'Artículo 04322 (ART-4322)');
      assert.match(await page.locator('#moveStock').textContent(), /^Existencia actual: \d+(\.5)? UND$/);
      // Escape closes the list and keeps the product chosen.
      await page.focus('#moveProduct');
      await page.keyboard.type('café', { delay: PERSON });
      await page.locator('#moveProductList:not(.d-none)').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('#moveProductList.d-none').waitFor({ state: 'attached' });
      assert.equal(await picked('#moveProduct'), 'Artículo 04322 (ART-4322)');
      // Typed and sent at once: the first match.
      await page.keyboard.press('Control+A');
      await page.keyboard.type('04321', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.locator('#moveQty:focus').waitFor();
      assert.equal(await picked('#moveProduct'), 'Artículo 04321 (ART-4321)');

      // Scanned: the exact code, whatever else holds its digits; an unknown code is said and picks nothing.
      await page.focus('#moveProduct');
      await scan(page, '7460000000777');
      await page.locator('#moveQty:focus').waitFor();
      assert.equal(await picked('#moveProduct'), 'Artículo 00777 café molido (ART-777)');
      await page.focus('#moveProduct');
      await scan(page, '7460000099999');
      await page.locator('#moveProductList .text-danger', { hasText: 'Código no encontrado: 7460000099999' }).waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await picked('#moveProduct'), 'Artículo 00777 café molido (ART-777)');
      for (const args of sent(commands, 'inventory_products')) {
        assert.ok(args.id != null || args.code || (args.q && args.limit <= 21), `a few products asked: ${JSON.stringify(args)}`);
      }

      // Recorded once, however often Enter is pressed.
      const before = (await host.invoke('inventory_products', { code: '7460000000777' }))[0].stock;
      await page.focus('#moveQty');
      await page.keyboard.type('5');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => location.hash === '#/inventory');
      await page.locator('.toast', { hasText: 'Movimiento registrado.' }).waitFor();
      const product = (await host.invoke('inventory_products', { code: '7460000000777' }))[0];
      const moved = sentWithKey(commands, 'inventory_move');
      assert.deepEqual([moved.args.length, moved.keys], [1, 1]);
      assert.equal(product.stock, before + 5000);

      // The ledger's filter picks the same way; its calls never carry the catalogue.
      await page.goto(host.url + '#/inventory/movements');
      await page.locator('#movRows tr').first().waitFor();
      const ledger = () => sent(commands, 'inventory_movements').at(-1);
      await page.focus('#movProduct');
      await page.keyboard.type('00777', { delay: PERSON });
      await page.locator('#movProductList [role=option]').first().waitFor();
      await page.keyboard.press('Enter');
      await waitFor('the ledger of the product typed', async () => ledger().productId === product.id);
      // The whole list's rows stay until the product's answer is drawn, and they hold a "+5" too.
      const productsShown = () => page.$$eval('#movRows tr td:nth-child(2)', (ns) => [...new Set(ns.map((n) => n.firstChild.textContent.trim()))]);
      await waitFor('only the product typed in the ledger', async () => (await productsShown()).join() === 'Artículo 00777 café molido');
      await page.locator('#movRows tr', { hasText: '+5' }).waitFor();
      await page.focus('#movProduct');
      await scan(page, 'ART-4321');
      await waitFor('the ledger of the product scanned', async () => ledger().productId === (await host.invoke('inventory_products', { code: 'ART-4321' }))[0].id);
      await page.locator('#movEmpty:not(.d-none)').waitFor();
      assert.equal(await picked('#movProduct'), 'Artículo 04321 (ART-4321)');
      // Emptied: every product again.
      await page.fill('#movProduct', '');
      await page.keyboard.press('Enter');
      await waitFor('the ledger of every product', async () => ledger().productId === null);
      await page.locator('#movRows tr').first().waitFor();
      const answer = await host.invoke('inventory_movements', {});
      assert.deepEqual(Object.keys(answer), ['from', 'to', 'rows', 'product', 'cut']);
    } finally {
      await browser.close();
    }
  });
});
