// The long-list helper in real Chromium, on a small page with one table (no
// back end needed): every row stays reachable while the page holds only the
// rows around the view.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRONTEND, closeBrowser, coreScripts, openBrowser, waitFor } from './support.mjs';

const ORIGIN = 'http://kv.test';
const PAGE = `<!doctype html><html lang="es"><head><meta charset="utf-8">
<style>body { margin: 0; } td { padding: 4px; border-bottom: 1px solid #ccc; }</style></head><body>
<h1 style="height:300px">Lista</h1>
<table id="t"><thead><tr><th>n</th></tr></thead><tbody id="rows"></tbody><tfoot><tr><td>total</td></tr></tfoot></table>
${coreScripts().map((file) => `<script src="/${file}"></script>`).join('\n')}
<script>
  // Rows of two heights: every fifth holds a second line.
  window.draw = (r) => '<tr><td><a href="#/r/' + r.n + '">' + r.name + '</a>' + (r.n % 5 === 0 ? '<div>segunda línea</div>' : '') + '</td></tr>';
  window.make = (count, tag = '') => Array.from({ length: count }, (_, i) => ({ n: i + 1, name: 'Fila ' + (i + 1) + tag }));
</script>
</body></html>`;

const FILES = { '/': () => PAGE };
for (const file of coreScripts()) FILES[`/${file}`] = () => readFileSync(join(FRONTEND, file));

let browser;
let page;

before(async () => {
  browser = await openBrowser();
  await browser.context.route(`${ORIGIN}/**`, (route) => {
    const file = FILES[new URL(route.request().url()).pathname];
    if (!file) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: route.request().url().endsWith('.js') ? 'text/javascript' : 'text/html', body: file() });
  });
  page = await browser.context.newPage();
});

after(async () => {
  await browser?.close();
  await closeBrowser();
});

// A fresh page holding `count` rows in the list.
async function listOf(count) {
  await page.goto(`${ORIGIN}/`);
  await page.evaluate((n) => {
    window.stop = new AbortController();
    window.list = KV.rowList(document.getElementById('rows'), window.draw, window.stop.signal);
    window.list.show(window.make(n));
  }, count);
}

const drawn = () => page.locator('#rows tr').count();
// The first row whose bottom is in view: its text and where it stands.
const topRow = () => page.evaluate(() => {
  for (const r of document.querySelectorAll('#rows tr')) {
    const box = r.getBoundingClientRect();
    if (box.bottom > 0) return { name: r.querySelector('a').textContent, top: box.top };
  }
  return null;
});

test('100,000 rows: the first at once, the last at the end of the page, few in between', async () => {
  await listOf(100_000);
  assert.equal(await page.locator('#rows tr a').first().textContent(), 'Fila 1');
  assert.ok(await drawn() < 200, `${await drawn()} rows in the page`);
  await waitFor('the last row in view at the end', async () => {
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    return page.evaluate(() => {
      const last = document.querySelector('#rows tr:last-child');
      const box = last.getBoundingClientRect();
      return last.querySelector('a').textContent === 'Fila 100000' && box.bottom <= innerHeight && box.top >= 0;
    });
  });
  assert.ok(await drawn() < 200);
  // The foot stays after every row.
  assert.equal(await page.evaluate(() => document.querySelector('tfoot').getBoundingClientRect().top >=
    document.querySelector('#rows tr:last-child').getBoundingClientRect().bottom), true);
  await page.evaluate(() => window.scrollTo(0, 0));
  await waitFor('the first row back', async () => (await page.locator('#rows tr a').first().textContent()) === 'Fila 1');
});

test('rows measured on the way up do not move the row in view', async () => {
  await listOf(20_000);
  // At the end nothing above has been measured: every fifth row is taller than guessed.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await waitFor('the end drawn', () => page.evaluate(() => document.querySelector('#rows tr:last-child a').textContent === 'Fila 20000'));
  for (let i = 0; i < 8; i += 1) {
    const before = await topRow();
    await page.evaluate(() => window.scrollBy(0, -300));
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    const row = await page.evaluate((name) => {
      const r = [...document.querySelectorAll('#rows tr')].find((x) => x.querySelector('a').textContent === name);
      return r && r.getBoundingClientRect().top;
    }, before.name);
    assert.ok(row != null, `${before.name} is still drawn`);
    assert.ok(Math.abs(row - (before.top + 300)) <= 1, `${before.name} moved from ${before.top} to ${row}, not by the 300 px scrolled`);
  }
});

test('a repeated answer keeps the drawn rows and the focus; a changed row is drawn anew', async () => {
  await listOf(1_000);
  await page.focus('#rows tr:nth-child(3) a');
  const got = await page.evaluate(() => {
    const third = document.querySelector('#rows tr:nth-child(3)');
    const second = document.querySelector('#rows tr:nth-child(2)');
    const again = window.make(1000);
    again[1].name = 'Fila 2 cambiada';
    window.list.show(again);
    return [document.querySelector('#rows tr:nth-child(3)') === third, document.activeElement.textContent,
      document.querySelector('#rows tr:nth-child(2)') === second, document.querySelector('#rows tr:nth-child(2)').textContent];
  });
  assert.deepEqual(got, [true, 'Fila 3', false, 'Fila 2 cambiada']);
  await page.evaluate(() => window.list.show([]));
  assert.equal(await drawn(), 0);
});

