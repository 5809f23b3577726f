// The settings screen against the real back end: the business form reaching
// the point of sale and the receipt, stores and payment methods, the data tab
// with its backups, the activity log's pages, and the way home from a server
// that does not answer.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { claimPort, closeBrowser, openApp, psql, sent, setUpBusiness, startTesthost } from './support.mjs';

const OWNER = { name: 'Ana Pérez', email: 'ana@colmado.do', password: 'clave-segura-1' };
const RICE = '7460000000011';
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;
const SIZES = [[1024, 680], [1366, 768]];

const APP = { viewport: { width: 1024, height: 680 }, print: 'text' };

// Each size a shop's screen may have, one picture each.
async function shoot(page, name) {
  if (!SCREENSHOTS) return;
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(SCREENSHOTS, `settings-${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1024, height: 680 });
}

async function openTab(page, host, tab) {
  await page.goto(host.url + '#/settings' + (tab ? '?tab=' + tab : ''));
  await page.locator(`[data-tab="${tab || 'business'}"].active`).waitFor();
}

const toast = (page, text) => page.locator('#toasts .toast', { hasText: text }).first().waitFor();
after(closeBrowser);

describe('settings', () => {
  let host;

  before(async () => {
    host = await startTesthost();
    const { browser, page } = await openApp(host, APP);
    try {
      await setUpBusiness(page, host, { name: 'Colmado Doña Ana', owner: OWNER });
    } finally {
      await browser.close();
    }
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock)
        VALUES (${org}, 'Arroz Selecto 5 lb', 'ARZ-5', '${RICE}', 265.00, 200.00, 18, true, false);
      INSERT INTO pos.ncf_sequences (organization_id, store_id, ncf_type, range_start, range_end, next_number, expires_at)
        VALUES (${org}, NULL, 'B02', 1, 100, 1, '2027-12-31');`);
  });
  after(async () => { await host?.stop(); });

  test('the business form reaches the point of sale and the receipt', async () => {
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await page.goto(host.url + '#/pos');
      await page.locator('#posGrid .pos-tile').first().waitFor();
      assert.equal(await page.locator('#cartNcfWrap').isVisible(), false, 'no NCF before the switch');

      await openTab(page, host, 'business');
      await page.waitForFunction(() => document.querySelector('#bizName').value === 'Colmado Doña Ana');
      assert.equal(await page.inputValue('#bizTaxName'), 'ITBIS');
      assert.equal(await page.inputValue('#bizTaxRate'), '18.00');
      assert.equal(await page.isChecked('#bizTaxIncluded'), true);
      assert.equal(await page.isChecked('#bizFiscal'), false);
      await shoot(page, 'business');

      // Keyboard first: the fields are typed into and Enter saves.
      await page.focus('#bizTaxName');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('IVA');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('16');
      await page.keyboard.press('Tab');  // tax included
      await page.keyboard.press('Tab');  // fiscal switch
      await page.keyboard.press('Space');
      await page.fill('#bizFooter', 'Vuelva <b>pronto</b>');
      await page.press('#bizFooter', 'Enter');
      await toast(page, 'Configuración guardada.');
      const input = sent(commands, 'settings_save')[0].input;
      assert.deepEqual([input.tax_name, input.tax_rate, input.fiscal_enabled, input.receipt_footer], ['IVA', 16, true, 'Vuelva <b>pronto</b>']);
      assert.equal(await page.evaluate(() => KV.setting('receipt_footer')), 'Vuelva <b>pronto</b>');

      // Emptied, the rate goes as 18.
      await page.fill('#bizTaxRate', '');
      await page.click('#bizSave');
      await page.waitForFunction(() => !document.querySelector('#bizSave').disabled);
      assert.equal(sent(commands, 'settings_save').at(-1).input.tax_rate, 18);
      await page.fill('#bizTaxRate', '16');
      await page.click('#bizSave');
      await page.waitForFunction(() => KV.setting('tax_rate') === 16);

      await page.goto(host.url + '#/pos');
      await page.locator('#cartNcfWrap').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#sumTaxLabel').textContent(), 'IVA');
      await page.fill('#posSearch', RICE);
      await page.press('#posSearch', 'Enter');
      await page.locator('.cart-line').waitFor();
      await page.keyboard.press('F2');
      await page.locator('#payModal.show').waitFor();
      await page.click('#payComplete');
      await page.locator('#doneModal.show').waitFor();
      await page.emulateMedia({ media: 'print' });
      await page.click('#donePrint');
      await page.waitForFunction(() => window.__printed.length === 1);
      const printed = await page.evaluate(() => window.__printed[0]);
      assert.match(printed, /Vuelva <b>pronto<\/b>/);
      assert.match(printed, /IVA/);
    } finally {
      await browser.close();
    }
  });

  test('stores and payment methods are added and edited from their forms', async () => {
    const { browser, page } = await openApp(host, APP);
    try {
      await openTab(page, host, 'stores');
      await page.locator('#storeRows tr').first().waitFor();
      assert.equal(await page.locator('#storeFormTitle').textContent(), 'Nueva sucursal');
      await page.fill('#storeName', 'Sucursal <i>Sur</i>');
      await page.keyboard.press('Tab');
      await page.keyboard.type('sur');
      await page.press('#storeCode', 'Enter');
      await toast(page, 'Sucursal guardada.');
      await page.locator('#storeRows tr', { hasText: 'Sucursal <i>Sur</i>' }).waitFor();
      assert.equal(await page.locator('#storeRows tr').count(), 2);
      // The default store cannot be switched off.
      await page.locator('#storeRows tr').first().locator('button').click();
      assert.equal(await page.isVisible('#storeCancel'), true);
      await page.uncheck('#storeActive');
      await page.click('#storeSave');
      await toast(page, 'La sucursal principal no se puede desactivar.');
      await page.click('#storeCancel');
      assert.equal(await page.locator('#storeFormTitle').textContent(), 'Nueva sucursal');
      await shoot(page, 'stores');

      await page.click('[data-tab="payments"]');
      await page.locator('#pmRows tr').first().waitFor();
      await page.fill('#pmName', 'Tarjeta de Crédito');
      await page.selectOption('#pmKind', 'CARD');
      await page.check('#pmReference');
      await page.press('#pmName', 'Enter');
      await toast(page, 'Método guardado.');
      const row = page.locator('#pmRows tr', { hasText: 'Tarjeta de Crédito' });
      await row.waitFor();
      assert.equal(await row.locator('.bi-check-lg').count(), 1);
      await row.locator('button').click();
      await page.uncheck('#pmActive');
      await page.click('#pmSave');
      await toast(page, 'Método guardado.');
      await page.waitForFunction(() => [...document.querySelectorAll('#pmRows tr')].some((tr) => tr.textContent.includes('Tarjeta de Crédito') && tr.style.opacity === '0.5'));
      const methods = await host.invoke('payment_methods_list');
      const card = methods.find((m) => m.name === 'Tarjeta de Crédito');
      assert.deepEqual([card.key, card.requires_reference, card.is_active], ['tarjeta-de-credito', true, false]);
      await shoot(page, 'payments');
    } finally {
      await browser.close();
    }
  });

  // The screen keeps no list of kinds: an answer changed on its way to the
  // page changes what the screen offers and how it names a method's kind.
  test('the payment kinds offered are the back end\'s', async () => {
    const real = await host.invoke('payment_kinds');
    assert.deepEqual(real.kinds.map((k) => k.kind), ['CASH', 'CARD', 'TRANSFER', 'CREDIT', 'OTHER']);
    const { browser, page } = await openApp(host, APP);
    try {
      const shown = async () => page.$$eval('#pmKind option', (os) => os.map((o) => [o.value, o.textContent]));
      await openTab(page, host, 'payments');
      await page.locator('#pmRows tr').first().waitFor();
      assert.deepEqual(await shown(), [['CASH', 'Efectivo'], ['CARD', 'Tarjeta'], ['TRANSFER', 'Transferencia'],
        ['CREDIT', 'Crédito'], ['OTHER', 'Otro']]);

      await page.route('**/__invoke', async (route) => {
        if (route.request().postDataJSON().cmd !== 'payment_kinds') return route.continue();
        const kinds = [{ kind: 'CARD', label: 'sales.transfer' }, { kind: 'CASH', label: 'sales.card' }];
        return route.fulfill({ json: { ok: true, value: { kinds, shortfall_allowed: 0 } } });
      });
      await page.reload();
      await page.locator('[data-tab="payments"].active').waitFor();
      await page.locator('#pmRows tr').first().waitFor();
      assert.deepEqual(await shown(), [['CARD', 'Transferencia'], ['CASH', 'Tarjeta']]);
      const kindOf = (name) => page.locator('#pmRows tr')
        .filter({ has: page.locator('td.fw-semibold', { hasText: new RegExp(`^${name}$`) }) }).locator('td').nth(1).textContent();
      assert.equal(await kindOf('Efectivo'), 'Tarjeta');
      assert.equal(await kindOf('Crédito'), 'CREDIT');
    } finally {
      await browser.close();
    }
  });

  test('the data tab shows the database, backs up and tests a connection', async () => {
    const out = mkdtempSync(join(tmpdir(), 'kv-chosen-'));
    const chosen = join(out, 'copia.backup');
    const { browser, page, commands } = await openApp(host, { ...APP, savePath: chosen });
    try {
      await openTab(page, host, 'data');
      await page.locator('#dataInfo dd').first().waitFor();
      const terms = await page.locator('#dataInfo dd').allTextContents();
      assert.equal(terms[0], 'Base de datos integrada');
      assert.match(terms[1], /PostgreSQL/);
      assert.match(terms[2], /^127\.0\.0\.1:\d+ \/ kestrova$/);
      assert.equal(terms[4], host.dataDir);
      assert.equal(await page.locator('#backupLast').textContent(), 'Aún no hay respaldos.');
      assert.equal(await page.isVisible('#modeServerFields'), false);

      await page.click('#backupNow');
      await toast(page, 'Respaldo guardado en');
      await page.waitForFunction(() => !document.querySelector('#backupNow').disabled);
      await page.locator('#backupLast', { hasText: /^Último respaldo: kestrova-\d{8}-\d{6}\.backup$/ }).waitFor();
      assert.deepEqual(sent(commands, 'backup_now')[0], { path: null });

      await page.click('#backupTo');
      await toast(page, chosen);
      await page.waitForFunction(() => !document.querySelector('#backupNow').disabled);
      assert.ok(statSync(chosen).size > 0);
      const dialog = await page.evaluate(() => window.__saveDialogs[0]);
      assert.match(dialog.defaultPath, /^kestrova-\d{4}-\d{2}-\d{2}\.backup$/);
      assert.deepEqual(dialog.filters, [{ name: 'Respaldo PostgreSQL', extensions: ['backup'] }]);

      // The server fields, and a connection test against a port nobody listens on.
      await page.click('label[for="modeServer"]');
      await page.locator('#modeServerFields').waitFor({ state: 'visible' });
      await page.fill('#modeHost', '127.0.0.1');
      await page.fill('#modePort', String(await claimPort()));
      await page.fill('#modeAdminUser', '');
      await page.click('#modeTest');
      await page.locator('#modeTestOut.text-danger', { hasText: 'No se pudo conectar: ' }).waitFor();
      const probe = sent(commands, 'data_test_connection')[0].input;
      assert.deepEqual([probe.database, probe.user, probe.admin_user, probe.admin_password], ['kestrova', 'kvpos_app', null, null]);
      await shoot(page, 'data');

      // Declining the restart sends nothing.
      await page.click('#modeSave');
      // Shown in full (the dialog holds the focus) before Escape answers it.
      await page.waitForFunction(() => document.querySelector('#confirmModal').contains(document.activeElement));
      await page.keyboard.press('Escape');
      await page.locator('#confirmModal').waitFor({ state: 'hidden' });
      assert.equal(sent(commands, 'data_save_mode').length, 0);
      // Confirmed with an unreachable server: refused, nothing saved.
      await page.click('#modeSave');
      await page.locator('#confirmModal.show').waitFor();
      await page.click('#confirmOk');
      await toast(page, 'No se pudo conectar: ');
      assert.equal(sent(commands, 'app_restart').length, 0);
      assert.equal(JSON.parse(readFileSync(join(host.dataDir, 'config.json'), 'utf8')).mode, 'embedded');
    } finally {
      await browser.close();
      rmSync(out, { recursive: true, force: true });
    }
  });

  test('the activity log pages through the events, 40 at a time', async () => {
    psql(host, `INSERT INTO audit.events (organization_id, verb, entity_type, entity_id, after)
      SELECT (SELECT id FROM core.organizations LIMIT 1), 'test.event', 'prueba', g::text,
             jsonb_build_object('texto', repeat('x', 200), 'n', g) FROM generate_series(1, 90) g`);
    const { browser, page } = await openApp(host, APP);
    try {
      await openTab(page, host, 'audit');
      await page.locator('#auditRows tr').nth(39).waitFor();
      assert.equal(await page.locator('#auditRows tr').count(), 40);
      assert.equal(await page.isVisible('#auditPager'), true);
      const first = await page.locator('#auditRows tr').first().innerText();
      assert.match(first, /—/, 'an event without an actor');
      assert.ok((await page.locator('#auditRows tr td:nth-child(4)').first().textContent()).length <= 120);
      await shoot(page, 'audit');
      const pageOne = await page.locator('#auditRows tr td:nth-child(3)').allTextContents();
      await page.locator('#auditPages button', { hasText: '2' }).click();
      await page.locator('#auditPages .active button', { hasText: '2' }).waitFor();
      const pageTwo = await page.locator('#auditRows tr td:nth-child(3)').allTextContents();
      assert.equal(pageOne.filter((v) => pageTwo.includes(v)).length, 0, 'no event on both pages');
    } finally {
      await browser.close();
    }
  });

  test('what the business has not stored is shown as the back end reads it', async () => {
    psql(host, `UPDATE core.organizations SET settings = '{}'`);
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await openTab(page, host, 'business');
      await page.waitForFunction(() => document.querySelector('#bizName').value === 'Colmado Doña Ana');
      assert.equal(sent(commands, 'settings_defaults').length, 1);
      assert.deepEqual(
        await Promise.all(['#bizTaxName', '#bizTaxRate', '#bizFooter', '#bizReceiptSize', '#bizCurrency'].map((id) => page.inputValue(id))),
        ['ITBIS', '18.00', '', '80mm', 'DOP']);
      assert.deepEqual(
        await Promise.all(['#bizTaxIncluded', '#bizFiscal', '#bizLowStock', '#bizNegative'].map((id) => page.isChecked(id))),
        [true, false, true, true]);
    } finally {
      await browser.close();
    }
  });
});

