/*
 * Starts a child with posix_spawn, its output and error streams on two pipes, and hands the read
 * ends to one reader thread. That thread fills out_ and err_, marks the output as closed, reaps
 * the child and publishes status_, signalling changed_ at each step. The waiting methods sleep on
 * changed_ and, like the getters, read the shared state under mutex_. As the status comes after
 * reading has stopped, a caller that gets one from wait() can read the captured text without
 * racing the reader. wait_for_file stands apart and polls the file system.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quellmir::testing_support {

namespace {

constexpr const char* kPassedOn[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                     "TSAN_OPTIONS"};

// Takes the error number as an argument because pipe2 leaves it in errno while posix_spawn returns
// it.
[[noreturn]] void fail(const std::string& what, int e) {
  throw std::runtime_error(what + ": " + std::strerror(e));
}

// Has no destructor: the constructor of Subprocess closes the write ends and the reader thread
// closes the read ends.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec, so that children spawned by other threads do not inherit them.
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2", errno);
    read = fds[0];
    write = fds[1];
  }
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Subprocess::Subprocess(const std::string& program, const SpawnOptions& options) {
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, since a later insertion could move the
  // strings. The null pointer after them ends the array for posix_spawn; envp is built the same
  // way.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto env = options.env;
  for (const char* name : kPassedOn) {
    // A value set by the caller wins, and a variable unset here stays unset in the child instead
    // of becoming empty.
    if (const char* v = std::getenv(name); v != nullptr && !env.contains(name)) env[name] = v;
  }
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe out, err;
  FileActions actions;
  // The actions run in the order they are added. The pipe ends must be copied to 1 and 2 before
  // everything from 3 up is closed; the copies made by dup2 do not carry close-on-exec.
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write, STDERR_FILENO);
  // The child gets the three standard streams and nothing else of the test process (its
  // listening sockets in particular).
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  const std::string cwd = options.cwd.string();
  // The directory changes before the program is executed, so a relative program path is resolved
  // from cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());

  // The parent must drop its own write ends after the spawn, or the reader would never see end of
  // file.
  const int rc =
      posix_spawn(&pid_, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  ::close(out.write);
  ::close(err.write);
  // The destructor does not run when a constructor throws, and no reader exists yet to close the
  // read ends.
  if (rc != 0) {
    ::close(out.read);
    ::close(err.read);
    fail("posix_spawn " + program, rc);
  }
  // Started last, because the reader uses pid_ without taking the lock.
  reader_ = std::thread([this, o = out.read, e = err.read] { run_reader(o, e); });
}

Subprocess::~Subprocess() {
  // Killing first ends a child that would otherwise keep its pipes open and the join waiting.
  kill();
  if (reader_.joinable()) reader_.join();
}

void Subprocess::run_reader(int out_fd, int err_fd) {
  // Both pipes are drained through one poll: reading one to its end first could leave the child
  // blocked on the other when that fills up.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without POLLIN also goes on to read(), which then returns 0 and closes the
      // entry.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the other pipe can still be waited
        // for.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  {
    std::lock_guard lock(mutex_);
    // Wakes wait_for_out, so that text which can no longer come does not cost the full timeout.
    output_closed_ = true;
    changed_.notify_all();
  }
  // Wait for the end without reaping, then reap under the lock: kill() checks the same
  // lock, so it never signals a pid that may already belong to another process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives code 3 and signal 0; death by SIGKILL leaves code empty and sets signal 9.
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  status_ = s;
  changed_.notify_all();
}

std::string Subprocess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Subprocess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Subprocess::wait_for_out(const std::function<bool(const std::string&)>& ready,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // ready runs with mutex_ held, so it must not call out() or another locking method of this
  // object.
  changed_.wait_for(lock, timeout, [&] { return ready(out_) || output_closed_; });
  return ready(out_);
}

bool Subprocess::wait_for_out(std::string_view needle, std::chrono::milliseconds timeout) const {
  return wait_for_out(
      [needle](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout);
}

std::optional<ExitStatus> Subprocess::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // On timeout the result is empty and the child keeps running.
  changed_.wait_for(lock, timeout, [&] { return status_.has_value(); });
  return status_;
}

void Subprocess::kill() {
  std::lock_guard lock(mutex_);
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::optional<std::string> wait_for_file(const std::filesystem::path& path, std::string_view needle,
                                         std::chrono::milliseconds timeout) {
  // Another process writes the file and nothing notifies us: look again every 10 ms
  // until the bound.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Opened anew each round, so a file that appears or is replaced later is found. The deadline
    // is checked after the look, so even a zero timeout reads once.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream content;
      content << in.rdbuf();
      if (content.str().find(needle) != std::string::npos) return content.str();
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quellmir::testing_support
