// Starts @modelcontextprotocol/server-everything over stdio with the official MCP SDK
// client, lists its tools and prints, as one JSON array on standard output, each tool's
// name and the annotations the server announces for it.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const server = path.join(here, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");

const transport = new StdioClientTransport({ command: process.execPath, args: [server, "stdio"], stderr: "ignore" });
const client = new Client({ name: "qir-annotation-reader", version: "1.0.0" });
await client.connect(transport);
const tools = [];
let cursor;
do {
  const page = await client.listTools(cursor ? { cursor } : {});
  tools.push(...page.tools);
  cursor = page.nextCursor;
} while (cursor);
await client.close();
process.stdout.write(JSON.stringify(tools.map((t) => ({ name: t.name, annotations: t.annotations ?? null }))));
