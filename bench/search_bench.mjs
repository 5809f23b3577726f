// Every search typed a letter at a time, in headless Chromium at 1366×768, in
// a shop made by the shop generator, with a few rows of rare names added
// (twelve products "Queso de hoja …", six customers "Xiomara Quezada …"):
// common, rare and no-match texts on the products list, the till, the
// customers, the header (each text then Enter), the sales list (each text then
// Enter: the generated customers are "Cliente …", one in nine "… Pérez"), the
// stock movement form's product picker and the stock screen (typed as soon as
// its first rows show, before its whole list is in). Per key: the time from
// the key to the last change of the rows the screen shows for it (its own
// pause after the key included; on the stock screen, to the frame where the
// rows shown are the text's own, once its answer is in), beside the back
// end's own answer to the same call asked straight from here, and the floor:
// the best single statement we can write for the same rows, run bare as the
// cluster's owner (no row-level security, the text known when planned), its
// planning and execution as the server counts them. The floor is the faster
// of two: the plain filter as the planner reads it, and the same filter
// narrowed to the rows an index says may hold the text (the pieces' index
// for a text shorter than a trigram, the trigram indexes for a longer one).
// The till's customer field (`pos_customers`) is timed from here alone: its
// field shows only with a sale in the cart. Each screen is opened only once
// every call of the one before has been answered, and each key typed once
// the last one's rows have settled. The machine's load (the 1-minute figure
// of /proc/loadavg) is printed beside each line. Nothing is asserted; "≤ 0.5 s"
// says whether the rows showed within half a second of the key. Then each
// search's id function alone in the same shop (search_plans.mjs: its time
// and the rows it read from each table).
//
//   KV_TESTHOST=build/tests/testhost/kv-testhost node bench/search_bench.mjs [sizes=100000] [rounds=3] [searches]
//
// `searches`: names below, comma-separated (every one when absent).
import { readFileSync } from 'node:fs';

import { psql } from '../tests/browser/support.mjs';
import { seedShop, yearOfSales } from '../tests/browser/screens.mjs';
import { ROUNDS, backEnd, eachSize, median, ms } from './screen_bench.mjs';
import { RARE, printPlans } from './search_plans.mjs';

const ONLY = process.argv[4] ? process.argv[4].split(',') : null;
// The rows have not changed for this long: longer than any screen's pause.
const QUIET = 600;

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
const lit = (text) => `'${String(text).replaceAll("'", "''")}'`;
const like = (q) => lit(`%${q}%`);
// The sale number a search text's digits make (none: -1), as the back end reads it.
const digits = (q) => (/\d/.test(q) ? String(q).replace(/\D/g, '') : '-1');

