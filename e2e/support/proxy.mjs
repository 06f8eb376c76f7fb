// Runs the built quellmir binary as a child process on a temporary configuration and
// waits, within a bound, until it answers /health.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { unusedPort } from './fake-openai.mjs';

export const LOCAL_MODEL = 'e2e-local-model';
const START_BOUND_MS = 15_000;
const STOP_BOUND_MS = 5_000;

export function binaryPath() {
  const bin = process.env.QUELLMIR_BIN;
  if (!bin) throw new Error('QUELLMIR_BIN must name the built quellmir binary');
  if (!fs.existsSync(bin)) throw new Error(`QUELLMIR_BIN does not exist: ${bin}`);
  // The child runs in its own directory.
  return path.resolve(bin);
}

function configText({ port, upstreamUrl, llmEndpoint, processStreams = false }) {
  return [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "${upstreamUrl}"`,
    '  upstream-timeout-secs: 10',
    'llm:',
    `  endpoint: "${llmEndpoint}"`,
    `  model: "${LOCAL_MODEL}"`,
    '  timeout-secs: 5',
    'routing:',
    `  process-streams: ${processStreams}`,
    // The tests count the classification calls their own requests make; kept verdicts
    // would answer a text another test (or the step before) already asked about.
    '  verdict-cache-entries: 0',
    'logging:',
    '  level: "info"',
    '',
  ].join('\n');
}

async function waitHealthy(proc, baseUrl, deadline) {
  while (Date.now() < deadline) {
    if (proc.exitCode !== null || proc.signalCode !== null) return false;
    try {
      const res = await fetch(`${baseUrl}/health`, { signal: AbortSignal.timeout(1000) });
      if (res.status === 200) return true;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return false;
}

function exited(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => proc.once('exit', () => resolve()));
}

function boundedWait(promise, ms) {
  let timer;
  return Promise.race([
    promise.then(() => true),
    new Promise((resolve) => {
      timer = setTimeout(() => resolve(false), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

/**
 * Starts the proxy; returns { port, url, output(), stop() }. The port is picked by binding
 * port 0 and closing it, so another process may take it first: a start that ends with the
 * binary's I/O error is tried again on a new port, a few times.
 */
export async function startProxy({ upstreamUrl, llmEndpoint, processStreams = false }) {
  const bin = binaryPath();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quellmir-e2e-'));
  fs.mkdirSync(path.join(dir, 'home'));
  let lastOutput = '';
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await unusedPort();
    fs.writeFileSync(path.join(dir, 'quellmir.yaml'), configText({ port, upstreamUrl, llmEndpoint, processStreams }));
    // A clean environment: no proxy variables reach libcurl, no colour codes in the log;
    // only the sanitizer settings of a sanitizer run pass through.
    const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: path.join(dir, 'home'), NO_COLOR: '1' };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
    const proc = spawn(bin, ['-c', 'quellmir.yaml'], {
      cwd: dir,
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    // Should the test process end without its after hooks, the child still goes.
    const reap = () => {
      if (proc.exitCode === null && proc.signalCode === null) process.kill(proc.pid, 'SIGKILL');
    };
    process.once('exit', reap);
    proc.once('exit', () => process.removeListener('exit', reap));
    let out = '';
    let err = '';
    proc.stdout.setEncoding('utf8').on('data', (d) => (out += d));
    proc.stderr.setEncoding('utf8').on('data', (d) => (err += d));
    proc.once('error', (e) => (err += `spawn failed: ${e.message}\n`));
    const url = `http://127.0.0.1:${port}`;
    const stop = async () => {
      if (proc.exitCode === null && proc.signalCode === null) {
        process.kill(proc.pid, 'SIGTERM');
        if (!(await boundedWait(exited(proc), STOP_BOUND_MS))) {
          process.kill(proc.pid, 'SIGKILL');
          await boundedWait(exited(proc), STOP_BOUND_MS);
        }
      }
    };
    if (await waitHealthy(proc, url, Date.now() + START_BOUND_MS)) {
      return {
        port,
        url,
        output: () => out + err,
        // Fails when the proxy ended before it was told to (a crash or a sanitizer report).
        stop: async () => {
          const died = proc.exitCode !== null || proc.signalCode !== null;
          await stop();
          fs.rmSync(dir, { recursive: true, force: true });
          if (died) {
            throw new Error(
              `quellmir ended on its own (code ${proc.exitCode}, signal ${proc.signalCode}):\n${out}${err}`,
            );
          }
        },
      };
    }
    await stop();
    lastOutput = out + err;
    if (!err.startsWith('Error: Io(')) break;
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw new Error(`quellmir did not start:\n${lastOutput}`);
}

/** GETs /stats and returns the parsed answer. */
export async function stats(proxy) {
  const res = await fetch(`${proxy.url}/stats`, { signal: AbortSignal.timeout(5000) });
  if (res.status !== 200) throw new Error(`/stats answered ${res.status}`);
  return res.json();
}
