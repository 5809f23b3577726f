// Shared pieces of the front-end tests: paths, Chromium, the test host.
import { execFileSync, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const FRONTEND = join(ROOT, 'frontend');

// The files of the front end's core, as index.html loads them, in order.
export function coreScripts() {
  const page = readFileSync(join(FRONTEND, 'index.html'), 'utf8');
  const found = [...page.matchAll(/<script src="(js\/core\/[a-z_]+\.js)"><\/script>/g)].map((m) => m[1]);
  if (found.length === 0) throw new Error('index.html loads no js/core/ script');
  return found;
}

// How much longer than on a quiet machine every wait may take: a slow or busy
// machine (CI on two cores) raises KV_TEST_TIME_SCALE instead of each limit.
export const TIME_SCALE = Math.max(1, Number(process.env.KV_TEST_TIME_SCALE) || 1);
export const scaled = (ms) => Math.round(ms * TIME_SCALE);

// Playwright's own waits (locators, waitForFunction, goto) get this limit.
const PAGE_WAIT_MS = 30_000;

// Checks `check` (it may be async) until it answers something truthy, which
// is returned; past the (scaled) limit it fails naming `what` and the last answer.
export async function waitFor(what, check, { timeout = 60_000 } = {}) {
  const limit = scaled(timeout);
  const deadline = Date.now() + limit;
  let last;
  for (let pause = 5; ; pause = Math.min(pause * 2, 100)) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= deadline) {
      throw new Error(`gave up after ${limit} ms waiting for ${what} (last: ${last?.message ?? JSON.stringify(last)}; KV_TEST_TIME_SCALE raises the limit)`);
    }
    await new Promise((ok) => setTimeout(ok, pause));
  }
}

// The version the build defines, handed over by CMake.
export function projectVersion() {
  if (!process.env.KV_VERSION) throw new Error('KV_VERSION is not set (run the test through ctest)');
  return process.env.KV_VERSION;
}

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
];

// One Chromium per test file (Playwright starts it on a new, empty
// --user-data-dir); each caller gets a context of its own, with empty storage.
let shared = null;

