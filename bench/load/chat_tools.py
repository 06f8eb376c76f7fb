#!/usr/bin/env python3
"""Helpers for bench/load/chat.sh.

  chat_tools.py fixtures DIR        request bodies, the streamed answer and nginx snippets
  chat_tools.py check URL BODY KIND  one request; checks the answer's shape (json | sse for
                                     chat, rjson | rsse for the Responses API)
  chat_tools.py ttfb URL BODY N [HEADER:VALUE ...]
                                     N sequential streamed requests on one keep-alive
                                     connection: prints "p50_ms p99_ms" of the time to the
                                     first "data:" event and "p50_ms" of the whole answer
  chat_tools.py streams PORT BODY COUNT PID HOLD_SECS
                                     opens COUNT streamed requests at once, waits until each
                                     has its first event, samples PID's VmRSS while all are
                                     open, and prints "rss_kib open_streams"
  chat_tools.py image_request IMAGE MEDIA_TYPE OUT
                                     a chat request whose user message holds a text part
                                     and IMAGE as a base64 data: URL
  chat_tools.py repeat URL BODY SECS
                                     sends BODY again and again on one keep-alive
                                     connection for SECS seconds (at least once); prints "count p50_ms
                                     max_ms" of the answers (every one must be a 200)

Only loopback addresses are used.
"""
import asyncio
import base64
import json
import os
import socket
import statistics
import sys
import time

ANSWER = {
    "id": "chatcmpl-bench",
    "object": "chat.completion",
    "created": 1700000000,
    "model": "bench-model",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Here is the change you asked for."},
                 "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 1024, "completion_tokens": 9, "total_tokens": 1033},
}
VERDICT = {
    "id": "chatcmpl-local",
    "object": "chat.completion",
    "created": 1700000000,
    "model": "bench-local",
    "choices": [{"index": 0,
                 "message": {"role": "assistant",
                             "content": '{"intent":"SIMPLE_CODE","confidence":0.9,"reasoning":"x"}'},
                 "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 300, "completion_tokens": 20, "total_tokens": 320},
}
SSE_EVENTS = 200
# A Responses-API answer of about the chat answer's size, and its streamed form.
RESPONSE = {
    "id": "resp_bench", "object": "response", "created_at": 1700000000, "status": "completed",
    "model": "bench-model",
    "output": [{"type": "message", "id": "msg_bench", "status": "completed", "role": "assistant",
                "content": [{"type": "output_text", "annotations": [],
                             "text": "Here is the change you asked for."}]}],
    "usage": {"input_tokens": 1024, "output_tokens": 9, "total_tokens": 1033},
}


def sse_body():
    out = []
    for i in range(SSE_EVENTS):
        chunk = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
                 "model": "bench-model",
                 "choices": [{"index": 0, "delta": {"content": f"token{i} "}, "finish_reason": None}]}
        out.append("data: " + json.dumps(chunk, separators=(",", ":")) + "\n\n")
    usage = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
             "model": "bench-model", "choices": [],
             "usage": {"prompt_tokens": 1024, "completion_tokens": SSE_EVENTS,
                       "total_tokens": 1024 + SSE_EVENTS}}
    out.append("data: " + json.dumps(usage, separators=(",", ":")) + "\n\n")
    out.append("data: [DONE]\n\n")
    return "".join(out)


def resp_sse_body():
    def event(kind, data):
        return f"event: {kind}\ndata: " + json.dumps(data, separators=(",", ":")) + "\n\n"
    created = dict(RESPONSE, status="in_progress", output=[], usage=None)
    out = [event("response.created", {"type": "response.created", "sequence_number": 0, "response": created})]
    for i in range(SSE_EVENTS):
        out.append(event("response.output_text.delta",
                         {"type": "response.output_text.delta", "sequence_number": i + 1, "item_id": "msg_bench",
                          "output_index": 0, "content_index": 0, "delta": f"token{i} "}))
    done = dict(RESPONSE, usage={"input_tokens": 1024, "output_tokens": SSE_EVENTS,
                                 "total_tokens": 1024 + SSE_EVENTS})
    out.append(event("response.completed",
                     {"type": "response.completed", "sequence_number": SSE_EVENTS + 1, "response": done}))
    return "".join(out)


