// A reader's code of any length is never a person's words. Read at the end
// of what a field of words holds (a customer's name with the caret at its
// end, an address, a movement's note, a product's name), with its Enter at
// once, late, very late or never, it saves nothing and the field keeps what
// it held; a person's short words, typed at 45–110 ms a key, save as usual.
// A page held up in the middle of a label still reads one label. Keys are
// stamped as a device makes them, 8 ms apart, and sent at that pace.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { SMALL, closeBrowser, keysAt, openApp, psql, sent, settled, startBusiness, waitFor } from './support.mjs';

const OWNER = { name: 'Marisol Taveras', email: 'marisol@colmado.do', password: 'clave-segura-1' };
const NOTICE = 'Se leyó el código';
// A produce PLU, the shop's own barcode, a weighed label, an EAN-13, a lot label.
const CODES = ['4011', '40110', '200145', '7460001000110', 'Lote4Bx-0917'];
// Its Enter at once, after a reader's suffix delay, near the last a reader sends it, or none.
const ENTERS = [8, 400, 950, null];
const LABEL = 'Lote4Bx-0917';

// A code's keys 8 ms apart from `from` ms, then its Enter `enter` ms after the last.
const readAt = (code, enter, from = 0) => {
  const keys = [...code].map((ch, i) => ({ ch, at: from + i * 8 }));
  if (enter != null) keys.push({ ch: '\r', at: keys.at(-1).at + enter });
  return keys;
};
// A person's words, `gap` ms a key.
const typedAt = (text, gap, from = 0) => [...text].map((ch, i) => ({ ch, at: from + i * gap }));

after(closeBrowser);

