// KV's formatting, parsing, translation and routing functions, run in Node
// against the real core files and the real catalogues.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { FRONTEND, coreScripts } from './support.mjs';

// Just enough of a page for the core to load and fetch its catalogues from disk.
// `session` holds the window's session storage, kept across loads as across a reload.
function loadCore({ shell, unreadable = [], session = new Map() } = {}) {
  const storage = new Map();
  const page = {
    documentElement: { setAttribute() {} },
    querySelectorAll: () => [],
    getElementById: () => null,
  };
  const sandbox = {
    console,
    URL,
    setTimeout,
    clearTimeout,
    document: page,
    location: { hash: '' },
    crypto: globalThis.crypto,
    localStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
    },
    sessionStorage: {
      getItem: (k) => (session.has(k) ? session.get(k) : null),
      setItem: (k, v) => session.set(k, String(v)),
      removeItem: (k) => session.delete(k),
    },
    fetch: async (path) => {
      if (unreadable.includes(path)) return { ok: false, status: 404 };
      try {
        const text = readFileSync(join(FRONTEND, path), 'utf8');
        return { ok: true, status: 200, json: async () => JSON.parse(text), text: async () => text };
      } catch {
        return { ok: false, status: 404 };
      }
    },
  };
  if (shell) sandbox.__KV_SHELL__ = shell;
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  for (const file of coreScripts()) vm.runInContext(readFileSync(join(FRONTEND, file), 'utf8'), sandbox, { filename: file });
  return { KV: sandbox.KV, storage };
}

const { KV } = loadCore();

test('money shows cents as RD$ with comma thousands and two decimals', () => {
  const cases = [
    [123456, undefined, 'RD$ 1,234.56'],
    [-123456, undefined, '-RD$ 1,234.56'],
    [5, undefined, 'RD$ 0.05'],
    [-5, undefined, '-RD$ 0.05'],
    [0, undefined, 'RD$ 0.00'],
    [null, undefined, 'RD$ 0.00'],
    ['abc', undefined, 'RD$ 0.00'],
    ['1999', undefined, 'RD$ 19.99'],
    [100000000, undefined, 'RD$ 1,000,000.00'],
    [99.5, undefined, 'RD$ 1.00'],
    [-0.4, undefined, 'RD$ 0.00'],
    [123456, '', '1,234.56'],
    [123456, 'US$', 'US$1,234.56'],
  ];
  for (const [cents, symbol, want] of cases) {
    assert.equal(KV.money(cents, symbol), want, `money(${cents}, ${symbol})`);
  }
  assert.equal(KV.moneyPlain(-5), '-0.05');
  assert.equal(KV.moneyPlain(123456), '1,234.56');
});

test('qty shows thousandths in the shortest form, without grouping', () => {
  const cases = [
    [1000, '1'], [1500, '1.5'], [250, '0.25'], [1, '0.001'], [-500, '-0.5'],
    [0, '0'], [1234567, '1234.567'], ['abc', '0'], [null, '0'],
  ];
  for (const [milli, want] of cases) assert.equal(KV.qty(milli), want, `qty(${milli})`);
});

test('count shows whole things with comma thousands', () => {
  const cases = [[13036030, '13,036,030'], [999, '999'], [1000, '1,000'], [-1234, '-1,234'], [0, '0'], ['x', '0'], [12.9, '12']];
  for (const [n, want] of cases) assert.equal(KV.count(n), want, `count(${n})`);
});

test('typed amounts and quantities become integers, or null when not a number', () => {
  const money = [
    ['  1,250.50 ', 125050], ['', 0], [null, 0], [undefined, 0], [' \t', 0],
    ['-5', -500], ['5', 500], ['1.005', 100], ['0.125', 13], ['-0.125', -12],
    ['1,5', 1500], ['1e2', 10000], ['.5', 50],
    ['RD$ 5', null], ['12.3.4', null], ['abc', null], ['Infinity', null], ['1..2', null],
    // Eight digits and more with no separator only a code could be; with one, a person wrote a figure.
    ['74600012', null], [' 7460000000509 ', null], ['1234567', 123456700], ['74,600,012', 7460001200], ['74600012.00', 7460001200],
  ];
  for (const [text, want] of money) assert.equal(KV.parseMoney(text), want, `parseMoney(${JSON.stringify(text)})`);
  const qty = [['2.5', 2500], ['1,000', 1000000], ['0.0005', 1], ['', 0], ['x', null], ['-0.0004', 0], ['74600012', null], ['74600012.5', 74600012500]];
  for (const [text, want] of qty) assert.equal(KV.parseQty(text), want, `parseQty(${JSON.stringify(text)})`);
  assert.ok(Object.is(KV.parseMoney('-0.001'), 0), 'no negative zero');
});