def request_body(size, stream):
    # A code-assistant turn: a system text, a short exchange, then a user message that
    # carries a pasted source file, padded to about `size` bytes in all.
    head = {"model": "bench-model", "stream": stream, "messages": [
        {"role": "system", "content": "You are a helpful coding assistant."},
        {"role": "user", "content": "Can you add logging to this function?"},
        {"role": "assistant", "content": "Sure, please paste the file."},
    ]}
    if stream:
        # The client asks for the usage event, so the relay passes every byte on and the
        # check below can compare the whole body with the upstream's.
        head["stream_options"] = {"include_usage": True}
    base = len(json.dumps(head)) + 64
    lines = []
    n = 0
    used = 0
    while base + used < size:
        line = f"    let value_{n} = compute(\"input {n}\", {n} * 2); // step {n}\n"
        lines.append(line)
        used += len(json.dumps(line)) - 2
        n += 1
    text = "Please fix the bug in this code:\n" + "".join(lines)
    head["messages"].append({"role": "user", "content": text})
    return json.dumps(head)


def nginx_return(status, text):
    # A `return` directive with `text` in single quotes, escaped for nginx's parser.
    escaped = text.replace("\\", "\\\\").replace("'", "\\'")
    assert "$" not in text
    return f"return {status} '{escaped}';\n"


def fixtures(d):
    os.makedirs(d, exist_ok=True)
    files = {
        "answer.conf": nginx_return(200, json.dumps(ANSWER, separators=(",", ":"))),
        "verdict.conf": nginx_return(200, json.dumps(VERDICT, separators=(",", ":"))),
        "sse.body": sse_body(),
        "response.conf": nginx_return(200, json.dumps(RESPONSE, separators=(",", ":"))),
        "resp_sse.body": resp_sse_body(),
    }
    for label, size in (("4k", 4096), ("200k", 200 * 1024)):
        files[f"req_{label}.json"] = request_body(size, False)
        files[f"req_{label}_stream.json"] = request_body(size, True)
    for name, text in files.items():
        with open(os.path.join(d, name), "w") as f:
            f.write(text)