// What an index says may hold `q`, on the row `a` of the business `o`: its
// pieces of one and two characters for a text shorter than a trigram (or
// with no three letters or digits in a row), else the trigram indexes. Null
// for a text with a wildcard or escape of its own.
const plain = (q) => q !== '' && !/[%_\\]/.test(q);
const trigrams = (q) => /[\p{L}\p{N}]{3}/u.test(q);
const keys = (text) => `pos.kv_gram_keys(${text})`;
const narrow = {
  products: (q, a) => (!plain(q) ? null : trigrams(q)
    ? `(public.kv_unaccent(lower(${a}.name)) LIKE public.kv_unaccent(lower(${like(q)})) OR ${a}.sku ILIKE ${like(q)}
        OR ${a}.barcode ILIKE ${like(q)})`
    : `(pos.kv_grams(${a}.name_folded, lower(${a}.sku), lower(${a}.barcode)) @> ${keys(`public.kv_unaccent(lower(${lit(q)}))`)}
        OR pos.kv_grams(${a}.name_folded, lower(${a}.sku), lower(${a}.barcode)) @> ${keys(`lower(${lit(q)})`)})`),
  customers: (q, a) => (!plain(q) ? null : trigrams(q)
    ? `(${a}.name_folded LIKE public.kv_unaccent(lower(${like(q)})) OR ${a}.phone ILIKE ${like(q)} OR ${a}.doc_number ILIKE ${like(q)})`
    : `(pos.kv_grams(${a}.name_folded, lower(${a}.phone), lower(${a}.doc_number)) @> ${keys(`public.kv_unaccent(lower(${lit(q)}))`)}
        OR pos.kv_grams(${a}.name_folded, lower(${a}.phone), lower(${a}.doc_number)) @> ${keys(`lower(${lit(q)})`)})`),
  ncf: (q, a) => (!plain(q) ? null : trigrams(q) ? `${a}.ncf ILIKE ${like(q)}`
    : `(${a}.ncf IS NOT NULL AND pos.kv_grams(lower(${a}.ncf)) @> ${keys(`lower(${lit(q)})`)})`),
};
// The ids of `table` (products, customers) of the business `o` the index gives, or true.
const among = (kind, table, q, o, a) => {
  const test = narrow[kind](q, 'x');
  return !test || !narrowing?.[kind] ? 'true'
    : `${a}.id = ANY(ARRAY(SELECT x.id FROM ${table} x WHERE x.organization_id = ${o} AND ${test}))`;
};
const amongProducts = (q, o, a) => among('products', 'pos.products', q, o, a);
const amongCustomers = (q, o, a) => among('customers', 'pos.customers', q, o, a);
const amongNcfs = (q, o, a) => {
  const test = narrow.ncf(q, 'x');
  return !test || !narrowing?.ncf ? `${a}.ncf ILIKE ${like(q)}`
    : `${a}.ncf = ANY(ARRAY(SELECT x.ncf FROM pos.sales x WHERE x.organization_id = ${o} AND ${test} AND x.ncf ILIKE ${like(q)}))`;
};
// While the narrowed form of each floor is written: the kinds whose rows
// that may hold the text are few (under 1,000, as the index says), read
// alone by id; a kind whose rows are many is walked in the order shown.
let narrowing = null;
const TABLES = { products: 'pos.products', customers: 'pos.customers', ncf: 'pos.sales' };
function fewOf(host, q, o) {
  const few = {};
  for (const kind of Object.keys(narrow)) {
    const test = narrow[kind](q, 'x');
    few[kind] = !!test && Number(psql(host, `SET enable_seqscan = off; SELECT count(*) FROM (SELECT 1 FROM ${TABLES[kind]} x
      WHERE x.organization_id = ${o} AND ${test} LIMIT 1000) n`)) < 1000;
  }
  return few;
}
const productText = (q, a) => `(public.kv_unaccent(lower(${a}.name)) LIKE public.kv_unaccent(lower(${like(q)}))
      OR ${a}.sku ILIKE ${like(q)} OR ${a}.barcode ILIKE ${like(q)})`;
const customerText = (q, a) => `(public.kv_unaccent(lower(${a}.name)) LIKE public.kv_unaccent(lower(${like(q)}))
      OR ${a}.phone ILIKE ${like(q)} OR ${a}.doc_number ILIKE ${like(q)})`;

