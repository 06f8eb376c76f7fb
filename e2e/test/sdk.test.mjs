// The proxy as users call it: the official OpenAI SDK against the built binary, with a fake
// remote upstream and a fake local model on loopback.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import OpenAI from 'openai';

import { completion, FAKE_USAGE, sseText, startFakeOpenAi } from '../support/fake-openai.mjs';
import { LOCAL_MODEL, startProxy, stats } from '../support/proxy.mjs';

const API_KEY = 'sk-e2e-secret';
const REMOTE_MODEL = 'gpt-e2e';

const verdict = (intent, confidence) =>
  JSON.stringify({ intent, confidence, reasoning: 'fixed verdict of the fake local model' });
// Default routing: ARCHITECTURE always goes remote, SHELL is always answered locally.
const REMOTE_VERDICT = verdict('ARCHITECTURE', 0.95);
const LOCAL_VERDICT = verdict('SHELL', 0.95);

let upstream;
let localModel;
let proxy;
let client;

before(async () => {
  upstream = await startFakeOpenAi({ reply: 'answer from the upstream' });
  localModel = await startFakeOpenAi({ reply: REMOTE_VERDICT });
  proxy = await startProxy({
    upstreamUrl: `${upstream.url}/v1`,
    llmEndpoint: `${localModel.url}/v1/chat/completions`,
  });
  client = new OpenAI({ baseURL: `${proxy.url}/v1`, apiKey: API_KEY, maxRetries: 0, timeout: 10_000 });
});

after(async () => {
  await proxy?.stop();
  await upstream?.close();
  await localModel?.close();
});

// Runs `fn` and returns the requests the two fakes received meanwhile.
async function observe(fn) {
  const up = upstream.requests.length;
  const local = localModel.requests.length;
  const result = await fn();
  return { result, upstream: upstream.requests.slice(up), local: localModel.requests.slice(local) };
}

const userMessages = (text) => [
  { role: 'system', content: 'You are terse.' },
  { role: 'user', content: text },
];

