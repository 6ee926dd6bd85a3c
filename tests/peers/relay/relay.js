// A loopback stand-in for the account service's relay. It serves the WebSocket endpoint
// "/ws/qir/relay/" (plain, or over TLS with `--tls <key.pem> <cert.pem>`) and the legacy key
// endpoint "/api/qir/relay/key/", and prints one JSON line for each thing that happens:
// that it listens, every upgrade (its path, query and Authorization header), every text
// message (with the connection it came on), every closed connection, every key request.
//
// Frames that name a "target_device_id" of a connected device are passed on to it with the
// sender's "source_device_id" and "source_device_type" added, as the real relay does.
//
// Lines on its standard input steer it: "drop" (or {"op":"drop"}) cuts every connection
// without a close frame; {"op":"close"} closes them with a close frame; {"op":"upgrade",
// "mode":"accept"|"404"|"hang"} decides how later upgrades are answered; {"op":"key",
// "status":N,"body":"..."} queues the answer to the next key request (404 when none is
// queued; with "endless":true the body never ends); {"op":"send","device_id":"...",
// "frame":{...}} writes a frame to that device as the server; "stall" stops reading every
// open connection (it stays open, and answers nothing, pings included).
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const print = (record) => process.stdout.write(JSON.stringify(record) + '\n');
// The reader of the records went away: nobody is left to serve.
process.stdout.on('error', () => process.exit(0));

const tlsAt = process.argv.indexOf('--tls');
const server = tlsAt >= 0
  ? https.createServer({ key: fs.readFileSync(process.argv[tlsAt + 1]), cert: fs.readFileSync(process.argv[tlsAt + 2]) })
  : http.createServer();
const wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 22 });

let connections = 0;
let upgradeMode = 'accept';
const keyReplies = [];
const devices = new Map();  // device id -> { socket, type }
const held = [];            // upgrades left unanswered

server.on('request', (request, response) => {
  const url = new URL(request.url, 'http://relay');
  if (url.pathname === '/api/qir/relay/key/') {
    print({ event: 'key-request', authorization: request.headers.authorization || null });
    const reply = keyReplies.shift() || { status: 404, body: '{"detail":"Not found."}' };
    response.writeHead(reply.status, { 'Content-Type': 'application/json' });
    if (reply.endless) {
      const chunk = Buffer.alloc(1 << 16, ' ');
      const pump = () => {
        while (!response.destroyed && response.write(chunk)) {}
        if (!response.destroyed) response.once('drain', pump);
      };
      response.write('{"key":"');
      pump();
      return;
    }
    response.end(reply.body);
    return;
  }
  response.writeHead(404, { 'Content-Type': 'application/json' });
  response.end('{"detail":"Not found."}');
});

server.on('upgrade', (request, socket, head) => {
  const url = new URL(request.url, 'http://relay');
  const query = Object.fromEntries(url.searchParams.entries());
  print({ event: 'upgrade', path: url.pathname, query, raw_query: url.search, authorization: request.headers.authorization || null });
  if (url.pathname !== '/ws/qir/relay/' || upgradeMode === '404') {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n{"detail":"Not found."}');
    return;
  }
  if (upgradeMode === 'hang') {
    held.push(socket);
    return;
  }
  wss.handleUpgrade(request, socket, head, (ws) => {
    const conn = ++connections;
    const deviceId = query.device_id || `anonymous-${conn}`;
    const deviceType = query.device_type || null;
    devices.set(deviceId, { socket: ws, type: deviceType });
    print({ event: 'open', conn, path: request.url, device_id: deviceId, device_type: deviceType });
    ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      print({ event: isBinary ? 'binary' : 'message', conn, device_id: deviceId, text });
      if (isBinary) return;
      let frame;
      try {
        frame = JSON.parse(text);
      } catch {
        return;
      }
      const target = frame && typeof frame.target_device_id === 'string' ? devices.get(frame.target_device_id) : undefined;
      if (!target || target.socket === ws) return;
      frame.source_device_id = deviceId;
      frame.source_device_type = deviceType;
      target.socket.send(JSON.stringify(frame));
    });
    ws.on('close', () => {
      if (devices.get(deviceId) && devices.get(deviceId).socket === ws) devices.delete(deviceId);
      print({ event: 'close', conn });
    });
    ws.on('error', () => {});
  });
});

server.listen(0, '127.0.0.1', () => print({ event: 'listening', port: server.address().port }));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const trimmed = line.trim();
  let command;
  try {
    command = trimmed.startsWith('{') ? JSON.parse(trimmed) : { op: trimmed };
  } catch {
    return;
  }
  switch (command.op) {
    case 'drop':
      for (const client of wss.clients) client.terminate();
      for (const socket of held.splice(0)) socket.destroy();
      print({ event: 'dropped' });
      break;
    case 'stall':
      for (const client of wss.clients) client._socket.pause();
      print({ event: 'stalled' });
      break;
    case 'close':
      for (const client of wss.clients) client.close(1000, 'bye');
      print({ event: 'closing' });
      break;
    case 'upgrade':
      upgradeMode = command.mode;
      print({ event: 'upgrade-mode', mode: upgradeMode });
      break;
    case 'key':
      keyReplies.push({ status: command.status, body: command.body, endless: Boolean(command.endless) });
      print({ event: 'key-queued' });
      break;
    case 'send': {
      const device = devices.get(command.device_id);
      if (device) device.socket.send(typeof command.frame === 'string' ? command.frame : JSON.stringify(command.frame));
      print({ event: 'sent', device_id: command.device_id, delivered: Boolean(device) });
      break;
    }
    default:
      break;
  }
}).on('close', () => process.exit(0));
