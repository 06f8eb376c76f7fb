#pragma once
// A chat-completion server for load runs that answers by what it is asked: a request with
// "stream":true gets an event stream paced by a timer, any other one a whole completion
// (or, as the local model, a verdict). It keeps counts only, never the requests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quellmir::stress {

/// Text in a user message that the verdict-giving local model classifies as SHELL; every
/// other message is classified ARCHITECTURE.
inline constexpr std::string_view kShellMarker = "zq-shell-marker";
/// Completion tokens of a streamed answer: one per content event.
inline constexpr unsigned kStreamEvents = 10;
inline constexpr unsigned kStreamPromptTokens = 10;
inline constexpr unsigned kWholePromptTokens = 12;
inline constexpr unsigned kWholeCompletionTokens = 4;
/// Content of every whole completion of the upstream role.
inline constexpr std::string_view kWholeContent = "stress-ok";

struct LoadUpstreamCounts {
  std::uint64_t whole = 0;
  std::uint64_t streams_started = 0;
  std::uint64_t streams_finished = 0;
  /// Streams whose peer went away before the last byte.
  std::uint64_t streams_cut = 0;

  bool operator==(const LoadUpstreamCounts&) const = default;
};

class LoadUpstream {
 public:
  enum class Role { Upstream, LocalModel };
  /// Listens on 127.0.0.1 with a free port, served by one thread of its own.
  LoadUpstream(Role role, std::chrono::milliseconds event_gap);
  /// Closes every connection and joins the thread.
  ~LoadUpstream();
  LoadUpstream(const LoadUpstream&) = delete;
  LoadUpstream& operator=(const LoadUpstream&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view path) const;
  LoadUpstreamCounts counts() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quellmir::stress