describe('non-streamed completions', () => {
  test('pipeline path: classified by the local model, compressed, forwarded, answer relayed', async () => {
    localModel.reply = REMOTE_VERDICT;
    const lines = Array.from({ length: 25 }, (_, i) => `src/module_${i}.cpp`);
    const messages = [
      { role: 'system', content: 'You are terse.' },
      { role: 'user', content: 'How should the billing service be split into modules?' },
      { role: 'assistant', content: 'Show me the files.' },
      { role: 'user', content: lines.join('\n') },
    ];
    const seen = await observe(() =>
      client.chat.completions.create({ model: REMOTE_MODEL, messages, temperature: 0.2 }).withResponse(),
    );
    const { data, response } = seen.result;

    assert.deepEqual(data, completion(REMOTE_MODEL, 'answer from the upstream'));
    assert.equal(response.headers.get('x-quellmir-request-id'), upstream.requestId);

    // One classification call to the local model, without the client's key.
    assert.equal(seen.local.length, 1);
    assert.equal(seen.local[0].headers.authorization, undefined);
    assert.equal(seen.local[0].json.model, LOCAL_MODEL);
    assert.ok(seen.local[0].json.messages.at(-1).content.endsWith(`User request:\n${lines.join('\n')}`));

    assert.equal(seen.upstream.length, 1);
    const sent = seen.upstream[0];
    assert.equal(sent.method, 'POST');
    assert.equal(sent.url, '/v1/chat/completions');
    assert.equal(sent.headers.authorization, `Bearer ${API_KEY}`);
    assert.match(sent.headers['content-type'], /^application\/json/);
    assert.equal(sent.json.model, REMOTE_MODEL);
    assert.equal(sent.json.temperature, 0.2);
    // Short messages pass unchanged; the 25-entry listing keeps its first and last 10.
    assert.deepEqual(sent.json.messages, [
      ...messages.slice(0, 3),
      {
        role: 'user',
        content: `${lines.slice(0, 10).join('\n')}\n[\u2026 5 lines of the listing cut \u2026]\n${lines.slice(15).join('\n')}`,
      },
    ]);
  });

  test('bypass header: sent straight upstream without asking the local model', async () => {
    const bypassing = new OpenAI({
      baseURL: `${proxy.url}/v1`,
      apiKey: API_KEY,
      maxRetries: 0,
      timeout: 10_000,
      defaultHeaders: { 'x-quellmir-bypass': 'true' },
    });
    const before = await stats(proxy);
    const messages = userMessages('list the files in src');
    const seen = await observe(() =>
      bypassing.chat.completions.create({ model: REMOTE_MODEL, messages, max_tokens: 64 }),
    );

    assert.deepEqual(seen.result, completion(REMOTE_MODEL, 'answer from the upstream'));
    assert.equal(seen.local.length, 0, 'no classification on the bypass path');
    assert.equal(seen.upstream.length, 1);
    const sent = seen.upstream[0];
    assert.equal(sent.url, '/v1/chat/completions');
    assert.equal(sent.headers.authorization, `Bearer ${API_KEY}`);
    assert.equal(sent.json.max_tokens, 64);
    assert.deepEqual(sent.json.messages, messages);

    const now = await stats(proxy);
    assert.equal(now.remote.bypass_requests - before.remote.bypass_requests, 1);
    assert.equal(now.remote.requests, before.remote.requests, 'a bypass is not a pipeline request');
    assert.equal(now.remote.input_tokens - before.remote.input_tokens, FAKE_USAGE.prompt_tokens);
    assert.equal(now.remote.output_tokens - before.remote.output_tokens, FAKE_USAGE.completion_tokens);
    assert.equal(now.requests_processed - before.requests_processed, 1);
  });

  test('shell intent is answered by the local model', async () => {
    localModel.reply = LOCAL_VERDICT;
    const before = await stats(proxy);
    // 28 and 8 bytes of text: the estimate is 28/4 + 8/4 = 9 prompt tokens.
    const messages = [
      { role: 'system', content: 'You are a helpful shell aid.' },
      { role: 'user', content: 'ls -la??' },
    ];
    const seen = await observe(() => client.chat.completions.create({ model: REMOTE_MODEL, messages }));
    localModel.reply = REMOTE_VERDICT;

    assert.equal(seen.local.length, 2, 'classified, then answered by the local model');
    assert.equal(seen.upstream.length, 0, 'nothing forwarded');
    const asked = seen.local[1];
    assert.equal(asked.url, '/v1/chat/completions');
    assert.equal(asked.headers.authorization, undefined, 'the key never goes to the local model');
    assert.deepEqual(asked.json, { model: LOCAL_MODEL, messages });
    assert.deepEqual(seen.result, completion(LOCAL_MODEL, LOCAL_VERDICT));

    const now = await stats(proxy);
    assert.equal(now.local.requests - before.local.requests, 1);
    assert.equal(now.local.input_tokens_estimated - before.local.input_tokens_estimated, 9);
    assert.equal(now.llm.requests - before.llm.requests, 1);
    assert.equal(now.remote.requests, before.remote.requests);
  });

  test('a request naming the local model goes to the local model unclassified', async () => {
    localModel.reply = 'local model speaking';
    const seen = await observe(() =>
      client.chat.completions.create({ model: LOCAL_MODEL, messages: userMessages('hi') }),
    );
    localModel.reply = REMOTE_VERDICT;

    assert.deepEqual(seen.result, completion(LOCAL_MODEL, 'local model speaking'));
    assert.equal(seen.upstream.length, 0);
    assert.equal(seen.local.length, 1);
    assert.equal(seen.local[0].url, '/v1/chat/completions');
    assert.equal(seen.local[0].headers.authorization, undefined, 'the key never goes to the local model');
    assert.deepEqual(seen.local[0].json.messages, userMessages('hi'));
  });
});

