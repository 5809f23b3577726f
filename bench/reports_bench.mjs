// The long answers a person waits for, at shop sizes, in headless Chromium at
// 1366×768: the first rows of the screens that sum the whole store (the stock
// screen, the stock valuation report, the customers who owe, on their screen
// and as a report) and their
// figures after them; the year's 607 from the period chosen to its rows, to
// the print button and to the print asked; and the year's 607
// saved as a workbook, with the test host's memory before and after. Each
// beside two floors taken in the same run: the back end's own answer to the
// same call, asked straight from here, and a hand-written statement for the
// same rows, sent bare by the cluster's owner through psql (its own "Time",
// every row received). A screen is opened only once every call of the one
// before (and of the start screen it is opened from) has been answered.
//
//   KV_TESTHOST=build-bench/tests/testhost/kv-testhost node bench/reports_bench.mjs [sizes=100000] [rounds=3]
//
// Each size gets a throw-away test host and a shop made by the shop generator
// as screens_bench.mjs makes it. Nothing is asserted.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { instrument, seedShop, yearOfSales } from '../tests/browser/screens.mjs';
import { ROUNDS, backEnd, eachSize, median, ms } from './screen_bench.mjs';

const seed = (host, count) => seedShop(host,
  { products: count, customers: Math.max(1, count / 5), sales: Math.max(1, count / 5), history: yearOfSales(count) });
const title = (count) => `${count.toLocaleString('en')} products, ${(count / 5).toLocaleString('en')} customers, `
  + `${yearOfSales(count).toLocaleString('en')} sales over the year; load ${loadNow()}`;

const loadNow = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? (a / b).toFixed(2) + '×' : '—');

function tableHead() {
  console.log('| step | hand-written SQL | back end alone | measured | ÷ back end | ÷ SQL | load |');
  console.log('|---|---:|---:|---:|---:|---:|---|');
}
const line = (step, sql, back, measured) => console.log(
  `| ${step} | ${ms(sql)} | ${ms(back)} | ${ms(measured)} | ${ratio(measured, back)} | ${ratio(measured, sql)} | ${loadNow()} |`);

// The hand-written statement's own time, as psql reports it (every row
// received by psql), the median of `rounds` after one unmeasured run.
function sqlFloor(host, sql, rounds = ROUNDS) {
  const config = JSON.parse(readFileSync(join(host.dataDir, 'config.json'), 'utf8'));
  const versions = readdirSync('/usr/lib/postgresql').sort((a, b) => Number(b) - Number(a));
  const bin = versions.map((v) => `/usr/lib/postgresql/${v}/bin/psql`).find((p) => existsSync(p));
  const out = execFileSync(bin, ['-X', '-q', '-t', '-A', '-o', '/dev/null', '-h', config.db.host, '-p', String(config.db.port),
    '-U', config.db.admin_user, '-d', config.db.database, '-c', 'SET jit = off', '-c', 'SET max_parallel_workers_per_gather = 0',
    '-c', '\\timing on', ...Array.from({ length: rounds + 1 }, () => ['-c', sql]).flat()],
  { env: { ...process.env, PGPASSWORD: config.db.admin_password }, encoding: 'utf8', maxBuffer: 1 << 26 });
  const times = [...out.matchAll(/Time: ([\d.]+) ms/g)].map((m) => Number(m[1]));
  return median(times.slice(1));
}

const ORG = '(SELECT id FROM core.organizations ORDER BY id LIMIT 1)';
const STORE = `(SELECT id FROM core.stores WHERE organization_id = ${ORG} ORDER BY id LIMIT 1)`;
const TODAY = "(now() AT TIME ZONE 'America/Santo_Domingo')::date";
const YEAR = `s.sold_at >= (date_trunc('year', ${TODAY})::timestamp AT TIME ZONE 'America/Santo_Domingo')`
  + ` AND s.sold_at < ((${TODAY} + 1)::timestamp AT TIME ZONE 'America/Santo_Domingo')`;
const STOCK_ROWS = `SELECT p.id, p.name, p.sku, p.unit, coalesce(k.name, '—'), p.cost, p.price, p.min_stock,
  coalesce(st.quantity, 0), coalesce(st.quantity, 0) * p.cost, coalesce(st.quantity, 0) * p.price
  FROM pos.products p LEFT JOIN inv.stock st ON st.store_id = ${STORE} AND st.product_id = p.id
  LEFT JOIN pos.categories k ON k.id = p.category_id
  WHERE p.organization_id = ${ORG} AND p.is_active AND p.track_stock ORDER BY p.name, p.id LIMIT 61`;
