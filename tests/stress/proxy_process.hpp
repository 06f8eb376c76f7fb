#pragma once
// The program under load: started as a child process on 127.0.0.1 port 0, its port found
// from its own listening socket, and its open descriptors and resident memory read from
// /proc while it serves.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "inbound/server_support.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "types/json.hpp"
#include "types/json_value.hpp"

namespace quellmir::stress {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kLocalModel = "local-stress-model";
inline constexpr std::string_view kRemoteModel = "gpt-stress";

/// True when built with AddressSanitizer, which makes every request several times dearer.
inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

/// Raises this process's soft descriptor limit (inherited by children) so that several
/// hundred connections on both ends fit.
inline void raise_fd_limit(rlim_t wanted = 8192) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t target = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
  if (lim.rlim_cur < target) {
    lim.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

/// Marks every descriptor of this process close-on-exec, so that a child started next does
/// not hold the fakes' listening sockets (which would keep accepting after a fake is gone).
inline void close_on_exec_all() {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  for (int fd : fds) {
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

/// Socket inodes of the listening TCP sockets in /proc/net/tcp, by port.
inline std::optional<std::uint16_t> listening_port_of(const std::set<std::string>& inodes) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode;
    if (state != "0A" || !inodes.contains(inode)) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    return static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
  }
  return std::nullopt;
}

/// The socket inodes among the open descriptors of `pid`.
inline std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (target.starts_with("socket:[") && target.ends_with("]")) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

/// The member at `path` of a JSON object as an unsigned integer; throws when missing.
inline std::uint64_t member_u64(const types::JsonValue& root, std::initializer_list<std::string_view> path) {
  const types::JsonValue* v = &root;
  std::string where;
  for (auto key : path) {
    where += "/" + std::string(key);
    v = v->find(key);
    if (v == nullptr) throw std::runtime_error("no member " + where);
  }
  if (const auto* i = std::get_if<std::int64_t>(&v->value); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v->value)) return *u;
  throw std::runtime_error("not an unsigned integer: " + where);
}

struct ProcessOptions {
  std::string upstream_base;
  std::string local_endpoint;
  unsigned upstream_timeout_secs = 120;
  std::string log_level = "error";
  /// More lines of the `server` section, each "  key: value\n".
  std::string server_lines;
  /// Appended to this process's ASAN_OPTIONS for the child.
  std::string extra_asan_options;
};

class ProxyProcess {
 public:
  explicit ProxyProcess(const ProcessOptions& o) {
    raise_fd_limit();
    close_on_exec_all();
    dir_.mkdir("home");
    dir_.write("stress.yaml", "server:\n  bind: \"127.0.0.1:0\"\n  upstream-url: \"" + o.upstream_base +
                                  "\"\n  upstream-timeout-secs: " + std::to_string(o.upstream_timeout_secs) +
                                  "\n" + o.server_lines + "llm:\n  endpoint: \"" + o.local_endpoint + "\"\n  model: \"" +
                                  std::string(kLocalModel) +
                                  // No verdict cache and no bound on the calls in flight, so
                                  // that every pipeline request asks the local model and the
                                  // tests can count one call per request.
                                  "\"\n  max-concurrent-calls: 0\nrouting:\n  verdict-cache-entries: 0\nlogging:\n  level: \"" +
                                  o.log_level + "\"\n");
    testing_support::SpawnOptions spawn{.args = {"-c", "stress.yaml"},
                                        .env = {{"HOME", (dir_.path() / "home").string()}, {"NO_COLOR", "1"}},
                                        .cwd = dir_.path()};
    if (!o.extra_asan_options.empty()) {
      const char* inherited = std::getenv("ASAN_OPTIONS");
      spawn.env["ASAN_OPTIONS"] = (inherited != nullptr ? std::string(inherited) + ":" : std::string()) +
                                  o.extra_asan_options;
    }
    // Another build of the binary may be measured against this one's tests.
    const char* binary = std::getenv("QUELLMIR_STRESS_BINARY");
    process_ = std::make_unique<testing_support::Subprocess>(binary != nullptr ? binary : QUELLMIR_BINARY, spawn);
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (auto p = listening_port_of(socket_inodes(process_->pid()))) {
        port_ = *p;
        break;
      }
      if (process_->wait(50ms)) break;  // ended: start-up failed
    }
    if (port_ == 0) throw std::runtime_error("the proxy did not listen: " + process_->out() + process_->err());
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  const testing_support::Subprocess& process() const { return *process_; }
  bool running() const { return !process_->wait(0ms).has_value(); }