describe('a reader\'s code in a field of words', () => {
  let host;
  const id = {};

  before(async () => {
    host = await startBusiness({
      name: 'Ferretería Núñez', rnc: '', phone: '', business_type: 'ferreteria', owner_name: OWNER.name,
      owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: false, locale: 'es',
    });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, price, cost, track_stock)
        VALUES (${org}, 'Galletas', 'GAL-1', 45.00, 30.00, true), (${org}, 'Clavos 2"', 'CLA-1', 5.00, 2.00, true);
      INSERT INTO pos.customers (organization_id, name, credit_limit) VALUES (${org}, 'Ferretería Núñez SRL', 0);`);
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    const one = (sql) => Number(psql(host, sql));
    id.galletas = one("SELECT id FROM pos.products WHERE sku = 'GAL-1'");
    id.clavos = one("SELECT id FROM pos.products WHERE sku = 'CLA-1'");
    id.nunez = one("SELECT id FROM pos.customers WHERE name = 'Ferretería Núñez SRL'");
    await host.invoke('inventory_move', { input: { product_id: id.clavos, kind: 'IN', milli_qty: 24000, note: null } });
  });
  after(async () => { await host?.stop(); });

  test('1024×680 codes of 4, 5, 6 and 13 characters and a label × Enter at 8, 400, 950 ms or none × a name, an address, a note, a product\'s name: nothing saved, the text kept; a person\'s short words save; a page held up mid-label reads one label', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SMALL, path: '/dashboard' });
    const customer = () => psql(host, `SELECT name || '|' || coalesce(address, '') FROM pos.customers WHERE id = ${id.nunez}`);
    // Each form: how a person reaches it, its fields of words (what each
    // holds, and the short words a person then adds at `gap` ms a key), the
    // command that saves it and what then stands in the database.
    const FORMS = [
      {
        path: `/customers/${id.nunez}/edit`, ready: '#fName', loaded: '#fName', saves: 'customer_save',
        fields: [
          { what: 'a customer\'s name, caret at its end', field: '#fName', holds: 'Ferretería Núñez SRL', adds: ' Este', gap: 45 },
          { what: 'a customer\'s address', field: '#fAddress', holds: '', adds: 'Sur', gap: 110 },
        ],
        stored: customer, was: 'Ferretería Núñez SRL|', now: 'Ferretería Núñez SRL Este|Sur',
      },
      {
        path: `/inventory/move?product=${id.clavos}`, ready: '#moveQty:focus', saves: 'inventory_move',
        before: async () => {
          await page.waitForFunction(() => document.getElementById('moveProduct').value.endsWith('(CLA-1)'));
          await keysAt(page, typedAt('2', 60));
        },
        fields: [{ what: 'a stock movement\'s note', field: '#moveNote', holds: '', adds: 'Caja', gap: 60 }],
        stored: () => psql(host, `SELECT count(*) || '|' || coalesce(string_agg(note, ','), '') FROM inv.movements WHERE product_id = ${id.clavos} AND note IS NOT NULL`),
        was: '0|', now: '1|Caja',
      },
      {
        path: `/products/${id.galletas}`, ready: '#pName', loaded: '#pName', saves: 'product_save',
        fields: [{ what: 'a product\'s name', field: '#pName', holds: 'Galletas', adds: ' Soda', gap: 45 }],
        stored: () => psql(host, `SELECT name FROM pos.products WHERE id = ${id.galletas}`), was: 'Galletas', now: 'Galletas Soda',
      },
    ];
    // The field focused with the caret at the end of what it holds.
    const caretAtEnd = (field) => page.$eval(field, (f) => {
      f.focus();
      f.setSelectionRange(f.value.length, f.value.length);
    });
    // Reads `keys` into the field and answers what followed: the notices of
    // a code read, the saves sent, what the field holds, and the miss tones.
    const readInto = async (field, saves, keys, { code }) => {
      await caretAtEnd(field);
      await page.evaluate(() => {
        document.getElementById('toasts').replaceChildren();
        window.__tones = 0;
        KV.missTone = () => { window.__tones += 1; };
      });
      const from = commands.length;
      await keysAt(page, keys);
      await page.locator('#toasts', { hasText: `${NOTICE} ${code}` }).waitFor();
      // A round trip after the keys: every command they made is seen by then.
      await page.evaluate(() => KV.api('app_status'));
      return {
        notices: await page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.textContent.trim()).filter((t) => t.startsWith('Se leyó'))),
        saves: sent(commands.slice(from), saves).length,
        holds: await page.inputValue(field),
        tones: await page.evaluate(() => window.__tones),
      };
    };
    const table = [];
    try {
      await page.locator('#view .kv-stat').first().waitFor();
      for (const form of FORMS) {
        await page.evaluate((p) => KV.go(p), form.path);
        await page.locator(form.ready).waitFor();
        if (form.loaded) await page.waitForFunction((f) => document.querySelector(f).value !== '', form.loaded);
        await settled(page, commands);
        if (form.before) await form.before();
        for (const f of form.fields) {
          assert.equal(await page.inputValue(f.field), f.holds, `${f.what}: as stored`);
          for (const code of CODES) {
            for (const enter of ENTERS) {
              const tried = `${f.what} × ${code}, its Enter ${enter ?? 'never'}`;
              const got = await readInto(f.field, form.saves, readAt(code, enter), { code });
              assert.deepEqual(got, { notices: [`${NOTICE} ${code}, pero este campo no admite códigos: no se guardó nada.`], saves: 0, holds: f.holds, tones: 1 }, tried);
              table.push(`${tried}: nothing saved, the field as it was`);
            }
          }
          // The page held up in the middle of a label: 700 ms at its sixth
          // key, the keys after it queued meanwhile; then also handed over
          // 1.5 s late, past the page's wait for more of them.
          for (const late of [0, 1500]) {
            const tried = `${f.what} × ${LABEL} held up mid-label${late ? ', the rest handed over late' : ''}`;
            await page.evaluate(() => {
              let seen = 0;
              const hold = (ev) => {
                if (ev.key.length !== 1 || ++seen !== 6) return;
                document.removeEventListener('keydown', hold, true);
                for (const end = performance.now() + 700; performance.now() < end;);
              };
              document.addEventListener('keydown', hold, true);
            });
            const keys = readAt(LABEL, 300).map((k, i) => (i >= 6 ? { ...k, sent: k.at + late } : k));
            const got = await readInto(f.field, form.saves, keys, { code: LABEL });
            assert.deepEqual(got, { notices: [`${NOTICE} ${LABEL}, pero este campo no admite códigos: no se guardó nada.`], saves: 0, holds: f.holds, tones: 1 }, tried);
            table.push(`${tried}: one label read, one tone, nothing saved`);
          }
        }
        assert.equal(form.stored(), form.was, `${form.path}: nothing stored`);
        // A person's short words at the end of each field, then their own Enter: saved as typed.
        const saves = sent(commands, form.saves).length;
        for (const f of form.fields) {
          await caretAtEnd(f.field);
          await keysAt(page, typedAt(f.adds, f.gap));
          assert.equal(await page.inputValue(f.field), f.holds + f.adds, `${f.what}: a person's words at ${f.gap} ms a key`);
        }
        await keysAt(page, [{ ch: '\r', at: 0 }]);
        await waitFor(`${form.path} saved`, () => sent(commands, form.saves).length === saves + 1);
        await waitFor(`${form.path} stored`, () => form.stored() !== form.was);
        assert.equal(form.stored(), form.now, `${form.path}: the person's words stored`);
        table.push(`${form.fields.map((f) => `${f.what} + "${f.adds}" at ${f.gap} ms`).join(', ')}, Enter: saved`);
      }
    } finally {
      process.stderr.write(`# codes into words, ${table.length} tried:\n${table.map((r) => '#   ' + r).join('\n')}\n`);
      await browser.close();
    }
  });
});
