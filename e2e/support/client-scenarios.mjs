// Conversations as real client libraries hold them: the official OpenAI SDK and the AI SDK
// with its OpenAI-compatible provider, each run against a base URL (the fake upstream
// directly when recording fixtures, the proxy in the end-to-end tests). Every call is
// bounded in time and never retried.

import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { generateText, Output, stepCountIs, streamText, tool } from 'ai';
import OpenAI from 'openai';
import { zodResponseFormat } from 'openai/helpers/zod';
import { z } from 'zod';

import { callFirstTool } from './fake-openai.mjs';

export const MODEL = 'gpt-e2e';
export const API_KEY = 'sk-e2e-secret';
const CALL_BOUND_MS = 10_000;

// The arguments the fake's tool call carries and the result the clients answer it with.
export const WEATHER_ARGS = '{"city":"Oslo","unit":"celsius","days":2}';
export const WEATHER_RESULT = { city: 'Oslo', forecast: ['rain', 'sun'], unit: 'celsius' };

// A function tool whose parameter properties are not in alphabetical order, at two levels.
export const WEATHER_TOOL = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Weather forecast of a city',
    parameters: {
      type: 'object',
      properties: {
        city: { type: 'string', description: 'City name' },
        unit: { type: 'string', enum: ['celsius', 'fahrenheit'] },
        days: { type: 'integer', minimum: 1, maximum: 7 },
      },
      required: ['city', 'unit', 'days'],
      additionalProperties: false,
    },
    strict: true,
  },
};

// The structured answer asked for with response_format; properties in declaration order,
// which is not alphabetical at either level.
export const Movie = z.object({
  title: z.string(),
  year: z.number().int(),
  director: z.object({ name: z.string(), born: z.number().int() }),
  tags: z.array(z.string()),
});
export const MOVIE = { title: 'Metropolis', year: 1927, director: { name: 'Fritz Lang', born: 1890 }, tags: ['silent'] };

// A fetch that keeps each request body it sends in `sent` (when given), so a test can compare
// what the client sent with what reached the upstream.
function recordingFetch(sent) {
  if (!sent) return undefined;
  return (url, init) => {
    sent.push(typeof init?.body === 'string' ? init.body : null);
    return fetch(url, init);
  };
}

/** An official SDK client; `headers` go with every request, each body sent is pushed on `sent`. */
export function openaiClient(baseURL, { headers = {}, sent } = {}) {
  return new OpenAI({
    baseURL,
    apiKey: API_KEY,
    maxRetries: 0,
    timeout: CALL_BOUND_MS,
    defaultHeaders: headers,
    fetch: recordingFetch(sent),
  });
}

/** An AI SDK chat model through the OpenAI-compatible provider; options as for `openaiClient`. */
export function aisdkModel(baseURL, { headers = {}, sent } = {}) {
  const provider = createOpenAICompatible({
    name: 'e2e',
    baseURL,
    apiKey: API_KEY,
    headers,
    supportsStructuredOutputs: true,
    fetch: recordingFetch(sent),
  });
  return provider.chatModel(MODEL);
}

const aisdkCall = { maxRetries: 0 };

// The AI SDK's call errors name only the status; the answer's body says what was refused.
function withBody(e) {
  return typeof e?.responseBody === 'string' ? new Error(`${e.message}: ${e.responseBody}`, { cause: e }) : e;
}

// streamText reports a failed call to its onError and ends the stream early; `read` waits for
// the results and the first such error is thrown instead of a cut-short answer.
async function streamed(options, read) {
  let failure;
  const result = streamText({ ...options, onError: ({ error }) => (failure ??= error) });
  const value = await read(result).catch((e) => {
    throw withBody(failure ?? e);
  });
  if (failure) throw withBody(failure);
  return value;
}

const bound = () => AbortSignal.timeout(CALL_BOUND_MS);

/**
 * The official SDK's tool conversation, as its documentation shows it: ask, push the returned
 * assistant message back as is, add the tool's result, ask again. Streamed, both steps use the
 * SDK's stream helper and push back its final message. Sets `upstream.answer` to call the tool.
 * Returns { assistant, messages, answer }: the pushed-back turn, the second request's messages
 * and the second answer's text.
 */
export async function openaiToolConversation(client, upstream, { stream = false } = {}) {
  upstream.answer = callFirstTool(WEATHER_ARGS);
  const messages = [
    { role: 'system', content: 'You are a weather assistant.' },
    { role: 'user', content: 'Will it rain in Oslo over the next two days?' },
  ];
  const params = { model: MODEL, messages, tools: [WEATHER_TOOL] };
  const ask = async () =>
    stream
      ? client.chat.completions.stream(params).finalMessage()
      : (await client.chat.completions.create(params)).choices[0].message;
  try {
    const assistant = await ask();
    messages.push(assistant);
    for (const call of assistant.tool_calls ?? []) {
      messages.push({ role: 'tool', tool_call_id: call.id, content: JSON.stringify(WEATHER_RESULT) });
    }
    const answer = (await ask()).content;
    return { assistant, messages, answer };
  } finally {
    upstream.answer = null;
  }
}

