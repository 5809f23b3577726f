// The far-figure rule in real Chromium, on a small page of the core alone (no
// back end): the bounds of each kind of figure field against the shop's own
// figures, and a figure told by its keys' time stamps whatever its size.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRONTEND, ROOT, closeBrowser, coreScripts, openBrowser, typeStamped, waitFor } from './support.mjs';

const ORIGIN = 'http://kv.test';
const PAGE = `<!doctype html><html lang="es"><head><meta charset="utf-8"></head><body>
<div id="toasts"></div>
<div id="confirmModal" class="modal" tabindex="-1"><div class="modal-dialog"><div class="modal-content">
  <p id="confirmText"></p><h5 id="confirmTitle"></h5>
  <button type="button" id="confirmCancel" data-bs-dismiss="modal">no</button>
  <button type="button" id="confirmOk">ok</button>
</div></div></div>
<form id="form"><input id="limit" type="number" step="0.01" min="0" data-figure></form>
<script src="/assets/js/bootstrap.bundle.min.js"></script>
${coreScripts().map((file) => `<script src="/${file}"></script>`).join('\n')}
</body></html>`;
const FILES = {
  '/': () => PAGE,
  '/lang/es.json': () => readFileSync(join(FRONTEND, 'lang/es.json')),
  '/assets/js/bootstrap.bundle.min.js': () => readFileSync(join(ROOT, 'node_modules/bootstrap/dist/js/bootstrap.bundle.min.js')),
};
for (const file of coreScripts()) FILES[`/${file}`] = () => readFileSync(join(FRONTEND, file));

let browser;
let page;

before(async () => {
  browser = await openBrowser();
  await browser.context.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = FILES[path];
    if (!file) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: path.endsWith('.js') ? 'text/javascript' : path.endsWith('.json') ? 'application/json' : 'text/html', body: file() });
  });
  page = await browser.context.newPage();
  await page.goto(`${ORIGIN}/`);
  await page.evaluate(async () => {
    await KV.loadLang('es');
    window.addEventListener('keydown', KVCore.scanBurst, true);
    window.addEventListener('focusin', KVCore.focusMoved, true);
    KVCore.wireFieldWords();
  });
});

after(async () => {
  await browser?.close();
  await closeBrowser();
});

// Cents and thousandths, as the screens hold them.
test('each kind of figure field asks about what is far from the shop\'s own figures, and about nothing ordinary', async () => {
  const cases = [
    // A price against its own: 45 → 60 is ordinary; three times up or a third down is asked.
    ['price', 4500, 6000, null], ['price', 4500, 13600, 'above'], ['price', 4500, 1400, 'below'], ['price', 4500, 0, null],
    ['price', 85000, 401100, 'above'],
    // A new product's price against its category's span.
    ['newPrice', { low: 4500, high: 85000 }, 6000, null], ['newPrice', { low: 4500, high: 85000 }, 850001, 'above'],
    ['newPrice', { low: 500, high: 2000 }, 100000, null],
    // A young catalogue of sodas and bread takes a sack of rice unasked.
    ['newPrice', { low: 2500, high: 4500 }, 350000, null], ['newPrice', { low: 2500, high: 4500 }, 500001, 'above'],
    // A limit against the shop's highest (RD$ 5,000, RD$ 40,000), and a shop that gives none yet.
    ['limit', 500000, 500000, null], ['limit', 500000, 5000001, 'above'], ['limit', 4000000, 8000000, null],
    ['limit', 4000000, 8000001, 'above'], ['limit', 0, 1000000, null], ['limit', 0, 2500000, null], ['limit', 0, 40110000, 'above'],
    // A float: the first day's bound fits any colmado's; then against the recent floats.
    ['float', 0, 500000, null], ['float', 0, 2000000, null], ['float', 0, 2000001, 'above'],
    ['float', 100000, 300000, null], ['float', 100000, 12000000, 'above'],
    // A delivery: cases and their multiples onto a shelf of 12, the store's own largest.
    ['entry', { low: 0, high: 0, store: 12000 }, 240000, null], ['entry', { low: 0, high: 0, store: 12000 }, 3000001, 'above'],
    // A first day's opening stock, with nothing delivered yet.
    ['entry', { low: 0, high: 0, store: 0 }, 1200000, null], ['entry', { low: 0, high: 0, store: 0 }, 40110000, 'above'],
    ['entry', { low: 500000, high: 500000, store: 0 }, 1500000, null], ['entry', { low: 0, high: 0, store: 2000000 }, 2000000, null],
    // An exit against the stock on hand; a level (an adjustment, a count) ten times it.
    ['exit', 12000, 2000, null], ['exit', 12000, 13000, 'above'], ['exit', 0, 5000, null],
    ['level', 250000, 249000, null], ['level', 250000, 2500001, 'above'], ['level', 10000, 1500000, 'above'],
    // Money against what is due or may be tendered.
    ['due', 85000, 50000, null], ['due', 85000, 85001, 'above'], ['drawer', 500000, 520500, null], ['tender', 220500, 401100, 'above'],
  ];
  const got = await page.evaluate((cs) => cs.map(([kind, expected, figure]) => KV.farFrom(kind, figure, expected)), cases);
  assert.deepEqual(cases.map((c, i) => [...c.slice(0, 3), got[i]]), cases);
});

