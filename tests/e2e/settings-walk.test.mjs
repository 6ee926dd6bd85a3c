// The Settings view against the real program, tried as a new user would (run by qir_chat_e2e in
// its "owner-check" mode: the program's owner check is the test stand-in, told how to answer at
// each restart, and its prompt log tells whether a change asked the owner). Folders are made in
// the user's home, where the in-page picker browses; the phone list is seeded into the settings
// file as an owner-approved change would leave it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { connect } from 'node:net';
import { createInterface } from 'node:readline';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { callProgram } from './program-bridge.mjs';
import { launchChromium, guardLoopback, REFUSAL_NETWORK_LINE, watchProblems } from './view-checks.mjs';


let address = process.env.QIR_INTERFACE_URL;
const harness = process.env.QIR_HARNESS_URL;
assert.ok(address && harness, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp) in its owner-check mode');

let browser;
let context;
let page;
const problems = [];
let home;

async function control(path, body) {
  const response = await fetch(`${harness}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return response.json();
}

const call = (command, args) => callProgram(address, command, args);

async function restart(path, body = {}) {
  const { url } = await control(path, body);
  assert.ok(url, 'the program started again');
  address = url;
}

const ownerPrompts = async () => (await control('/owner-check/calls')).length;

async function openSettings(query = '') {
  const url = new URL(address);
  await page.goto('about:blank');
  await page.goto(`${url.origin}/settings${query}${url.hash}`, { waitUntil: 'load' });
  await page.getByRole('main').getByRole('heading', { name: 'Settings', level: 1 }).waitFor({ timeout: 20000 });
}

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(`never happened: ${what}`);
}

const toasts = () => page.locator('[data-toast-type]');
const files = () => page.getByTestId('file-access-section');
const phone = () => page.getByTestId('phone-approvals-section');

async function grantThroughPicker(name) {
  await files().getByRole('button', { name: 'Add folder…' }).click();
  const picker = page.getByRole('dialog', { name: 'Grant QIR access to a folder' });
  await picker.getByRole('button', { name: 'granted', exact: true }).dblclick();
  await picker.getByRole('button', { name, exact: true }).click();
  await picker.getByRole('button', { name: 'Choose folder' }).click();
}

/** A P-256 public key as the phone list keeps it (the uncompressed point, base64). */
function phoneKey() {
  const { publicKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const jwk = publicKey.export({ format: 'jwk' });
  return Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]).toString('base64');
}

before(async () => {
  const world = await control('/world');
  home = resolve(world.data, '..', '..');
  for (const name of ['alpha', 'beta']) mkdirSync(join(home, 'granted', name), { recursive: true });
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  await guardLoopback(context, problems);
  page = await context.newPage();
  // Besides a refusal's network line, restarts drop the page's event stream.
  watchProblems(page, problems, [REFUSAL_NETWORK_LINE, /net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/]);
});

const children = [];
after(async () => {
  await browser?.close();
  for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
});

/** A child speaking one JSON line per request and answer (phone_sim.py), or printing records (relay.js). */
function lines(child) {
  const queue = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const record = JSON.parse(line);
    const next = waiting.shift();
    if (next) next(record);
    else queue.push(record);
  });
  return () => (queue.length > 0 ? Promise.resolve(queue.shift()) : new Promise((done) => waiting.push(done)));
}

/** The loopback relay (tests/peers/relay/relay.js); answers its port. */
async function startRelay() {
  const relay = spawn('node', ['relay.js'], { cwd: new URL('../peers/relay/', import.meta.url).pathname, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(relay);
  const next = lines(relay);
  for (;;) {
    const record = await next();
    if (record.event === 'listening') return record.port;
  }
}

/**
 * The account service's address as the program sees it: one loopback port where the relay's
 * WebSocket upgrades go to the relay and every other request to the account service stand-in.
 */
async function startFrontDoor(platform, relayPort) {
  const target = new URL(platform);
  const server = createServer((incoming, outgoing) => {
    const forwarded = httpRequest({ host: target.hostname, port: target.port, path: incoming.url, method: incoming.method, headers: incoming.headers }, (answer) => {
      outgoing.writeHead(answer.statusCode ?? 502, answer.headers);
      answer.pipe(outgoing);
    });
    forwarded.on('error', () => outgoing.destroy());
    incoming.pipe(forwarded);
  });
  server.on('upgrade', (incoming, socket, head) => {
    const upstream = connect(relayPort, '127.0.0.1', () => {
      const headers = Object.entries(incoming.headers).map(([name, value]) => `${name}: ${value}`);
      upstream.write([`${incoming.method} ${incoming.url} HTTP/1.1`, ...headers, '', ''].join('\r\n'));
      upstream.write(head);
      socket.pipe(upstream).pipe(socket);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  children.push({ exitCode: null, kill: () => server.close() });
  return `http://127.0.0.1:${server.address().port}`;
}

/** The phone side (tests/peers/phone_sim.py), told the protocol labels this program uses. */
async function startPhone() {
  const sim = spawn('/usr/bin/python3', [new URL('../peers/phone_sim.py', import.meta.url).pathname], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(sim);
  const next = lines(sim);
  const header = readFileSync(new URL('../../src/phone/protocol_labels.hpp', import.meta.url), 'utf8');
  const label = (name) => header.match(new RegExp(`\\s${name} = "([^"]+)"`))[1];
  const phoneCall = async (request) => {
    sim.stdin.write(`${JSON.stringify(request)}\n`);
    const answer = await next();
    assert.equal(answer.ok, true, `${request.op}: ${JSON.stringify(answer)}`);
    return answer;
  };
  await phoneCall({
    op: 'init',
    labels: { e2e: label('E2E'), legacy: label('LEGACY_PAIRING'), pairing: label('PAIRING'), offer: label('PAIRING_OFFER'), confirm: label('PAIRING_CONFIRM'), approval: label('APPROVAL') },
  });
  return phoneCall;
}

test('every tab of a fresh signed-in home opens without a toast; the address keeps one history entry', async () => {
  await openSettings();
  await page.getByTestId('app-version').getByText(/^Version \d+\.\d+\.\d+/).waitFor();
  // Without an X display the desktop permissions are there and not granted.
  const operator = page.getByTestId('operator-permissions');
  await until(async () => (await operator.getByText('NOT GRANTED', { exact: true }).count()) === 2, 'both permissions read');
  // Accessibility can be asked for; the screen has no permission to ask for, and its row says what to do.
  const rows = operator.getByTestId('operator-permission');
  assert.equal(await rows.filter({ hasText: 'Accessibility' }).getByRole('button', { name: 'Enable…' }).count(), 1);
  const screen = rows.filter({ hasText: 'Screen Recording' });
  assert.equal(await screen.getByRole('button').count(), 0);
  await screen.getByText(/^There is no setting to turn on here: .* Start QIR from an X11 desktop session\.$/).waitFor();
  await files().getByText('No extra folders granted. QIR can only touch the workspace.').waitFor();
  await phone().getByText(/^No phone is paired\./).waitFor();
  const length = await page.evaluate(() => history.length);
  const groups = page.getByRole('navigation', { name: 'Settings groups' });
  for (const group of await groups.getByRole('button').allTextContents()) {
    const chosen = groups.getByRole('button', { name: group, exact: true });
    await chosen.click();
    // The group's tabs are drawn in the same render that marks it chosen; read them only then.
    await until(async () => (await chosen.getAttribute('aria-pressed')) === 'true', `${group} chosen`);
    for (const name of await page.getByRole('tab').allTextContents()) {
      await page.getByRole('tab', { name, exact: true }).click();
      await until(async () => (await page.getByRole('tab', { name, exact: true }).getAttribute('aria-selected')) === 'true', `${name} open`);
      await page.getByRole('tabpanel').locator(':scope > *').first().waitFor();
    }
  }
  assert.equal(await page.evaluate(() => history.length), length);
  assert.equal(await toasts().count(), 0, `toasts: ${await toasts().allTextContents()}`);

  await openSettings('?tab=mcp');
  await page.getByText('MCP servers are managed in Connections').waitFor();
  await page.getByRole('button', { name: 'Open Connections' }).click();
  await page.waitForURL(/\/connections\?tab=servers$/);
});

test('a folder granted in the picker is in the list; a declined one changes nothing; Revoke asks nobody', async () => {
  await openSettings();
  const before = await ownerPrompts();
  await grantThroughPicker('alpha');
  const alpha = join(home, 'granted', 'alpha');
  await files().getByTestId('granted-root').getByText(alpha).waitFor();
  assert.deepEqual(await call('get_granted_file_roots'), [alpha]);
  assert.equal(await ownerPrompts(), before + 1);

  // The owner's next answers change without a restart: nothing here needs a fresh program.
  await control('/owner-check/answer', { answer: 'no' });
  try {
    await openSettings();
    await files().getByTestId('granted-root').getByText(alpha).waitFor();
    await grantThroughPicker('beta');
    await files().getByRole('alert').getByText(/^Folder not added\. /).waitFor();
    assert.deepEqual(await call('get_granted_file_roots'), [alpha]);
  } finally {
    // The walks after this one expect the owner to agree.
    await control('/owner-check/answer', { answer: 'yes' });
  }
  await openSettings();
  const prompts = await ownerPrompts();
  await files().getByRole('button', { name: `Revoke ${alpha}` }).click();
  await files().getByText('No extra folders granted. QIR can only touch the workspace.').waitFor();
  assert.deepEqual(await call('get_granted_file_roots'), []);
  assert.equal(await ownerPrompts(), prompts, 'revoking asked the owner');
});

test('an unreadable phone list offers "Reset it", which empties it', async () => {
  await restart('/settings', { phone_approval_keys: '{not a list' });
  await openSettings();
  await phone().getByText('The paired-phone list could not be read, so no phone is trusted.').waitFor();
  await phone().getByRole('button', { name: 'Reset it' }).click();
  // "No phone is paired." shows beside the alert already: the alert going is the reset's answer.
  await phone().getByText('The paired-phone list could not be read, so no phone is trusted.').waitFor({ state: 'detached' });
  await phone().getByText(/^No phone is paired\./).waitFor();
  const state = await call('phone_pairing_state');
  assert.equal(state.readable, true);
  assert.deepEqual(state.paired, []);
});

test('with a paired phone, letting it approve prompts the owner once; turning it off never', async () => {
  const phones = [{ public_key: phoneKey(), label: 'Test iPhone', paired_at: '2026-01-01T00:00:00+00:00' }];
  await restart('/settings', { phone_approval_keys: JSON.stringify(phones), phone_approves_desktop: null });
  await openSettings();
  await phone().getByTestId('phone-paired').getByText('Test iPhone').waitFor();
  const box = phone().getByTestId('phone-approves-desktop');
  const before = await ownerPrompts();
  // The box follows the back end's answer, not the click: click, then wait for it.
  await box.click();
  await until(async () => (await call('get_setting_value', { key: 'phone_approves_desktop' })) === 'true', 'approvals on');
  await until(() => box.isChecked(), 'the box ticked');
  assert.equal(await ownerPrompts(), before + 1);
  await box.click();
  await until(async () => (await call('get_setting_value', { key: 'phone_approves_desktop' })) === 'false', 'approvals off');
  assert.equal(await ownerPrompts(), before + 1);
});

test('"Check for Updates" says that this build cannot update', async () => {
  // Built without a release key, the program leaves its update commands out of the page.
  await openSettings();
  await page.getByRole('button', { name: 'Check for Updates' }).click();
  const toast = toasts().filter({ hasText: 'Update checks are not available in this build.' });
  await toast.waitFor();
  assert.equal(await toast.getAttribute('data-toast-type'), 'info');
});

test('a pasted summary is imported into memory; the export holds the bundle and the profile', async () => {
  await openSettings('?tab=profile');
  await page.getByLabel('Location').fill('Porto, Portugal');
  const memory = page.getByTestId('memory-portability');
  const before = (await call('memory_list', { limit: 5000 })).length;
  await memory.getByText(`${before} saved`).waitFor();
  await memory.getByRole('button', { name: 'Import memory' }).click();
  await memory.getByLabel('Memory summary').fill('## Work and business\n- Runs a ceramics studio in Porto\n- Teaches evening classes twice a week\n- password: hunter2hunter2');
  await memory.getByRole('button', { name: 'Review memories' }).click();
  await memory.getByText('Items that looked like credentials were excluded.').waitFor();
  await memory.getByRole('button', { name: 'Import selected' }).click();
  await toasts().getByText('QIR learned 2 memories.').waitFor();
  const stored = await call('memory_list', { limit: 5000 });
  assert.equal(stored.length, before + 2);
  assert.ok(stored.some((fact) => fact.content === 'Runs a ceramics studio in Porto' && fact.kind === 'business'));
  await memory.getByText(`${before + 2} saved`).waitFor();

  await memory.getByRole('button', { name: 'Export QIR memory' }).click();
  const picker = page.getByRole('dialog', { name: 'Export QIR memory' });
  const name = await picker.getByLabel('File name').inputValue();
  assert.match(name, /^qir-memory-\d{4}-\d{2}-\d{2}\.json$/);
  await picker.getByRole('button', { name: 'Save' }).click();
  await toasts().getByText(`Exported your profile and ${before + 2} memories.`).waitFor();
  const bundle = JSON.parse(readFileSync(join(home, name), 'utf8'));
  assert.equal(bundle.schema, 'qir.memory-portability/v1');
  assert.equal(bundle.profile.location, 'Porto, Portugal');
  assert.ok(bundle.memories.some((entry) => entry.content === 'Teaches evening classes twice a week'));
});

test('a phone pairs through the relay: its code waits for its confirmation, trust finishes it, Unpair ends it', async () => {
  const world = await control('/world');
  const platform = JSON.parse(readFileSync(join(world.data, 'settings.json'), 'utf8')).api_base_url;
  const relayPort = await startRelay();
  await restart('/settings', { api_base_url: await startFrontDoor(platform, relayPort), phone_approval_keys: null });
  let desktop = '';
  await until(async () => {
    const status = await call('relay_status');
    desktop = status.device_id ?? '';
    return status.connected === true;
  }, 'the program on the relay');
  await openSettings();
  await phone().getByText(/^No phone is paired\./).waitFor();

  const sim = await startPhone();
  await sim({ op: 'keys' });
  await sim({ op: 'join', url: `ws://127.0.0.1:${relayPort}/ws/qir/relay/`, device_id: 'phone-walk' });
  const send = (type, payload) => sim({ op: 'send', frame: { type, target_device_id: desktop, payload } });
  await send('phone_key.offer', (await sim({ op: 'offer', phone_device_id: 'phone-walk', label: 'Walk iPhone' })).payload);
  const hello = (await sim({ op: 'recv' })).frame;
  assert.equal(hello.type, 'desktop_key.hello');
  const revealed = await sim({ op: 'hello', payload: hello.payload });
  await send('pairing.reveal', revealed.reveal);

  const offer = phone().getByTestId('phone-pair-offer');
  await offer.getByTestId('phone-pairing-code').getByText(revealed.pairing_code).waitFor();
  await offer.getByText('Named “Walk iPhone”.', { exact: false }).waitFor();
  const trust = offer.getByRole('button', { name: 'Trust this phone…' });
  assert.equal(await trust.isDisabled(), true, 'trust before the phone confirmed');
  await send('pairing.confirm', (await sim({ op: 'confirm' })).payload);
  await offer.getByTestId('phone-offer-e2e').getByText('The phone confirmed this code. Trust it here to finish pairing.').waitFor();
  const prompts = await ownerPrompts();
  await trust.click();
  const paired = phone().getByTestId('phone-paired');
  await paired.getByText('Walk iPhone').waitFor();
  assert.equal(await ownerPrompts(), prompts + 1, 'trusting asks the owner once');
  assert.equal((await sim({ op: 'recv' })).type, 'e2e.ready');
  await until(async () => (await paired.getByTestId('phone-e2e').count()) === 1, 'the encryption line');

  await paired.getByRole('button', { name: 'Unpair' }).click();
  await phone().getByText(/^No phone is paired\./).waitFor();
  assert.equal(await ownerPrompts(), prompts + 1, 'unpairing asked the owner');
  assert.deepEqual((await call('phone_pairing_state')).paired, []);
  await restart('/settings', { api_base_url: platform });
});

test('on an X display with the accessibility bus both desktop permissions read GRANTED', async () => {
  await restart('/display');
  await openSettings();
  const operator = page.getByTestId('operator-permissions');
  await until(async () => (await operator.getByText('GRANTED', { exact: true }).count()) === 2, 'both permissions granted');
  assert.equal(await operator.getByRole('button', { name: 'Enable…' }).count(), 0);
  assert.equal(await operator.getByRole('heading').textContent(), 'Operator Permissions');
  const status = await call('macos_permission_status');
  assert.deepEqual([status.accessibility, status.screen_recording], [true, true]);
  await operator.getByText(status.message).waitFor();
});

test('"Sign Out" reaches the sign-in page; no console errors on the way', async () => {
  await openSettings();
  await page.getByRole('button', { name: 'Sign Out' }).click();
  await page.waitForURL(/\/login$/);
  assert.deepEqual(problems, []);
});
