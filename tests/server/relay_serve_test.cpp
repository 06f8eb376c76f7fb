// The streaming relay behind the real listener, read over HTTP/1.1 and cleartext HTTP/2:
// bytes arrive exactly as the upstream sent them, a broken upstream aborts the client's
// answer, and a client that goes away cancels the upstream transfer.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inbound/h2_frames.hpp"
#include "inbound/server_support.hpp"
#include "log/log.hpp"
#include "server/relay_rig.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"
#include "types/json.hpp"

namespace quellmir::server::relay_testing {
namespace {

using http::testing::H2Client;
using http::testing::Probe;
using http::testing::RawClient;

// Passes the relay's body on and reports to `probe` when the server lets it go.
class WatchedStream final : public http::BodyStream {
 public:
  WatchedStream(std::unique_ptr<http::BodyStream> inner, std::shared_ptr<Probe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  ~WatchedStream() override {
    inner_.reset();
    probe_->update([](Probe& p) { p.destroyed = true; });
  }
  asio::awaitable<Piece> next() override {
    probe_->update([](Probe& p) { ++p.pulled; });
    co_return co_await inner_->next();
  }
  std::optional<Piece> try_next() override {
    auto piece = inner_->try_next();
    if (piece) probe_->update([](Probe& p) { ++p.pulled; });
    return piece;
  }

 private:
  std::unique_ptr<http::BodyStream> inner_;
  std::shared_ptr<Probe> probe_;
};

// `returned.pulled` counts the relay calls that have returned.
asio::awaitable<http::Response> answer_chat(SharedState state, std::shared_ptr<Probe> probe,
                                            std::shared_ptr<Probe> returned, http::Request req) {
  auto parsed = types::read_request(req.body);
  if (!parsed) co_return http::Response{.status = 400, .body = parsed.error().display()};
  std::optional<std::string> authorization;
  if (const auto a = req.header("authorization")) authorization = std::string(*a);
  auto res = co_await relay_stream(std::move(state), std::move(*parsed), std::move(authorization));
  returned->update([](Probe& p) { ++p.pulled; });
  if (!res) {
    const auto answer = error::to_answer(res.error());
    co_return http::Response{
        .status = answer.status, .headers = {{"content-type", "application/json"}}, .body = answer.body};
  }
  res->stream = std::make_unique<WatchedStream>(std::move(res->stream), std::move(probe));
  co_return std::move(*res);
}

http::Handler relay_handler(SharedState state, std::shared_ptr<Probe> probe, std::shared_ptr<Probe> returned) {
  return [state = std::move(state), probe = std::move(probe), returned = std::move(returned)](http::Request req) {
    return answer_chat(state, probe, returned, std::move(req));
  };
}

enum class Protocol { H1, H2 };

class RelayServe : public ::testing::Test {
 protected:
  // Connections still winding down hold upstream transfers whose completions go to the
  // server's threads: both sides stop before either is destroyed.
  ~RelayServe() override {
    server_.stop();
    rig_.rt.stop();
  }

  // What a client read: status, headers, the body bytes, and whether the answer ended
  // properly (false when it was cut off).
  struct Read {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false;
  };

  Read post(Protocol protocol, const std::string& body) {
    return protocol == Protocol::H1 ? post_h1(body) : post_h2(body);
  }