describe('streamed completions', () => {
  test('every delta and the usage chunk the client asked for arrive; counters follow', async () => {
    const before = await stats(proxy);
    const seen = await observe(async () => {
      const stream = await client.chat.completions.create({
        model: REMOTE_MODEL,
        messages: userMessages('Stream a greeting'),
        stream: true,
        stream_options: { include_usage: true },
      });
      const chunks = [];
      for await (const chunk of stream) chunks.push(chunk);
      return chunks;
    });
    const chunks = seen.result;

    // The SDK parsed exactly the events the fake sent, in order.
    const expected = sseText(REMOTE_MODEL, upstream.deltas)
      .split('\n\n')
      .filter((e) => e.startsWith('data: {'))
      .map((e) => JSON.parse(e.slice('data: '.length)));
    assert.deepEqual(chunks, expected);
    const deltas = chunks.flatMap((c) => c.choices.map((ch) => ch.delta.content ?? '')).filter((d) => d !== '');
    assert.deepEqual(deltas, upstream.deltas);
    const last = chunks.at(-1);
    assert.deepEqual(last.choices, []);
    assert.deepEqual(last.usage, FAKE_USAGE);

    // Streams skip the pipeline; the proxy asks the upstream for usage.
    assert.equal(seen.local.length, 0);
    assert.equal(seen.upstream.length, 1);
    const sent = seen.upstream[0];
    assert.equal(sent.headers.authorization, `Bearer ${API_KEY}`);
    assert.equal(sent.json.stream, true);
    assert.deepEqual(sent.json.stream_options, { include_usage: true });

    const now = await stats(proxy);
    assert.equal(now.remote.stream_requests - before.remote.stream_requests, 1);
    assert.equal(now.remote.stream_input_tokens - before.remote.stream_input_tokens, FAKE_USAGE.prompt_tokens);
    assert.equal(
      now.remote.stream_output_tokens - before.remote.stream_output_tokens,
      FAKE_USAGE.completion_tokens,
    );
    assert.equal(now.remote.stream_mid_errors, before.remote.stream_mid_errors);
    const model = now.per_model[REMOTE_MODEL];
    const modelBefore = before.per_model[REMOTE_MODEL] ?? { stream_requests: 0, total_tokens: 0 };
    assert.equal(model.stream_requests - modelBefore.stream_requests, 1);
    assert.equal(model.total_tokens - modelBefore.total_tokens, FAKE_USAGE.prompt_tokens + FAKE_USAGE.completion_tokens);
  });

  test('a stream naming the local model is relayed from the local model, without the key', async () => {
    const before = await stats(proxy);
    const seen = await observe(async () => {
      const stream = await client.chat.completions.create({
        model: LOCAL_MODEL,
        messages: userMessages('Stream locally'),
        stream: true,
        stream_options: { include_usage: true },
      });
      let text = '';
      let usage = null;
      for await (const chunk of stream) {
        text += chunk.choices[0]?.delta?.content ?? '';
        usage = chunk.usage ?? usage;
      }
      return { text, usage };
    });

    assert.deepEqual(seen.result, { text: localModel.deltas.join(''), usage: FAKE_USAGE });
    assert.equal(seen.upstream.length, 0);
    assert.equal(seen.local.length, 1);
    assert.equal(seen.local[0].url, '/v1/chat/completions');
    assert.equal(seen.local[0].headers.authorization, undefined);

    const now = await stats(proxy);
    assert.equal(now.llm.stream_requests - before.llm.stream_requests, 1);
    assert.equal(now.llm.stream_input_tokens - before.llm.stream_input_tokens, FAKE_USAGE.prompt_tokens);
    assert.equal(now.llm.stream_output_tokens - before.llm.stream_output_tokens, FAKE_USAGE.completion_tokens);
    assert.equal(now.remote.stream_requests, before.remote.stream_requests);
  });
});

describe('service endpoints', () => {
  test('models.list names the configured local model', async () => {
    const models = [];
    for await (const m of client.models.list()) models.push(m);
    assert.deepEqual(models, [{ created: 1700000000, id: LOCAL_MODEL, object: 'model', owned_by: 'quellmir' }]);
  });
});
