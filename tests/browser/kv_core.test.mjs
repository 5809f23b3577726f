// KV's formatting, parsing, translation and routing functions, run in Node
// against the real core files and the real catalogues.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { FRONTEND, coreScripts } from './support.mjs';

// Just enough of a page for the core to load and fetch its catalogues from disk.
// `session` and `storage` hold the window's session and local storage, kept
// across loads as across a reload.
function loadCore({ shell, unreadable = [], session = new Map(), storage = new Map() } = {}) {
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
    AbortController,
    document: page,
    location: { hash: '' },
    crypto: globalThis.crypto,
    localStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
      removeItem: (k) => storage.delete(k),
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
  return { KV: sandbox.KV, storage, core: vm.runInContext('KVCore', sandbox) };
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

test('a write\'s key belongs to one attempt of one thing, kept by its screen, and every draw of that screen asks about it', async () => {
  const session = new Map();
  const storage = new Map();
  // attempt_status answers `status`; every other command, the next of `outcomes` (an Error: refused so).
  let status = { recorded: false };
  const outcomes = [];
  const calls = [];
  const shell = {
    invoke: (cmd, args) => {
      calls.push([cmd, args.attemptKey, args]);
      if (cmd === 'attempt_status') return Promise.resolve(status);
      if (cmd === 'auth_session') return Promise.resolve(kv.session);
      const outcome = outcomes.shift();
      return outcome instanceof Error ? Promise.reject(outcome) : Promise.resolve(outcome);
    },
  };
  let kv, core;
  const load = async () => {
    ({ KV: kv, core } = loadCore({ session, storage, shell }));
    kv.session = { user_id: 1, org_id: 2, store_id: 3 };
    await kv.loadLang('es');
  };
  // A draw of `screen`, once it asked about the keys the screen keeps.
  const draw = async (screen) => {
    const visit = core.openVisit(screen);
    await visit.learned;
    return visit.signal;
  };
  const keys = (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]);
  const refusal = (text, kind) => Object.assign(new Error(text), kind ? { kind } : {});
  await load();
  const doubt = refusal(kv.t('common.commit_in_doubt_repeat'));
  const write = (signal, thing, command, args, o) => kv.write(thing, command, args, signal, o);

  assert.throws(() => kv.write('store_save:3', 'store_save', {}, undefined), /screen/, 'no key without a screen that asks');

  // Kept through a failure and a reload; another thing has its own; an answer ends it.
  let users = await draw('/users');
  outcomes.push(doubt, refusal('Falta el nombre.'), true, true);
  await assert.rejects(() => write(users, 'user_toggle:5', 'user_toggle', { membershipId: 5 }), (e) => !e.recorded);
  await load();
  users = await draw('/users');
  assert.deepEqual(calls.at(-1).slice(0, 2), ['attempt_status', keys('user_toggle')[0]], 'the screen drawn asks about its key');
  await assert.rejects(() => write(users, 'user_toggle:5', 'user_toggle', { membershipId: 5 }));
  await write(users, 'user_toggle:6', 'user_toggle', { membershipId: 6 });
  await write(users, 'user_toggle:5', 'user_toggle', { membershipId: 5 });
  const [k1, k2, k3, k4] = keys('user_toggle');
  assert.deepEqual([k2 === k1, k3 !== k1, k4 === k1], [true, true, true], 'a retry keeps the key; another record has its own');
  outcomes.push(true);
  await write(users, 'user_toggle:5', 'user_toggle', { membershipId: 5 });
  assert.notEqual(keys('user_toggle').at(-1), k1, 'once answered, the next press is a new attempt');

  // Recorded while its answer was lost: the draw of the screen that keeps it learns it, says so, and ends it.
  outcomes.push(doubt);
  await assert.rejects(() => write(users, 'user_toggle:5', 'user_toggle', { membershipId: 5 }));
  const lost = keys('user_toggle').at(-1);
  status = { recorded: true, answer: null, words: 'Activación de un usuario: ya quedó registrado el 16/12/2026 a las 01:13.' };
  let asked = calls.length;
  await draw('/settings');
  assert.equal(calls.length, asked, 'another screen asks nothing of it');
  users = await draw('/users');
  assert.equal(kv.learned(users, 'user_toggle:5').words, status.words);
  assert.equal(calls.at(-1)[0], 'auth_session', 'what was learned may be the sign-in\'s own: read again');
  asked = calls.length;
  await draw('/users');
  assert.equal(calls.length, asked, 'ended: nothing left to ask');
  outcomes.push(true);
  await write(users, 'user_toggle:5', 'user_toggle', { membershipId: 5 });
  assert.notEqual(keys('user_toggle').at(-1), lost, 'the next press is a new attempt');

  // A different request under a pending key is sent only once the page knows what became of the first.
  const stores = await draw('/settings');
  status = { recorded: false };
  outcomes.push(doubt, true);
  await assert.rejects(() => write(stores, 'store_save:3', 'store_save', { input: { id: 3, phone: '1' } }, { sets: true }));
  await write(stores, 'store_save:3', 'store_save', { input: { id: 3, phone: '2' } }, { sets: true });
  assert.deepEqual(calls.slice(-2).map((c) => c[0]), ['attempt_status', 'store_save']);
  assert.equal(calls.at(-1)[1], calls.at(-3)[1], 'never recorded: the change goes under the same key');
  status = { recorded: true, answer: 3, words: 'Tienda: ya quedó registrado.' };
  outcomes.push(doubt, true);
  await assert.rejects(() => write(stores, 'store_save:3', 'store_save', { input: { id: 3, phone: '3' } }, { sets: true }));
  await write(stores, 'store_save:3', 'store_save', { input: { id: 3, phone: '4' } }, { sets: true });
  assert.notEqual(calls.at(-1)[1], calls.at(-3)[1], 'recorded: an edit goes as a new attempt');
  assert.equal(calls.at(-1)[2].input.phone, '4');
  // The same edit refused as recorded by the back end (the page had not sent the first): sent anew.
  outcomes.push(doubt);
  await assert.rejects(() => write(stores, 'store_save:3', 'store_save', { input: { id: 3, phone: '5' } }, { sets: true }));
  await load();
  status = { recorded: false };
  const again = await draw('/settings');
  outcomes.push(refusal('Tienda: ya quedó registrado.', 'recorded'), 7);
  assert.equal(await write(again, 'store_save:3', 'store_save', { input: { id: 3, phone: '6' } }, { sets: true }), 7);
  const last = calls.filter((c) => c[0] === 'store_save').slice(-2);
  assert.ok(last[0][1] !== last[1][1] && last[1][2].input.phone === '6', 'the change meant now, under a new key');
  // Anything else is refused on the page, in the back end's words, and not sent.
  const profile = await draw('/profile');
  outcomes.push(doubt);
  await assert.rejects(() => write(profile, 'profile_password', 'profile_password', { current: 'a', new: 'b' }));
  status = { recorded: true, answer: null, words: 'Cambio de contraseña: ya quedó registrado.' };
  const sentBefore = keys('profile_password').length;
  await assert.rejects(() => write(profile, 'profile_password', 'profile_password', { current: 'a', new: 'c' }),
    (e) => e.recorded && e.message === kv.t('common.attempt_not_saved', { recorded: status.words }));
  assert.equal(keys('profile_password').length, sentBefore, 'the different password was not sent');
  assert.ok(![...session.values(), ...storage.values()].some((v) => v.includes('"c"') || v.includes('"b"')), 'no secret kept in storage');

  // Kept for the business on this machine: past a sign-out and a reload,
  // another person of the business signed in is asked; another business is not.
  users = await draw('/users');
  outcomes.push(doubt);
  await assert.rejects(() => write(users, 'user_toggle:7', 'user_toggle', { membershipId: 7 }));
  const doubted = keys('user_toggle').at(-1);
  kv.setSession(null);
  await load();
  kv.session = { user_id: 9, org_id: 4, store_id: 8 };
  asked = calls.length;
  await draw('/users');
  assert.equal(calls.length, asked, 'another business asks nothing of these keys');
  kv.session = { user_id: 9, org_id: 2, store_id: 3 };
  status = { recorded: false };
  const other = await draw('/users');
  assert.deepEqual(calls.at(-1).slice(0, 2), ['attempt_status', doubted], 'another person of the business is asked');
  // Unknown at the draw, then refused as another person's key: what it
  // recorded is said, then that this was not recorded and the refusal as it
  // is, and the key ends.
  status = { recorded: true, answer: null, words: 'Pausa o reactivación de un usuario: ya quedó registrado un cambio.' };
  const foreign = 'La clave de este intento pertenece a otro usuario o a otro negocio: no se registró nada.';
  outcomes.push(refusal(foreign));
  await assert.rejects(() => write(other, 'user_toggle:7', 'user_toggle', { membershipId: 7 }),
    (e) => e.recorded && e.message === kv.t('common.attempt_refused_recorded', { recorded: status.words, refused: foreign })
      && e.message.startsWith(status.words) && e.message.endsWith(foreign));
  assert.equal(keys('user_toggle').at(-1), doubted, 'sent under the kept key');
  outcomes.push(true);
  await write(other, 'user_toggle:7', 'user_toggle', { membershipId: 7 });
  assert.notEqual(keys('user_toggle').at(-1), doubted, 'ended: the next press is a new attempt');
  assert.ok(calls.every((c) => c[1] == null || /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(c[1])));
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

test('a search names its turn by the field that asks: only a newer call of that field ends an older one', async () => {
  const calls = [];
  const answers = [];
  const shell = { invoke: (cmd, args) => { calls.push([cmd, { ...args }]); return new Promise((ok) => answers.push(ok)); } };
  const { KV: kv } = loadCore({ shell });
  const typed = kv.searchCalls(null, 'cartCustomer');
  const refresh = kv.searchCalls(null, 'payCustomer');
  const drawn = [];
  const ask = (asker, q) => asker('pos_customers', { q }).then((rows) => { drawn.push(q); return rows; });
  const older = ask(typed, 'a');
  const other = ask(refresh, 'Ana');
  const newer = ask(typed, 'ab');
  answers.forEach((answer, i) => answer([i]));
  await Promise.all([other, newer]);
  assert.deepEqual(calls, [
    ['pos_customers', { q: 'a', turn: 'cartCustomer' }],
    ['pos_customers', { q: 'Ana', turn: 'payCustomer' }],
    ['pos_customers', { q: 'ab', turn: 'cartCustomer' }],
  ]);
  assert.deepEqual(drawn, ['Ana', 'ab'], 'the older text of the same field is never drawn');
  void older;
});
