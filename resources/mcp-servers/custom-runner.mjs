#!/usr/bin/env node
// The runner of a custom app automation: an MCP server on stdio that offers one tool per tool of
// the definition named by its last argument and runs that tool's Linux script.
//
// It is copied alone into the data folder and checked against the digest the application was
// built with, so it imports nothing but Node's own modules.
//
// What a caller sends never becomes script text: every input is checked against the tool's
// schema and reaches the script only as an environment value QIR_ARG_<NAME>. Each script runs
// in a process group of its own, which is killed when the call is cancelled or stdin closes.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const PROTOCOL_VERSION = '2025-06-18';
const NO_LINUX_SCRIPT = 'This tool has no Linux script.';
const MAX_OUTPUT = 1024 * 1024;
const INPUT_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

function fail(message) {
  process.stderr.write(`custom-runner: ${message}\n`);
  process.exit(1);
}

function readDefinition(path) {
  if (!path) fail('usage: custom-runner.mjs <definition.json>');
  let definition;
  try {
    definition = JSON.parse(readFileSync(path, 'utf8'));
  } catch (error) {
    fail(`cannot read ${path}: ${error.message}`);
  }
  if (typeof definition !== 'object' || definition === null || !Array.isArray(definition.tools)) fail(`${path} has no list of tools`);
  for (const tool of definition.tools) {
    if (typeof tool?.name !== 'string' || tool.name === '') fail(`${path} has a tool without a name`);
    for (const input of tool.inputs ?? []) {
      // A name that is no variable name would reach no script: refuse the definition whole.
      if (!INPUT_NAME.test(String(input?.name ?? ''))) fail(`tool ${tool.name} has an input named "${input?.name}", which is not a variable name`);
    }
  }
  return definition;
}

const definition = readDefinition(process.argv[2]);
const tools = new Map(definition.tools.map((tool) => [tool.name, tool]));

function inputSchema(tool) {
  const properties = {};
  const required = [];
  for (const input of tool.inputs ?? []) {
    const property = { type: ['string', 'number', 'boolean'].includes(input.type) ? input.type : 'string' };
    if (typeof input.description === 'string' && input.description !== '') property.description = input.description;
    if (Array.isArray(input.enum) && input.enum.length > 0) property.enum = input.enum;
    if (Number.isInteger(input.maxLength) && input.maxLength >= 0) property.maxLength = input.maxLength;
    properties[input.name] = property;
    if (input.required === true) required.push(input.name);
  }
  const schema = { type: 'object', properties, additionalProperties: false };
  if (required.length > 0) schema.required = required;
  return schema;
}

// Every tool acts on the user's desktop: none is marked read-only, so every call is approved.
function toolListing(tool) {
  return { name: tool.name, description: typeof tool.description === 'string' ? tool.description : '', inputSchema: inputSchema(tool) };
}

/** The first reason the arguments do not fit the tool's schema, or null. */
function argumentProblem(tool, args) {
  if (typeof args !== 'object' || args === null || Array.isArray(args)) return 'The arguments must be an object.';
  const inputs = new Map((tool.inputs ?? []).map((input) => [input.name, input]));
  for (const name of Object.keys(args)) if (!inputs.has(name)) return `Unknown input "${name}".`;
  for (const input of inputs.values()) {
    const value = args[input.name];
    if (value === undefined || value === null) {
      if (input.required === true) return `The input "${input.name}" is required.`;
      continue;
    }
    const type = ['string', 'number', 'boolean'].includes(input.type) ? input.type : 'string';
    if (typeof value !== type || (type === 'number' && !Number.isFinite(value))) return `The input "${input.name}" must be a ${type}.`;
    if (Array.isArray(input.enum) && input.enum.length > 0 && !input.enum.includes(value)) {
      return `The input "${input.name}" must be one of: ${input.enum.join(', ')}.`;
    }
    if (type === 'string' && Number.isInteger(input.maxLength) && value.length > input.maxLength) {
      return `The input "${input.name}" is longer than ${input.maxLength} characters.`;
    }
  }
  return null;
}