test('esc replaces the five markup characters and nothing else', () => {
  const cases = [
    [`<a href="x" title='y'>&</a>`, '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;'],
    ['Doña Ana #2 — 100%', 'Doña Ana #2 — 100%'],
    [0, '0'], [false, 'false'], [null, ''], [undefined, ''],
  ];
  for (const [input, want] of cases) assert.equal(KV.esc(input), want);
});

test('only hex colours pass, and their solid form drops the alpha', () => {
  const cases = [
    ['#0f766e', '#0f766e', '#0f766e'], ['#ABC', '#ABC', '#AABBCC'], ['#abcd', '#abcd', '#aabbcc'],
    ['#0f766e80', '#0f766e80', '#0f766e'], ['#0f766e800', null, null], [' #abc', null, null],
    ['red', null, null], ['url(x)', null, null], ['#12"><b>', null, null], ['', null, null], [null, null, null], [7, null, null],
  ];
  for (const [input, colour, solid] of cases) {
    assert.equal(KV.colour(input), colour, String(input));
    assert.equal(KV.solidColour(input), solid, String(input));
  }
});

test('translations follow the loaded catalogue, fall back to the key and fill placeholders', async () => {
  const { KV: kv, storage } = loadCore();
  assert.equal(kv.t('common.forbidden'), 'common.forbidden', 'nothing loaded yet');
  await kv.loadLang('es');
  assert.equal(kv.locale, 'es');
  const cases = [
    ['common.forbidden', undefined, 'Sin permiso'],
    ['common.nope', undefined, 'common.nope'],
    ['nope', undefined, 'nope'],
    ['settings.business_types', undefined, 'settings.business_types'],
    ['settings.business_types.colmado', undefined, 'Colmado / minimarket'],
    ['common', undefined, 'common'],
    ['common.forbidden.deeper', undefined, 'common.forbidden.deeper'],
    ['common.constructor', undefined, 'common.constructor'],
    ['inventory.count_applied', { n: 3 }, 'Conteo aplicado: 3 productos ajustados.'],
    ['sales.error_insufficient_stock', { product: 'Arroz', stock: 2 }, 'Existencia insuficiente de Arroz (quedan 2).'],
  ];
  for (const [key, repl, want] of cases) assert.equal(kv.t(key, repl), want, key);

  await kv.loadLang('en');
  assert.equal(kv.t('common.forbidden'), 'Not allowed');
  assert.equal(storage.get('kv-locale'), 'en');
  await kv.loadLang('fr');
  assert.equal(kv.locale, 'es', 'any code but en loads Spanish');
  assert.equal(storage.get('kv-locale'), 'es');
});

test('placeholders are replaced as plain text, name by name', async () => {
  const { KV: kv } = loadCore();
  await kv.loadLang('es');
  // The catalogue has no text with both :n and :name, so check on a key known to hold :n only
  // by a replacement object whose earlier name is a prefix of a later one.
  assert.equal(kv.t('inventory.count_applied', { n: 'X', name: 'Y' }), 'Conteo aplicado: X productos ajustados.');
  assert.equal(kv.t('inventory.count_applied', { n: '$&' }), 'Conteo aplicado: $& productos ajustados.');
});

test('tmap gives option maps in catalogue order, and an empty object otherwise', async () => {
  const { KV: kv } = loadCore();
  await kv.loadLang('es');
  assert.deepEqual(Object.keys(kv.tmap('catalog.units')), ['CAJ', 'KG', 'LB', 'LT', 'MT', 'PAQ', 'SRV', 'UND']);
  assert.equal(kv.tmap('catalog.units').KG, 'Kilogramo');
  assert.deepEqual({ ...kv.tmap('catalog.nope') }, {});
  assert.deepEqual({ ...kv.tmap('common.forbidden') }, {});
});

