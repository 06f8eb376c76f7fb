#pragma once
// The program as a child process on 127.0.0.1 port 0 in front of one fake upstream, its
// port found from its own listening socket, with a console and a file log.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "stress/proxy_process.hpp"
#include "support/fake_openai.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace quellmir::integration {

using namespace std::chrono_literals;

inline constexpr auto kBound = 30s;

// The program serving one fake upstream, with its console and file log.
class Proxy {
 public:
  /// `server_yaml`: more lines of the `server` section; `more_yaml`: further sections.
  explicit Proxy(const testing_support::FakeOpenAi& upstream, const std::string& server_yaml = {},
                 const std::string& more_yaml = {}) {
    dir_.mkdir("home");
    dir_.write("q.yaml", "server:\n  bind: \"127.0.0.1:0\"\n  upstream-url: \"" + upstream.url("/v1") +
                             "\"\n" + server_yaml + "logging:\n  file: \"" + (dir_.path() / "proxy.log").string() +
                             "\"\n" + more_yaml);
    process_ = std::make_unique<testing_support::Subprocess>(
        QUELLMIR_BINARY, testing_support::SpawnOptions{.args = {"-c", "q.yaml"},
                                      .env = {{"HOME", (dir_.path() / "home").string()}, {"NO_COLOR", "1"}},
                                      .cwd = dir_.path()});
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline && port_ == 0) {
      if (auto p = stress::listening_port_of(stress::socket_inodes(process_->pid()))) port_ = *p;
      if (process_->wait(20ms)) break;  // ended: start-up failed
    }
  }

  std::uint16_t port() const { return port_; }
  testing_support::Subprocess& process() { return *process_; }
  void signal(int number) const { ::kill(process_->pid(), number); }

  // The log file's whole text (the daily file the base name becomes).
  std::string log_file() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (entry.path().filename().string().starts_with("proxy.log")) {
        std::ifstream in(entry.path());
        text.append(std::istreambuf_iterator<char>(in), {});
      }
    }
    return text;
  }

 private:
  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::Subprocess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace quellmir::integration
