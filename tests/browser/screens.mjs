// Every screen that lists a shop's products, customers or sales, timed in the
// page as a person meets it: from the hash change (or the key) to the frame
// painted with its first rows, and the longest task that held the page
// meanwhile (PerformanceObserver 'longtask'). Shared by the long browser test
// (shop_scale.long.mjs) and the benchmark (bench/screens_bench.mjs).
//
// A screen is { name, hash, ready, floor, whole?, search? }:
// - `hash`: its route, or a function of the seeded shop answering it;
// - `ready`: the selector of what it shows once it has its first rows (a
//   row, or its empty state);
// - `floor`: the back end's own call for the same rows, [command, arguments];
// - `whole`: for a list read in parts, { ready, floor } of the whole list in;
// - `settled`: for a list whose first rows come ahead, what shows once the
//   rest is in: the next opening waits for it, so that no answer to this one
//   lands in the next one's time;
// - `search`: { field, text, rows, whole?, floor } typed a key at a time:
//   `rows` the rows' tbody, `whole` what shows once the whole list is in
//   (typing waits for it), `floor(text)` the back end's call for a text.
// Another screen joins the table by adding an entry to SCREENS (or by
// calling openScreen/typeKeys with its own).
import { psql, seedHistory } from './support.mjs';

// The day of the seeded sales, in the past so no clock reaches it.
export const DAY = '2026-03-02';

// A year's sales in a shop of `products` products: 33 a day at least, five
// a year per product in a larger one (500,000 at 100,000 products).
export const yearOfSales = (products) => Math.max(12_000, 5 * products);

export const SCREENS = [
  { name: 'stock', hash: '#/inventory', ready: '#invRows tr', floor: ['inventory_list', { filter: 'all', q: '', first: 60 }],
    whole: { ready: '#invTableWrap[aria-busy="false"] #invRows tr', floor: ['inventory_list', { filter: 'all', q: '' }] },
    settled: '#invTableWrap[aria-busy="false"]',
    search: { field: '#invQ', text: 'café', rows: '#invRows', whole: '#invTableWrap[aria-busy="false"]',
      floor: (q) => ['inventory_list', { filter: 'all', q }] } },
  { name: 'products', hash: '#/products', ready: '#prodRows tr',
    floor: ['products_list', { q: '', categoryId: null, low: false, page: 1 }],
    search: { field: '#prodQ', text: 'café', rows: '#prodRows',
      floor: (q) => ['products_list', { q, categoryId: null, low: false, page: 1 }] } },
  { name: 'customers', hash: '#/customers', ready: '#custRows tr', floor: ['customers_list', { q: '', balance: false, page: 1 }],
    search: { field: '#custQ', text: 'pérez', rows: '#custRows',
      floor: (q) => ['customers_list', { q, balance: false, page: 1 }] } },
  { name: 'receivables', hash: '#/customers/receivables', ready: '#rRows tr, #rEmpty:not(.d-none)',
    floor: ['receivables', { first: 60 }], settled: '#rPrint:not([disabled])' },
  { name: 'sales', hash: '#/sales', ready: '#salesRows tr', floor: ['sales_list', { page: 1 }] },
  { name: "the day's report", hash: `#/sales-report?date=${DAY}`, ready: '#dailyRows tr',
    floor: ['daily_report', { date: DAY, first: 60 }], settled: '#dailyPrint:not([disabled])' },
  { name: 'catalogue report', hash: '#/reports/catalog', ready: '#repRows tr',
    floor: ['report_run', { key: 'catalog', preset: 'month', first: 60 }], settled: '#repPrint:not([disabled])' },
  { name: 'stock valuation report', hash: '#/reports/inventory', ready: '#repRows tr',
    floor: ['report_run', { key: 'inventory', preset: 'month', first: 60 }], settled: '#repPrint:not([disabled])' },
  { name: 'counts', hash: '#/inventory/counts', ready: '#countsRows tr, #countsEmpty:not(.d-none)', floor: ['counts_list', {}] },
  { name: 'stock movements', hash: '#/inventory/movements', ready: '#movRows tr, #movEmpty:not(.d-none)',
    floor: ['inventory_movements', { preset: 'month', first: 60 }], settled: '#movPrint:not([disabled])' },
  // Opened from a stock row: its product preset, its stock shown.
  { name: 'new stock movement', hash: (shop) => `#/inventory/move?product=${shop.firstId}`, ready: '#moveStock:not(:empty)',
    floor: ['inventory_products', {}] },
  // The reports of a period, this month (read from the sales' history).
  ...['profit', 'products', 'payment-methods', 'sales', 'tax', 'fiscal-607'].map((key) => ({
    name: `${key} report, this month`, hash: `#/reports/${key}`, ready: '#repRows tr, #repEmpty:not(.d-none)',
    floor: ['report_run', { key, preset: 'month' }], settled: '#repPrint:not([disabled])' })),
];

// A shop at scale: `products` products, `customers` customers, `history`
// sales over the year before today (none by default) and `sales` sales on
// DAY, made by the shop generator. Answers the first and last product's
// names and the first's id.
export function seedShop(host, { products, customers, sales, history = 0 }) {
  const names = seedHistory(host, { products, customers, sales: history, busyDay: DAY, busySales: sales });
  const firstId = Number(psql(host, `SELECT id FROM pos.products WHERE name = '${names.first}'`));
  return { ...names, firstId };
}

