// Process entry: command line, configuration, logging, then the server.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <CLI/CLI.hpp>

#include "cache/store.hpp"
#include "config/config.hpp"
#include "inbound/server.hpp"
#include "log/log.hpp"
#include "outbound/executors.hpp"
#include "server/proxy_server.hpp"
#include "server/shutdown.hpp"

namespace asio = boost::asio;

namespace {

constexpr const char* kVersion = QUELLMIR_VERSION;

struct Args {
  std::string config = "quellmir.yaml";
  std::optional<std::string> log_level;
  bool check_config = false;
  bool clear_cache = false;
};

// Parses the command line; an exit status when the process should end right away.
std::variant<int, Args> parse_args(int argc, char** argv) {
  CLI::App app{"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
               "quellmir"};
  app.set_version_flag("-V,--version", std::string("quellmir ") + kVersion);
  app.failure_message(CLI::FailureMessage::help);
  Args args;
  app.add_option("-c,--config", args.config, "Configuration file path")
      ->type_name("CONFIG")
      ->capture_default_str();
  app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL");
  app.add_flag("--check-config", args.check_config,
               "Load and validate the configuration, print the file used, and exit");
  app.add_flag("--clear-cache", args.clear_cache,
               "Remove every answer from the configuration's answer cache, and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return args;
}

void print_failure(const std::string& debug_form) {
  std::fprintf(stderr, "Error: %s\n", debug_form.c_str());
  std::fflush(stderr);
}

// The start-up sequence; returns the exit status. `executors` are those of the worker
// threads, one io_context each.
asio::awaitable<int> start(Args args, quellmir::http::Executors executors) {
  std::string note;
  auto config = quellmir::config::Config::load(args.config, &note);
  if (!config) {
    print_failure(config.error().debug());
    co_return 1;
  }

  quellmir::log::Options log_options;
  log_options.filter = args.log_level ? *args.log_level : config->logging.level;
  log_options.file = config->logging.file;
  log_options.color = quellmir::log::color_from_environment();
  // Validation has refused any other format.
  log_options.format =
      quellmir::log::parse_format(config->logging.format).value_or(quellmir::log::Format::Pretty);
  log_options.include_request_id = config->logging.include_request_id;
  if (auto installed = quellmir::log::install(log_options); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    co_return 1;
  }

  QLOG_INFO("quellmir", "Starting QUELLMIR v{}", kVersion);
  QLOG_INFO("quellmir", "Configuration loaded from: {}", args.config);
  // Discovery ran before the log existed; say now which fallback file was used.
  if (!note.empty()) QLOG_INFO("quellmir::config", "{}", note);

  const auto drain_limit = quellmir::server::drain_limit(config->server.shutdown_drain_secs);
  auto server = quellmir::server::ProxyServer::create(std::move(executors), std::move(*config));
  if (!server) {
    print_failure(server.error().debug());
    co_return 1;
  }
  // Serves until serving fails, or a signal ends it and the drain is over.
  auto served = co_await quellmir::server::serve_until_signal(std::move(*server), drain_limit);
  if (!served) {
    print_failure(served.error().debug());
    co_return 1;
  }
  co_return 0;
}

// Loads and validates the configuration as start-up does, up to building the server,
// without binding anything; returns the exit status.
int check_config(const Args& args) {
  auto config = quellmir::config::Config::load(args.config);
  if (!config) {
    print_failure(config.error().debug());
    return 1;
  }
  const auto located = quellmir::config::locate(args.config, quellmir::config::standard_fallbacks());
  asio::io_context io(1);
  auto server = quellmir::server::ProxyServer::create(quellmir::http::Executors(io.get_executor()),
                                                      std::move(*config));
  if (!server) {
    print_failure(server.error().debug());
    return 1;
  }
  std::error_code ec;
  const auto path = located ? std::filesystem::absolute(located->path, ec) : std::filesystem::path();
  std::printf("%s\nconfiguration ok\n", (ec ? located->path : path).string().c_str());
  return 0;
}

// Empties the answer cache of the configuration; returns the exit status.
int clear_cache(const Args& args) {
  auto config = quellmir::config::Config::load(args.config);
  if (!config) {
    print_failure(config.error().debug());
    return 1;
  }
  std::error_code ec;
  auto dir = std::filesystem::absolute(config->cache.cache_dir, ec);
  if (ec) dir = config->cache.cache_dir;
  if (auto cleared = quellmir::cache::clear_store(dir); !cleared) {
    print_failure("Cache(" + cleared.error() + ")");
    return 1;
  }
  std::printf("cleared %s\n", quellmir::cache::store_file(dir).string().c_str());
  return 0;
}

// glibc's allocator moves its mmap threshold up to the largest block freed so far and
// returns the top of a heap to the system past twice that. Long conversations (request
// bodies of hundreds of KiB, up to the 2 MiB limit) then keep landing in fresh pages:
// under load a third of the CPU went to page faults and copying into them. Fixed
// thresholds keep such blocks in the heap and give memory back only past 16 MiB free.
// The worker threads' arenas are chains of sub-heaps, and a sub-heap that falls free is
// unmapped at once unless the one before it has `M_TOP_PAD` of room (128 KiB by
// default): with a few dozen such conversations at once that still cost about 85,000
// page faults a second. The same 16 MiB as pad keeps them. Pages of the pad
// that were never touched take no memory.
void tune_allocator() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  ::mallopt(M_TOP_PAD, 16 * 1024 * 1024);
#endif
}

// Every client connection and every upstream transfer holds a descriptor; the usual soft
// limit of 1024 is reached by a few hundred concurrent streams, so the soft limit is
// raised to the hard one.
void raise_descriptor_limit() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_args(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  if (std::get<Args>(parsed).check_config) return check_config(std::get<Args>(parsed));
  if (std::get<Args>(parsed).clear_cache) return clear_cache(std::get<Args>(parsed));

  raise_descriptor_limit();
  tune_allocator();
  // One io_context per core, each run by one thread. A connection lives on one of them
  // and its outbound requests run on the same one, so serving a request hands nothing
  // to another thread (handing work across threads cost about a third of the CPU per
  // request under load).
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<asio::any_io_executor> worker_executors;
  for (unsigned i = 0; i < workers; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*contexts.back()));
    worker_executors.emplace_back(contexts.back()->get_executor());
  }
  // Never empty: there is at least one worker.
  auto executors = quellmir::http::Executors::per_worker(std::move(worker_executors)).value();

  std::promise<int> done;
  auto status = done.get_future();
  asio::co_spawn(*contexts.front(), start(std::move(std::get<Args>(parsed)), executors),
                 [&done](std::exception_ptr ep, int code) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       print_failure(std::string("Unexpected(") + e.what() + ")");
                     } catch (...) {
                       print_failure("Unexpected(unknown)");
                     }
                     code = 1;
                   }
                   done.set_value(code);
                 });

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (auto& context : contexts)
    threads.emplace_back([&context] { quellmir::http::run_worker(*context); });

  const int code = status.get();
  work.clear();
  for (auto& context : contexts) context->stop();
  for (auto& t : threads) t.join();
  quellmir::log::shutdown();
  return code;
}
