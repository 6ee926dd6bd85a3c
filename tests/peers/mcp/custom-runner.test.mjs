// The custom-automation runner (resources/mcp-servers/custom-runner.mjs) under the MCP SDK's own
// client: the tools it lists, how inputs reach a script (as environment values, never as script
// text), the refusals before anything runs, and the process group it kills on cancel.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const RUNNER = resolve(dirname(fileURLToPath(import.meta.url)), '../../../resources/mcp-servers/custom-runner.mjs');

const definition = {
  id: 'test-app',
  name: 'Test App',
  description: 'Tools for the runner test',
  version: '1.0.0',
  app: 'Test App',
  tools: [
    {
      name: 'write_name',
      description: 'Writes the name to out.txt and prints it',
      inputs: [{ name: 'name', type: 'string', description: 'What to write', required: true }],
      scripts: { linux: 'printf %s "$QIR_ARG_NAME" > out.txt; cat out.txt' },
      interpreters: { linux: 'sh' },
    },
    {
      name: 'switch_page',
      description: 'Picks a page',
      inputs: [
        { name: 'page', type: 'string', description: 'The page', required: true, enum: ['edit', 'color'] },
        { name: 'note', type: 'string', description: 'A short note', required: false, maxLength: 5 },
      ],
      scripts: { linux: 'touch ran.txt; echo "$QIR_ARG_PAGE"' },
      interpreters: { linux: 'sh' },
    },
    { name: 'mac_only', description: 'Only for macOS', inputs: [], scripts: { macos: 'tell application "X" to quit' }, interpreters: { macos: 'applescript' } },
    { name: 'fails', description: 'Exits with 3', inputs: [], scripts: { linux: 'echo broken >&2; exit 3' }, interpreters: { linux: 'sh' } },
    { name: 'wait', description: 'Sleeps until killed', inputs: [], scripts: { linux: 'echo $$ > pid.txt; exec sleep 300' }, interpreters: { linux: 'sh' } },
  ],
};

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function until(condition, what) {
  // The condition decides; the bound only keeps a broken runner from hanging the suite.
  for (let i = 0; i < 2000; i++) {
    if (condition()) return;
    await new Promise((done) => setTimeout(done, 10));
  }
  assert.fail(`gave up waiting for ${what}`);
}

const textOf = (result) => result.content.map((part) => part.text).join('');

