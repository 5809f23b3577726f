// Every search typed a letter at a time, in headless Chromium at 1366×768, in
// a shop made by the shop generator: the products list ("c", "ca", "caf",
// "café"), the till ("a", "ar", "art"), the customers ("p", "pé", "pér"),
// the header ("c" then Enter, "p" then Enter) and the sales list ("c", "cl",
// "cli", "pér", each then Enter: the generated customers are "Cliente …",
// one in nine "… Pérez"). Per key: the time from the key
// to the last change of the rows the screen shows for it (its own pause after
// the key included), beside the back end's own answer to the same call asked
// straight from here, and the floor: one statement returning the same rows,
// written by hand and run bare as the cluster's owner (no row-level security,
// the text known when planned), its planning and execution as the server
// counts them. Each screen is opened only once every call of the one before
// has been answered, and each key typed once the last one's rows have
// settled. The machine's load (the 1-minute figure of /proc/loadavg) is
// printed beside each line. Nothing is asserted.
//
//   KV_TESTHOST=build-bench/tests/testhost/kv-testhost node bench/search_bench.mjs [sizes=100000] [rounds=3] [searches]
//
// `searches`: names below, comma-separated (every one when absent).
import { readFileSync } from 'node:fs';

import { psql } from '../tests/browser/support.mjs';
import { seedShop, yearOfSales } from '../tests/browser/screens.mjs';
import { ROUNDS, backEnd, eachSize, median, ms } from './screen_bench.mjs';

const ONLY = process.argv[4] ? process.argv[4].split(',') : null;
// The rows have not changed for this long: longer than any screen's pause.
const QUIET = 600;

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
const lit = (text) => `'${String(text).replaceAll("'", "''")}'`;
const like = (q) => lit(`%${q}%`);
// The sale number a search text's digits make (none: -1), as the back end reads it.
const digits = (q) => (/\d/.test(q) ? String(q).replace(/\D/g, '') : '-1');

// The hand-written statements, one per search, for the business `o` and its store `s`.
const FLOORS = {
  products: (q, o, s) => `SELECT p.*, c.name AS category_name, c.color AS category_color, COALESCE(st.quantity, 0) AS stock
    FROM pos.products p LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = ${s}
    LEFT JOIN pos.categories c ON c.id = p.category_id
    WHERE p.organization_id = ${o} AND (public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower(${like(q)}))
      OR p.sku ILIKE ${like(q)} OR p.barcode ILIKE ${like(q)})
    ORDER BY p.is_active DESC, p.name, p.id LIMIT 25`,
  customers: (q, o) => `SELECT c.*,
      (SELECT count(*) FROM pos.sales x WHERE x.organization_id = c.organization_id AND x.customer_id = c.id AND x.status = 'COMPLETED'),
      (SELECT COALESCE(SUM(x.total), 0) FROM pos.sales x WHERE x.organization_id = c.organization_id AND x.customer_id = c.id
         AND x.status = 'COMPLETED')
    FROM pos.customers c WHERE c.organization_id = ${o} AND (public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower(${like(q)}))
      OR c.phone ILIKE ${like(q)} OR c.doc_number ILIKE ${like(q)})
    ORDER BY c.is_active DESC, c.name, c.id LIMIT 25`,
  till: (q, o, s) => `SELECT p.id, p.name, p.sku, p.barcode, p.price, p.unit, p.track_stock, p.sells_loose,
      c.color AS category_color, COALESCE(st.quantity, 0) AS stock
    FROM pos.products p LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = ${s}
    LEFT JOIN pos.categories c ON c.id = p.category_id
    WHERE p.organization_id = ${o} AND p.is_active AND (public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower(${like(q)}))
      OR lower(p.sku) LIKE lower(${lit(`${q}%`)}) OR p.barcode = ${lit(q)})
    ORDER BY p.name LIMIT 60`,
  header: (q, o, s) => `SELECT
    (SELECT json_agg(x) FROM (SELECT p.id, p.name, p.sku, p.barcode, p.price, COALESCE(st.quantity, 0) AS stock
       FROM pos.products p LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = ${s}
       WHERE p.organization_id = ${o} AND (public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower(${like(q)}))
         OR p.sku ILIKE ${like(q)} OR p.barcode ILIKE ${like(q)}) ORDER BY p.name, p.id LIMIT 20) x),
    (SELECT json_agg(x) FROM (SELECT s.id, s.number, s.ncf, s.total, s.sold_at, c.name FROM pos.sales s
       LEFT JOIN pos.customers c ON c.id = s.customer_id
       WHERE s.organization_id = ${o} AND (s.ncf ILIKE ${like(q)} OR c.name ILIKE ${like(q)})
       ORDER BY s.sold_at DESC, s.id DESC LIMIT 20) x),
    (SELECT json_agg(x) FROM (SELECT c.id, c.name, c.phone, c.doc_number, c.balance FROM pos.customers c
       WHERE c.organization_id = ${o} AND (public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower(${like(q)}))
         OR c.phone ILIKE ${like(q)} OR c.doc_number ILIKE ${like(q)}) ORDER BY c.name, c.id LIMIT 20) x)`,
  sales: (q, o) => `SELECT s.*, c.name AS customer_name, u.name AS cashier_name, st.name AS store_name
    FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id LEFT JOIN core.users u ON u.id = s.user_id
    LEFT JOIN core.stores st ON st.id = s.store_id
    WHERE s.organization_id = ${o} AND (s.ncf ILIKE ${like(q)} OR s.number = ${digits(q)}
      OR public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower(${like(q)})))
    ORDER BY s.sold_at DESC, s.id DESC LIMIT 30`,
};

