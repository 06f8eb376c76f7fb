// Real client libraries through the proxy, as their users hold conversations: the official
// OpenAI SDK and the AI SDK against the built binary, with a fake remote upstream and a fake
// local model on loopback. Every request must reach the upstream with the members and values
// the client sent, generic values in the client's member order, on each path; a stream only
// gains stream_options.include_usage, and its usage-only chunk reaches the client only when
// the client asked for usage.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import {
  aisdkModel,
  aisdkToolConversation,
  API_KEY,
  MOVIE,
  openaiAllMembers,
  openaiClient,
  openaiDeveloper,
  openaiResponseFormat,
  openaiStreamNoOptions,
  openaiToolConversation,
  WEATHER_ARGS,
  WEATHER_TOOL,
} from '../support/client-scenarios.mjs';
import { FAKE_USAGE, startFakeOpenAi } from '../support/fake-openai.mjs';
import { compactJson } from '../support/json-text.mjs';
import { startProxy, stats } from '../support/proxy.mjs';

const REPLY = 'answer from the upstream';
const DELTAS = ['Hel', 'lo', ', wor', 'ld', '!'];
const REMOTE_VERDICT = JSON.stringify({ intent: 'ARCHITECTURE', confidence: 0.95, reasoning: 'fixed verdict' });
const FIXTURE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../tests/types/fixtures/clients');

// The three ways a request crosses the proxy. A stream is never classified, whatever its
// headers; `classified` says whether the local model is asked first.
const BYPASS = { name: 'bypass', headers: { 'x-quellmir-bypass': 'true' }, stream: false, classified: false };
const PIPELINE = { name: 'pipeline', headers: {}, stream: false, classified: true };
const STREAM = { name: 'stream', headers: {}, stream: true, classified: false };
const STREAM_BYPASS = { name: 'stream with the bypass header', headers: BYPASS.headers, stream: true, classified: false };
const PATHS = [BYPASS, PIPELINE, STREAM];

let upstream;
let localModel;
let proxy;