test('a catalogue that cannot be fetched fails and leaves the loaded one in force', async () => {
  const { KV: kv, storage } = loadCore({ unreadable: ['lang/es.json'] });
  await kv.loadLang('en');
  await assert.rejects(() => kv.loadLang('es'), /lang\/es\.json/);
  assert.equal(kv.locale, 'en');
  assert.equal(kv.t('common.forbidden'), 'Not allowed');
  assert.equal(storage.get('kv-locale'), 'en');
});

test('session utilities read permissions and settings exactly', () => {
  const { KV: kv } = loadCore();
  assert.equal(kv.can('org.sales.create'), false, 'no session');
  assert.equal(kv.setting('tax_rate', 18), 18, 'no session');
  kv.session = {
    permissions: ['org.sales.create', 'org.sales.view'],
    settings: { allow_negative_stock: false, tax_rate: 0, receipt_footer: null },
  };
  const cans = [['org.sales.create', true], ['org.sales', false], ['org.sales.create ', false], ['org.users.manage', false]];
  for (const [perm, want] of cans) assert.equal(kv.can(perm), want, perm);
  const settings = [
    ['allow_negative_stock', true, false], ['tax_rate', 18, 0], ['receipt_footer', 'x', null],
    ['tax_included', true, true], ['toString', 'd', 'd'],
  ];
  for (const [key, dflt, want] of settings) assert.equal(kv.setting(key, dflt), want, key);
});

test('small utilities: sale numbers, status colours', () => {
  for (const [n, want] of [[7, '#00007'], [123456, '#123456'], [12345, '#12345']]) assert.equal(KV.saleNumber(n), want);
  const statuses = [['COMPLETED', 'success'], ['VOIDED', 'danger'], ['REFUNDED', 'warning'], ['DRAFT', 'secondary'], ['OTHER', 'secondary'], [undefined, 'secondary']];
  for (const [s, want] of statuses) assert.equal(KV.statusClass(s), want);
});

test('routes match in table order, with decoded parameters and query values', () => {
  const cases = [
    ['/products/new', 'product', {}, {}],
    ['/products/42', 'product', { id: '42' }, {}],
    ['/customers/receivables', 'receivables', {}, {}],
    ['/customers/new', 'customer_form', {}, {}],
    ['/customers/7', 'customer', { id: '7' }, {}],
    ['/customers/7/edit', 'customer_form', { id: '7' }, {}],
    ['/sales/15?print=1', 'sale', { id: '15' }, { print: '1' }],
    ['/search?q=caf%C3%A9', 'search', {}, { q: 'café' }],
    ['/search?q=a+b&q=c', 'search', {}, { q: 'c' }],
    ['/search?a=1=2&flag', 'search', {}, { a: '1', flag: '' }],
    ['/search?q=%E0%A4%A', 'search', {}, { q: '%E0%A4%A' }],
    ['/reports/fiscal-607', 'report', { report: 'fiscal-607' }, {}],
    ['/inventory/counts/3', 'count', { id: '3' }, {}],
  ];
  for (const [target, view, params, query] of cases) {
    const m = KV.matchRoute(target);
    assert.ok(m, target);
    assert.equal(m.route.view, view, target);
    assert.deepEqual({ ...m.params }, params, target);
    assert.deepEqual({ ...m.query }, query, target);
  }
  for (const target of ['/nowhere', '/sales/1/2', '/Dashboard', '']) assert.equal(KV.matchRoute(target), null, target);
});

