// KV's interface utilities in real Chromium, on a small page holding the frame's
// elements they use (no back end needed).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRONTEND, ROOT, byHand, closeBrowser, coreScripts, keysAt, openBrowser, scan, typeStamped } from './support.mjs';

const ORIGIN = 'http://kv.test';
const PAGE = `<!doctype html><html lang="es"><head><meta charset="utf-8"></head><body>
<div id="toasts"></div>
<span id="userName"></span><span id="userEmail"></span><span id="userAvatar"></span>
<span id="orgNameMenu"></span><span id="orgNameFooter"></span>
<li id="btnNewSaleWrap"></li>
<ul id="navMenu"></ul>
<h3 id="pageTitle"></h3><ol id="breadcrumbs"></ol>
<div id="confirmModal" class="modal" tabindex="-1"><div class="modal-dialog"><div class="modal-content">
  <p id="confirmText"></p>
  <button type="button" id="confirmCancel" data-bs-dismiss="modal">no</button>
  <button type="button" id="confirmOk">ok</button>
</div></div></div>
<div id="work"></div>
<script src="/assets/js/bootstrap.bundle.min.js"></script>
${coreScripts().map((file) => `<script src="/${file}"></script>`).join('\n')}
</body></html>`;

const FILES = {
  '/': () => PAGE,
  '/lang/es.json': () => readFileSync(join(FRONTEND, 'lang/es.json')),
  '/lang/en.json': () => readFileSync(join(FRONTEND, 'lang/en.json')),
  '/assets/js/bootstrap.bundle.min.js': () => readFileSync(join(ROOT, 'node_modules/bootstrap/dist/js/bootstrap.bundle.min.js')),
};
for (const file of coreScripts()) FILES[`/${file}`] = () => readFileSync(join(FRONTEND, file));
const TYPES = { js: 'text/javascript', json: 'application/json' };

let browser;
let page;

before(async () => {
  browser = await openBrowser();
  await browser.context.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = FILES[path];
    if (!file) return route.fulfill({ status: 404, body: '' });
    const ext = path.split('.').pop();
    return route.fulfill({ status: 200, contentType: TYPES[ext] || 'text/html', body: file() });
  });
  page = await browser.context.newPage();
  await page.goto(`${ORIGIN}/`);
  await page.evaluate(() => KV.loadLang('es'));
});

after(async () => {
  await browser?.close();
  await closeBrowser();
});

test('the pager shows at most five pages starting two before the current one', async () => {
  const cases = [
    { page: 1, pages: 1, hidden: true },
    { page: 1, pages: 3, labels: ['«', '1', '2', '3', '»'], disabled: ['«'], active: '1' },
    { page: 6, pages: 20, labels: ['«', '4', '5', '6', '7', '8', '»'], disabled: [], active: '6' },
    { page: 10, pages: 10, labels: ['«', '8', '9', '10', '»'], disabled: ['»'], active: '10' },
    { page: 2, pages: 7, labels: ['«', '1', '2', '3', '4', '5', '»'], disabled: [], active: '2' },
  ];
  for (const c of cases) {
    const got = await page.evaluate(({ page: p, pages }) => {
      const work = document.getElementById('work');
      work.innerHTML = '<div id="wrap"><span id="showing"></span><ul id="ul"></ul></div>';
      const wrap = document.getElementById('wrap');
      const res = { items: new Array(25).fill({}), total: 130, page: p, pages };
      KV.pager(wrap, document.getElementById('showing'), document.getElementById('ul'), res, () => {});
      const items = Array.from(document.querySelectorAll('#ul li'));
      return {
        hidden: wrap.classList.contains('d-none'),
        showing: document.getElementById('showing').textContent,
        labels: items.map((li) => li.textContent),
        disabled: items.filter((li) => li.querySelector('button').disabled).map((li) => li.textContent),
        active: items.filter((li) => li.classList.contains('active')).map((li) => li.textContent),
      };
    }, c);
    const name = `page ${c.page} of ${c.pages}`;
    if (c.hidden) {
      assert.equal(got.hidden, true, name);
      continue;
    }
    assert.equal(got.hidden, false, name);
    assert.equal(got.showing, 'Mostrando 25 de 130', name);
    assert.deepEqual(got.labels, c.labels, name);
    assert.deepEqual(got.disabled, c.disabled, name);
    assert.deepEqual(got.active, [c.active], name);
  }
});

test('pager clicks ask for pages inside the range only', async () => {
  const asked = await page.evaluate(() => {
    const work = document.getElementById('work');
    work.innerHTML = '<div id="wrap"><span id="showing"></span><ul id="ul"></ul></div>';
    const asked = [];
    KV.pager(document.getElementById('wrap'), document.getElementById('showing'), document.getElementById('ul'),
      { items: [{}], total: 60, page: 1, pages: 3 }, (p) => asked.push(p));
    for (const li of document.querySelectorAll('#ul li')) li.querySelector('button').click();
    return asked;
  });
  assert.deepEqual(asked, [1, 2, 3, 2]);
});

test('formData reads every named control of a form', async () => {
  const data = await page.evaluate(() => {
    document.getElementById('work').innerHTML = `<form id="f">
      <input name="name" value="Colmado Ana">
      <input name="rnc" value="">
      <input type="checkbox" name="fiscal_enabled">
      <input type="checkbox" name="active" checked>
      <input type="radio" name="mode" value="embedded">
      <input type="radio" name="mode" value="server" checked>
      <input type="radio" name="unset" value="x">
      <select name="locale"><option value="es">es</option><option value="en" selected>en</option></select>
      <textarea name="notes">a &lt;b&gt;</textarea>
      <input name="dup" value="first"><input name="dup" value="second">
      <input value="no name">
    </form>`;
    return KV.formData(document.getElementById('f'));
  });
  assert.deepEqual(data, {
    name: 'Colmado Ana', rnc: '', fiscal_enabled: false, active: true, mode: 'server',
    locale: 'en', notes: 'a <b>', dup: 'second',
  });
});

test('rows drawn again with the same answer keep their elements; a new answer replaces them', async () => {
  const kept = await page.evaluate(() => {
    const body = document.getElementById('work');
    const rows = (names) => names.map((n) => `<p><a href="#/x/${n}">${n}</a></p>`).join('');
    KV.fillRows(body, rows(['a', 'b']));
    const first = body.querySelector('a');
    KV.fillRows(body, rows(['a', 'b']));
    const same = body.querySelector('a') === first;
    KV.fillRows(body, rows(['a']));
    return [same, body.querySelector('a') === first, body.textContent];
  });
  assert.deepEqual(kept, [true, false, 'a']);
});

