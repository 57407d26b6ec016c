#pragma once
// A small owning wrapper over a SQLite connection and its prepared
// statements, and the shared opening rules of every store database (busy
// time-out and write-ahead log). Values only ever reach SQL as bound
// parameters.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kyt-store/store_error.h"

namespace kyt::store {

// Milliseconds from KYT_REGISTRY_BUSY_TIMEOUT_MS: an unsigned decimal with an
// optional leading '+' and nothing else; absent, unparsable or 0 give 5000.
std::chrono::milliseconds busy_timeout_from_env();

// The same rule for a given value (nullopt = variable absent).
std::chrono::milliseconds busy_timeout_from_text(std::optional<std::string_view> value);

class Statement;

// An open connection; closed when the object goes away.
class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* handle) : db_(handle) {}
  Database(Database&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), sets_damage_aside_(std::exchange(o.sets_damage_aside_, false)) {}
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens (creating when absent, mode 0600) the file read-write, its name
  // taken as a plain file name (never a URI), with no per-connection mutex;
  // the error of a failed open.
  static StoreResult<Database> open(const std::filesystem::path& file);

  sqlite3* handle() const { return db_; }

  // Runs one or more statements without parameters.
  StoreResult<void> exec(const char* sql);
  // Prepares one statement.
  StoreResult<Statement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Row id of the last row inserted on this connection.
  std::int64_t last_insert_rowid() const;

  // The error of the last failed call on this connection.
  StoreError last_error() const;

  // Makes closing this connection move its file aside when a call on it met
  // damage (see open_shared_db).
  void set_damage_aside_on_close() { sets_damage_aside_ = true; }

 private:
  void close();

  sqlite3* db_ = nullptr;
  bool sets_damage_aside_ = false;
};

// One prepared statement. Parameters are numbered from 1.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  StoreResult<void> bind(int index, std::int64_t value);
  StoreResult<void> bind(int index, std::string_view text);
  StoreResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  StoreResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  StoreResult<void> bind_null(int index);
  // Binds the value or NULL.
  StoreResult<void> bind(int index, const std::optional<std::string>& text);
  StoreResult<void> bind(int index, const std::optional<std::int64_t>& value);

  // Advances: true when a row is ready, false when the statement is done.
  StoreResult<bool> step();
  // Steps to the end, for statements that return no rows.
  StoreResult<void> run();
  // Rewinds the statement for another run; bindings stay until rebound.
  void reset();

  // Column readers with the type checks of a strict row mapper: an INTEGER
  // column must hold an integer, a TEXT column text; NULL only where optional.
  StoreResult<std::int64_t> column_int(int col) const;
  StoreResult<std::string> column_text(int col) const;
  StoreResult<std::optional<std::int64_t>> column_opt_int(int col) const;
  StoreResult<std::optional<std::string>> column_opt_text(int col) const;
  // Column `col` as T: std::int64_t, std::string, or std::optional of either.
  template <typename T>
  StoreResult<T> column_as(int col) const;
  // Columns first, first + 1, ... as Ts (see column_as); the error of the
  // first column that cannot be read.
  template <typename... Ts>
  StoreResult<std::tuple<Ts...>> columns(int first = 0) const {
    return columns_at<Ts...>(first, std::index_sequence_for<Ts...>{});
  }

 private:
  template <typename... Ts, std::size_t... I>
  StoreResult<std::tuple<Ts...>> columns_at(int first, std::index_sequence<I...>) const {
    std::tuple<StoreResult<Ts>...> read{column_as<Ts>(first + static_cast<int>(I))...};
    const StoreError* error = nullptr;
    ((error = error != nullptr || std::get<I>(read) ? error : &std::get<I>(read).error()), ...);
    if (error != nullptr) return std::unexpected(*error);
    return std::tuple<Ts...>(std::move(*std::get<I>(read))...);
  }

  StoreError error() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

template <typename T>
StoreResult<T> Statement::column_as(int col) const {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return column_int(col);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return column_text(col);
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return column_opt_int(col);
  } else {
    static_assert(std::is_same_v<T, std::optional<std::string>>, "a column is read as an integer or a text");
    return column_opt_text(col);
  }
}

