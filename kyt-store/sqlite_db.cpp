#include "kyt-store/sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kyt-platform/invoker_ownership.h"
#include "kyt-platform/record_file.h"
#include "kyt-store/home_door.h"
#include "kyt-store/json_store_file.h"

namespace kyt::store {
namespace {

constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
constexpr int kJournalAttempts = 200;

bool damage_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// The connections on which a call met damage, so that closing one can set
// its file aside. Only the damaged path and a close while some mark is held
// take the lock.
std::mutex& damage_mutex() {
  static auto* m = new std::mutex();  // kept until exit
  return *m;
}
std::vector<sqlite3*>& damage_marks() {
  static auto* marks = new std::vector<sqlite3*>();  // kept until exit
  return *marks;
}
std::atomic<int> damage_mark_count{0};

void mark_damage(sqlite3* db) {
  std::lock_guard lock(damage_mutex());
  auto& marks = damage_marks();
  if (std::find(marks.begin(), marks.end(), db) != marks.end()) return;
  marks.push_back(db);
  damage_mark_count.fetch_add(1);
}

// Whether `db` met damage; forgets the mark (the handle is about to close).
bool take_damage_mark(sqlite3* db) {
  if (damage_mark_count.load() == 0) return false;
  std::lock_guard lock(damage_mutex());
  auto& marks = damage_marks();
  auto it = std::find(marks.begin(), marks.end(), db);
  if (it == marks.end()) return false;
  marks.erase(it);
  damage_mark_count.fetch_sub(1);
  return true;
}

// The file of the main database of `db`; empty when it has none.
std::string main_file_of(sqlite3* db) {
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  return name ? std::string(name) : std::string();
}

StoreError sqlite_error(sqlite3* db, int rc) {
  StoreError e;
  e.code = StoreErrc::Sqlite;
  e.sqlite_code = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.detail = msg ? msg : sqlite3_errstr(rc);
  if (db && damage_code(e.sqlite_code)) {
    // The damaged file is named wherever the error is shown.
    mark_damage(db);
    if (std::string file = main_file_of(db); !file.empty()) e.detail = fmt::format("{}: {}", file, e.detail);
  }
  return e;
}

StoreError conversion_error(int col, const char* want, int got) {
  static const char* const names[] = {"?", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  return StoreError::make(StoreErrc::Conversion,
                          fmt::format("invalid column type {} at index {}, expected {}",
                                      got >= 1 && got <= 5 ? names[got] : names[0], col, want));
}

// Creates `file` empty with mode 0600 unless it exists, so the database is
// private (SQLite would use 0644, and its -wal and -shm files copy the
// database file's mode). The file is made under a temporary name and linked
// into place: opening and closing a descriptor of the database itself would
// drop every POSIX lock this process holds on it, including the locks of
// SQLite connections in other threads, and another process could then
// checkpoint and delete the write-ahead log those connections still commit
// into. A failure here is left to SQLite's own open to report.
void create_private_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return;
  std::string temp = file.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  ::close(fd);
  // EEXIST: another opener made it first.
  if (::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    // A file system without hard links: create it in place; only a file
    // this call has just created is closed here.
    int direct = platform::open_made(file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (direct >= 0) ::close(direct);
  }
  ::unlink(temp.c_str());
}

}  // namespace

std::chrono::milliseconds busy_timeout_from_text(std::optional<std::string_view> value) {
  if (!value) return kDefaultBusyTimeout;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultBusyTimeout;
  std::uint64_t ms = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || p != v.data() + v.size() || ms == 0) return kDefaultBusyTimeout;
  // sqlite3_busy_timeout takes an int; longer waits are capped there.
  if (ms > static_cast<std::uint64_t>(INT32_MAX)) ms = INT32_MAX;
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds busy_timeout_from_env() {
  const char* v = std::getenv("KYT_REGISTRY_BUSY_TIMEOUT_MS");
  if (!v) return busy_timeout_from_text(std::nullopt);
  return busy_timeout_from_text(std::string_view(v));
}

// ---- Database ----

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    sets_damage_aside_ = std::exchange(o.sets_damage_aside_, false);
  }
  return *this;
}

Database::~Database() { close(); }

