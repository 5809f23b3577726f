// The new stock movement and the movements screen in headless Chromium at
// shop sizes: opening each (plain, and from a stock row naming a product),
// and picking a product in each one's product field, typed a letter at a time
// or scanned. For each step it prints the back end's own answer to the same
// call asked straight from here (the floor), the whole time (from the key or
// the hash change to the painted result), the answer's trip, the page's share
// and the longest task that held the page meanwhile.
//
//   KV_TESTHOST=build/kv-testhost node bench/move_screens_bench.mjs [sizes=1000,10000,100000] [rounds=3]
//
// Each size gets a throw-away test host and business; nothing is asserted.
import { closeBrowser, openApp, scan, seedCatalogue, startBusiness } from '../tests/browser/support.mjs';

const SIZES = (process.argv[2] || '1000,10000,100000').split(',').map(Number);
const ROUNDS = Number(process.argv[3] || 3);
const VIEWPORT = { width: 1366, height: 768 };
// "a" matches every product, "ca"…"café" one in seven (seedCatalogue's names).
const LETTERS = ['c', 'a', 'f', 'é'];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const medians = (rs) => Object.fromEntries(['whole', 'trip', 'page', 'longest'].map((k) => [k, median(rs.map((r) => r[k]))]));
const ms = (v) => (Number.isFinite(v) ? v.toFixed(0) : '—');

async function backEnd(host, cmd, args) {
  const times = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    const t = performance.now();
    await host.invoke(cmd, args);
    times.push(performance.now() - t);
  }
  return median(times);
}

// Long tasks as they come, the moment of the first key of a step, and a
// waiter for the next answer handled and painted (the test shell counts
// handled answers in __kvSettled).
async function instrument(page) {
  await page.evaluate(() => {
    window.__kvLong = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__kvLong.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
    const longestSince = (start) => window.__kvLong.filter(([s]) => s >= start).reduce((m, [, d]) => Math.max(m, d), 0);
    const lastInvoke = (seen) => performance.getEntriesByType('resource').slice(seen).filter((e) => e.name.endsWith('/__invoke')).at(-1);
    // Resolves once `ready()` holds and the frame after it is painted.
    window.__kvUntil = (ready, start, seen) => new Promise((ok) => {
      const tick = () => {
        if (!ready()) { requestAnimationFrame(tick); return; }
        requestAnimationFrame(() => setTimeout(() => {
          const end = performance.now();
          const f = lastInvoke(seen);
          const from = window.__kvStart ?? start;
          ok({ whole: end - from, trip: f ? f.responseEnd - f.startTime : NaN, page: f ? end - f.responseEnd : NaN,
            longest: longestSince(from) });
        }));
      };
      tick();
    });
    document.addEventListener('keydown', () => { if (window.__kvStart == null) window.__kvStart = performance.now(); }, true);
  });
}

// Opens `hash` from the dashboard: time until `selector` is in the page.
async function open(page, hash, selector) {
  const rounds = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    await page.evaluate(() => { location.hash = '#/dashboard'; });
    await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
    rounds.push(await page.evaluate(({ hash, selector }) => {
      window.__kvStart = null;
      const start = performance.now();
      const seen = performance.getEntriesByType('resource').length;
      location.hash = hash;
      return window.__kvUntil(() => document.querySelector(selector), start, seen);
    }, { hash, selector }));
  }
  return medians(rounds);
}

// A step made by keys: from the first key until an answer came and
// `selector` (a CSS selector, with `text` its text when given) is in the page.
async function keyed(page, act, selector, text = null) {
  const waiting = page.evaluate(({ selector, text }) => {
    window.__kvStart = null;
    const seen = performance.getEntriesByType('resource').length;
    const answered = () => performance.getEntriesByType('resource').slice(seen).some((e) => e.name.endsWith('/__invoke'));
    const ready = () => {
      const el = answered() && document.querySelector(selector);
      return el && (text == null || el.textContent.includes(text));
    };
    return new Promise((ok) => setTimeout(() => ok(window.__kvUntil(ready, performance.now(), seen)), 0));
  }, { selector, text });
  await act();
  return waiting;
}

