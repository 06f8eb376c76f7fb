/*
 * Keeps cached answers in an SQLite file, with the recently used ones also in memory. Lookups run
 * on the caller's thread and try memory, then the entries waiting to be written, then the file
 * through a pool of read connections. Puts and last-use updates go into a queue that one writer
 * thread empties in batches, one transaction per batch, where it also removes expired entries and
 * keeps the size cap. A database failure sets `failed_`, after which lookups miss and puts are
 * refused, while the writer still empties the queue so that flushes get their reply.
 */
#include "cache/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <list>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "log/log.hpp"

namespace quellmir::cache {

namespace {

constexpr std::string_view kTarget = "quellmir::cache";
// Writers of another process on the same folder hold the lock for one batch at most.
constexpr int kWriterBusyMs = 5000;
// A read waits on a lock only while another process recovers the log; a lookup must not
// stall its event loop longer than that, so it gives up and counts as a miss.
constexpr int kReaderBusyMs = 20;
// Queued bodies beyond this are dropped rather than held.
constexpr std::uint64_t kMaxQueuedBytes = 64ull * 1024 * 1024;
// A hit refreshes an entry's last use at most this often.
constexpr std::int64_t kTouchEverySecs = 60;
// How often the writer looks whether another process cleared the store.
constexpr std::chrono::milliseconds kClearCheckEvery{500};
// Exact totals are read again at least this often (another process writes too).
constexpr std::int64_t kRecountEverySecs = 10;

// The body size has its own column, so the total can be summed without measuring the bodies. The
// index on `context` is kept apart, because an existing table may lack that column until set_up
// has added it.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS answers("
    " key BLOB PRIMARY KEY,"
    " created INTEGER NOT NULL,"
    " last_used INTEGER NOT NULL,"
    " size INTEGER NOT NULL,"
    " stream INTEGER NOT NULL,"
    " content_type TEXT NOT NULL,"
    " body BLOB NOT NULL,"
    " context BLOB,"
    " vector BLOB) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS answers_by_use ON answers(last_used);";

// Similar entries are looked for among those of one conversation.
constexpr const char* kContextIndex =
    "CREATE INDEX IF NOT EXISTS answers_by_context ON answers(context) WHERE context IS NOT NULL";

// Candidates read for one similarity lookup, most recently used first.
constexpr int kMaxCandidates = 64;

// sqlite3_close_v2 puts off the real closing until the connection's statements are finalized, so
// the order in which the two are destroyed does not matter.
struct DbClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Wall time rather than a steady clock, because the times are stored in the file and compared
// after restarts and by other processes.
std::int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Without a connection there is no message to ask for, so the general text of the code is used.
std::string db_error(sqlite3* db, int code) {
  return fmt::format("{} ({})", db ? sqlite3_errmsg(db) : sqlite3_errstr(code), code);
}

// SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking, so a connection may be used by one thread
// at a time. The writer thread keeps one for itself, and the reader pool lends each of the others
// to a single lookup.
std::expected<Db, std::string> open_db(const std::filesystem::path& file, int busy_ms) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before the result is checked: a failed open usually still yields a handle, which holds
  // the error text and has to be closed.
  Db db(raw);
  if (rc != SQLITE_OK) return std::unexpected(db_error(raw, rc));
  sqlite3_busy_timeout(db.get(), busy_ms);
  return db;
}

std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // Copied into a string first, because the message belongs to SQLite's allocator and is freed on
  // the next line.
  std::string text = fmt::format("{} ({})", message ? message : sqlite3_errstr(rc), rc);
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

std::expected<Stmt, std::string> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  // The persistent flag tells SQLite that the statement will be kept and run many times.
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db, rc));
  return Stmt(raw);
}

// SQLITE_STATIC means that SQLite keeps the pointer and copies nothing, so `key` must stay alive
// until the statement has been stepped for the last time.
void bind_key(sqlite3_stmt* s, int index, const Digest& key) {
  sqlite3_bind_blob(s, index, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
}

// Makes the folder (0700) and the file (0600) when they are missing; existing ones keep
// the modes their owner gave them.
std::expected<void, std::string> prepare_files(const std::filesystem::path& dir, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    // Each missing level is made private, not only the last.
    std::filesystem::path made;
    for (const auto& part : dir) {
      made /= part;
      if (std::filesystem::exists(made, ec)) continue;
      // EEXIST is accepted because another process may make the same folder between the test above
      // and this call.
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("cannot create {}: {}", made.string(),
                                           std::generic_category().message(errno)));
      }
    }
  }
  // The file is made here so that it starts with mode 0600 rather than SQLite's default. SQLite
  // gives its log and shared-memory files the mode of the database file, so they follow it.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot open {}: {}", file.string(), std::generic_category().message(errno)));
  }
  ::close(fd);
  return {};
}