test('busy swaps a button for a spinner with its plain text, and back', async () => {
  const got = await page.evaluate(() => {
    document.getElementById('work').innerHTML = '<button id="b"><i class="bi bi-save"></i> Guardar &amp; <b>salir</b></button>';
    const b = document.getElementById('b');
    const original = b.innerHTML;
    KV.busy(null, true);
    KV.busy(b, true);
    const on = { disabled: b.disabled, icon: !!b.querySelector('.bi'), spinner: !!b.querySelector('.spinner-border'), text: b.textContent.trim(), kept: b.getAttribute('data-label') === original };
    KV.busy(b, true);
    const twice = b.getAttribute('data-label') === original;
    KV.busy(b, false);
    return { on, twice, off: { disabled: b.disabled, restored: b.innerHTML === original, label: b.hasAttribute('data-label') } };
  });
  assert.deepEqual(got.on, { disabled: true, icon: false, spinner: true, text: 'Guardar & salir', kept: true });
  assert.equal(got.twice, true);
  assert.deepEqual(got.off, { disabled: false, restored: true, label: false });
});

// A shell whose write "save" is answered by the test (window.__answers) and
// whose attempt_status says what window.__status holds. The page's own
// question while a call is slow (app_status) is answered at once, as the
// back end does, and is never taken for a save: on a busy machine it comes
// between the saves. window.__visit(screen) draws a screen as the router
// does: it asks about the keys the screen keeps and answers its signal.
async function fakeShell() {
  await page.evaluate(() => {
    KV.session = { user_id: 1, org_id: 1, store_id: 1 };
    window.__answers = [];
    window.__status = { recorded: false };
    // What was said, kept past the toast's own life.
    window.__said = [];
    if (!KV.toast.said) {
      const toast = KV.toast;
      KV.toast = Object.assign((msg, kind) => { window.__said.push(String(msg)); return toast(msg, kind); }, { said: true });
    }
    const answers = {
      attempt_status: () => Promise.resolve(window.__status),
      app_status: () => Promise.resolve({ ready: true, database: 'up' }),
      save: (args) => new Promise((ok, fail) => window.__answers.push({ key: args.attemptKey, ok, fail })),
    };
    window.__KV_SHELL__ ??= { invoke: (cmd, args) => answers[cmd](args) };
    window.__visit = async (screen) => {
      const visit = KVCore.openVisit(screen);
      await visit.learned;
      return visit.signal;
    };
  });
}

test('a form saved once sends nothing more while busy; a retry keeps the key of its record, the next record takes a new one', async () => {
  await fakeShell();
  const tries = await page.evaluate(async () => {
    const tick = () => new Promise((ok) => setTimeout(ok));
    const run = async (again, screen) => {
      const work = document.getElementById('work');
      work.innerHTML = '<form id="f"><input name="n" value="x"><button id="s" type="submit">Guardar</button></form>';
      const form = document.getElementById('f');
      const answers = window.__answers = [];
      const shown = [];
      KV.saveOnce(form, {
        button: document.getElementById('s'), again, command: 'save', signal: await window.__visit(screen),
        input: () => ({ n: form.elements.n.value }),
        shown: (answer) => { shown.push(answer); },
      });
      form.requestSubmit();
      form.requestSubmit();
      answers[0].fail('Sin conexión');
      await tick();
      form.requestSubmit();
      answers[1].ok(7);
      await tick();
      const busy = document.getElementById('s').disabled;
      form.requestSubmit();
      await tick();
      const keys = answers.map((a) => a.key);
      return { sent: keys.length, retrySameKey: keys[1] === keys[0], nextNewKey: keys.length > 2 && keys[2] !== keys[0], shown, busy };
    };
    const both = { leaves: await run(false, '/a'), again: await run(true, '/b') };
    document.getElementById('toasts').replaceChildren();
    return both;
  });
  assert.deepEqual(tries.leaves, { sent: 2, retrySameKey: true, nextNewKey: false, shown: [7], busy: true });
  assert.deepEqual(tries.again, { sent: 3, retrySameKey: true, nextNewKey: true, shown: [7], busy: false });
});

test('a form learns its thing recorded: drawn again with its key pending, or refused as recorded, it shows the record and never sends the same save as a new one', async () => {
  await fakeShell();
  const draw = () => page.evaluate(async () => {
    document.getElementById('work').innerHTML = '<form id="f"><input name="n" value="x"><button id="s" type="submit">Guardar</button></form>';
    const form = document.getElementById('f');
    window.__shown = [];
    KV.saveOnce(form, {
      button: document.getElementById('s'), command: 'save', signal: await window.__visit('/f'),
      input: () => ({ n: form.elements.n.value }),
      shown: (answer) => { window.__shown.push(answer); },
    });
  });
  const state = () => page.evaluate(() => ({
    sent: window.__answers.length, shown: window.__shown, busy: document.getElementById('s').disabled,
    toasts: window.__said,
  }));
  const until = (check) => page.waitForFunction(check);
  const ready = () => until(() => !document.getElementById('s').disabled);
  // A save in doubt, the form drawn again while the key is not recorded: the key stays.
  await draw();
  await page.evaluate(() => { document.getElementById('f').requestSubmit(); window.__answers[0].fail('Sin conexión'); });
  await ready();
  await draw();
  await ready();
  assert.equal((await state()).sent, 1, 'never recorded: ready, with its key');
  await page.evaluate(() => { window.__status = { recorded: true, answer: 41, words: 'El registro quedó registrado a las 20:14.' }; });
  await draw();
  await until(() => window.__shown.length === 1);
  const learned = await state();
  assert.deepEqual({ sent: learned.sent, shown: learned.shown }, { sent: 1, shown: [41] });
  assert.ok(learned.toasts.includes('El registro quedó registrado a las 20:14.'), learned.toasts.join(' | '));
  // The same figures now are a new record, under a new key; refused as recorded, it shows that record.
  await draw();
  await page.evaluate(() => document.getElementById('f').requestSubmit());
  await page.evaluate(() => { window.__status = { recorded: true, answer: 42 }; window.__answers[1].fail({ message: 'Ya quedó registrado.', kind: 'recorded' }); });
  await until(() => window.__shown.length === 1);
  await page.evaluate(() => document.getElementById('f').requestSubmit());
  const refused = await state();
  const keys = await page.evaluate(() => window.__answers.map((a) => a.key));
  assert.deepEqual({ sent: refused.sent, shown: refused.shown, busy: refused.busy, newKey: keys[1] !== keys[0] },
    { sent: 2, shown: [42], busy: true, newKey: true });
  await page.evaluate(() => document.getElementById('toasts').replaceChildren());
});

