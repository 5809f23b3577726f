// Every screen that lists a shop's products, customers or sales, in headless
// Chromium at 1366×768, at shop sizes: the time from the hash change to the
// painted first rows and the longest task that held the page meanwhile, then
// each key of its search (to the rows' last change, and the longest task),
// beside the floor of the same run: the back end's own answer to the screen's
// first call, asked straight from here.
//
//   KV_TESTHOST=build/kv-testhost node bench/screens_bench.mjs [sizes=1000,10000,100000] [rounds=3] [screens]
//
// `screens`: names of the table in tests/browser/screens.mjs, or their starts
// ("profit report"), comma-separated
// (every screen when absent). Each size gets a throw-away test host and
// business made by the shop generator: that many products, a fifth as many
// customers, a year of sales (yearOfSales: 50,000 at 10,000 products) and a
// day of a fifth as many sales. Nothing is asserted.
import { SCREENS, instrument, openSettled, seedShop, typeKeys, yearOfSales } from '../tests/browser/screens.mjs';
import { ROUNDS, backEnd, eachSize, median, ms } from './screen_bench.mjs';

const ONLY = process.argv[4] ? process.argv[4].split(',') : null;

const line = (screen, step, floor, first, longest, whole = NaN) =>
  console.log(`| ${screen} | ${step} | ${ms(floor)} | ${ms(first)} | ${ms(longest)} | ${ms(whole)} |`);

function tableHead() {
  console.log('| screen | step | back end alone | first rows | longest task | longest task, whole list in |');
  console.log('|---|---|---:|---:|---:|---:|');
}

const seed = (host, count) => seedShop(host,
  { products: count, customers: Math.max(1, count / 5), sales: Math.max(1, count / 5), history: yearOfSales(count) });
const title = (count) => `${count.toLocaleString('en')} products, ${(count / 5).toLocaleString('en')} customers, `
  + `${yearOfSales(count).toLocaleString('en')} sales over the year and ${(count / 5).toLocaleString('en')} in the day`;

await eachSize({ seed, title, head: tableHead }, async ({ host, page, shop }) => {
  await instrument(page);
  // The page's own floor: reading one part of the stock list (10,000
  // rows), its JSON text parsed bare in the same page, the median of the rounds.
  const parse = await page.evaluate(async (rounds) => {
    const text = JSON.stringify(await window.__KV_SHELL__.invoke('inventory_list', { first: 10000 }));
    const times = [];
    for (let i = 0; i < rounds; i += 1) {
      const t = performance.now();
      JSON.parse(text);
      times.push(performance.now() - t);
    }
    return times.sort((a, b) => a - b)[Math.floor((rounds - 1) / 2)];
  }, ROUNDS);
  line('page floor', 'JSON.parse of one part of the stock list', NaN, parse, parse);
  for (const screen of SCREENS) {
    if (ONLY && !ONLY.some((name) => screen.name.startsWith(name))) continue;
    const opens = [];
    // One opening unmeasured: the back end's caches warm.
    await openSettled(page, screen, shop);
    for (let i = 0; i < ROUNDS; i += 1) opens.push(await openSettled(page, screen, shop));
    const floor = screen.floor ? await backEnd(host, ...screen.floor) : NaN;
    line(screen.name, 'open', floor, median(opens.map((r) => r.first)), median(opens.map((r) => r.longest)),
      median(opens.map((r) => r.whole)));
    if (screen.whole) {
      const wholes = [];
      for (let i = 0; i < ROUNDS; i += 1) wholes.push(await openSettled(page, { ...screen, ...screen.whole }, shop));
      line(screen.name, 'open, whole list in', await backEnd(host, ...screen.whole.floor),
        median(wholes.map((r) => r.first)), median(wholes.map((r) => r.longest)));
    }
    if (!screen.search) continue;
    const steps = await typeKeys(page, screen.search);
    let typed = '';
    for (const step of steps) {
      typed += step.key;
      const keyFloor = await backEnd(host, ...screen.search.floor(typed));
      line(screen.name, `typed "${typed}"`, keyFloor, step.first, step.longest);
    }
  }
});
