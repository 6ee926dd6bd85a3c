// The official MCP SDK client as a measuring peer: starts the given server over stdio, makes
// COUNT calls of its "echo" tool one after the other, and prints {"calls", "seconds"}: the
// time of the calls alone, without the start-up and the handshake.
//
// usage: sdk-echo-calls.mjs COUNT SERVER_SCRIPT [SERVER_ARGS...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [countText, script, ...serverArgs] = process.argv.slice(2);
const count = Number(countText);
const transport = new StdioClientTransport({ command: process.execPath, args: [script, ...serverArgs], stderr: "ignore" });
const client = new Client({ name: "qir-bench-peer", version: "1.0.0" });
await client.connect(transport);
const started = process.hrtime.bigint();
for (let i = 0; i < count; i++) {
  const result = await client.callTool({ name: "echo", arguments: { message: "round trip" } });
  if (result.isError) throw new Error(`call ${i} failed`);
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
await client.close();
process.stdout.write(JSON.stringify({ calls: count, seconds }));