export async function openBrowser(options = {}) {
  shared ??= chromium.launch({
    executablePath: process.env.KV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  const context = await (await shared).newContext({ viewport: { width: 1280, height: 820 }, ...options });
  context.setDefaultTimeout(scaled(PAGE_WAIT_MS));
  // A page's own errors go to the test's log: a screen that stalls under load
  // leaves its reason next to the time-out.
  const note = (text) => process.stderr.write(`# page: ${text}\n`);
  context.on('weberror', (e) => note(`error ${e.error().stack || e.error()}`));
  context.on('requestfailed', (r) => note(`request failed ${r.method()} ${r.url()} ${r.failure()?.errorText}`));
  context.on('response', (r) => { if (r.status() >= 500) note(`answer ${r.status()} ${r.url()}`); });
  return { context, close: () => context.close() };
}

export async function closeBrowser() {
  if (shared) await (await shared).close();
  shared = null;
}

// A port nobody listens on, claimed as every test claims its ports
// (tests/support/port.sh): the helper holds the claim until this process ends.
export function claimPort() {
  return new Promise((ok, fail) => {
    const claim = spawn('bash', [join(ROOT, 'tests', 'support', 'port.sh'), String(process.pid)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    claim.once('error', fail);
    claim.once('exit', (code) => fail(new Error(`no port claimed (${code})`)));
    createInterface({ input: claim.stdout }).once('line', (line) => {
      claim.unref();
      claim.stdout.destroy();
      ok(Number(line));
    });
  });
}

// Starts kv-testhost on a fresh data directory (named `folder` inside a new
// temporary one, holding `config` as config.json when given, or a copy of the
// stopped data directory `from`), its built-in cluster on `pgPort` (default:
// a port claimed now); resolves once it printed its address.
// Under ctest a plain new installation starts as a copy of the suite's
// template (a cluster booted once, no business yet: see make_template.mjs),
// the first-run state without initdb and every migration again; `fresh`
// asks for the real first boot.
export async function startTesthost({ folder, config, from, pgPort: givenPort, fresh = false } = {}) {
  const binary = process.env.KV_TESTHOST;
  if (!binary) throw new Error('KV_TESTHOST is not set');
  const template = process.env.KV_BROWSER_TEMPLATE;
  if (!fresh && !folder && !config && !from && template) from = template;
  const base = mkdtempSync(join(tmpdir(), 'kv-data-'));
  const dataDir = folder ? join(base, folder) : base;
  // Run as root, the cluster runs as the postgres account, which must reach the data directory.
  if (folder) {
    chmodSync(base, 0o711);
    mkdirSync(dataDir, { mode: 0o700 });
  }
  if (config) writeFileSync(join(dataDir, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  // Owners and modes kept: run as root, the cluster's files belong to the postgres account.
  if (from) execFileSync('cp', ['-a', `${from}/.`, dataDir]);
  const pgPort = givenPort ?? await claimPort();
  // No automatic backup during a test file: a screen's "no backups yet" must
  // not depend on how long the machine took to reach it.
  const child = spawn(binary, ['--auto-backup-delay', String(24 * 3600)], {
    env: { ...process.env, KV_DATA_DIR: dataDir, KV_PG_PORT: String(pgPort) },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((ok) => child.once('exit', (code, signal) => ok({ code, signal })));
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((ok, fail) => {
    lines.once('line', ok);
    exited.then(({ code, signal }) => fail(new Error(`kv-testhost ended (${code ?? signal}) before its address`)));
  });
  lines.on('line', (line) => process.stderr.write(`[testhost] ${line}\n`));
  const m = /^KV_TESTHOST (\S+) (\S+)$/.exec(first);
  if (!m) {
    child.kill('SIGTERM');
    throw new Error(`unexpected first line of kv-testhost: ${first}`);
  }
  const url = m[1].endsWith('/') ? m[1] : m[1] + '/';
  return {
    url,
    token: m[2],
    dataDir,
    // Calls a command the way the page does, for set-up steps of a test.
    async invoke(cmd, args = {}) {
      let body;
      try {
        const res = await fetch(new URL('__invoke', url), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-KV-Token': m[2] },
          body: JSON.stringify({ cmd, args }),
        });
        body = await res.json();
      } catch (e) {
        throw new Error(`${cmd}: ${e.message} (${e.cause?.code ?? e.cause?.message ?? 'no cause'})`);
      }
      if (!body.ok) throw Object.assign(new Error(body.error), body.kind ? { kind: body.kind } : {});
      return body.value;
    },
    // Resolves once the back end has booted (fails if its boot failed).
    async ready() {
      await waitFor('the test host to be ready', async () => {
        const status = await this.invoke('app_status');
        if (status.failed) throw new Error(`boot failed: ${status.message}`);
        return status.ready;
      }, { timeout: 120_000 });
    },
    // Stops the host and its cluster; `keepAs` keeps the data directory there.
    async stop({ keepAs } = {}) {
      child.kill('SIGTERM');
      const { code, signal } = await exited;
      if (keepAs) {
        if (code !== 0) throw new Error(`kv-testhost ended (${code ?? signal}): its data directory is not kept`);
        execFileSync('cp', ['-a', dataDir, keepAs]);
      }
      rmSync(base, { recursive: true, force: true });
    },
  };
}

// The shell's script interface, as the window publishes it, forwarding to the test host.
// Its save dialog answers window.__kvSavePath, else `savePath` (null: cancelled).
// `delays` names commands whose answers reach the page so many ms late (a slow
// back end); window.__kvDelayed counts the late answers handed over.
export async function installShell(context, host, { savePath = null, delays = {} } = {}) {
  await context.addInitScript(({ token, savePath, delays }) => {
    const call = async (cmd, args) => {
      const res = await fetch('/__invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-KV-Token': token },
        body: JSON.stringify({ cmd, args: args || {} }),
      });
      const body = await res.json();
      if (Object.hasOwn(delays, cmd)) {
        await new Promise((ok) => setTimeout(ok, delays[cmd]));
        window.__kvDelayed = (window.__kvDelayed || 0) + 1;
      }
      if (body.ok) return body.value;
      // As the window's shell: an Error with the text and a refusal's kind.
      const error = new Error(body.error);
      if (body.kind) error.kind = body.kind;
      throw error;
    };
    // window.__kvSettled counts the answers whose reactions in the page have
    // all run: they are promise reactions, done before the next task.
    const invoke = (cmd, args) => {
      const answer = call(cmd, args);
      const count = () => setTimeout(() => { window.__kvSettled = (window.__kvSettled || 0) + 1; });
      answer.then(count, count);
      return answer;
    };
    // The save dialog answers what a test put in window.__kvSavePath, else
    // `savePath` (null: the user cancelled), and keeps what it was asked.
    const saveDialog = async (options) => {
      (window.__kvSaveAsked ||= []).push(options);
      window.__saveDialogs = window.__kvSaveAsked;
      return window.__kvSavePath ?? savePath;
    };
    Object.defineProperty(window, '__KV_SHELL__', {
      value: Object.freeze({ invoke, saveDialog }),
      writable: false,
      configurable: false,
    });
  }, { token: host.token, savePath, delays });
}

// Holds back the answers to the calls `held({ cmd, args })` picks until the
// function answered is called.
export async function holdBack(page, held) {
  let release;
  const gate = new Promise((ok) => { release = ok; });
  await page.route('**/__invoke', async (route) => {
    if (held(route.request().postDataJSON())) await gate;
    await route.continue();
  });
  return release;
}

// Resolves once every command the page sent (`commands` from openApp) was
// answered and the page's reactions to the answers have run: the signal that
// nothing more follows from them.
export async function settled(page, commands) {
  await page.waitForFunction((n) => (window.__kvSettled || 0) >= n, commands.length);
}

// Every process of the test host's database server stopped (SIGSTOP), as a
// server whose machine has hung: connections stay open and nothing answers.
// Answers `resume()`, which lets them all go on.
export function stopDatabase(host) {
  const postmaster = Number(readFileSync(join(host.dataDir, 'pgdata', 'postmaster.pid'), 'utf8').split('\n')[0]);
  const childrenOf = (parent) => readdirSync('/proc').filter((n) => /^\d+$/.test(n)).filter((n) => {
    try {
      // "pid (name) state ppid …": the name may hold blanks, so after its last ")".
      const stat = readFileSync(`/proc/${n}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === parent;
    } catch {
      return false;
    }
  }).map(Number);
  const pids = [postmaster];
  process.kill(postmaster, 'SIGSTOP');
  for (const child of childrenOf(postmaster)) {
    pids.push(child);
    process.kill(child, 'SIGSTOP');
  }
  return {
    resume() {
      for (const pid of pids.splice(0)) {
        try { process.kill(pid, 'SIGCONT'); } catch { /* gone */ }
      }
    },
  };
}

// A test host with a business made through the first-run command (`input` as
// app_setup_business takes it), once the back end is ready.
// Under ctest the data directory starts as a copy of the suite's template
// (startTesthost).
export async function startBusiness(input) {
  const host = await startTesthost();
  await host.ready();
  await host.invoke('app_setup_business', { input });
  return host;
}

// A shop named `name` with `owner` ({ name, email, password }) as its
// owner: Spanish, no RNC, phone or fiscal numbering (startBusiness).
export function startShop(name, owner) {
  return startBusiness({
    name, rnc: null, phone: null, business_type: null, owner_name: owner.name,
    owner_email: owner.email, password: owner.password, locale: 'es', fiscal_enabled: false,
  });
}

// Runs each statement as the cluster's owner, each on its own (outside a
// transaction), after the SQL `files`; answers what the last one printed.
function asOwner(host, statements, files = []) {
  const config = JSON.parse(readFileSync(join(host.dataDir, 'config.json'), 'utf8'));
  const versions = readdirSync('/usr/lib/postgresql').sort((a, b) => Number(b) - Number(a));
  const bin = versions.map((v) => `/usr/lib/postgresql/${v}/bin/psql`).find((p) => existsSync(p));
  return execFileSync(bin, ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', '-h', config.db.host, '-p', String(config.db.port),
    '-U', config.db.admin_user, '-d', config.db.database, ...files.flatMap((file) => ['-f', file]),
    ...statements.flatMap((sql) => ['-c', sql])],
  { env: { ...process.env, PGPASSWORD: config.db.admin_password }, encoding: 'utf8' }).trim();
}

// Runs SQL as the cluster's owner, past row-level security: set-up steps that
// no screen offers (products with stock, sequences, settings).
export function psql(host, sql) {
  return asOwner(host, [`SET app.is_platform = 'on'; ${sql}`]);
}

// Holds `table` locked (ACCESS EXCLUSIVE) from a session of the cluster's
// owner, so every statement that reads it waits on the server, cancellable,
// until `release()` ends that session. Resolves once the lock is held.
export async function holdTable(host, table) {
  const config = JSON.parse(readFileSync(join(host.dataDir, 'config.json'), 'utf8'));
  const versions = readdirSync('/usr/lib/postgresql').sort((a, b) => Number(b) - Number(a));
  const bin = versions.map((v) => `/usr/lib/postgresql/${v}/bin/psql`).find((p) => existsSync(p));
  const name = `kv_hold_${process.pid}_${Date.now()}`;
  const holder = spawn(bin, ['-X', '-q', '-h', config.db.host, '-p', String(config.db.port), '-U', config.db.admin_user,
    '-d', config.db.database, '-c', `BEGIN; LOCK TABLE ${table} IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600);`],
  { env: { ...process.env, PGPASSWORD: config.db.admin_password, PGAPPNAME: name }, stdio: 'ignore' });
  await waitFor(`${table} held`, () => asOwner(host, [`SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid
    WHERE a.application_name = '${name}' AND l.mode = 'AccessExclusiveLock' AND l.granted`]) !== '0');
  return async () => {
    asOwner(host, [`SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '${name}'`]);
    await new Promise((ok) => { if (holder.exitCode !== null) ok(); else holder.once('exit', ok); });
  };
}

// The server processes of the application's connections that wait for a
// lock, by their pids.
export function waitingOnLocks(host) {
  const out = asOwner(host, ["SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
    + " AND usename <> current_user"]);
  return out ? out.split(',').map(Number) : [];
}

// While `on`, every commit of the host's cluster waits for a standby that
// never comes; ending the backend that waits (endWaitingCommit) loses the
// commit's answer after it was made: a commit in doubt, for real.
export async function commitsWait(host, on) {
  const names = on ? 'kv_nadie' : '';
  asOwner(host, [on ? `ALTER SYSTEM SET synchronous_standby_names = '${names}'` : 'ALTER SYSTEM RESET synchronous_standby_names',
    'SELECT pg_reload_conf()']);
  await waitFor('the server to read synchronous_standby_names',
    () => asOwner(host, ["SELECT current_setting('synchronous_standby_names') = '" + names + "'"]) === 't');
}
export async function endWaitingCommit(host) {
  await waitFor('a commit waiting for its standby', () => asOwner(host,
    ["SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE wait_event = 'SyncRep'"]) !== '0');
}

// A member of the business with the role `role` ("cashier", "manager"), made
// through user_save by whoever the back end has signed in: `who` is
// { name, email, password }. Answers what user_save answered.
export function addMember(host, who, role) {
  return host.invoke('user_save', { input: {
    membership_id: null, name: who.name, email: who.email, password: who.password, title: null, default_store_id: null,
    roles: [Number(psql(host, `SELECT id FROM core.roles WHERE scope = 'org' AND key = '${role.replace(/'/g, "''")}'`))], is_active: true,
  }, attemptKey: randomUUID() });
}

// Signs `who` ({ email, password }) in through the sign-in screen; resolves on the dashboard.
export async function signIn(page, who) {
  await page.locator('#loginForm').waitFor();
  await page.fill('#loginEmail', who.email);
  await page.fill('#loginPassword', who.password);
  await page.click('#loginBtn');
  await page.waitForFunction((email) => window.KV?.session?.email === email && location.hash === '#/dashboard', who.email);
}
// As the menu's "Cerrar sesión" does, whatever dialog the screen left open.
export async function signOut(page) {
  await page.evaluate(() => document.getElementById('btnLogout').click());
  await page.waitForFunction(() => location.hash === '#/login' && window.KV.session == null);
}

// Creates the business and its owner through the first-run screen, as a shop
// does on a new installation; `fiscal` ticks the NCF switch.
export async function setUpBusiness(page, host, { name, owner, fiscal = false }) {
  await page.goto(host.url);
  await page.locator('#setupForm').waitFor();
  await page.fill('#setupName', name);
  await page.fill('#setupOwnerName', owner.name);
  await page.fill('#setupOwnerEmail', owner.email);
  await page.fill('#setupPassword', owner.password);
  await page.fill('#setupPassword2', owner.password);
  if (fiscal) await page.check('#setupFiscal');
  await page.click('#setupBtn');
  await page.waitForFunction(() => location.hash === '#/dashboard');
}

// A context of its own on the test host's page, with the shell's interface
// (unless `shell` is false; `savePath` and `delays` as installShell takes them)
// and `storage` put in localStorage first.
// `print` stubs window.print: 'text' keeps each printed page's text in
// window.__printed, 'count' counts the prints there. `path` opens that hash.
// `commands` collects every command the page sends, in order.
export async function openApp(host, { viewport, timezoneId, shell = true, savePath = null, delays, storage, print, path } = {}) {
  const browser = await openBrowser({ ...(viewport && { viewport }), ...(timezoneId && { timezoneId }) });
  if (shell) await installShell(browser.context, host, { savePath, delays });
  if (storage) {
    await browser.context.addInitScript((items) => {
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  if (print === 'text') {
    await browser.context.addInitScript(() => {
      window.__printed = [];
      window.print = () => window.__printed.push(document.body.innerText);
    });
  } else if (print === 'count') {
    await browser.context.addInitScript(() => {
      window.__printed = 0;
      window.print = () => { window.__printed += 1; };
    });
  }
  const page = await browser.context.newPage();
  const commands = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && req.url().endsWith('/__invoke')) commands.push(req.postDataJSON());
  });
  if (path != null) await page.goto(host.url + '#' + path);
  return { browser, page, commands };
}

// The arguments of every `cmd` the page sent.
export const sent = (commands, cmd) => commands.filter((c) => c.cmd === cmd).map((c) => c.args);

// The same for a write sent with the key of its attempt (a random UUID, so a
// repeat after a lost answer records nothing twice): the key is checked and
// left out, and the keys, one per attempt, are counted.
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
export const sentWithKey = (commands, cmd) => {
  const args = sent(commands, cmd);
  const keys = new Set(args.map((a) => a.attemptKey));
  for (const key of keys) if (!UUID.test(String(key))) throw new Error(`${cmd} sent no attempt key: ${key}`);
  return { args: args.map(({ attemptKey, ...rest }) => rest), keys: keys.size };
};

// The till as a cashier works it: the two window sizes, keys as a scanner
// sends them (8 ms apart, then Enter) or as a person types (40 ms apart).
export const SMALL = { width: 1024, height: 680 };
export const LARGE = { width: 1366, height: 768 };
export const SCANNER = 8;
export const PERSON = 40;

// The id of the element with the focus (its tag when it has none).
export const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

// Tab until the element `id` has the focus (a bounded number of presses).
export async function tabTo(page, id) {
  for (let i = 0; i < 25; i += 1) {
    if (await focused(page) === id) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached #${id} (focus on ${await focused(page)})`);
}

// A screenshot named `name`, when KV_SCREENSHOT_DIR asks for them.
export async function shoot(page, name) {
  const folder = process.env.KV_SCREENSHOT_DIR;
  if (folder) await page.screenshot({ path: join(folder, `${name}.png`) });
}

// The till open and ready for a scan: its tiles shown, the search focused.
export async function openPos(host, viewport = SMALL, options = {}) {
  const app = await openApp(host, { viewport, path: '/pos', ...options });
  await app.page.locator('#posGrid .pos-tile').first().waitFor();
  await app.page.waitForFunction(() => document.activeElement?.id === 'posSearch');
  return app;
}

// What the till's payment dialog shows, and the keys a test recorded in
// window.__kvKeys: what a failure needs to say.
const payState = (page) => page.evaluate(() => ({
  error: document.querySelector('#payError:not(.d-none)')?.textContent ?? null,
  amount: document.querySelector('#payReceived')?.value,
  focus: document.activeElement?.id || document.activeElement?.tagName,
  dialog: document.querySelector('#payModal')?.className,
  done: !!document.querySelector('#doneModal.show'),
  notes: [...document.querySelectorAll('#payModal .alert:not(.d-none), .toast')].map((n) => n.textContent.trim()).filter(Boolean),
  keys: window.__kvKeys,
}));

// Waits until the payment dialog's error holds `words`.
export async function payErrorSays(page, words) {
  await waitFor(`the payment dialog to say "${words}"`, async () => {
    const state = await payState(page);
    if (state.error?.includes(words)) return true;
    throw new Error(JSON.stringify(state));
  }, { timeout: 60_000 });
}

// Keys as the machine stamps them: `text` typed `gap` ms a key, then Enter
// `enter` ms after the last (none when null), each carrying the time it was
// made however late a busy page gets it, and sent at that pace.
const cdpOf = new WeakMap();
function keyOf(ch) {
  if (ch === '\r') return { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' };
  const upper = ch.toUpperCase();
  if (/[0-9]/.test(ch)) return { key: ch, code: `Digit${ch}`, windowsVirtualKeyCode: ch.charCodeAt(0), text: ch };
  if (/[A-Z]/.test(upper)) return { key: ch, code: `Key${upper}`, windowsVirtualKeyCode: upper.charCodeAt(0), text: ch };
  const named = { '-': ['Minus', 189], ' ': ['Space', 32], '.': ['Period', 190], ',': ['Comma', 188] }[ch];
  if (!named) throw new Error(`the scanner sends no ${JSON.stringify(ch)}`);
  return { key: ch, code: named[0], windowsVirtualKeyCode: named[1], text: ch };
}
export async function typeStamped(page, text, { gap, enter = null }) {
  if (!cdpOf.has(page)) cdpOf.set(page, await page.context().newCDPSession(page));
  const cdp = cdpOf.get(page);
  const start = Date.now();
  const keys = enter == null ? [...text] : [...text, '\r'];
  const madeAt = (i) => start + (i < text.length ? i * gap : (text.length - 1) * gap + enter);
  for (let i = 0; i < keys.length; i += 1) {
    const made = madeAt(i) / 1000;
    const { text: typed, ...key } = keyOf(keys[i]);
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...key, text: typed, unmodifiedText: typed, timestamp: made });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key, timestamp: made + 0.002 });
    const next = i + 1 < keys.length ? madeAt(i + 1) - Date.now() : 0;
    if (next > 0) await new Promise((ok) => setTimeout(ok, next));
  }
}

// A scanner: SCANNER ms a key, then Enter `enter` ms after the last (a reader
// with a suffix delay, or sending in packets, sends it later).
export const scan = (page, text, { enter = SCANNER } = {}) => typeStamped(page, text, { gap: SCANNER, enter });

// Keys `{ ch, at }` sent at their pace, each stamped `at` ms after the first;
// any character a person or a label has (a scanner presses Shift for a
// capital, in the same packet). A key with `sent` is handed over that many
// ms after the first instead, stamped as made (a busy machine's late keys).
// `from` (Date.now() then) is the first key's time, for keys that go on
// those of an earlier call.
const VK = { '.': 190, '-': 189, ' ': 32, ',': 188, '@': 50 };
export async function keysAt(page, keys, { from = Date.now() } = {}) {
  const cdp = await page.context().newCDPSession(page);
  const start = from;
  for (const { ch, at, sent = at } of keys) {
    const wait = start + sent - Date.now();
    if (wait > 0) await new Promise((ok) => setTimeout(ok, wait));
    const stamp = (start + at) / 1000;
    const shift = ch !== ch.toLowerCase();
    const key = ch === '\r' ? { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 }
      : { key: ch, code: '', windowsVirtualKeyCode: VK[ch] ?? (/[a-z0-9]/i.test(ch) ? ch.toUpperCase().charCodeAt(0) : 0), modifiers: shift ? 8 : 0 };
    if (shift) await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16, modifiers: 8, timestamp: stamp });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...key, text: ch, unmodifiedText: ch, timestamp: stamp });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key, timestamp: stamp + 0.002 });
    if (shift) await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16, timestamp: stamp + 0.003 });
  }
  await cdp.detach();
}
// A person's keys for keysAt, fast and uneven (35–60 ms a key), from `from` ms.
const PERSON_GAPS = [38, 52, 35, 60, 44, 41, 57, 36];
export const byHand = (text, from) => {
  let at = from;
  return [...text].map((ch, i) => ({ ch, at: (at += i === 0 ? 0 : PERSON_GAPS[i % PERSON_GAPS.length]) }));
};

