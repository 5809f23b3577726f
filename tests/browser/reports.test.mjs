// The report screens against the real back end: the catalogue by group,
// every report of it for a month with sales, an empty period, the filters
// from the keyboard, print, the workbook through the save dialog read back
// by a program that did not write it, and the customers who owe read in parts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PERSON, closeBrowser, holdBack, openApp, psql, scaled, sent, settled, startBusiness, waitFor } from './support.mjs';

const OWNER = { name: 'Ana Pérez', email: 'ana@colmado.do', password: 'clave-segura-1' };
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;
const SIZES = [[1024, 680], [1366, 768]];

// A page in the shop's time zone, so the browser's today is the shop's.
const APP = { timezoneId: 'America/Santo_Domingo', viewport: { width: 1366, height: 768 }, print: 'count' };

async function goto(page, host, hash) {
  await page.goto(host.url + hash);
  await page.locator('#screenLoading.d-none').waitFor({ state: 'attached' });
}

async function shoot(page, name) {
  if (!SCREENSHOTS) return;
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(SCREENSHOTS, `${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1366, height: 768 });
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));
const toast = (page, text) => page.locator('#toasts .toast', { hasText: text }).waitFor();
const rowsOf = (page, selector) => page.$$eval(selector, (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim())));

// How the screen writes a cell, for comparing with the back end's own answer.
function shown(kind, v) {
  if (v == null || v === '') return '';
  const n = Number(v);
  if (kind === 'money') {
    const abs = Math.abs(Math.round(n));
    return (n < 0 ? '-' : '') + 'RD$ ' + String(Math.floor(abs / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, ',') + '.' + String(abs % 100).padStart(2, '0');
  }
  if (kind === 'qty') return String(n / 1000);
  if (kind === 'percent') return n.toFixed(1) + ' %';
  return String(v);
}

after(closeBrowser);

describe('the report screens', () => {
  let host;
  let dir;
  const month = (key) => host.invoke('report_run', { key, preset: 'month', from: null, to: null, allStores: false });

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'kv-reports-'));
    host = await startBusiness({ name: 'Colmado Ana', owner_name: OWNER.name, owner_email: OWNER.email, password: OWNER.password, rnc: null, phone: null, business_type: null });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, price, cost, tax_rate, tax_included, track_stock)
        VALUES (${org}, 'Café <b>Santo</b>', 'CAF-1', 118.00, 60.00, 18, true, true),
               (${org}, 'Arroz Selecto', 'ARR-1', 59.00, 30.00, 18, true, true);
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)
        SELECT ${org}, ${store}, id, 40 FROM pos.products;
      INSERT INTO pos.customers (organization_id, name) VALUES (${org}, 'María Gómez');`);
    const id = (sku) => Number(psql(host, `SELECT id FROM pos.products WHERE sku = '${sku}'`));
    const sell = (sku, units, amount, kind = 'CASH') => host.invoke('pos_checkout', {
      input: {
        lines: [{ product_id: id(sku), milli_qty: units * 1000, unit_price: null, is_loose: false }],
        payments: [{ kind, label: kind === 'CASH' ? 'Efectivo' : 'Tarjeta', amount }],
        customer_id: null, ncf_type: null, global_discount_percent: 0,
      },
    });
    await sell('CAF-1', 2, 23600);
    await sell('ARR-1', 3, 17700, 'CARD');
    await sell('CAF-1', 1, 11800);
  });
  after(async () => {
    await host?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('the catalogue groups the reports; each one opens for this month with its rows and totals', async () => {
    const { browser, page } = await openApp(host, APP);
    try {
      const catalogue = await host.invoke('report_catalogue');
      await goto(page, host, '#/reports');
      await page.locator('#repCatalogue .card').first().waitFor();
      const groups = [...new Set(catalogue.map((e) => e.group))];
      assert.deepEqual(await texts(page, '#repCatalogue .card-header'), groups);
      // An entry listed apart from its group (profit, after the tax report) joins its group's card.
      const grouped = groups.flatMap((g) => catalogue.filter((e) => e.group === g).map((e) => e.label));
      assert.deepEqual(await texts(page, '#repCatalogue a'), grouped);
      assert.ok(catalogue.findIndex((e) => e.key === 'profit') > catalogue.findIndex((e) => e.key === 'tax'));
      await shoot(page, 'reports');

      // Keyboard: the first entry opens with Enter.
      await page.locator('#repCatalogue a').first().focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction((k) => location.hash === '#/reports/' + k, catalogue[0].key);

      for (const entry of catalogue) {
        const rep = await month(entry.key);
        await goto(page, host, '#/reports/' + entry.key);
        await page.locator('#repTitle', { hasText: rep.title }).waitFor();
        assert.equal(await page.textContent('#pageTitle'), rep.title);
        assert.deepEqual(await texts(page, '#repHead th'), rep.columns.map((c) => c.label), entry.key);
        const expected = rep.rows.map((r) => rep.columns.map((c) => shown(c.kind, r[c.key])));
        assert.deepEqual(await rowsOf(page, '#repRows tr'), expected, entry.key);
        const foot = await rowsOf(page, '#repFoot tr');
        if (rep.totals == null) assert.deepEqual(foot, [], entry.key);
        else assert.deepEqual(foot, [rep.columns.map((c) => shown(c.kind, rep.totals[c.key]))], entry.key);
        assert.equal(await page.locator('#repEmpty').isVisible(), rep.rows.length === 0, entry.key);
      }
      // The month really holds the sales: 236.00 + 177.00 + 118.00.
      assert.equal((await month('sales')).totals.total, 53100);
    } finally {
      await browser.close();
    }
  });

  test('filters from the keyboard: a period at once, custom only on Enter; a later choice is never overwritten', async () => {
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await goto(page, host, '#/reports/sales-detail');
      await page.locator('#repFoot tr').waitFor();
      assert.deepEqual(sent(commands, 'report_run'), [{ key: 'sales-detail', preset: 'month', from: null, to: null, allStores: false, first: 60 }]);
      assert.equal(await page.textContent('#repFoot td:last-child'), 'RD$ 531.00');
      // A landscape report prints landscape.
      assert.match(await page.$eval('#repPageSize', (s) => s.textContent), /landscape/);
      await page.locator('#repPrint').click();
      assert.equal(await page.evaluate(() => window.__printed), 1);
      await shoot(page, 'report-sales-detail');

      // An answer held back for "year" arrives after the one for "today": today's stays.
      let release;
      const held = new Promise((ok) => { release = ok; });
      const yearDone = page.waitForResponse((r) => r.url().endsWith('/__invoke') && r.request().postDataJSON().args?.preset === 'year');
      await page.route('**/__invoke', async (route) => {
        const body = route.request().postDataJSON();
        if (body.cmd === 'report_run' && body.args.preset === 'year') {
          await held;
          await route.continue();
        } else {
          await route.continue();
        }
      });
      await page.locator('#repPreset').focus();
      await page.selectOption('#repPreset', 'year');
      await page.selectOption('#repPreset', 'today');
      const today = (await host.invoke('report_run', { key: 'sales-detail', preset: 'today' })).meta[0][1];
      await page.locator('#repMeta', { hasText: today }).waitFor();
      release();
      await yearDone;
      await settled(page, commands);
      assert.match(await page.textContent('#repMeta'), new RegExp(today));
      await page.unroute('**/__invoke');

      // Custom does not load; typed dates go with Enter; an empty period says so.
      const before = sent(commands, 'report_run').length;
      await page.selectOption('#repPreset', 'custom');
      await page.locator('#repFrom').focus();
      await page.keyboard.type('01012001', { delay: PERSON });
      await page.locator('#repTo').fill('2001-01-31');
      assert.equal(sent(commands, 'report_run').length, before);
      await page.locator('#repTo').press('Enter');
      await page.locator('#repEmpty:not(.d-none)').waitFor();
      assert.deepEqual(sent(commands, 'report_run').at(-1), { key: 'sales-detail', preset: 'custom', from: '2001-01-01', to: '2001-01-31', allStores: false, first: 60 });
      assert.equal(await page.textContent('#repEmpty'), 'Sin resultados');
      assert.equal(await page.locator('#repTable').isVisible(), false);
      assert.match(await page.textContent('#repMeta'), /01\/01\/2001 — 31\/01\/2001/);
      assert.equal(await page.textContent('#repFoot td:last-child'), 'RD$ 0.00');
      await shoot(page, 'report-empty');

      // Ticking every store loads at once.
      await page.locator('#repAll').focus();
      await page.keyboard.press('Space');
      await page.locator('#repMeta', { hasText: 'Todas las sucursales' }).waitFor();
      assert.equal(sent(commands, 'report_run').at(-1).allStores, true);
    } finally {
      await browser.close();
    }
  });

  test('the workbook goes where the save dialog says, busy meanwhile; a cancel sends nothing', async () => {
    const { browser, page, commands } = await openApp(host, APP);
    try {
      await goto(page, host, '#/reports/products');
      await page.locator('#repFoot tr').waitFor();
      await page.locator('#repExcel').click();
      await page.waitForFunction(() => (window.__kvSaveAsked || []).length === 1);
      const asked = await page.evaluate(() => window.__kvSaveAsked[0]);
      const today = await page.evaluate(() => KV.today());
      assert.deepEqual(asked, { defaultPath: `products-${today}.xlsx`, filters: [{ name: 'Excel', extensions: ['xlsx'] }] });
      await page.waitForFunction(() => !document.querySelector('#repExcel').disabled);
      assert.deepEqual(sent(commands, 'report_excel'), []);
      assert.equal(await page.locator('#toasts .toast').count(), 0);

      const file = join(dir, 'productos.xlsx');
      await page.evaluate((p) => { window.__kvSavePath = p; }, file);
      let release;
      const held = new Promise((ok) => { release = ok; });
      await page.route('**/__invoke', async (route) => {
        if (route.request().postDataJSON().cmd === 'report_excel') await held;
        await route.continue();
      });
      await page.locator('#repExcel').click();
      await page.locator('#repExcel:disabled').waitFor();
      release();
      await toast(page, 'Excel guardado.');
      assert.equal(await page.locator('#repExcel').isDisabled(), false);
      assert.deepEqual(sent(commands, 'report_excel'), [{ key: 'products', preset: 'month', from: null, to: null, allStores: false, path: file }]);

      const rep = await month('products');
      const read = JSON.parse(execFileSync('/usr/bin/python3', ['-c', `
import json, sys
from openpyxl import load_workbook
sheet = load_workbook(sys.argv[1]).worksheets[0]
print(json.dumps({"name": sheet.title, "rows": [[c.value for c in r] for r in sheet.iter_rows()]}))`, file], { encoding: 'utf8' }));
      assert.equal(read.name, rep.title);
      assert.deepEqual(read.rows[0], rep.columns.map((c) => c.label));
      const figure = (c, v) => (v == null ? null : c.kind === 'money' ? v / 100 : c.kind === 'qty' ? v / 1000 : v);
      assert.deepEqual(read.rows.slice(1), [...rep.rows, rep.totals].map((r) => rep.columns.map((c) => figure(c, r[c.key]))));

      // A refused path is said in the user's words; nothing is written.
      await page.evaluate(() => { window.__kvSavePath = 'productos.xlsx'; });
      await page.locator('#repExcel').click();
      await toast(page, 'Elige un archivo con ruta completa que termine en .xlsx.');
      assert.equal(existsSync('productos.xlsx'), false);
    } finally {
      await browser.close();
    }
  });

  test('the customers who owe show their first rows, the whole total after them, then every one to print', async () => {
    // More customers owe than a first screen holds, each since a day before
    // this month, some since the same instant.
    psql(host, `
      INSERT INTO pos.customers (organization_id, name)
        SELECT (SELECT id FROM core.organizations LIMIT 1), 'Deudor ' || lpad(g::text, 2, '0') FROM generate_series(1, 75) g;
      INSERT INTO pos.sales (organization_id, store_id, number, user_id, customer_id, total, due_total, sold_at)
        SELECT c.organization_id, (SELECT id FROM core.stores LIMIT 1), 9000 + n, (SELECT id FROM core.users LIMIT 1),
               c.id, 100 + n, 100 + n, date_trunc('month', now()) - (n % 40 + 1) * interval '1 day'
          FROM (SELECT id, organization_id, row_number() OVER (ORDER BY id) AS n FROM pos.customers
                 WHERE name LIKE 'Deudor %') c;`);
    const whole = await month('receivables');
    assert.ok(whole.rows.length > 60, `${whole.rows.length} customers owe`);
    const cellsOf = (r) => whole.columns.map((c) => shown(c.kind, r[c.key]));
    const { browser, page, commands } = await openApp(host, APP);
    try {
      // The rest of the list is held back: the first rows and the total show without it.
      const release = await holdBack(page, ({ cmd, args }) => cmd === 'report_run' && args.afterAt != null);
      await goto(page, host, '#/reports/receivables');
      await page.locator('#repRows tr').first().waitFor();
      assert.deepEqual((await rowsOf(page, '#repRows tr'))[0], cellsOf(whole.rows[0]));
      await page.locator('#repFoot tr').waitFor();
      assert.deepEqual(await rowsOf(page, '#repFoot tr'), [cellsOf(whole.totals)]);
      assert.ok(await page.locator('#repPrint').isDisabled(), 'printing waits for the whole list');
      release();
      await page.locator('#repPrint:not([disabled])').waitFor({ timeout: scaled(60_000) });
      await page.unroute('**/__invoke');
      // The rest came after the first screen's last customer, by their oldest open sale and id.
      const asked = sent(commands, 'report_run');
      const last = whole.rows[59];
      assert.deepEqual(asked.filter((a) => a.afterAt != null).map((a) => [a.afterAt, a.afterId]), [[last.oldest_at, last.id]]);
      assert.ok(asked.some((a) => a.first === 0 && a.afterAt == null), 'the total asked alone');
      // The printed sheet holds every customer as the whole answer lists them.
      await page.emulateMedia({ media: 'print' });
      await waitFor('every customer on the printed sheet',
        async () => (await page.locator('#repRows tr').count()) === whole.rows.length);
      assert.deepEqual(await rowsOf(page, '#repRows tr'), whole.rows.map(cellsOf));
    } finally {
      await browser.close();
    }
  });
});