// The pragmas and schema every connection of the store needs; fails on a file that is
// not a database.
std::expected<void, std::string> set_up(sqlite3* db) {
  // With a write-ahead log, readers go on reading while the writer commits. The mode is stored in
  // the file, so later connections find it set.
  if (auto r = exec(db, "PRAGMA journal_mode=WAL"); !r) return r;
  // In this mode the log is synced at checkpoints rather than at each commit: a power cut may lose
  // the latest answers but does not damage the file.
  if (auto r = exec(db, "PRAGMA synchronous=NORMAL"); !r) return r;
  // The log is cut back after each checkpoint instead of keeping its largest size.
  if (auto r = exec(db, "PRAGMA journal_size_limit=16777216"); !r) return r;
  if (auto r = exec(db, kSchema); !r) return r;
  // A store made before entries had a similarity key gets its columns, under the write
  // lock, since another process may be doing the same.
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return r;
  auto columns = prepare(db, "SELECT count(*) FROM pragma_table_info('answers') WHERE name='context'");
  if (!columns) {
    exec(db, "ROLLBACK");
    return std::unexpected(columns.error());
  }
  // A table just made by the schema above already has the column, so the count is 1 and the step
  // below is skipped.
  const bool has_context = sqlite3_step(columns->get()) == SQLITE_ROW && sqlite3_column_int(columns->get(), 0) > 0;
  // Finalized here so that its read is no longer open when the table is altered.
  columns.value().reset();
  if (!has_context) {
    if (auto r = exec(db, "ALTER TABLE answers ADD COLUMN context BLOB; ALTER TABLE answers ADD COLUMN vector BLOB");
        !r) {
      exec(db, "ROLLBACK");
      return r;
    }
  }
  // Comes after the columns are sure to exist. Each failure from here back to BEGIN rolls back, or
  // the connection would stay inside the transaction and keep the write lock.
  if (auto r = exec(db, kContextIndex); !r) {
    exec(db, "ROLLBACK");
    return r;
  }
  return exec(db, "COMMIT");
}

}  // namespace

std::filesystem::path store_file(const std::filesystem::path& dir) { return dir / "answers.sqlite3"; }