describe('the custom-automation runner', () => {
  let dir;
  let client;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'qir-runner-'));
    writeFileSync(join(dir, 'test-app.json'), JSON.stringify(definition));
    client = new Client({ name: 'qir-runner-test', version: '1.0.0' });
    await client.connect(new StdioClientTransport({ command: process.execPath, args: [RUNNER, join(dir, 'test-app.json')], cwd: dir, stderr: 'pipe' }));
  });
  after(async () => {
    await client?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('lists one tool per defined tool, its inputs as the schema, none read-only', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      definition.tools.map((tool) => tool.name),
    );
    const page = tools.find((tool) => tool.name === 'switch_page');
    assert.deepEqual(page.inputSchema, {
      type: 'object',
      properties: { page: { type: 'string', description: 'The page', enum: ['edit', 'color'] }, note: { type: 'string', description: 'A short note', maxLength: 5 } },
      additionalProperties: false,
      required: ['page'],
    });
    assert.equal(page.description, 'Picks a page');
    for (const tool of tools) assert.notEqual(tool.annotations?.readOnlyHint, true);
  });

  it('hands an input to the script as text: $(touch x) is written, not run', async () => {
    const result = await client.callTool({ name: 'write_name', arguments: { name: '$(touch x)' } });
    assert.equal(result.isError, undefined);
    assert.equal(textOf(result), '$(touch x)');
    assert.equal(readFileSync(join(dir, 'out.txt'), 'utf8'), '$(touch x)');
    assert.equal(existsSync(join(dir, 'x')), false);
  });

  it('refuses inputs outside the schema before anything runs', async () => {
    for (const args of [{ page: 'fusion' }, { page: 'edit', note: 'too long' }, {}, { page: 'edit', extra: 1 }, { page: 3 }]) {
      const result = await client.callTool({ name: 'switch_page', arguments: args });
      assert.equal(result.isError, true, JSON.stringify(args));
    }
    assert.equal(existsSync(join(dir, 'ran.txt')), false);
    const ok = await client.callTool({ name: 'switch_page', arguments: { page: 'color', note: 'hi' } });
    assert.equal(textOf(ok), 'color\n');
    assert.equal(existsSync(join(dir, 'ran.txt')), true);
  });

  it('answers a tool without a Linux script, and a failing script, as tool errors', async () => {
    const mac = await client.callTool({ name: 'mac_only', arguments: {} });
    assert.equal(mac.isError, true);
    assert.equal(textOf(mac), 'This tool has no Linux script.');
    const failed = await client.callTool({ name: 'fails', arguments: {} });
    assert.equal(failed.isError, true);
    assert.equal(textOf(failed), 'The script exited with status 3: broken');
  });

  it('kills the script when the call is cancelled', async () => {
    const controller = new AbortController();
    const call = client.callTool({ name: 'wait', arguments: {} }, undefined, { signal: controller.signal });
    await until(() => existsSync(join(dir, 'pid.txt')) && readFileSync(join(dir, 'pid.txt'), 'utf8').trim() !== '', 'the script to start');
    const pid = Number(readFileSync(join(dir, 'pid.txt'), 'utf8'));
    assert.equal(alive(pid), true);
    controller.abort();
    await assert.rejects(call);
    await until(() => !alive(pid), 'the cancelled script to end');
  });
});

describe('the runner on the wire', () => {
  it('answers a parse error with -32700, an unknown method with -32601, and kills its scripts when stdin closes', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'qir-runner-'));
    try {
      writeFileSync(join(dir, 'test-app.json'), JSON.stringify(definition));
      const child = spawn(process.execPath, [RUNNER, join(dir, 'test-app.json')], { cwd: dir, stdio: ['pipe', 'pipe', 'inherit'] });
      const lines = createInterface({ input: child.stdout });
      const replies = [];
      lines.on('line', (line) => replies.push(JSON.parse(line)));
      child.stdin.write('{not json\n');
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'resources/list' })}\n`);
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id: 8, method: 'ping' })}\n`);
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/call', params: { name: 'wait', arguments: {} } })}\n`);
      await until(() => replies.length >= 3, 'three replies');
      assert.deepEqual(replies.find((r) => r.id === null)?.error.code, -32700);
      assert.deepEqual(replies.find((r) => r.id === 7)?.error.code, -32601);
      assert.deepEqual(replies.find((r) => r.id === 8)?.result, {});
      await until(() => existsSync(join(dir, 'pid.txt')) && readFileSync(join(dir, 'pid.txt'), 'utf8').trim() !== '', 'the script to start');
      const pid = Number(readFileSync(join(dir, 'pid.txt'), 'utf8'));
      const exited = new Promise((done) => child.on('exit', done));
      child.stdin.end();
      await exited;
      await until(() => !alive(pid), 'the script to end with the runner');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('refuses a definition whose input name is no variable name', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'qir-runner-'));
    try {
      const bad = { ...definition, tools: [{ ...definition.tools[0], inputs: [{ name: 'track name', type: 'string', required: false }] }] };
      writeFileSync(join(dir, 'bad.json'), JSON.stringify(bad));
      const child = spawn(process.execPath, [RUNNER, join(dir, 'bad.json')], { stdio: ['pipe', 'ignore', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (chunk) => (stderr += chunk));
      const code = await new Promise((done) => child.on('exit', done));
      assert.equal(code, 1);
      assert.match(stderr, /"track name", which is not a variable name/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