before(async () => {
  upstream = await startFakeOpenAi({ reply: REPLY, deltas: DELTAS });
  // The pipeline's classification: a remote intent, so the request is forwarded.
  localModel = await startFakeOpenAi({ reply: REMOTE_VERDICT });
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

// Clients for one path that keep every body they send in `sent`.
function clientsFor(route) {
  const sent = [];
  const options = { headers: route.headers, sent };
  return { sent, client: openaiClient(`${proxy.url}/v1`, options), model: aisdkModel(`${proxy.url}/v1`, options) };
}

// Runs `fn` and returns its result with the requests the two fakes received meanwhile.
async function observe(fn) {
  const up = upstream.requests.length;
  const local = localModel.requests.length;
  const result = await fn();
  return { result, upstream: upstream.requests.slice(up), local: localModel.requests.slice(local) };
}

// Values the proxy has no record of, whose member order is the client's data.
function genericValues(body) {
  const out = [];
  (body.tools ?? []).forEach((t, i) => out.push([`tools[${i}]`, t]));
  for (const name of ['response_format', 'metadata', 'prediction', 'tool_choice']) {
    if (body[name] !== undefined) out.push([name, body[name]]);
  }
  return out;
}

// The upstream received `clientBody` semantically whole: the same members and values, plus
// stream_options.include_usage on a stream that did not say whether it wants usage (the
// pipeline path keeps short user messages and their parts as they came); the generic values
// with their members in the client's order.
function assertForwarded(clientBody, received, route) {
  assert.equal(received.url, '/v1/chat/completions');
  assert.equal(received.headers.authorization, `Bearer ${API_KEY}`);
  const sent = JSON.parse(clientBody);
  const want = structuredClone(sent);
  if (want.stream === true && want.stream_options?.include_usage === undefined) {
    want.stream_options = { ...want.stream_options, include_usage: true };
  }
  assert.deepEqual(received.json, want);
  for (const [name, value] of genericValues(sent)) {
    const got = genericValues(received.json).find(([n]) => n === name)?.[1];
    assert.equal(JSON.stringify(got), JSON.stringify(value), `member order of ${name}`);
  }
}

function assertClassified(route, seen, requests) {
  assert.equal(seen.local.length, route.classified ? requests : 0, 'classification calls');
}

for (const route of PATHS) {
  describe(`${route.name} path`, () => {
    test('official SDK tool round trip: the returned assistant turn goes back as is', async () => {
      const { sent, client } = clientsFor(route);
      const seen = await observe(() => openaiToolConversation(client, upstream, { stream: route.stream }));
      const { assistant, answer } = seen.result;

      assert.equal(answer, route.stream ? DELTAS.join('') : REPLY);
      assert.equal(assistant.content, null);
      assert.equal(assistant.tool_calls[0].function.arguments, WEATHER_ARGS);
      assert.equal(seen.upstream.length, 2);
      assert.equal(sent.length, 2);
      seen.upstream.forEach((received, i) => assertForwarded(sent[i], received, route));
      const turn = seen.upstream[1].json.messages[2];
      assert.deepEqual(turn, JSON.parse(JSON.stringify(assistant)));
      assert.ok(Object.hasOwn(turn, 'content') && turn.content === null, 'content stays null');
      assert.equal(JSON.stringify(seen.upstream[1].json.tools), JSON.stringify([WEATHER_TOOL]));
      assertClassified(route, seen, 2);
    });

    test('AI SDK tool loop: two steps, the assistant turn with content null', async () => {
      const { sent, model } = clientsFor(route);
      const seen = await observe(() => aisdkToolConversation(model, upstream, { stream: route.stream }));

      assert.equal(seen.result.text, route.stream ? DELTAS.join('') : REPLY);
      assert.equal(seen.result.steps.length, 2);
      assert.equal(seen.upstream.length, 2);
      assert.equal(sent.length, 2);
      seen.upstream.forEach((received, i) => assertForwarded(sent[i], received, route));
      const turn = seen.upstream[1].json.messages[2];
      assert.equal(turn.role, 'assistant');
      assert.equal(turn.content, null);
      assert.equal(turn.tool_calls[0].function.arguments, WEATHER_ARGS);
      assertClassified(route, seen, 2);
    });

    test('developer role accepted and forwarded', async () => {
      const { sent, client } = clientsFor(route);
      const seen = await observe(() => openaiDeveloper(client, { stream: route.stream }));

      assert.equal(seen.result, route.stream ? DELTAS.join('') : REPLY);
      assert.equal(seen.upstream.length, 1);
      assertForwarded(sent[0], seen.upstream[0], route);
      assert.equal(seen.upstream[0].json.messages[0].role, 'developer');
      assertClassified(route, seen, 1);
    });

    test('response_format json_schema forwarded in order, the answer parsed by the SDK', async () => {
      const { sent, client } = clientsFor(route);
      const text = JSON.stringify(MOVIE);
      upstream.reply = text;
      upstream.deltas = [text.slice(0, 10), text.slice(10, 31), text.slice(31)];
      let seen;
      try {
        seen = await observe(() => openaiResponseFormat(client, { stream: route.stream }));
      } finally {
        upstream.reply = REPLY;
        upstream.deltas = DELTAS;
      }

      assert.deepEqual(seen.result, MOVIE);
      assert.equal(seen.upstream.length, 1);
      assertForwarded(sent[0], seen.upstream[0], route);
      const schema = seen.upstream[0].json.response_format.json_schema.schema;
      assert.deepEqual(Object.keys(schema.properties), ['title', 'year', 'director', 'tags']);
      assert.deepEqual(Object.keys(schema.properties.director.properties), ['name', 'born']);
      assertClassified(route, seen, 1);
    });

    test('every top-level member the official SDK sets is forwarded', async () => {
      const { sent, client } = clientsFor(route);
      const seen = await observe(() => openaiAllMembers(client, { stream: route.stream }));

      assert.equal(seen.upstream.length, 1);
      assertForwarded(sent[0], seen.upstream[0], route);
      if (route.stream) {
        // It set stream_options without include_usage: no usage-only chunk for it.
        assert.ok(seen.result.length > 0);
        assert.ok(seen.result.every((c) => c.choices.length > 0), 'every chunk has choices');
      } else {
        assert.equal(seen.result.choices[0].message.content, REPLY);
      }
      assertClassified(route, seen, 1);
    });
  });
}

describe('streamed chat without stream_options', () => {
  for (const route of [STREAM, STREAM_BYPASS]) {
    test(`${route.name}: every chunk has choices, the usage is still counted`, async () => {
      const { sent, client } = clientsFor(route);
      const before = await stats(proxy);
      const seen = await observe(() => openaiStreamNoOptions(client));
      const chunks = seen.result;

      assert.ok(chunks.length > 0);
      for (const chunk of chunks) assert.ok(chunk.choices.length > 0, `chunk without choices: ${JSON.stringify(chunk)}`);
      assert.equal(chunks.map((c) => c.choices[0].delta.content ?? '').join(''), DELTAS.join(''));
      assert.equal(seen.upstream.length, 1);
      assertForwarded(sent[0], seen.upstream[0], route);
      assert.equal(seen.local.length, 0);

      const now = await stats(proxy);
      assert.equal(now.remote.stream_requests - before.remote.stream_requests, 1);
      assert.equal(now.remote.stream_input_tokens - before.remote.stream_input_tokens, FAKE_USAGE.prompt_tokens);
      assert.equal(
        now.remote.stream_output_tokens - before.remote.stream_output_tokens,
        FAKE_USAGE.completion_tokens,
      );
    });
  }
});

// The recorded bodies (tests/types/fixtures/clients) sent as the clients' own bytes: non-streamed
// ones on the bypass and pipeline paths, streamed ones with and without the bypass header.
describe('recorded client requests replayed', () => {
  const fixtures = fs
    .readdirSync(FIXTURE_DIR)
    .filter((f) => f.endsWith('.json'))
    .sort();
  test('fixtures are present', () => assert.ok(fixtures.length > 0, `no fixtures in ${FIXTURE_DIR}`));
  for (const file of fixtures) {
    const body = compactJson(fs.readFileSync(path.join(FIXTURE_DIR, file), 'utf8'));
    const routes = JSON.parse(body).stream === true ? [STREAM, STREAM_BYPASS] : [BYPASS, PIPELINE];
    for (const route of routes) {
      test(`${file} on the ${route.name} path`, async () => {
        const seen = await observe(async () => {
          const res = await fetch(`${proxy.url}/v1/chat/completions`, {
            method: 'POST',
            headers: { 'content-type': 'application/json', authorization: `Bearer ${API_KEY}`, ...route.headers },
            body,
            signal: AbortSignal.timeout(10_000),
          });
          return { status: res.status, text: await res.text() };
        });

        assert.equal(seen.result.status, 200, seen.result.text);
        assert.equal(seen.upstream.length, 1);
        assertForwarded(body, seen.upstream[0], route);
        assertClassified(route, seen, 1);
      });
    }
  }
});
