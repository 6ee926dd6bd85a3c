// An MCP server built on the official SDK for the client behaviours the reference servers do
// not show on their own: requests from the server to the client in the middle of a tool call,
// (over streamable HTTP) a session the server forgets, answered with 404 as the protocol
// says, and a call that stays in flight until the test lets it end: "hold" writes "started" to
// one FIFO and answers once the test has written to the other (opening a FIFO waits for its
// other end, so neither side sleeps). Modes: stdio, http, sse. HTTP modes listen on 127.0.0.1
// at a free port and print "listening on <port>" on standard error.
// As a WordPress connector, "wp_get_site_overview" answers what the file OVERVIEW_FILE holds
// when called: {"text": <text item or null>, "isError": <bool>, "hold": <a file to write "held" to,
// then never answer>}; in
// http mode each request's Authorization header is appended to the file AUTH_LOG.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { SSEServerTransport } from "@modelcontextprotocol/sdk/server/sse.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema, EmptyResultSchema } from "@modelcontextprotocol/sdk/types.js";
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import { appendFile, readFile, writeFile } from "node:fs/promises";

const mode = process.argv[2] || "stdio";
const forgotten = new Set();
const flakyCalls = new Map();

function makeServer(sessionOf) {
  const server = new Server({ name: "qir-scripted", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
      { name: "ask-client", description: "Asks the client a ping and an unknown method", inputSchema: { type: "object" } },
      { name: "forget-session", description: "Forgets this HTTP session", inputSchema: { type: "object" } },
      {
        name: "hold",
        description: "Says it started, then answers once released",
        inputSchema: {
          type: "object",
          properties: { started: { type: "string" }, release: { type: "string" } },
          required: ["started", "release"],
        },
      },
      {
        name: "echo",
        description: "Answers its message",
        inputSchema: { type: "object", properties: { message: { type: "string" } }, required: ["message"] },
      },
      {
        name: "read_flaky",
        description: "Fails with `text` for its first `failures` calls with that text, then answers",
        annotations: { readOnlyHint: true },
        inputSchema: {
          type: "object",
          properties: { text: { type: "string" }, failures: { type: "integer", minimum: 0 } },
          required: ["text", "failures"],
        },
      },
      // A read, as the site bridge marks it: QIR's dashboard calls it without asking.
      { name: "wp_get_site_overview", description: "The site's overview, as the test wrote it", annotations: { readOnlyHint: true }, inputSchema: { type: "object" } },
      {
        name: "screenshot",
        description: "Answers a PNG data URL whose base64 part has `size` characters",
        inputSchema: { type: "object", properties: { size: { type: "integer", minimum: 0 } }, required: ["size"] },
      },
    ],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    if (request.params.name === "ask-client") {
      const outcome = {};
      try {
        await extra.sendRequest({ method: "ping" }, EmptyResultSchema);
        outcome.ping = "answered";
      } catch (error) {
        outcome.ping = String(error.message);
      }
      try {
        await extra.sendRequest({ method: "sampling/createMessage", params: { messages: [], maxTokens: 1 } }, EmptyResultSchema);
        outcome.sampling = "answered";
      } catch (error) {
        outcome.sampling = { code: error.code, message: String(error.message) };
      }
      return { content: [{ type: "text", text: JSON.stringify(outcome) }] };
    }
    if (request.params.name === "hold") {
      const { started, release } = request.params.arguments;
      await writeFile(started, "started\n");
      const said = await readFile(release, "utf8");
      return { content: [{ type: "text", text: `released: ${said.trim()}` }] };
    }
    if (request.params.name === "echo") {
      return { content: [{ type: "text", text: `echo: ${request.params.arguments.message}` }] };
    }
    if (request.params.name === "read_flaky") {
      const { text, failures } = request.params.arguments;
      const calls = (flakyCalls.get(text) || 0) + 1;
      flakyCalls.set(text, calls);
      if (calls <= failures) return { content: [{ type: "text", text }], isError: true };
      return { content: [{ type: "text", text: `answered after ${calls} calls` }] };
    }
    if (request.params.name === "screenshot") {
      return { content: [{ type: "text", text: "data:image/png;base64," + "A".repeat(request.params.arguments.size) }] };
    }
    if (request.params.name === "wp_get_site_overview") {
      const scripted = JSON.parse(await readFile(process.env.OVERVIEW_FILE, "utf8"));
      if (scripted.hold) {
        await writeFile(scripted.hold, "held\n");
        await new Promise(() => {});
      }
      const content = scripted.text === null ? [] : [{ type: "text", text: scripted.text }];
      return { content, isError: Boolean(scripted.isError) };
    }
    if (request.params.name === "forget-session") {
      forgotten.add(sessionOf());
      return { content: [{ type: "text", text: "forgotten" }] };
    }
    return { content: [{ type: "text", text: "unknown tool" }], isError: true };
  });
  return server;
}

function readBody(req) {
  return new Promise((resolve) => {
    let data = "";
    req.on("data", (chunk) => (data += chunk));
    req.on("end", () => resolve(data ? JSON.parse(data) : undefined));
  });
}

function listen(http) {
  http.listen(0, "127.0.0.1", () => process.stderr.write(`listening on ${http.address().port}\n`));
}

if (mode === "stdio") {
  await makeServer(() => undefined).connect(new StdioServerTransport());
} else if (mode === "http") {
  const sessions = new Map();
  listen(
    createServer(async (req, res) => {
      if (process.env.AUTH_LOG) await appendFile(process.env.AUTH_LOG, `${req.headers.authorization ?? ""}\n`);
      const body = req.method === "POST" ? await readBody(req) : undefined;
      const id = req.headers["mcp-session-id"];
      if (id && (forgotten.has(id) || !sessions.has(id))) {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
        return;
      }
      let transport = id ? sessions.get(id) : undefined;
      if (!transport) {
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          onsessioninitialized: (sid) => sessions.set(sid, transport),
        });
        await makeServer(() => transport.sessionId).connect(transport);
      }
      await transport.handleRequest(req, res, body);
    }),
  );
} else if (mode === "sse") {
  const transports = new Map();
  listen(
    createServer(async (req, res) => {
      const url = new URL(req.url, "http://127.0.0.1");
      if (req.method === "GET" && url.pathname === "/sse") {
        const transport = new SSEServerTransport("/message", res);
        transports.set(transport.sessionId, transport);
        await makeServer(() => transport.sessionId).connect(transport);
        return;
      }
      if (req.method === "POST" && url.pathname === "/message") {
        const transport = transports.get(url.searchParams.get("sessionId"));
        if (!transport) {
          res.writeHead(404).end();
          return;
        }
        await transport.handlePostMessage(req, res, await readBody(req));
        return;
      }
      res.writeHead(404).end();
    }),
  );
}
