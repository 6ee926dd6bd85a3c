// An ad platform's MCP server over stdio, on the official SDK, in one of two roles:
//   meta-ads:   "get_meta_campaigns_report" marked read-only, answering the text of the file
//               named by AD_REPORT_FILE (read at each call, so a test scripts the report), and
//               "pause_meta-ads_campaign", which appends its arguments as one JSON line to the
//               file named by AD_PAUSE_LOG.
//   google-ads: "get_google_ads_performance_report" with no hints at all.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import { appendFile, readFile } from "node:fs/promises";

const role = process.argv[2] || "meta-ads";
const reportTool = role === "google-ads" ? "get_google_ads_performance_report" : "get_meta_campaigns_report";
const pauseTool = `pause_${role}_campaign`;

const tools = [
  {
    name: reportTool,
    description: "The campaign report of a date range",
    inputSchema: { type: "object", properties: { date_range: { type: "string" } }, required: ["date_range"] },
    ...(role === "meta-ads" ? { annotations: { readOnlyHint: true } } : {}),
  },
];
if (role === "meta-ads") {
  tools.push({
    name: pauseTool,
    description: "Pauses the account's campaigns",
    inputSchema: { type: "object", properties: { reason: { type: "string" }, action: { type: "string" } } },
    annotations: { readOnlyHint: false, destructiveHint: true },
  });
}

const server = new Server({ name: `qir-${role}`, version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const { name, arguments: args } = request.params;
  if (name === reportTool) {
    const text = process.env.AD_REPORT_FILE ? await readFile(process.env.AD_REPORT_FILE, "utf8") : "{}";
    return { content: [{ type: "text", text }] };
  }
  if (name === pauseTool) {
    await appendFile(process.env.AD_PAUSE_LOG, JSON.stringify(args) + "\n");
    return { content: [{ type: "text", text: "paused" }] };
  }
  return { content: [{ type: "text", text: `unknown tool ${name}` }], isError: true };
});
await server.connect(new StdioServerTransport());
