// Keyword classification and context compression of one conversation, beside the cost
// of reading that conversation's JSON text, measured in the same run.
//
// Two conversations of about 200 KB of JSON: "typical" (a code-assistant session whose
// latest user message is a question with a pasted function) and "fullscan" (the latest
// user message is a 100 KB paste without any shell keyword, so the classifier reads
// all of it). The baselines are the request reader on the same body, and a bare
// simdjson DOM parse of it with a reused parser and a pre-padded buffer (the floor of
// any reader built on simdjson).

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "config/config.hpp"
#include "intent/keywords.hpp"
#include "pipeline/compression.hpp"
#include "text/case_map.hpp"
#include "types/chat.hpp"
#include "types/json.hpp"

namespace {

using namespace quellmir;
using types::ChatMessage;
using types::Role;

// One sentence holds accented letters and an arrow, so prose is not pure ASCII and lowercasing it
// has to deal with multi-byte characters.
constexpr std::string_view kProse[] = {
    "The handler reads the body, checks the headers and passes the request on.",
    "Keep the buffer alive until the write completes; the view points into it.",
    "When the upstream answers with an error status, the body is relayed as it came.",
    "Déjà vu: the same value → the same key, so the cache hit is expected.",
    "This function is called for every chunk that arrives from the socket.",
    "We should not hold the lock across the await, otherwise the counters stall.",
    "The parser keeps duplicate keys, so the reader refuses them itself.",
    "Timeouts are applied per operation rather than for the whole exchange.",
    "Could you make the error message clearer for the user?",
    "The configuration is loaded once at start-up and shared read-only.",
};

// These lines must stay pure ASCII, because ascii_text() is built from them alone. Their quotes
// and backslashes need escaping in JSON, so the readers have unescaping to do.
constexpr std::string_view kCode[] = {
    "    for (std::size_t i = 0; i < parts.size(); ++i) {",
    "      const auto& part = parts[i];",
    "      if (part.kind == Kind::Text) out.append(part.text);",
    "    }",
    "    return out;",
    "  }",
    "  auto result = co_await stream.async_read_some(buffer, asio::use_awaitable);",
    "  if (ec == http::error::end_of_stream) co_return;",
    "  std::unique_ptr<Session, decltype(&session_del)> session(nullptr, &session_del);",
    "  // The counter record is locked for the update only.",
    "  stats.requests_processed += 1;",
    "  const std::string_view key = header.name_string();",
    "  throw std::runtime_error(\"unexpected state in relay\");",
    "  std::vector<std::uint8_t> payload(size, 0);",
    "  fmt::print(\"{} bytes from {}\\n\", n, peer);",
    "namespace quellmir::server {",
    "}  // namespace quellmir::server",
    "#include <string>",
    "      \"model\": \"gpt-4o\", \"stream\": true,",
};

// The generator starts from a fixed seed, so every run of the program measures the same text and
// results can be compared between runs.
class TextSource {
 public:
  explicit TextSource(unsigned seed) : rng_(seed) {}

  // Sentences are joined by one space with none at the end; a count of zero gives an empty string.
  std::string prose(int sentences) {
    std::string s;
    for (int i = 0; i < sentences; ++i) {
      if (i > 0) s += ' ';
      s += kProse[rng_() % std::size(kProse)];
    }
    return s;
  }

  std::string code(int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
      s += kCode[rng_() % std::size(kCode)];
      s += '\n';
    }
    return s;
  }

  unsigned next() { return rng_(); }

 private:
  std::mt19937 rng_;
};

// Both fields describe the same messages: the classifier and the compressor work on `messages`,
// the readers on `json`. BM_ReadRequest checks that they agree.
struct Conversation {
  std::vector<ChatMessage> messages;
  std::string json;
};

bool has_shell_keyword(std::string_view line) {
  const std::string lowered = text::to_lower(line);
  // Group 0 is taken as the shell group, so this depends on the order of keyword_groups(). The
  // search is for plain substrings, so a keyword inside a longer word also counts.
  for (const auto kw : intent::keyword_groups()[0].keywords) {
    if (lowered.find(kw) != std::string::npos) return true;
  }
  return false;
}

