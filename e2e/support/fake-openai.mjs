// A small OpenAI-compatible chat-completions server on loopback, port 0. It records every
// request it receives and answers from a scripted behaviour that the test can change.

import http from 'node:http';

export const FAKE_USAGE = Object.freeze({ prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 });

/** The chat.completion object the fake answers non-streamed requests with. */
export function completion(model, content, usage = FAKE_USAGE) {
  return {
    id: 'chatcmpl-fake-1',
    object: 'chat.completion',
    created: 1700000001,
    model,
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage,
  };
}

/** The server-sent-event text of a streamed answer: one event per delta, a usage event, [DONE]. */
export function sseText(model, deltas, usage = FAKE_USAGE) {
  const base = { id: 'chatcmpl-fake-2', object: 'chat.completion.chunk', created: 1700000002, model };
  const events = [];
  events.push({ ...base, choices: [{ index: 0, delta: { role: 'assistant', content: '' }, finish_reason: null }] });
  for (const d of deltas) {
    events.push({ ...base, choices: [{ index: 0, delta: { content: d }, finish_reason: null }] });
  }
  events.push({ ...base, choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] });
  events.push({ ...base, choices: [], usage });
  return events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + 'data: [DONE]\n\n';
}

export const FAKE_RESPONSE_USAGE = Object.freeze({
  input_tokens: 13,
  input_tokens_details: { cached_tokens: 0 },
  output_tokens: 5,
  output_tokens_details: { reasoning_tokens: 0 },
  total_tokens: 18,
});

/** The Responses-API response object the fake answers with. */
export function responseObject(model, text, status = 'completed', usage = FAKE_RESPONSE_USAGE) {
  return {
    id: 'resp_fake_1',
    object: 'response',
    created_at: 1700000003,
    status,
    model,
    output:
      status === 'completed'
        ? [
            {
              type: 'message',
              id: 'msg_fake_1',
              status: 'completed',
              role: 'assistant',
              content: [{ type: 'output_text', annotations: [], text }],
            },
          ]
        : [],
    usage: status === 'completed' ? usage : null,
  };
}

/** The event-stream text of a streamed Responses answer: created, deltas, completed. */
export function responseSseText(model, deltas) {
  const events = [];
  let seq = 0;
  events.push({ type: 'response.created', sequence_number: seq++, response: responseObject(model, '', 'in_progress') });
  for (const d of deltas) {
    events.push({
      type: 'response.output_text.delta',
      sequence_number: seq++,
      item_id: 'msg_fake_1',
      output_index: 0,
      content_index: 0,
      delta: d,
    });
  }
  events.push({ type: 'response.completed', sequence_number: seq++, response: responseObject(model, deltas.join('')) });
  return events.map((e) => `event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`).join('');
}

/** A short embedding per input, as numbers or as base64 of little-endian float32. */
export function embeddingsObject(model, inputs, format) {
  const data = inputs.map((_, index) => {
    const vector = [0.5, -0.25, index];
    const embedding = format === 'base64' ? Buffer.from(new Float32Array(vector).buffer).toString('base64') : vector;
    return { object: 'embedding', index, embedding };
  });
  return { object: 'list', data, model, usage: { prompt_tokens: 4 * inputs.length, total_tokens: 4 * inputs.length } };
}

/**
 * A chat.completion whose assistant turn asks for `toolCalls` ([{ id, name, arguments }]),
 * shaped as the remote API sends it: `content` null, `refusal` null, empty `annotations`.
 */
export function toolCallCompletion(model, toolCalls, usage = FAKE_USAGE) {
  return {
    id: 'chatcmpl-fake-3',
    object: 'chat.completion',
    created: 1700000003,
    model,
    choices: [
      {
        index: 0,
        message: {
          role: 'assistant',
          content: null,
          tool_calls: toolCalls.map((c) => ({
            id: c.id,
            type: 'function',
            function: { name: c.name, arguments: c.arguments },
          })),
          refusal: null,
          annotations: [],
        },
        finish_reason: 'tool_calls',
      },
    ],
    usage,
  };
}

/**
 * The server-sent-event text of a streamed tool-call answer: per call one event with its id
 * and name and then its arguments in two pieces, a tool_calls finish, a usage event, [DONE].
 */
