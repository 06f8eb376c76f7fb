// Secret scanning of request bodies bound for a remote API: the guard's one-pass scan
// (Hyperscan prefilter, RE2 only where it matched) on typical text without secrets and
// with a few, beside baselines measured in the same run: a copy of the body (the floor),
// reading the chat request (what every request costs already) and the same rules run
// one regular expression after another over the body (RE2, no prefilter).
//
// Bodies of 4 KB, 200 KB and 1 MB: chat requests whose messages mix source code, prose
// and JSON, with the words that send the generic rule to its second look ("token",
// "password", "api_key" as a code assistant's context has them).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "guard/detector.hpp"
#include "guard/json_strings.hpp"
#include "guard/redact.hpp"
#include "types/json.hpp"

namespace {

using namespace quellmir;

constexpr const char* kPieces[] = {
    "def refresh(self):\n    token = self._fetch_token()\n    if token.expired:\n        raise AuthError('expired')\n"
    "    return token\n\n",
    "The cache keeps at most 4096 entries; when it is full the least recently used entry is evicted and the "
    "hit ratio is reported through the metrics endpoint every ten seconds.\n",
    "{\"max_tokens\": 4096, \"temperature\": 0.2, \"model\": \"gpt-4o\", \"user\": \"u-1234\", \"stop\": [\"\\n\\n\"]}\n",
    "for (std::size_t i = 0; i < items.size(); ++i) {\n  if (items[i].id == wanted) return &items[i];\n}\n",
    "const password = process.env.DB_PASSWORD;\nconst client = new Client({ host, port: 5432, password });\n",
    "error: cannot borrow `self.buffer` as mutable because it is also borrowed as immutable\n --> src/lib.rs:42:9\n",
    "api_key = os.environ[\"OPENAI_API_KEY\"]\nheaders = {\"Authorization\": f\"Bearer {api_key}\"}\n",
    "commit 9fceb02d0ae598e95dc970b74767f19372d61af8\nAuthor: Dev <dev@example.invalid>\n\n    Fix the retry loop\n",
};

// Pieces that send no rule to its second look: code, prose and JSON without the keywords.
constexpr const char* kPlainPieces[] = {
    "for (std::size_t i = 0; i < items.size(); ++i) {\n  if (items[i].id == wanted) return &items[i];\n}\n",
    "The cache keeps at most 4096 entries; when it is full the least recently used entry is evicted and the "
    "hit ratio is reported through the metrics endpoint every ten seconds.\n",
    "{\"temperature\": 0.2, \"model\": \"gpt-4o\", \"user\": \"u-1234\", \"stop\": [\"\\n\\n\"]}\n",
    "error: cannot borrow `self.buffer` as mutable because it is also borrowed as immutable\n --> src/lib.rs:42:9\n",
    "def area(self):\n    return self.width * self.height\n\nclass Square(Rect):\n    pass\n",
};

bool g_plain = false;

std::string message_text(std::size_t bytes, std::size_t salt) {
  std::string out;
  std::size_t i = salt;
  while (out.size() < bytes) {
    out += g_plain ? kPlainPieces[i++ % std::size(kPlainPieces)] : kPieces[i++ % std::size(kPieces)];
  }
  out.resize(bytes);
  return out;
}

// A chat request of about `bytes`, in messages of at most 16 KB.
std::string chat_body(std::size_t bytes, bool with_secrets) {
  std::string body = R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are a coding assistant."})";
  std::size_t left = bytes > 120 ? bytes - 120 : 0;
  std::size_t n = 0;
  while (left > 0) {
    const std::size_t part = std::min<std::size_t>(left, 16 * 1024);
    std::string text = message_text(part, n);
    if (with_secrets && n % 4 == 0) {
      text.replace(text.size() / 2, 45, " GH_TOKEN=ghp_R8xK2mQ7vL4nP9sT1wY6zB3cD5fG0hJ2kM7q ");
    }
    body += n % 2 == 0 ? R"(,{"role":"user","content":")" : R"(,{"role":"assistant","content":")";
    body += guard::encode_json_string(text);
    body += "\"}";
    left -= part;
    ++n;
  }
  body += "]}";
  return body;
}

const guard::Detector& detector() {
  static const guard::Detector d = std::move(*guard::Detector::create({}, {}));
  return d;
}

void set_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void BM_GuardScan(benchmark::State& state) {
  g_plain = state.range(2) != 0;
  const std::string body = chat_body(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  g_plain = false;
  guard::PlaceholderOf ph = [](std::string_view) { return std::string("QMSECRET_ABCDEFGHIJKL"); };
  const guard::Detector& d = detector();  // built before the clock runs
  for (auto _ : state) {
    auto r = guard::scan_json(d, body, &ph);
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, body.size());
}

// The one-pass prefilter alone: the floor of the scan.
void BM_Prefilter(benchmark::State& state) {
  const std::string body = chat_body(static_cast<std::size_t>(state.range(0)), false);
  const guard::Detector& d = detector();
  std::vector<guard::Hit> hits;
  for (auto _ : state) {
    hits.clear();
    d.prefilter(body, hits);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits.size());
  set_bytes(state, body.size());
}

void BM_BaselineCopy(benchmark::State& state) {
  const std::string body = chat_body(static_cast<std::size_t>(state.range(0)), false);
  std::string copy(body.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, body.size());
}

void BM_BaselineReadRequest(benchmark::State& state) {
  const std::string body = chat_body(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) {
    auto r = types::read_request(body);
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, body.size());
}

// Every rule's expression over the whole decoded text, one after another.
void BM_BaselineRulesOneByOne(benchmark::State& state) {
  const std::string body = chat_body(static_cast<std::size_t>(state.range(0)), false);
  std::vector<guard::Match> found;
  const guard::Detector& d = detector();
  for (auto _ : state) {
    found.clear();
    for (std::uint32_t r = 0; r < d.rule_count(); ++r) d.confirm(r, body, found);
    benchmark::DoNotOptimize(found);
  }
  set_bytes(state, body.size());
}

}  // namespace

// plain 0: keyword-dense code (a generic-rule candidate every ~300 bytes); plain 1: none.
BENCHMARK(BM_GuardScan)
    ->ArgsProduct({{4 << 10, 200 << 10, 1 << 20}, {0, 1}, {0, 1}})
    ->ArgNames({"bytes", "secrets", "plain"});
BENCHMARK(BM_Prefilter)->Arg(4 << 10)->Arg(200 << 10)->Arg(1 << 20)->ArgName("bytes");
BENCHMARK(BM_BaselineCopy)->Arg(4 << 10)->Arg(200 << 10)->Arg(1 << 20)->ArgName("bytes");
BENCHMARK(BM_BaselineReadRequest)->Arg(4 << 10)->Arg(200 << 10)->Arg(1 << 20)->ArgName("bytes");
BENCHMARK(BM_BaselineRulesOneByOne)->Arg(4 << 10)->Arg(200 << 10)->ArgName("bytes");

BENCHMARK_MAIN();
