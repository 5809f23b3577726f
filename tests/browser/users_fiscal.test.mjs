// The users and fiscal screens against the real back end: the owner adds a
// cashier on screen, who then signs in with only the cashier's rights; the
// owner registers a B01 range on screen and a sale draws its first number.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { join } from 'node:path';
import { PERSON, byHand, closeBrowser, keysAt, openApp, psql, sent, setUpBusiness, startTesthost } from './support.mjs';

const OWNER = { name: 'Ana Pérez', email: 'ana@colmado.do', password: 'clave-segura-1' };
const CASHIER = { name: 'Carla <b>Caja</b>', email: 'carla@colmado.do', password: 'clave-de-carla', title: 'Cajera' };
const CASHIER_PERMISSIONS = ['org.cash.manage', 'org.customers.manage', 'org.customers.view', 'org.dashboard.view',
  'org.products.view', 'org.sales.create', 'org.sales.view'];
const SODA = '7460000000035';
const NEEDS_PASSWORD = 'Ese correo aún no tiene cuenta: escribe una contraseña para crearla.';
const SIZES = [{ width: 1024, height: 680 }, { width: 1366, height: 768 }];
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;

async function shootSizes(page, name) {
  if (!SCREENSHOTS) return;
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(SCREENSHOTS, `${name}-${size.width}.png`), fullPage: true });
  }
  await page.setViewportSize(SIZES[1]);
}

async function signIn(page, host, who) {
  // The account menu's sign-out.
  await page.evaluate(() => document.getElementById('btnLogout').click());
  await page.locator('#loginForm').waitFor();
  await page.fill('#loginEmail', who.email);
  await page.fill('#loginPassword', who.password);
  await page.press('#loginPassword', 'Enter');
  await page.waitForFunction(() => location.hash === '#/dashboard');
}

after(closeBrowser);