export function toolCallSseText(model, toolCalls, usage = FAKE_USAGE) {
  const base = { id: 'chatcmpl-fake-4', object: 'chat.completion.chunk', created: 1700000004, model };
  const events = [];
  events.push({ ...base, choices: [{ index: 0, delta: { role: 'assistant', content: null }, finish_reason: null }] });
  toolCalls.forEach((c, index) => {
    const half = Math.floor(c.arguments.length / 2);
    const delta = (call) => ({ ...base, choices: [{ index: 0, delta: { tool_calls: [call] }, finish_reason: null }] });
    events.push(delta({ index, id: c.id, type: 'function', function: { name: c.name, arguments: '' } }));
    events.push(delta({ index, function: { arguments: c.arguments.slice(0, half) } }));
    events.push(delta({ index, function: { arguments: c.arguments.slice(half) } }));
  });
  events.push({ ...base, choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] });
  events.push({ ...base, choices: [], usage });
  return events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + 'data: [DONE]\n\n';
}

/**
 * An `answer` for a tool conversation: while the request offers tools and its last message is
 * not a tool result, the reply calls the first offered function tool with `args` (a JSON
 * text); after a tool result the default answer follows.
 */
export function callFirstTool(args, id = 'call_fake_1') {
  return (json) => {
    const tool = json?.tools?.find((t) => t.type === 'function');
    if (!tool || json.messages?.at(-1)?.role === 'tool') return undefined;
    const calls = [{ id, name: tool.function.name, arguments: args }];
    return json.stream === true
      ? { sse: toolCallSseText(json.model, calls) }
      : { json: toolCallCompletion(json.model, calls) };
  };
}

/**
 * Starts the fake. By default it answers a completion with `reply` as content, or a stream of
 * `deltas` when the request asks for one. When the mutable field `answer` is set,
 * `answer(json)` with the parsed request body may return { json } (an object answered as a
 * completion) or { sse } (an event-stream text) instead; undefined keeps the default.
 * Returns { url, port, requests, reply, deltas, answer, requestId, close() }; the mutable
 * fields change what the next answers carry.
 */
export async function startFakeOpenAi({ reply = 'pong', deltas = ['Hel', 'lo', ', wor', 'ld', '!'] } = {}) {
  const fake = {
    requests: [],
    reply,
    deltas,
    answer: null,
    requestId: 'req-fake-42',
  };
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const body = Buffer.concat(parts).toString('utf8');
      let json = null;
      try {
        json = JSON.parse(body);
      } catch {
        // recorded as text only
      }
      fake.requests.push({ method: req.method, url: req.url, headers: req.headers, body, json });
      const model = json?.model ?? 'unknown';
      const path = req.url.split('?')[0];
      if (path === '/v1/responses' || path === '/v1/embeddings') {
        if (path === '/v1/responses' && json?.stream === true) {
          res.writeHead(200, { 'content-type': 'text/event-stream', 'x-request-id': fake.requestId });
          for (const event of responseSseText(model, fake.deltas).split(/(?<=\n\n)/)) res.write(event);
          res.end();
          return;
        }
        const input = Array.isArray(json?.input) ? json.input : [json?.input];
        const answer =
          path === '/v1/responses'
            ? responseObject(model, fake.reply)
            : embeddingsObject(model, input, json?.encoding_format);
        const out = JSON.stringify(answer);
        res.writeHead(200, {
          'content-type': 'application/json',
          'content-length': Buffer.byteLength(out),
          'x-request-id': fake.requestId,
        });
        res.end(out);
        return;
      }
      const scripted = fake.answer?.(json);
      if (scripted?.sse !== undefined) {
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        for (const event of scripted.sse.split(/(?<=\n\n)/)) res.write(event);
        res.end();
        return;
      }
      if (json?.stream === true && scripted === undefined) {
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        // One write per event, so the relay sees the answer in several pieces.
        const text = sseText(model, fake.deltas);
        for (const event of text.split(/(?<=\n\n)/)) res.write(event);
        res.end();
        return;
      }
      const out = JSON.stringify(scripted?.json ?? completion(model, fake.reply));
      res.writeHead(200, {
        'content-type': 'application/json',
        'content-length': Buffer.byteLength(out),
        'x-request-id': fake.requestId,
      });
      res.end(out);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  fake.port = port;
  fake.url = `http://127.0.0.1:${port}`;
  fake.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    });
  return fake;
}

/** A loopback port that nothing listens on (free a moment ago). */
export async function unusedPort() {
  const server = http.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(() => resolve()));
  return port;
}
