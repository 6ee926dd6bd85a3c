// The official MCP SDK client as a measuring peer, kept warm: starts the given server over
// stdio, says {"ready": true} once connected, then for each line COUNT on its standard input
// makes COUNT calls of the server's "echo" tool one after the other and answers one line
// {"calls", "seconds", "cpu_seconds", "server_cpu_seconds"}: the time of the calls, the CPU
// this client process spent on them, and the CPU its server spent meanwhile. Ends with its
// input.
//
// usage: sdk-echo-calls.mjs SERVER_SCRIPT [SERVER_ARGS...]
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [script, ...serverArgs] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: process.execPath, args: [script, ...serverArgs], stderr: "ignore" });
const client = new Client({ name: "qir-bench-peer", version: "1.0.0" });
await client.connect(transport);

// utime + stime of a process, in seconds (fields 14 and 15 of /proc/PID/stat, in clock ticks
// of 1/100 s, after the command name in parentheses).
function processCpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

process.stdout.write(JSON.stringify({ ready: true }) + "\n");
for await (const line of createInterface({ input: process.stdin })) {
  const count = Number(line);
  const server = processCpuSeconds(transport.pid);
  const cpu = process.cpuUsage();
  const started = process.hrtime.bigint();
  for (let i = 0; i < count; i++) {
    const result = await client.callTool({ name: "echo", arguments: { message: "round trip" } });
    if (result.isError) throw new Error(`call ${i} failed`);
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const used = process.cpuUsage(cpu);
  const cpuSeconds = (used.user + used.system) / 1e6;
  process.stdout.write(JSON.stringify({ calls: count, seconds, cpu_seconds: cpuSeconds, server_cpu_seconds: processCpuSeconds(transport.pid) - server }) + "\n");
}
await client.close();