  // Raw HTTP/1.1, with the chunked framing taken apart here so a cut-off answer still
  // shows the bytes that made it.
  Read post_h1(const std::string& body) {
    RawClient c(server_.port());
    Read out;
    if (!c.send(http::testing::post_text("/v1/chat/completions", body,
                                         "authorization: Bearer sk-1\r\ncontent-type: application/json\r\n"
                                         "connection: close\r\n"))) {
      return out;
    }
    std::string raw;
    c.wait_closed(10s, &raw);
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return out;
    std::string_view head(raw.data(), head_end);
    out.status = static_cast<unsigned>(std::stoul(std::string(head.substr(9, 3))));
    head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
    while (!head.empty()) {
      const auto eol = std::min(head.find("\r\n"), head.size());
      const auto line = head.substr(0, eol);
      const auto colon = line.find(": ");
      std::string name(line.substr(0, colon));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.headers.emplace_back(std::move(name), std::string(line.substr(colon + 2)));
      head.remove_prefix(std::min(head.size(), eol + 2));
    }
    std::string_view rest(raw);
    rest.remove_prefix(head_end + 4);
    for (;;) {
      const auto eol = rest.find("\r\n");
      if (eol == std::string_view::npos) break;
      const std::size_t size = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
      if (rest.size() < eol + 2 + size + 2) {
        out.body.append(rest.substr(eol + 2, size));  // a cut piece
        break;
      }
      if (size == 0) {
        out.complete = rest.substr(eol + 2) == "\r\n";
        break;
      }
      out.body.append(rest.substr(eol + 2, size));
      rest.remove_prefix(eol + 2 + size + 2);
    }
    return out;
  }

  // curl with prior knowledge; a broken answer makes it exit with an error.
  Read post_h2(const std::string& body) {
    testing_support::TempDir dir;
    const auto file = dir.write("body.json", body);
    const auto [printed, status] = http::testing::run_command(
        "timeout 30 curl -sS -i --http2-prior-knowledge -H 'authorization: Bearer sk-1' "
        "-H 'content-type: application/json' --data-binary @" +
        file.string() + " '" + server_.url("/v1/chat/completions") + "' 2>/dev/null");
    Read out;
    const auto split = printed.find("\r\n\r\n");
    if (!printed.starts_with("HTTP/2 ") || split == std::string::npos) return out;
    out.status = static_cast<unsigned>(std::stoul(printed.substr(7, 3)));
    std::string_view head(printed.data(), split);
    head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
    while (!head.empty()) {
      const auto eol = std::min(head.find("\r\n"), head.size());
      const auto line = head.substr(0, eol);
      const auto colon = line.find(": ");
      out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      head.remove_prefix(std::min(head.size(), eol + 2));
    }
    out.body = printed.substr(split + 4);
    out.complete = status == 0;
    return out;
  }

  static std::optional<std::string> header(const Read& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }

  const std::string request_body_ = types::write_request(stream_request(kRemoteModel));
  log::Capture cap_{"quellmir::server=info"};
  RelayRig rig_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<Probe> returned_ = std::make_shared<Probe>();
  http::testing::TestServer server_{relay_handler(rig_.state, probe_, returned_)};
};

// ---- Byte for byte ----

struct ExactCase {
  const char* name;
  Protocol protocol;
  bool large;
  // The upstream sends its whole answer at once, with a declared length (a fast
  // upstream): over HTTP/1.1 the answer is then written with its head.
  bool whole = false;
};

const ExactCase kExactCases[] = {
    {"Http1Events", Protocol::H1, false},
    {"Http2Events", Protocol::H2, false},
    {"Http1LargeStream", Protocol::H1, true},
    {"Http2LargeStream", Protocol::H2, true},
    {"Http1AnswerInWhole", Protocol::H1, false, true},
    {"Http2AnswerInWhole", Protocol::H2, false, true},
    {"Http1LargeAnswerInWhole", Protocol::H1, true, true},
};

// Pieces as an upstream might cut them: events split mid-line and mid-CRLF, comments,
// bytes that are not UTF-8, and the usage in the last event before [DONE].
std::vector<Reply::Chunk> upstream_pieces(bool large) {
  std::vector<Reply::Chunk> pieces;
  const std::string first = "data: " + delta_payload("Hel") + "\r\n\r\n";
  pieces.push_back({first.substr(0, 20), 0ms});
  pieces.push_back({first.substr(20, first.size() - 21), 2ms});
  pieces.push_back({first.substr(first.size() - 1) + ": keep-alive \xff\xfe\n\n", 2ms});
  const int events = large ? 3000 : 3;
  std::string batch;
  for (int i = 0; i < events; ++i) {
    batch += "data: " + delta_payload("token number " + std::to_string(i) + " \xc3\xa9") + "\n\n";
    if (batch.size() > 7000) pieces.push_back({std::exchange(batch, {}), 0ms});
  }
  batch += "data: " + usage_payload(7, 3) + "\n\n";
  pieces.push_back({batch, 2ms});
  pieces.push_back({"data: [DONE]\n\n", 2ms});
  return pieces;
}

class RelayExact : public RelayServe, public ::testing::WithParamInterface<ExactCase> {};

TEST_P(RelayExact, ClientGetsExactlyTheUpstreamBytes) {
  const ExactCase& c = GetParam();
  const auto pieces = upstream_pieces(c.large);
  std::string expected;
  for (const auto& p : pieces) expected += p.data;
  rig_.upstream.push(c.whole ? Reply::text(200, expected, "text/event-stream") : Reply::stream(pieces));

  const Read r = post(c.protocol, request_body_);
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(header(r, "content-type"), "text/event-stream");
  EXPECT_EQ(header(r, "cache-control"), "no-cache");
  EXPECT_EQ(header(r, "x-accel-buffering"), "no");
  EXPECT_EQ(r.body.size(), expected.size());
  EXPECT_TRUE(r.body == expected) << "body differs";

  const auto seen = rig_.upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-1");

  ASSERT_TRUE(cap_.wait_for("Stream complete", 5s));
  EXPECT_TRUE(cap_.messages("quellmir::server").back().ends_with(fmt::format("s bytes={})", expected.size())));
  const ProxyStats s = rig_.stats->snapshot();
  EXPECT_EQ(s.remote_stream_requests, 1u);
  EXPECT_EQ(s.remote_stream_input_tokens, 7u);
  EXPECT_EQ(s.remote_stream_output_tokens, 3u);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayExact, ::testing::ValuesIn(kExactCases), testing_support::CaseName{});

// ---- A broken upstream cuts the client's answer off ----

struct AbortCase {
  const char* name;
  Protocol protocol;
};

const AbortCase kAbortCases[] = {{"Http1", Protocol::H1}, {"Http2", Protocol::H2}};

class RelayAbort : public RelayServe, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(RelayAbort, UpstreamClosingMidBodyAbortsTheAnswer) {
  const std::string sent = "data: " + delta_payload("Hel") + "\n\ndata: {\"choi";
  rig_.upstream.push(Reply::close_mid_body(sent, sent.size() + 100));

  if (GetParam().protocol == Protocol::H1) {
    const Read r = post_h1(request_body_);
    EXPECT_EQ(r.status, 200u);
    EXPECT_FALSE(r.complete);  // no last chunk: the connection was closed instead
    EXPECT_EQ(r.body, sent);
  } else {
    // Frame by frame: what the wire carries, whatever a client library makes of a reset.
    H2Client client(server_.port());
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.request(1, "POST", "/v1/chat/completions", request_body_));
    std::string body;
    std::optional<http::testing::Frame> reset;
    while (auto f = client.next_frame()) {
      if (f->stream != 1) continue;
      if (f->type == http::testing::kHeaders) {
        EXPECT_EQ(f->indexed_status(), 200u);
      }
      if (f->type == http::testing::kData) {
        body += f->payload;
        EXPECT_EQ(f->flags & http::testing::kEndStream, 0);
      }
      if (f->type == http::testing::kRstStream) {
        reset = f;
        break;
      }
    }
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->u32_at(0), 2u);  // INTERNAL_ERROR
    EXPECT_EQ(body, sent);
  }

  ASSERT_TRUE(cap_.wait_for("Stream mid-response disconnect", 5s));
  EXPECT_TRUE(probe_->wait([](const Probe& p) { return p.destroyed; }));
  const auto msgs = cap_.messages("quellmir::server");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].starts_with("Stream mid-response disconnect (model=gpt-test elapsed=")) << msgs[0];
  EXPECT_NE(msgs[0].find(fmt::format("s bytes={} connect=false timeout=false): ", sent.size())), std::string::npos)
      << msgs[0];
  EXPECT_EQ(rig_.stats->snapshot().stream_mid_errors, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayAbort, ::testing::ValuesIn(kAbortCases), testing_support::CaseName{});