// Gives about 1 for the same direction, 0 for unrelated ones and -1 for opposite ones. (1,0) and
// (1,1) give 1 / (1 * 1.414) = 0.707. Vectors of different lengths cannot be compared and score 0.
double cosine(std::span<const float> a, std::span<const float> b) noexcept {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  // A vector of zeros has no direction, and dividing by its length would give NaN.
  if (na <= 0.0 || nb <= 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Four mutexes guard the reader pool, the pending entries, the memory entries and the queue. No
// code here holds two of them at once, so there is no lock order to keep; a change that nests them
// would have to set one.
struct Store::Impl {
  struct Put {
    Digest key;
    std::shared_ptr<const Entry> entry;
    std::shared_ptr<const Similarity> similarity;  // null when the entry has none
    // Taken when the entry is put, not when it is written; it becomes both the creation time and
    // the first last use.
    std::int64_t at;
  };
  struct Touch {
    Digest key;
    std::int64_t at;
  };
  // A marker in the queue: its promise is fulfilled once the batch it travels in has been
  // committed or given up.
  struct Flush {
    std::shared_ptr<std::promise<bool>> done;
  };
  using Op = std::variant<Put, Touch, Flush>;

  // A connection for lookups with its statement; taken from the pool for one lookup.
  struct Reader {
    Db db;
    Stmt find;
    Stmt similar;
  };

  StoreOptions options;
  std::filesystem::path file;
  Db writer;

  // Guards the list alone. A reader that was taken out belongs to the lookup that took it.
  std::mutex readers_mutex;
  std::vector<std::unique_ptr<Reader>> readers;

  // The bytes of a SHA-256 are already evenly spread, so the first few serve as the hash.
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
      std::size_t h = 0;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  // Entries queued but not yet committed: served from here meanwhile, so an answer is
  // found from the moment it is stored.
  std::mutex pending_mutex;
  // The similarity is kept too, so that find_similar can match an answer that is not in the file
  // yet.
  struct Pending {
    std::shared_ptr<const Entry> entry;
    std::shared_ptr<const Similarity> similarity;
  };
  std::unordered_map<Digest, Pending, DigestHash> pending;

  // The most recently used entries, served without a database read. Each keeps its
  // creation time (an entry past its lifetime is dropped when asked for) and when it
  // last had its use written to the file.
  struct Hot {
    Digest key;
    std::shared_ptr<const Entry> entry;
    std::int64_t created;
    std::int64_t touched;
  };
  mutable std::mutex hot_mutex;
  std::list<Hot> hot;  // most recently used first
  // Points into `hot`. List iterators stay valid when nodes are moved or others are erased, so
  // moving an entry to the front needs no change here.
  std::unordered_map<Digest, std::list<Hot>::iterator, DigestHash> hot_index;
  // The sum of the body sizes in `hot`; each insertion and removal has to adjust it.
  std::uint64_t hot_bytes = 0;

  // Holds `entry` in memory (replacing one under the same key), dropping the least
  // recently used ones beyond the limit. An entry of more than a quarter of the limit
  // is not held.
  void remember(const Digest& key, std::shared_ptr<const Entry> entry, std::int64_t created, std::int64_t touched) {
    const std::uint64_t size = entry->body.size();
    std::lock_guard lock(hot_mutex);
    // Comes before the size test, so that an entry too large to hold still pushes out the outdated
    // one under its key.
    forget_locked(key);
    if (size > options.memory_bytes / 4) return;
    hot.push_front(Hot{key, std::move(entry), created, touched});
    hot_index[key] = hot.begin();
    hot_bytes += size;
    // With a limit of 64 MiB, bodies of up to 16 MiB are held. The new entry is at the front and
    // takes at most a quarter, so the loop ends before reaching it.
    while (hot_bytes > options.memory_bytes && !hot.empty()) {
      hot_bytes -= hot.back().entry->body.size();
      hot_index.erase(hot.back().key);
      hot.pop_back();
    }
  }
  // The caller holds `hot_mutex`. The body size is read before the node that owns it is erased.
  void forget_locked(const Digest& key) {
    const auto it = hot_index.find(key);
    if (it == hot_index.end()) return;
    hot_bytes -= it->second->entry->body.size();
    hot.erase(it->second);
    hot_index.erase(it);
  }
  void forget_all() {
    std::lock_guard lock(hot_mutex);
    hot.clear();
    hot_index.clear();
    hot_bytes = 0;
  }

  // Guards the queue, `queued_bytes` and `stopping`.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<Op> queue;
  // Counts bodies still in the queue; it returns to 0 when the writer takes a batch, even though
  // that batch is still being written.
  std::uint64_t queued_bytes = 0;
  bool stopping = false;

  std::int64_t now() const { return options.now ? options.now() : wall_seconds(); }

  // Relies on set_up having run through the writer's connection, since both statements name
  // columns that it creates. They also filter by creation time, so an expired row that is not
  // deleted yet is not returned.
  std::expected<std::unique_ptr<Reader>, std::string> open_reader() {
    auto db = open_db(file, kReaderBusyMs);
    if (!db) return std::unexpected(db.error());
    // Pages read through a mapping rather than a read call each: a lookup in a large
    // store touches several.
    if (auto mapped = exec(db->get(), "PRAGMA mmap_size=1073741824"); !mapped) return std::unexpected(mapped.error());
    auto find = prepare(db->get(),
                        "SELECT content_type, stream, body, last_used, created FROM answers WHERE key=?1 AND created>?2");
    if (!find) return std::unexpected(find.error());
    auto similar = prepare(db->get(),
                           "SELECT key, vector FROM answers WHERE context=?1 AND created>?2 AND vector IS NOT NULL "
                           "ORDER BY last_used DESC LIMIT ?3");
    if (!similar) return std::unexpected(similar.error());
    return std::make_unique<Reader>(Reader{std::move(*db), std::move(*find), std::move(*similar)});
  }

  // Opens a new connection when the pool is empty, outside the lock so that other lookups do not
  // wait for it. Null means that the open failed, which callers treat as a miss.
  std::unique_ptr<Reader> take_reader() {
    {
      std::lock_guard lock(readers_mutex);
      if (!readers.empty()) {
        auto r = std::move(readers.back());
        readers.pop_back();
        return r;
      }
    }
    auto r = open_reader();
    return r ? std::move(*r) : nullptr;
  }

  void give_back(std::unique_ptr<Reader> r) {
    std::lock_guard lock(readers_mutex);
    readers.push_back(std::move(r));
  }

  void enqueue(Op op, std::uint64_t bytes) {
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(op));
      queued_bytes += bytes;
    }
    // Notified after the lock is released, so the writer does not wake up only to wait for the
    // mutex.
    queue_cv.notify_one();
  }
};

