#pragma once
// Runs a program as a child process for tests: arguments, environment and working
// directory given; standard output and error captured; every wait bounded.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quellmir::testing_support {

struct ExitStatus {
  /// Set when the process ended through exit(); otherwise it was ended by `signal`.
  std::optional<int> code;
  int signal = 0;
};

struct SpawnOptions {
  std::vector<std::string> args;
  /// The child's whole environment. Sanitizer option variables of this process are
  /// passed on as well unless set here.
  std::map<std::string, std::string> env;
  /// Working directory of the child; this process's own when empty.
  std::filesystem::path cwd;
};

class Subprocess {
 public:
  /// Starts `program` (a path, not looked up in PATH). Throws std::runtime_error when it
  /// cannot be started.
  Subprocess(const std::string& program, const SpawnOptions& options);
  /// Kills the child if it still runs and reaps it.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  /// Output captured so far.
  std::string out() const;
  std::string err() const;

  /// Waits until `ready(out)` holds or the child's output ends, at most `timeout`;
  /// returns whether it held.
  bool wait_for_out(const std::function<bool(const std::string&)>& ready,
                    std::chrono::milliseconds timeout) const;
  /// Waits until standard output contains `needle`.
  bool wait_for_out(std::string_view needle, std::chrono::milliseconds timeout) const;

  /// Waits for the child to end (and its output to be read), at most `timeout`.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout) const;

  /// Sends SIGKILL to the child if it has not been reaped yet.
  void kill();

 private:
  void run_reader(int out_fd, int err_fd);

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool output_closed_ = false;
  std::optional<ExitStatus> status_;  // set once the child is reaped
  std::thread reader_;
};

/// Waits until the file at `path` exists and contains `needle`, at most `timeout`.
/// Returns its content then, or nullopt.
std::optional<std::string> wait_for_file(const std::filesystem::path& path, std::string_view needle,
                                         std::chrono::milliseconds timeout);

}  // namespace quellmir::testing_support
