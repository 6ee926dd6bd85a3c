// The Anthropic messages stream as the loopback model stand-in writes it.

export function event(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}

export function start(id = 'msg_1') {
  return event('message_start', {
    type: 'message_start',
    message: { id, type: 'message', role: 'assistant', model: 'claude-sonnet-5-5', content: [], stop_reason: null, usage: { input_tokens: 12, output_tokens: 1 } },
  });
}

export function textBlock(index, pieces) {
  return [
    event('content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }),
    ...pieces.map((text) => event('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text } })),
    event('content_block_stop', { type: 'content_block_stop', index }),
  ];
}

export function end(reason) {
  return [event('message_delta', { type: 'message_delta', delta: { stop_reason: reason }, usage: { output_tokens: 8 } }), event('message_stop', { type: 'message_stop' })];
}

/** A whole answer in text deltas. */
export function textStream(pieces) {
  return [start(), ...textBlock(0, pieces), ...end('end_turn')];
}

/** Some text, then one tool call whose input arrives in pieces. */
export function toolStream(text, id, name, input) {
  const json = JSON.stringify(input);
  const cut = Math.floor(json.length / 2);
  return [
    start(),
    ...textBlock(0, [text]),
    event('content_block_start', { type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id, name, input: {} } }),
    event('content_block_delta', { type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: json.slice(0, cut) } }),
    event('content_block_delta', { type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: json.slice(cut) } }),
    event('content_block_stop', { type: 'content_block_stop', index: 1 }),
    ...end('tool_use'),
  ];
}

/** The start of an answer that stays open: text arrives, the end never does (until released). */
export function openStream(pieces) {
  return [
    start(),
    event('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }),
    ...pieces.map((text) => event('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } })),
  ];
}