// The shop generator (tests/support/shop_history.sql, shared with the
// integration tests and bench/): its functions are defined in the psql
// session, then `calls` run each on its own, as the cluster's owner.
const GENERATOR = fileURLToPath(new URL('../support/shop_history.sql', import.meta.url));
const ORG = '(SELECT id FROM core.organizations ORDER BY id LIMIT 1)';
const STORE = `(SELECT id FROM core.stores WHERE organization_id = ${ORG} ORDER BY id LIMIT 1)`;
const USER = `(SELECT m.user_id FROM core.org_memberships m WHERE m.organization_id = ${ORG} ORDER BY m.id LIMIT 1)`;
const STATISTICS = 'ANALYZE pos.products, pos.customers, pos.sales, pos.sale_items, pos.payments, inv.stock, '
  + 'inv.movements, audit.events, pos.ncf_sequences';
function generate(host, calls) {
  return asOwner(host, [...calls, STATISTICS], [GENERATOR]);
}
const day = (text) => `'${/^\d{4}-\d{2}-\d{2}$/.test(text) ? text : 'invalid'}'::date`;

// A shop's catalogue at scale, straight into the tables: `count` products of
// the business, named "Artículo 00001" … in name order, a SKU and a barcode
// each, in five categories, every third without stock in the store and the
// rest with a varied quantity (some under their minimum), put there two
// years ago by an opening movement. Answers the names of the first and the
// last product by name. Products already there keep their stock.
export function seedCatalogue(host, count) {
  const width = Math.max(5, String(count).length);
  generate(host, [`SELECT pg_temp.shop_catalogue(${ORG}, ${STORE}, ${USER}, ${Number(count)}, now() - interval '2 years')`]);
  const name = (i) => 'Artículo ' + String(i).padStart(width, '0') + (i % 7 === 0 ? ' café molido' : '');
  return { first: name(1), last: name(count) };
}

