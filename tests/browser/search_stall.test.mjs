// A text typed into a search while the database stalls: the products screen,
// the customers screen and the till, each with the server's processes
// stopped and with its table locked. The list never shows another text's
// rows without a word; it says in words that its search failed, asks again
// by itself once the database answers, and ends on the text's own rows,
// with the waiting strip gone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  PERSON, SMALL, closeBrowser, holdTable, openApp, psql, scaled, shoot, startBusiness, stopDatabase, waitFor,
} from './support.mjs';

const OWNER = { name: 'Rosa Díaz', email: 'rosa@colmado.do', password: 'clave-segura-1' };
const TEXT = 'Galle';

// Each screen: its search field, the words it shows for a failed search,
// the names its rows show, and the rows the text finds.
const SCREENS = [
  {
    name: 'products', path: '/products', field: '#prodQ', note: '#prodFailed',
    rows: '#prodTableWrap:not(.d-none) #prodRows tr .fw-bold.text-break',
    found: ['Galleta de soda', 'Galleta María', 'Galletas de avena'],
  },
  {
    name: 'customers', path: '/customers', field: '#custQ', note: '#custFailed',
    rows: '#custTableWrap:not(.d-none) #custRows tr a.fw-semibold',
    found: ['Ana Gallego', 'José Gallegos Peña', 'Luisa Gallet'],
  },
  {
    name: 'the till', path: '/pos', field: '#posSearch', note: '#posGridNote',
    rows: '#posGrid .pos-tile .t-name',
    found: ['Galleta de soda', 'Galleta María', 'Galletas de avena'],
  },
];

// Each stall begins before the text is typed and answers its end.
const STALLS = [
  {
    name: 'the database stopped',
    async begin(host) {
      const stopped = stopDatabase(host);
      return async () => stopped.resume();
    },
  },
  {
    name: 'the tables locked',
    async begin(host) {
      const frees = await Promise.all(['pos.products', 'pos.customers'].map((table) => holdTable(host, table)));
      return async () => { for (const free of frees) await free(); };
    },
  },
];

// Rows shown without a word for longer than this (the typing's own pause and
// the strip's first moment) break the rule.
const WORDLESS_MS = 3000;

after(closeBrowser);