const SEARCHES = [
  { name: 'products', hash: '#/products', ready: '#prodRows tr', field: '#prodQ', texts: ['café'], items: '#prodRows tr',
    call: (q) => ['products_list', { q, categoryId: null, low: false, page: 1 }] },
  { name: 'till', hash: '#/pos', ready: '#posGrid .pos-tile', field: '#posSearch', texts: ['art'], items: '#posGrid .pos-tile',
    call: (q) => ['pos_search', { q, categoryId: null }] },
  { name: 'customers', hash: '#/customers', ready: '#custRows tr', field: '#custQ', texts: ['pér'], items: '#custRows tr',
    call: (q) => ['customers_list', { q, balance: false, page: 1 }] },
  // Typed into the header's field and sent with Enter: the search view shows
  // products, sales and customers.
  { name: 'header', hash: '#/dashboard', ready: '#globalSearchInput', field: '#globalSearchInput', texts: ['c', 'p'], enter: true,
    items: '#srchProducts .list-group-item, #srchSales .list-group-item, #srchCustomers .list-group-item',
    call: (q) => ['global_search', { q }] },
  // Typed into the list's field and sent with Enter: the address then holds the text.
  { name: 'sales', hash: '#/sales', ready: '#salesRows tr', field: '#salesQ', texts: ['c', 'cl', 'cli', 'pér'], enter: true,
    items: '#salesRows tr', call: (q) => ['sales_list', { q, status: '', from: null, to: null, page: 1 }] },
];

// The statement's own time on the server (planning and execution), the
// median of the rounds.
function floorOf(host, sql) {
  const times = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    const plan = JSON.parse(psql(host, `EXPLAIN (ANALYZE, TIMING OFF, FORMAT JSON) ${sql}`))[0];
    times.push(plan['Planning Time'] + plan['Execution Time']);
  }
  return median(times);
}

// Every call the page sent answered, and the page's reactions to them run.
async function callsDone(page, pending) {
  const deadline = Date.now() + 120_000;
  while (pending.size > 0) {
    if (Date.now() > deadline) throw new Error('the screen\'s calls not answered within 120 s');
    await new Promise((ok) => setTimeout(ok, 20));
  }
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok))));
}