test('an Enter pressed before a form was drawn submits nothing; one pressed after it does', async () => {
  await fakeShell();
  // The keys' channel opened first: its opening would move the stamp below past the drawing.
  await typeStamped(page, '', { gap: 0 });
  const before = Date.now();
  await page.evaluate(async () => {
    document.getElementById('work').innerHTML = '<form id="f"><input name="n" value="x"><button id="s" type="submit">Guardar</button></form>';
    const form = document.getElementById('f');
    KV.saveOnce(form, { command: 'save', signal: await window.__visit('/enter'), input: () => ({}), shown: () => {} });
    form.elements.n.focus();
  });
  // Made before the form was drawn, reaching the page only now (queued while a save ran).
  await typeStamped(page, '', { gap: 0, enter: before - 50 - Date.now() });
  const late = await page.evaluate(() => window.__answers.length);
  await typeStamped(page, '', { gap: 0, enter: 0 });
  const now = await page.evaluate(() => window.__answers.length);
  assert.deepEqual({ late, now }, { late: 0, now: 1 });
  await page.evaluate(() => document.getElementById('toasts').replaceChildren());
});

test('the side menu follows permissions and marks the entry of the current path', async () => {
  const owner = ['org.sales.create', 'org.sales.view', 'org.cash.manage', 'org.products.view', 'org.categories.manage',
    'org.inventory.view', 'org.customers.view', 'org.reports.view', 'org.users.manage', 'org.fiscal.manage', 'org.settings.manage'];
  const cashier = ['org.sales.create', 'org.sales.view', 'org.cash.manage', 'org.customers.view'];
  const cases = [
    { perms: owner, hash: '', items: ['Inicio', '#Operación', 'Venta rápida', 'Ventas', 'Caja', '#Catálogo', 'Productos', 'Categorías', 'Inventario', 'Clientes', 'Cuentas por cobrar', '#Reportes', 'Reportes', '#Administración', 'Usuarios', 'Comprobantes (NCF)', 'Configuración'], active: ['Inicio'] },
    { perms: cashier, hash: '#/customers/receivables', items: ['Inicio', '#Operación', 'Venta rápida', 'Ventas', 'Caja', '#Catálogo', 'Clientes', 'Cuentas por cobrar'], active: ['Cuentas por cobrar'] },
    { perms: cashier, hash: '#/sales/12?print=1', active: ['Ventas'] },
    { perms: cashier, hash: '#/customers/12', active: [] },
    { perms: cashier, hash: '#/customers', active: ['Clientes'] },
    { perms: [], hash: '#/dashboard', items: ['Inicio'], active: ['Inicio'] },
  ];
  for (const c of cases) {
    const got = await page.evaluate(({ perms, hash }) => {
      history.replaceState(null, '', hash || '#');
      if (!hash) history.replaceState(null, '', location.pathname);
      KV.setSession({ name: 'x', email: 'x', org_name: 'x', permissions: perms, settings: {} });
      const rows = Array.from(document.querySelectorAll('#navMenu > li'));
      return {
        items: rows.map((li) => (li.classList.contains('nav-header') ? '#' : '') + li.textContent.trim()),
        active: rows.filter((li) => li.querySelector('a.active')).map((li) => li.textContent.trim()),
        icons: rows.filter((li) => !li.classList.contains('nav-header')).every((li) => li.querySelector('i.nav-icon.bi')),
      };
    }, c);
    const name = `${c.perms.length} permissions at ${c.hash || '(empty)'}`;
    if (c.items) assert.deepEqual(got.items, c.items, name);
    assert.deepEqual(got.active, c.active, name);
    assert.equal(got.icons, true, name);
  }
  const emptied = await page.evaluate(() => { KV.setSession(null); return document.getElementById('navMenu').children.length; });
  assert.equal(emptied, 0);
});

test('a session fills the user menu as text and hides the new-sale button without permission', async () => {
  const got = await page.evaluate(() => {
    const read = () => ({
      name: document.getElementById('userName').textContent,
      avatar: document.getElementById('userAvatar').textContent,
      email: document.getElementById('userEmail').textContent,
      org: document.getElementById('orgNameMenu').textContent,
      footer: document.getElementById('orgNameFooter').textContent,
      markup: document.querySelectorAll('#userName *, #orgNameMenu *').length,
      saleHidden: document.getElementById('btnNewSaleWrap').classList.contains('d-none'),
    });
    KV.setSession({ name: 'ñoño <b>x</b>', email: 'a@b.do', org_name: '<img src=x onerror=alert(1)>', permissions: ['org.sales.create'], settings: {} });
    const first = read();
    KV.setSession({ name: '', email: 'c@d.do', org_name: 'Colmado', permissions: [], settings: {} });
    const second = read();
    return { first, second };
  });
  assert.deepEqual(got.first, { name: 'ñoño <b>x</b>', avatar: 'Ñ', email: 'a@b.do', org: '<img src=x onerror=alert(1)>', footer: '<img src=x onerror=alert(1)>', markup: 0, saleHidden: false });
  assert.equal(got.second.avatar, '?');
  assert.equal(got.second.saleHidden, true);
});

test('titles and breadcrumbs are written as text', async () => {
  const got = await page.evaluate(() => {
    KV.setTitle('Cliente <i>Ana</i>', [{ label: 'Inicio', href: '#/dashboard' }, { label: '<script>x</script>' }]);
    const crumbs = Array.from(document.querySelectorAll('#breadcrumbs li'));
    const result = {
      title: document.getElementById('pageTitle').textContent,
      doc: document.title,
      crumbs: crumbs.map((li) => [li.textContent, li.querySelector('a')?.getAttribute('href') ?? null, li.classList.contains('active')]),
      scripts: document.querySelectorAll('#breadcrumbs script').length,
    };
    KV.setTitle('', []);
    result.bare = document.title;
    return result;
  });
  assert.deepEqual(got, {
    title: 'Cliente <i>Ana</i>',
    doc: 'Cliente <i>Ana</i> · Kestrova',
    crumbs: [['Inicio', '#/dashboard', false], ['<script>x</script>', null, true]],
    scripts: 0,
    bare: 'Kestrova',
  });
});