test('pages appended keep the drawn rows and the focus; the end of the page reaches the last page', async () => {
  await listOf(60);
  await page.focus('#rows tr:nth-child(3) a');
  const kept = await page.evaluate(() => {
    const third = document.querySelector('#rows tr:nth-child(3)');
    const rows = window.make(5060);
    for (let at = 60; at < rows.length; at += 2000) window.list.append(rows.slice(at, at + 2000));
    return [document.querySelector('#rows tr:nth-child(3)') === third, document.activeElement.textContent, window.list.length];
  });
  assert.deepEqual(kept, [true, 'Fila 3', 5060]);
  await waitFor('the last appended row at the end', async () => {
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    return (await page.locator('#rows tr').last().textContent()).startsWith('Fila 5060');
  });
});

test('a printed list holds every row; the screen goes back to the rows in view', async () => {
  await listOf(3_000);
  await page.emulateMedia({ media: 'print' });
  await waitFor('every row for print', async () => await drawn() === 3000);
  assert.equal(await page.evaluate(() => document.querySelector('.kv-gap td').getBoundingClientRect().height), 0);
  await page.emulateMedia({ media: 'screen' });
  await waitFor('the rows in view again', async () => await drawn() < 200);
});

test('a list whose screen has gone draws nothing more', async () => {
  await listOf(5_000);
  await page.evaluate(() => window.stop.abort());
  const before = await page.locator('#rows tr').last().textContent();
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  assert.equal(await page.locator('#rows tr').last().textContent(), before);
});

// A search list over a shell whose answers the test sets: `down` makes the
// status say the database does not answer, `fail` refuses every search.
async function searchListPage() {
  await page.goto(`${ORIGIN}/`);
  await page.evaluate(() => {
    const db = { down: false, fail: null, asked: [], statusAsked: 0 };
    window.db = db;
    window.__KV_SHELL__ = {
      invoke: async (cmd, args) => {
        if (cmd === 'app_status') {
          db.statusAsked += 1;
          return { database: db.down ? 'down' : 'up' };
        }
        db.asked.push(args.q);
        if (db.fail) throw new Error(db.fail);
        return [args.q + ' 1', args.q + ' 2'];
      },
    };
    const note = document.createElement('div');
    note.id = 'note';
    note.className = 'd-none';
    document.body.append(note);
    window.shown = null;
    window.q = '';
    window.found = KV.searchList({
      ask: KV.searchCalls(), command: 'rows_list', note,
      args: () => ({ q: window.q }),
      draw: (rows) => { window.shown = rows; },
      clear: () => { window.shown = []; },
    });
    window.find = (q) => { window.q = q; return window.found.load(); };
  });
}
const listed = () => page.evaluate(() => ({
  shown: window.shown, asked: window.db.asked,
  note: document.getElementById('note').classList.contains('d-none') ? null : document.getElementById('note').textContent,
}));

test('a refused search shows no rows but why, and is asked again by itself once the database answers', async () => {
  await searchListPage();
  assert.equal(await page.evaluate(() => window.find('pan')), true);
  assert.deepEqual((await listed()).shown, ['pan 1', 'pan 2']);

  // Refused while the database does not answer: no rows, the words; not asked
  // again while the status says so.
  await page.evaluate(() => { window.db.down = true; window.db.fail = 'No hay conexión'; });
  assert.equal(await page.evaluate(() => window.find('leche')), false);
  assert.deepEqual(await listed(), { shown: [], asked: ['pan', 'leche'], note: 'common.search_failedNo hay conexión' });
  await page.evaluate(() => { window.db.fail = null; });
  await waitFor('the status asked twice', () => page.evaluate(() => window.db.statusAsked >= 2));
  assert.deepEqual((await listed()).asked, ['pan', 'leche'], 'not asked again while the database does not answer');
  await page.evaluate(() => { window.db.down = false; });
  await waitFor('the text asked again and drawn', async () => {
    const now = await listed();
    return now.note === null && now.shown.join() === 'leche 1,leche 2' && now;
  });
  assert.deepEqual((await listed()).asked, ['pan', 'leche', 'leche']);

  // A newer text, or the list stopped, ends the older text's asking again:
  // only the newest refused text comes back.
  await page.evaluate(() => { window.db.fail = 'Ocupado'; });
  await page.evaluate(() => window.find('queso'));
  await page.evaluate(() => window.find('arroz'));
  await page.evaluate(() => window.find('sal'));
  await page.evaluate(() => window.found.stop());
  assert.equal((await listed()).note, null, 'stopped: no words left');
  await page.evaluate(() => window.find('azúcar'));
  await page.evaluate(() => { window.db.fail = null; });
  await waitFor('the newest text asked again and drawn', async () => (await listed()).shown.join() === 'azúcar 1,azúcar 2');
  assert.deepEqual((await listed()).asked.slice(3), ['queso', 'arroz', 'sal', 'azúcar', 'azúcar']);
});