// The hand-written statements, one per search, for the business `o` and its store `s`.
const FLOORS = {
  products: (q, o, s) => `SELECT p.*, c.name AS category_name, c.color AS category_color, COALESCE(st.quantity, 0) AS stock
    FROM pos.products p LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = ${s}
    LEFT JOIN pos.categories c ON c.id = p.category_id
    WHERE p.organization_id = ${o} AND ${productText(q, 'p')} AND ${amongProducts(q, o, 'p')}
    ORDER BY p.is_active DESC, p.name, p.id LIMIT 25`,
  customers: (q, o) => `SELECT c.*,
      (SELECT count(*) FROM pos.sales x WHERE x.organization_id = c.organization_id AND x.customer_id = c.id AND x.status = 'COMPLETED'),
      (SELECT COALESCE(SUM(x.total), 0) FROM pos.sales x WHERE x.organization_id = c.organization_id AND x.customer_id = c.id
         AND x.status = 'COMPLETED')
    FROM pos.customers c WHERE c.organization_id = ${o} AND ${customerText(q, 'c')} AND ${amongCustomers(q, o, 'c')}
    ORDER BY c.is_active DESC, c.name, c.id LIMIT 25`,
  'till customers': (q, o) => `SELECT c.id, c.name, c.doc_number, c.balance FROM pos.customers c
    WHERE c.organization_id = ${o} AND c.is_active AND ${customerText(q, 'c')} AND ${amongCustomers(q, o, 'c')}
    ORDER BY c.name, c.id LIMIT 8`,
  till: (q, o, s) => `SELECT p.id, p.name, p.sku, p.barcode, p.price, p.unit, p.track_stock, p.sells_loose,
      c.color AS category_color, COALESCE(st.quantity, 0) AS stock
    FROM pos.products p LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = ${s}
    LEFT JOIN pos.categories c ON c.id = p.category_id
    WHERE p.organization_id = ${o} AND p.is_active AND (public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower(${like(q)}))
      OR lower(p.sku) LIKE lower(${lit(`${q}%`)}) OR p.barcode = ${lit(q)}) AND ${amongProducts(q, o, 'p')}
    ORDER BY p.name LIMIT 60`,
  picker: (q, o, s) => `SELECT p.id, p.name, p.sku, p.unit, p.cost, COALESCE(st.quantity, 0) AS stock
    FROM pos.products p LEFT JOIN inv.stock st ON st.store_id = ${s} AND st.product_id = p.id
    WHERE p.organization_id = ${o} AND p.is_active AND p.track_stock AND ${productText(q, 'p')} AND ${amongProducts(q, o, 'p')}
    ORDER BY p.name, p.id LIMIT 21`,
  stock: (q, o, s) => `SELECT p.id, p.name, p.sku, p.barcode, p.unit, COALESCE(c.name, '—') AS category,
      p.cost, p.price, p.min_stock, COALESCE(st.quantity, 0) AS quantity,
      COALESCE(st.quantity, 0) * p.cost AS cost_value, COALESCE(st.quantity, 0) * p.price AS retail_value
    FROM pos.products p LEFT JOIN inv.stock st ON st.store_id = ${s} AND st.product_id = p.id
    LEFT JOIN pos.categories c ON c.id = p.category_id
    WHERE p.organization_id = ${o} AND p.is_active AND p.track_stock AND ${productText(q, 'p')} AND ${amongProducts(q, o, 'p')}
    ORDER BY p.name, p.id LIMIT 60`,
  header: (q, o, s) => `SELECT
    (SELECT json_agg(x) FROM (SELECT p.id, p.name, p.sku, p.barcode, p.price, COALESCE(st.quantity, 0) AS stock
       FROM pos.products p LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = ${s}
       WHERE p.organization_id = ${o} AND ${productText(q, 'p')} AND ${amongProducts(q, o, 'p')} ORDER BY p.name, p.id LIMIT 20) x),
    (SELECT json_agg(x) FROM (SELECT s.id, s.number, s.ncf, s.total, s.sold_at, c.name FROM pos.sales s
       LEFT JOIN pos.customers c ON c.id = s.customer_id
       WHERE s.organization_id = ${o} AND s.id IN (
         (SELECT s.id FROM pos.sales s WHERE s.organization_id = ${o} AND ${amongNcfs(q, o, 's')}
           ORDER BY s.sold_at DESC, s.id DESC LIMIT 20)
         UNION ALL (SELECT s.id FROM pos.sales s WHERE s.organization_id = ${o} AND s.number = ${digits(q)}
           ORDER BY s.sold_at DESC, s.id DESC LIMIT 20)
         UNION ALL (SELECT s.id FROM pos.sales s JOIN pos.customers c ON c.id = s.customer_id
           WHERE s.organization_id = ${o} AND c.name ILIKE ${like(q)} AND ${amongCustomers(q, o, 'c')}
           ORDER BY s.sold_at DESC, s.id DESC LIMIT 20))
       ORDER BY s.sold_at DESC, s.id DESC LIMIT 20) x),
    (SELECT json_agg(x) FROM (SELECT c.id, c.name, c.phone, c.doc_number, c.balance FROM pos.customers c
       WHERE c.organization_id = ${o} AND ${customerText(q, 'c')} AND ${amongCustomers(q, o, 'c')} ORDER BY c.name, c.id LIMIT 20) x)`,
  sales: (q, o) => `SELECT s.*, c.name AS customer_name, u.name AS cashier_name, st.name AS store_name
    FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id LEFT JOIN core.users u ON u.id = s.user_id
    LEFT JOIN core.stores st ON st.id = s.store_id
    WHERE s.organization_id = ${o} AND s.id IN (
      (SELECT s.id FROM pos.sales s WHERE s.organization_id = ${o} AND ${amongNcfs(q, o, 's')}
        ORDER BY s.sold_at DESC, s.id DESC LIMIT 30)
      UNION ALL (SELECT s.id FROM pos.sales s WHERE s.organization_id = ${o} AND s.number = ${digits(q)}
        ORDER BY s.sold_at DESC, s.id DESC LIMIT 30)
      UNION ALL (SELECT s.id FROM pos.sales s JOIN pos.customers c ON c.id = s.customer_id
        WHERE s.organization_id = ${o} AND public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower(${like(q)}))
          AND ${amongCustomers(q, o, 'c')} ORDER BY s.sold_at DESC, s.id DESC LIMIT 30))
    ORDER BY s.sold_at DESC, s.id DESC LIMIT 30`,
};

