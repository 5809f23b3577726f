// A shop of 10,000 products with a year of history (the project's shop
// generator): the stock ledger of its busiest month, the stock search typed
// while the list is loading, the month's profit report, its 607 and the
// customers who owe, each showing its first rows with only the rows in view
// drawn, and figures that agree with the sums of the stored rows.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  closeBrowser, holdBack, openApp, psql, scaled, seedHistory, sent, shoot, startBusiness, waitFor, LARGE, SMALL,
} from './support.mjs';
import { instrument, yearOfSales } from './screens.mjs';

const PRODUCTS = 10_000;
// A year of sales to today, as the benchmarks make it, and a customer for every five products.
const HISTORY = { products: PRODUCTS, customers: PRODUCTS / 5, days: 365, sales: yearOfSales(PRODUCTS) };
const OWNER = { name: 'Marta Grande', email: 'marta@almacen.do', password: 'clave-segura-1' };
// The page draws a screen's worth of rows around the view, never a long list whole.
const DRAWN_AT_MOST = 500;

after(closeBrowser);

const money = (cents) => (cents < 0 ? '-' : '') + 'RD$ ' +
  (Math.abs(cents) / 100).toLocaleString('en', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const dayMonthYear = (text) => text.split('-').reverse().join('/');
const drawnRows = (page, body) => page.locator(`#${body} tr`).count();
const cellsOf = (locator) => locator.evaluate((tr) => [...tr.cells].map((td) => td.textContent.trim()));

// Scrolls the page to its end until the list's last row is drawn, in view,
// and its cells pass `check` (the list measures rows as they come, so the
// end may move).
async function scrollToLast(page, body, what, check) {
  await waitFor(`${what} last, in view`, async () => {
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    const row = page.locator(`#${body} tr`).last();
    if (await row.count() === 0) return false;
    const { cells, inView } = await row.evaluate((r) => {
      const box = r.getBoundingClientRect();
      const cells = [...r.cells].map((td) => td.textContent.trim());
      return { cells, inView: box.top >= 0 && box.bottom <= window.innerHeight };
    });
    return inView && check(cells);
  });
}

// Clicks `button` and waits for the first row of `body`'s new answer, the
// period's first day shown in `period`: prints the time to that row painted
// and the longest task meanwhile (the figures are the benchmark's business;
// they show here what the page does with the answer).
async function filterAndTime(page, { button, body, period, from, what }) {
  await instrument(page);
  const start = await page.evaluate(() => performance.now());
  await page.click(button);
  await page.locator(period, { hasText: dayMonthYear(from) }).waitFor();
  await page.locator(`#${body} tr`).first().waitFor();
  const [first, longest] = await page.evaluate((s) => new Promise((ok) => requestAnimationFrame(() => setTimeout(() => {
    const since = window.__kvLong.filter(([t, d]) => t + d >= s);
    ok([performance.now() - s, since.reduce((m, [, d]) => Math.max(m, d), 0)]);
  }))), start);
  process.stderr.write(`# ${what}: first rows ${first.toFixed(0)} ms after the click, `
    + `longest task ${longest.toFixed(0)} ms\n`);
}

// A report screen for the custom period of `month`, once its first rows are in.
async function openReport(page, key, month) {
  await page.evaluate((k) => { location.hash = `#/reports/${k}`; }, key);
  await page.locator('#repPreset').waitFor();
  await page.selectOption('#repPreset', 'custom');
  await page.fill('#repFilters [name="from"]', month.from);
  await page.fill('#repFilters [name="to"]', month.to);
  await filterAndTime(page, { button: '#repFilter', body: 'repRows', period: '#repMeta', from: month.from, what: key });
}

describe(`a shop of ${PRODUCTS.toLocaleString('en')} products with a year of history`, () => {
  let host;
  // The busiest month of the history, first and last day ("YYYY-MM-DD").
  let month;
  // Completed sales of that month, of every store or of the signed-in one.
  let org;
  let store;

  before(async () => {
    host = await startBusiness({ name: 'Almacén Grande', owner_name: OWNER.name, owner_email: OWNER.email,
      password: OWNER.password, rnc: null, phone: null, business_type: 'supermercado', locale: 'es' });
    const started = Date.now();
    seedHistory(host, HISTORY);
    process.stderr.write(`# the shop made in ${Date.now() - started} ms\n`);
    org = Number(psql(host, 'SELECT id FROM core.organizations ORDER BY id LIMIT 1'));
    store = Number(psql(host, 'SELECT id FROM core.stores ORDER BY id LIMIT 1'));
    const [from, to] = psql(host, `
      SELECT to_char(d, 'YYYY-MM-DD') || ' ' || to_char((d + interval '1 month - 1 day')::date, 'YYYY-MM-DD')
        FROM (SELECT date_trunc('month', sold_at AT TIME ZONE 'America/Santo_Domingo')::date AS d
                FROM pos.sales WHERE organization_id = ${org} AND status = 'COMPLETED'
               GROUP BY 1 ORDER BY count(*) DESC, 1 DESC LIMIT 1) m`).split(' ');
    month = { from, to };
  });
  after(async () => { await host?.stop(); });

  // The month's sales as the reports read them: completed, by business day.
  const inMonth = (alias = 's') => `${alias}.organization_id = ${org} AND ${alias}.status = 'COMPLETED'
    AND (${alias}.sold_at AT TIME ZONE 'America/Santo_Domingo')::date BETWEEN '${month.from}' AND '${month.to}'`;

  test("the month's stock ledger draws the movements in view, newest first, down to its oldest", async () => {
    const local = "(m.created_at AT TIME ZONE 'America/Santo_Domingo')";
    const count = Number(psql(host, `SELECT count(*) FROM inv.movements m WHERE m.store_id = ${store}
      AND ${local}::date BETWEEN '${month.from}' AND '${month.to}'`));
    assert.ok(count > DRAWN_AT_MOST, `the month holds ${count} movements`);
    // The ledger lists the newest 2000 of the period; their times as the screen writes them.
    const listed = Math.min(count, 2000);
    const [newest, oldest] = psql(host, `SELECT string_agg(to_char(t, 'DD/MM/YYYY HH24:MI'), '|' ORDER BY n) FROM (
      SELECT ${local} AS t, row_number() OVER (ORDER BY m.created_at DESC, m.id DESC) AS n FROM inv.movements m
       WHERE m.store_id = ${store} AND ${local}::date BETWEEN '${month.from}' AND '${month.to}') r
      WHERE n IN (1, ${listed})`).split('|');
    const { browser, page } = await openApp(host, { viewport: SMALL, path: '/inventory/movements' });
    try {
      await page.locator('#movRows tr, #movEmpty:not(.d-none)').first().waitFor();
      await page.selectOption('#movPreset', 'custom');
      await page.fill('#movFrom', month.from);
      await page.fill('#movTo', month.to);
      // The rest of the ledger is held back: its newest movements show without it.
      const release = await holdBack(page, ({ cmd, args }) => cmd === 'inventory_movements' && args.afterId != null);
      await filterAndTime(page,
        { button: '#movFilterBtn', body: 'movRows', period: '#movPeriod', from: month.from, what: 'ledger' });
      assert.ok(await drawnRows(page, 'movRows') < DRAWN_AT_MOST, 'only the movements around the view are in the page');
      assert.equal((await cellsOf(page.locator('#movRows tr').first()))[0], newest);
      assert.equal(await page.locator('#movCut').isVisible(), count > listed, 'a cut list says so');
      if (count > listed) assert.match(await page.locator('#movCut').textContent(), new RegExp(` ${listed} `));
      assert.ok(await page.locator('#movPrint').isDisabled(), 'printing waits for the whole list');
      release();
      await page.locator('#movPrint:not([disabled])').waitFor({ timeout: scaled(60_000) });
      await page.unroute('**/__invoke');
      await shoot(page, 'history-movements-1024');
      await scrollToLast(page, 'movRows', `the movement of ${oldest}`, (cells) => cells[0] === oldest);
    } finally {
      await browser.close();
    }
  });

  test('the stock search typed while the list is loading finds a product past the first rows', async () => {
    const [first, beyond] = psql(host, `SELECT string_agg(name, '|' ORDER BY n) FROM (
      SELECT name, row_number() OVER (ORDER BY name, id) AS n FROM pos.products
       WHERE organization_id = ${org} AND is_active AND track_stock) t WHERE n IN (1, 5000)`).split('|');
    const { browser, page, commands } = await openApp(host, { viewport: SMALL, path: '/dashboard' });
    try {
      await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
      // The parts of the list after its first screen are held back.
      const release = await holdBack(page, ({ cmd, args }) => cmd === 'inventory_list' && args.afterName != null);
      await page.evaluate(() => { location.hash = '#/inventory'; });
      await page.locator('#invRows tr', { hasText: first }).first().waitFor();
      await page.locator('#invLoading:not(.d-none)').waitFor();
      await page.locator('#invQ').pressSequentially(beyond, { delay: 40 });
      await page.locator('#invRows tr', { hasText: beyond }).first().waitFor();
      assert.equal(await page.locator('#invEmpty:not(.d-none)').count(), 0);
      assert.ok(sent(commands, 'inventory_list').some((a) => a.q === beyond), 'the search asked the back end');

      // Once the whole list is in, the search picks from it without asking.
      release();
      await page.locator('#invLoading.d-none').waitFor({ state: 'attached', timeout: scaled(60_000) });
      await page.unroute('**/__invoke');
      const asked = sent(commands, 'inventory_list').length;
      await page.fill('#invQ', first);
      await page.locator('#invRows tr', { hasText: first }).first().waitFor();
      assert.equal(sent(commands, 'inventory_list').length, asked, 'no new answer is waited for once the list is in');
    } finally {
      await browser.close();
    }
  });

  test("the month's profit report agrees with the sums of its sale lines", async () => {
    // The report lists the 500 products of most revenue, its totals add up those.
    const [products, revenue, top] = psql(host, `
      WITH p AS (SELECT SUM(si.line_total) AS revenue FROM pos.sale_items si JOIN pos.sales s ON s.id = si.sale_id
                  WHERE ${inMonth()} AND s.store_id = ${store} GROUP BY si.product_id, si.name, si.sku),
           listed AS (SELECT revenue FROM p ORDER BY revenue DESC LIMIT 500)
      SELECT (SELECT count(*) FROM p) || '|' || (SELECT round(SUM(revenue) * 100) FROM listed) || '|' ||
             (SELECT round(max(revenue) * 100) FROM p)`).split('|').map(Number);
    assert.ok(products > 0, 'the month has sales');
    const { browser, page } = await openApp(host, { viewport: LARGE, path: '/dashboard' });
    try {
      await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
      await openReport(page, 'profit', month);
      const head = await page.$$eval('#repHead th', (ths) => ths.map((th) => th.textContent.trim()));
      const revenueAt = head.indexOf('Ingresos');
      assert.ok(revenueAt > 0, `a revenue column among ${head}`);
      assert.equal((await cellsOf(page.locator('#repRows tr').first()))[revenueAt], money(top));
      assert.equal((await cellsOf(page.locator('#repFoot tr')))[revenueAt], money(revenue));
      assert.ok(await drawnRows(page, 'repRows') <= Math.min(products, DRAWN_AT_MOST));
      await shoot(page, 'history-profit-1366');
    } finally {
      await browser.close();
    }
  });

  test("the month's 607 shows its first rows, the whole month's totals before the rest, then every sale", async () => {
    const [count, base, itbis, total, last] = psql(host, `
      SELECT count(*) || '|' || round(SUM(s.subtotal) * 100) || '|' || round(SUM(s.tax_total) * 100) || '|' ||
             round(SUM(s.total) * 100) || '|' || (array_agg(s.ncf ORDER BY s.sold_at DESC, s.id DESC))[1]
        FROM pos.sales s WHERE ${inMonth()} AND s.ncf IS NOT NULL`).split('|');
    assert.ok(Number(count) > DRAWN_AT_MOST, `the month declares ${count} sales`);
    const { browser, page } = await openApp(host, { viewport: LARGE, path: '/dashboard' });
    try {
      await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
      // The rest of the list is held back: the first rows and the totals show without it.
      const release = await holdBack(page, ({ cmd, args }) => cmd === 'report_run' && args.afterId != null);
      await openReport(page, 'fiscal-607', month);
      const foot = await cellsOf(page.locator('#repFoot tr'));
      assert.deepEqual(foot.slice(4), [money(Number(base)), money(Number(itbis)), money(Number(total))]);
      assert.ok(await page.locator('#repPrint').isDisabled(), 'printing waits for the whole list');
      release();
      await page.locator('#repPrint:not([disabled])').waitFor({ timeout: scaled(60_000) });
      await page.unroute('**/__invoke');
      assert.ok(await drawnRows(page, 'repRows') < DRAWN_AT_MOST, 'only the rows around the view are in the page');
      await shoot(page, 'history-607-1366');
      await scrollToLast(page, 'repRows', `the sale ${last}`, (cells) => cells[2] === last);
    } finally {
      await browser.close();
    }
  });

  test("the year's 607 is printed whole, in a few large parts: every declared sale of the year, as SQL reads it", async () => {
    const local = "(s.sold_at AT TIME ZONE 'America/Santo_Domingo')";
    const today = "(now() AT TIME ZONE 'America/Santo_Domingo')::date";
    const yearStart = psql(host, `SELECT to_char(date_trunc('year', ${today}), 'DD/MM/YYYY')`);
    const declared = psql(host, `
      SELECT string_agg(concat_ws('|', COALESCE(c.doc_number, ''),
               CASE c.doc_type WHEN 'RNC' THEN '1' WHEN 'CEDULA' THEN '2' ELSE '3' END, s.ncf,
               to_char(${local}::date, 'DD/MM/YYYY'), round(s.subtotal * 100), round(s.tax_total * 100),
               round(s.total * 100)), E'\n' ORDER BY s.sold_at, s.id)
        FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id
       WHERE s.organization_id = ${org} AND s.status = 'COMPLETED' AND s.ncf IS NOT NULL
         AND ${local}::date BETWEEN date_trunc('year', ${today})::date AND ${today}`).split('\n')
      .map((line) => line.split('|'));
    assert.ok(declared.length > 5 * DRAWN_AT_MOST, `the year declares ${declared.length} sales`);
    const rows = declared.map((r) => r.map((cell, i) => (i >= 4 ? money(Number(cell)) : cell)));
    const sums = [4, 5, 6].map((i) => money(declared.reduce((sum, r) => sum + Number(r[i]), 0)));
    const { browser, page, commands } = await openApp(host, { viewport: LARGE, path: '/reports/fiscal-607' });
    try {
      await page.locator('#repRows tr, #repEmpty:not(.d-none)').first().waitFor();
      await page.selectOption('#repPreset', 'year');
      await page.locator('#repMeta', { hasText: yearStart }).waitFor();
      // What the print receives: the sheet as the page lays it out for printing.
      await page.evaluate(() => {
        window.print = () => {
          window.dispatchEvent(new Event('beforeprint'));
          const cells = (tr) => [...tr.cells].map((td) => td.textContent.trim());
          window.__sheet = { rows: [...document.querySelectorAll('#repRows tr')].map(cells),
            foot: cells(document.querySelector('#repFoot tr')) };
          window.dispatchEvent(new Event('afterprint'));
        };
      });
      await page.locator('#repPrint:not([disabled])').waitFor({ timeout: scaled(120_000) });
      await page.click('#repPrint');
      const sheet = await page.evaluate(() => window.__sheet);
      assert.equal(sheet.rows.length, rows.length, 'every declared sale is on the sheet');
      assert.deepEqual(sheet.rows, rows);
      assert.deepEqual(sheet.foot.slice(4), sums);
      const parts = sent(commands, 'report_run').filter((a) => a.preset === 'year' && a.afterId != null);
      assert.ok(parts.length <= 3, `the rest read in a few large parts, not ${parts.length}`);
    } finally {
      await browser.close();
    }
  });

  test('the customers who owe show their first rows, the whole total after them, then every one, oldest debt first', async () => {
    const [count, total, last] = psql(host, `
      WITH owing AS (SELECT c.id, c.name, SUM(s.due_total) AS due, MIN(s.sold_at) AS oldest
                       FROM pos.customers c JOIN pos.sales s ON s.customer_id = c.id AND s.status = 'COMPLETED'
                        AND s.due_total > 0 WHERE c.organization_id = ${org} GROUP BY c.id)
      SELECT count(*) || '|' || round(SUM(due) * 100) || '|' || (array_agg(name ORDER BY oldest DESC, id DESC))[1]
        FROM owing`).split('|');
    assert.ok(Number(count) > 100, `${count} customers owe`);
    const { browser, page } = await openApp(host, { viewport: LARGE, path: '/dashboard' });
    try {
      await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
      // The rest of the list is held back: the first rows and the figures show without it.
      const release = await holdBack(page, ({ cmd, args }) => cmd === 'receivables' && args.afterId != null);
      await page.evaluate(() => { location.hash = '#/customers/receivables'; });
      await page.locator('#rRows tr').first().waitFor();
      // The whole list's figures are asked alone once the first rows are in.
      await page.locator('#rTotal', { hasText: money(Number(total)) }).waitFor();
      assert.equal(await page.locator('#rTotal').textContent(), money(Number(total)));
      assert.equal(await page.locator('#rFootTotal').textContent(), money(Number(total)));
      assert.equal(Number((await page.locator('#rCount').textContent()).replace(/\D/g, '')), Number(count));
      assert.ok(await page.locator('#rPrint').isDisabled(), 'printing waits for the whole list');
      release();
      await page.locator('#rPrint:not([disabled])').waitFor({ timeout: scaled(60_000) });
      await page.unroute('**/__invoke');
      assert.ok(await drawnRows(page, 'rRows') < DRAWN_AT_MOST, 'only the rows around the view are in the page');
      await scrollToLast(page, 'rRows', `the customer ${last}`, (cells) => cells[0].startsWith(last));
    } finally {
      await browser.close();
    }
  });
});
