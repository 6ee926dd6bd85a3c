// The MCP SDK's own Node client against server-everything over stdio: connects once, then
// times `rounds` runs of `calls` sequential "echo" calls and prints the seconds of each run,
// one a line. Usage: node echo-client.mjs <server-everything script> <calls> <rounds>.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [server, calls = "20", rounds = "10"] = process.argv.slice(2);
const client = new Client({ name: "qir-bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [server, "stdio"] }));
for (let round = 0; round < Number(rounds); round++) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(calls); i++) {
    const result = await client.callTool({ name: "echo", arguments: { message: `step ${i}` } });
    if (result.isError) throw new Error(JSON.stringify(result.content));
  }
  console.log(Number(process.hrtime.bigint() - start) / 1e9);
}
await client.close();
