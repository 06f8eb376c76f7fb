// Reading and writing request bodies of three sizes, and one of ~200 KB made mostly of
// members the records do not define, each beside a bare simdjson DOM parse and an
// nlohmann::json parse + dump of the same bytes.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELLMIR_BUILD_BENCH=ON
//   cmake --build build/bench --target wire_bench && build/bench/bench/wire_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <simdjson.h>

#ifdef QUELLMIR_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

#include "types/json.hpp"

namespace {

using namespace quellmir::types;

// A source file as a coding assistant pastes it: quotes, backslashes, tabs, line feeds
// and some non-ASCII text, all of which need escaping or multi-byte handling.
std::string code_block(std::size_t lines, std::size_t seed) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t k = (i * 7 + seed) % 5;
    if (k == 0) out += "\tif (cfg.find(\"upstream\") != std::string::npos) {  // prüfen\n";
    if (k == 1) out += "\t\treturn fmt::format(\"{}\\\\{}\", root, name);\n";
    if (k == 2) out += "    const auto value = parse_line(buffer.substr(offset, length));\n";
    if (k == 3) out += "# Überblick: the relay keeps a line buffer of at most 65536 bytes\n";
    if (k == 4) out += "}\n\n";
  }
  return out;
}

// A tool's parameter schema with `properties` properties, as compact JSON.
RawJson schema(std::size_t properties) {
  std::string out = R"({"type":"object","properties":{)";
  for (std::size_t i = 0; i < properties; ++i) {
    if (i > 0) out += ',';
    out += R"("param_)" + std::to_string(i) + R"(":{"type":")" + (i % 2 ? "string" : "integer") +
           R"(","description":"Parameter number )" + std::to_string(i) +
           R"( of the tool, with a sentence of explanation.")";
    if (i % 2 == 0) out += R"(,"minimum":0)";
    out += '}';
  }
  out += R"(},"required":["param_0"],"additionalProperties":false})";
  return RawJson{out};
}

// A conversation of `turns` user/assistant pairs with pasted code of `lines` lines each,
// a tool round trip, and `tools` tool definitions; with `unknown` set, the members real
// clients add beyond the record's own (strict schemas, structured output, sampling
// settings), with schemas of `properties` properties.
std::string request_body(std::size_t turns, std::size_t lines, std::size_t tools, bool unknown = false,
                         std::size_t properties = 6) {
  ChatCompletionRequest r;
  r.model = "gpt-4o-2024-08-06";
  r.messages.push_back(text_message(
      Role::System, "You are a coding assistant. Answer briefly.\n" + code_block(4, 0)));
  for (std::size_t t = 0; t < turns; ++t) {
    r.messages.push_back(
        text_message(Role::User, "Why does this fail?\n```cpp\n" + code_block(lines, t) + "```"));
    ChatMessage call = text_message(Role::Assistant, "");
    call.tool_calls = std::vector<ToolCall>{
        {.id = "call_" + std::to_string(t),
         .type = "function",
         .function = {.name = "read_file",
                      .arguments = R"({"path":"src/server/relay.cpp","start":120})"}}};
    r.messages.push_back(std::move(call));
    ChatMessage result = text_message(Role::Tool, code_block(lines / 4 + 1, t + 1));
    result.tool_call_id = "call_" + std::to_string(t);
    r.messages.push_back(std::move(result));
    r.messages.push_back(text_message(
        Role::Assistant, "The buffer is read after it was moved from.\n" + code_block(3, t)));
  }
  r.temperature = 0.2f;
  r.max_tokens = 4096;
  r.stream = true;
  r.stream_options = StreamOptions{.include_usage = true};
  if (tools > 0) {
    r.tools.emplace();
    for (std::size_t i = 0; i < tools; ++i) {
      r.tools->push_back(
          Tool{.type = "function",
               .function = ToolFunction{.name = "tool_" + std::to_string(i),
                                        .description = "Does one thing in the workspace and reports back.",
                                        .parameters = schema(properties + i % 5),
                                        .extra = unknown ? R"(,"strict":true)" : ""}});
    }
    r.tool_choice = ToolChoice{std::string("auto")};
  }
  if (unknown) {
    for (auto& m : r.messages) {
      if (m.role == Role::Assistant) m.extra = R"(,"refusal":null,"annotations":[])";
    }
    r.extra = R"(,"max_completion_tokens":4096,"n":1,"seed":42,"parallel_tool_calls":false,)"
              R"("response_format":{"type":"json_schema","json_schema":{"name":"answer","strict":true,"schema":)" +
              schema(properties).json + R"(}},"metadata":{"session":"s-1","user":"u-1"},"store":false)";
  }
  return write_request(r);
}

// Fails loudly when a body is not read: a benchmark of the error path would mislead.
const std::string& checked(const std::string& b) {
  if (!read_request(b)) std::abort();
  return b;
}

const std::string& body(int size) {
  static const std::string small = request_body(1, 30, 2);      // ~4 KB
  static const std::string medium = request_body(10, 300, 20);  // ~200 KB
  static const std::string large = request_body(100, 300, 40);  // ~2 MB
  // ~200 KB, most of it in members the records do not define: large tool schemas.
  static const std::string unknown = request_body(2, 40, 40, true, 40);
  switch (size) {
    case 0: return checked(small);
    case 1: return checked(medium);
    case 2: return checked(large);
    default: return checked(unknown);
  }
}

void label(benchmark::State& state) {
  const auto& b = body(static_cast<int>(state.range(0)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.SetLabel(std::to_string(b.size() / 1024) + " KiB");
}

void BM_Read(benchmark::State& state) {
  const std::string_view b = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = read_request(b);
    benchmark::DoNotOptimize(r);
  }
  label(state);
}

// The same from a std::string with room for the parser's padding: read in place.
void BM_ReadInPlace(benchmark::State& state) {
  std::string b;
  b.reserve(body(static_cast<int>(state.range(0))).size() + kReadPadding);
  b = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = read_request(b);
    benchmark::DoNotOptimize(r);
  }
  label(state);
}

void BM_Write(benchmark::State& state) {
  const auto r = read_request(body(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto out = write_request(*r);
    benchmark::DoNotOptimize(out);
  }
  label(state);
}

void BM_ReadWrite(benchmark::State& state) {
  const std::string_view b = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = read_request(b);
    auto out = write_request(*r);
    benchmark::DoNotOptimize(out);
  }
  label(state);
}

// The floor: simdjson's DOM parse alone, parser reused, input already padded.
void BM_SimdjsonParse(benchmark::State& state) {
  const simdjson::padded_string padded(body(static_cast<int>(state.range(0))));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
  }
  label(state);
}

#ifdef QUELLMIR_HAVE_NLOHMANN
void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& b = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = nlohmann::json::parse(b).dump();
    benchmark::DoNotOptimize(out);
  }
  label(state);
}
BENCHMARK(BM_NlohmannParseDump)->DenseRange(0, 3);
#endif

BENCHMARK(BM_SimdjsonParse)->DenseRange(0, 3);
BENCHMARK(BM_Read)->DenseRange(0, 3);
BENCHMARK(BM_ReadInPlace)->DenseRange(0, 3);
BENCHMARK(BM_Write)->DenseRange(0, 3);
BENCHMARK(BM_ReadWrite)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