describe('users and fiscal screens', () => {
  let host;

  before(async () => {
    host = await startTesthost();
    const { browser, page } = await openApp(host, { viewport: SIZES[1] });
    try {
      await setUpBusiness(page, host, { name: 'Colmado Ana', owner: OWNER, fiscal: true });
    } finally {
      await browser.close();
    }
    psql(host, `INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock)
      VALUES ((SELECT id FROM core.organizations LIMIT 1), 'Refresco Rojo', 'REF-1', '${SODA}', 45.00, 30.00, 18, true, false);
      INSERT INTO pos.customers (organization_id, name, doc_type, doc_number)
      VALUES ((SELECT id FROM core.organizations LIMIT 1), 'Ferretería Núñez SRL', 'RNC', '131123456')`);
  });

  after(async () => { await host?.stop(); });

  test('a cashier added on screen signs in with exactly the cashier role', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SIZES[1] });
    try {
      await page.goto(host.url + '#/users');
      await page.locator('#usrRows tr').first().waitFor();
      // The owner's own row: the "you" badge, a pencil and no pause button.
      const own = page.locator('#usrRows tr', { hasText: OWNER.email });
      assert.equal(await own.locator('.badge').textContent(), 'Tú');
      assert.equal(await own.locator('[data-toggle-member]').count(), 0);
      await shootSizes(page, 'users-empty');

      // Keyboard first: type into the form field by field.
      await page.focus('#usrName');
      await page.keyboard.type(CASHIER.name, { delay: PERSON });
      await page.keyboard.press('Tab');
      await page.keyboard.type(CASHIER.email, { delay: PERSON });
      await page.keyboard.press('Tab');
      await page.keyboard.type(CASHIER.title, { delay: PERSON });
      const cashierRole = (await host.invoke('users_list')).roles.find((r) => r.key === 'cashier').id;
      await page.focus(`#usrRole${cashierRole}`);
      await page.keyboard.press('Space');
      await page.selectOption('#usrStore', { label: 'Colmado Ana' });
      // No password typed: the e-mail has no account yet, so the back end asks
      // for one and the form takes the cashier there; a short one is stopped by the form.
      assert.equal(await page.locator('#usrPwHint').textContent(), 'Solo si el correo aún no tiene cuenta.');
      await page.press('#usrName', 'Enter');
      await page.locator('.toast', { hasText: NEEDS_PASSWORD }).waitFor();
      await page.waitForFunction(() => document.activeElement?.id === 'usrPassword');
      assert.equal(await page.$eval('#usrPassword', (e) => e.required), true);
      assert.equal(await page.locator('#usrPwHint').textContent(), NEEDS_PASSWORD);
      await shootSizes(page, 'users-needs-password');
      await page.keyboard.type('corta12', { delay: PERSON });
      await page.press('#usrPassword', 'Enter');
      assert.equal(await page.$eval('#usrForm', (f) => f.checkValidity()), false);
      assert.equal(sent(commands, 'user_save').length, 1);
      await page.fill('#usrPassword', CASHIER.password);
      await page.press('#usrPassword', 'Enter');
      await page.locator('.toast', { hasText: 'Usuario guardado.' }).waitFor();
      const row = page.locator('#usrRows tr', { hasText: CASHIER.email });
      await row.waitFor();
      assert.equal(await row.locator('.fw-semibold').textContent(), CASHIER.name, 'the name is shown as text');
      const input = sent(commands, 'user_save')[1].input;
      const list = await host.invoke('users_list');
      assert.deepEqual(input, {
        membership_id: null, name: CASHIER.name, email: CASHIER.email, title: CASHIER.title, password: CASHIER.password,
        default_store_id: list.stores[0].id, roles: [cashierRole], is_active: true,
      });
      assert.equal(await page.locator('#usrRoles input:checked').count(), 0, 'the form is reset');
      await shootSizes(page, 'users-list');

      // Editing: e-mail read-only, roles ticked as held, password optional; cancel clears the roles too.
      await row.locator('[data-edit]').click();
      assert.equal(await page.locator('#usrFormTitle').textContent(), CASHIER.name);
      assert.equal(await page.$eval('#usrEmail', (e) => e.readOnly), true);
      assert.equal(await page.$eval('#usrPassword', (e) => e.required), false);
      assert.equal(await page.locator('#usrPwHint').isVisible(), true);
      assert.deepEqual(await page.$$eval('#usrRoles input:checked', (boxes) => boxes.map((b) => Number(b.value))), [cashierRole]);
      await shootSizes(page, 'users-edit');
      await page.click('#usrCancel');
      assert.equal(await page.locator('#usrRoles input:checked').count(), 0);
      assert.equal(await page.$eval('#usrEmail', (e) => e.readOnly), false);
      assert.equal(await page.locator('#usrFormTitle').textContent(), 'Nuevo usuario');

      // Pausing the owner's last owner is not offered; pausing the cashier is, and back.
      await row.locator('[data-toggle-member]').click();
      await page.locator('#usrRows tr.opacity-50', { hasText: CASHIER.email }).waitFor();
      await page.locator('#usrRows tr.opacity-50 [data-toggle-member]').click();
      await page.locator('#usrRows tr:not(.opacity-50)', { hasText: CASHIER.email }).waitFor();

      await signIn(page, host, CASHIER);
      const session = await page.evaluate(() => KV.session);
      assert.deepEqual(session.permissions, CASHIER_PERMISSIONS);
      assert.equal(session.is_owner, false);
      assert.equal(await page.locator('#navMenu a[href="#/users"]').count(), 0);
      assert.equal(await page.locator('#navMenu a[href="#/fiscal"]').count(), 0);
      await page.goto(host.url + '#/users');
      await page.locator('.toast', { hasText: 'Sin permiso' }).waitFor();
    } finally {
      await signIn(page, host, OWNER).catch(() => {});
      await browser.close();
    }
  });

  test('a member of another business joins on screen without a password', async () => {
    psql(host, `WITH o AS (INSERT INTO core.organizations (name, slug, status) VALUES ('Otro Colmado', 'otro-colmado', 'ACTIVE') RETURNING id),
      u AS (INSERT INTO core.users (email, name, password_hash) VALUES ('luis@otro.do', 'Luis Otro', 'sin-clave') RETURNING id)
      INSERT INTO core.org_memberships (organization_id, user_id) SELECT o.id, u.id FROM o, u`);
    const { browser, page, commands } = await openApp(host, { viewport: SIZES[0] });
    try {
      await page.goto(host.url + '#/users');
      await page.locator('#usrRows tr').first().waitFor();
      const manager = (await host.invoke('users_list')).roles.find((r) => r.key === 'manager').id;
      await page.focus('#usrName');
      // Typed by hand, stamped as a person's keys: four keys at a machine's
      // pace would be a reader's code, which a name field never keeps.
      await keysAt(page, byHand('Luis', 0));
      await page.keyboard.press('Tab');
      await keysAt(page, byHand('Luis@Otro.do', 0));
      await page.focus(`#usrRole${manager}`);
      await page.keyboard.press('Space');
      assert.equal(await page.$eval('#usrPassword', (e) => e.required), false);
      await page.press('#usrName', 'Enter');
      await page.locator('.toast', { hasText: 'Usuario guardado.' }).waitFor();
      const row = page.locator('#usrRows tr', { hasText: 'luis@otro.do' });
      await row.waitFor();
      assert.equal(await row.locator('.fw-semibold').textContent(), 'Luis Otro', 'the account joins as it is');
      assert.equal(sent(commands, 'user_save').length, 1);
      assert.equal(sent(commands, 'user_save')[0].input.password, null);
      await shootSizes(page, 'users-joined');
    } finally {
      await browser.close();
    }
  });

  test('a B01 range registered on screen gives the first number to a sale', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SIZES[1] });
    try {
      await page.goto(host.url + '#/fiscal');
      await page.locator('#ncfEmpty:not(.d-none)').waitFor();
      assert.equal(await page.locator('#ncfDisabled').isVisible(), false);
      assert.equal(await page.locator('#ncfStoreWrap').isVisible(), false, 'one store: no store field');
      await shootSizes(page, 'fiscal-empty');

      await page.selectOption('#ncfType', 'B01');
      await page.focus('#ncfEnd');
      await page.keyboard.type('100');
      await page.keyboard.press('Enter');
      await page.locator('.toast', { hasText: 'Secuencia guardada.' }).waitFor();
      const row = page.locator('#ncfRows tr', { hasText: 'B01' });
      await row.waitFor();
      assert.equal(await row.locator('.badge').textContent(), '100');
      assert.match(await row.locator('.badge').getAttribute('class'), /bg-success-subtle/);
      assert.deepEqual(sent(commands, 'ncf_save')[0].input, {
        id: null, ncf_type: 'B01', store_id: null, range_start: 1, range_end: 100, next_number: null,
        expires_at: null, alert_threshold: 50, is_active: true,
      });

      // A sequence of the one store keeps it when edited, though the field is hidden.
      const store = (await host.invoke('ncf_list')).stores[0].id;
      const b02 = await host.invoke('ncf_save', { input: { ncf_type: 'B02', store_id: store, range_start: 1, range_end: 40, alert_threshold: 50 } });
      await page.goto(host.url + '#/dashboard');
      await page.goto(host.url + '#/fiscal');
      const b02row = page.locator('#ncfRows tr', { hasText: 'B02' });
      await b02row.locator('[data-edit]').click();
      await page.fill('#ncfExpires', '2027-12-31');
      await page.press('#ncfEnd', 'Enter');
      await page.locator('#ncfRows tr', { hasText: '31/12/2027' }).waitFor();
      const saved = sent(commands, 'ncf_save').at(-1).input;
      assert.equal(saved.id, b02);
      assert.equal(saved.store_id, store);
      assert.equal(saved.next_number, 1);
      assert.match(await b02row.locator('.badge').getAttribute('class'), /bg-warning-subtle/, '40 left, warn at 50');
      await shootSizes(page, 'fiscal-list');

      await page.goto(host.url + '#/pos');
      await page.locator('#posGrid .pos-tile').first().waitFor();
      await page.fill('#posSearch', SODA);
      await page.press('#posSearch', 'Enter');
      await page.locator('.cart-line').waitFor();
      await page.selectOption('#cartNcf', 'B01');
      // A tax-credit receipt goes to a buyer with an RNC.
      await page.fill('#cartCustomer', '131123456');
      await page.press('#cartCustomer', 'Enter');
      await page.waitForFunction(() => document.querySelector('#cartCustomer').value === 'Ferretería Núñez SRL — 131123456');
      await page.keyboard.press('F2');
      await page.locator('#payModal.show').waitFor();
      await page.click('#payMethods label:text-is("Efectivo")');
      await page.fill('#payReceived', '100');
      await page.click('#payComplete');
      await page.locator('#doneModal.show').waitFor();
      assert.match(await page.locator('#doneNumber').textContent(), / · B0100000001$/);

      await page.goto(host.url + '#/fiscal');
      await page.locator('#ncfRows tr', { hasText: 'B01' }).locator('.badge', { hasText: '99' }).waitFor();
    } finally {
      await browser.close();
    }
  });
});
