// The start-up, first-run, sign-in and frame of the real page, against the real
// back end served by kv-testhost on a fresh database.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { claimPort, closeBrowser, openApp, projectVersion, startTesthost } from './support.mjs';

const OWNER = { name: 'Ana Pérez', email: 'ana@colmado.do', password: 'clave-segura-1' };
const BUSINESS = 'Colmado <b>Doña</b> Ana';
const CASHIER = { name: 'Carla Caja', email: 'caja@colmado.do' };
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;

const hashOf = (page) => page.evaluate(() => location.hash);
const startupHidden = (page) => page.locator('#screenLoading.d-none').waitFor({ state: 'attached' });

async function shoot(page, name) {
  if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}

async function menuOf(page) {
  return page.$$eval('#navMenu > li', (rows) => rows.map((li) => (li.classList.contains('nav-header') ? '#' : '') + li.textContent.trim()));
}

async function signIn(page, email, password) {
  await page.fill('#loginEmail', email);
  await page.fill('#loginPassword', password);
  await page.click('#loginBtn');
}

function psql(host, sql) {
  const config = JSON.parse(readFileSync(join(host.dataDir, 'config.json'), 'utf8'));
  const versions = readdirSync('/usr/lib/postgresql').sort((a, b) => Number(b) - Number(a));
  const bin = versions.map((v) => `/usr/lib/postgresql/${v}/bin/psql`).find((p) => existsSync(p));
  return execFileSync(bin, ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', config.db.host, '-p', String(config.db.port),
    '-U', config.db.admin_user, '-d', config.db.database, '-c', sql],
  { env: { ...process.env, PGPASSWORD: config.db.admin_password }, encoding: 'utf8' });
}

after(closeBrowser);


