// The stock screen and the catalogue report in headless Chromium at shop
// sizes: how long each takes to show its first rows, and each step of its
// filter, beside the floor of the same run (the back end's own answer to the
// same call, asked straight from here, no page: what the screen would wait
// for if it asked the back end at each step). For each step it prints
// the whole time (from the key or the click to the painted rows), the
// answer's trip (request to last byte, as the page's resource timing saw
// it), the page's own share (last byte to painted: reading the answer and
// drawing it) and the longest task that held the page meanwhile.
//
//   KV_TESTHOST=build/kv-testhost node bench/stock_screen_bench.mjs [sizes=1000,10000,100000] [rounds=3]
//
// Each size gets a throw-away test host and business; nothing is asserted.
import { closeBrowser, openApp, seedCatalogue, startBusiness } from '../tests/browser/support.mjs';
import { backEnd as backEndAlone, line, medians, ms, tableHead } from './screen_bench.mjs';

const SIZES = (process.argv[2] || '1000,10000,100000').split(',').map(Number);
const ROUNDS = Number(process.argv[3] || 3);
const VIEWPORT = { width: 1366, height: 768 };
// The search is typed a letter at a time, each after the last one's rows
// are painted; "c" matches every product, "ca"…"café" one in seven.
const LETTERS = ['c', 'a', 'f', 'é'];
const SELECTS = ['low', 'out', 'all'];

const backEnd = (host, cmd, args, rounds = ROUNDS) => backEndAlone(host, cmd, args, rounds);

// In the page: long tasks as they come, and a waiter for the next answer
// handled and painted (the test shell counts handled answers in __kvSettled).
async function instrument(page) {
  await page.evaluate(() => {
    window.__kvLong = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__kvLong.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
    window.__kvArm = () => {
      const before = window.__kvSettled || 0;
      const seen = performance.getEntriesByType('resource').length;
      window.__kvStart = null;
      window.__kvDone = new Promise((ok) => {
        const check = () => {
          if ((window.__kvSettled || 0) <= before) { setTimeout(check, 1); return; }
          // Painted: the frame after the answer was drawn.
          requestAnimationFrame(() => setTimeout(() => {
            const end = performance.now();
            const fetches = performance.getEntriesByType('resource').slice(seen).filter((e) => e.name.endsWith('/__invoke'));
            const f = fetches.at(-1);
            const start = window.__kvStart ?? (f ? f.startTime : end);
            const longest = window.__kvLong.filter(([s]) => s >= start).reduce((m, [, d]) => Math.max(m, d), 0);
            ok({ whole: end - start, trip: f ? f.responseEnd - f.startTime : NaN, page: f ? end - f.responseEnd : NaN, longest });
          }));
        };
        check();
      });
    };
    // The moment a key or a click was made, on the page's clock.
    for (const type of ['keydown', 'mousedown', 'change']) {
      document.addEventListener(type, (ev) => { if (window.__kvStart == null) window.__kvStart = ev.timeStamp; }, true);
    }
  });
}

// Opens a screen from the dashboard: time to the first painted row.
async function open(page, hash, rowSelector) {
  return page.evaluate(({ hash, rowSelector }) => new Promise((ok) => {
    const start = performance.now();
    const seen = performance.getEntriesByType('resource').length;
    location.hash = hash;
    const tick = () => {
      if (!document.querySelector(rowSelector)) { requestAnimationFrame(tick); return; }
      requestAnimationFrame(() => setTimeout(() => {
        const end = performance.now();
        const f = performance.getEntriesByType('resource').slice(seen).filter((e) => e.name.endsWith('/__invoke')).at(-1);
        const longest = window.__kvLong.filter(([s]) => s >= start).reduce((m, [, d]) => Math.max(m, d), 0);
        ok({ whole: end - start, trip: f ? f.responseEnd - f.startTime : NaN, page: f ? end - f.responseEnd : NaN, longest });
      }));
    };
    tick();
  }), { hash, rowSelector });
}

// Opens a long list's screen from the dashboard: time until the whole list
// is in the page (as tall as all its rows; the first screen of rows comes ahead).
async function openWhole(page, hash, count) {
  await page.evaluate(() => { location.hash = '#/dashboard'; });
  await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
  return page.evaluate(({ hash, count }) => new Promise((ok) => {
    const start = performance.now();
    location.hash = hash;
    const tick = () => {
      if (document.documentElement.scrollHeight <= count * 20) { requestAnimationFrame(tick); return; }
      requestAnimationFrame(() => setTimeout(() => {
        const end = performance.now();
        const longest = window.__kvLong.filter(([s]) => s >= start).reduce((m, [, d]) => Math.max(m, d), 0);
        ok({ whole: end - start, trip: NaN, page: NaN, longest });
      }));
    };
    tick();
  }), { hash, count });
}