// The order matters: the files are made with their modes before SQLite opens them, the schema is
// ready before a reader prepares its statements, and the thread starts last because it uses all of
// these.
std::expected<std::shared_ptr<Store>, std::string> Store::open(StoreOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->file = store_file(options.dir);
  impl->options = std::move(options);
  if (auto made = prepare_files(impl->options.dir, impl->file); !made) return std::unexpected(made.error());
  auto db = open_db(impl->file, kWriterBusyMs);
  if (!db) return std::unexpected(fmt::format("cannot open {}: {}", impl->file.string(), db.error()));
  if (auto ready = set_up(db->get()); !ready) {
    return std::unexpected(fmt::format("cannot use {}: {}", impl->file.string(), ready.error()));
  }
  impl->writer = std::move(*db);
  // One reader is opened now, so that a broken file is found here rather than on the
  // first request.
  auto reader = impl->open_reader();
  if (!reader) return std::unexpected(fmt::format("cannot read {}: {}", impl->file.string(), reader.error()));
  impl->readers.push_back(std::move(*reader));
  std::shared_ptr<Store> store(new Store(std::move(impl)));
  // The thread gets a plain pointer: a shared one would keep the store alive for as long as the
  // thread runs. The destructor joins the thread, so the pointer stays valid.
  store->writer_ = std::thread([raw = store.get()] { raw->run_writer(); });
  return store;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  {
    std::lock_guard lock(impl_->queue_mutex);
    // Set under the mutex, so the writer cannot miss it between testing its condition and going to
    // sleep. What is still queued is handled before the thread ends.
    impl_->stopping = true;
  }
  impl_->queue_cv.notify_one();
  if (writer_.joinable()) writer_.join();
}

void Store::fail(std::string_view what, int code) {
  // exchange returns the former value, so the warning is logged once even when several threads
  // fail together.
  if (failed_.exchange(true)) return;
  QLOG_WARN(kTarget, "Answer cache turned off: {} failed: {} ({})", what, sqlite3_errstr(code), code);
}