// A session of turns (a user message, a tool call, its result, an answer), then the
// latest user message: a short question with code (about 200 KB of history), or a
// 100 KB paste (about 100 KB of history).
Conversation make_conversation(bool full_scan) {
  TextSource src(full_scan ? 2 : 1);
  Conversation c;
  c.messages.push_back(types::text_message(Role::System, src.prose(60)));
  // The full-scan history is shorter because its 100 KB paste makes up the rest of the size.
  const int turns = full_scan ? 12 : 21;
  for (int turn = 0; turn < turns; ++turn) {
    // Turns 3, 7, 11 and so on use a list of parts with an image between two texts, so the code
    // under test also meets content that is not one plain string. That is five of 21 turns, or
    // three of 12.
    if (turn % 4 == 3) {
      ChatMessage user;
      user.role = Role::User;
      user.content.value = std::vector<types::ContentPart>{
          types::TextPart{src.prose(3)},
          types::ImagePart{{"https://x.test/shots/screen-" + std::to_string(turn) + ".png", {}}},
          types::TextPart{src.code(12)}};
      c.messages.push_back(std::move(user));
    } else {
      // Messages grow with the session: from 25 lines of code in turn 0 to 85 in turn 20.
      c.messages.push_back(
          types::text_message(Role::User, src.prose(4) + "\n\n" + src.code(25 + turn * 3)));
    }
    ChatMessage call = types::text_message(Role::Assistant, "");
    // The same id goes into the call and into its result below, which is what ties the two
    // messages together.
    const std::string id = "call_" + std::to_string(turn);
    call.tool_calls = std::vector<types::ToolCall>{
        {id, "function", {"read_file", "{\"path\":\"src/server/relay.cpp\"}"}}};
    c.messages.push_back(std::move(call));
    // Tool results are the longest messages of the history, from 60 lines in turn 0 to 160 in turn
    // 20.
    ChatMessage result = types::text_message(Role::Tool, src.code(60 + turn * 5));
    result.tool_call_id = id;
    c.messages.push_back(std::move(result));
    c.messages.push_back(types::text_message(Role::Assistant, src.prose(6) + "\n" + src.code(20)));
  }
  if (full_scan) {
    std::string paste;
    // Blocks are added until the paste reaches 102400 bytes, so it overshoots by less than one
    // block. Blocks with a shell keyword are dropped, since a match could end the classifier's
    // scan early; some blocks must pass this test or the loop would not end.
    while (paste.size() < 100 * 1024) {
      const std::string block = src.prose(1) + "\n" + src.code(1);
      if (!has_shell_keyword(block)) paste += block;
    }
    c.messages.push_back(types::text_message(Role::User, paste));
  } else {
    // This has to stay the last message, so that it is the latest user message the classifier
    // looks at.
    c.messages.push_back(types::text_message(
        Role::User, "Here is the function again:\n" + src.code(60) +
                        "\nWhy is it returning an empty string when the parts hold only "
                        "images? " + src.prose(2)));
  }

  types::ChatCompletionRequest request;
  request.model = "gpt-4o";
  // Copied, not moved, because c.messages is still needed beside the JSON.
  request.messages = c.messages;
  request.temperature = 0.2f;
  request.stream = false;
  c.json = types::write_request(request);
  // This must follow the assignment, which may replace the buffer. Only the capacity grows, so
  // size() still gives the true JSON length for the throughput figures; a copy of the string need
  // not keep the spare room.
  c.json.reserve(c.json.size() + types::kReadPadding);  // lets the reader parse in place
  return c;
}

// The first call builds both conversations, whichever is asked for, and later calls share them.
// Callers fetch the reference before their timed loop, so building is not measured.
const Conversation& conversation(bool full_scan) {
  static const Conversation typical = make_conversation(false);
  static const Conversation full = make_conversation(true);
  return full_scan ? full : typical;
}

void BM_ParseJson(benchmark::State& state) {
  const Conversation& c = conversation(state.range(0) != 0);
  // The padded copy is made once, outside the loop; together with the reused parser this leaves
  // only the parse itself to be timed.
  const simdjson::padded_string padded(c.json);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    const auto error = parser.parse(padded).get(doc);
    if (error) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  // The benchmarks over a conversation that report throughput all count JSON bytes, so their rates
  // can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.json.size()));
  state.counters["json_bytes"] = static_cast<double>(c.json.size());
}