describe('a search while the database stalls', () => {
  let host;

  before(async () => {
    host = await startBusiness({ name: 'Colmado Rosa', rnc: '131000002', phone: '809-555-0199', business_type: '', owner_name: OWNER.name,
      owner_email: OWNER.email, password: OWNER.password, locale: 'es', fiscal_enabled: false });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `INSERT INTO pos.products (organization_id, name, sku, price, cost, tax_rate, tax_included, track_stock)
      SELECT ${org}, n, 'S-' || i, 50.00, 30.00, 18, true, false
      FROM unnest(ARRAY['Galleta de soda', 'Galleta María', 'Galletas de avena']) WITH ORDINALITY AS g(n, i);
      INSERT INTO pos.products (organization_id, name, sku, price, cost, tax_rate, tax_included, track_stock)
      SELECT ${org}, 'Producto ' || lpad(i::text, 2, '0'), 'P-' || i, 25.00, 10.00, 18, true, false FROM generate_series(1, 40) i;
      INSERT INTO pos.customers (organization_id, name)
      SELECT ${org}, n FROM unnest(ARRAY['Ana Gallego', 'José Gallegos Peña', 'Luisa Gallet']) AS g(n);
      INSERT INTO pos.customers (organization_id, name) SELECT ${org}, 'Cliente ' || lpad(i::text, 2, '0') FROM generate_series(1, 30) i;`);
  });
  after(async () => { await host?.stop(); });

  // The screen open with its whole first list drawn and no call out; the
  // page then watches, every 50 ms, for rows of another text shown with no
  // word (neither the list's own nor the waiting strip's).
  async function openScreen(app, screen) {
    const page = await app.browser.context.newPage();
    const calls = [];
    const out = new Set();
    const isCall = (req) => req.method() === 'POST' && req.url().endsWith('/__invoke');
    page.on('request', (req) => {
      if (!isCall(req)) return;
      calls.push(req.postDataJSON());
      out.add(req);
    });
    for (const end of ['requestfinished', 'requestfailed']) page.on(end, (req) => out.delete(req));
    await page.goto(app.url + '#' + screen.path);
    await page.locator(screen.rows, { hasText: 'Cliente 01' }).or(page.locator(screen.rows, { hasText: 'Producto 01' })).first().waitFor();
    await page.locator(`${screen.field}:focus`).waitFor();
    await waitFor(`${screen.name}: no call out`, () => out.size === 0);
    await page.evaluate(({ field, rows, note }) => {
      const watch = { longest: 0, notes: [] };
      window.__kvWatch = watch;
      let since = null;
      const shown = (el) => (el && !el.classList.contains('d-none') ? el.textContent.trim() : '');
      setInterval(() => {
        const text = KV.fold(document.querySelector(field).value.trim());
        const names = [...document.querySelectorAll(rows)].map((n) => KV.fold(n.textContent));
        const noteText = shown(document.querySelector(note));
        const words = noteText || shown(document.getElementById('viewWaiting'));
        const now = performance.now();
        if (text && names.some((n) => !n.includes(text)) && !words) {
          since ??= now;
          watch.longest = Math.max(watch.longest, now - since);
        } else {
          since = null;
        }
        if (noteText && watch.notes.at(-1) !== noteText) watch.notes.push(noteText);
      }, 50);
    }, screen);
    return { page, calls, screen };
  }

  // What a screen shows now: its rows, its own words and the strip's.
  const state = ({ page, screen }) => page.evaluate(({ rows, note }) => ({
    rows: [...document.querySelectorAll(rows)].map((n) => n.textContent.trim()),
    note: document.querySelector(note).classList.contains('d-none') ? null : document.querySelector(note).textContent.trim(),
    strip: document.getElementById('viewWaiting').classList.contains('d-none') ? null : document.getElementById('viewWaiting').textContent.trim(),
    watch: window.__kvWatch,
  }), screen);

  for (const stall of STALLS) {
    test(`"${TEXT}" typed on ${SCREENS.map((s) => s.name).join(', ')} with ${stall.name}: words, then the text's own rows`, async () => {
      const app = await openApp(host, { viewport: SMALL });
      app.url = host.url;
      let end = null;
      try {
        const screens = [];
        for (const screen of SCREENS) screens.push(await openScreen(app, screen));
        end = await stall.begin(host);
        await Promise.all(screens.map(({ page, screen }) => page.locator(screen.field).pressSequentially(TEXT, { delay: PERSON })));

        // Each list says that its search failed, in words, with no rows.
        await Promise.all(screens.map(async (s) => {
          await waitFor(`${s.screen.name}: the failed search said in words`, async () => {
            const now = await state(s);
            if (now.note && now.rows.length === 0) return true;
            throw new Error(JSON.stringify(now));
          }, { timeout: 60_000 });
          const now = await state(s);
          assert.match(now.note, new RegExp(`^No se pudo buscar «${TEXT}»\\. Se buscará de nuevo en cuanto la base de datos responda\\..+`),
            `${s.screen.name}: what failed, and why`);
          await shoot(s.page, `search-stall-${s.screen.path.slice(1)}-${stall.name.split(' ').at(-1)}`);
        }));

        await end();
        end = null;

        // Once the database answers, each list asks again by itself and
        // shows the text's own rows; no word is left, nor the strip.
        await Promise.all(screens.map(async (s) => {
          await waitFor(`${s.screen.name}: the rows of "${TEXT}" once the database answers`, async () => {
            const now = await state(s);
            if (now.note === null && now.strip === null && now.rows.length === s.screen.found.length) return now;
            throw new Error(JSON.stringify(now));
          }, { timeout: 30_000 });
          const now = await state(s);
          assert.deepEqual([...now.rows].sort(), [...s.screen.found].sort(), `${s.screen.name}: the text's own rows`);
          assert.ok(now.watch.longest < scaled(WORDLESS_MS),
            `${s.screen.name}: another text's rows shown ${Math.round(now.watch.longest)} ms without a word`);
          const asked = s.calls.filter((c) => c.args && c.args.q === TEXT).length;
          assert.ok(asked >= 2, `${s.screen.name}: asked again by itself (${asked} searches of "${TEXT}")`);
          assert.equal(await s.page.locator(s.screen.field).inputValue(), TEXT, `${s.screen.name}: the text kept`);
        }));
      } finally {
        if (end) await end();
        await app.browser.close();
      }
    });
  }
});
