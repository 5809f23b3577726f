// A barcode scanner types a code fast and ends it with Enter, into whatever
// field has the focus. Only fields that take codes (searches, SKU, barcode,
// document numbers, references) take it; anywhere else it is no one's data:
// the field keeps what it held, nothing is submitted, the miss tone sounds and
// a notice says a code was read. Tried at 1024×680 with scanner-like keys.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRONTEND, PERSON, SMALL, byHand, closeBrowser, keysAt, openApp, psql, scan, sent, settled, shoot, startBusiness, stopDatabase, typeStamped, waitFor,
} from './support.mjs';

const OWNER = { name: 'Marisol Taveras', email: 'marisol@colmado.do', password: 'clave-segura-1' };
const EAN8 = '74600012';
const UPCA = '012345678905';
const EAN13 = '7460000000509';
const NOTICE = 'Se leyó el código';
const CODE_WORDS = 'Eso parece un código leído por el escáner, no un monto ni una cantidad. Si lo es, escríbelo con sus decimales (por ejemplo, 10000000.00).';
// How late a reader's Enter may trail its code: at once, in its next packet, after a suffix delay.
const ENTER_DELAYS = [8, 60, 120];

// Every form field of every screen, by the template that draws it: those that
// take codes, the till's own (a burst there is a scan of the till), and the
// rest, where a burst is refused. A field added to a template must be put here.
const FIELDS = {
  index: { codes: ['globalSearchInput'] },
  activity: {},
  cash: { others: ['openAmount', 'closeCounted', 'closeNote'] },
  categories: { others: ['catName', 'catColor', 'catSort', 'catActive'] },
  count: { codes: ['countQ'] },
  counts: {},
  customer: { codes: ['payRef'], others: ['payAmount', 'payMethod'] },
  customer_form: { codes: ['fDocNumber'], others: ['fName', 'fDocType', 'fPhone', 'fEmail', 'fAddress', 'fLimit', 'fActive', 'fNotes'] },
  customers: { codes: ['custQ'], others: ['custBalance'] },
  daily: { others: ['dailyDate'] },
  dashboard: {},
  failed: {},
  fiscal: { others: ['ncfType', 'ncfStore', 'ncfStart', 'ncfEnd', 'ncfNext', 'ncfExpires', 'ncfAlert', 'ncfActive'] },
  inventory: { codes: ['invQ'], others: ['invFilterSel'] },
  login: { others: ['loginEmail', 'loginPassword'] },
  move: { codes: ['moveProduct'], others: ['moveKindIn', 'moveKindOut', 'moveKindAdjust', 'moveQty', 'moveNote'] },
  movements: { codes: ['movProduct'], others: ['movPreset', 'movFrom', 'movTo'] },
  pos: { codes: ['posSearch'], till: ['cartCustomer', 'discountPct', 'payReceived', 'payRef', 'loosePrice', 'looseNote'], others: ['cartNcf'] },
  product: {
    codes: ['pSku', 'pBarcode'],
    others: ['pName', 'pCategory', 'pDescription', 'pCost', 'pPrice', 'pTaxRate', 'pTaxIncluded', 'pTrack', 'pLoose', 'pUnit', 'pMin', 'pInitial', 'pActive'],
  },
  products: { codes: ['prodQ'], others: ['prodCategory', 'prodLow'] },
  profile: { others: ['profName', 'profEmail', 'profPhone', 'profLocale', 'pwCurrent', 'pwNew', 'pwConfirm'] },
  receivables: {},
  report: { others: ['repPreset', 'repFrom', 'repTo', 'repAll'] },
  reports: {},
  sale: { codes: ['settleRef'], others: ['settleAmount', 'settleMethod', 'voidReason'] },
  sales: { codes: ['salesQ'], others: ['salesFrom', 'salesTo', 'salesStatus'] },
  search: { codes: ['srchQ'] },
  settings: {
    codes: ['bizRnc'],
    others: ['bizName', 'bizType', 'bizPhone', 'bizEmail', 'bizAddress', 'bizFooter', 'bizReceiptSize', 'bizTaxName', 'bizTaxRate',
      'bizTaxIncluded', 'bizFiscal', 'bizCurrency', 'bizLowStock', 'bizNegative', 'storeName', 'storeCode', 'storeKind', 'storeAddress',
      'storePhone', 'storeActive', 'pmName', 'pmKind', 'pmSort', 'pmReference', 'pmActive', 'modeEmbedded', 'modeServer', 'modeCloud',
      'modeHost', 'modePort', 'modeDatabase', 'modeUser', 'modePassword', 'modeAdminUser', 'modeAdminPassword', 'modeCloudUrl'],
  },
  setup: {
    codes: ['setupRnc'],
    others: ['setupName', 'setupPhone', 'setupBusinessType', 'setupOwnerName', 'setupOwnerEmail', 'setupPassword', 'setupPassword2',
      'setupFiscal', 'setupLocale'],
  },
  users: { others: ['usrName', 'usrEmail', 'usrTitle', 'usrPassword', 'usrStore', 'usrActive'] },
};
const CODE_FIELDS = new Set(Object.values(FIELDS).flatMap((f) => f.codes || []));

// Commands that only read: a scan may make a screen read again, never write.
const READS = new Set(['app_status', 'audit_list', 'auth_session', 'cash_status', 'categories_list', 'count_get', 'counts_list',
  'customer_get', 'customers_list', 'daily_report', 'dashboard_stats', 'data_info', 'global_search', 'inventory_list',
  'inventory_movements', 'inventory_products', 'ncf_list', 'payment_kinds', 'payment_methods_list', 'pos_bootstrap', 'pos_customers',
  'pos_quote', 'pos_scan', 'pos_search', 'product_get', 'products_list', 'profile_get', 'receivables', 'report_catalogue', 'report_run',
  'sale_get', 'sales_list', 'settings_defaults', 'settings_get', 'stores_list', 'users_list']);

after(closeBrowser);

// The page, with the miss tone counted (window.__tones) as the sound device hears it.
async function openCounted(host, path) {
  const app = await openApp(host, { viewport: SMALL });
  await app.browser.context.addInitScript(() => {
    window.__tones = 0;
    const make = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function () { window.__tones += 1; return make.call(this); };
  });
  await app.page.goto(host.url + '#' + path);
  return app;
}

// Scans `code` into whatever has the focus and answers what followed: the
// commands sent (a round trip sent afterwards marks that every earlier one
// was seen), the tones, the notice and where the page is.
async function scanHere(page, commands, code, enter) {
  await page.evaluate(() => { document.getElementById('toasts').replaceChildren(); window.__tones = 0; });
  const from = commands.length;
  await scan(page, code, { enter });
  await page.evaluate(() => KV.api('app_status'));
  return {
    sent: commands.slice(from).map((c) => c.cmd).filter((c) => c !== 'app_status'),
    tones: await page.evaluate(() => window.__tones),
    notice: await page.locator('#toasts').textContent(),
    hash: await page.evaluate(() => location.hash),
  };
}

const writes = (cmds) => cmds.filter((c) => !READS.has(c));

// What a field holds, whatever its kind.
const held = (page, id) => page.evaluate((i) => {
  const f = document.getElementById(i);
  return f.type === 'checkbox' || f.type === 'radio' ? f.checked : f.value;
}, id);

async function focusOn(page, id) {
  await page.focus('#' + id);
  await waitFor(`#${id} to hold the focus`, () => page.evaluate((i) => document.activeElement?.id === i, id));
}