function line(label, floor, r) {
  console.log(`| ${label} | ${ms(floor)} | ${ms(r.whole)} | ${ms(r.trip)} | ${ms(r.page)} | ${ms(r.longest)} |`);
}

// Typed into a picker a letter at a time, each after the last one's matches are drawn.
async function typing(page, host, screen, field, list, untracked) {
  await page.focus(field);
  let typed = '';
  for (const letter of LETTERS) {
    typed += letter;
    const want = (await host.invoke('inventory_products', { q: typed, limit: 1, untracked }))[0].name;
    const r = await keyed(page, () => page.keyboard.type(letter), `${list} [role=option]`, want);
    line(`${screen}: typed "${typed}", matches shown`, await backEnd(host, 'inventory_products', { q: typed, limit: 21, untracked }), r);
  }
  await page.keyboard.press('Escape');
}

async function benchSize(count) {
  const host = await startBusiness({ name: 'Almacén Grande', owner_name: 'Marta Grande', owner_email: 'marta@almacen.do',
    password: 'clave-segura-1', rnc: null, phone: null, business_type: 'supermercado', locale: 'es' });
  try {
    const seeding = performance.now();
    seedCatalogue(host, count);
    const code = String(7460000000000 + Math.ceil(count / 2));
    const product = (await host.invoke('inventory_products', { code }))[0];
    // Some history for the ledger: this month's movements of the product scanned.
    for (let i = 0; i < 20; i += 1) {
      await host.invoke('inventory_move', { input: { product_id: product.id, kind: 'IN', milli_qty: 1000, note: null } });
    }
    console.log(`\n${count.toLocaleString('en')} products (seeded in ${ms(performance.now() - seeding)} ms)\n`);
    console.log('| step | back end alone | whole | answer trip | page share | longest task |');
    console.log('|---|---:|---:|---:|---:|---:|');
    const { browser, page } = await openApp(host, { viewport: VIEWPORT, path: '/dashboard' });
    try {
      await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
      await instrument(page);

      line('move: open from a stock row', await backEnd(host, 'inventory_products', { id: product.id }),
        await open(page, `#/inventory/move?product=${product.id}`, '#moveStock:not(:empty)'));
      line('move: open', NaN, await open(page, '#/inventory/move', '#moveProduct:focus'));
      await typing(page, host, 'move', '#moveProduct', '#moveProductList', false);
      await page.fill('#moveProduct', '');
      line('move: scanned, product picked', await backEnd(host, 'inventory_products', { code }),
        await keyed(page, () => scan(page, code), '#moveStock', 'Existencia actual'));

      line('movements: open, first rows', await backEnd(host, 'inventory_movements', {}),
        await open(page, '#/inventory/movements', '#movRows tr'));
      line('movements: open from a stock row', await backEnd(host, 'inventory_movements', { productId: product.id }),
        await open(page, `#/inventory/movements?product=${product.id}`, '#movRows tr'));
      await page.fill('#movProduct', '');
      await page.keyboard.press('Enter');
      await typing(page, host, 'movements', '#movProduct', '#movProductList', true);
      // From a product without movements, so the rows drawn are the scanned one's.
      await page.fill('#movProduct', '');
      await scan(page, '7460000000001');
      await page.locator('#movEmpty:not(.d-none)').waitFor();
      line('movements: scanned, its rows drawn', await backEnd(host, 'inventory_movements', { productId: product.id }),
        await keyed(page, () => scan(page, code), '#movRows tr', product.name));
    } finally {
      await browser.close();
    }
  } finally {
    await host.stop();
  }
}

for (const size of SIZES) await benchSize(size);
await closeBrowser();