test('a write\'s key lives with its thing: kept through failures and a reload, ended once the write is known recorded', async () => {
  const session = new Map();
  // attempt_status answers what `status` holds for the key asked about.
  let status = { recorded: false };
  const asked = [];
  const shell = { invoke: (cmd, args) => { asked.push([cmd, args.attemptKey]); return Promise.resolve(status); } };
  const load = async () => {
    const { KV: kv } = loadCore({ session, shell });
    kv.session = { user_id: 1, org_id: 2, store_id: 3 };
    await kv.loadLang('es');
    return kv;
  };
  let kv = await load();
  const keys = [];
  // Sends a write of `thing` answered by `outcome` (an Error: refused so).
  const write = (thing, outcome) => kv.writeOnce(thing, async (key) => {
    keys.push(key);
    if (outcome instanceof Error) throw outcome;
    return outcome;
  });
  const refusal = (text, kind) => Object.assign(new Error(text), kind ? { kind } : {});
  const doubt = refusal(kv.t('common.commit_in_doubt_repeat'));
  const sold = kv.t('sales.attempt_recorded', { number: '#00012', received: 'RD$ 102.00', change: 'RD$ 0.00' });

  await assert.rejects(() => write('sale', doubt), (e) => e.message === doubt.message && !e.recorded);
  kv = await load();
  await assert.rejects(() => write('sale', refusal(kv.t('sales.error_short_payment'))));
  assert.equal(keys[1], keys[0], 'the same sale after a reload and another refusal');
  assert.deepEqual(await write('void:5', { ok: 1 }), { ok: 1 });
  await write('void:5', { ok: 2 });
  assert.ok(keys[2] !== keys[0] && keys[3] !== keys[2], 'another thing, and the next write of a thing acknowledged');
  // The words alone say nothing: the kind does, in any language.
  await assert.rejects(() => write('sale', refusal(sold)), (e) => !e.recorded);
  status = { recorded: true, answer: { id: 12, status: 'VOIDED' }, words: 'La venta #00012 quedó registrada a las 20:14.' };
  await assert.rejects(() => write('sale', refusal('Already recorded', 'recorded')),
    (e) => e.recorded === true && e.status.answer.status === 'VOIDED');
  await write('sale', { id: 13 });
  assert.deepEqual(keys.slice(4).map((k) => k === keys[0]), [true, true, false], 'the refusal of kind "recorded" ends the key');
  assert.deepEqual(asked.at(-1), ['attempt_status', keys[5]], 'the record as it stands is asked of the key refused');

  // A screen drawn with a pending key asks about it: never recorded, it stays; recorded, it ends.
  status = { recorded: false };
  await assert.rejects(() => write('payment:4', doubt));
  kv = await load();
  assert.equal(await kv.writeLearn('payment:4'), null);
  assert.equal(kv.writeKey('payment:4'), keys.at(-1), 'kept while not recorded');
  status = { recorded: true, answer: { applied: 10000 }, words: 'El abono anterior de RD$ 100.00 quedó registrado a las 20:14.' };
  assert.equal((await kv.writeLearn('payment:4')).words, status.words);
  assert.notEqual(kv.writeKey('payment:4'), keys.at(-1), 'the same figures now are a new payment');
  const before = asked.length;
  assert.equal(await kv.writeLearn('payment:77'), null);
  assert.equal(asked.length, before, 'nothing is asked without a pending key');

  kv.session = { user_id: 9, org_id: 2, store_id: 3 };
  assert.notEqual(kv.writeKey('void:7'), (kv.session = { user_id: 1, org_id: 2, store_id: 3 }, kv.writeKey('void:7')), 'a user\'s own keys');
  assert.ok(keys.every((k) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(k)), keys.join());
});

test('the command bridge needs the shell and passes its error texts through', async () => {
  await assert.rejects(() => KV.api('app_status'), { message: 'Esta pantalla solo funciona dentro de la aplicación.' });

  const calls = [];
  const answers = {
    ok: () => Promise.resolve({ ready: true }),
    text: () => Promise.reject('Correo o contraseña incorrectos.'),
    error: () => Promise.reject(new Error('boom')),
    object: () => Promise.reject({ code: 7 }),
    kinded: () => Promise.reject({ message: 'Ese conteo ya fue aplicado.', kind: 'done' }),
  };
  const shell = { invoke: (cmd, args) => { calls.push([cmd, args]); return answers[cmd](); } };
  const { KV: kv } = loadCore({ shell });
  assert.deepEqual({ ...(await kv.api('ok')) }, { ready: true });
  await assert.rejects(() => kv.api('text', { email: 'a' }), { message: 'Correo o contraseña incorrectos.' });
  await assert.rejects(() => kv.api('error'), { message: 'boom' });
  await assert.rejects(() => kv.api('object'), (e) => e.message === '{"code":7}' && e.kind === undefined);
  await assert.rejects(() => kv.api('kinded'), (e) => e.message === 'Ese conteo ya fue aplicado.' && e.kind === 'done');
  assert.deepEqual(calls.map(([cmd, args]) => [cmd, { ...args }]),
    [['ok', {}], ['text', { email: 'a' }], ['error', {}], ['object', {}], ['kinded', {}]]);
});
