// Request bodies recorded from real client libraries, sent through the whole proxy over
// HTTP/1.1 and cleartext HTTP/2 on each path: the upstream must receive every member the
// client sent with its value, generic values byte for byte in the client's member order,
// and nothing else changed but what the path itself does (the usage asked for on a stream;
// the routed path keeps these short user messages, parts and all, as they came).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/proxy_harness.hpp"
#include "types/json.hpp"

namespace quellmir::server {
namespace {

using testing::ProxyHarness;
using testing::test_config;
using testing_support::FakeOpenAi;
using FakeReply = testing_support::Reply;
using types::JsonObject;
using types::JsonValue;

std::filesystem::path fixture_dir() {
  return std::filesystem::path(QUELLMIR_SOURCE_DIR) / "tests/types/fixtures/clients";
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

enum class Path { Bypass, Routed, Stream, StreamWithBypassHeader };
enum class Protocol { H1, H2 };

struct Row {
  std::string fixture;
  Path path;
  Protocol protocol;
};

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char c : info.param.fixture) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    if (c == '.') break;
  }
  constexpr const char* kPaths[] = {"Bypass", "Routed", "Stream", "StreamWithBypassHeader"};
  name += kPaths[static_cast<int>(info.param.path)];
  name += info.param.protocol == Protocol::H1 ? "Http1" : "Http2";
  return name;
}

std::vector<Row> rows() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir())) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<Row> out;
  for (const auto& name : names) {
    const bool stream = slurp(fixture_dir() / name).find("\"stream\": true") != std::string::npos;
    for (const Protocol protocol : {Protocol::H1, Protocol::H2}) {
      if (stream) {
        out.push_back({name, Path::Stream, protocol});
        out.push_back({name, Path::StreamWithBypassHeader, protocol});
      } else {
        out.push_back({name, Path::Bypass, protocol});
        out.push_back({name, Path::Routed, protocol});
      }
    }
  }
  return out;
}

// ---- JSON text helpers --------------------------------------------------------------------

std::size_t string_end(std::string_view s, std::size_t at) {
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The text without white space outside strings.
std::string compact(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '"') {
      const std::size_t end = string_end(s, i);
      out.append(s.substr(i, end - i));
      i = end;
    } else {
      if (s[i] != ' ' && s[i] != '\n' && s[i] != '\r' && s[i] != '\t') out += s[i];
      ++i;
    }
  }
  return out;
}

// The value that starts at `at` in compact JSON text.
std::string_view value_at(std::string_view s, std::size_t at) {
  std::size_t i = at;
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = string_end(s, i);
      if (depth == 0) break;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (depth < 0 || (depth == 0 && c == ',')) break;
    ++i;
    if (depth == 0 && (c == '}' || c == ']')) break;
  }
  return s.substr(at, i - at);
}

// Every value of a member named `key` in compact JSON text.
std::vector<std::string_view> values_of(std::string_view s, std::string_view key) {
  std::vector<std::string_view> out;
  const std::string needle = "\"" + std::string(key) + "\":";
  for (std::size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1)) {
    out.push_back(value_at(s, at + needle.size()));
  }
  return out;
}

JsonValue* member(JsonValue& v, std::string_view key) {
  auto* obj = std::get_if<JsonObject>(&v.value);
  if (obj == nullptr) return nullptr;
  for (auto& [k, x] : *obj) {
    if (k == key) return &x;
  }
  return nullptr;
}

// Sets `key` in an object whose members are in key order, as the generic reader keeps them.
void set_member(JsonValue& v, const std::string& key, JsonValue x) {
  auto& obj = std::get<JsonObject>(v.value);
  auto it = std::lower_bound(obj.begin(), obj.end(), key,
                             [](const auto& m, const std::string& k) { return m.first < k; });
  if (it != obj.end() && it->first == key) {
    it->second = std::move(x);
  } else {
    obj.emplace(it, key, std::move(x));
  }
}

// What the upstream should receive on `path` for the client's body.
JsonValue expected_upstream_body(std::string_view client_body, Path path) {
  JsonValue v = *types::parse_json(client_body);
  if (path == Path::Stream || path == Path::StreamWithBypassHeader) {
    JsonValue* options = member(v, "stream_options");
    if (options == nullptr) {
      set_member(v, "stream_options", JsonValue{JsonObject{}});
      options = member(v, "stream_options");
    }
    if (member(*options, "include_usage") == nullptr)
      set_member(*options, "include_usage", JsonValue{true});
  }
  return v;
}

// ---- the exchange ---------------------------------------------------------------------------

class ClientFixtures : public ::testing::TestWithParam<Row> {
 protected:
  // The local model is down, so the routed path classifies by keywords.
  ClientFixtures() : local_(FakeReply::text(503, "down")) {}

  FakeOpenAi upstream_;
  FakeOpenAi local_;
};

TEST_P(ClientFixtures, UpstreamGetsWhatTheClientSent) {
  const Row& row = GetParam();
  const std::string body = slurp(fixture_dir() / row.fixture);
  ASSERT_FALSE(body.empty());
  ProxyHarness proxy(test_config(upstream_.url("/v1"), local_.url("/v1/chat/completions")));

  const bool bypass = row.path == Path::Bypass || row.path == Path::StreamWithBypassHeader;
  const auto answer =
      row.protocol == Protocol::H1
          ? proxy.chat(body, bypass ? "x-quellmir-bypass: true\r\n" : "")
          : testing::chat_h2(proxy.port(), body,
                             bypass ? std::vector<std::pair<std::string, std::string>>{{"x-quellmir-bypass", "true"}}
                                    : std::vector<std::pair<std::string, std::string>>{});
  EXPECT_EQ(answer.status, 200u) << answer.body;

  const auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  const auto received = types::parse_json(seen[0].body);
  ASSERT_TRUE(received.has_value()) << seen[0].body;
  EXPECT_EQ(*received, expected_upstream_body(body, row.path)) << seen[0].body;

  // Values the records do not shape arrive as the client wrote them, member order included.
  // (A bypassed body goes as the client's bytes, its spacing too: both sides compare compact.)
  const std::string client_text = compact(body);
  const std::string sent_text = compact(seen[0].body);
  for (const char* key : {"parameters", "response_format", "metadata", "logit_bias", "prediction",
                          "tool_choice", "custom", "input_audio", "file"}) {
    for (const std::string_view value : values_of(client_text, key)) {
      EXPECT_NE(sent_text.find(value), std::string::npos) << key << ": " << value;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, ClientFixtures, ::testing::ValuesIn(rows()), row_name);

}  // namespace
}  // namespace quellmir::server
