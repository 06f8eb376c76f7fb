// Records the request bodies that real client libraries send, as test fixtures for the
// request reader and writer: the official OpenAI SDK and the AI SDK (OpenAI-compatible
// provider), at the versions pinned in e2e/package-lock.json, talk straight to the fake
// upstream on loopback (no proxy in between), and each body the fake received is saved.
//
// Re-record (after changing a scenario or the pinned versions):
//   cd e2e && npm ci && node record/record-fixtures.mjs
// It writes tests/types/fixtures/clients/*.json, one request body per file, re-indented for
// reading: members in the order received, numbers and strings as the client's text. It checks
// that each file with its layout removed is again the body received, byte for byte.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeOpenAi } from '../support/fake-openai.mjs';
import { compactJson, indentJson } from '../support/json-text.mjs';
import {
  aisdkModel,
  aisdkResponseFormat,
  aisdkStreamNoOptions,
  aisdkToolConversation,
  MOVIE,
  openaiAllMembers,
  openaiClient,
  openaiDeveloper,
  openaiResponseFormat,
  openaiStreamNoOptions,
  openaiToolConversation,
} from '../support/client-scenarios.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const OUT_DIR = path.resolve(here, '../../tests/types/fixtures/clients');

function version(pkg) {
  const file = path.resolve(here, '../node_modules', pkg, 'package.json');
  return JSON.parse(fs.readFileSync(file, 'utf8')).version;
}

const upstream = await startFakeOpenAi({ reply: 'answer from the upstream' });
const base = `${upstream.url}/v1`;
const client = openaiClient(base);
const model = aisdkModel(base);

// Each recording runs one scenario and keeps the body of the last request it made (for the
// tool conversations: the second step, which carries the assistant turn and the tool result).
const recordings = [
  ['openai-tools-step2', () => openaiToolConversation(client, upstream)],
  ['openai-tools-step2-stream', () => openaiToolConversation(client, upstream, { stream: true })],
  ['openai-developer', () => openaiDeveloper(client)],
  ['openai-response-format', () => openaiResponseFormat(client)],
  ['openai-all-members', () => openaiAllMembers(client)],
  ['openai-all-members-stream', () => openaiAllMembers(client, { stream: true })],
  ['openai-stream-no-options', () => openaiStreamNoOptions(client)],
  ['aisdk-tools-step2', () => aisdkToolConversation(model, upstream)],
  ['aisdk-tools-step2-stream', () => aisdkToolConversation(model, upstream, { stream: true })],
  ['aisdk-response-format', () => aisdkResponseFormat(model)],
  ['aisdk-stream-no-options', () => aisdkStreamNoOptions(model)],
];

let failed = false;
try {
  fs.mkdirSync(OUT_DIR, { recursive: true });
  for (const [name, run] of recordings) {
    upstream.reply = name.includes('response-format') ? JSON.stringify(MOVIE) : 'answer from the upstream';
    const before = upstream.requests.length;
    await run();
    const made = upstream.requests.slice(before);
    if (made.length === 0) throw new Error(`${name}: the client sent nothing`);
    const body = made.at(-1).body;
    const text = indentJson(body);
    if (compactJson(text) !== body) throw new Error(`${name}: re-indenting changed the body`);
    fs.writeFileSync(path.join(OUT_DIR, `${name}.json`), text);
    console.log(`${name}.json: ${made.length} request(s), ${body.length} bytes`);
  }
  console.log(`openai ${version('openai')}, ai ${version('ai')}, @ai-sdk/openai-compatible ${version('@ai-sdk/openai-compatible')}, node ${process.version}`);
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await upstream.close();
}
process.exitCode = failed ? 1 : 0;
