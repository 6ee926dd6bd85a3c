// A loopback stand-in for the account service's relay: it accepts WebSocket clients on
// 127.0.0.1 and prints, one JSON line each, that it listens, every text message it
// receives (with the number of the connection it came on), and every closed connection.
// A line "drop" on its standard input cuts every client connection without a close frame,
// so a writer on the other end meets a dead socket.
'use strict';

const readline = require('readline');
const { WebSocketServer } = require('ws');

const print = (record) => process.stdout.write(JSON.stringify(record) + '\n');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 1 << 22 });
let connections = 0;

server.on('listening', () => print({ event: 'listening', port: server.address().port }));
server.on('connection', (socket, request) => {
  const conn = ++connections;
  print({ event: 'open', conn, path: request.url });
  socket.on('message', (data, isBinary) => {
    print({ event: isBinary ? 'binary' : 'message', conn, text: data.toString('utf8') });
  });
  socket.on('close', () => print({ event: 'close', conn }));
  socket.on('error', () => {});
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === 'drop') {
    for (const client of server.clients) client.terminate();
    print({ event: 'dropped' });
  }
}).on('close', () => process.exit(0));
