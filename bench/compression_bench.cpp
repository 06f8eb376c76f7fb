// Context compression on messages shaped like what code assistants send: a traceback
// with the question under it, a multi-file diff with a request, an `ls -la` listing, a
// long install log, a pasted file with line numbers, and prose only. Each reports the
// bytes and lines before and after as counters; copying the same text is the baseline.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pipeline/compression.hpp"

namespace {

using quellmir::config::TextCompressionConfig;
namespace pipeline = quellmir::pipeline;

struct Sample {
  const char* name;
  std::string text;
};

std::string traceback() {
  std::string s = "I get this error when I run the server with `python manage.py runserver`:\n\n";
  s += "Traceback (most recent call last):\n";
  for (int i = 0; i < 38; ++i) {
    s += fmt::format("  File \"/home/ana/.venv/lib/python3.11/site-packages/django/core/handlers/module{}.py\", line {}, in inner\n",
                     i, 40 + i * 13);
    s += fmt::format("    response = get_response_{}(request)\n", i);
  }
  s += "  File \"/home/ana/shop/orders/views.py\", line 27, in checkout\n    user = session['user_id']\n";
  s += "KeyError: 'user_id'\n\n";
  s += "It worked yesterday before I upgraded Django. Why does this happen and how do I fix it?\n";
  return s;
}

std::string diff() {
  std::string s = "Please review this change before I merge it, especially the retry logic:\n\n";
  const char* files[] = {"src/net/client.cpp", "src/net/client.hpp", "tests/net/client_test.cpp"};
  int hunks[] = {14, 3, 9};
  for (int f = 0; f < 3; ++f) {
    s += fmt::format("diff --git a/{0} b/{0}\nindex 3f2a1b0..9c4d7e2 100644\n--- a/{0}\n+++ b/{0}\n", files[f]);
    for (int h = 0; h < hunks[f]; ++h) {
      const int at = 20 + h * 40;
      s += fmt::format("@@ -{0},5 +{0},7 @@ void Client::step{1}()\n", at, h);
      s += fmt::format("   auto conn = pool_.take();\n   if (!conn) return;\n-  send(conn, req{0});\n", h);
      s += fmt::format("+  for (int attempt = 0; attempt < 3; ++attempt) {{\n+    if (send(conn, req{0})) break;\n+  }}\n", h);
      s += "   log_sent();\n   conn.release();\n";
    }
  }
  s += "\nDoes the retry loop look right to you?\n";
  return s;
}

std::string listing() {
  std::string s = "Here is my build folder, which of these can I delete safely?\n\n$ ls -la build\ntotal 1844\n";
  for (int i = 0; i < 64; ++i) {
    s += fmt::format("-rw-r--r--  1 ana  staff  {:>7} Mar {:>2} 14:{:02} artifact_{:02}.o\n", 1000 + i * 731, 1 + i % 28,
                     i % 60, i);
  }
  return s;
}

std::string install_log() {
  std::string s = "npm install fails on the CI machine, log below.\n\n```\n";
  for (int i = 0; i < 220; ++i) {
    s += fmt::format("npm WARN deprecated package-{}@1.{}.0: this version is no longer supported\n", i, i % 9);
  }
  s += "npm ERR! code ERESOLVE\nnpm ERR! ERESOLVE unable to resolve dependency tree\n";
  s += "npm ERR! peer react@\"^17.0.0\" from react-dom@17.0.2\n```\n\nWhat should I change in package.json?\n";
  return s;
}

std::string pasted_file() {
  std::string s = "<file path=\"src/billing/invoice.ts\">\n";
  for (int i = 1; i <= 320; ++i) {
    s += fmt::format("{:>4} | const line{} = computeTotal(items[{}], taxRate);\n", i, i, i % 7);
  }
  s += "</file>\nAdd error handling for a missing tax rate in computeTotal.\n";
  return s;
}

std::string prose() {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    s += "We want the billing service split so that invoices and payments can be deployed "
         "on their own; the database is shared for now.\n";
  }
  return s + "How would you draw the module boundaries?\n";
}

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = {{"traceback", traceback()}, {"diff", diff()},
                                          {"listing", listing()},     {"install_log", install_log()},
                                          {"pasted_file", pasted_file()}, {"prose", prose()}};
  return all;
}

std::int64_t count_lines(const std::string& s) {
  std::int64_t n = 0;
  for (const char c : s) n += c == '\n';
  return n + (!s.empty() && s.back() != '\n');
}

void BM_CompressText(benchmark::State& state) {
  const Sample& sample = samples()[static_cast<std::size_t>(state.range(0))];
  const TextCompressionConfig settings;
  const auto once = pipeline::compress_text(settings, sample.text);
  const std::string& after = once ? *once : sample.text;
  for (auto _ : state) {
    auto out = pipeline::compress_text(settings, sample.text);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(sample.name);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample.text.size()));
  state.counters["bytes_before"] = static_cast<double>(sample.text.size());
  state.counters["bytes_after"] = static_cast<double>(after.size());
  state.counters["lines_before"] = static_cast<double>(count_lines(sample.text));
  state.counters["lines_after"] = static_cast<double>(count_lines(after));
}

// The baseline: one copy of the same text.
void BM_CopyText(benchmark::State& state) {
  const Sample& sample = samples()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    std::string copy = sample.text;
    benchmark::DoNotOptimize(copy);
  }
  state.SetLabel(sample.name);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample.text.size()));
}

BENCHMARK(BM_CompressText)->DenseRange(0, 5);
BENCHMARK(BM_CopyText)->DenseRange(0, 5);

}  // namespace

BENCHMARK_MAIN();
