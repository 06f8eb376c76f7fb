// Reading and writing request bodies of three sizes, each beside a bare simdjson DOM
// parse and an nlohmann::json parse + dump of the same bytes.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELLMIR_BUILD_BENCH=ON
//   cmake --build build/bench --target wire_bench && build/bench/bench/wire_bench

#include <benchmark/benchmark.h>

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

JsonValue schema(std::size_t properties) {
  JsonObject props;
  for (std::size_t i = 0; i < properties; ++i) {
    JsonObject p{{"type", JsonValue{std::string(i % 2 ? "string" : "integer")}},
                 {"description", JsonValue{std::string("Parameter number ") + std::to_string(i) +
                                           " of the tool, with a sentence of explanation."}}};
    if (i % 2 == 0) p.emplace_back("minimum", JsonValue{std::int64_t{0}});
    props.emplace_back("param_" + std::to_string(i), JsonValue{std::move(p)});
  }
  JsonValue v;
  v.value = JsonObject{{"type", JsonValue{std::string("object")}},
                       {"properties", JsonValue{std::move(props)}},
                       {"required", JsonValue{JsonArray{JsonValue{std::string("param_0")}}}}};
  return v;
}

// A conversation of `turns` user/assistant pairs with pasted code of `lines` lines each,
// a tool round trip, and `tools` tool definitions.
std::string request_body(std::size_t turns, std::size_t lines, std::size_t tools) {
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
               .function = {.name = "tool_" + std::to_string(i),
                            .description = "Does one thing in the workspace and reports back.",
                            .parameters = schema(6 + i % 5)}});
    }
    r.tool_choice = ToolChoice{std::string("auto")};
  }
  return write_request(r);
}

const std::string& body(int size) {
  static const std::string small = request_body(1, 30, 2);      // ~4 KB
  static const std::string medium = request_body(10, 300, 20);  // ~200 KB
  static const std::string large = request_body(100, 300, 40);  // ~2 MB
  return size == 0 ? small : size == 1 ? medium : large;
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
BENCHMARK(BM_NlohmannParseDump)->DenseRange(0, 2);
#endif

BENCHMARK(BM_SimdjsonParse)->DenseRange(0, 2);
BENCHMARK(BM_Read)->DenseRange(0, 2);
BENCHMARK(BM_Write)->DenseRange(0, 2);
BENCHMARK(BM_ReadWrite)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
