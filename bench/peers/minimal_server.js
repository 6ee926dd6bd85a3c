// The floor for a start-up: Node starting a minimal HTTP server on loopback and answering
// one keyed command, announced with the same "Interface:" line qir-desktop prints.
const http = require('http');
const crypto = require('crypto');

const key = crypto.randomBytes(32).toString('hex');
const server = http.createServer((req, res) => {
  if (req.headers['x-qir-key'] !== key) {
    res.writeHead(403);
    res.end();
    return;
  }
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('false');
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`Interface: http://127.0.0.1:${server.address().port}/#key=${key}\n`);
});