std::shared_ptr<const Entry> Store::lookup(const Digest& key) {
  if (failed_.load(std::memory_order_relaxed)) return nullptr;
  const std::int64_t now = impl_->now();
  // With now at 1000 and a lifetime of 300 this is 700: an entry created at 701 is still served,
  // one created at 700 is not. The writer deletes by the same boundary.
  const std::int64_t born_after = now - impl_->options.ttl.count();
  if (impl_->options.memory_bytes > 0) {
    std::shared_ptr<const Entry> held;
    bool touch = false;
    {
      std::lock_guard lock(impl_->hot_mutex);
      if (const auto it = impl_->hot_index.find(key); it != impl_->hot_index.end()) {
        Impl::Hot& h = *it->second;
        if (h.created > born_after) {
          // Moves the node to the front without copying it, so the iterator in the index stays
          // valid.
          impl_->hot.splice(impl_->hot.begin(), impl_->hot, it->second);
          held = h.entry;
          if (now - h.touched >= kTouchEverySecs) {
            // Updated while the lock is held, so that several hits at the same moment queue one
            // touch between them.
            h.touched = now;
            touch = true;
          }
        } else {
          impl_->forget_locked(key);
        }
      }
    }
    if (held) {
      if (touch) impl_->enqueue(Impl::Touch{key, now}, 0);
      return held;
    }
  }
  {
    // Reached when memory does not hold the entry, for instance because its body is too large for
    // it, while the writer has yet to commit it.
    std::lock_guard lock(impl_->pending_mutex);
    if (!impl_->pending.empty()) {
      if (const auto it = impl_->pending.find(key); it != impl_->pending.end()) return it->second.entry;
    }
  }
  auto reader = impl_->take_reader();
  if (!reader) return nullptr;
  sqlite3_stmt* s = reader->find.get();
  bind_key(s, 1, key);
  sqlite3_bind_int64(s, 2, born_after);
  std::shared_ptr<Entry> out;
  std::int64_t last_used = now;
  std::int64_t created = now;
  // One step is enough, since the key is unique. A busy database gives no row and no failure: the
  // reader goes back to the pool and the lookup is a miss.
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    out = std::make_shared<Entry>();
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    out->content_type.assign(type ? type : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    out->stream = sqlite3_column_int(s, 1) != 0;
    const auto* body = static_cast<const char*>(sqlite3_column_blob(s, 2));
    // SQLite returns a null pointer for an empty blob, hence the empty string with length 0.
    out->body.assign(body ? body : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 2)));
    last_used = sqlite3_column_int64(s, 3);
    created = sqlite3_column_int64(s, 4);
  }
  // Done only after the columns are copied, because it invalidates their pointers. It also ends
  // the read, which would otherwise hold up checkpoints of the log.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  // These codes mean a damaged or unreadable file, so the cache is turned off and this reader is
  // closed instead of returned.
  if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB || rc == SQLITE_IOERR) {
    fail("a lookup", rc);
    return nullptr;
  }
  impl_->give_back(std::move(reader));
  if (!out) return nullptr;
  const bool touch = now - last_used >= kTouchEverySecs;
  if (touch) impl_->enqueue(Impl::Touch{key, now}, 0);
  // Passes on the creation time from the file, so being held in memory does not lengthen an
  // entry's lifetime.
  if (impl_->options.memory_bytes > 0) impl_->remember(key, out, created, touch ? now : last_used);
  return out;
}

std::uint64_t Store::memory_entries() const {
  std::lock_guard lock(impl_->hot_mutex);
  return impl_->hot_index.size();
}

std::uint64_t Store::memory_bytes() const {
  std::lock_guard lock(impl_->hot_mutex);
  return impl_->hot_bytes;
}

// Scores the pending entries first and then the stored ones of the same context, and returns the
// best if it reaches the threshold. The stored vectors are compared one by one, which is why their
// number is limited.
std::shared_ptr<const Entry> Store::find_similar(const Digest& context, std::span<const float> vector,
                                                 double threshold) {
  if (failed_.load(std::memory_order_relaxed) || vector.empty()) return nullptr;
  Digest best_key{};
  // Below the lowest possible cosine, so the first candidate is taken whatever it scores.
  double best = -2.0;
  std::shared_ptr<const Entry> best_pending;
  {
    std::lock_guard lock(impl_->pending_mutex);
    for (const auto& [key, p] : impl_->pending) {
      if (!p.similarity || p.similarity->context != context) continue;
      const double score = cosine(vector, p.similarity->vector);
      if (score > best) {
        best = score;
        best_key = key;
        best_pending = p.entry;
      }
    }
  }
  auto reader = impl_->take_reader();
  if (!reader) return nullptr;
  sqlite3_stmt* s = reader->similar.get();
  bind_key(s, 1, context);
  sqlite3_bind_int64(s, 2, impl_->now() - impl_->options.ttl.count());
  sqlite3_bind_int(s, 3, kMaxCandidates);
  int rc;
  std::vector<float> stored;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, 1));
    // Skips rows whose key is not the size of a digest or whose vector is not a whole number of
    // floats.
    if (sqlite3_column_bytes(s, 0) != static_cast<int>(best_key.size()) || n % sizeof(float) != 0) continue;
    stored.resize(n / sizeof(float));
    // Copied rather than read in place, since a blob need not be aligned for floats.
    if (n > 0) std::memcpy(stored.data(), sqlite3_column_blob(s, 1), n);
    const double score = cosine(vector, stored);
    // On a tie the earlier candidate stays: a pending one before a stored one, and among stored
    // ones the most recently used.
    if (score > best) {
      best = score;
      std::memcpy(best_key.data(), sqlite3_column_blob(s, 0), best_key.size());
      // A stored entry now leads, so the pending one must be let go or it would be returned in its
      // place.
      best_pending.reset();
    }
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB || rc == SQLITE_IOERR) {
    fail("a similarity lookup", rc);
    return nullptr;
  }
  impl_->give_back(std::move(reader));
  if (best < threshold) return nullptr;
  if (best_pending) return best_pending;
  // Goes through lookup to load the body and refresh the last use. It can still give null when the
  // entry has expired or been removed in the meantime.
  return lookup(best_key);
}

