// The stock screen and the catalogue report over a shop's whole catalogue:
// the first rows come at once, scrolling reaches the last product, the search
// narrows the whole list, Tab walks on through rows not drawn yet, and a
// printed report holds every row; a count of every product opens at once and
// takes a line found by its scanned code; a product search typed past is
// never drawn over the newer one. Products are inserted with psql.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  closeBrowser, holdBack, holdTable, openApp, psql, scaled, scan, seedCatalogue, seedDay, sent, sentWithKey, settled, shoot, startBusiness,
  waitFor, waitingOnLocks, LARGE, SCANNER, SMALL,
} from './support.mjs';

const COUNT = 10_000;
// A busy day's sales, on a day of the past.
const DAY_SALES = 2_500;
const DAY = '2026-03-02';
// The first rows of either screen, once the back end's answer is in: the
// back end's own time at this size is the benchmark's business, what the
// page does with the answer is this test's.
const FIRST_ROWS_MS = 2_000;
const LIST_COMMANDS = /"cmd":"(inventory_list|report_run|daily_report)"/;

const OWNER = { name: 'Marta Grande', email: 'marta@almacen.do', password: 'clave-segura-1' };

after(closeBrowser);

// Opens `hash` from a screen already drawn and answers how long the first
// row holding `text` took to show after the list's answer came; it fails past
// the (scaled) deadline.
async function firstRowsWithin(page, hash, rowSelector, text) {
  const answer = page.waitForResponse((r) => r.url().endsWith('/__invoke') &&
    LIST_COMMANDS.test(r.request().postData() || ''), { timeout: scaled(120_000) });
  const asked = Date.now();
  await page.evaluate((h) => { location.hash = h; }, hash);
  await (await answer).body();
  const answered = Date.now();
  await waitFor(`the first rows of ${hash} (${text})`,
    () => page.locator(rowSelector, { hasText: text }).count(), { timeout: FIRST_ROWS_MS });
  return { answer: answered - asked, page: Date.now() - answered };
}

// Scrolls the page to its end until the row holding `text` is drawn and in
// view (the list measures rows as they come, so the end may move).
async function scrollToRow(page, rowSelector, text) {
  await waitFor(`${text} in view at the end of the list`, async () => {
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    const row = page.locator(rowSelector, { hasText: text });
    if (await row.count() === 0) return false;
    return row.evaluate((r) => {
      const box = r.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    });
  });
}

const drawnRows = (page, body) => page.locator(`#${body} tr`).count();

// The printed sheet holds all `count` rows of `body` (each a `what`); back
// on screen, only the rows in view again.
async function printsEveryRow(page, body, count, what) {
  await page.emulateMedia({ media: 'print' });
  await waitFor(`every ${what} on the printed sheet`, async () => await drawnRows(page, body) === count);
  await page.emulateMedia({ media: 'screen' });
  await waitFor('the screen back to the rows in view', async () => await drawnRows(page, body) < 500);
}