test('labels follow data-t attributes in the loaded language', async () => {
  const got = await page.evaluate(async () => {
    document.getElementById('work').innerHTML = `<div id="box">
      <span data-t="common.forbidden">old</span>
      <input data-t-placeholder="sales.search_placeholder">
      <button data-t-title="common.theme"></button>
      <span data-t="common.nope"></span></div>`;
    const box = document.getElementById('box');
    const read = () => [box.children[0].textContent, box.children[1].placeholder, box.children[2].title, box.children[3].textContent, document.documentElement.lang];
    KV.applyI18n(box);
    const es = read();
    await KV.loadLang('en');
    const en = read();
    await KV.loadLang('es');
    return { es, en };
  });
  assert.deepEqual(got.es, ['Sin permiso', 'Buscar producto, SKU o código de barras…', 'Tema', 'common.nope', 'es']);
  assert.deepEqual(got.en, ['Not allowed', 'Search product, SKU or barcode…', 'Theme', 'common.nope', 'en']);
});

test('toasts hold plain text, colour by type, and leave the page once hidden', async () => {
  const got = await page.evaluate(() => {
    KV.toast('<b>Guardado</b>');
    KV.error(new Error('Sin permiso'));
    KV.error('texto');
    const toasts = Array.from(document.querySelectorAll('#toasts .toast'));
    return toasts.map((t) => [t.querySelector('.toast-body').textContent, t.classList.contains('text-bg-success'), t.classList.contains('text-bg-danger'), t.querySelectorAll('.toast-body *').length]);
  });
  assert.deepEqual(got, [['<b>Guardado</b>', true, false, 0], ['Sin permiso', false, true, 0], ['texto', false, true, 0]]);
  await page.evaluate(() => document.querySelectorAll('#toasts .btn-close').forEach((b) => b.click()));
  await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 0);
});

test('confirm resolves true only for the confirm button, and once per dialog', async () => {
  const first = page.evaluate(() => KV.confirm('¿Anular <b>venta</b>?'));
  await page.locator('#confirmModal.show').waitFor();
  assert.equal(await page.locator('#confirmText').textContent(), '¿Anular <b>venta</b>?');
  await page.click('#confirmOk');
  assert.equal(await first, true);

  const second = page.evaluate(() => KV.confirm('otra'));
  await page.locator('#confirmModal.show').waitFor();
  await page.click('#confirmCancel');
  assert.equal(await second, false);

  const third = page.evaluate(() => KV.confirm('tercera'));
  await page.locator('#confirmModal.show').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await third, false);
});

// Keys as the machine stamps them: `gaps` ms between the times they were made
// (one gap per key after the first, the last before Enter), all sent at once,
// as a busy page gets them.
async function stampedKeys(page, text, gaps) {
  const cdp = await page.context().newCDPSession(page);
  let made = Date.now() - gaps.reduce((a, b) => a + b, 0);
  const keys = [...text, '\r'];
  for (let i = 0; i < keys.length; i += 1) {
    if (i > 0) made += gaps[i - 1];
    const ch = keys[i];
    const key = ch === '\r' ? { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 } : { key: ch, code: `Digit${ch}`, windowsVirtualKeyCode: ch.charCodeAt(0) };
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...key, text: ch, unmodifiedText: ch, timestamp: made / 1000 });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key, timestamp: made / 1000 + 0.001 });
  }
  await cdp.detach();
}

// The one rule for keys faster than a hand, over keys as the page stamps
// them: four characters or more, each within 30 ms of the one before or
// with its stamp (rounded: a hair before it too); its Enter within a second.
test('keys faster than a hand: four or more within a reader\'s gap, whatever they spell; its Enter a reader\'s for a second', async () => {
  const keys = (text, gaps, enter) => {
    let at = 1000;
    const made = [...text].map((key, i) => ({ key, at: (at += i === 0 ? 0 : gaps[i - 1]), person: false }));
    return enter == null ? made : [...made, { key: 'Enter', at: at + enter, person: false }];
  };
  const even = (n, ms) => Array(n).fill(ms);
  const cases = [
    { what: 'a PLU, 8 ms a key', keys: keys('4011', even(3, 8), 8), fast: true },
    { what: 'the shop\'s own code, its Enter 950 ms on', keys: keys('40110', even(4, 8), 950), fast: true },
    { what: 'a label in one stamp', keys: keys('Lote4Bx-0917', even(11, 0), 400), fast: true },
    { what: 'one stamp, rounded a hair early', keys: keys('Cola', [0, -0.1, 0], 8), fast: true },
    { what: 'four keys 30 ms apart', keys: keys('4011', even(3, 30), 8), fast: true },
    { what: 'three keys, 8 ms apart', keys: keys('200', even(2, 8), 8), fast: false },
    { what: 'four keys 31 ms apart', keys: keys('4011', even(3, 31), 8), fast: false },
    { what: 'a person\'s short word, 45 ms a key', keys: keys('Sur', even(2, 45), 150), fast: false },
    { what: 'a person\'s word with a rolled pair, 35–110 ms', keys: keys('Norte', [20, 110, 35, 45], 200), fast: false },
    { what: 'a code whose Enter comes 1.2 s on: a person\'s', keys: keys('40110', even(4, 8), 1200), fast: true, scan: false },
    { what: 'a held key', keys: keys('oooo', even(3, 25), 300).map((k, i) => ({ ...k, person: i > 0 && k.key === 'o' })), fast: false },
  ];
  const got = await page.evaluate((cs) => cs.map((c) => {
    const log = KV.keyLog();
    const chars = c.keys.filter((k) => k.key !== 'Enter');
    for (const k of chars) log.add(k);
    return { fast: log.fast(), scan: c.keys.at(-1).key === 'Enter' && KV.scanStart(c.keys) >= 0 };
  }), cases);
  assert.deepEqual(got.map((g, i) => [cases[i].what, g]), cases.map((c) => [c.what, { fast: c.fast, scan: c.scan ?? c.fast }]));
});