namespace {

// SQLite's page cache starts each connection with a block of 20 page slots
// and writes into every one of them, so the first query of a process that
// reads two or three pages takes some twenty page faults for memory it never
// uses. Without the block, a slot is allocated when a page is first held.
// Memory statistics are off: kept, every allocation and free of the library
// takes a process-wide lock to count bytes nobody reads (kyt sets no heap
// limit). The settings must come before the library's first use; a program
// that already used SQLite keeps what it had.
void configure_sqlite_once() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

StoreResult<Database> open_sqlite_file(const std::filesystem::path& file, int flags) {
  // A database below the data home is opened by its name (the library
  // opens it and its side files itself): the door first makes sure no link
  // is in the way or at its name.
  if (below_root(file)) {
    if (auto reached = check_home_path(file); !reached) return std::unexpected(reached.error());
    if (auto kind = home_entry_kind(file); kind && *kind == EntryKind::Link) {
      return std::unexpected(StoreError{StoreErrc::Io, ELOOP, 0, platform::link_refusal_text(file)});
    }
  }
  configure_sqlite_once();
  // A FIFO, socket or device where the database belongs is named for what it
  // is rather than left to the library's "disk I/O error".
  if (struct stat st {}; ::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(StoreError::make(
        StoreErrc::Io, S_ISDIR(st.st_mode) ? fmt::format("{} is a folder, not a database file", file.string())
                                           : fmt::format("{} is {}, not a regular file", file.string(),
                                                         platform::file_kind_text(st.st_mode))));
  }
  // A link to nothing is named, and no database is made at the far end of it.
  if (struct stat st {}; ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::access(file.c_str(), F_OK) != 0 &&
                         errno == ENOENT) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(file, ec);
    return std::unexpected(StoreError::make(
        StoreErrc::Io, fmt::format("{} is a symbolic link to {}, which does not exist", file.string(),
                                   ec ? std::string("a name that cannot be read") : target.string())));
  }
  // A file name is never read as a URI ("file:...?mode=memory" would name
  // another database or none), even where the library was built to accept
  // URIs by default: a relative name starting "file:" gets a "./" prefix.
  std::string name = file.string();
  if (name.starts_with("file:")) name.insert(0, "./");
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &h, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    StoreError e = sqlite_error(h, rc);
    // A file that cannot be opened is named: the SQLite text alone ("unable
    // to open database file") does not say which.
    e.detail = fmt::format("{}: {}", file.string(), e.detail);
    if (h) {
      (void)take_damage_mark(h);
      sqlite3_close_v2(h);
    }
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(h, 1);
  return Database(h);
}

// open_existing_db without moving a damaged file aside.
StoreResult<Database> open_for_reading(const std::filesystem::path& file) {
  auto db = open_sqlite_file(file, SQLITE_OPEN_READWRITE);
  if (!db) return db;
  int rc = sqlite3_busy_timeout(db->handle(), static_cast<int>(busy_timeout_from_env().count()));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db->handle(), rc));
  // A reader adds nothing to the write-ahead log: closing it need not try
  // to checkpoint (the writers' own automatic checkpoints keep the log short).
  rc = sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db->handle(), rc));
  return db;
}

}  // namespace

StoreResult<Database> Database::open(const std::filesystem::path& file) {
  create_private_file(file);
  return open_sqlite_file(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

StoreResult<Database> open_existing_db(const std::filesystem::path& file) {
  auto db = open_for_reading(file);
  // A reader that meets damage sets the file aside as a writer would.
  if (db) db->set_damage_aside_on_close();
  return db;
}

StoreResult<void> Database::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

StoreResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return Statement(db_, stmt);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

StoreError Database::last_error() const { return sqlite_error(db_, sqlite3_errcode(db_)); }

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

StoreError Statement::error() const { return sqlite_error(db_, sqlite3_errcode(db_)); }

StoreResult<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

StoreResult<void> Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind SQL NULL; an empty text must stay text.
  const char* data = text.data() ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    return std::unexpected(error());
  return {};
}

StoreResult<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

StoreResult<void> Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

StoreResult<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

StoreResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

StoreResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

StoreResult<std::int64_t> Statement::column_int(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_INTEGER) return std::unexpected(conversion_error(col, "INTEGER", t));
  return sqlite3_column_int64(stmt_, col);
}

StoreResult<std::string> Statement::column_text(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_TEXT) return std::unexpected(conversion_error(col, "TEXT", t));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