// ---- A client that goes away ----

enum class Vanish { H1Close, H2Reset, H2Close };

struct VanishCase {
  const char* name;
  Vanish how;
};

const VanishCase kVanishCases[] = {
    {"Http1ConnectionClosed", Vanish::H1Close},
    {"Http2StreamReset", Vanish::H2Reset},
    {"Http2ConnectionClosed", Vanish::H2Close},
};

class RelayVanish : public RelayServe, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(RelayVanish, UpstreamTransferIsCancelledAndNothingIsLoggedOrCounted) {
  const VanishCase& c = GetParam();
  const std::string first = "data: " + delta_payload("first") + "\n\n";
  // The second event would come only after the test's bounds.
  rig_.upstream.push(Reply::stream({{first, 0ms}, {"data: " + usage_payload(7, 3) + "\n\n", 60s}}));

  if (c.how == Vanish::H1Close) {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(http::testing::post_text("/v1/chat/completions", request_body_,
                                                     "content-type: application/json\r\n")));
    std::string seen;
    for (int i = 0; i < 50 && seen.find(first) == std::string::npos; ++i) seen += client.receive_some(65536, 5s);
    ASSERT_NE(seen.find(first), std::string::npos) << seen;
    ASSERT_TRUE(probe_->wait([](const Probe& p) { return p.pulled >= 2; }));  // waiting for more
    client.close();
  } else {
    auto client = std::make_unique<H2Client>(server_.port());
    ASSERT_TRUE(client->handshake());
    ASSERT_TRUE(client->request(1, "POST", "/v1/chat/completions", request_body_));
    const auto data = client->await_frame(http::testing::kData, 1);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->payload, first);
    ASSERT_TRUE(probe_->wait([](const Probe& p) { return p.pulled >= 2; }));
    if (c.how == Vanish::H2Reset) {
      ASSERT_TRUE(client->reset(1, 0x8));  // CANCEL
    } else {
      client.reset();
    }
  }

  // The upstream connection is dropped long before its next event was due.
  EXPECT_TRUE(rig_.upstream.wait_for_peer_closed(1, 5s));
  ASSERT_TRUE(probe_->wait([](const Probe& p) { return p.destroyed; }));
  // The body is gone, so everything it could have logged or counted has happened.
  EXPECT_TRUE(cap_.messages("quellmir::server").empty()) << cap_.messages("quellmir::server").front();
  const ProxyStats s = rig_.stats->snapshot();
  EXPECT_EQ(s.stream_mid_errors, 0u);
  EXPECT_EQ(s.remote_stream_requests, 1u);
  EXPECT_EQ(s.remote_stream_input_tokens, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayVanish, ::testing::ValuesIn(kVanishCases), testing_support::CaseName{});

TEST_F(RelayServe, StreamResetBeforeTheHeadCancelsTheCallWithoutDiagnostics) {
  rig_.upstream.push(Reply::hang());
  H2Client client(server_.port());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.request(1, "POST", "/v1/chat/completions", request_body_));
  ASSERT_TRUE(rig_.upstream.wait_for_requests(1, 5s));
  ASSERT_TRUE(client.reset(1, 0x8));  // CANCEL

  EXPECT_TRUE(rig_.upstream.wait_for_peer_closed(1, 5s));
  ASSERT_TRUE(returned_->wait([](const Probe& p) { return p.pulled >= 1; }));
  // The upstream did not fail: no connect-failure line and no probe.
  EXPECT_TRUE(cap_.messages("quellmir::server").empty()) << cap_.messages("quellmir::server").front();
  EXPECT_EQ(rig_.stats->snapshot().remote_stream_requests, 1u);
}

}  // namespace
}  // namespace quellmir::server::relay_testing