/** The AI SDK's two-step tool loop (generateText or streamText with stopWhen). Returns its text and steps. */
export async function aisdkToolConversation(model, upstream, { stream = false } = {}) {
  upstream.answer = callFirstTool(WEATHER_ARGS);
  const options = {
    model,
    ...aisdkCall,
    abortSignal: bound(),
    system: 'You are a weather assistant.',
    prompt: 'Will it rain in Oslo over the next two days?',
    tools: {
      get_weather: tool({
        description: 'Weather forecast of a city',
        inputSchema: z.object({
          city: z.string().describe('City name'),
          unit: z.enum(['celsius', 'fahrenheit']),
          days: z.number().int().min(1).max(7),
        }),
        execute: async () => WEATHER_RESULT,
      }),
    },
    stopWhen: stepCountIs(2),
  };
  try {
    if (stream) {
      return await streamed(options, async (result) => ({ text: await result.text, steps: await result.steps }));
    }
    const result = await generateText(options).catch((e) => {
      throw withBody(e);
    });
    return { text: result.text, steps: result.steps };
  } finally {
    upstream.answer = null;
  }
}

/** A `developer` prompt through the official SDK; returns the answer's text. */
export async function openaiDeveloper(client, { stream = false } = {}) {
  const params = {
    model: MODEL,
    messages: [
      { role: 'developer', content: 'Answer in one sentence, without markdown.' },
      { role: 'user', content: 'What does a linker do?' },
    ],
  };
  if (stream) return (await client.chat.completions.stream(params).finalMessage()).content;
  return (await client.chat.completions.create(params)).choices[0].message.content;
}

/**
 * Structured output through the official SDK: response_format json_schema (strict) made from
 * the zod schema `Movie`, parsed by the SDK. Streamed, the SDK's stream helper parses the final
 * message. The upstream must answer with the JSON text of a movie. Returns the parsed value.
 */
export async function openaiResponseFormat(client, { stream = false } = {}) {
  const params = {
    model: MODEL,
    messages: [{ role: 'user', content: 'Describe the film Metropolis as JSON.' }],
    response_format: zodResponseFormat(Movie, 'movie'),
  };
  if (stream) return (await client.chat.completions.stream(params).finalMessage()).parsed;
  return (await client.chat.completions.parse(params)).choices[0].message.parsed;
}

/** Structured output through the AI SDK (Output.object); returns the parsed value. */
export async function aisdkResponseFormat(model) {
  const result = await generateText({
    model,
    ...aisdkCall,
    abortSignal: bound(),
    prompt: 'Describe the film Metropolis as JSON.',
    output: Output.object({ schema: Movie, name: 'movie' }),
  }).catch((e) => {
    throw withBody(e);
  });
  return result.output;
}

/** A plain streamed chat without stream_options through the official SDK; returns the chunks. */
export async function openaiStreamNoOptions(client) {
  const stream = await client.chat.completions.create({
    model: MODEL,
    messages: [{ role: 'user', content: 'Stream a greeting' }],
    stream: true,
  });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}

/** The same through the AI SDK's streamText; returns the text. */
export async function aisdkStreamNoOptions(model) {
  return streamed({ model, ...aisdkCall, abortSignal: bound(), prompt: 'Stream a greeting' }, (result) => result.text);
}

// Tiny stand-ins for an audio clip and a PDF: content parts carry them as base64 text.
const WAV_B64 = Buffer.from('RIFF....WAVEfmt ').toString('base64');
const PDF_B64 = Buffer.from('%PDF-1.4\n%%EOF\n').toString('base64');

/**
 * The official SDK's request parameters with every top-level member the chat API takes set,
 * stop as one text, a strict function tool without description, a custom tool, an
 * allowed_tools tool choice and input_audio and file content parts. Streamed, it also sets
 * stream_options.include_obfuscation (and not include_usage).
 */
export function allMembersParams({ stream = false } = {}) {
  return {
    model: MODEL,
    messages: [
      { role: 'system', content: 'Be brief.' },
      {
        role: 'user',
        content: [
          { type: 'text', text: 'Transcribe the clip and summarise the document.' },
          { type: 'input_audio', input_audio: { data: WAV_B64, format: 'wav' } },
          { type: 'file', file: { filename: 'notes.pdf', file_data: `data:application/pdf;base64,${PDF_B64}` } },
        ],
      },
    ],
    max_completion_tokens: 256,
    n: 2,
    seed: 7,
    user: 'user-1234',
    logprobs: true,
    top_logprobs: 2,
    frequency_penalty: 0.5,
    presence_penalty: -0.25,
    logit_bias: { 50256: -100, 1734: 5 },
    metadata: { team: 'compilers', ticket: 'Q-16' },
    store: false,
    reasoning_effort: 'low',
    service_tier: 'default',
    prompt_cache_key: 'session-abc',
    safety_identifier: 'sid-5678',
    modalities: ['text'],
    prediction: { type: 'content', content: 'The clip says' },
    verbosity: 'low',
    parallel_tool_calls: false,
    stop: 'END',
    tools: [
      {
        type: 'function',
        function: {
          name: 'lookup',
          parameters: { type: 'object', properties: { term: { type: 'string' } }, required: ['term'], additionalProperties: false },
          strict: true,
        },
      },
      { type: 'custom', custom: { name: 'run_sql', description: 'Runs one SQL query', format: { type: 'text' } } },
    ],
    tool_choice: {
      type: 'allowed_tools',
      allowed_tools: { mode: 'auto', tools: [{ type: 'function', function: { name: 'lookup' } }] },
    },
    ...(stream ? { stream: true, stream_options: { include_obfuscation: false } } : {}),
  };
}

/** Sends `allMembersParams` through the official SDK; returns the answer (chunks when streamed). */
export async function openaiAllMembers(client, { stream = false } = {}) {
  const done = await client.chat.completions.create(allMembersParams({ stream }));
  if (!stream) return done;
  const chunks = [];
  for await (const chunk of done) chunks.push(chunk);
  return chunks;
}
