// curl speaking HTTP/2 with prior knowledge to the proxy: the answers arrive byte for byte.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, test } from 'node:test';

import { completion, sseText, startFakeOpenAi } from '../support/fake-openai.mjs';
import { startProxy } from '../support/proxy.mjs';

let upstream;
let localModel;
let proxy;

before(async () => {
  upstream = await startFakeOpenAi({ reply: 'over h2c', deltas: ['a', 'β', 'c\nd'] });
  localModel = await startFakeOpenAi({
    reply: JSON.stringify({ intent: 'ARCHITECTURE', confidence: 0.9, reasoning: 'design' }),
  });
  proxy = await startProxy({
    upstreamUrl: `${upstream.url}/v1`,
    llmEndpoint: `${localModel.url}/v1/chat/completions`,
  });
});

after(async () => {
  await proxy?.stop();
  await upstream?.close();
  await localModel?.close();
});

// Runs curl asynchronously (the fakes live on this process's event loop) with a time bound;
// returns { status, version, headers, body }.
function curlH2c(path, body) {
  const args = [
    '--http2-prior-knowledge',
    '--silent',
    '--show-error',
    '--noproxy', '*',
    '--max-time', '10',
    '--include',
    '--header', 'content-type: application/json',
    '--header', 'authorization: Bearer sk-curl',
    '--data-binary', JSON.stringify(body),
    `${proxy.url}${path}`,
  ];
  return new Promise((resolve, reject) => {
    execFile('curl', args, { timeout: 15_000, encoding: 'utf8' }, (error, stdout, stderr) => {
      if (error) {
        reject(new Error(`curl failed: ${error.message}\n${stderr}`));
        return;
      }
      const split = stdout.indexOf('\r\n\r\n');
      const [statusLine, ...headerLines] = stdout.slice(0, split).split('\r\n');
      const [version, status] = statusLine.split(' ');
      const headers = Object.fromEntries(
        headerLines.map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]),
      );
      resolve({ version, status: Number(status), headers, body: stdout.slice(split + 4) });
    });
  });
}

const messages = [{ role: 'user', content: 'Plan the storage layer' }];

test('non-streamed over h2c', async () => {
  const res = await curlH2c('/v1/chat/completions', { model: 'gpt-h2', messages });
  assert.equal(res.version, 'HTTP/2');
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'application/json');
  assert.equal(res.headers['x-quellmir-request-id'], upstream.requestId);
  assert.equal(res.body, JSON.stringify(completion('gpt-h2', 'over h2c')));
  assert.equal(upstream.requests.at(-1).headers.authorization, 'Bearer sk-curl');
});

test('streamed over h2c', async () => {
  const res = await curlH2c('/v1/chat/completions', {
    model: 'gpt-h2',
    messages,
    stream: true,
    stream_options: { include_usage: true },
  });
  assert.equal(res.version, 'HTTP/2');
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'text/event-stream');
  assert.equal(res.headers['cache-control'], 'no-cache');
  assert.equal(res.body, sseText('gpt-h2', upstream.deltas));
});