class Conn:
    """A minimal HTTP/1.1 keep-alive client (content-length or chunked answers)."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("connection closed")
        self.buf += data

    def request(self, path, body, headers):
        lines = [f"POST {path} HTTP/1.1", "host: 127.0.0.1", "content-type: application/json",
                 f"content-length: {len(body)}"] + [f"{k}: {v}" for k, v in headers]
        start = time.perf_counter()
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ", 2)[1])
        fields = {}
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            fields[k.strip().lower()] = v.strip().lower()
        first_event = None
        body_out = b""
        if fields.get(b"transfer-encoding") == b"chunked":
            while True:
                while b"\r\n" not in self.buf:
                    self._more()
                size_line, self.buf = self.buf.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(self.buf) < size + 2:
                    self._more()
                body_out += self.buf[:size]
                self.buf = self.buf[size + 2:]
                if first_event is None and b"data:" in body_out:
                    first_event = time.perf_counter()
                if size == 0:
                    break
        else:
            length = int(fields.get(b"content-length", b"0"))
            while len(self.buf) < length:
                self._more()
                if first_event is None and b"data:" in self.buf:
                    first_event = time.perf_counter()
            body_out, self.buf = self.buf[:length], self.buf[length:]
            if first_event is None and b"data:" in body_out:
                first_event = time.perf_counter()
        end = time.perf_counter()
        return status, fields, body_out, (first_event or end) - start, end - start


def split_url(url):
    rest = url.split("://", 1)[1]
    hostport, _, path = rest.partition("/")
    host, _, port = hostport.rpartition(":")
    return host, int(port), "/" + path


def parse_headers(args):
    return [tuple(a.split(":", 1)) for a in args]


def check(url, body_file, kind, headers):
    host, port, path = split_url(url)
    body = open(body_file, "rb").read()
    status, fields, got, _, _ = Conn(host, port).request(path, body, headers)
    if status != 200:
        sys.exit(f"{url}: status {status}: {got[:300]!r}")
    if kind in ("json", "rjson"):
        doc = json.loads(got)
        want = ANSWER if kind == "json" else RESPONSE
        if doc.get("usage") != want["usage"]:
            sys.exit(f"{url}: not the upstream's answer: {got[:300]!r}")
    else:
        if not fields.get(b"content-type", b"").startswith(b"text/event-stream"):
            sys.exit(f"{url}: content type {fields.get(b'content-type')!r}")
        if got != (sse_body() if kind == "sse" else resp_sse_body()).encode():
            sys.exit(f"{url}: streamed body differs from the upstream's ({len(got)} bytes)")


def ttfb(url, body_file, count, headers):
    host, port, path = split_url(url)
    body = open(body_file, "rb").read()
    conn = Conn(host, port)
    firsts, totals = [], []
    for _ in range(3):
        conn.request(path, body, headers)
    for _ in range(count):
        status, _, got, first, total = conn.request(path, body, headers)
        if status != 200 or not got.endswith(b"data: [DONE]\n\n"):
            sys.exit(f"{url}: bad streamed answer (status {status}, {len(got)} bytes)")
        firsts.append(first * 1000)
        totals.append(total * 1000)
    firsts.sort()
    print(f"{statistics.median(firsts):.3f} {firsts[int(len(firsts) * 0.99) - 1]:.3f} "
          f"{statistics.median(totals):.3f}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


async def one_stream(port, request, opened, release):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(request)
        await writer.drain()
        seen = b""
        while b"data:" not in seen:
            data = await reader.read(4096)
            if not data:
                raise ConnectionError("closed before the first event")
            seen += data
        if b" 200 " not in seen.split(b"\r\n", 1)[0]:
            raise RuntimeError(seen.split(b"\r\n", 1)[0].decode())
        opened.append(1)
        await release.wait()
    finally:
        writer.close()


async def streams(port, body_file, count, pid, hold):
    body = open(body_file, "rb").read()
    request = (f"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\n"
               f"content-type: application/json\r\ncontent-length: {len(body)}\r\n\r\n").encode() + body
    opened = []
    release = asyncio.Event()
    tasks = [asyncio.create_task(one_stream(port, request, opened, release)) for _ in range(count)]
    deadline = time.monotonic() + hold
    while len(opened) < count and time.monotonic() < deadline:
        failed = [t for t in tasks if t.done() and t.exception()]
        if failed:
            release.set()
            raise failed[0].exception()
        await asyncio.sleep(0.05)
    # All open: sample a few times and keep the highest.
    samples = []
    for _ in range(5):
        samples.append(rss_kib(pid))
        await asyncio.sleep(0.2)
    open_now = len(opened) - sum(1 for t in tasks if t.done())
    release.set()
    await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), timeout=30)
    print(f"{max(samples)} {open_now}")


def image_request(image_file, media_type, out):
    data = base64.b64encode(open(image_file, "rb").read()).decode()
    body = {"model": "bench-model", "messages": [
        {"role": "system", "content": "You are a helpful coding assistant."},
        {"role": "user", "content": [
            {"type": "text", "text": "Why does this page render wrong? See the screenshot."},
            {"type": "image_url", "image_url": {"url": f"data:{media_type};base64,{data}"}},
        ]},
    ]}
    with open(out, "w") as f:
        json.dump(body, f)


def repeat(url, body_file, secs):
    host, port, path = split_url(url)
    body = open(body_file, "rb").read()
    conn = Conn(host, port)
    took = []
    end = time.monotonic() + secs
    while not took or time.monotonic() < end:
        status, _, got, _, total = conn.request(path, body, [])
        if status != 200:
            sys.exit(f"{url}: status {status}: {got[:300]!r}")
        took.append(total * 1000)
    print(f"{len(took)} {statistics.median(took):.1f} {max(took):.1f}")


def main():
    cmd = sys.argv[1]
    if cmd == "fixtures":
        fixtures(sys.argv[2])
    elif cmd == "check":
        check(sys.argv[2], sys.argv[3], sys.argv[4], parse_headers(sys.argv[5:]))
    elif cmd == "ttfb":
        ttfb(sys.argv[2], sys.argv[3], int(sys.argv[4]), parse_headers(sys.argv[5:]))
    elif cmd == "streams":
        asyncio.run(streams(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5],
                            float(sys.argv[6])))
    elif cmd == "image_request":
        image_request(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "repeat":
        repeat(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