// Types `key` (then Enter, for a search sent with it) and answers the time from the key
// to the last change of the screen's rows, once they have not changed for
// QUIET ms (and, for a search sent with Enter, the address holds the text typed).
async function typed(page, search, key, text) {
  await page.evaluate(() => {
    window.__kvKey = null;
    window.__kvMark = performance.now();
    window.__kvChanged = null;
    window.__kvWatch?.disconnect();
    window.__kvWatch = new MutationObserver(() => { window.__kvChanged = performance.now(); });
    window.__kvWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  if (search.enter) {
    await page.locator(search.field).fill(text);
    await page.keyboard.press('Enter');
  } else {
    await page.keyboard.type(key);
  }
  return page.evaluate(({ items, quiet, want, entered }) => new Promise((ok, fail) => {
    const start = window.__kvKey ?? window.__kvMark;
    const shows = () => !entered || (decodeURIComponent(location.hash).endsWith('?q=' + want)
      && document.querySelectorAll(items).length > 0);
    const tick = () => {
      const now = performance.now();
      const last = window.__kvChanged ?? start;
      if (now - start > 120_000) { fail(new Error(`"${want}" not settled within 120 s`)); return; }
      if (!shows() || now - last < quiet) { requestAnimationFrame(tick); return; }
      window.__kvWatch.disconnect();
      ok((window.__kvChanged ?? start + 16) - start);
    };
    requestAnimationFrame(() => requestAnimationFrame(tick));
  }), { items: search.items, quiet: QUIET, want: text, entered: !!search.enter });
}

const seed = (host, count) => seedShop(host,
  { products: count, customers: Math.max(1, count / 5), sales: Math.max(1, count / 5), history: yearOfSales(count) });
const title = (count) => `${count.toLocaleString('en')} products, ${(count / 5).toLocaleString('en')} customers, `
  + `${yearOfSales(count).toLocaleString('en')} sales over the year`;
function head() {
  console.log('| search | typed | floor: one statement | back end\'s own call | first rows after the key | ratio to the floor | load |');
  console.log('|---|---|---:|---:|---:|---:|---:|');
}

await eachSize({ seed, title, head }, async ({ host, page }) => {
  const org = psql(host, 'SELECT id FROM core.organizations ORDER BY id LIMIT 1');
  const store = psql(host, `SELECT id FROM core.stores WHERE organization_id = ${org} ORDER BY id LIMIT 1`);
  const pending = new Set();
  page.on('request', (r) => { if (r.url().endsWith('/__invoke')) pending.add(r); });
  const done = (r) => pending.delete(r);
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  await page.evaluate(() => document.addEventListener('keydown', (ev) => { window.__kvKey = ev.timeStamp; }, true));

  for (const search of SEARCHES) {
    if (ONLY && !ONLY.includes(search.name)) continue;
    for (const text of search.texts) {
      const keys = search.enter ? [text] : [...text];
      const times = keys.map(() => []);
      // One round unmeasured: the back end's caches warm.
      for (let round = 0; round <= ROUNDS; round += 1) {
        await callsDone(page, pending);
        await page.evaluate((hash) => { location.hash = hash; }, search.hash);
        await page.locator(search.ready).first().waitFor({ timeout: 120_000 });
        await callsDone(page, pending);
        await page.locator(search.field).fill('');
        await page.locator(search.field).focus();
        await page.waitForTimeout(QUIET);
        await callsDone(page, pending);
        let sofar = '';
        for (let i = 0; i < keys.length; i += 1) {
          sofar = search.enter ? keys[i] : sofar + keys[i];
          const t = await typed(page, search, keys[i], sofar);
          if (round > 0) times[i].push(t);
          await callsDone(page, pending);
        }
      }
      let sofar = '';
      for (let i = 0; i < keys.length; i += 1) {
        sofar = search.enter ? keys[i] : sofar + keys[i];
        const floor = floorOf(host, FLOORS[search.name](sofar, org, store));
        const own = await backEnd(host, ...search.call(sofar));
        const first = median(times[i]);
        console.log(`| ${search.name} | "${sofar}"${search.enter ? ' + Enter' : ''} | ${floor.toFixed(1)} | ${ms(own)} | ${ms(first)} | `
          + `${(first / floor).toFixed(0)}× | ${load()} |`);
      }
    }
  }
});