// True means accepted for writing, not written; flush tells whether the commit worked. A body
// above the whole size cap is refused at once, as storing it would push out everything else.
bool Store::put(const Digest& key, Entry entry, std::optional<Similarity> similarity) {
  if (failed_.load(std::memory_order_relaxed)) return false;
  const std::uint64_t size = entry.body.size();
  if (size > impl_->options.max_bytes) return false;
  {
    std::lock_guard lock(impl_->queue_mutex);
    if (impl_->queued_bytes + size > kMaxQueuedBytes) return false;
  }
  auto shared = std::make_shared<const Entry>(std::move(entry));
  std::shared_ptr<const Similarity> similar;
  if (similarity && !similarity->vector.empty()) similar = std::make_shared<const Similarity>(std::move(*similarity));
  const std::int64_t now = impl_->now();
  {
    std::lock_guard lock(impl_->pending_mutex);
    // Must come before the entry is queued. Otherwise the writer could commit it and look for it
    // here first, and the entry added afterwards would stay pending for good.
    impl_->pending[key] = Impl::Pending{shared, similar};
  }
  if (impl_->options.memory_bytes > 0) impl_->remember(key, shared, now, now);
  impl_->enqueue(Impl::Put{key, std::move(shared), std::move(similar), now}, size);
  return true;
}

// The queue keeps its order, so whatever the caller queued before is in the same batch or an
// earlier one. After a timeout the marker stays queued, and its shared promise is fulfilled later
// with nobody waiting.
bool Store::flush(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  impl_->enqueue(Impl::Flush{std::move(done)}, 0);
  if (result.wait_for(limit) != std::future_status::ready) return false;
  return result.get() && working();
}