describe('a server that does not answer', () => {
  let host;
  before(async () => {
    const port = await claimPort();
    host = await startTesthost({
      folder: 'datos',
      config: {
        mode: 'server',
        db: { host: '127.0.0.1', port, database: 'kestrova', user: 'kvpos_app', password: 'x', admin_user: 'kvpos', admin_password: 'y' },
        cloud_url: 'https://app.kestrova.com',
        locale: 'es',
        embedded_db: { host: '127.0.0.1', port: 5499, database: 'kestrova', user: 'kvpos_app', password: 'local', admin_user: 'kvpos', admin_password: 'local-admin' },
      },
    });
  });
  after(async () => { await host?.stop(); });

  test('the failure screen offers the way back to the built-in database', async () => {
    const { browser, page } = await openApp(host, APP);
    try {
      await page.goto(host.url);
      await page.locator('#failedEmbedded').waitFor({ state: 'visible' });
      await shoot(page, 'failed');
      const stored = readFileSync(join(host.dataDir, 'config.json'), 'utf8');
      // It asks first, in words that say this till's sales stay here; a "no" changes nothing.
      const asked = page.locator('#confirmModal.show');
      await page.click('#failedEmbedded');
      await asked.waitFor();
      assert.equal(await page.locator('#confirmText').textContent(),
        'Este equipo dejará de usar el servidor del negocio y volverá a su base de datos integrada. Las ventas que se hagan aquí desde ahora quedarán solo en este equipo: no llegarán al servidor del negocio. ¿Volver a la base de datos integrada?');
      await shoot(page, 'failed-use-embedded');
      await page.click('#confirmModal [data-bs-dismiss="modal"]');
      await asked.waitFor({ state: 'detached' });
      assert.equal(readFileSync(join(host.dataDir, 'config.json'), 'utf8'), stored);
      // The page reloads once the configuration is saved.
      await page.click('#failedEmbedded');
      await asked.waitFor();
      await Promise.all([page.waitForEvent('load'), page.click('#confirmOk')]);
      const config = JSON.parse(readFileSync(join(host.dataDir, 'config.json'), 'utf8'));
      assert.equal(config.mode, 'embedded');
      assert.equal(config.db.password, 'local');
      assert.equal(config.db.admin_password, 'local-admin');
    } finally {
      await browser.close();
    }
  });
});
