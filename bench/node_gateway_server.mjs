// The Node.js side of bench/gateway.sh: a minimal `http` server doing the local MCP gateway's
// work for one `ping` (check the bearer token, parse the JSON-RPC body, answer the same bytes
// with the connection closed), to compare against.
//   TOKEN=<token> node bench/node_gateway_server.mjs   prints "listening on <port>" on stderr
import http from 'node:http';

const expected = `Bearer ${process.env.TOKEN ?? ''}`;
const server = http.createServer((req, res) => {
  res.sendDate = false;
  if (req.headers.authorization !== expected) {
    const body = '{"error":"unauthorized"}';
    res.writeHead(401, { 'Content-Type': 'application/json', 'Content-Length': body.length, Connection: 'close' });
    res.end(body);
    return;
  }
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const message = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    const body = JSON.stringify({ id: message.id, jsonrpc: '2.0', result: {} });
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), Connection: 'close' });
    res.end(body);
  });
});
server.listen(0, '127.0.0.1', () => process.stderr.write(`listening on ${server.address().port}\n`));