const SEARCHES = [
  { name: 'products', hash: '#/products', ready: '#prodRows tr', field: '#prodQ', texts: ['café', 'qu', 'zq', 'zqx'],
    items: '#prodRows tr', call: (q) => ['products_list', { q, categoryId: null, low: false, page: 1 }] },
  { name: 'till', hash: '#/pos', ready: '#posGrid .pos-tile', field: '#posSearch', texts: ['art', 'qu', 'zq'],
    items: '#posGrid .pos-tile', call: (q) => ['pos_search', { q, categoryId: null }] },
  { name: 'customers', hash: '#/customers', ready: '#custRows tr', field: '#custQ', texts: ['pér', 'xi', 'zq'],
    items: '#custRows tr', call: (q) => ['customers_list', { q, balance: false, page: 1 }] },
  // Typed into the header's field and sent with Enter: the search view shows
  // products, sales and customers.
  { name: 'header', hash: '#/dashboard', ready: '#globalSearchInput', field: '#globalSearchInput',
    texts: ['c', 'p', 'q', 'xi', 'zq'], enter: true,
    items: '#srchProducts .list-group-item, #srchSales .list-group-item, #srchCustomers .list-group-item',
    call: (q) => ['global_search', { q }] },
  // Typed into the list's field and sent with Enter: the address then holds the text.
  { name: 'sales', hash: '#/sales', ready: '#salesRows tr', field: '#salesQ', texts: ['c', 'cl', 'cli', 'pér', 'zq'], enter: true,
    items: '#salesRows tr, #salesEmpty:not(.d-none)', call: (q) => ['sales_list', { q, status: '', from: null, to: null, page: 1 }] },
  // The stock movement form's product picker: its matches (or the words
  // saying there are none) under the field.
  { name: 'picker', hash: '#/inventory/move', ready: '#moveProduct', field: '#moveProduct', texts: ['caf', 'qu', 'zq'],
    items: '#moveProductList .list-group-item', call: (q) => ['inventory_products', { q, limit: 21, untracked: false }] },
  // Typed as soon as the first rows show, while the whole list is still coming.
  { name: 'stock', hash: '#/inventory', ready: '#invRows tr', field: '#invQ', texts: ['caf', 'que', 'zq'], early: true,
    call: (q) => ['inventory_list', { filter: 'all', q, first: 60 }] },
];
// Timed from here alone (see above).
const CALLS = [
  { name: 'till customers', texts: ['p', 'pé', 'pér', 'x', 'xi', 'z', 'zq'], call: (q) => ['pos_customers', { q }] },
];

