// The official MCP SDK client against QIR's local gateway over streamable HTTP: connects
// (initialize, then the initialized notification), lists the tools, makes the calls given, and
// prints one JSON object on standard output: {"server", "tools": [names], "calls": [results]}.
//
// usage: gateway-client.mjs URL TOKEN MODE CALLS_JSON
// MODE "bearer" sends the token in the Authorization header; "path" puts it in the address.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, mode, callsText] = process.argv.slice(2);
const address = mode === "path" ? `${url}/${token}` : url;
const options = mode === "path" ? {} : { requestInit: { headers: { Authorization: `Bearer ${token}` } } };
const transport = new StreamableHTTPClientTransport(new URL(address), options);
const client = new Client({ name: "qir-gateway-test", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
const calls = [];
for (const call of JSON.parse(callsText || "[]")) {
  // A call may wait for the owner's approval: longer than the SDK's default minute.
  calls.push(await client.callTool({ name: call.name, arguments: call.arguments ?? {} }, undefined, { timeout: 600000 }));
}
await client.close();
process.stdout.write(JSON.stringify({ server: client.getServerVersion(), tools: listed.tools.map((t) => t.name), calls }));
