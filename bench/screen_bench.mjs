// What the screen benches share: the command line's sizes and rounds, a
// throw-away shop at each size opened in headless Chromium, medians of
// rounds, the figures' table line, the back end's own answer to a call (the
// floor of each step), and the page's clocks for a step.
import { closeBrowser, openApp, seedCatalogue, startBusiness } from '../tests/browser/support.mjs';

export const SIZES = (process.argv[2] || '1000,10000,100000').split(',').map(Number);
export const ROUNDS = Number(process.argv[3] || 3);
const VIEWPORT = { width: 1366, height: 768 };
const BUSINESS = { name: 'Almacén Grande', owner_name: 'Marta Grande', owner_email: 'marta@almacen.do',
  password: 'clave-segura-1', rnc: null, phone: null, business_type: 'supermercado', locale: 'es' };

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
export const medians = (rs) => Object.fromEntries(['whole', 'trip', 'page', 'longest'].map((k) => [k, median(rs.map((r) => r[k]))]));
export const ms = (v) => (Number.isFinite(v) ? v.toFixed(0) : '—');

export function line(label, floor, r) {
  console.log(`| ${label} | ${ms(floor)} | ${ms(r.whole)} | ${ms(r.trip)} | ${ms(r.page)} | ${ms(r.longest)} |`);
}

export function tableHead() {
  console.log('| step | back end alone | whole | answer trip | page share | longest task |');
  console.log('|---|---:|---:|---:|---:|---:|');
}

// The back end's own time for one call, asked from here (median of rounds).
export async function backEnd(host, cmd, args, rounds = ROUNDS) {
  const times = [];
  for (let i = 0; i < rounds; i += 1) {
    const t = performance.now();
    await host.invoke(cmd, args);
    times.push(performance.now() - t);
  }
  return median(times);
}

// At each size: a throw-away test host and business, `seed(host, count)`
// (timed, its answer handed on as `shop`), the title `title(count)` and the
// table's head printed, then the app at 1366×768 on the dashboard for
// `measure({ host, page, count, shop })`.
export async function eachSize({ seed = seedCatalogue, title = (count) => `${count.toLocaleString('en')} products`, head = tableHead },
  measure) {
  for (const count of SIZES) {
    const host = await startBusiness(BUSINESS);
    try {
      const seeding = performance.now();
      const shop = await seed(host, count);
      console.log(`\n${title(count)} (seeded in ${ms(performance.now() - seeding)} ms)\n`);
      head();
      const { browser, page } = await openApp(host, { viewport: VIEWPORT, path: '/dashboard' });
      try {
        await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
        await measure({ host, page, count, shop });
      } finally {
        await browser.close();
      }
    } finally {
      await host.stop();
    }
  }
  await closeBrowser();
}

export async function toDashboard(page) {
  await page.evaluate(() => { location.hash = '#/dashboard'; });
  await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
}

// In the page: long tasks as they come (__kvLong), and the moment of the
// first of `events` since a step cleared __kvStart (the event's own time
// stamp, or with `stamp: 'handler'` the moment its handler ran). Then what a
// step's figures are made of:
// - __kvLongest(start): the longest task begun since `start`;
// - __kvLastInvoke(seen): the last call to the back end among the page's
//   resources past the first `seen`;
// - __kvFigures(start, end, f): the whole time, the trip of the answer `f`
//   (request to last byte), the page's share (last byte to `end`) and the
//   longest task;
// - __kvPainted(ready, poll): the time of the frame painted once `ready()`
//   holds, asked each frame (or each `poll`).
export async function instrument(page, { events = ['keydown', 'mousedown'], stamp = 'event' } = {}) {
  await page.evaluate(({ events, stamp }) => {
    window.__kvLong = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__kvLong.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
    for (const type of events) {
      document.addEventListener(type, (ev) => {
        if (window.__kvStart == null) window.__kvStart = stamp === 'handler' ? performance.now() : ev.timeStamp;
      }, true);
    }
    window.__kvLongest = (start) => window.__kvLong.filter(([s]) => s >= start).reduce((m, [, d]) => Math.max(m, d), 0);
    window.__kvLastInvoke = (seen) => performance.getEntriesByType('resource').slice(seen).filter((e) => e.name.endsWith('/__invoke')).at(-1);
    window.__kvFigures = (start, end, f) => ({ whole: end - start, trip: f ? f.responseEnd - f.startTime : NaN,
      page: f ? end - f.responseEnd : NaN, longest: window.__kvLongest(start) });
    window.__kvPainted = (ready, poll = requestAnimationFrame) => new Promise((ok) => {
      const tick = () => {
        if (!ready()) { poll(tick); return; }
        requestAnimationFrame(() => setTimeout(() => ok(performance.now())));
      };
      tick();
    });
  }, { events, stamp });
}

// Opens `hash` from the dashboard, round after round: each round's figures
// from the hash change to the frame painted once `selector` is in the page.
export async function openRounds(page, hash, selector, rounds = ROUNDS) {
  const figures = [];
  for (let i = 0; i < rounds; i += 1) {
    await toDashboard(page);
    figures.push(await page.evaluate(({ hash, selector }) => {
      const start = performance.now();
      const seen = performance.getEntriesByType('resource').length;
      location.hash = hash;
      return window.__kvPainted(() => document.querySelector(selector))
        .then((end) => window.__kvFigures(start, end, window.__kvLastInvoke(seen)));
    }, { hash, selector }));
  }
  return figures;
}