// What a row loop does with a row its reader rejects (a column of the wrong
// type, a value out of range).
enum class BadRow {
  Skip,  // the row is left out and the loop goes on
  Fail,  // the loop fails with the reader's error
};

// What a row loop does when stepping to the next row fails.
enum class StepFailure {
  Fail,     // the loop fails with the step's error
  EndList,  // the rows read so far are the answer
};

// The row type a reader makes: `read(const Statement&)` returns StoreResult<Row>.
template <typename Read>
using RowOf = typename std::invoke_result_t<Read&, const Statement&>::value_type;

// Steps `stmt` to its end and reads every row with `read`; a rejected row and
// a failing step are handled as the caller names them.
template <typename Read>
StoreResult<std::vector<RowOf<Read>>> collect_rows(Statement& stmt, BadRow bad_row, StepFailure step_failure,
                                                   Read&& read) {
  std::vector<RowOf<Read>> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) {
      if (step_failure == StepFailure::EndList) break;
      return std::unexpected(more.error());
    }
    if (!*more) break;
    auto row = read(std::as_const(stmt));
    if (row) {
      rows.push_back(std::move(*row));
    } else if (bad_row == BadRow::Fail) {
      return std::unexpected(row.error());
    }
  }
  return rows;
}

// Steps `stmt` once and reads the first row with `read`: none when the
// statement has no rows; a failing step or a rejected row fails.
template <typename Read>
StoreResult<std::optional<RowOf<Read>>> first_row(Statement& stmt, Read&& read) {
  auto more = stmt.step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<RowOf<Read>>{};
  auto row = read(std::as_const(stmt));
  if (!row) return std::unexpected(row.error());
  return std::optional<RowOf<Read>>(std::move(*row));
}

// Sleeps between journal-mode attempts; replaceable in tests.
using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Configures a freshly opened connection for sharing between processes: the
// busy time-out of busy_timeout_from_env, then journal_mode=WAL, retried
// after a busy or locked answer with sleeps of 5, 6, ... 14, 5, ... ms for
// at most 200 attempts (then the connection is used as it is). Returns the
// error of the time-out or of any other pragma failure.
StoreResult<void> open_store_db(Database& db);
StoreResult<void> open_store_db(Database& db, const SleepFn& sleep);

// True for an error that says the file itself is damaged: not a database at
// all, or a database whose pages do not hold together. Busy, locked and I/O
// errors never count.
bool is_damaged_store_error(const StoreError& e);

// A store's own set-up on a freshly opened connection (its tables).
using StoreInit = std::function<StoreResult<void>(Database&)>;

// Opens `file`, configures it with open_store_db and runs `init`. A damaged
// file (is_damaged_store_error, met while opening or in `init`) is moved
// aside to "<name>.damaged-<unix ms>" with its write-ahead log (reported on
// standard error with both paths) and a fresh database is opened in its
// place. Damage met later by a call on the returned connection moves the
// file aside the same way when the connection is closed, so the next opener
// starts afresh. Either move happens only when a fresh look under the file's
// lock still finds the file damaged.
StoreResult<Database> open_shared_db(const std::filesystem::path& file, const StoreInit& init = {});

// Opens an existing store file to read it: nothing is created and the
// journal mode stays as the file has it; only the busy time-out of
// busy_timeout_from_env is set, and closing the connection does not
// checkpoint. Damage met by a call on it moves the file aside when it is
// closed, as for open_shared_db. For reading only. The error of a failed
// open (a missing file included).
StoreResult<Database> open_existing_db(const std::filesystem::path& file);

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT. When `body` fails, or
// COMMIT fails, the transaction is rolled back and that error returned.
template <typename F>
auto with_immediate_transaction(Database& db, F&& body) -> decltype(body()) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto result = body();
  if (!result) {
    (void)db.exec("ROLLBACK");
    return result;
  }
  if (auto c = db.exec("COMMIT"); !c) {
    (void)db.exec("ROLLBACK");
    return std::unexpected(c.error());
  }
  return result;
}

}  // namespace kyt::store
