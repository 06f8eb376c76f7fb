// Standalone fake chat-completion server for load tests: prints its URL, serves until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "support/fake_openai.hpp"

using quellmir::testing_support::FakeOpenAi;
using quellmir::testing_support::Reply;

namespace {

// Sends one chunk per content event, then a chunk with empty choices that carries the usage, then
// the [DONE] marker. With 20 events that makes 22 payloads, tok0 to tok19 among them, and a usage
// of 20 completion and 30 total tokens. The delay applies to the last two payloads as well.
Reply sse_reply(unsigned events, std::chrono::milliseconds delay) {
  std::vector<std::string> payloads;
  // Doubled braces are fmt's escape for literal ones, so only the single {} takes the counter.
  for (unsigned i = 0; i < events; ++i)
    payloads.push_back(fmt::format(
        R"({{"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":"test-model","choices":[{{"index":0,"delta":{{"content":"tok{} "}},"finish_reason":null}}]}})",
        i));
  payloads.push_back(fmt::format(
      R"({{"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":"test-model","choices":[],"usage":{{"prompt_tokens":10,"completion_tokens":{},"total_tokens":{}}}}})",
      events, events + 10));
  payloads.push_back("[DONE]");
  return Reply::sse(payloads, delay);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Fake OpenAI-compatible chat-completion server (loopback only)"};
  unsigned port = 0;
  std::string mode = "completion";
  unsigned events = 20;
  unsigned delay_ms = 0;
  app.add_option("--port", port, "Port on 127.0.0.1 (0 picks a free one)");
  app.add_option("--mode", mode, "completion | sse | verdict")
      ->check(CLI::IsMember({"completion", "sse", "verdict"}));
  app.add_option("--events", events, "Content events per streamed answer (sse)");
  app.add_option("--delay-ms", delay_ms, "Delay before each event (sse) or before the head (others)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp derives from ParseError, so it has to be caught first; otherwise asking for help
    // would end with status 2.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  // Checked while still unsigned: the cast below would turn 65536 into 0 and silently pick a free
  // port.
  if (port > 65535) {
    std::fprintf(stderr, "--port must be at most 65535\n");
    return 2;
  }

  std::chrono::milliseconds delay(delay_ms);
  Reply reply = mode == "sse" ? sse_reply(events, delay)
                : mode == "verdict"
                    ? Reply::completion(R"({"intent": "SIMPLE_CODE", "confidence": 0.92, "reasoning": "small edit"})", 120, 24)
                          .with_head_delay(delay)
                    : Reply::completion("Hello from the fake model.").with_head_delay(delay);

  // Block the stop signals before the server thread starts so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads inherit the mask of the thread that creates them. A blocked signal stays pending, so
  // one that arrives before sigwait is not lost.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeOpenAi server(std::move(reply), static_cast<std::uint16_t>(port));
  // Nobody reads what a standalone server recorded: a long load run must not grow it.
  server.keep_bodies(false);
  std::printf("%s\n", server.url("").c_str());
  // Output to a pipe is buffered, and sigwait blocks next, so without the flush a waiting script
  // would not see the URL.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