// Long tasks as they come, and the moment of each key, on the page's clock.
export async function instrument(page) {
  await page.evaluate(() => {
    if (window.__kvLong) return;
    window.__kvLong = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__kvLong.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
    document.addEventListener('keydown', (ev) => { window.__kvKey = ev.timeStamp; }, true);
  });
}

// In the page: waits for `ready` (a new match: none of the elements there
// at `start`), then the next painted frame; answers the time from `start`
// and the longest task since. Fails with its reason past `timeout` ms.
const PAINTED = ({ start, ready, before, timeout }) => new Promise((ok, fail) => {
  const tick = () => {
    const now = performance.now();
    const found = [...document.querySelectorAll(ready)].some((el) => !before.includes(el));
    if (!found) {
      if (now - start > timeout) fail(new Error(`${ready} not shown within ${timeout} ms`));
      else requestAnimationFrame(tick);
      return;
    }
    requestAnimationFrame(() => setTimeout(() => {
      const end = performance.now();
      const longest = window.__kvLong.filter(([s, d]) => s + d >= start).reduce((m, [, d]) => Math.max(m, d), 0);
      ok({ first: end - start, longest, start });
    }));
  };
  tick();
});

// Opens `screen` of the seeded `shop` from the dashboard: { first, longest } in ms.
export async function openScreen(page, screen, shop, timeout = 120_000) {
  const hash = typeof screen.hash === 'function' ? screen.hash(shop) : screen.hash;
  await page.evaluate(() => { location.hash = '#/dashboard'; });
  await page.locator('#pageTitle', { hasText: /Inicio|Home/ }).waitFor();
  return page.evaluate(({ hash, ready, timeout, painted }) => {
    const start = performance.now();
    location.hash = hash;
    // eslint-disable-next-line no-new-func
    return new Function('args', `return (${painted})(args)`)({ start, ready, before: [], timeout });
  }, { hash, ready: screen.ready, timeout, painted: PAINTED.toString() });
}

// Opens `screen` as openScreen does, then waits until it has the whole list;
// `whole` adds the longest task until then (the first rows' when none follow).
export async function openSettled(page, screen, shop, timeout = 120_000) {
  const opened = await openScreen(page, screen, shop, timeout);
  if (!screen.settled) return { ...opened, whole: opened.longest };
  await page.locator(screen.settled).first().waitFor({ state: 'attached', timeout });
  const whole = await page.evaluate((start) => new Promise((ok) => requestAnimationFrame(() => setTimeout(() =>
    ok(window.__kvLong.filter(([s, d]) => s + d >= start).reduce((m, [, d]) => Math.max(m, d), 0))))), opened.start);
  return { ...opened, whole };
}

// Types `text` into the screen's search a key at a time, each once the
// last one has settled: every row shown holds the text typed so far (case
// and accents aside) or none is, and the rows have not changed for `quiet`
// ms (longer than a screen's wait after the last key). Per key { key, first,
// longest }: from the key's event to the last change of the rows (to the next
// frame when nothing changed), and the longest task meanwhile.
export async function typeKeys(page, { field, text, rows, whole }, { quiet = 600, timeout = 60_000 } = {}) {
  if (whole) await page.locator(whole).waitFor({ state: 'attached', timeout });
  await page.locator(field).fill('');
  await page.locator(field).focus();
  await page.waitForTimeout(quiet);
  const steps = [];
  let typed = '';
  for (const key of text) {
    typed += key;
    await page.evaluate((rows) => {
      window.__kvKey = null;
      window.__kvMark = performance.now();
      window.__kvChanged = null;
      window.__kvWatch?.disconnect();
      window.__kvWatch = new MutationObserver(() => { window.__kvChanged = performance.now(); });
      window.__kvWatch.observe(document.querySelector(rows).closest('.card, main, body'), { subtree: true, childList: true, characterData: true, attributes: true });
    }, rows);
    await page.keyboard.type(key);
    const r = await page.evaluate(({ rows, typed, quiet, timeout }) => new Promise((ok, fail) => {
      // A key typed without a key event ("é") counts from just before it.
      const start = window.__kvKey ?? window.__kvMark;
      const fold = (t) => t.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
      const want = fold(typed);
      const shows = () => [...document.querySelectorAll(rows + ' tr')].every((tr) => fold(tr.textContent).includes(want));
      const tick = () => {
        const now = performance.now();
        const last = window.__kvChanged ?? start;
        if (now - start > timeout) { fail(new Error(`"${typed}" not settled within ${timeout} ms`)); return; }
        if (!shows() || now - last < quiet) { requestAnimationFrame(tick); return; }
        window.__kvWatch.disconnect();
        const end = window.__kvChanged ?? start + 16;
        const longest = window.__kvLong.filter(([s, d]) => s + d >= start && s <= end).reduce((m, [, d]) => Math.max(m, d), 0);
        ok({ first: end - start, longest });
      };
      requestAnimationFrame(() => requestAnimationFrame(tick));
    }), { rows, typed, quiet, timeout });
    steps.push({ key, ...r });
  }
  return steps;
}