// Each customer's oldest open sale is the first of theirs met walking the
// open sales from the oldest; only those customers summed.
const OPEN = (a) => `${a}.organization_id = ${ORG} AND ${a}.status = 'COMPLETED' AND ${a}.due_total > 0`;
const OWING_ROWS = `SELECT c.id, c.name, c.phone, f.sold_at, o.n, o.due
  FROM (SELECT s.customer_id, s.sold_at FROM pos.sales s WHERE ${OPEN('s')} AND s.customer_id IS NOT NULL
          AND NOT EXISTS (SELECT 1 FROM pos.sales e WHERE ${OPEN('e')} AND e.customer_id = s.customer_id
                            AND (e.sold_at, e.id) < (s.sold_at, s.id))
         ORDER BY s.sold_at, s.customer_id LIMIT 61) f
  JOIN pos.customers c ON c.id = f.customer_id
  CROSS JOIN LATERAL (SELECT count(*) AS n, sum(x.due_total) AS due FROM pos.sales x
                       WHERE ${OPEN('x')} AND x.customer_id = c.id) o
 ORDER BY f.sold_at, c.id`;
const YEAR_607 = `SELECT c.doc_number, CASE c.doc_type WHEN 'RNC' THEN '1' WHEN 'CEDULA' THEN '2' ELSE '3' END, s.ncf,
  (s.sold_at AT TIME ZONE 'America/Santo_Domingo')::date, s.subtotal, s.tax_total, s.total
  FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id
  WHERE s.organization_id = ${ORG} AND s.status = 'COMPLETED' AND s.ncf IS NOT NULL AND ${YEAR} ORDER BY s.sold_at, s.id`;

// The screens whose first rows came after the whole store's sums: where they
// open, what shows their first rows and their figures, their first call and
// the hand-written statement for the same rows.
const SCREENS = [
  { name: 'stock screen', hash: '#/inventory', ready: '#invRows tr', figures: '#statRetail:not(:empty)',
    call: ['inventory_list', { filter: 'all', q: '', first: 60 }], sql: STOCK_ROWS },
  { name: 'stock valuation report', hash: '#/reports/inventory', ready: '#repRows tr', figures: '#repFoot tr',
    call: ['report_run', { key: 'inventory', preset: 'month', from: null, to: null, allStores: false, first: 60 }],
    sql: STOCK_ROWS },
  { name: 'receivables', hash: '#/customers/receivables', ready: '#rRows tr, #rEmpty:not(.d-none)',
    figures: '#rTotal:not(:empty)', call: ['receivables', { first: 60 }], sql: OWING_ROWS },
  { name: 'receivables report', hash: '#/reports/receivables', ready: '#repRows tr, #repEmpty:not(.d-none)',
    figures: '#repFoot tr',
    call: ['report_run', { key: 'receivables', preset: 'month', from: null, to: null, allStores: false, first: 60 }],
    sql: OWING_ROWS },
];

// Calls to the back end the page has made and not had answered.
function watchCalls(page) {
  let open = 0;
  const isCall = (r) => r.url().endsWith('/__invoke');
  page.on('request', (r) => { if (isCall(r)) open += 1; });
  const done = (r) => { if (isCall(r)) open -= 1; };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  // Resolves once no call has been open for 200 ms.
  return async function quiet() {
    for (let since = Date.now(); Date.now() - since < 200;) {
      if (open > 0) since = Date.now();
      await new Promise((ok) => setTimeout(ok, 20));
    }
  };
}

// In the page: from `start` to the frame painted once `selector` matches.
const painted = (page, selector, start, timeout = 600_000) => page.evaluate(({ selector, start, timeout }) =>
  new Promise((ok, fail) => {
    const tick = () => {
      if (!document.querySelector(selector)) {
        if (performance.now() - start > timeout) fail(new Error(`${selector} not shown within ${timeout} ms`));
        else requestAnimationFrame(tick);
        return;
      }
      requestAnimationFrame(() => setTimeout(() => ok(performance.now() - start)));
    };
    tick();
  }), { selector, start, timeout });

async function toDashboard(page, quiet) {
  await page.evaluate(() => { location.hash = '#/dashboard'; });
  await page.locator('#pageTitle', { hasText: /Inicio|Home/ }).waitFor();
  await quiet();
}

// The test host's own process, found by its data folder.
function hostPid(host) {
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, 'latin1');
      if (env.includes(`KV_DATA_DIR=${host.dataDir}\0`) && readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('kv-testhost')) return pid;
    } catch { /* gone, or not ours to read */ }
  }
  return null;
}
const memory = (pid) => {
  const status = pid ? readFileSync(`/proc/${pid}/status`, 'utf8') : '';
  const kb = (key) => Number((new RegExp(`${key}:\\s+(\\d+)`).exec(status) || [])[1]) / 1024;
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
};