void Store::run_writer() {
  Impl& im = *impl_;
  sqlite3* db = im.writer.get();
  // Storing a key again replaces the whole row, including its similarity columns, and restarts its
  // lifetime. ?2 fills both the creation time and the last use.
  auto insert = prepare(db,
                        "INSERT INTO answers(key, created, last_used, size, stream, content_type, body, context, vector) "
                        "VALUES(?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(key) DO UPDATE SET "
                        "created=excluded.created, last_used=excluded.last_used, size=excluded.size, "
                        "stream=excluded.stream, content_type=excluded.content_type, body=excluded.body, "
                        "context=excluded.context, vector=excluded.vector");
  // The condition keeps a late touch from moving the last use backwards.
  auto touch = prepare(db, "UPDATE answers SET last_used=?2 WHERE key=?1 AND last_used<?2");
  auto expire = prepare(db, "DELETE FROM answers WHERE created<=?1");
  auto totals = prepare(db, "SELECT count(*), coalesce(sum(size), 0) FROM answers");
  auto oldest = prepare(db, "SELECT key, size FROM answers ORDER BY last_used, key");
  auto remove = prepare(db, "DELETE FROM answers WHERE key=?1");
  if (!insert || !touch || !expire || !totals || !oldest || !remove) {
    // The thread goes on after this, because queued flushes still need an answer.
    fail("preparing the writer", sqlite3_errcode(db));
  }

  // `--clear-cache` of another process raises the file's user version; entries held in
  // memory are then let go, so that nothing cleared is served.
  auto generation = prepare(db, "PRAGMA user_version");
  std::optional<std::int64_t> seen_generation;
  auto check_cleared = [&] {
    if (!generation || im.options.memory_bytes == 0 || failed_.load(std::memory_order_relaxed)) return;
    sqlite3_stmt* s = generation->get();
    if (sqlite3_step(s) == SQLITE_ROW) {
      const std::int64_t g = sqlite3_column_int64(s, 0);
      // The first reading has nothing to compare with and is just recorded. After that, a changed
      // number means that the file was cleared.
      if (seen_generation && *seen_generation != g) im.forget_all();
      seen_generation = g;
    }
    sqlite3_reset(s);
  };
  // Records the starting number before the first wait.
  check_cleared();

  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  // Starting at 0 makes the first batch count and expire at once, which replaces the zero totals
  // above with those of the file.
  std::int64_t counted_at = 0;
  std::int64_t expired_at = 0;
  auto recount = [&]() -> int {
    sqlite3_stmt* s = totals->get();
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      count = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
      bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
      rc = SQLITE_OK;
    }
    sqlite3_reset(s);
    return rc;
  };
  // Least recently used first, until the bodies fit under the cap again.
  auto shrink = [&]() -> int {
    // The victims are gathered before anything is deleted, since deleting rows while a query walks
    // over them gives undefined results. With a cap of 100 and 130 bytes stored, oldest entries of
    // 20 and 25 leave 110 and then 85, so two are removed.
    std::vector<Digest> victims;
    std::uint64_t left = bytes;
    sqlite3_stmt* s = oldest->get();
    int rc = SQLITE_OK;
    while (left > im.options.max_bytes && (rc = sqlite3_step(s)) == SQLITE_ROW) {
      Digest k{};
      if (sqlite3_column_bytes(s, 0) == static_cast<int>(k.size())) {
        std::memcpy(k.data(), sqlite3_column_blob(s, 0), k.size());
        victims.push_back(k);
      }
      // The smaller of the two is subtracted, so the unsigned total cannot wrap below zero.
      left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(sqlite3_column_int64(s, 1)));
    }
    sqlite3_reset(s);
    // SQLITE_ROW means that enough was found, SQLITE_DONE that the rows ran out; both are normal
    // ends of the loop.
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
    for (const auto& k : victims) {
      {
        std::lock_guard lock(im.hot_mutex);
        // Dropped from memory too, or the evicted answer would still be served from there.
        im.forget_locked(k);
      }
      sqlite3_stmt* r = remove->get();
      bind_key(r, 1, k);
      rc = sqlite3_step(r);
      sqlite3_reset(r);
      if (rc != SQLITE_DONE) return rc;
    }
    return SQLITE_OK;
  };

  for (;;) {
    std::deque<Impl::Op> batch;
    {
      std::unique_lock lock(im.queue_mutex);
      // Wakes for work, for stopping, or after the interval, so that a store without traffic also
      // notices a clearing by another process.
      im.queue_cv.wait_for(lock, kClearCheckEvery, [&] { return im.stopping || !im.queue.empty(); });
      if (im.queue.empty() && im.stopping) break;
      // Takes the whole queue in one step, so callers can go on adding while this batch is
      // written.
      batch.swap(im.queue);
      im.queued_bytes = 0;
    }
    check_cleared();
    if (batch.empty()) continue;
    std::vector<std::shared_ptr<std::promise<bool>>> flushed;
    bool ok = !failed_.load(std::memory_order_relaxed);
    int rc = SQLITE_OK;
    if (ok) {
      // Takes the write lock at the start, so a wait for another process happens here and not
      // halfway through the batch.
      rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      ok = rc == SQLITE_OK;
      // A lock that stays busy past the timeout loses this batch but leaves the cache on; other
      // errors turn it off.
      if (!ok && rc != SQLITE_BUSY) fail("starting a write", rc);
    }
    const std::int64_t now = im.now();
    for (auto& op : batch) {
      if (auto* f = std::get_if<Impl::Flush>(&op)) {
        flushed.push_back(std::move(f->done));
        continue;
      }
      // After a failure the loop goes on just to collect the remaining flushes.
      if (!ok) continue;
      if (auto* p = std::get_if<Impl::Put>(&op)) {
        sqlite3_stmt* s = insert->get();
        bind_key(s, 1, p->key);
        sqlite3_bind_int64(s, 2, p->at);
        sqlite3_bind_int64(s, 3, static_cast<std::int64_t>(p->entry->body.size()));
        sqlite3_bind_int(s, 4, p->entry->stream ? 1 : 0);
        sqlite3_bind_text(s, 5, p->entry->content_type.data(), static_cast<int>(p->entry->content_type.size()),
                          SQLITE_STATIC);
        sqlite3_bind_blob64(s, 6, p->entry->body.data(), p->entry->body.size(), SQLITE_STATIC);
        // An entry without a similarity leaves parameters 7 and 8 unbound, which stores NULL. That
        // relies on the bindings being cleared after each insert, or it would take over those of
        // the entry before.
        if (p->similarity) {
          bind_key(s, 7, p->similarity->context);
          sqlite3_bind_blob64(s, 8, p->similarity->vector.data(), p->similarity->vector.size() * sizeof(float),
                              SQLITE_STATIC);
        }
        rc = sqlite3_step(s);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (rc == SQLITE_DONE) {
          ++count;
          bytes += p->entry->body.size();
        }
      } else if (auto* t = std::get_if<Impl::Touch>(&op)) {
        sqlite3_stmt* s = touch->get();
        bind_key(s, 1, t->key);
        sqlite3_bind_int64(s, 2, t->at);
        rc = sqlite3_step(s);
        sqlite3_reset(s);
      }
      if (rc != SQLITE_DONE) {
        ok = false;
        fail("a write", rc);
      }
    }
    if (ok && now - expired_at >= kRecountEverySecs) {
      sqlite3_stmt* s = expire->get();
      sqlite3_bind_int64(s, 1, now - im.options.ttl.count());
      rc = sqlite3_step(s);
      sqlite3_reset(s);
      expired_at = now;
      if (rc != SQLITE_DONE) {
        ok = false;
        fail("removing expired entries", rc);
      }
      // Forces an exact count below, since the deletion has made the running totals too high.
      counted_at = 0;
    }
    // The running totals only grow between counts (a replaced entry is counted twice),
    // so a cap that seems exceeded is checked against an exact count first.
    if (ok && (bytes > im.options.max_bytes || now - counted_at >= kRecountEverySecs)) {
      rc = recount();
      counted_at = now;
      if (rc == SQLITE_OK && bytes > im.options.max_bytes) {
        rc = shrink();
        if (rc == SQLITE_OK) rc = recount();
      }
      if (rc != SQLITE_OK) {
        ok = false;
        fail("keeping the size cap", rc);
      }
    }
    // Zero means that a transaction is open. It may not be: BEGIN can have failed, and SQLite
    // rolls back by itself after some errors.
    if (sqlite3_get_autocommit(db) == 0) {
      rc = sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
      if (ok && rc != SQLITE_OK) {
        ok = false;
        fail("a commit", rc);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
    // The published totals change after a successful commit alone, so they do not count rows that
    // were rolled back.
    if (ok) {
      entries_.store(count, std::memory_order_relaxed);
      bytes_.store(bytes, std::memory_order_relaxed);
    }
    {
      // Committed (or given up): the file answers for them now. A later put of the same
      // key stays.
      std::lock_guard lock(im.pending_mutex);
      for (const auto& op : batch) {
        const auto* p = std::get_if<Impl::Put>(&op);
        if (!p) continue;
        // Compares the entry itself and not just the key: if the key was put again during this
        // batch, the newer entry is still queued and has to stay pending.
        if (const auto it = im.pending.find(p->key); it != im.pending.end() && it->second.entry == p->entry) {
          im.pending.erase(it);
        }
      }
    }
    // Comes last, so that when a flush returns, the pending entries of its batch are already gone.
    for (auto& f : flushed) f->set_value(ok);
  }
}

// Empties the store of `dir`, also while other processes use it; a missing file counts as already
// cleared. The deletion and the new user version are committed together, so a running store cannot
// see the one without the other. VACUUM follows separately because it cannot run inside a
// transaction.
std::expected<void, std::string> clear_store(const std::filesystem::path& dir) {
  const auto file = store_file(dir);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  auto db = open_db(file, kWriterBusyMs);
  if (!db) return std::unexpected(fmt::format("cannot open {}: {}", file.string(), db.error()));
  if (auto ready = set_up(db->get()); !ready) {
    return std::unexpected(fmt::format("cannot use {}: {}", file.string(), ready.error()));
  }
  // The user version tells running stores that their entries held in memory are gone.
  std::int64_t generation = 0;
  if (auto version = prepare(db->get(), "PRAGMA user_version"); version) {
    if (sqlite3_step(version->get()) == SQLITE_ROW) generation = sqlite3_column_int64(version->get(), 0);
  }
  const std::string clear = fmt::format("BEGIN IMMEDIATE; DELETE FROM answers; PRAGMA user_version={}; COMMIT",
                                        static_cast<std::int32_t>(generation + 1));
  // exec stops at the first statement that fails, which can leave the transaction open, hence the
  // rollback.
  if (auto r = exec(db->get(), clear.c_str()); !r) {
    exec(db->get(), "ROLLBACK");
    return std::unexpected(r.error());
  }
  // Gives the freed pages back to the file system.
  if (auto r = exec(db->get(), "VACUUM"); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace quellmir::cache