  /// Open descriptors of the process.
  std::size_t open_fds() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  /// The kernel's TCP table line (addresses in hex, state) of the socket with this inode.
  std::string socket_line(const std::string& inode) const {
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::ifstream in("/proc/" + std::to_string(pid()) + table);
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f[10];
        for (auto& x : f) fields >> x;
        if (f[9] == inode) return f[1] + " " + f[2] + " st=" + f[3];
      }
    }
    return "(not tcp)";
  }

  /// "fd -> what it refers to" for every open descriptor, one per line (for failure output).
  std::string fd_listing() const {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(it->path(), link_ec);
      std::string what = link_ec ? "?" : target.string();
      if (what.starts_with("socket:[")) what += " " + socket_line(what.substr(8, what.size() - 9));
      out += it->path().filename().string() + " -> " + what + "\n";
    }
    return out;
  }

  /// Waits until at most `n` descriptors are open; the last count seen.
  std::size_t wait_fds_at_most(std::size_t n, std::chrono::milliseconds bound) const {
    const auto deadline = Clock::now() + bound;
    std::size_t seen = open_fds();
    while (seen > n && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);  // polling a count the kernel keeps; no event to wait on
      seen = open_fds();
    }
    return seen;
  }

  /// Resident set size in bytes (VmRSS).
  std::uint64_t rss_bytes() const { return status_bytes("VmRSS:"); }
  /// The highest resident set size so far in bytes (VmHWM).
  std::uint64_t peak_rss_bytes() const { return status_bytes("VmHWM:"); }

  std::optional<http::testing::Reply> exchange(std::string_view request_text) const {
    http::testing::RawClient client(port_);
    if (!client.connected()) return std::nullopt;
    return client.exchange(request_text);
  }

  /// /health answers 200 with its fixed body.
  bool healthy() const {
    const auto r = exchange(http::testing::request_text("GET", "/health"));
    return r && r->status == 200 && r->body == R"({"service":"quellmir","status":"healthy","version":"0.1.0"})";
  }

  /// The parsed /stats answer; throws when there is none.
  types::JsonValue stats() const {
    const auto r = exchange(http::testing::request_text("GET", "/stats"));
    if (!r || r->status != 200) throw std::runtime_error("no /stats answer");
    auto parsed = types::parse_json(r->body);
    if (!parsed) throw std::runtime_error("/stats is not JSON: " + r->body);
    return std::move(*parsed);
  }

  /// POSTs a chat request body; the answer or nullopt.
  std::optional<http::testing::Reply> chat(std::string_view body, std::string_view extra_headers = {}) const {
    return exchange(http::testing::post_text(
        "/v1/chat/completions", body, "content-type: application/json\r\n" + std::string(extra_headers)));
  }

 private:
  std::uint64_t status_bytes(std::string_view field) const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    }
    return 0;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::Subprocess> process_;
  std::uint16_t port_ = 0;
};

/// A chat request body with one user message.
inline std::string chat_body(std::string_view model, std::string_view user_text, bool stream = false) {
  std::string out = R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
                    std::string(user_text) + "\"}]";
  if (stream) out += R"(,"stream":true)";
  out += '}';
  return out;
}

}  // namespace quellmir::stress
