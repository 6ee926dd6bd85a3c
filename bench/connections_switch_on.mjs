// Switching a server on from the Connections view until its row says "Connected · {n} tools",
// beside the MCP SDK's own Node client starting and listing the same server (server-everything
// from tests/peers/mcp). Runs through the browser-test harness in its owner-check mode, whose
// owner check answers at once:
//   build-test/tests/qir_chat_e2e bench/connections_switch_on.mjs build-test/qir-desktop /tmp/qir-bench owner-check
// Prints the median of each and their ratio.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const peers = createRequire(new URL('../tests/peers/mcp/package.json', import.meta.url));
const { Client } = await import(pathToFileURL(peers.resolve('@modelcontextprotocol/sdk/client/index.js')).href);
const { StdioClientTransport } = await import(pathToFileURL(peers.resolve('@modelcontextprotocol/sdk/client/stdio.js')).href);
const EVERYTHING = peers.resolve('@modelcontextprotocol/server-everything/dist/index.js');
const ROUNDS = Number(process.env.QIR_BENCH_ROUNDS ?? 7);

const address = process.env.QIR_INTERFACE_URL;
assert.ok(address, 'run this through qir_chat_e2e (tests/e2e/chat_harness.cpp) in its owner-check mode');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function sdkStartAndList() {
  const start = performance.now();
  const client = new Client({ name: 'qir-bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [EVERYTHING, 'stdio'], stderr: 'ignore' }));
  const { tools } = await client.listTools();
  const took = performance.now() - start;
  await client.close();
  return { took, tools: tools.length };
}

test('switch-on to "Connected" beside the SDK client', async () => {
  const browser = await chromium.launch({ executablePath: process.env.QIR_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--headless', '--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    const url = new URL(address);
    await page.goto(`${url.origin}/connections${url.hash}`, { waitUntil: 'load' });
    await page.getByTestId('mcp-servers-tab').waitFor({ timeout: 20000 });
    await page.getByRole('button', { name: 'Add Server', exact: true }).click();
    const dialog = page.getByTestId('external-server');
    await dialog.getByLabel('Name *').fill('Everything');
    await dialog.getByLabel('Command *').fill('node');
    await dialog.getByLabel('Arguments (space-separated)').fill(`${EVERYTHING} stdio`);
    await dialog.getByRole('button', { name: 'Add Server' }).click();
    await page.getByRole('group', { name: 'Filter MCP servers by status' }).getByRole('button', { name: /^All/ }).click();

    const sdk = [];
    const ui = [];
    let tools = 0;
    for (let round = 0; round < ROUNDS; round++) {
      const direct = await sdkStartAndList();
      sdk.push(direct.took);
      tools = direct.tools;
      const start = performance.now();
      await page.getByRole('switch', { name: 'Enable Everything' }).click();
      await page.locator('[data-testid^="server-ext-everything"] [data-testid="server-health"]', { hasText: `Connected · ${tools} tools` }).waitFor({ timeout: 60000 });
      ui.push(performance.now() - start);
      await page.getByRole('switch', { name: 'Disable Everything' }).click();
      await page.getByRole('switch', { name: 'Enable Everything' }).waitFor();
    }
    const view = median(ui);
    const client = median(sdk);
    console.log(`server-everything, ${tools} tools, ${ROUNDS} rounds (medians)`);
    console.log(`  switch-on to "Connected" in the view: ${view.toFixed(0)} ms`);
    console.log(`  SDK client start and tools/list:      ${client.toFixed(0)} ms`);
    console.log(`  ratio: ${(view / client).toFixed(2)}`);
  } finally {
    await browser.close();
  }
});
