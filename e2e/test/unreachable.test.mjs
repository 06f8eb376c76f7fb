// An upstream that nothing listens on: the SDK sees the proxy's 502 error answer.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import OpenAI from 'openai';

import { startFakeOpenAi, unusedPort } from '../support/fake-openai.mjs';
import { startProxy, stats } from '../support/proxy.mjs';

let localModel;
let deadPort;
let proxy;
let client;

before(async () => {
  // The local model sends every pipeline request to the remote upstream.
  localModel = await startFakeOpenAi({
    reply: JSON.stringify({ intent: 'ARCHITECTURE', confidence: 0.9, reasoning: 'design' }),
  });
  deadPort = await unusedPort();
  proxy = await startProxy({
    upstreamUrl: `http://127.0.0.1:${deadPort}/v1`,
    llmEndpoint: `${localModel.url}/v1/chat/completions`,
  });
  client = new OpenAI({ baseURL: `${proxy.url}/v1`, apiKey: 'sk-e2e', maxRetries: 0, timeout: 10_000 });
});

after(async () => {
  await proxy?.stop();
  await localModel?.close();
});

const request = { model: 'gpt-e2e', messages: [{ role: 'user', content: 'Design a plugin system' }] };

// The proxy's error answer as the SDK hands it over.
async function apiError(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail('the request should have failed');
}

for (const { name, params } of [
  { name: 'non-streamed', params: request },
  { name: 'streamed', params: { ...request, stream: true } },
]) {
  test(`${name}: APIError 502 with UPSTREAM_ERROR`, async () => {
    const err = await apiError(
      (async () => {
        const res = await client.chat.completions.create(params);
        // A stream that started would fail here instead; drain it so the test sees that.
        if (params.stream) for await (const _ of res);
      })(),
    );
    assert.ok(err instanceof OpenAI.APIError, `got ${err}`);
    assert.ok(err instanceof OpenAI.InternalServerError);
    assert.equal(err.status, 502);
    assert.equal(err.code, 'UPSTREAM_ERROR');
    assert.deepEqual(Object.keys(err.error).sort(), ['code', 'message']);
    assert.equal(
      err.error.message,
      `Upstream error: Failed to call upstream: error sending request for url (http://127.0.0.1:${deadPort}/v1/chat/completions)`,
    );
    assert.match(err.headers.get('content-type'), /^application\/json/);
  });
}

test('failed calls move no answer counter', async () => {
  const s = await stats(proxy);
  assert.equal(s.remote.requests, 0);
  assert.equal(s.remote.input_tokens, 0);
  // The stream was counted as started before it failed to connect.
  assert.equal(s.remote.stream_requests, 1);
  assert.equal(s.remote.stream_mid_errors, 0);
});
