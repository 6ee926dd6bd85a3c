// The peer of bench/chat_stream_latency.cpp: a minimal Node.js relay doing a hosted chat
// turn's streaming work. GET /events keeps server-sent-event readers; POST /chat sends one
// request to the model API at MODEL_URL, reads its event stream, writes each text delta to
// every reader as a "chat-stream" record, then "chat-stream-done", and answers the text.
//   MODEL_URL=http://127.0.0.1:<port>/v1/messages node bench/peers/chat_relay.mjs
// says "listening on <port>" on standard error once it listens.
import http from 'node:http';

const model = new URL(process.env.MODEL_URL);
const readers = new Set();
const send = (name, payload) => {
  const record = `event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`;
  for (const reader of readers) reader.write(record);
};

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(': connected\n\n');
    readers.add(res);
    req.on('close', () => readers.delete(res));
    return;
  }
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    const { conversationId } = JSON.parse(body);
    const upstream = http.request(model, { method: 'POST', headers: { 'Content-Type': 'application/json' } }, (reply) => {
      let pending = '';
      let text = '';
      reply.setEncoding('utf8');
      reply.on('data', (chunk) => {
        pending += chunk;
        for (let end; (end = pending.indexOf('\n\n')) >= 0; pending = pending.slice(end + 2)) {
          const data = pending.slice(0, end).split('\n').find((line) => line.startsWith('data: '));
          const event = data ? JSON.parse(data.slice(6)) : {};
          if (event.type !== 'content_block_delta' || event.delta.type !== 'text_delta') continue;
          text += event.delta.text;
          send('chat-stream', { conversation_id: conversationId, content: event.delta.text, done: false });
        }
      });
      reply.on('end', () => {
        send('chat-stream-done', { conversation_id: conversationId, full_content: text });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(text));
      });
    });
    upstream.end(JSON.stringify({ model: 'claude-sonnet-5-5', stream: true, max_tokens: 64000, messages: [{ role: 'user', content: 'Stream' }] }));
  });
});
server.listen(0, '127.0.0.1', () => console.error(`listening on ${server.address().port}`));