test('a burst of keys ending in Enter in a data-scan field is a scan and leaves the field as it was; a hand is not a scanner', async () => {
  await page.evaluate(() => {
    document.getElementById('work').innerHTML = '<input id="scanField" data-scan>';
    window.addEventListener('keydown', KVCore.scanBurst, true);
    const field = document.getElementById('scanField');
    window.__seen = { scans: [], enters: 0 };
    field.addEventListener('kv:scan', (ev) => window.__seen.scans.push(ev.detail.code));
    field.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') window.__seen.enters += 1; });
  });
  const code = '7460001000141';
  const even = (n, ms) => Array(n).fill(ms);
  // A "3" typed a moment before; what the keys leave in the field, and what was scanned.
  const cases = [
    { what: 'a scanner, 8 ms a key, however late the page gets them', text: code, gaps: even(13, 8), field: '3', scans: [code] },
    { what: 'an eight-digit code', text: '74600012', gaps: even(8, 8), field: '3', scans: ['74600012'] },
    { what: 'a hand typing fast, 45 ms a key', text: code, gaps: even(13, 45), field: '3' + code, scans: [] },
    { what: 'a hand that rolls some keys', text: '12345678', gaps: [20, 60, 15, 70, 25, 55, 30, 80], field: '312345678', scans: [] },
    { what: 'a short burst, as a hand on the keypad may', text: '200', gaps: even(3, 8), field: '3200', scans: [] },
    // The run of keys is the sign, not the Enter: a burst is never typed, and its Enter, however late, is its own.
    { what: 'a seven-digit burst whose Enter comes 400 ms after', text: '1500000', gaps: [...even(6, 8), 400], field: '3', scans: ['1500000'] },
    { what: 'a seven-digit burst whose Enter comes 600 ms after', text: '1500000', gaps: [...even(6, 8), 600], field: '3', scans: ['1500000'] },
    // A reader's Enter may trail its code (packets, a suffix delay), sooner than a person reacts.
    { what: 'a scanner whose Enter trails by 60 ms', text: code, gaps: [...even(12, 8), 60], field: '3', scans: [code] },
    { what: 'a scanner whose Enter trails by 120 ms', text: '74600012', gaps: [5, 17, 9, 12, 6, 15, 8, 120], field: '3', scans: ['74600012'] },
    { what: 'a burst whose Enter trails by 200 ms', text: '74600012', gaps: [...even(7, 8), 200], field: '3', scans: ['74600012'] },
    { what: 'a six-digit burst whose Enter trails by 300 ms', text: '200145', gaps: [...even(5, 8), 300], field: '3', scans: ['200145'] },
    { what: 'a person typing 120000 at 36 ms a key', text: '120000', gaps: even(6, 36), field: '3120000', scans: [] },
    { what: 'a person typing 500 at 110 ms a key', text: '500', gaps: even(3, 110), field: '3500', scans: [] },
  ];
  for (const c of cases) {
    await page.evaluate(() => {
      const field = document.getElementById('scanField');
      field.value = '';
      field.focus();
      window.__seen = { scans: [], enters: 0 };
    });
    await stampedKeys(page, '3' + c.text, [300, ...c.gaps]);
    const seen = await page.evaluate(() => ({ field: document.getElementById('scanField').value, ...window.__seen }));
    assert.deepEqual(seen, { field: c.field, scans: c.scans, enters: c.enters ?? (c.scans.length ? 0 : 1) }, c.what);
  }
});

// The one rule for a burst, by where it lands. Each field holds `held` (what a
// person typed before); a scanner then reads 74600012 and ends with Enter.
test('a burst lands as typed only in a field that takes codes; anywhere else it leaves the field, submits nothing and says a code was read', async () => {
  await page.evaluate(() => {
    window.addEventListener('keydown', KVCore.scanBurst, true);
    window.addEventListener('focusin', KVCore.focusMoved, true);
    document.addEventListener('keydown', KVCore.enterToNext);
    window.__tones = 0;
    const make = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function () { window.__tones += 1; return make.call(this); };
  });
  const CODE = '74600012';
  const cases = [
    { what: 'a name', field: '<input id="f" type="text">', held: 'Ana', value: 'Ana', refused: true },
    { what: 'an amount', field: '<input id="f" type="number" step="0.01">', held: '12.50', value: '12.50', refused: true },
    { what: 'a quantity that was empty', field: '<input id="f" type="number">', held: '', value: '', refused: true },
    { what: 'a note of several lines', field: '<textarea id="f"></textarea>', held: 'nota', value: 'nota', refused: true },
    { what: 'a date', field: '<input id="f" type="date">', held: '2025-01-02', value: '2025-01-02', refused: true },
    { what: 'a selector whose options start with digits', field: '<select id="f"><option value="a">Uno</option><option value="b">7 pulgadas</option><option value="c">74 pulgadas</option></select>',
      held: 'a', value: 'a', refused: true },
    // Password managers and sign-in badges type in bursts: taken as typed, never shown.
    { what: 'a password', field: '<input id="f" type="password">', held: 'clave', value: 'clave' + CODE, submits: 1 },
    { what: 'a switch', field: '<input id="f" type="checkbox" checked>', value: 'on', refused: true },
    { what: 'the save button', field: '<button id="f" type="submit">Guardar</button>', value: '', refused: true },
    { what: 'a search', field: '<input id="f" type="search">', held: 'x', value: 'x' + CODE, submits: 1 },
    { what: 'a field marked for codes', field: '<input id="f" data-code>', held: '', value: CODE, submits: 1 },
    { what: 'a code field Enter moves on from', field: '<input id="f" data-enter-next><input id="next">', held: '', value: CODE, submits: 0, focus: 'next' },
  ];
  for (const c of cases) {
    await page.evaluate(({ html, held }) => {
      document.getElementById('toasts').replaceChildren();
      document.getElementById('work').innerHTML = '<form id="form">' + html + '</form>';
      window.__submits = 0;
      window.__tones = 0;
      document.getElementById('form').addEventListener('submit', (ev) => { ev.preventDefault(); window.__submits += 1; });
      const f = document.getElementById('f');
      if (held != null) f.value = held;
      f.focus();
    }, { html: c.field, held: c.held });
    await stampedKeys(page, CODE, Array(CODE.length).fill(8));
    const got = await page.evaluate(() => ({
      value: document.getElementById('f').value,
      submits: window.__submits,
      tones: window.__tones,
      notice: document.getElementById('toasts').textContent,
      focus: document.activeElement?.id,
    }));
    assert.equal(got.value, c.value, `${c.what}: the field`);
    assert.equal(got.submits, c.refused ? 0 : c.submits, `${c.what}: submitted`);
    assert.equal(got.tones, c.refused ? 1 : 0, `${c.what}: the miss tone`);
    assert.equal(got.notice, c.refused ? `Se leyó el código ${CODE}, pero este campo no admite códigos: no se guardó nada.` : '', `${c.what}: the notice`);
    assert.equal(got.focus, c.focus ?? 'f', `${c.what}: the focus`);
  }

  // A hand typing in a name field is a hand: its Enter submits.
  await page.evaluate(() => {
    document.getElementById('work').innerHTML = '<form id="form"><input id="f" type="text"></form>';
    window.__submits = 0;
    document.getElementById('form').addEventListener('submit', (ev) => { ev.preventDefault(); window.__submits += 1; });
    document.getElementById('f').focus();
  });
  await stampedKeys(page, '74600012', Array(8).fill(45));
  assert.deepEqual(await page.evaluate(() => [document.getElementById('f').value, window.__submits]), ['74600012', 1]);

  // A burst undone before a form's stored values land is no one's change:
  // the stored value fills the field; one a person typed in keeps what was typed.
  await page.evaluate(() => {
    document.getElementById('work').innerHTML = '<form id="form"><input id="f" name="name"><input id="g" name="note"></form>';
    window.__fill = KV.lateFill(document.getElementById('form'));
    document.getElementById('f').focus();
  });
  await stampedKeys(page, CODE, Array(CODE.length).fill(8));
  await page.focus('#g');
  await page.keyboard.type('a mano', { delay: 45 });
  await scan(page, CODE);
  const filled = await page.evaluate(() => {
    window.__fill({ name: 'Salami Induveca', note: 'guardada' });
    return [document.getElementById('f').value, document.getElementById('g').value];
  });
  assert.deepEqual(filled, ['Salami Induveca', 'a mano']);
});