// Checks that a scan into the focused field `what` was refused: nothing
// written, the field as it was, the tone and the notice.
async function assertRefused(page, commands, what, { id, code = EAN8, enter } = {}) {
  const was = id ? await held(page, id) : null;
  const hash = await page.evaluate(() => location.hash);
  const got = await scanHere(page, commands, code, enter);
  assert.deepEqual(writes(got.sent), [], `${what}: nothing written`);
  assert.equal(got.tones, 1, `${what}: the miss tone`);
  assert.match(got.notice, new RegExp(`${NOTICE} ${code}`), `${what}: the notice`);
  assert.equal(got.hash, hash, `${what}: the screen stays`);
  if (id) assert.equal(await held(page, id), was, `${what}: the field keeps what it held`);
}

describe('a scan into a field that does not take codes', () => {
  let host;
  const id = {};

  before(async () => {
    host = await startBusiness({
      name: 'Colmado Taveras', rnc: '', phone: '', business_type: 'colmado', owner_name: OWNER.name,
      owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: false, locale: 'es',
    });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `
      INSERT INTO pos.categories (organization_id, name) VALUES (${org}, 'Embutidos');
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, track_stock)
        VALUES (${org}, 'Salami Induveca', 'SAL-1', '${EAN13}', 95.00, 60.00, true),
               (${org}, 'Nevera Mabe', 'NEV-1', NULL, 7150.00, 5000.00, false),
               (${org}, 'Abanico', 'ABA-1', NULL, 850.00, 500.00, false);
      INSERT INTO pos.customers (organization_id, name, credit_limit)
        VALUES (${org}, 'Pedro Mañón', 20000), (${org}, 'Juana Almonte', 20000);`);
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    const one = (sql) => Number(psql(host, sql));
    id.salami = one("SELECT id FROM pos.products WHERE sku = 'SAL-1'");
    id.pedro = one("SELECT id FROM pos.customers WHERE name = 'Pedro Mañón'");
    id.juana = one("SELECT id FROM pos.customers WHERE name = 'Juana Almonte'");
    await host.invoke('inventory_move', { input: { product_id: id.salami, kind: 'IN', milli_qty: 10000, note: null } });
    const credit = (await host.invoke('pos_bootstrap')).methods.find((m) => m.kind === 'CREDIT');
    const onCredit = async (sku, customer, cents) => (await host.invoke('pos_checkout', {
      input: {
        lines: [{ product_id: one(`SELECT id FROM pos.products WHERE sku = '${sku}'`), milli_qty: 1000, unit_price: null, is_loose: false }],
        payments: [{ payment_method_id: credit.id, kind: 'CREDIT', label: credit.name, amount: cents, tendered: null, reference: null }],
        customer_id: customer, ncf_type: null, global_discount_percent: 0,
      },
    })).id;
    id.sale = await onCredit('NEV-1', id.pedro, 715000);
    id.juanaSale = await onCredit('ABA-1', id.juana, 85000);
    id.count = await host.invoke('count_create');
  });
  after(async () => { await host?.stop(); });

  test('every template\'s fields are in the table, and the frame takes codes in exactly the code fields', async () => {
    const { browser, page } = await openApp(host, { viewport: SMALL, path: '/dashboard' });
    try {
      await page.locator('#screenLoading.d-none').waitFor({ state: 'attached' });
      const templates = readdirSync(join(FRONTEND, 'views')).filter((f) => f.endsWith('.html')).map((f) => f.slice(0, -5));
      assert.deepEqual(templates.sort(), Object.keys(FIELDS).filter((k) => k !== 'index').sort(), 'a template without its row');
      for (const name of ['index', ...templates]) {
        const found = await page.evaluate(async (n) => {
          const html = n === 'index' ? document.documentElement.outerHTML : await (await fetch('views/' + n + '.html')).text();
          const doc = new DOMParser().parseFromString(html, 'text/html');
          const fields = Array.from(doc.querySelectorAll('input:not([type=hidden]), select, textarea'));
          const of = (pick) => fields.filter(pick).map((f) => f.id || f.name || '?');
          return {
            codes: of((f) => KV.takesCodes(f)),
            till: of((f) => !KV.takesCodes(f) && f.matches('[data-scan]')),
            others: of((f) => !KV.takesCodes(f) && !f.matches('[data-scan]')),
          };
        }, name);
        const want = FIELDS[name];
        for (const kind of ['codes', 'till', 'others']) {
          assert.deepEqual(found[kind].sort(), [...(want[kind] || [])].sort(), `${name}: ${kind}`);
        }
      }
    } finally {
      await browser.close();
    }
  });

  // Each screen as a person reaches it, what must be drawn first and the
  // field its stored values fill last.
  const SCREENS = [
    { path: () => '/dashboard', ready: '#view .kv-stat' },
    { path: () => '/sales', ready: '#salesRows tr' },
    { path: () => `/sales/${id.sale}`, ready: '#settleCard:not(.d-none)', open: (page) => page.click('#voidCard button[data-bs-toggle]') },
    { path: () => '/cash', ready: '#cashClosed:not(.d-none)' },
    { path: () => '/sales-report', ready: '#dailyDate' },
    { path: () => '/products', ready: '#prodRows tr' },
    { path: () => '/products/new', ready: '#pName:focus' },
    { path: () => `/products/${id.salami}`, ready: '#pName:focus', loaded: 'pName' },
    { path: () => '/categories', ready: '#catRows tr' },
    { path: () => '/inventory', ready: '#invRows tr' },
    { path: () => '/inventory/movements', ready: '#movRows tr' },
    { path: () => `/inventory/move?product=${id.salami}`, ready: '#moveQty:focus' },
    { path: () => '/inventory/counts', ready: '#countsRows tr' },
    { path: () => `/inventory/counts/${id.count}`, ready: '#countRows input' },
    { path: () => '/customers', ready: '#custRows tr' },
    { path: () => '/customers/receivables', ready: '#rRows tr' },
    { path: () => '/customers/new', ready: '#fName:focus' },
    { path: () => `/customers/${id.pedro}`, ready: '#payAmount:focus' },
    { path: () => `/customers/${id.pedro}/edit`, ready: '#fName:focus', loaded: 'fName' },
    { path: () => '/reports', ready: '#view a[href^="#/reports/"]' },
    { path: () => '/reports/sales-detail', ready: '#repPreset' },
    { path: () => '/users', ready: '#usrRows tr' },
    { path: () => '/fiscal', ready: '#ncfType', loaded: 'ncfType' },
    { path: () => '/settings', ready: '#bizName', loaded: 'bizName' },
    { path: () => '/settings?tab=stores', ready: '#storeName:visible' },
    { path: () => '/settings?tab=payments', ready: '#pmName:visible' },
    { path: () => '/settings?tab=data', ready: '#modeEmbedded:visible' },
    { path: () => '/profile', ready: '#profName', loaded: 'profName' },
    { path: () => '/search?q=salami', ready: '#srchQ' },
  ];

  test('1024×680, every screen: a code scanned into any field that does not take codes is refused there; code fields take it as typed', async () => {
    const { browser, page, commands } = await openCounted(host, '/dashboard');
    try {
      let refused = 0;
      for (const screen of SCREENS) {
        const path = screen.path();
        await page.evaluate((p) => KV.go(p), path);
        await page.locator(screen.ready).first().waitFor();
        if (screen.loaded) await page.waitForFunction((f) => document.getElementById(f).value !== '', screen.loaded);
        if (screen.open) await screen.open(page);
        // Every field a person can reach on the screen (the frame's header included).
        const fields = await page.evaluate(() => Array.from(document.querySelectorAll('input:not([type=hidden]), select, textarea'))
          .filter((f) => !f.disabled && f.getClientRects().length > 0)
          .map((f, i) => {
            f.dataset.probe = String(i);
            return { probe: String(i), id: f.id || '', codes: KV.takesCodes(f), password: f.type === 'password' };
          }));
        for (const f of fields) {
          const what = `${path} ${f.id || 'field ' + f.probe}`;
          // Fields drawn by a screen's script (count lines, roles) take no codes.
          assert.equal(f.codes, CODE_FIELDS.has(f.id), `${what}: takes codes`);
          // Password fields take bursts as typed: tried on their own below.
          if (f.codes || f.password) continue;
          const selector = `[data-probe="${f.probe}"]`;
          await page.focus(selector);
          const was = await page.$eval(selector, (el) => (el.type === 'checkbox' || el.type === 'radio' ? el.checked : el.value));
          await assertRefused(page, commands, what);
          assert.equal(await page.$eval(selector, (el) => (el.type === 'checkbox' || el.type === 'radio' ? el.checked : el.value)), was,
            `${what}: keeps what it held`);
          refused += 1;
        }
      }
      assert.ok(refused > 80, `fields tried: ${refused}`);

      // The code fields take a burst as typed.
      for (const [path, field, ready] of [['/products/new', 'pSku', '#pName:focus'], ['/customers/new', 'fDocNumber', '#fName:focus'],
        ['/products', 'prodQ', '#prodRows tr'], ['/sales', 'salesQ', '#salesRows tr']]) {
        await page.evaluate((p) => KV.go(p), path);
        await page.locator(ready).first().waitFor();
        await focusOn(page, field);
        const got = await scanHere(page, commands, EAN8);
        assert.deepEqual([got.tones, got.notice, await page.inputValue('#' + field)], [0, '', EAN8], `${path} ${field}`);
      }
      await page.evaluate(() => KV.go('/dashboard'));
      await page.locator('#view .kv-stat').first().waitFor();
      await focusOn(page, 'globalSearchInput');
      await scan(page, EAN13);
      await page.waitForFunction((c) => location.hash === '#/search?q=' + c, EAN13);
    } finally {
      await browser.close();
    }
  });

  // Every figure field against every code a reader types: a burst of 6 or
  // 13 digits whose Enter trails by 8, 300, 400 or 600 ms, and a short code
  // (a produce PLU, a shop's own) with its Enter. Nothing is stored unless a
  // person says so; a person's own figures are taken whole.
  test('1024×680 every figure field × every code: nothing stored without a person\'s yes; a person\'s figures and a held key are taken whole', async () => {
    const GUINEO = '7460000000400';
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, track_stock)
      VALUES (${org}, 'Guineo', 'GUI-1', '${GUINEO}', 5.00, 2.00, true)`);
    const guineo = Number(psql(host, "SELECT id FROM pos.products WHERE sku = 'GUI-1'"));
    await host.invoke('inventory_move', { input: { product_id: guineo, kind: 'IN', milli_qty: 100000, note: null } });
    const shop = () => psql(host, `SELECT concat_ws(',', (SELECT count(*) FROM pos.payments), (SELECT count(*) FROM pos.cash_sessions),
      (SELECT count(*) FROM pos.sales), (SELECT count(*) FROM inv.movements), (SELECT price || '/' || cost FROM pos.products WHERE id = ${guineo}),
      (SELECT string_agg(coalesce(counted::text, '-'), '|' ORDER BY id) FROM inv.count_items))`);
    const CODES = [
      ...['200145', '7461234567894'].flatMap((code) => [8, 300, 400, 600].map((enter) => ({ code, enter }))),
      { code: '4011', enter: 8 }, { code: '40110', enter: 8 },
    ];
    const tillReady = async (page) => {
      if (await page.locator('.cart-qty').count() > 0) return;
      await page.evaluate(() => KV.go('/pos'));
      await page.locator('#posSearch:focus').waitFor();
      await scan(page, GUINEO);
      await page.locator('.cart-qty').waitFor();
    };
    // Each field as a person reaches it; `drawn`, what its screen shows once ready.
    const FIGURES = [
      { what: 'float, first day', path: '/cash', drawn: '#cashClosed:not(.d-none)', field: '#openAmount' },
      {
        what: 'drawer close', path: '/cash', drawn: '#cashOpen:not(.d-none)', field: '#closeCounted',
        opens: () => host.invoke('cash_open', { openingAmount: 100000 }),
      },
      { what: 'settlement', path: `/sales/${id.juanaSale}`, drawn: '#settleCard:not(.d-none)', field: '#settleAmount' },
      { what: 'payment on account', path: `/customers/${id.juana}`, drawn: '#payCard:not(.d-none)', field: '#payAmount' },
      { what: 'price', path: `/products/${guineo}`, drawn: '#pPrice[value]', loaded: 'pName', field: '#pPrice' },
      { what: 'cost', path: `/products/${guineo}`, drawn: '#pCost', loaded: 'pName', field: '#pCost' },
      // Against the shop's usual price (the middle of 5.00, 95.00, 850.00 and 7,150.00).
      {
        what: 'first price', path: '/products/new', drawn: '#pName:focus', field: '#pPrice',
        before: (page) => page.fill('#pName', 'Fruta del día'),
      },
      { what: 'movement quantity', path: `/inventory/move?product=${guineo}`, drawn: '#moveQty:focus', field: '#moveQty' },
      { what: 'count line', path: `/inventory/counts/${id.count}`, drawn: '#countRows input[data-line]', field: '#countRows input[data-line]' },
      { what: 'till quantity', reach: tillReady, field: '.cart-qty', till: true },
      {
        what: 'amount received', field: '#payReceived', till: true,
        reach: async (page) => {
          if (await page.locator('#payModal.show').count() > 0) return;
          await tillReady(page);
          await page.evaluate(() => document.getElementById('posSearch').focus());
          await page.keyboard.press('F2');
          await page.locator('#payReceived:focus').waitFor();
        },
      },
    ];
    const { browser, page, commands } = await openCounted(host, '/dashboard');
    const was = shop();
    const table = [];
    try {
      await page.locator('#view .kv-stat').first().waitFor();
      for (const f of FIGURES) {
        if (f.opens) await f.opens();
        if (f.path) {
          await page.evaluate((p) => (location.hash === '#' + p ? KV.route() : KV.go(p)), f.path);
          await page.locator(f.drawn).first().waitFor();
          if (f.loaded) await page.waitForFunction((i) => document.getElementById(i).value !== '', f.loaded);
          if (f.before) await f.before(page);
          await settled(page, commands);
          // Every figure of a form says what it expects.
          assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('form [data-figure]'))
            .filter((x) => x.getClientRects().length > 0 && !KV.expectation(x)).map((x) => x.id)), [], `${f.what}: figures without an expectation`);
        }
        const to = async () => {
          if (f.reach) await f.reach(page);
          await page.locator(f.field).first().focus();
          await page.keyboard.press('Control+A');
        };
        await to();
        const start = await page.locator(f.field).first().inputValue();
        for (const { code, enter } of CODES) {
          const tried = `${f.what} × ${code} with its Enter ${enter} ms after`;
          await to();
          await page.evaluate(() => {
            document.getElementById('toasts').replaceChildren();
            document.getElementById('payError')?.classList.add('d-none');
            window.__tones = 0;
          });
          const from = commands.length;
          await typeStamped(page, code, { gap: 8, enter });
          await page.evaluate(() => KV.api('app_status'));
          // A question: the answer is no.
          let question = null;
          if (await page.evaluate(() => document.querySelector('#confirmModal').dataset.fade === 'showing' || !!document.querySelector('#confirmModal.show'))) {
            question = await asked(page, false);
            await page.evaluate(() => KV.api('app_status'));
          }
          assert.deepEqual(writes(commands.slice(from).map((c) => c.cmd)), [], `${tried}: nothing stored`);
          const notice = await page.locator('#toasts').textContent();
          table.push(`${f.what} × ${code} (${enter} ms): ${question ? 'asked: ' + question.replace(/\s+/g, ' ') : notice ? 'said: ' + notice : 'stored nothing'}`);
          // A code of any length is read as one: outside the till (where it
          // is a scan) the field is put back and the notice names the code.
          if (!f.till) {
            assert.equal(await page.locator(f.field).first().inputValue(), start, `${tried}: the field as it was`);
            assert.ok(notice.includes(`${NOTICE} ${code}`), `${tried}: said to be a code read (${notice})`);
          }
          await page.locator(f.field).first().fill(start);
        }
        // A person's figures, typed fast or pasted, are taken whole.
        const type = await page.$eval(f.field, (x) => x.type);
        for (const [text, gap] of [['1500', 35], [type === 'number' ? '2350.50' : '2,350.50', 60], ['2350.50', 'paste']]) {
          await to();
          await page.evaluate(() => { window.__tones = 0; });
          if (gap === 'paste') await page.keyboard.insertText(text);
          else await typeStamped(page, text, { gap });
          assert.equal(await page.locator(f.field).first().inputValue(), text, `${f.what}: a person's ${text} (${gap})`);
          assert.equal(await page.evaluate(() => window.__tones), 0, `${f.what}: no tone for a person's ${text}`);
        }
        await page.locator(f.field).first().fill(start);
      }
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('#payModal.show') && document.querySelector('#payModal').dataset.fade === '');
      await settled(page, commands);
      assert.ok(sent(commands, 'pos_quote').every((a) => a.lines.every((l) => l.milli_qty === 1000)), 'no code became a quantity');

      // A key held in a name field repeats every 25 ms: a person's, every one kept.
      await page.evaluate(() => KV.go('/customers/new'));
      await page.locator('#fName:focus').waitFor();
      await page.evaluate(() => document.getElementById('toasts').replaceChildren());
      await typeStamped(page, 'Ana ', { gap: PERSON });
      const cdp = await page.context().newCDPSession(page);
      const start = Date.now();
      for (let i = 0; i < 12; i += 1) {
        const made = (start + i * 25) / 1000;
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'o', code: 'KeyO', windowsVirtualKeyCode: 79, text: 'o', unmodifiedText: 'o', autoRepeat: i > 0, timestamp: made });
        const next = start + (i + 1) * 25 - Date.now();
        if (next > 0) await new Promise((ok) => setTimeout(ok, next));
      }
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'o', code: 'KeyO', windowsVirtualKeyCode: 79, timestamp: (start + 300) / 1000 });
      await cdp.detach();
      assert.equal(await page.inputValue('#fName'), 'Ana oooooooooooo', 'a held key is kept');
      assert.equal(await page.locator('#toasts').textContent(), '', 'no notice for a held key');
    } finally {
      process.stderr.write(`# figures:\n${table.map((r) => '#   ' + r).join('\n')}\n`);
      await browser.close();
      // The drawer the test opened (or a failure did) is closed again.
      const open = (await host.invoke('cash_status')).open;
      if (open) await host.invoke('cash_close', { id: open.id, countedAmount: 100000, note: null });
    }
    assert.equal(shop().replace(/^(\d+),(\d+),/, '$1,x,'), was.replace(/^(\d+),(\d+),/, '$1,x,'), 'nothing stored but the drawer the test opened');
  });

  test('1024×680 drawer: a scan neither opens nor closes it; a close with a difference asks first, and Enter twice does not answer', async () => {
    const { browser, page, commands } = await openCounted(host, '/cash');
    try {
      await page.locator('#openAmount:focus').waitFor();
      for (const code of [EAN8, UPCA]) await assertRefused(page, commands, `open with ${code}`, { id: 'openAmount', code });
      await page.locator('#toasts .toast.show:not(.showing)', { hasText: NOTICE }).waitFor();
      await shoot(page, 'scan-notice');
      assert.equal((await host.invoke('cash_status')).open, null, 'no drawer opened');

      // The float as a person types it over the preset figure.
      await page.keyboard.press('Control+A');
      await page.keyboard.type('1000', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => location.hash === '#/pos');
      assert.deepEqual(sent(commands, 'cash_open').map((a) => a.openingAmount), [100000]);
      await page.evaluate(() => KV.go('/cash'));
      await page.locator('#closeCounted:focus').waitFor();
      await assertRefused(page, commands, 'close with a code', { id: 'closeCounted' });
      await page.keyboard.type('950', { delay: PERSON });
      await assertRefused(page, commands, 'close with 950 typed and a code', { id: 'closeCounted' });
      assert.equal(await page.inputValue('#closeCounted'), '950');
      assert.equal(sent(commands, 'cash_close').length, 0);

      // Enter twice: one question, nothing closed; its focus is on Cancel, so
      // a further Enter answers no.
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      const question = page.locator('#confirmModal.show');
      await question.waitFor();
      await page.waitForFunction(() => document.querySelector('#confirmModal').dataset.fade === '');
      assert.deepEqual((await page.locator('#confirmText').innerText()).split('\n').filter(Boolean), [
        'Esperado en caja: RD$ 1,000.00', 'Efectivo contado: RD$ 950.00', 'Diferencia: -RD$ 50.00',
        '¿Cerrar la caja con esta diferencia? Una caja cerrada no se vuelve a abrir.',
      ]);
      await shoot(page, 'drawer-question');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.querySelector('#confirmModal.show') && document.querySelector('#confirmModal').dataset.fade === '');
      await page.evaluate(() => KV.api('app_status'));
      assert.equal(sent(commands, 'cash_close').length, 0, 'Enter does not close the drawer');
      assert.equal(await question.count(), 0, 'asked once');
      assert.notEqual((await host.invoke('cash_status')).open, null, 'still open');
      assert.equal(await page.inputValue('#closeCounted'), '950');

      await page.click('#closeBtn');
      await question.waitFor();
      await page.click('#confirmOk');
      await page.locator('#cashClosed:not(.d-none)').waitFor();
      assert.deepEqual(sent(commands, 'cash_close').map((a) => a.countedAmount), [95000]);

      // Counted as expected: closed at once, no question.
      await page.locator('#openAmount:focus').waitFor();
      await page.keyboard.press('Control+A');
      await page.keyboard.type('500', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => location.hash === '#/pos');
      await page.evaluate(() => KV.go('/cash'));
      await page.locator('#closeCounted:focus').waitFor();
      await page.keyboard.type('500', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.locator('#cashClosed:not(.d-none)').waitFor();
      assert.equal(await page.locator('#confirmModal.show').count(), 0);
      assert.deepEqual(sent(commands, 'cash_close').map((a) => a.countedAmount), [95000, 50000]);
      assert.deepEqual(sent(commands, 'cash_open').map((a) => a.openingAmount), [100000, 50000]);
    } finally {
      await browser.close();
    }
  });

  test('1024×680 customer card: the amount starts empty; Enter on it, a second Enter after a payment, or a scan records nothing', async () => {
    const { browser, page, commands } = await openCounted(host, `/customers/${id.pedro}`);
    try {
      await page.locator('#payAmount:focus').waitFor();
      assert.equal(await page.inputValue('#payAmount'), '');
      await page.keyboard.press('Enter');
      await assertRefused(page, commands, 'a code as the amount', { id: 'payAmount' });
      await page.keyboard.type('200', { delay: PERSON });
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await page.locator('#payOutstanding', { hasText: 'RD$ 6,950.00' }).waitFor();
      await page.locator('#payAmount:focus').waitFor();
      assert.equal(await page.inputValue('#payAmount'), '');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await page.evaluate(() => KV.api('app_status'));
      assert.deepEqual(sent(commands, 'customer_payment').map((a) => a.amount), [20000]);
      await page.click('#payFull');
      assert.equal(await page.inputValue('#payAmount'), '6950.00', 'paying in full is a button away');

      // Opened by keyboard from the list, then Enter once.
      await page.evaluate(() => KV.go('/customers'));
      await page.locator('#custQ:focus').waitFor();
      await page.keyboard.type('Juana', { delay: PERSON });
      await page.waitForFunction(() => document.querySelectorAll('#custRows tr').length === 1);
      const link = `#custRows a[href="#/customers/${id.juana}"]`;
      for (let i = 0; i < 20 && !(await page.evaluate((s) => document.activeElement === document.querySelector(s), link)); i += 1) {
        await page.keyboard.press('Tab');
      }
      await page.keyboard.press('Enter');
      await page.locator('#payAmount:focus').waitFor();
      await page.keyboard.press('Enter');
      await page.evaluate(() => KV.api('app_status'));
      assert.equal(sent(commands, 'customer_payment').length, 1, 'nothing paid that nobody typed');
      assert.equal(psql(host, `SELECT balance FROM pos.customers WHERE id = ${id.juana}`), '850.00');
    } finally {
      await browser.close();
    }
  });

  test('1024×680 product, category and customer forms: a scan\'s Enter saves nothing and leaves every field as typed', async () => {
    const stored = () => psql(host, 'SELECT (SELECT count(*) FROM pos.products) || \',\' || (SELECT count(*) FROM pos.categories) || \',\' || (SELECT count(*) FROM pos.customers) || \',\' || (SELECT string_agg(name, \'|\' ORDER BY id) FROM pos.products)');
    const was = stored();
    const { browser, page, commands } = await openCounted(host, '/products/new');
    try {
      await page.locator('#pName:focus').waitFor();
      await assertRefused(page, commands, 'a new product named by a code', { id: 'pName' });
      await page.keyboard.type('Chorizo', { delay: PERSON });
      await focusOn(page, 'pPrice');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('45', { delay: PERSON });
      await assertRefused(page, commands, 'a price with a code after it', { id: 'pPrice' });
      assert.deepEqual([await page.inputValue('#pName'), await page.inputValue('#pPrice')], ['Chorizo', '45']);

      await page.evaluate((p) => KV.go(p), `/products/${id.salami}`);
      await page.locator('#pName:focus').waitFor();
      await page.waitForFunction(() => document.getElementById('pName').value === 'Salami Induveca');
      await page.keyboard.press('End');
      await assertRefused(page, commands, 'a stored product\'s name', { id: 'pName' });

      await page.evaluate(() => KV.go('/categories'));
      await page.locator('#catName:focus').waitFor();
      await assertRefused(page, commands, 'a category named by a code', { id: 'catName' });

      await page.evaluate(() => KV.go('/customers/new'));
      await page.locator('#fName:focus').waitFor();
      await assertRefused(page, commands, 'a customer named by a cédula', { id: 'fName', code: '00112345678' });
      assert.deepEqual(sent(commands, 'product_save').concat(sent(commands, 'category_save'), sent(commands, 'customer_save')), []);
      assert.equal(stored(), was);
    } finally {
      await browser.close();
    }
  });

  // Shelf and shop labels, letters among the digits, 6 to 12 characters.
  const LABELS = ['A12345', 'Kx-0917b', 'SKU-7731X', 'LOTE4BX-0917'];
  // Their Enter at once, in a later packet, after a suffix delay, very late, or none.
  const LATE = [8, 60, 150, 300, 400, 600, null];
  // `head` typed by a person, the label read 220 ms on (its Enter `enter` ms
  // after its last key, or none), then `tail` typed 180 ms after that.
  const labelBetween = (page, head, label, enter, tail) => {
    const mine = byHand(head, 0);
    const from = (mine.at(-1)?.at ?? 0) + 220;
    const read = [...label].map((ch, i) => ({ ch, at: from + i * 8 }));
    if (enter != null) read.push({ ch: '\r', at: read.at(-1).at + enter });
    return keysAt(page, [...mine, ...read, ...byHand(tail, read.at(-1).at + 180)]);
  };
  // What a person types in a field of words, by its kind: before the label, after it.
  const personsText = (type) => ({ email: ['ana', '@colmado.do'], tel: ['809', '5551234'] })[type] ?? ['Ana', ' Mía'];

  test('1024×680, every screen: a label with letters read into any field of words between a person\'s fast keys saves nothing, and the person\'s text stays whole', async () => {
    const { browser, page, commands } = await openCounted(host, '/dashboard');
    const tried = [];
    try {
      for (const screen of SCREENS) {
        const path = screen.path();
        await page.evaluate((p) => KV.go(p), path);
        await page.locator(screen.ready).first().waitFor();
        if (screen.loaded) await page.waitForFunction((f) => document.getElementById(f).value !== '', screen.loaded);
        if (screen.open) await screen.open(page);
        // Every field of words a person can reach on the screen.
        const fields = await page.evaluate(() => Array.from(document.querySelectorAll('#view input, #view textarea'))
          .filter((f) => f.matches('input:not([type]), input[type=text], input[type=email], input[type=tel], input[type=url], textarea'))
          .filter((f) => !f.disabled && !f.readOnly && f.getClientRects().length > 0 && !KV.takesCodes(f) && !f.matches('[data-figure], [data-scan]'))
          .map((f, i) => {
            f.dataset.words = String(i);
            return { probe: String(i), id: f.id || '', type: f.type };
          }));
        for (const f of fields) {
          const label = LABELS[tried.length % LABELS.length];
          const enter = LATE[tried.length % LATE.length];
          const what = `${path} ${f.id || 'field ' + f.probe}, ${label} with its Enter ${enter ?? 'never'}`;
          const selector = `[data-words="${f.probe}"]`;
          const was = await page.inputValue(selector);
          await page.fill(selector, '');
          await page.focus(selector);
          await page.evaluate(() => { document.getElementById('toasts').replaceChildren(); window.__tones = 0; });
          const from = commands.length;
          const [head, tail] = personsText(f.type);
          await labelBetween(page, head, label, enter, tail);
          await page.locator('#toasts', { hasText: `${NOTICE} ${label}` }).waitFor();
          await page.evaluate(() => KV.api('app_status'));
          assert.deepEqual(writes(commands.slice(from).map((c) => c.cmd)), [], `${what}: nothing written`);
          assert.equal(await page.inputValue(selector), head + tail, `${what}: the person's text, whole and alone`);
          assert.equal(await page.evaluate(() => location.hash), '#' + path, `${what}: the screen stays`);
          await page.fill(selector, was);
          tried.push(what);
        }
      }
      assert.ok(tried.length > 30, `fields tried: ${tried.length}`);
    } finally {
      process.stderr.write(`# labels into words, ${tried.length} fields:\n${tried.map((t) => '#   ' + t).join('\n')}\n`);
      await browser.close();
    }
  });

  // As the shop's staff met it: a label at the end of a product's name, a
  // customer's name, a movement's note, read with its Enter at once, late,
  // very late, and with none. Nothing is saved until the person's own Enter,
  // which saves just what the person typed.
  test('1024×680 a label with letters at the end of a product\'s name, a customer\'s name and a movement\'s note saves nothing; the person\'s Enter saves their text', async () => {
    // A product of its own for the movement: the stock of the others stays as the tests after this expect.
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `INSERT INTO pos.products (organization_id, name, sku, price, cost, track_stock) VALUES (${org}, 'Café Santo Domingo', 'CAF-1', 120.00, 90.00, true)`);
    const cafe = Number(psql(host, "SELECT id FROM pos.products WHERE sku = 'CAF-1'"));
    await host.invoke('inventory_move', { input: { product_id: cafe, kind: 'IN', milli_qty: 24000, note: null } });
    const { browser, page, commands } = await openCounted(host, '/dashboard');
    const FORMS = [
      {
        what: 'a product\'s name', path: '/products/new', ready: '#pName:focus', field: '#pName', saves: 'product_save', head: 'Galletas', tail: ' Sodas',
        before: async () => { await page.fill('#pPrice', '45'); await page.focus('#pName'); },
        stored: () => psql(host, "SELECT string_agg(name, '|') FROM pos.products WHERE name LIKE 'Galletas%'"),
      },
      {
        what: 'a customer\'s name', path: '/customers/new', ready: '#fName:focus', field: '#fName', saves: 'customer_save', head: 'Ferretería Núñez', tail: ' SRL',
        stored: () => psql(host, "SELECT string_agg(name, '|') FROM pos.customers WHERE name LIKE 'Ferreter%'"),
      },
      {
        what: 'a movement\'s note', path: `/inventory/move?product=${cafe}`, ready: '#moveQty:focus', field: '#moveNote', saves: 'inventory_move', head: 'Compra', tail: ' semanal',
        before: async () => {
          await page.waitForFunction(() => document.getElementById('moveProduct').value.endsWith('(CAF-1)'));
          await keysAt(page, byHand('2', 0));
          await focusOn(page, 'moveNote');
        },
        stored: () => psql(host, "SELECT string_agg(note, '|') FROM inv.movements WHERE note LIKE 'Compra%'"),
      },
    ];
    try {
      await page.locator('#view .kv-stat').first().waitFor();
      for (const form of FORMS) {
        await page.evaluate((p) => KV.go(p), form.path);
        await page.locator(form.ready).waitFor();
        if (form.before) await form.before();
        const saves = sent(commands, form.saves).length;
        await keysAt(page, byHand(form.head, 0));
        for (const [n, enter] of [8, 400, 600, null].entries()) {
          const label = LABELS[n];
          const what = `${form.what}, ${label} with its Enter ${enter ?? 'never'}`;
          await page.evaluate(() => document.getElementById('toasts').replaceChildren());
          await labelBetween(page, '', label, enter, '');
          await page.locator('#toasts', { hasText: `${NOTICE} ${label}` }).waitFor();
          await page.evaluate(() => KV.api('app_status'));
          assert.equal(sent(commands, form.saves).length, saves, `${what}: nothing saved`);
          assert.equal(await page.inputValue(form.field), form.head, `${what}: the person's text, whole and alone`);
        }
        assert.equal(form.stored(), '', `${form.what}: nothing stored`);
        await keysAt(page, [...byHand(form.tail, 0), { ch: '\r', at: 700 }]);
        await waitFor(`${form.what} saved`, () => sent(commands, form.saves).length === saves + 1);
        await waitFor(`${form.what} stored`, () => form.stored() !== '');
        assert.equal(form.stored(), form.head + form.tail, `${form.what}: the person's text stored`);
      }
    } finally {
      await browser.close();
    }
  });

  test('1024×680 stock: a scan into a movement\'s quantity or a count line stores nothing; a quantity past the range is refused with the range', async () => {
    const ledger = () => psql(host, 'SELECT count(*) || \',\' || (SELECT string_agg(counted::text, \'|\' ORDER BY id) FROM inv.count_items) FROM inv.movements');
    const was = ledger();
    const { browser, page, commands } = await openCounted(host, `/inventory/move?product=${id.salami}`);
    try {
      await page.locator('#moveQty:focus').waitFor();
      await page.waitForFunction(() => document.getElementById('moveProduct').value.endsWith('(SAL-1)'));
      for (const code of [EAN8, EAN13]) await assertRefused(page, commands, `quantity ${code}`, { id: 'moveQty', code });
      await focusOn(page, 'moveNote');
      await page.keyboard.type('Compra', { delay: PERSON });
      await assertRefused(page, commands, 'a note', { id: 'moveNote' });
      assert.equal(await page.inputValue('#moveNote'), 'Compra');

      // Typed by hand, a code is refused in words; a quantity past the range,
      // written with its decimals, reaches the back end, which gives the range.
      await focusOn(page, 'moveQty');
      await page.keyboard.type(EAN13, { delay: PERSON });
      await page.click('#moveSave');
      await page.locator('.toast', { hasText: CODE_WORDS }).waitFor();
      await page.fill('#moveQty', EAN13 + '.5');
      await page.click('#moveSave');
      // Far beyond the stock, it is asked about first; said to stand, it goes.
      assert.match(await asked(page, true), /es mucho más de lo esperado \(Existencia actual: 10 /);
      await page.locator('.toast', { hasText: 'La cantidad debe estar entre 0.001 y 99,999,999,999.999.' }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), `#/inventory/move?product=${id.salami}`);

      await page.evaluate((c) => KV.go('/inventory/counts/' + c), id.count);
      const line = page.locator('#countRows input').first();
      await line.waitFor();
      await page.waitForFunction(() => document.activeElement === document.querySelector('#countRows input'));
      const shown = await line.inputValue();
      await assertRefused(page, commands, 'a count line');
      assert.equal(await line.inputValue(), shown);
      await page.click('#countSave');
      await page.locator('.toast', { hasText: 'Cambios guardados' }).waitFor();
      assert.deepEqual(sent(commands, 'count_save').map((a) => a.counted), [[]], 'no line counted');
      assert.deepEqual(sent(commands, 'inventory_move').length, 1, 'only the hand-typed quantity went, and was refused');
      assert.equal(ledger(), was);
    } finally {
      await browser.close();
    }
  });
  test('1024×680 drawer and customer card: a code whose Enter trails by 8, 60 or 120 ms stores nothing; a person\'s amounts at 50–150 ms a key are taken', async () => {
    const { browser, page, commands } = await openCounted(host, '/cash');
    const person = (text, gap, enter) => typeStamped(page, text, { gap, enter });
    try {
      await page.locator('#openAmount:focus').waitFor();
      for (const enter of ENTER_DELAYS) await assertRefused(page, commands, `the float, Enter ${enter} ms late`, { id: 'openAmount', enter });
      await page.keyboard.press('Control+A');
      await person('500', 110, 110);
      await page.waitForFunction(() => location.hash === '#/pos');
      await page.evaluate(() => KV.go('/cash'));
      await page.locator('#closeCounted:focus').waitFor();
      for (const enter of ENTER_DELAYS) await assertRefused(page, commands, `the count, Enter ${enter} ms late`, { id: 'closeCounted', enter });
      // A code copied by hand is refused too, in words, by the form's own check.
      await person(EAN8, 110, 110);
      assert.equal(await page.$eval('#closeCounted', (f) => f.validationMessage), CODE_WORDS);
      await page.keyboard.press('Control+A');
      await person('500', 50, 150);
      await page.locator('#cashClosed:not(.d-none)').waitFor();
      assert.deepEqual(sent(commands, 'cash_open').map((a) => a.openingAmount).slice(-1), [50000]);
      assert.deepEqual(sent(commands, 'cash_close').map((a) => a.countedAmount).slice(-1), [50000]);

      await page.evaluate((c) => KV.go('/customers/' + c), id.pedro);
      await page.locator('#payAmount:focus').waitFor();
      const paid = sent(commands, 'customer_payment').length;
      for (const enter of ENTER_DELAYS) await assertRefused(page, commands, `the card's amount, Enter ${enter} ms late`, { id: 'payAmount', enter });
      await person(EAN8, 150, 60);
      assert.equal(await page.$eval('#payAmount', (f) => f.validationMessage), CODE_WORDS);
      await page.evaluate(() => KV.api('app_status'));
      assert.equal(sent(commands, 'customer_payment').length, paid, 'no payment holds a code');
      await page.keyboard.press('Control+A');
      await person('150', 75, 100);
      await page.locator('#payAmount:focus').waitFor();
      await page.locator('#payOutstanding', { hasText: 'RD$ 6,800.00' }).waitFor();
      assert.deepEqual(sent(commands, 'customer_payment').slice(paid).map((a) => a.amount), [15000]);
      // Left empty, the card's amount says so in the page's language.
      await page.locator('#payAmount:focus').waitFor();
      await page.keyboard.press('Enter');
      assert.equal(await page.$eval('#payAmount', (f) => f.validationMessage), 'Este campo es obligatorio.');
    } finally {
      await browser.close();
    }
  });

  // A password manager's auto-type or a sign-in badge: a burst ending in Enter.
  test('1024×680 every password field takes a burst as typed; no notice ever shows what it holds', async () => {
    const SECRET = 'Badge-7731-Kx';
    const { browser, page, commands } = await openCounted(host, '/dashboard');
    // Every text the page shows, its notices and the sign-in error included.
    const shown = () => page.evaluate(() => document.body.innerText);
    const fields = [
      { path: '/setup', ready: '#setupName', ids: ['setupPassword', 'setupPassword2'] },
      { path: '/profile', ready: '#profName', ids: ['pwCurrent', 'pwNew', 'pwConfirm'] },
      { path: '/users', ready: '#usrRows tr', ids: ['usrPassword'] },
      // Once the stored mode is drawn: drawing it puts the form back on it.
      { path: '/settings?tab=data', ready: '#dataInfo dd', open: (p) => p.click('label[for=modeServer]'), ids: ['modePassword', 'modeAdminPassword'],
        asks: true },
    ];
    try {
      await page.locator('#view .kv-stat').first().waitFor();
      for (const f of fields) {
        await page.evaluate((p) => KV.go(p), f.path);
        await page.locator(f.ready).first().waitFor();
        if (f.open) await f.open(page);
        for (const fieldId of f.ids) {
          await focusOn(page, fieldId);
          const got = await scanHere(page, commands, SECRET, 60);
          assert.equal(await page.inputValue('#' + fieldId), SECRET, `${fieldId}: taken as typed`);
          // The last field's Enter sends the form: its refusal may be on screen by now, a code-read notice never.
          const notice = got.notice.replace('La contraseña actual no es correcta.', '');
          assert.deepEqual([got.tones, notice], [0, ''], `${fieldId}: no tone, no notice`);
          // The data form asks before it restarts anything: no.
          if (f.asks) {
            await page.locator('#confirmModal.show').waitFor();
            await page.waitForFunction(() => document.querySelector('#confirmModal').dataset.fade === '');
            await page.keyboard.press('Escape');
            await page.waitForFunction(() => !document.querySelector('#confirmModal.show') && document.querySelector('#confirmModal').dataset.fade === '');
          }
          assert.ok(!(await shown()).includes(SECRET), `${fieldId}: never shown`);
        }
      }
      assert.deepEqual(writes(commands.map((c) => c.cmd)), ['profile_password'], 'only the change of password was tried, and refused');

      // Signed out, the badge signs in: a wrong one is refused without showing it, the right one with its Enter late.
      await page.evaluate(() => document.getElementById('btnLogout').click());
      await page.locator('#loginEmail:focus').waitFor();
      await page.keyboard.type(OWNER.email, { delay: PERSON });
      await focusOn(page, 'loginPassword');
      await scan(page, SECRET, { enter: 120 });
      await page.locator('#loginError:not(.d-none)', { hasText: 'Correo o contraseña incorrectos.' }).waitFor();
      assert.ok(!(await shown()).includes(SECRET), 'a refused badge is never shown');
      assert.equal(await page.evaluate(() => window.__tones), 0);
      await scan(page, OWNER.password, { enter: 120 });
      await page.waitForFunction(() => location.hash === '#/dashboard');
      assert.deepEqual(sent(commands, 'auth_login').map((a) => a.password), [SECRET, OWNER.password]);
    } finally {
      await browser.close();
    }
  });

  // A shop-made label or a short internal code: six or seven digits, 8 ms
  // apart, its Enter at once, late, very late, or none.
  const BURSTS = ['200145', '2001457'].flatMap((code) => [8, 150, 200, 300, null].map((enter) => ({ code, enter })));

  // Every burst of the table into the field `selector` stores nothing: the
  // field as it was, no write, and the notice (at the till, the scan's own).
  async function burstsStoreNothing(page, commands, what, selector, { till = false } = {}) {
    for (const { code, enter } of BURSTS) {
      const tried = `${what}, ${code} with its Enter ${enter ?? 'never'}`;
      await page.focus(selector);
      const was = await page.inputValue(selector);
      await page.evaluate(() => { document.getElementById('toasts').replaceChildren(); document.getElementById('posMiss')?.replaceChildren(); });
      const from = commands.length;
      await typeStamped(page, code, { gap: 8, enter });
      await (till ? page.locator('#posMiss', { hasText: `Código no encontrado: ${code}` }) : page.locator('#toasts', { hasText: `${NOTICE} ${code}` })).waitFor();
      await page.evaluate(() => KV.api('app_status'));
      assert.equal(await page.inputValue(selector), was, `${tried}: the field as it was`);
      assert.deepEqual(writes(commands.slice(from).map((c) => c.cmd)), [], `${tried}: nothing written`);
    }
  }

  // A person's figures, `gap` ms a key (a keypad's keys and a paste as such).
  async function personTypes(page, selector, text, gap) {
    await page.focus(selector);
    await page.keyboard.press('Control+A');
    if (gap === 'keypad') {
      const cdp = await page.context().newCDPSession(page);
      for (const d of text) {
        const key = { key: d, code: d === '.' ? 'NumpadDecimal' : `Numpad${d}`, windowsVirtualKeyCode: d === '.' ? 110 : 96 + Number(d) };
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...key, text: d, unmodifiedText: d });
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
        await new Promise((ok) => setTimeout(ok, PERSON));
      }
      await cdp.detach();
    }
    else if (gap === 'paste') await page.keyboard.insertText(text);
    else await typeStamped(page, text, { gap });
    return page.inputValue(selector);
  }
  const PEOPLE = [['1500', 35], ['120000', 36], ['250', 'keypad'], ['2350.50', 'paste']];

  const asked = async (page, answer) => {
    await page.locator('#confirmModal.show').waitFor();
    await page.waitForFunction(() => document.querySelector('#confirmModal').dataset.fade === '');
    const text = await page.locator('#confirmText').innerText();
    if (answer) await page.click('#confirmOk');
    else await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#confirmModal.show') && document.querySelector('#confirmModal').dataset.fade === '');
    return text;
  };

  test('1024×680 a burst of 6 or 7 digits, whatever Enter follows, stores nothing in the drawer, a count line or a till line; a person\'s figures are taken, and one far beyond what the screen expects is asked about', async () => {
    const { browser, page, commands } = await openCounted(host, '/cash');
    try {
      await page.locator('#openAmount:focus').waitFor();
      await burstsStoreNothing(page, commands, 'the float', '#openAmount');
      for (const [text, gap] of PEOPLE) assert.equal(await personTypes(page, '#openAmount', text, gap), text, `the float typed ${text} (${gap})`);
      assert.equal(await page.evaluate(() => window.__tones), BURSTS.length, 'no tone for a person');
      // Far above anything the drawer held: asked, and no is no.
      await personTypes(page, '#openAmount', '120000', PERSON);
      await page.keyboard.press('Enter');
      assert.match(await asked(page, false), /RD\$ 120,000\.00 es mucho más de lo esperado \(RD\$ 3,000\.00\)/);
      assert.equal(sent(commands, 'cash_open').length, 0, 'no drawer opened');
      await personTypes(page, '#openAmount', '2350.50', 'paste');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => location.hash === '#/pos');
      assert.deepEqual(sent(commands, 'cash_open').map((a) => a.openingAmount), [235050]);

      await page.evaluate(() => KV.go('/cash'));
      await page.locator('#closeCounted:focus').waitFor();
      await burstsStoreNothing(page, commands, 'the drawer\'s count', '#closeCounted');
      for (const [text, gap] of PEOPLE) assert.equal(await personTypes(page, '#closeCounted', text, gap), text, `the count typed ${text} (${gap})`);

      // A count line: expected 10; 1500 is asked about, 5 is not.
      await page.evaluate((c) => KV.go(`/inventory/counts/${c}`), id.count);
      const line = '#countRows input[data-line]';
      await page.locator(line).first().waitFor();
      await burstsStoreNothing(page, commands, 'a count line', line);
      for (const [text, gap] of PEOPLE) assert.equal(await personTypes(page, line, text, gap), text, `a count line typed ${text} (${gap})`);
      await personTypes(page, line, '1500', 35);
      await page.keyboard.press('Enter');
      assert.match(await asked(page, false), /1500 \S+ es mucho más de lo esperado \(10 \S+\)/);
      await page.evaluate(() => KV.api('app_status'));
      assert.equal(sent(commands, 'count_save').length, 0, 'a count asked about and refused is not saved');
      await personTypes(page, line, '5', 'keypad');
      await page.keyboard.press('Enter');
      await waitFor('the count line saved', () => sent(commands, 'count_save').length === 1);
      assert.deepEqual(sent(commands, 'count_save')[0].counted.map((c) => c[1]), [5000]);

      // A till line: a code into its quantity is a scan, and the line keeps 1.
      await page.evaluate(() => KV.go('/pos'));
      await page.locator('#posSearch:focus').waitFor();
      await scan(page, EAN13);
      await page.locator('.cart-qty').waitFor();
      await burstsStoreNothing(page, commands, 'a till line', '.cart-qty', { till: true });
      await personTypes(page, '.cart-qty', '2,350.50', 60);
      await page.keyboard.press('Enter');
      assert.match(await asked(page, false), /2350\.5 .* es mucho más de lo esperado \(Existencia 10\)/);
      assert.equal(await page.inputValue('.cart-qty'), '1');
      await personTypes(page, '.cart-qty', '3', PERSON);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('.cart-qty')?.value === '3');
      await settled(page, commands);
      assert.ok(sent(commands, 'pos_quote').every((a) => a.lines.every((l) => [1000, 3000].includes(l.milli_qty))), 'no code became a quantity');
    } finally {
      await browser.close();
    }
  });

  // Last: it stops the test host's database server, then lets it go on.
  test('1024×680 with the database stopped: every screen of the menu says so on itself; a scan the till said to repeat is never added later', async () => {
    const MENU = ['/dashboard', '/pos', '/sales', '/cash', '/products', '/categories', '/inventory', '/customers',
      '/customers/receivables', '/reports', '/users', '/fiscal', '/settings'];
    const { browser, page, commands } = await openCounted(host, '/pos');
    // Three more tabs, ready before the stop, share the screens.
    const tabs = [];
    let stopped = null;
    try {
      await Promise.all([0, 1, 2].map(async (n) => {
        const tab = await browser.context.newPage();
        // The calls of the tab still out.
        const out = new Set();
        const isCall = (req) => req.method() === 'POST' && req.url().endsWith('/__invoke');
        tab.on('request', (req) => { if (isCall(req)) out.add(req); });
        for (const end of ['requestfinished', 'requestfailed']) tab.on(end, (req) => out.delete(req));
        await tab.goto(host.url + '#/profile');
        await tab.locator('#profName').waitFor();
        await tab.waitForFunction(() => document.getElementById('profName').value !== '');
        // What the strip said, in order, while shown.
        await tab.evaluate(() => {
          window.__said = [];
          const strip = document.getElementById('viewWaiting');
          new MutationObserver(() => {
            const text = strip.classList.contains('d-none') ? '' : strip.querySelector('[data-waiting-text]').textContent;
            if (text && window.__said.at(-1) !== text) window.__said.push(text);
          }).observe(strip, { subtree: true, childList: true, characterData: true, attributes: true });
        });
        tabs.push({ tab, paths: MENU.filter((_, i) => i % 3 === n), out });
      }));
      await page.locator('#posSearch:focus').waitFor();
      stopped = stopDatabase(host);

      // A scan waits; after about 2 s the till says to try again.
      await scan(page, EAN13);
      await page.locator('#posMiss', { hasText: 'No hay conexión con la base de datos. Intenta de nuevo en unos segundos.' }).waitFor({ timeout: 10_000 });
      await page.locator('#viewWaiting', { hasText: 'La base de datos no responde' }).waitFor({ timeout: 10_000 });

      // Every screen opened now: waiting, then the database does not answer,
      // on the screen itself (a screen that needs no data shows what it has).
      const SILENT = 'La base de datos no responde: los datos de esta pantalla no han llegado.';
      await Promise.all(tabs.map(async ({ tab, paths, out }) => {
        for (const path of paths) {
          const before = new Set(out);
          await tab.evaluate((p) => { window.__said = []; KV.go(p); }, path);
          const said = await tab.locator('#viewWaiting:not(.d-none)', { hasText: SILENT }).waitFor({ timeout: 15_000 }).then(() => true, () => false);
          if (!said) assert.deepEqual([...out].filter((r) => !before.has(r)).map((r) => r.postDataJSON().cmd), [], `${path}: waits for the database without a word`);
          else assert.deepEqual(await tab.evaluate(() => window.__said), ['Cargando…', SILENT], `${path}: waiting, then the database does not answer`);
          if (path === '/cash') await shoot(tab, 'screen-database-silent');
        }
      }));

      // Back, and the cashier scans again as told: one pack in the cart.
      stopped.resume();
      stopped = null;
      await scan(page, EAN13);
      await page.waitForFunction(() => document.querySelector('.cart-qty')?.value === '1');
      await settled(page, commands);
      assert.equal(sent(commands, 'pos_scan').length, 2, 'both scans were asked');
      assert.deepEqual(await page.$$eval('.cart-qty', (qs) => qs.map((q) => q.value)), ['1'], 'one unit: the scan told to repeat was dropped');
      await page.locator('#viewWaiting.d-none').waitFor({ state: 'attached' });
    } finally {
      stopped?.resume();
      await browser.close();
    }
  });
});
