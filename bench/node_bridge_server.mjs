// The Node.js side of bench/bridge.sh: a minimal `http` server doing the bridge's work for
// one call (check the key header, parse the JSON body, answer JSON), to compare against.
//   KEY=<key> node bench/node_bridge_server.mjs   prints "listening <port>"
import http from 'node:http';

const key = process.env.KEY ?? '';
const server = http.createServer((req, res) => {
  if (req.headers['x-qir-key'] !== key) {
    res.writeHead(403, { 'Content-Length': 0 });
    res.end();
    return;
  }
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    let status = 200;
    let answer;
    try {
      const text = Buffer.concat(chunks).toString('utf8');
      JSON.parse(text === '' ? 'null' : text);
      answer = JSON.stringify(false);
    } catch {
      status = 400;
      answer = JSON.stringify("The command's arguments are not valid JSON.");
    }
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(answer) });
    res.end(answer);
  });
});
server.keepAliveTimeout = 60_000;
server.listen(0, '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