// Opens the first-run screen and types the business and its owner.
async function fillSetup(page, host) {
  await page.goto(host.url);
  await page.locator('#setupForm').waitFor();
  await page.fill('#setupName', BUSINESS);
  await page.fill('#setupOwnerName', OWNER.name);
  await page.fill('#setupOwnerEmail', OWNER.email);
}
describe('a fresh installation', () => {
  let host;
  before(async () => { host = await startTesthost({ fresh: true }); });
  after(async () => { await host?.stop(); });

  test('outside the shell the start-up screen says so and keeps trying', async () => {
    const { browser, page, commands } = await openApp(host, { shell: false });
    try {
      await page.goto(host.url);
      await page.locator('#loadingMessage', { hasText: 'Esta pantalla solo funciona dentro de la aplicación.' }).waitFor();
      assert.equal(await page.locator('#screenLoading').isVisible(), true);
      assert.equal(commands.length, 0);
    } finally {
      await browser.close();
    }
  });

  test('the start-up screen follows the boot to the first-run setup', async () => {
    const { browser, page, commands } = await openApp(host);
    try {
      await page.addInitScript(() => {
        window.__seen = [];
        new MutationObserver(() => {
          const el = document.getElementById('loadingMessage');
          if (el && window.__seen.at(-1) !== el.textContent) window.__seen.push(el.textContent);
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
      await page.goto(host.url + '#/products');
      await page.locator('#setupForm').waitFor();
      await startupHidden(page);
      assert.equal(await hashOf(page), '#/setup');
      assert.equal(await page.locator('#appVersion').textContent(), `v${projectVersion()}`);
      assert.equal(await page.locator('body.auth-mode').count(), 1);
      assert.equal(await page.locator('.app-header').isVisible(), false);
      const labels = new Set(['Iniciando…', 'Localizando PostgreSQL…', 'Creando la base de datos por primera vez…',
        'Actualizando el esquema…', 'Conectando…', 'Cargando…']);
      for (const seen of await page.evaluate(() => window.__seen)) assert.ok(labels.has(seen), `phase label ${seen}`);
      const names = commands.map((c) => c.cmd);
      assert.equal(names.at(-1), 'app_status', 'no session is asked for while setup is needed');
      const types = await page.$$eval('#setupBusinessType option', (os) => os.map((o) => [o.value, o.textContent]));
      assert.deepEqual(types.slice(0, 3), [['', '—'], ['boutique', 'Boutique / tienda de ropa'], ['colmado', 'Colmado / minimarket']]);
      assert.equal(types.length, 12);
      assert.equal(await page.inputValue('#setupLocale'), 'es');
      await shoot(page, 'setup');
    } finally {
      await browser.close();
    }
  });

  test('the setup form refuses bad passwords on the page and sends nothing', async () => {
    const { browser, page, commands } = await openApp(host);
    try {
      await fillSetup(page, host);
      const cases = [
        { password: OWNER.password, password2: OWNER.password + 'x', error: 'Las contraseñas no coinciden.' },
        { password: 'corta12', password2: 'corta12', error: null },
      ];
      for (const c of cases) {
        await page.fill('#setupPassword', c.password);
        await page.fill('#setupPassword2', c.password2);
        await page.click('#setupBtn');
        if (c.error) {
          await page.locator('#setupError', { hasText: c.error }).waitFor();
        } else {
          assert.equal(await page.$eval('#setupForm', (f) => f.checkValidity()), false, 'a 7-character password');
          assert.equal(await page.locator('#setupError').isVisible(), true, 'the earlier message stays');
        }
      }
      assert.deepEqual(commands.filter((c) => c.cmd === 'app_setup_business'), []);
    } finally {
      await browser.close();
    }
  });

  test('setup creates the business, greets the owner and opens the dashboard', async () => {
    const { browser, page, commands } = await openApp(host);
    try {
      await fillSetup(page, host);
      await page.fill('#setupPassword', OWNER.password);
      await page.fill('#setupPassword2', OWNER.password);
      await page.click('#setupBtn');
      await page.locator('#toasts .toast', { hasText: '¡Listo! Tu negocio quedó configurado.' }).waitFor();
      await page.waitForFunction(() => location.hash === '#/dashboard');
      await page.locator('body:not(.auth-mode)').waitFor({ state: 'attached' });
      const sent = commands.filter((c) => c.cmd === 'app_setup_business');
      assert.deepEqual(sent, [{
        cmd: 'app_setup_business',
        args: {
          input: {
            name: BUSINESS, rnc: '', phone: '', business_type: '', owner_name: OWNER.name,
            owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: false, locale: 'es',
          },
        },
      }]);
      // Names from the back end reach the frame as text, never as markup.
      assert.equal(await page.locator('#orgNameFooter').textContent(), BUSINESS);
      assert.equal(await page.locator('#orgNameFooter b, #orgNameMenu b').count(), 0);
      assert.equal(await page.locator('#userAvatar').textContent(), 'A');
      assert.equal(await page.locator('#pageTitle').textContent(), 'Inicio');
      assert.equal(await page.title(), 'Inicio · Kestrova');
    } finally {
      await browser.close();
    }
  });

  test('a reload keeps the session and returns to the screen in the address', async () => {
    const { browser, page } = await openApp(host);
    try {
      const cases = [['#/cash', '#/cash'], ['#/login', '#/dashboard'], ['', '#/dashboard'], ['#/nowhere', '#/dashboard']];
      for (const [hash, want] of cases) {
        await page.goto(host.url + hash);
        await page.waitForFunction((h) => location.hash === h, want);
        await startupHidden(page);
        assert.equal(await page.locator('#userName').textContent(), OWNER.name, hash);
      }
      assert.equal(await page.locator('#navMenu a.active').textContent(), 'Inicio');
      await shoot(page, 'frame');
    } finally {
      await browser.close();
    }
  });

  test('the owner sees every menu entry; the header menu switches the language', async () => {
    const { browser, page, commands } = await openApp(host);
    try {
      await page.goto(host.url + '#/dashboard');
      await page.locator('#navMenu li').first().waitFor();
      assert.deepEqual(await menuOf(page), ['Inicio', '#Operación', 'Venta rápida', 'Ventas', 'Caja', '#Catálogo', 'Productos',
        'Categorías', 'Inventario', 'Clientes', 'Cuentas por cobrar', '#Reportes', 'Reportes', '#Administración', 'Usuarios',
        'Actividad', 'Comprobantes (NCF)', 'Configuración']);
      assert.equal(await page.locator('#btnNewSaleWrap').isVisible(), true);
      await page.click('.app-header [data-bs-toggle="dropdown"]:has(.bi-translate)');
      await page.click('[data-locale="en"]');
      await page.locator('#pageTitle', { hasText: 'Home' }).waitFor();
      assert.equal(await page.locator('#localeLabel').textContent(), 'EN');
      assert.equal(await page.locator('#navMenu li').first().textContent(), 'Home');
      assert.deepEqual(commands.filter((c) => c.cmd === 'app_set_locale'), [{ cmd: 'app_set_locale', args: { locale: 'en' } }]);
      await page.click('.app-header [data-bs-toggle="dropdown"]:has(.bi-translate)');
      await page.click('[data-locale="es"]');
      await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
    } finally {
      await browser.close();
    }
  });

  test('sign-out, then wrong credentials keep the user on the form with the back end\'s text', async () => {
    const { browser, page } = await openApp(host);
    try {
      await page.goto(host.url + '#/dashboard');
      await page.locator('#userName', { hasText: OWNER.name }).waitFor();
      await page.click('.user-menu [data-bs-toggle="dropdown"]');
      await page.click('#btnLogout');
      await page.locator('#loginForm').waitFor();
      assert.equal(await hashOf(page), '#/login');
      assert.equal(await page.locator('#navMenu li').count(), 0);
      await shoot(page, 'login');

      for (const [email, password] of [[OWNER.email, 'no-es-la-clave'], ['nadie@colmado.do', OWNER.password]]) {
        await signIn(page, email, password);
        await page.locator('#loginError:not(.d-none)', { hasText: 'Correo o contraseña incorrectos.' }).waitFor();
        await page.locator('#loginBtn:not([disabled])').waitFor();
        const selection = await page.$eval('#loginPassword', (i) => [i.selectionStart, i.selectionEnd, i.value.length, document.activeElement === i]);
        assert.deepEqual(selection, [0, password.length, password.length, true], email);
        assert.equal(await hashOf(page), '#/login');
      }
      await page.goto(host.url + '#/products');
      await page.waitForFunction(() => location.hash === '#/login');

      await signIn(page, OWNER.email, OWNER.password);
      await page.waitForFunction(() => location.hash === '#/dashboard');
      await page.locator('#userName', { hasText: OWNER.name }).waitFor();
    } finally {
      await browser.close();
    }
  });

  test('a cashier sees only what the role allows, in the language of the account', async () => {
    const owner = (name) => `(SELECT ${name} FROM core.users u JOIN core.org_memberships m ON m.user_id = u.id WHERE u.email = '${OWNER.email}')`;
    psql(host, `SET app.is_platform = 'on';
      INSERT INTO core.users (email, name, password_hash, locale)
        VALUES ('${CASHIER.email}', '${CASHIER.name}', ${owner('u.password_hash')}, 'en');
      INSERT INTO core.org_memberships (organization_id, user_id, default_store_id)
        SELECT ${owner('m.organization_id')}, id, ${owner('m.default_store_id')} FROM core.users WHERE email = '${CASHIER.email}';
      INSERT INTO core.member_roles (membership_id, role_id)
        SELECT m.id, r.id FROM core.org_memberships m JOIN core.users u ON u.id = m.user_id, core.roles r
         WHERE u.email = '${CASHIER.email}' AND r.scope = 'org' AND r.key = 'cashier' AND r.organization_id IS NULL;`);
    await host.invoke('auth_logout');

    const { browser, page } = await openApp(host);
    try {
      await page.goto(host.url);
      await page.locator('#loginForm').waitFor();
      assert.equal(await page.locator('#loginBtn').textContent(), 'Iniciar sesión');
      await signIn(page, CASHIER.email, OWNER.password);
      await page.locator('#pageTitle', { hasText: 'Home' }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.deepEqual(await menuOf(page), ['Home', '#Operation', 'Quick sale', 'Sales', 'Cash drawer', '#Catalog', 'Products',
        'Customers', 'Receivables']);

      await page.evaluate(() => { location.hash = '#/users'; });
      await page.locator('#toasts .toast.text-bg-danger', { hasText: 'Not allowed' }).waitFor();
      await page.waitForFunction(() => location.hash === '#/dashboard');
    } finally {
      await browser.close();
    }
  });

  test('a stored "kv-locale" of "en" wins over the configured Spanish', async () => {
    await host.invoke('auth_logout');
    const { browser, page } = await openApp(host, { storage: { 'kv-locale': 'en' } });
    try {
      await page.goto(host.url);
      await page.locator('#loginForm').waitFor();
      assert.equal(await page.locator('#loginBtn').textContent(), 'Sign in');
      assert.equal(await page.locator('label[for="loginPassword"]').textContent(), 'Password');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      await shoot(page, 'login-en');
    } finally {
      await browser.close();
    }
  });

  test('a catalogue that cannot be loaded leaves keys as text instead of a hanging start-up screen', async () => {
    const { browser, page } = await openApp(host);
    try {
      await browser.context.route(/\/lang\/[a-z]+\.json$/, (route) => route.fulfill({ status: 404, body: '' }));
      await page.goto(host.url);
      await page.locator('#loginForm').waitFor();
      await startupHidden(page);
      assert.equal(await page.locator('#loginBtn').textContent(), 'auth.sign_in');
    } finally {
      await browser.close();
    }
  });
});

describe('a start that cannot go on', () => {
  test('a failed boot shows its error, the logs folder and a retry', async () => {
    // The cluster refuses a data directory whose path would need shell quoting.
    const host = await startTesthost({ folder: 'datos"raros' });
    const { browser, page } = await openApp(host);
    try {
      await page.goto(host.url + '#/dashboard');
      await page.locator('#failedMessage').waitFor();
      await startupHidden(page);
      assert.notEqual((await page.locator('#failedMessage').textContent()).trim(), '');
      assert.equal(await page.locator('#failedDir').textContent(), host.dataDir);
      const logs = await page.locator('#failedDir').evaluate((el) => el.parentElement.textContent);
      assert.equal(logs, `${host.dataDir}/logs`);
      assert.equal(await page.locator('h1.text-danger').textContent(), 'La aplicación no pudo iniciar');
      await shoot(page, 'failed');
      await page.click('#failedRetry');
      await page.locator('#failedMessage').waitFor();
    } finally {
      await browser.close();
      await host.stop();
    }
  });

  test('"Reintentar" runs the start again and moves on once the shop\'s server is up', async () => {
    // A till in server mode, started before the shop's server (and with
    // KV_PG_PORT set, as every test host is: it must not replace the server's port).
    const port = await claimPort();
    const db = { host: '127.0.0.1', port, database: 'kestrova', user: 'kvpos_app', password: 'clave-app-1', admin_user: 'kvpos', admin_password: 'clave-admin-1' };
    const config = (mode) => ({ mode, db, cloud_url: 'https://app.kestrova.com', locale: 'es' });
    const till = await startTesthost({ folder: 'caja', config: config('server') });
    let shop;
    const { browser, page } = await openApp(till);
    try {
      await page.goto(till.url);
      const message = page.locator('#failedMessage');
      await message.waitFor();
      assert.match(await message.textContent(), new RegExp(`127\\.0\\.0\\.1:${port}/`));
      // Still down: the start runs again and fails again.
      await Promise.all([page.waitForEvent('load'), page.click('#failedRetry')]);
      await message.waitFor();
      assert.match(await message.textContent(), new RegExp(`127\\.0\\.0\\.1:${port}/`));

      shop = await startTesthost({ folder: 'tienda', config: config('embedded'), pgPort: port });
      await shop.ready();
      await Promise.all([page.waitForEvent('load'), page.click('#failedRetry')]);
      await page.locator('#setupForm').waitFor();
      await startupHidden(page);
      const status = await till.invoke('app_status');
      assert.equal(status.mode, 'server');
      assert.equal(status.needs_setup, true);
    } finally {
      await browser.close();
      await till.stop();
      await shop?.stop();
    }
  });

  const cloudConfig = (cloudUrl) => ({
    mode: 'cloud',
    db: { host: '127.0.0.1', port: 5499, database: 'kestrova', user: 'kestrova_app', password: 'x', admin_user: 'kestrova', admin_password: 'x' },
    cloud_url: cloudUrl,
    locale: 'es',
    installation_id: 'browser-test',
  });

  test('cloud mode sends the window to an https address only', async () => {
    const cases = [
      { url: 'https://app.kestrova.test/inicio', follows: true },
      { url: 'http://app.kestrova.test/inicio', follows: false },
      { url: 'javascript:alert(1)', follows: false },
    ];
    for (const c of cases) {
      const host = await startTesthost({ config: cloudConfig(c.url) });
      const { browser, page } = await openApp(host);
      try {
        // The hosted service is not reachable from a test: answer for it here.
        await browser.context.route('https://app.kestrova.test/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p id="cloud">nube</p>' }));
        page.on('dialog', (d) => d.dismiss());
        await page.goto(host.url);
        if (c.follows) {
          await page.waitForURL(c.url);
          assert.equal(await page.locator('#cloud').textContent(), 'nube');
        } else {
          await page.locator('#failedMessage').waitFor();
          assert.equal(await page.locator('#failedMessage').textContent(), `La dirección de la nube no es segura (https): ${c.url}`);
          assert.equal(page.url().startsWith(host.url), true, c.url);
        }
      } finally {
        await browser.close();
        await host.stop();
      }
    }
  });
});