// Opens the screen from the dashboard, round after round.
async function openedRounds(page, hash, rowSelector) {
  const rounds = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    await page.evaluate(() => { location.hash = '#/dashboard'; });
    await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
    rounds.push(await open(page, hash, rowSelector));
  }
  return rounds;
}

// A step the page answers by itself (the stock screen's search and selector
// pick from the list already read): from the key or the change to the frame
// painted after the pick, which runs in the next animation frame at latest.
async function localStep(page, act) {
  // A letter typed without a key event ("é") counts from here.
  await page.evaluate(() => { window.__kvStart = null; window.__kvArmed = performance.now(); });
  await act();
  return page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
    const end = performance.now();
    const start = window.__kvStart ?? window.__kvArmed;
    const longest = window.__kvLong.filter(([s]) => s >= start).reduce((m, [, d]) => Math.max(m, d), 0);
    ok({ whole: end - start, trip: NaN, page: end - start, longest });
  })))));
}

async function step(page, act) {
  await page.evaluate(() => window.__kvArm());
  await act();
  return page.evaluate(() => window.__kvDone);
}

async function benchSize(count) {
  const host = await startBusiness({ name: 'Almacén Grande', owner_name: 'Marta Grande', owner_email: 'marta@almacen.do',
    password: 'clave-segura-1', rnc: null, phone: null, business_type: 'supermercado', locale: 'es' });
  try {
    const seeding = performance.now();
    seedCatalogue(host, count);
    console.log(`\n${count.toLocaleString('en')} products (seeded in ${ms(performance.now() - seeding)} ms)\n`);
    tableHead();
    const { browser, page } = await openApp(host, { viewport: VIEWPORT, path: '/dashboard' });
    try {
      await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
      await instrument(page);

      // The stock screen: opening, then the search a letter at a time, then the selector.
      const opens = await openedRounds(page, '#/inventory', '#invRows tr');
      const allFloor = await backEnd(host, 'inventory_list', { filter: 'all', q: '' });
      line('stock: open, first rows', await backEnd(host, 'inventory_list', { filter: 'all', q: '', first: 60 }), medians(opens));
      const wholes = [];
      for (let i = 0; i < ROUNDS; i += 1) wholes.push(await openWhole(page, '#/inventory', count));
      line('stock: open, whole list in', allFloor, medians(wholes));
      await page.locator('#invRows tr').first().waitFor();
      let typed = '';
      for (const letter of LETTERS) {
        typed += letter;
        const r = await localStep(page, () => page.keyboard.type(letter));
        line(`stock: typed "${typed}"`, await backEnd(host, 'inventory_list', { filter: 'all', q: typed }), r);
      }
      await page.fill('#invQ', '');
      await page.locator('#invRows tr').first().waitFor();
      for (const choice of SELECTS) {
        const r = await localStep(page, () => page.selectOption('#invFilterSel', choice));
        line(`stock: filter ${choice}`, await backEnd(host, 'inventory_list', { filter: choice, q: '' }), r);
      }
      const scrolled = await page.evaluate(() => new Promise((ok) => {
        const start = performance.now();
        window.scrollTo(0, document.documentElement.scrollHeight);
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => ok(performance.now() - start))));
      }));
      line('stock: scroll to the end', NaN, { whole: scrolled, trip: NaN, page: NaN, longest: NaN });

      // The catalogue report: opening, then the Filter button.
      // The first screen of rows is asked ahead of the whole table, which
      // follows; a Filter is timed to its first rows drawn, after the whole
      // table of the step before is in.
      const reportOpens = await openedRounds(page, '#/reports/catalog', '#repRows tr');
      const catalogFloor = await backEnd(host, 'report_run', { key: 'catalog', preset: 'month' });
      const catalogFirstFloor = await backEnd(host, 'report_run', { key: 'catalog', preset: 'month', first: 60 });
      line('catalogue report: open, first rows', catalogFirstFloor, medians(reportOpens));
      const reportWholes = [];
      for (let i = 0; i < ROUNDS; i += 1) reportWholes.push(await openWhole(page, '#/reports/catalog', count));
      line('catalogue report: open, whole table in', catalogFloor, medians(reportWholes));
      const filters = [];
      for (let i = 0; i < ROUNDS; i += 1) {
        await page.locator('#repPrint:not([disabled])').waitFor({ timeout: 120_000 });
        filters.push(await step(page, () => page.click('#repFilter')));
      }
      line('catalogue report: Filter, first rows', catalogFirstFloor, medians(filters));
    } finally {
      await browser.close();
    }
  } finally {
    await host.stop();
  }
}

for (const count of SIZES) await benchSize(count);
await closeBrowser();
