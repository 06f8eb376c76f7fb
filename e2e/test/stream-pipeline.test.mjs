// Streamed requests through the pipeline (routing.process-streams: true), as a code
// assistant sends them with the official SDK: a remote intent streams the upstream's answer
// to the compressed conversation, a local-only intent streams the local model's answer.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import OpenAI from 'openai';

import { startFakeOpenAi } from '../support/fake-openai.mjs';
import { LOCAL_MODEL, startProxy, stats } from '../support/proxy.mjs';

const API_KEY = 'sk-e2e-stream-pipeline';
const REMOTE_MODEL = 'gpt-e2e';
const verdict = (intent) => JSON.stringify({ intent, confidence: 0.95, reasoning: 'fixed verdict' });
const UPSTREAM_DELTAS = ['from ', 'the ', 'upstream'];
const LOCAL_DELTAS = ['from ', 'the ', 'local ', 'model'];

let upstream;
let localModel;
let proxy;
let client;

before(async () => {
  upstream = await startFakeOpenAi({ deltas: UPSTREAM_DELTAS });
  localModel = await startFakeOpenAi({ reply: verdict('ARCHITECTURE'), deltas: LOCAL_DELTAS });
  proxy = await startProxy({
    upstreamUrl: `${upstream.url}/v1`,
    llmEndpoint: `${localModel.url}/v1/chat/completions`,
    processStreams: true,
  });
  client = new OpenAI({ baseURL: `${proxy.url}/v1`, apiKey: API_KEY, maxRetries: 0, timeout: 10_000 });
});

after(async () => {
  await proxy?.stop();
  await upstream?.close();
  await localModel?.close();
});

async function streamed(messages) {
  const up = upstream.requests.length;
  const local = localModel.requests.length;
  const stream = await client.chat.completions.create({ model: REMOTE_MODEL, messages, stream: true });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return { chunks, upstream: upstream.requests.slice(up), local: localModel.requests.slice(local) };
}

function text(chunks) {
  // The usage event the client did not ask for is withheld: every chunk has a choice.
  for (const c of chunks) assert.ok(c.choices.length > 0, JSON.stringify(c));
  return chunks.map((c) => c.choices[0].delta.content ?? '').join('');
}

test('a remote intent streams the upstream answer to the compressed conversation', async () => {
  localModel.reply = verdict('ARCHITECTURE');
  const lines = Array.from({ length: 60 }, (_, i) => `[INFO] design line ${i + 1}`).join('\n');
  const before = await stats(proxy);
  const seen = await streamed([{ role: 'user', content: lines }]);

  assert.equal(text(seen.chunks), UPSTREAM_DELTAS.join(''));
  assert.equal(seen.local.length, 1, 'classified by the local model');
  assert.notEqual(seen.local[0].json.stream, true);
  assert.equal(seen.upstream.length, 1);
  const sent = seen.upstream[0];
  assert.equal(sent.headers.authorization, `Bearer ${API_KEY}`);
  assert.equal(sent.json.stream, true);
  assert.ok(sent.json.messages[0].content.includes('\n[\u2026 10 lines of the log cut \u2026]\n'));
  const now = await stats(proxy);
  assert.equal(now.remote.stream_requests - before.remote.stream_requests, 1);
});

test('a local-only intent streams the local model answer', async () => {
  localModel.reply = verdict('SHELL');
  const before = await stats(proxy);
  const messages = [{ role: 'user', content: 'ls -la src' }];
  const seen = await streamed(messages);
  localModel.reply = verdict('ARCHITECTURE');

  assert.equal(text(seen.chunks), LOCAL_DELTAS.join(''));
  assert.equal(seen.upstream.length, 0, 'nothing forwarded');
  assert.equal(seen.local.length, 2, 'classified, then streamed by the local model');
  const asked = seen.local[1];
  assert.equal(asked.headers.authorization, undefined, 'the key never goes to the local model');
  assert.equal(asked.json.model, LOCAL_MODEL);
  assert.equal(asked.json.stream, true);
  assert.deepEqual(asked.json.messages, messages);
  const now = await stats(proxy);
  assert.equal(now.local.requests - before.local.requests, 1);
  assert.equal(now.llm.stream_requests - before.llm.stream_requests, 1);
});
