// A stand-in for Claude Code's `claude --print --output-format stream-json --verbose`: it
// replays a scripted event stream in the real tool's format and records how it was started.
//
//   FAKE_CLAUDE_SCRIPT  a JSON file: an array with one script per launch (the n-th launch plays
//                       the n-th, the last one again after that), each an array of steps:
//     {"emit": {...}}            one event line (JSON)
//     {"raw": "text"}            one line as it is
//     {"stderr": "text"}         written to standard error
//     {"grandchild": true}       starts a long-lived child in the tool's process group
//     {"wait_file": "path"}      waits until the file exists
//     {"gateway_call": {"name": "qir_run_tool", "tool": "...", "arguments": {...}}}
//                                calls the gateway named by --mcp-config with the MCP SDK and
//                                emits the real tool's assistant and user events around it
//                                (a name other than the meta-tools takes "arguments" as its input)
//     {"repeat": n, "emit": {...}} the event n times (benchmarks)
//     {"write_file": {"path": "rel", "text": "..."}}
//                                writes a file below the working folder (an editing tool's work)
//     {"hold": true}             stays alive until killed
//     {"exit": code}             ends with that status (default 0 after the last step)
//   FAKE_CLAUDE_RECORD  a folder: launch-<n>.json {argv, cmdline, cwd, stdin, env, pid,
//                       system_prompt_file: {path, mode, text}, grandchild} is written once the
//                       prompt is read; launch-<n>.steps holds the number of steps done.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

const argv = process.argv.slice(2);
if (argv[0] === '--version') {
  process.stdout.write(`${process.env.FAKE_CLAUDE_VERSION ?? '2.1.351 (Claude Code)'}\n`);
  process.exit(0);
}
const recordDir = process.env.FAKE_CLAUDE_RECORD;
const scripts = JSON.parse(readFileSync(process.env.FAKE_CLAUDE_SCRIPT, 'utf8'));
const launch = readdirSync(recordDir).filter((name) => /^launch-\d+\.json$/.test(name)).length;
const steps = scripts[Math.min(launch, scripts.length - 1)];

function option(name) {
  const at = argv.indexOf(name);
  return at >= 0 ? argv[at + 1] : undefined;
}

function readStdin() {
  return new Promise((resolve) => {
    const chunks = [];
    process.stdin.on('data', (chunk) => chunks.push(chunk));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    process.stdin.on('error', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function writeOut(text) {
  return new Promise((resolve) => {
    if (process.stdout.write(text)) resolve();
    else process.stdout.once('drain', resolve);
  });
}

function waitFile(path) {
  return new Promise((resolve) => {
    const check = () => (existsSync(path) ? resolve() : setTimeout(check, 20));
    check();
  });
}

const sessionId = '5f1d2c3b-0a9e-4e8d-9c7b-6a5f4e3d2c1b';

async function gatewayCall(call) {
  const require = createRequire(join(process.env.FAKE_CLAUDE_SDK_DIR ?? '.', 'package.json'));
  const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
  const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
  const config = JSON.parse(readFileSync(option('--mcp-config'), 'utf8')).mcpServers['qir-gateway'];
  const name = call.name ?? 'qir_run_tool';
  const input = name === 'qir_run_tool' || name === 'qir_read_tool' ? { tool: call.tool, arguments: call.arguments ?? {} } : (call.arguments ?? {});
  const id = `toolu_${Math.random().toString(36).slice(2, 12)}`;
  await writeOut(
    `${JSON.stringify({
      type: 'assistant',
      message: { role: 'assistant', content: [{ type: 'tool_use', id, name: `mcp__qir-gateway__${name}`, input }] },
      session_id: sessionId,
    })}\n`,
  );
  const client = new Client({ name: 'claude-code', version: '2.1.351' });
  await client.connect(new StreamableHTTPClientTransport(new URL(config.url), { requestInit: { headers: config.headers } }));
  const result = await client.callTool({ name, arguments: input });
  const text = (result.content ?? []).filter((part) => part.type === 'text').map((part) => part.text).join('\n');
  await writeOut(
    `${JSON.stringify({ type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: id, content: [{ type: 'text', text }] }] }, session_id: sessionId })}\n`,
  );
  await client.close();
}

const stdin = await readStdin();
let grandchild = null;
const record = {
  argv,
  cmdline: readFileSync('/proc/self/cmdline', 'utf8').split('\0').filter((part) => part !== ''),
  cwd: process.cwd(),
  stdin,
  env: { MCP_TOOL_TIMEOUT: process.env.MCP_TOOL_TIMEOUT ?? null },
  pid: process.pid,
  system_prompt_file: null,
  grandchild: null,
};
const promptFile = option('--system-prompt-file');
if (promptFile !== undefined) {
  record.system_prompt_file = { path: promptFile, mode: statSync(promptFile).mode & 0o777, text: readFileSync(promptFile, 'utf8') };
}
for (const step of steps) {
  if (step.grandchild) {
    grandchild = spawn('sleep', ['1000'], { stdio: 'ignore' });
    record.grandchild = grandchild.pid;
  }
}
// Renamed into place whole: a test that sees the record may read it, even if this launch is
// killed the moment after.
writeFileSync(join(recordDir, `.launch-${launch}.json.tmp`), JSON.stringify(record));
renameSync(join(recordDir, `.launch-${launch}.json.tmp`), join(recordDir, `launch-${launch}.json`));

let done = 0;
let exitCode = 0;
for (const step of steps) {
  if (step.emit !== undefined) {
    const line = `${JSON.stringify(step.emit)}\n`;
    if (step.repeat) {
      const block = line.repeat(Math.min(step.repeat, 1000));
      for (let left = step.repeat; left > 0; left -= 1000) await writeOut(left >= 1000 ? block : line.repeat(left));
    } else {
      await writeOut(line);
    }
  } else if (step.raw !== undefined) await writeOut(`${step.raw}\n`);
  else if (step.stderr !== undefined) process.stderr.write(step.stderr);
  else if (step.wait_file !== undefined) await waitFile(step.wait_file);
  else if (step.gateway_call !== undefined) await gatewayCall(step.gateway_call);
  else if (step.write_file !== undefined) {
    const target = join(process.cwd(), step.write_file.path);
    mkdirSync(dirname(target), { recursive: true });
    writeFileSync(target, step.write_file.text);
  } else if (step.hold) {
    writeFileSync(join(recordDir, `launch-${launch}.steps`), String(++done));
    setInterval(() => {}, 1 << 30);
    await new Promise(() => {});
  } else if (step.exit !== undefined) exitCode = step.exit;
  writeFileSync(join(recordDir, `launch-${launch}.steps`), String(++done));
}
process.exitCode = exitCode;