// Keys made at `at` ms (from the first) and sent at once, as a busy display
// server hands them over; `repeat`: the keyboard repeats a held key.
async function keysMadeAt(page, keys) {
  const cdp = await page.context().newCDPSession(page);
  const start = Date.now() - keys.at(-1).at;
  for (const { ch, at, repeat = false } of keys) {
    const key = ch === '\r' ? { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 }
      : { key: ch, code: /\d/.test(ch) ? `Digit${ch}` : ch === ' ' ? 'Space' : `Key${ch.toUpperCase()}`, windowsVirtualKeyCode: ch.toUpperCase().charCodeAt(0) };
    const stamp = (start + at) / 1000;
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...key, text: ch, unmodifiedText: ch, autoRepeat: repeat, timestamp: stamp });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key, timestamp: stamp + 0.0005 });
  }
  await cdp.detach();
}
const madeEvery = (text, gap, from = 0) => [...text].map((ch, i) => ({ ch, at: from + i * gap }));

// A burst's Enter submits nothing however late it comes, until a person's
// own key comes between; a held key is a person's and stays as typed; keys
// stamped alike or 1 ms apart came from a reader, whatever they spell.
test('a burst\'s Enter is its own however late; a held key is a person\'s, keys stamped alike a reader\'s', async () => {
  // The frame's listeners and the tone counted, as the test before set them.
  await page.evaluate(() => {
    window.addEventListener('keydown', KVCore.scanBurst, true);
    window.addEventListener('focusin', KVCore.focusMoved, true);
  });
  const CODE = '200145';
  // `keys` sends the keys; what the field holds then, what was sent, and whether a code was said to be read.
  const cases = [
    ...[400, 600].flatMap((late) => [
      { what: `an amount, a code whose Enter is ${late} ms late`, field: '<input id="f" type="number" step="0.01">', held: '850.00',
        keys: () => typeStamped(page, CODE, { gap: 8, enter: late }), value: '850.00', said: true },
      { what: `a name, a code whose Enter is ${late} ms late`, field: '<input id="f">', held: 'Ana', keys: () => typeStamped(page, CODE, { gap: 8, enter: late }),
        value: 'Ana', said: true },
      { what: `a thirteen-digit code whose Enter is ${late} ms late`, field: '<input id="f" type="number" step="0.01">', held: '850.00',
        keys: () => typeStamped(page, '7460000000509', { gap: 8, enter: late }), value: '850.00', said: true },
    ]),
    // The burst's Enter is swallowed; a person's own Enter after it is theirs.
    { what: 'an amount, a code, then Enter twice', field: '<input id="f" type="number" step="0.01">', held: '850.00',
      keys: async () => { await typeStamped(page, CODE, { gap: 8, enter: 8 }); await page.keyboard.press('Enter'); }, value: '850.00', said: true, submits: ['850.00'] },
    // An Enter made a second and more after the code, later than any reader sends one, is a person's.
    { what: 'an amount, a code with no Enter, then a person\'s Enter 1.5 s on', field: '<input id="f" type="number" step="0.01">', held: '850.00',
      keys: () => keysMadeAt(page, [...madeEvery(CODE, 8), { ch: '\r', at: 1540 }]), value: '850.00', said: true, submits: ['850.00'] },
    { what: 'a name, a label with no Enter, then a person\'s Enter 1.5 s on', field: '<input id="f">', held: 'Ana',
      keys: () => keysMadeAt(page, [...madeEvery('A12345', 8), { ch: '\r', at: 1540 }]), value: 'Ana', said: true, submits: ['Ana'] },
    // A person's key between: the Enter is theirs.
    { what: 'an amount, a code with no Enter, then 5 and Enter typed', field: '<input id="f" type="number" step="0.01">', held: '',
      keys: async () => { await typeStamped(page, CODE, { gap: 8 }); await page.waitForFunction(() => window.__tones === 1); await typeStamped(page, '5', { gap: 0, enter: 120 }); },
      value: '5', said: true, submits: ['5'] },
    { what: 'a held key at 27 ms a repeat', field: '<input id="f">', held: 'Ana ',
      keys: () => keysMadeAt(page, [{ ch: 'o', at: 0 }, ...Array.from({ length: 14 }, (_, i) => ({ ch: 'o', at: 27 * (i + 1), repeat: true })), { ch: '\r', at: 600 }]),
      value: 'Ana ooooooooooooooo', submits: ['Ana ooooooooooooooo'] },
    { what: 'a held digit in an amount', field: '<input id="f" type="number">', held: '',
      keys: () => keysMadeAt(page, [{ ch: '1', at: 0 }, ...Array.from({ length: 9 }, (_, i) => ({ ch: '0', at: 200 + 25 * i, repeat: i > 0 })), { ch: '\r', at: 700 }]),
      value: '1000000000', submits: ['1000000000'] },
    // A keyboard's keys are stamped one by one as they are made: keys with
    // one stamp, or 1 ms apart, came from a reader (in packets), letters or not.
    { what: 'letters in one time stamp', field: '<input id="f">', held: '',
      keys: () => keysMadeAt(page, [...madeEvery('Colmado Ventana', 0), { ch: '\r', at: 0 }]), value: '', said: true },
    { what: 'letters 1 ms apart', field: '<input id="f">', held: 'Ana',
      keys: () => keysMadeAt(page, [...madeEvery(' Mercedes Peralta', 1), { ch: '\r', at: 18 }]), value: 'Ana', said: true },
    { what: 'digits in one time stamp into a phone', field: '<input id="f" type="tel">', held: '',
      keys: () => keysMadeAt(page, [...madeEvery('8095551234', 0), { ch: '\r', at: 0 }]), value: '', said: true },
    // A code read into words takes out the code and nothing else; words after it stay.
    { what: 'a code read into a note among words', field: '<textarea id="f"></textarea>', held: 'Entregar ',
      keys: () => keysMadeAt(page, [...madeEvery('74600012', 8), { ch: '\r', at: 64 }, ...madeEvery('mañana', 120, 400)]), value: 'Entregar mañana', said: true },
    { what: 'a code with no Enter in words, then words', field: '<input id="f">', held: 'Calle ',
      keys: () => keysMadeAt(page, [...madeEvery('74600012', 8), ...madeEvery(' Norte', 120, 600), { ch: '\r', at: 1400 }]),
      value: 'Calle  Norte', said: true, submits: ['Calle  Norte'] },
  ];
  for (const c of cases) {
    await page.evaluate(({ html, held }) => {
      document.getElementById('toasts').replaceChildren();
      document.getElementById('work').innerHTML = '<form id="form">' + html + '</form>';
      window.__submits = [];
      window.__tones = 0;
      const f = document.getElementById('f');
      document.getElementById('form').addEventListener('submit', (ev) => { ev.preventDefault(); window.__submits.push(f.value); });
      f.value = held;
      f.focus();
      if (f.type !== 'number') f.setSelectionRange(held.length, held.length);
    }, { html: c.field, held: c.held });
    await c.keys();
    await page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
    const got = await page.evaluate(() => ({
      value: document.getElementById('f').value,
      submits: window.__submits,
      said: window.__tones + ' ' + document.getElementById('toasts').textContent,
    }));
    assert.equal(got.value, c.value, `${c.what}: the field`);
    assert.deepEqual(got.submits, c.submits || [], `${c.what}: submitted`);
    assert.match(got.said, c.said ? /^1 Se leyó el código \S+/ : /^0 $/, `${c.what}: a code said to be read`);
  }
});


