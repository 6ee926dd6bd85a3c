// A scripted stand-in for the back end's command bridge, for interface tests that the real
// back end cannot easily stage (a sign-in with a one-time code, a first run, a dialog in
// headless mode). It speaks the same protocol on 127.0.0.1:
//   POST /ipc/<command>  and  POST /shell/<operation>  with X-QIR-Key and a JSON body:
//     200 JSON value, 400 JSON string refusal, 403 empty body without the right key
//   GET /events with the key: a server-sent-event stream (": connected", then records)
//   GET /settled: an empty answer, for settled() below
//   GET /blank: an empty page of this origin, where a test clears the page's storage before a load
//   any other GET: the built interface (path fallbacks to the page), under a strict policy; its
//     scripts and styles may be kept, so that a page loaded again from the same fake reuses them
// reset() gives a running fake another world (commands, shell, events, root), for a walk whose
// tests take turns on one page (shared-page.mjs).
// Answers come from fixtures: a plain JSON value, { "reject": "text" }, or a function of
// (args, fake) for answers that change as the test goes on. Recorded event scripts are
// lists of { event, payload } played to every stream that opens, or later with emit(). An
// emit() while no page listens waits for the next stream: a test emits once the page shows
// its data, and the page may show it before its own event stream has reached the fake.
// settled(page) is the anchor for a check that something was not sent.
import { randomBytes } from 'node:crypto';
import { existsSync, lstatSync, readFileSync, readdirSync, realpathSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, resolve, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

const POLICY = "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; script-src 'self'";

function readBody(request) {
  return new Promise((done, fail) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => done(Buffer.concat(chunks).toString('utf8')));
    request.on('error', fail);
  });
}

function sendJson(response, status, value) {
  const body = JSON.stringify(value);
  response.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  response.end(body);
}

/** fs.list over one folder tree: the user's "home" of the test. Links are not followed out of it. */
function listFolder(root, requested) {
  const top = realpathSync(root);
  const path = requested === undefined || requested === null || requested === '' ? top : resolve(requested);
  if (path !== top && !path.startsWith(top + sep)) throw new Error(`${path} is outside the folders this page may browse.`);
  if (!existsSync(path) || !statSync(path).isDirectory()) throw new Error(`${path} is not a folder.`);
  const entries = [];
  for (const name of readdirSync(path)) {
    const full = join(path, name);
    const info = lstatSync(full);
    if (info.isSymbolicLink()) continue;
    if (info.isDirectory()) entries.push({ name, kind: 'dir', size: 0 });
    else if (info.isFile()) entries.push({ name, kind: 'file', size: info.size });
  }
  return { path, parent: path === top ? null : resolve(path, '..'), entries };
}

const eventRecord = (step) => `event: ${step.event}\ndata: ${JSON.stringify(step.payload)}\n\n`;