// The statement's own time on the server (planning and execution), the
// median of the rounds.
function statementTime(host, sql) {
  const times = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    const plan = JSON.parse(psql(host, `EXPLAIN (ANALYZE, TIMING OFF, FORMAT JSON) ${sql}`))[0];
    times.push(plan['Planning Time'] + plan['Execution Time']);
  }
  return median(times);
}

// The faster of the plain statement and the one narrowed through an index.
function floorOf(host, name, q, org, store) {
  narrowing = null;
  const whole = statementTime(host, FLOORS[name](q, org, store));
  narrowing = fewOf(host, q, org);
  const narrowed = statementTime(host, FLOORS[name](q, org, store));
  narrowing = null;
  return Math.min(whole, narrowed);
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

// The stock screen: types `key` and answers the time from the key to the
// frame where the rows shown are `want`'s own (the names `expected` holds,
// first and last of those drawn, or the empty list's words), once the
// answer to that text is in (when the page asked the back end for it).
async function typedForAnswer(page, key, text, expected) {
  await page.evaluate(() => { window.__kvKey = null; window.__kvMark = performance.now(); });
  await page.keyboard.type(key);
  return page.evaluate(({ want, names }) => new Promise((ok, fail) => {
    const start = window.__kvKey ?? window.__kvMark;
    const asked = () => window.__kvAsked.has(want);
    const answered = () => window.__kvAnswered.get(want);
    const rows = () => [...document.querySelectorAll('#invRows tr')].map((tr) => tr.querySelector('.fw-semibold')?.textContent)
      .filter((n) => n != null);
    const showsIt = () => {
      if (names.length === 0) return !document.getElementById('invEmpty').classList.contains('d-none');
      const shown = rows();
      return shown.length > 0 && shown[0] === names[0] && names.includes(shown.at(-1));
    };
    const tick = () => {
      const now = performance.now();
      if (now - start > 120_000) { fail(new Error(`"${want}" not shown within 120 s`)); return; }
      if ((asked() && answered() == null) || !showsIt()) { requestAnimationFrame(tick); return; }
      requestAnimationFrame(() => ok(Math.max(performance.now(), answered() ?? 0) - start));
    };
    requestAnimationFrame(tick);
  }), { want: text, names: expected.rows.map((r) => r.name) });
}

// In the page: the moments the stock list's answers for a text came in.
async function watchStockAnswers(page) {
  await page.evaluate(() => {
    if (window.__kvAnswered) return;
    window.__kvAsked = new Set();
    window.__kvAnswered = new Map();
    const bare = window.fetch;
    window.fetch = async (url, init) => {
      let q = null;
      try {
        const body = JSON.parse(init?.body ?? 'null');
        if (body?.cmd === 'inventory_list' && body.args?.q) q = body.args.q;
      } catch (_) { /* not a call */ }
      if (q != null) window.__kvAsked.add(q);
      const res = await bare(url, init);
      if (q == null) return res;
      const text = await res.text();
      window.__kvAnswered.set(q, performance.now());
      return new Response(text, { status: res.status, headers: res.headers });
    };
  });
}

const seed = (host, count) => {
  const shop = seedShop(host,
    { products: count, customers: Math.max(1, count / 5), sales: Math.max(1, count / 5), history: yearOfSales(count) });
  psql(host, RARE);
  return shop;
};
const title = (count) => `${count.toLocaleString('en')} products, ${(count / 5).toLocaleString('en')} customers, `
  + `${yearOfSales(count).toLocaleString('en')} sales over the year`;
function head() {
  console.log('| search | typed | floor: one statement | back end\'s own call | first rows after the key | ratio to the floor | ≤ 0.5 s | load |');
  console.log('|---|---|---:|---:|---:|---:|---|---:|');
}
const row = (name, shown, floor, own, first) => console.log(`| ${name} | ${shown} | ${floor.toFixed(1)} | ${ms(own)} | ${ms(first)} | `
  + `${Number.isFinite(first) ? `${(first / floor).toFixed(0)}×` : '—'} | ${Number.isFinite(first) ? (first <= 500 ? 'yes' : '**no**') : (own <= 500 ? 'yes' : '**no**')} | ${load()} |`);

await eachSize({ seed, title, head }, async ({ host, page }) => {
  const org = psql(host, 'SELECT id FROM core.organizations ORDER BY id LIMIT 1');
  const store = psql(host, `SELECT id FROM core.stores WHERE organization_id = ${org} ORDER BY id LIMIT 1`);
  const pending = new Set();
  page.on('request', (r) => { if (r.url().endsWith('/__invoke')) pending.add(r); });
  const done = (r) => pending.delete(r);
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  await page.evaluate(() => document.addEventListener('keydown', (ev) => { window.__kvKey = ev.timeStamp; }, true));
  await watchStockAnswers(page);

  for (const search of SEARCHES) {
    if (ONLY && !ONLY.includes(search.name)) continue;
    for (const text of search.texts) {
      const keys = search.enter ? [text] : [...text];
      const times = keys.map(() => []);
      const expected = [];
      let sofar = '';
      for (const key of keys) {
        sofar = search.enter ? key : sofar + key;
        expected.push(search.early ? await host.invoke(...search.call(sofar)) : null);
      }
      // One round unmeasured: the back end's caches warm.
      for (let round = 0; round <= ROUNDS; round += 1) {
        await callsDone(page, pending);
        await page.evaluate((hash) => { location.hash = hash; }, search.hash);
        await page.locator(search.ready).first().waitFor({ timeout: 120_000 });
        if (!search.early) await callsDone(page, pending);
        await page.locator(search.field).fill('');
        await page.locator(search.field).focus();
        if (!search.early) {
          await page.waitForTimeout(QUIET);
          await callsDone(page, pending);
        }
        sofar = '';
        for (let i = 0; i < keys.length; i += 1) {
          sofar = search.enter ? keys[i] : sofar + keys[i];
          const t = search.early ? await typedForAnswer(page, keys[i], sofar, expected[i]) : await typed(page, search, keys[i], sofar);
          if (round > 0) times[i].push(t);
          if (!search.early) await callsDone(page, pending);
        }
        // Back to the dashboard once the screen's calls are in: the next opening starts afresh.
        await callsDone(page, pending);
        await page.evaluate(() => { location.hash = '#/dashboard'; });
      }
      sofar = '';
      for (let i = 0; i < keys.length; i += 1) {
        sofar = search.enter ? keys[i] : sofar + keys[i];
        const floor = floorOf(host, search.name, sofar, org, store);
        const own = await backEnd(host, ...search.call(sofar));
        row(search.name, `"${sofar}"${search.enter ? ' + Enter' : ''}`, floor, own, median(times[i]));
      }
    }
  }
  for (const c of CALLS) {
    if (ONLY && !ONLY.includes(c.name)) continue;
    for (const text of c.texts) {
      await backEnd(host, ...c.call(text), 1);
      row(c.name, `"${text}"`, floorOf(host, c.name, text, org, store), await backEnd(host, ...c.call(text)), NaN);
    }
  }
  // Each search's id function alone, in the same shop.
  if (!ONLY || ONLY.includes('plans')) {
    console.log('');
    printPlans(host, org, store);
  }
});