// Keys made 8 ms apart (a reader), sharing one stamp (a reader sending in
// packets), 29 ms apart, and a person's 35 and 60 ms; three quick keys alone.
// Typed into the field, a reader's keys are put back at once and said to be
// a code read; put there by a screen that took them ahead (the till's amount
// while its dialog opens), the figure is told by the same rule.
test('a figure whose keys came faster than a hand is told by their time stamps, whatever its size', async () => {
  const cases = [
    { typed: '4011', gap: 8, fast: true }, { typed: '40110', gap: 8, fast: true }, { typed: '4011', gap: 0, fast: true },
    { typed: '4011', gap: 29, fast: true }, { typed: '5000', gap: 35, fast: false }, { typed: '5000', gap: 60, fast: false },
    { typed: '200', gap: 8, fast: false }, { typed: '2350.50', gap: 60, fast: false },
  ];
  const field = () => page.evaluate(() => {
    const f = document.getElementById('limit');
    return { value: f.value, fast: KV.keyedFast(f), notice: document.getElementById('toasts').textContent };
  });
  for (const c of cases) {
    // Each case afresh: keys before a move of the focus are no part of a run after it.
    await page.evaluate(() => { document.getElementById('toasts').replaceChildren(); const f = document.getElementById('limit'); f.value = ''; f.blur(); f.focus(); });
    await typeStamped(page, c.typed, { gap: c.gap });
    const typed = await waitFor(`${c.typed} at ${c.gap} ms a key, typed`, async () => {
      const got = await field();
      return !c.fast || got.notice ? got : null;
    });
    assert.deepEqual(typed, c.fast ? { value: '', fast: false, notice: `Se leyó el código ${c.typed}, pero este campo no admite códigos: no se guardó nada.` }
      : { value: c.typed, fast: false, notice: '' }, `${c.typed} at ${c.gap} ms a key, typed`);
    const put = await page.evaluate(({ typed, gap }) => {
      const f = document.getElementById('limit');
      f.value = typed;
      const at = performance.now();
      KV.heardKeys(f, [...typed].map((key, i) => ({ key, at: at + i * gap, person: false })));
      return KV.keyedFast(f);
    }, c);
    assert.equal(put, c.fast, `${c.typed} at ${c.gap} ms a key, put there by a screen`);
  }
  // Typed over by a person, the field no longer holds the reader's figure.
  assert.equal(await page.evaluate(() => {
    const f = document.getElementById('limit');
    f.value = '4011';
    const at = performance.now();
    KV.heardKeys(f, [...'4011'].map((key, i) => ({ key, at: at + i * 8, person: false })));
    return KV.keyedFast(f);
  }), true, 'a reader\'s figure put there');
  await page.keyboard.press('Control+A');
  await typeStamped(page, '5000', { gap: 60 });
  assert.equal(await page.evaluate(() => KV.keyedFast(document.getElementById('limit'))), false, 'typed over by a person');
});

test('a form holding a figure keyed faster than a hand asks first, naming it; a person\'s figure goes unasked', async () => {
  await page.evaluate(() => {
    const form = document.getElementById('form');
    KV.expect(form.limit, { kind: 'limit', expected: () => 500000, show: KV.money, says: (n, most) => KV.t('validation.up_to', { figure: KV.money(most) }) });
    window.__sent = [];
    form.addEventListener('submit', (ev) => { ev.preventDefault(); window.__sent.push(form.limit.value); });
  });
  const question = () => page.waitForFunction(() => document.querySelector('#confirmModal.show') && document.querySelector('#confirmModal').dataset.fade === '');
  const gone = () => page.waitForFunction(() => !document.querySelector('#confirmModal.show') && document.querySelector('#confirmModal').dataset.fade === '');
  // Afresh: the last test's keys, a moment ago in this field, are no part of the reader's run.
  await page.evaluate(() => { document.getElementById('toasts').replaceChildren(); const f = document.getElementById('limit'); f.value = ''; f.blur(); f.focus(); });
  // Read into the field, a code is put back at once and its Enter sends nothing.
  await typeStamped(page, '4011', { gap: 8, enter: 8 });
  await page.locator('#toasts', { hasText: 'Se leyó el código 4011' }).waitFor();
  assert.deepEqual(await page.evaluate(() => [document.getElementById('limit').value, window.__sent]), ['', []], 'a code read: nothing sent');
  // Put there by a screen that took the keys ahead, it is asked about at the person's Enter.
  await page.evaluate(() => {
    const f = document.getElementById('limit');
    f.value = '4011';
    const at = performance.now();
    KV.heardKeys(f, [...'4011'].map((key, i) => ({ key, at: at + i * 8, person: false })));
  });
  await page.keyboard.press('Enter');
  await question();
  assert.equal(await page.locator('#confirmText').innerText(),
    '¿Seguro? RD$ 4,011.00 llegó más rápido de lo que se teclea a mano, como lo escribe un escáner (esperado: hasta RD$ 50,000.00). Confirma solo si la cifra es correcta.');
  await page.click('#confirmCancel');
  await gone();
  assert.deepEqual(await page.evaluate(() => window.__sent), [], 'no: nothing sent');
  await page.keyboard.press('Control+A');
  await typeStamped(page, '5000', { gap: 60, enter: 60 });
  await page.waitForFunction(() => window.__sent.length === 1);
  assert.deepEqual(await page.evaluate(() => [window.__sent, !!document.querySelector('#confirmModal.show')]), [['5000'], false],
    'a person\'s 5,000 is sent at once');
});