StoreResult<std::optional<std::int64_t>> Statement::column_opt_int(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = column_int(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

StoreResult<std::optional<std::string>> Statement::column_opt_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
  auto v = column_text(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// ---- opening rules ----

StoreResult<void> open_store_db(Database& db, const SleepFn& sleep) {
  auto timeout = busy_timeout_from_env();
  int rc = sqlite3_busy_timeout(db.handle(), static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.handle(), rc));
  for (int k = 0; k < kJournalAttempts; ++k) {
    auto r = db.exec("PRAGMA journal_mode=WAL");
    if (r) return {};
    int primary = r.error().sqlite_code & 0xff;
    if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) return r;
    sleep(std::chrono::milliseconds(5 + (k % 10)));
  }
  // Still busy after every attempt: use the journal mode the file has.
  return {};
}

StoreResult<void> open_store_db(Database& db) {
  return open_store_db(db, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

namespace {

StoreResult<Database> open_configured(const std::filesystem::path& file) {
  auto db = Database::open(file);
  if (!db) return db;
  if (auto r = open_store_db(*db); !r) return std::unexpected(r.error());
  return db;
}

// The reason a damaged file is reported with: SQLite's own text of the
// error's code, without the file name the detail carries.
std::string damage_reason(const StoreError& e) { return sqlite3_errstr(e.sqlite_code); }

// The damage a fresh connection finds in `file`, or none when it opens and
// its structure checks whole: another process may have moved the damaged
// file aside and started afresh, and a busy or locked file is no damage.
std::optional<StoreError> damage_found_afresh(const std::filesystem::path& file) {
  auto db = open_for_reading(file);
  if (!db) return is_damaged_store_error(db.error()) ? std::optional(db.error()) : std::nullopt;
  auto check = db->prepare("PRAGMA quick_check(1)");
  if (!check) return is_damaged_store_error(check.error()) ? std::optional(check.error()) : std::nullopt;
  auto row = check->step();
  if (!row) return is_damaged_store_error(row.error()) ? std::optional(row.error()) : std::nullopt;
  auto verdict = *row ? check->column_opt_text(0) : StoreResult<std::optional<std::string>>();
  if (verdict && (!*verdict || **verdict == "ok")) return std::nullopt;
  StoreError e;
  e.code = StoreErrc::Sqlite;
  e.sqlite_code = SQLITE_CORRUPT;
  e.detail = sqlite3_errstr(SQLITE_CORRUPT);
  return e;
}

// Under the file's lock, and only when a fresh look still finds it damaged,
// moves the file aside with its write-ahead log, drops its shared-memory
// index and reports it. Nothing that was in the file is deleted.
StoreResult<void> move_damaged_db_aside(const std::filesystem::path& file) {
  auto lock = lock_store_file(file);
  if (!lock) return std::unexpected(lock.error());
  const std::optional<StoreError> damage = damage_found_afresh(file);
  if (!damage) return {};
  auto aside = move_store_file_aside(file, damage_reason(*damage));
  if (!aside) return std::unexpected(aside.error());
  const std::string wal = file.string() + "-wal";
  if (::access(wal.c_str(), F_OK) == 0) (void)::rename(wal.c_str(), (aside->string() + "-wal").c_str());
  (void)::unlink((file.string() + "-shm").c_str());
  return {};
}

StoreResult<Database> open_initialised(const std::filesystem::path& file, const StoreInit& init) {
  auto db = open_configured(file);
  if (!db || !init) return db;
  if (auto r = init(*db); !r) return std::unexpected(r.error());
  return db;
}

}  // namespace

void Database::close() {
  if (!db_) return;
  sqlite3* h = std::exchange(db_, nullptr);
  const bool damaged = take_damage_mark(h);
  const std::string file = damaged && sets_damage_aside_ ? main_file_of(h) : std::string();
  sqlite3_close_v2(h);
  // The caller has seen the error; the next opener finds a fresh file.
  if (!file.empty()) (void)move_damaged_db_aside(file);
}

bool is_damaged_store_error(const StoreError& e) {
  return e.code == StoreErrc::Sqlite && damage_code(e.sqlite_code);
}

StoreResult<Database> open_shared_db(const std::filesystem::path& file, const StoreInit& init) {
  auto db = open_initialised(file, init);
  if (!db && is_damaged_store_error(db.error())) {
    // A damaged file holds nothing this store can use: it is kept aside for
    // inspection and the store starts afresh.
    if (auto moved = move_damaged_db_aside(file); !moved) {
      StoreError e = moved.error();
      e.detail = fmt::format("{} is damaged ({}) and could not be moved aside: {}", file.string(),
                             damage_reason(db.error()), e.detail);
      return std::unexpected(e);
    }
    db = open_initialised(file, init);
    if (!db && !is_damaged_store_error(db.error()))
      db.error().detail = fmt::format("{}: {}", file.string(), db.error().detail);
  }
  if (db) db->set_damage_aside_on_close();
  return db;
}

}  // namespace kyt::store