export async function startFakeBridge({ dist, commands = {}, shell = {}, events = [], root = null, key = randomBytes(16).toString('hex') }) {
  const calls = [];
  // The world the fake answers from, which reset() replaces; `fake.commands` and `fake.shell`
  // are the tables a test may change in place, the same ones once it is answering.
  const world = { commands, shell, events, root };
  const streams = new Set();
  const unheard = [];
  let held = 0;
  const fake = {
    key,
    calls,
    commands,
    shell,
    /**
     * The commands answered "not available yet", which a page then never asks again: a page
     * may stay for another world only where that world lacks them too. Whoever loads a page
     * again clears it.
     */
    unbuilt: new Set(),
    /** How many calls wait for their answer now (a fixture that holds it). */
    unanswered: () => held,
    /** The arguments of every call of one command or operation, in order. */
    argsOf: (name) => calls.filter((call) => call.name === name).map((call) => call.args),
    emit(event, payload) {
      const record = eventRecord({ event, payload });
      if (streams.size === 0) unheard.push(record);
      for (const stream of streams) stream.write(record);
    },
    /**
     * Hands a test the tables of the world it will reset() to, while the fake still answers
     * from the one before: a test may change them before its page shows.
     */
    stage({ commands: nextCommands = {}, shell: nextShell = {} } = {}) {
      fake.commands = nextCommands;
      fake.shell = nextShell;
    },
    /**
     * Answers from now on from another world, as a fake started with it would: no calls yet,
     * no unheard events, and the world's event script played to the streams open now (a page
     * that stays) as to every stream that opens later (a page loaded again).
     */
    reset({ commands: nextCommands = {}, shell: nextShell = {}, events: nextEvents = [], root: nextRoot = null } = {}) {
      fake.stage({ commands: nextCommands, shell: nextShell });
      world.commands = nextCommands;
      world.shell = nextShell;
      world.events = nextEvents;
      world.root = nextRoot;
      calls.length = 0;
      unheard.length = 0;
      for (const stream of streams) for (const step of nextEvents) stream.write(eventRecord(step));
    },
  };

  async function answer(kind, name, args, response) {
    const table = kind === 'ipc' ? world.commands : world.shell;
    let fixture = table[name];
    if (fixture === undefined && kind === 'shell' && name === 'fs.list' && world.root !== null) {
      const root = world.root;
      fixture = (a) => listFolder(root, a.path);
    }
    if (fixture === undefined) {
      if (kind === 'ipc') fake.unbuilt.add(name);
      return sendJson(response, 400, `${name} is not available yet.`);
    }
    try {
      const value = typeof fixture === 'function' ? await fixture(args, fake) : fixture;
      if (value !== null && typeof value === 'object' && 'reject' in value && Object.keys(value).length === 1) {
        return sendJson(response, 400, value.reject);
      }
      return sendJson(response, 200, value ?? null);
    } catch (error) {
      return sendJson(response, 400, error instanceof Error ? error.message : String(error));
    }
  }

  function serveAsset(pathname, response) {
    const top = resolve(dist);
    let file = resolve(top, `.${decodeURIComponent(pathname)}`);
    if (!file.startsWith(top + sep) || !existsSync(file) || !statSync(file).isFile()) file = join(top, 'index.html');
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = POLICY;
    // The built files' names carry their content's hash.
    else headers['Cache-Control'] = 'max-age=86400, immutable';
    response.writeHead(200, headers);
    response.end(readFileSync(file));
  }

  const server = createServer(async (request, response) => {
    const url = new URL(request.url ?? '/', 'http://127.0.0.1');
    const keyed = request.headers['x-qir-key'] === key;
    const route = url.pathname.match(/^\/(ipc|shell)\/([^/]+)$/);
    if (route && request.method === 'POST') {
      if (!keyed) {
        response.writeHead(403);
        return response.end();
      }
      const text = await readBody(request);
      let args = {};
      try {
        args = text === '' ? {} : JSON.parse(text);
      } catch {
        return sendJson(response, 400, 'The arguments are not JSON.');
      }
      const name = decodeURIComponent(route[2]);
      calls.push({ kind: route[1], name, args });
      held += 1;
      try {
        return await answer(route[1], name, args, response);
      } finally {
        held -= 1;
      }
    }
    if (url.pathname === '/settled' && request.method === 'GET') {
      response.writeHead(204);
      return response.end();
    }
    if (url.pathname === '/blank' && request.method === 'GET') {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': POLICY, 'Cache-Control': 'no-store' });
      return response.end('<!doctype html><title>blank</title>');
    }
    if (url.pathname === '/events' && request.method === 'GET') {
      if (!keyed) {
        response.writeHead(403);
        return response.end();
      }
      response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      response.write(': connected\n\n');
      streams.add(response);
      request.on('close', () => streams.delete(response));
      for (const step of world.events) response.write(eventRecord(step));
      for (const record of unheard.splice(0)) response.write(record);
      return;
    }
    if (request.method === 'GET') return serveAsset(url.pathname, response);
    response.writeHead(405);
    response.end();
  });

  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  fake.origin = `http://127.0.0.1:${port}`;
  fake.address = `${fake.origin}/#key=${key}`;
  /**
   * Resolves once a request the page sends now has come back. The page's own requests that it
   * began earlier reach the fake first, so a check that one was never sent can then be made;
   * without it, such a check passes while the request is still on its way. Not a call: it is
   * never in `calls`.
   */
  fake.settled = (page) => page.evaluate(() => fetch('/settled').then(() => undefined));
  fake.close = () =>
    new Promise((done) => {
      for (const stream of streams) stream.destroy();
      server.close(() => done());
      server.closeAllConnections?.();
    });
  return fake;
}

/** Fixture files beside this module (fixtures/<name>.json). */
export function loadFixture(name) {
  return JSON.parse(readFileSync(new URL(`./fixtures/${name}.json`, import.meta.url), 'utf8'));
}
