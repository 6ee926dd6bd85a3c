// Tried as a new user would: the real back end, headless, acting on a private Xvfb display
// while its page is open in Chromium. While the operator moves the pointer the banner says so,
// told by the back end's events rather than asked for, it goes once the operator is quiet, and
// its STOP button halts the next move.
//   QIR_DESKTOP_BINARY=<qir-desktop> node --test tests/e2e/operator.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium } from './view-checks.mjs';


const binary = process.env.QIR_DESKTOP_BINARY;
assert.ok(binary, 'QIR_DESKTOP_BINARY is not set: point it at the built qir-desktop');
const work = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'qir-operator-e2e-'));
const children = [];
let browser;
let display;
let url;

/** The first line of a child's output that `pattern` matches; its first group. */
function firstMatch(child, stream, pattern) {
  return new Promise((resolve, reject) => {
    let seen = '';
    (typeof stream === 'number' ? child.stdio[stream] : child[stream]).on('data', (chunk) => {
      seen += chunk;
      const found = seen.match(pattern);
      if (found) resolve(found[1]);
    });
    child.on('exit', () => reject(new Error(`exited before printing ${pattern}: ${seen}`)));
  });
}

before(async () => {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  children.push(xvfb);
  display = `:${await firstMatch(xvfb, 3, /^(\d+)\n/)}`;
  for (const folder of ['home', 'data', 'config', 'cache', 'runtime']) mkdirSync(join(work, folder), { mode: 0o700 });
  const app = spawn(binary, ['--headless'], {
    env: {
      PATH: '/usr/local/bin:/usr/bin:/bin', LANG: 'C.UTF-8', DISPLAY: display, HOME: join(work, 'home'),
      XDG_DATA_HOME: join(work, 'data'), XDG_CONFIG_HOME: join(work, 'config'), XDG_CACHE_HOME: join(work, 'cache'),
      XDG_RUNTIME_DIR: join(work, 'runtime'), DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(work, 'no-bus')}`,
    },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  children.push(app);
  url = await firstMatch(app, 'stdout', /^Interface: (http:\/\/127\.0\.0\.1:\d+\/#key=[\w-]+)$/m);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  // The program writes its files until it has stopped; the folder goes after that.
  for (const child of children.reverse()) {
    if (child.exitCode !== null || child.signalCode !== null) continue;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  }
  rmSync(work, { recursive: true, force: true });
});

/** One command through the bridge, as the page sends it. */
async function invoke(command, args = {}) {
  const address = new URL(url);
  const key = address.hash.replace('#key=', '');
  const answer = await fetch(`${address.origin}/ipc/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-QIR-Key': key },
    body: JSON.stringify(args),
  });
  return { status: answer.status, body: await answer.json() };
}

test('the banner shows while the operator acts, goes when it is quiet, and STOP halts the next move', async () => {
  const page = await browser.newPage();
  const asked = [];
  page.on('request', (request) => {
    if (/\/ipc\/operator_is_(active|halted)$/.test(request.url())) asked.push(request.url());
  });
  await page.goto(url, { waitUntil: 'load' });
  const banner = page.getByRole('alert').filter({ hasText: 'QIR is operating your computer' });
  // Until the page listens, an action is seen only by its one read: act until the banner has come.
  const actUntilShown = async () => {
    for (let x = 10; ; x = (x + 7) % 1000) {
      assert.equal((await invoke('operator_move_mouse', { x, y: 100 })).status, 200);
      try {
        await banner.waitFor({ timeout: 250 });
        return;
      } catch {
        // not yet: act again
      }
    }
  };
  await actUntilShown();
  asked.length = 0;
  // 2.5 s after the last action the back end says the operator is quiet; the page asks nothing meanwhile.
  await banner.waitFor({ state: 'detached', timeout: 15000 });
  assert.deepEqual(asked, [], 'the page polled the operator state');
  await actUntilShown();
  await banner.getByRole('button', { name: 'STOP' }).click();
  await page.getByRole('alert').filter({ hasText: 'Operator halted' }).waitFor();
  const refused = await invoke('operator_move_mouse', { x: 500, y: 500 });
  assert.equal(refused.status, 400);
  assert.equal(refused.body, 'operator is halted (kill-switch engaged) — resume to re-enable');
  assert.equal((await invoke('operator_cursor_location')).body[0] === 500, false, 'the refused move did not happen');
  await page.close();
});