function scriptEnvironment(args) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) if (!name.startsWith('QIR_ARG_')) env[name] = value;
  for (const [name, value] of Object.entries(args)) {
    if (value !== undefined && value !== null) env[`QIR_ARG_${name.toUpperCase()}`] = String(value);
  }
  return env;
}

const running = new Map(); // request id -> child process

function killGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // The group is gone already.
  }
}

function send(message) {
  process.stdout.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
}

const toolError = (text) => ({ content: [{ type: 'text', text }], isError: true });

function runScript(requestId, script, args) {
  return new Promise((resolve) => {
    const child = spawn('/bin/sh', ['-c', script], { env: scriptEnvironment(args), stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    running.set(requestId, child);
    let stdout = '';
    let stderr = '';
    const keep = (sofar, chunk) => (sofar.length >= MAX_OUTPUT ? sofar : (sofar + chunk).slice(0, MAX_OUTPUT));
    child.stdout.setEncoding('utf8').on('data', (chunk) => (stdout = keep(stdout, chunk)));
    child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr = keep(stderr, chunk)));
    child.on('error', (error) => {
      running.delete(requestId);
      resolve(toolError(`The script could not start: ${error.message}`));
    });
    child.on('close', (code, signal) => {
      running.delete(requestId);
      if (code === 0) {
        resolve({ content: [{ type: 'text', text: stdout }] });
        return;
      }
      const how = signal ? `was stopped (${signal})` : `exited with status ${code}`;
      const detail = (stderr.trim() || stdout.trim()).slice(0, 4000);
      resolve(toolError(detail === '' ? `The script ${how}.` : `The script ${how}: ${detail}`));
    });
  });
}

async function callTool(id, params) {
  const tool = tools.get(params?.name);
  if (!tool) return { error: { code: -32602, message: `Unknown tool: ${String(params?.name)}` } };
  const args = params?.arguments ?? {};
  const problem = argumentProblem(tool, args);
  if (problem !== null) return { result: toolError(problem) };
  const script = tool.scripts?.linux;
  if (typeof script !== 'string' || script.trim() === '') return { result: toolError(NO_LINUX_SCRIPT) };
  return { result: await runScript(id, script, args) };
}

async function handle(message) {
  const { id, method, params } = message;
  const isRequest = id !== undefined && id !== null;
  switch (method) {
    case 'initialize':
      return {
        result: {
          protocolVersion: typeof params?.protocolVersion === 'string' ? params.protocolVersion : PROTOCOL_VERSION,
          capabilities: { tools: {} },
          serverInfo: { name: `custom-${String(definition.id ?? 'automation')}`, version: String(definition.version ?? '1.0.0') },
        },
      };
    case 'ping':
      return { result: {} };
    case 'tools/list':
      return { result: { tools: [...tools.values()].map(toolListing) } };
    case 'tools/call':
      return callTool(id, params);
    case 'notifications/cancelled': {
      const child = running.get(params?.requestId);
      if (child) killGroup(child);
      return null;
    }
    default:
      if (!isRequest || (typeof method === 'string' && method.startsWith('notifications/'))) return null;
      return { error: { code: -32601, message: `Method not found: ${String(method)}` } };
  }
}

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
  if (line.trim() === '') return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    send({ id: null, error: { code: -32700, message: 'Parse error' } });
    return;
  }
  if (typeof message !== 'object' || message === null || Array.isArray(message) || typeof message.method !== 'string') {
    // Answers to requests of ours do not exist: this server asks nothing of the client.
    if (message?.id !== undefined && message?.method !== undefined) send({ id: message.id, error: { code: -32600, message: 'Invalid request' } });
    return;
  }
  void handle(message).then((answer) => {
    if (answer && message.id !== undefined && message.id !== null) send({ id: message.id, ...answer });
  });
});
lines.on('close', () => {
  for (const child of running.values()) killGroup(child);
  process.exit(0);
});