// A shelf or shop label, letters and digits, read into a field of words or
// a figure between a person's own fast keys: its Enter (at once, late, very
// late, or none) submits nothing, the label does not stay, the person's
// text is whole, and the person's own Enter then submits just that.
test('a label with letters read between a person\'s fast keys submits nothing in any field; the person\'s text stays whole and their Enter submits it', async () => {
  await page.evaluate(() => {
    window.addEventListener('keydown', KVCore.scanBurst, true);
    window.addEventListener('focusin', KVCore.focusMoved, true);
  });
  const LABELS = ['A12345', 'SKU-7731X', 'Lote4Bx-0917'];
  const FIELDS = [
    { what: 'a product\'s name', html: '<input id="f" name="name" maxlength="120">', typed: ['Galletas', ' Sodas'] },
    { what: 'a customer\'s name', html: '<input id="f" type="text">', typed: ['Ferretería Núñez', ' SRL'] },
    { what: 'a movement\'s note', html: '<textarea id="f"></textarea>', typed: ['Compra', ' semanal'] },
    { what: 'an e-mail', html: '<input id="f" type="email">', typed: ['ana', '@colmado.do'] },
    { what: 'a price written as text', html: '<input id="f" type="text" inputmode="decimal" data-figure>', typed: ['45', '.50'] },
    { what: 'a quantity', html: '<input id="f" type="number" step="0.001">', typed: ['12', '5'] },
    // Room for only the start of the label: that is taken out too.
    { what: 'a store\'s short code', html: '<input id="f" maxlength="10">', typed: ['SUR', '-2'] },
  ];
  const rows = [];
  for (const [n, label] of LABELS.entries()) {
    // Each label with every lateness, the fields in turn, shifted per label.
    for (const [j, enter] of [8, 60, 150, 300, 400, 600, null].entries()) rows.push({ label, enter, f: FIELDS[(n * 3 + j) % FIELDS.length] });
  }
  for (const { label, enter, f } of rows) {
    const what = `${f.what}, ${label} with its Enter ${enter ?? 'never'}`;
    await page.evaluate((html) => {
      document.getElementById('toasts').replaceChildren();
      document.getElementById('work').innerHTML = '<form id="form">' + html + '</form>';
      window.__submits = [];
      const field = document.getElementById('f');
      document.getElementById('form').addEventListener('submit', (ev) => { ev.preventDefault(); window.__submits.push(field.value); });
      field.focus();
    }, f.html);
    const [head, tail] = f.typed;
    const mine = byHand(head, 0);
    const from = mine.at(-1).at + 220;
    const read = [...label].map((ch, i) => ({ ch, at: from + i * 8 }));
    const last = read.at(-1).at;
    if (enter != null) read.push({ ch: '\r', at: last + enter });
    const after = byHand(tail, read.at(-1).at + 180);
    await keysAt(page, [...mine, ...read, ...after]);
    const got = await page.evaluate(() => ({ value: document.getElementById('f').value, submits: window.__submits, notice: document.getElementById('toasts').textContent }));
    assert.deepEqual(got.submits, [], `${what}: nothing submitted`);
    assert.equal(got.value, head + tail, `${what}: the person's text, whole and alone`);
    assert.match(got.notice, new RegExp('Se leyó el código ' + label.replace(/-/g, '\\-')), `${what}: a code said to be read`);
    // The person's own Enter, 300 ms on: theirs.
    await keysAt(page, [{ ch: '\r', at: 0 }]);
    const sent = await page.evaluate(() => window.__submits);
    assert.deepEqual(sent, f.html.startsWith('<textarea') ? [] : [head + tail], `${what}: the person's Enter submits their text`);
  }
});