// `count` sales of the first store on `day` ("YYYY-MM-DD", the shop's local
// day), spread over it in number order, with their lines, payments, stock
// movements and audit rows as the till writes them: every fifth to one of the
// business's customers when it has some (one of those in four on credit, 30 %
// paid), every third of the rest by card, the others in cash. None is voided.
export function seedDay(host, count, date) {
  generate(host, [`SELECT pg_temp.shop_sales(${ORG}, ${STORE}, ${USER}, ${day(date)}, 1, ${Number(count)}, 0)`]);
}

// `count` customers with accented names, every other with a phone, every
// tenth a company with an RNC.
export function seedCustomers(host, count) {
  generate(host, [`SELECT pg_temp.shop_customers(${ORG}, ${Number(count)})`]);
}

// A shop with a history: `products` products (seedCatalogue), `customers`
// customers (seedCustomers), `sales` sales over the `days` days before
// today (a year by default: lines, payments, movements, audit rows, NCFs,
// credit partly settled, one sale in fifty voided), then `busySales` sales on
// `busyDay` (seedDay). Answers seedCatalogue's names.
export function seedHistory(host, { products, customers = 0, sales = 0, days = 365, busyDay = null, busySales = 0 }) {
  const width = Math.max(5, String(products).length);
  const calls = [`SELECT pg_temp.shop_catalogue(${ORG}, ${STORE}, ${USER}, ${Number(products)}, current_date - ${Number(days) + 30})`];
  if (customers > 0) calls.push(`SELECT pg_temp.shop_customers(${ORG}, ${Number(customers)})`);
  if (sales > 0) {
    calls.push(`SELECT pg_temp.shop_sales(${ORG}, ${STORE}, ${USER}, current_date - ${Number(days)}, ${Number(days)}, ${Number(sales)})`);
  }
  if (busyDay && busySales > 0) {
    calls.push(`SELECT pg_temp.shop_sales(${ORG}, ${STORE}, ${USER}, ${day(busyDay)}, 1, ${Number(busySales)}, 0)`);
  }
  generate(host, calls);
  const name = (i) => 'Artículo ' + String(i).padStart(width, '0') + (i % 7 === 0 ? ' café molido' : '');
  return { first: name(1), last: name(products) };
}