describe(`lists of ${COUNT.toLocaleString('en')} products`, () => {
  let host;
  let names;

  before(async () => {
    host = await startBusiness({ name: 'Almacén Grande', owner_name: OWNER.name, owner_email: OWNER.email,
      password: OWNER.password, rnc: null, phone: null, business_type: 'supermercado', locale: 'es' });
    names = seedCatalogue(host, COUNT);
    seedDay(host, DAY_SALES, DAY);
  });
  after(async () => { await host?.stop(); });

  test('the stock screen shows its first rows at once, scrolls to the last product and searches the whole list', async () => {
    const { browser, page } = await openApp(host, { viewport: SMALL, path: '/dashboard' });
    try {
      await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
      const took = await firstRowsWithin(page, '#/inventory', '#invRows tr', names.first);
      process.stderr.write(`# stock list answered after ${took.answer} ms, first rows ${took.page} ms later\n`);
      assert.ok(await drawnRows(page, 'invRows') < 500, 'only the rows around the view are in the page');
      await shoot(page, 'long-inventory-1024');

      await scrollToRow(page, '#invRows tr', names.last);
      assert.equal(await page.locator('#invRows tr').last().locator('.fw-semibold').textContent(), names.last);
      await shoot(page, 'long-inventory-end-1024');

      // The search goes over every product, not over the rows drawn.
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.fill('#invQ', 'café');
      await page.locator('#invRows tr', { hasText: 'Artículo 00007 café molido' }).waitFor();
      await waitFor('only the matching products', async () =>
        (await page.$$eval('#invRows tr .fw-semibold', (ns) => ns.every((n) => n.textContent.endsWith('café molido')))));
      await scrollToRow(page, '#invRows tr', 'Artículo 09996 café molido');
    } finally {
      await browser.close();
    }
  });

  test('Tab walks from row to row past the rows drawn at first', async () => {
    const { browser, page } = await openApp(host, { viewport: LARGE, path: '/inventory' });
    try {
      await page.locator('#invRows tr', { hasText: names.first }).waitFor();
      // The first screen of rows comes ahead of the whole list: Tab walks
      // the whole list once it is in, the page then as tall as all its rows.
      await waitFor('the whole list in the page', () =>
        page.evaluate((n) => document.documentElement.scrollHeight > n * 20, COUNT));
      const drawnAtFirst = await drawnRows(page, 'invRows');
      // From the first row's first link onwards, only the keyboard: two
      // links a row, so the focus goes about twice as many rows on as were drawn.
      await page.locator('#invRows tr').first().locator('a').first().focus();
      for (let i = 0; i < 4 * drawnAtFirst; i += 1) await page.keyboard.press('Tab');
      const at = await page.evaluate(() => {
        const row = document.activeElement.closest('#invRows tr');
        return row && row.querySelector('.fw-semibold').textContent;
      });
      assert.ok(at, 'the focus is still on a row of the list');
      const reached = Number(/\d+/.exec(at)[0]);
      assert.equal(reached, 2 * drawnAtFirst + 1, `the focus reached ${at}, ${drawnAtFirst} rows were drawn at first`);
      const box = await page.evaluate(() => document.activeElement.getBoundingClientRect().bottom);
      assert.ok(box <= LARGE.height, 'the focused row is in view');
    } finally {
      await browser.close();
    }
  });

  test('the catalogue report shows its first rows at once, scrolls to the last product and prints every row', async () => {
    const products = Number(psql(host, 'SELECT count(*) FROM pos.products'));
    const { browser, page } = await openApp(host, { viewport: LARGE, path: '/reports' });
    try {
      await page.locator('#repCatalogue a').first().waitFor();
      // The rest of the table is held back: the first rows show without it,
      // and printing waits for it (a sheet of the first rows would read as the whole).
      const release = await holdBack(page, ({ cmd, args }) => cmd === 'report_run' && args.afterName != null);
      const took = await firstRowsWithin(page, '#/reports/catalog', '#repRows tr', names.first);
      process.stderr.write(`# report answered after ${took.answer} ms, first rows ${took.page} ms later\n`);
      assert.ok(await page.locator('#repPrint').isDisabled(), 'printing waits for the whole report');
      release();
      await page.locator('#repPrint:not([disabled])').waitFor({ timeout: scaled(60_000) });
      await page.unroute('**/__invoke');
      assert.ok(await drawnRows(page, 'repRows') < 500, 'only the rows around the view are in the page');
      await shoot(page, 'long-report-1366');
      await scrollToRow(page, '#repRows tr', names.last);
      assert.equal(await page.locator('#repRows tr').last().locator('td').first().textContent(), names.last);

      // The sheet holds the whole report; the screen goes back to the rows in view.
      await printsEveryRow(page, 'repRows', products, 'row');
    } finally {
      await browser.close();
    }
  });

  test('the stock search typed while the list is loading asks the back end and finds a product past the first rows', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SMALL, path: '/dashboard' });
    try {
      await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
      // The parts of the list after its first screen are held back.
      const release = await holdBack(page, ({ cmd, args }) => cmd === 'inventory_list' && args.afterName != null);
      await page.evaluate(() => { location.hash = '#/inventory'; });
      await page.locator('#invRows tr', { hasText: names.first }).waitFor();
      await page.locator('#invLoading:not(.d-none)', { hasText: 'Cargando la lista completa' }).waitFor();
      await shoot(page, 'long-inventory-loading-1024');

      // Typed as a person and scanned: each finds its product, never "Sin resultados".
      const beyond = 'Artículo 05000';
      await page.locator('#invQ').pressSequentially(beyond, { delay: 40 });
      await page.locator('#invRows tr', { hasText: beyond }).waitFor();
      assert.equal(await page.locator('#invEmpty:not(.d-none)').count(), 0);
      await page.fill('#invQ', '');
      await page.locator('#invQ').pressSequentially('7460000009001', { delay: SCANNER });
      await waitFor('the scanned product alone', async () => (await page.$$eval('#invRows tr .fw-semibold',
        (ns) => ns.map((n) => n.textContent))).join() === 'Artículo 09001');
      // A product that is not there is said so: the back end read the whole list.
      await page.fill('#invQ', 'no existe');
      await page.locator('#invEmpty:not(.d-none)').waitFor();
      assert.ok(sent(commands, 'inventory_list').some((a) => a.q === 'Artículo 05000'), 'the search asked the back end');

      // Once the whole list is in, the search picks from it without asking.
      release();
      await page.locator('#invLoading.d-none').waitFor({ state: 'attached', timeout: scaled(60_000) });
      await page.unroute('**/__invoke');
      const asked = sent(commands, 'inventory_list').length;
      await page.fill('#invQ', 'Artículo 09999');
      await page.locator('#invRows tr', { hasText: 'Artículo 09999' }).waitFor();
      assert.equal(sent(commands, 'inventory_list').length, asked, 'no new answer is waited for once the list is in');
      await page.fill('#invQ', '');
      await scrollToRow(page, '#invRows tr', names.last);
    } finally {
      await browser.close();
    }
  });

  test('a search typed past is never drawn over the newer one: dropped in the page, cancelled in the database', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SMALL, path: '/products' });
    const shown = () => page.$$eval('#prodRows tr .fw-bold.text-break', (ns) => ns.map((n) => n.textContent));
    try {
      await page.locator('#prodRows tr', { hasText: names.first }).waitFor();
      // The older text's answer comes after the newer one is drawn.
      const older = 'café molido';
      const newer = 'Artículo 09999';
      const release = await holdBack(page, ({ cmd, args }) => cmd === 'products_list' && args.q === older);
      await page.fill('#prodQ', older);
      await waitFor('the older search sent', () => sent(commands, 'products_list').some((a) => a.q === older));
      await page.fill('#prodQ', newer);
      await page.locator('#prodRows tr', { hasText: newer }).waitFor();
      release();
      await settled(page, commands);
      assert.deepEqual(await shown(), [newer]);
      await page.unroute('**/__invoke');

      // A search the server is still running is cancelled there once a newer
      // one is typed: with the catalogue held, the older one waits on the
      // server and answers that a newer one took its place (not the lock's
      // timeout), while the newer one waits in its turn.
      const free = await holdTable(host, 'pos.products');
      try {
        const olderAnswer = page.waitForResponse((r) => r.url().endsWith('/__invoke') &&
          (r.request().postData() || '').includes('"Artículo 0001"'), { timeout: scaled(30_000) });
        await page.fill('#prodQ', 'Artículo 0001');
        await waitFor('the older search waiting on the server', () => waitingOnLocks(host).length === 1,
          { timeout: scaled(30_000) });
        await page.fill('#prodQ', 'Artículo 0002');
        const answer = await (await olderAnswer).json();
        assert.deepEqual(answer, { ok: false, error: 'La búsqueda dio paso a una más reciente.', kind: 'superseded' });
        await waitFor('the newer search waiting on the server', () => waitingOnLocks(host).length === 1,
          { timeout: scaled(30_000) });
      } finally {
        await free();
      }
      await page.locator('#prodRows tr', { hasText: 'Artículo 00020' }).waitFor();
      await settled(page, commands);
      const rows = await shown();
      assert.ok(rows.length > 0 && rows.every((n) => n.startsWith('Artículo 0002')), rows.join());
      assert.equal(await page.locator('#toasts .text-bg-danger').count(), 0, 'no error shown for the older search');
    } finally {
      await browser.close();
    }
  });

  test("the day's report shows the whole day's totals with its first rows and prints every sale", async () => {
    const want = await host.invoke('daily_report', { date: DAY });
    assert.equal(want.count, DAY_SALES);
    const { browser, page } = await openApp(host, { viewport: LARGE, path: '/dashboard' });
    try {
      await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
      // The rest of the day is held back: the first rows and the totals show without it.
      const release = await holdBack(page, ({ cmd, args }) => cmd === 'daily_report' && args.afterId != null);
      const took = await firstRowsWithin(page, `#/sales-report?date=${DAY}`, '#dailyRows tr', '#00001');
      process.stderr.write(`# day answered after ${took.answer} ms, first rows ${took.page} ms later\n`);
      const money = (cents) => 'RD$ ' + (cents / 100).toLocaleString('en', { minimumFractionDigits: 2 });
      assert.equal(await page.locator('#dailyTotal').textContent(), money(want.total));
      assert.equal(await page.locator('#dailyFootTotal').textContent(), money(want.total));
      assert.equal(await page.locator('#dailyCount').textContent(), '2,500 ventas');
      const kinds = await page.$$eval('#dailyKinds .kv-stat', (cs) => cs.map((c) => [...c.children].map((e) => e.textContent)));
      assert.deepEqual(kinds, want.by_kind.map(([label, cents]) => [label, money(cents)]));
      assert.ok(await page.locator('#dailyPrint').isDisabled(), 'printing waits for the whole day');
      release();
      await page.locator('#dailyPrint:not([disabled])').waitFor({ timeout: scaled(60_000) });
      await page.unroute('**/__invoke');
      assert.ok(await drawnRows(page, 'dailyRows') < 500, 'only the rows around the view are in the page');
      await shoot(page, 'long-daily-1366');
      const last = '#' + String(DAY_SALES).padStart(5, '0');
      await scrollToRow(page, '#dailyRows tr', last);

      await printsEveryRow(page, 'dailyRows', DAY_SALES, 'sale');
    } finally {
      await browser.close();
    }
  });

  test('a count of every product shows its first lines at once; a scanned line is counted, saved alone and seen again', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SMALL, path: '/inventory/counts' });
    try {
      await page.locator('#countNew').waitFor();
      const firstLines = page.waitForResponse((r) => r.url().endsWith('/__invoke') &&
        /"cmd":"count_get"/.test(r.request().postData() || ''), { timeout: scaled(120_000) });
      // Enter pressed twice on the button makes one count.
      await page.focus('#countNew');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await (await firstLines).body();
      const answered = Date.now();
      await waitFor(`the count's first lines (${names.first})`,
        () => page.locator('#countRows tr', { hasText: names.first }).count(), { timeout: FIRST_ROWS_MS });
      process.stderr.write(`# count: first lines ${Date.now() - answered} ms after the answer\n`);
      const id = Number(await page.evaluate(() => location.hash.split('/').pop()));
      assert.ok(await drawnRows(page, 'countRows') < 500, 'only the lines around the view are in the page');
      assert.equal(sent(commands, 'count_create').length, 1);
      const opened = sent(commands, 'count_get');
      assert.ok(opened.every((a) => a.limit > 0), 'every line is read in pages');

      // The scanner finds the line through the back end; its figure and
      // Enter save that line alone, and the search is ready for the next.
      const code = String(7460000000000 + 4321);
      await page.focus('#countQ');
      await scan(page, code);
      await waitFor('the scanned line ready for its figure', () => page.evaluate(() =>
        (document.activeElement.closest('#countRows tr')?.cells[0].textContent || '').startsWith('Artículo 04321')));
      await page.keyboard.type('7');
      await page.keyboard.press('Enter');
      const line = (await host.invoke('count_get', { id, q: code, limit: 1 })).items[0].id;
      await waitFor('the line saved alone', () => sent(commands, 'count_save').length === 1);
      assert.deepEqual(sentWithKey(commands, 'count_save').args, [{ id, counted: [[line, 7000]] }]);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'countQ');
      await waitFor('the saved line read back', () => sent(commands, 'count_get').some((a) => a.lines));
      await shoot(page, 'long-count-1024');

      // Opened again, the line is found by its name as typed, counted.
      await page.reload();
      await page.locator('#countRows tr', { hasText: names.first }).waitFor();
      await page.fill('#countQ', 'Artículo 04321');
      const found = page.locator('#countRows tr', { hasText: 'Artículo 04321' });
      await waitFor('the line found by its name', async () => await page.locator('#countRows tr').count() === 1 &&
        await found.count() === 1);
      assert.equal(await found.locator('input').inputValue(), '7');
    } finally {
      await browser.close();
    }
  });
});