void BM_ReadRequest(benchmark::State& state) {
  const Conversation& c = conversation(state.range(0) != 0);
  {
    // Checked once before timing, so a reader that lost or changed messages cannot show up as a
    // fast one. The inner scope frees the result before the loop starts.
    const auto check = types::read_request(c.json);
    if (!check || check->messages != c.messages) {
      state.SkipWithError("the request does not read back");
      return;
    }
  }
  for (auto _ : state) {
    // The request is destroyed at the end of each pass, so the time includes freeing all its
    // strings and vectors.
    auto request = types::read_request(c.json);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.json.size()));
}

void BM_ClassifyAndCompress(benchmark::State& state) {
  const Conversation& c = conversation(state.range(0) != 0);
  const config::TextCompressionConfig settings;
  for (auto _ : state) {
    // Both steps run on the same unchanged messages; BM_Classify and BM_Compress time them
    // separately and show how the sum is split.
    auto verdict = intent::classify_keywords(c.messages);
    auto compressed = pipeline::compress_context(settings, c.messages);
    benchmark::DoNotOptimize(verdict);
    benchmark::DoNotOptimize(compressed);
  }
  // The rate is based on the JSON size, not on the text these steps really read, so that it lines
  // up with BM_ReadRequest.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.json.size()));
  // Classified once more outside the loop, to show in the table which category the conversation
  // falls into.
  state.SetLabel(std::string(intent::category_name(intent::classify_keywords(c.messages).intent)));
}

void BM_Classify(benchmark::State& state) {
  const Conversation& c = conversation(state.range(0) != 0);
  for (auto _ : state) {
    auto verdict = intent::classify_keywords(c.messages);
    benchmark::DoNotOptimize(verdict);
  }
  // Dereferenced without a check because both conversations end with a user message. The counter
  // shows how much text the classifier was given: at least 102400 bytes for the full scan.
  const auto& latest = *intent::latest_user_message(c.messages);
  state.counters["latest_user_bytes"] =
      static_cast<double>(types::content_text(latest.content).size());
}

void BM_Compress(benchmark::State& state) {
  const Conversation& c = conversation(state.range(0) != 0);
  const config::TextCompressionConfig settings;
  for (auto _ : state) {
    auto compressed = pipeline::compress_context(settings, c.messages);
    benchmark::DoNotOptimize(compressed);
  }
}

std::string ascii_text() {
  // Every call uses the same seed, so the copy and lowercase benchmarks work on identical text of
  // 65536 bytes or slightly more.
  TextSource src(3);
  std::string s;
  while (s.size() < 64 * 1024) s += src.code(1);
  return s;
}

// Allocating and copying the string is the floor for to_lower(), which also has to produce a new
// string of this size.
void BM_CopyAscii(benchmark::State& state) {
  const std::string s = ascii_text();
  for (auto _ : state) {
    std::string copy(s);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_ToLowerAscii(benchmark::State& state) {
  const std::string s = ascii_text();
  for (auto _ : state) {
    std::string lowered = text::to_lower(s);
    benchmark::DoNotOptimize(lowered);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_ToLowerMostlyAscii(benchmark::State& state) {
  // The single accented capital sits at the very end, two bytes in UTF-8, so the whole ASCII run
  // comes first. Set against BM_ToLowerAscii, this shows what one such character costs a long
  // text.
  const std::string s = ascii_text() + "\u00C9";
  for (auto _ : state) {
    std::string lowered = text::to_lower(s);
    benchmark::DoNotOptimize(lowered);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

// Argument 0 selects the typical conversation and 1 the full scan, matching the test against zero
// in each benchmark.
BENCHMARK(BM_ReadRequest)->ArgName("fullscan")->Arg(0)->Arg(1);
BENCHMARK(BM_ParseJson)->ArgName("fullscan")->Arg(0)->Arg(1);
BENCHMARK(BM_ClassifyAndCompress)->ArgName("fullscan")->Arg(0)->Arg(1);
BENCHMARK(BM_Classify)->ArgName("fullscan")->Arg(0)->Arg(1);
BENCHMARK(BM_Compress)->ArgName("fullscan")->Arg(0)->Arg(1);
BENCHMARK(BM_CopyAscii);
BENCHMARK(BM_ToLowerAscii);
BENCHMARK(BM_ToLowerMostlyAscii);

}  // namespace

// Stands outside the unnamed namespace because it defines main(), which must be global.
BENCHMARK_MAIN();