await eachSize({ seed, title, head: tableHead }, async ({ host, page }) => {
  const quiet = watchCalls(page);
  await instrument(page);

  for (const screen of SCREENS) {
    const firsts = [];
    const figures = [];
    for (let i = 0; i <= ROUNDS; i += 1) {
      await toDashboard(page, quiet);
      const start = await page.evaluate((hash) => { const t = performance.now(); location.hash = hash; return t; }, screen.hash);
      const first = await painted(page, screen.ready, start);
      const summed = await painted(page, screen.figures, start);
      await quiet();
      // One opening unmeasured: the back end's caches warm.
      if (i > 0) { firsts.push(first); figures.push(summed); }
    }
    const back = await backEnd(host, ...screen.call);
    const sql = sqlFloor(host, screen.sql);
    line(`${screen.name}: first rows`, sql, back, median(firsts));
    line(`${screen.name}: the whole store's figures after them`, NaN, await backEnd(host, screen.call[0], { ...screen.call[1], first: 0 }),
      median(figures));
  }

  // The year's 607: chosen on the report's screen, to its first rows, to the
  // print button (the whole year in the page) and to the print asked.
  const year = { key: 'fiscal-607', preset: 'year', from: null, to: null, allStores: false };
  const opened = { first: [], print: [], sheet: [], parts: [] };
  for (let i = 0; i <= ROUNDS; i += 1) {
    await toDashboard(page, quiet);
    await page.evaluate(() => { location.hash = '#/reports/fiscal-607'; });
    await page.locator('#repRows tr, #repEmpty:not(.d-none)').first().waitFor({ timeout: 600_000 });
    await page.locator('#repPrint:not([disabled])').waitFor({ timeout: 600_000 });
    await quiet();
    await page.evaluate(() => {
      window.__kvCalls = performance.getEntriesByType('resource').length;
      // The browser's own laying out of the whole sheet (172,670 rows, some
      // 3,500 pages) is left out: drawn in this page it took minutes and 6 GB.
      window.print = () => { window.__kvPrinted = performance.now(); };
    });
    const start = await page.evaluate(() => {
      const t = performance.now();
      const sel = document.querySelector('#repPreset');
      sel.value = 'year';
      sel.dispatchEvent(new Event('change'));
      return t;
    });
    // The year's own first rows: its period line drawn with them (the month's rows are there before).
    const first = await page.evaluate((s) => new Promise((ok) => {
      const tick = () => {
        const meta = document.querySelector('#repMeta');
        if (!(meta && meta.textContent.includes('01/01/') && document.querySelector('#repRows tr'))) {
          requestAnimationFrame(tick);
          return;
        }
        requestAnimationFrame(() => setTimeout(() => ok(performance.now() - s)));
      };
      tick();
    }), start);
    const print = await painted(page, '#repPrint:not([disabled])', start);
    const sheet = await page.evaluate((s) => {
      document.querySelector('#repPrint').click();
      return { at: window.__kvPrinted - s };
    }, start);
    const parts = await page.evaluate(() => performance.getEntriesByType('resource').slice(window.__kvCalls)
      .filter((e) => e.name.endsWith('/__invoke')).length);
    await quiet();
    if (i > 0) {
      opened.first.push(first);
      opened.print.push(print);
      opened.sheet.push(sheet.at);
      opened.parts.push(`${parts} calls`);
    }
  }
  const whole = await backEnd(host, 'report_run', year);
  const sql607 = sqlFloor(host, YEAR_607);
  line("the year's 607: first rows", sqlFloor(host, `${YEAR_607} LIMIT 61`), await backEnd(host, 'report_run', { ...year, first: 60 }),
    median(opened.first));
  line("the year's 607: print button (the whole year in the page)", sql607, whole, median(opened.print));
  line("the year's 607: print asked (the button clicked once enabled)", sql607, whole, median(opened.sheet));
  console.log(`\n(the year's 607, each round: ${opened.parts.join('; ')})\n`);

  // The year's 607 saved as a workbook, with the test host's memory.
  const folder = mkdtempSync(join(tmpdir(), 'kv-bench-xlsx-'));
  try {
    const pid = hostPid(host);
    const before = memory(pid);
    const saves = [];
    for (let i = 0; i < ROUNDS; i += 1) {
      const path = join(folder, `607-${i}.xlsx`);
      const t = performance.now();
      await host.invoke('report_excel', { ...year, path });
      saves.push(performance.now() - t);
    }
    const after = memory(pid);
    line("the year's 607 saved as a workbook", sql607, whole, median(saves));
    console.log(`\n(workbook ${(statSync(join(folder, '607-0.xlsx')).size / 1e6).toFixed(1)} MB; test host's memory: `
      + `${before.rss.toFixed(0)} MB before, ${after.rss.toFixed(0)} MB after, peak ${after.peak.toFixed(0)} MB)\n`);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
