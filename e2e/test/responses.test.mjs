// The Responses API and embeddings as the official SDK calls them through quellmir: the
// requests reach the upstream unchanged, the answers come back as the SDK expects, and the
// usage lands in /stats.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import OpenAI from 'openai';

import { FAKE_RESPONSE_USAGE, responseObject, startFakeOpenAi } from '../support/fake-openai.mjs';
import { startProxy, stats } from '../support/proxy.mjs';

const API_KEY = 'sk-e2e-responses';
const MODEL = 'gpt-e2e-responses';

let upstream;
let localModel;
let proxy;
let client;

before(async () => {
  upstream = await startFakeOpenAi({ reply: 'answer through the Responses API', deltas: ['Hel', 'lo', '!'] });
  localModel = await startFakeOpenAi();
  proxy = await startProxy({
    upstreamUrl: `${upstream.url}/v1`,
    llmEndpoint: `${localModel.url}/v1/chat/completions`,
  });
  client = new OpenAI({
    baseURL: `${proxy.url}/v1`,
    apiKey: API_KEY,
    organization: 'org-e2e',
    project: 'proj-e2e',
    maxRetries: 0,
    timeout: 10_000,
  });
});

after(async () => {
  await proxy?.stop();
  await upstream?.close();
  await localModel?.close();
});

// The upstream requests made while `fn` runs, and its result.
async function observe(fn) {
  const before = upstream.requests.length;
  const result = await fn();
  return { result, sent: upstream.requests.slice(before) };
}

test('responses.create: the request goes out unchanged and the answer comes back whole', async () => {
  const remoteBefore = (await stats(proxy)).remote;
  const params = { model: MODEL, input: 'Say hello.', instructions: 'Be terse.', metadata: { case: 'e2e' } };
  const { result, sent } = await observe(() => client.responses.create(params).withResponse());
  const { data, response } = result;

  assert.equal(sent.length, 1);
  assert.equal(sent[0].method, 'POST');
  assert.equal(sent[0].url, '/v1/responses');
  assert.deepEqual(sent[0].json, params);
  assert.equal(sent[0].headers.authorization, `Bearer ${API_KEY}`);
  assert.equal(sent[0].headers['openai-organization'], 'org-e2e');
  assert.equal(sent[0].headers['openai-project'], 'proj-e2e');

  const expected = responseObject(MODEL, 'answer through the Responses API');
  assert.equal(data.id, expected.id);
  assert.deepEqual(data.output, expected.output);
  assert.deepEqual(data.usage, expected.usage);
  assert.equal(data.output_text, 'answer through the Responses API');
  assert.equal(response.headers.get('x-quellmir-request-id'), upstream.requestId);

  const remote = (await stats(proxy)).remote;
  assert.equal(remote.requests, remoteBefore.requests + 1);
  assert.equal(remote.input_tokens, remoteBefore.input_tokens + FAKE_RESPONSE_USAGE.input_tokens);
  assert.equal(remote.output_tokens, remoteBefore.output_tokens + FAKE_RESPONSE_USAGE.output_tokens);
});

test('responses.create with stream: every event arrives in order, usage counted', async () => {
  const remoteBefore = (await stats(proxy)).remote;
  const { result: events, sent } = await observe(async () => {
    const stream = await client.responses.create({ model: MODEL, input: 'Say hello.', stream: true });
    const seen = [];
    for await (const event of stream) seen.push(event);
    return seen;
  });

  assert.equal(sent.length, 1);
  assert.equal(sent[0].json.stream, true);
  assert.deepEqual(
    events.map((e) => e.type),
    ['response.created', 'response.output_text.delta', 'response.output_text.delta', 'response.output_text.delta', 'response.completed'],
  );
  assert.equal(
    events.filter((e) => e.type === 'response.output_text.delta').map((e) => e.delta).join(''),
    'Hello!',
  );
  assert.deepEqual(events.at(-1).response.usage, FAKE_RESPONSE_USAGE);

  const remote = (await stats(proxy)).remote;
  assert.equal(remote.stream_requests, remoteBefore.stream_requests + 1);
  assert.equal(remote.stream_input_tokens, remoteBefore.stream_input_tokens + FAKE_RESPONSE_USAGE.input_tokens);
  assert.equal(remote.stream_output_tokens, remoteBefore.stream_output_tokens + FAKE_RESPONSE_USAGE.output_tokens);
});

test('embeddings.create: vectors come back decoded, prompt tokens counted', async () => {
  const remoteBefore = (await stats(proxy)).remote;
  const input = ['int main() {}', 'fn main() {}'];
  const { result, sent } = await observe(() => client.embeddings.create({ model: 'embed-e2e', input }));

  assert.equal(sent.length, 1);
  assert.equal(sent[0].url, '/v1/embeddings');
  assert.deepEqual(sent[0].json.input, input);
  assert.equal(result.model, 'embed-e2e');
  assert.deepEqual(
    result.data.map((d) => d.embedding),
    [
      [0.5, -0.25, 0],
      [0.5, -0.25, 1],
    ],
  );

  const remote = (await stats(proxy)).remote;
  assert.equal(remote.requests, remoteBefore.requests + 1);
  assert.equal(remote.input_tokens, remoteBefore.input_tokens + 8);
  assert.equal(remote.output_tokens, remoteBefore.output_tokens);
});