// Every form's checks speak the page's language, and a money or quantity
// field refuses what only a code could be, typed at whatever pace. What the
// engine would show is the field's validation message as its check fails.
test('a form\'s checks say what a field lacks in the page\'s language; a figure field refuses a code however typed', async () => {
  await page.evaluate(() => {
    KVCore.wireFieldWords();
    document.getElementById('work').innerHTML = '<form id="form"><input id="amount" type="number" step="0.01" min="0.01" required data-figure>' +
      '<input id="mail" type="email"><input id="pw" type="password" minlength="8"><button id="go">ok</button></form>';
    const form = document.getElementById('form');
    window.__seen = { submits: [], said: [] };
    form.addEventListener('submit', (ev) => { ev.preventDefault(); window.__seen.submits.push(form.amount.value); });
    form.addEventListener('invalid', (ev) => window.__seen.said.push(ev.target.id + ': ' + ev.target.validationMessage), true);
  });
  const CODE_WORDS = 'Eso parece un código leído por el escáner, no un monto ni una cantidad. Si lo es, escríbelo con sus decimales (por ejemplo, 10000000.00).';
  // What the amount holds, how it is sent (Enter at a person's pace, or the button), and what is said.
  const cases = [
    { what: 'left empty', amount: '', said: ['amount: Este campo es obligatorio.'] },
    { what: 'a code typed by hand', typed: '74600012', said: [`amount: ${CODE_WORDS}`] },
    { what: 'a thirteen-digit code typed fast', typed: '7460000000509', gap: 50, said: [`amount: ${CODE_WORDS}`] },
    { what: 'below its least', amount: '0', said: ['amount: No puede ser menor que 0.01.'] },
    { what: 'three decimals', amount: '1.005', said: ['amount: No puede tener más de 2 decimales.'] },
    { what: 'a wrong e-mail and a short password', amount: '5', mail: 'ana', pwTyped: 'corta', button: true,
      said: ['mail: Escribe un correo válido.', 'pw: Debe tener al menos 8 caracteres.'] },
    { what: 'five hundred at 110 ms a key', typed: '500', submits: ['500'] },
    { what: 'ten million with its decimals', typed: '10000000.00', gap: 150, submits: ['10000000.00'] },
    { what: 'a value a script puts in after a refusal', amount: '', then: '250', button: true, submits: ['250'] },
  ];
  for (const c of cases) {
    await page.evaluate((x) => {
      const f = document.getElementById('form');
      f.reset();
      for (const k of ['amount', 'mail']) if (x[k] != null) f[k].value = x[k];
      window.__seen = { submits: [], said: [] };
      f.amount.focus();
    }, c);
    if (c.typed) await typeStamped(page, c.typed, { gap: c.gap ?? 110, enter: c.button ? null : 110 });
    if (c.pwTyped) {
      await page.focus('#pw');
      await page.keyboard.type(c.pwTyped);
    }
    if (c.then) {
      await page.keyboard.press('Enter');
      await page.evaluate((v) => { document.getElementById('amount').value = v; window.__seen.said = []; }, c.then);
    }
    if (c.button) await page.click('#go');
    else if (!c.typed) await page.keyboard.press('Enter');
    const seen = await page.evaluate(() => window.__seen);
    assert.deepEqual(seen, { submits: c.submits || [], said: c.said || [] }, c.what);
  }
  await page.evaluate(() => KV.loadLang('en'));
  await page.evaluate(() => { document.getElementById('form').reset(); document.getElementById('amount').focus(); });
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.__seen.said), ['amount: This field is required.'], 'in English once the page is');
  await page.evaluate(() => KV.loadLang('es'));
});

// A figure far beyond what its field expects holds its form back until a
// person answers: no sends nothing and puts the field back in the person's
// hands; yes sends the form once, and the same figure is not asked again.
test('a form with a figure far beyond what its field expects is sent only once a person says it stands', async () => {
  await page.evaluate(() => {
    KVCore.wireFieldWords();
    document.getElementById('work').innerHTML = '<form id="form"><input id="price" type="text" data-figure></form>';
    const form = document.getElementById('form');
    KV.expect(form.price, { kind: 'price', expected: () => 500, show: KV.money, says: (n) => 'ahora ' + KV.money(n) });
    window.__seen = [];
    form.addEventListener('submit', (ev) => { ev.preventDefault(); window.__seen.push(form.price.value); });
  });
  const question = () => page.waitForFunction(() => document.querySelector('#confirmModal.show') && document.querySelector('#confirmModal').dataset.fade === '');
  const gone = () => page.waitForFunction(() => !document.querySelector('#confirmModal.show') && document.querySelector('#confirmModal').dataset.fade === '');
  const enter = async (text) => {
    await page.evaluate((t) => { const f = document.getElementById('price'); f.value = t; f.focus(); }, text);
    await page.keyboard.press('Enter');
  };
  await enter('4011');
  await question();
  assert.equal(await page.locator('#confirmText').innerText(),
    '¿Seguro? RD$ 4,011.00 es mucho más de lo esperado (ahora RD$ 5.00). Confirma solo si la cifra es correcta.');
  await page.click('#confirmCancel');
  await gone();
  assert.deepEqual(await page.evaluate(() => [window.__seen, document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd]),
    [[], 'price', 0, 4], 'no: nothing sent, the figure selected in its field');
  await enter('4011');
  await question();
  await page.click('#confirmOk');
  await gone();
  await page.waitForFunction(() => window.__seen.length === 1);
  await enter('4011');
  await enter('12.50');
  assert.deepEqual(await page.evaluate(() => window.__seen), ['4011', '4011', '12.50'], 'yes: sent once; asked once per figure; an ordinary one at once');
});
