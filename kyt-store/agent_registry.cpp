/*
 * Keeps one SQLite row per agent id in .registry, so that a listener's address and process can be
 * found by id. Writing operations go through open_registry, which creates what is missing, while
 * plain look-ups open only an existing file and turn every failure into an empty result. A process
 * taking over an id calls replace and gets the former row, which hand_back can later restore.
 * Since several processes may write the same id, the sweep and hand_back delete a row only if its
 * address and pid are still those expected.
 */
#include "kyt-store/agent_registry.h"

#include <unistd.h>

#include <vector>

#include "kyt-platform/process_facts.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/decimal_text.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/time_texts.h"

namespace kyt::store {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// Deletes a row only while it is the one that was read: a listener that
// registered again in the meantime has replaced it and keeps its new row.
constexpr std::string_view kDeleteUnchanged =
    "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";

// A process id column: an integer that fits a pid.
StoreResult<std::uint32_t> column_pid(const Statement& s, int col) {
  // The range is checked before the cast, which would otherwise wrap: 4294967295 passes, but
  // 4294967296 would become 0. The error makes pid_of return nothing and makes sweep_dead skip the
  // row.
  auto v = s.column_int(col);
  if (!v) return std::unexpected(v.error());
  if (*v < 0 || *v > static_cast<std::int64_t>(UINT32_MAX))
    return std::unexpected(StoreError::make(StoreErrc::Conversion, "pid out of range"));
  return static_cast<std::uint32_t>(*v);
}

// Runs a one-parameter query and reads its first row; none when there is no
// row or it cannot be read.
// The registry opened to read it: a missing file or table reads as no rows,
// and nothing is created (a look-up of an unknown agent leaves no file).
StoreResult<Database> open_registry_to_read(const std::filesystem::path& folder) {
  return open_existing_db(folder / ".registry");
}

// Folds a failed open, prepare, bind or read into the same empty result as an absent row, so
// callers cannot tell them apart. The statement and connection are locals and end with the call;
// the value is moved out first.
template <typename Read>
std::optional<RowOf<Read>> first_value(std::string_view sql, std::string_view id,
                                       const std::filesystem::path& folder, Read read) {
  auto db = open_registry_to_read(folder);
  if (!db) return std::nullopt;
  auto s = db->prepare(sql);
  if (!s || !s->bind(1, id)) return std::nullopt;
  auto row = first_row(*s, read);
  if (!row) return std::nullopt;
  return std::move(*row);
}

}  // namespace

StoreResult<Database> open_registry(const std::filesystem::path& folder) {
  (void)create_dir_all(folder);  // a missing folder makes the open fail below
  // The table is created through the callback on each open, which IF NOT EXISTS makes harmless
  // when it is already there.
  return open_shared_db(folder / ".registry", [](Database& db) { return db.exec(kCreateTable); });
}

namespace {

// Takes an open connection, so that replace can run it inside its transaction. One unreadable
// column drops the whole row, and a pid out of range therefore reads as no row.
std::optional<AgentRow> read_row(Database& db, std::string_view id) {
  auto s = db.prepare("SELECT address, pid, started FROM agents WHERE id = ?1");
  if (!s || !s->bind(1, id)) return std::nullopt;
  auto row = first_row(*s, [](const Statement& r) -> StoreResult<AgentRow> {
    auto address = r.column_text(0);
    if (!address) return std::unexpected(address.error());
    auto pid = column_pid(r, 1);
    if (!pid) return std::unexpected(pid.error());
    auto started = r.column_text(2);
    if (!started) return std::unexpected(started.error());
    return AgentRow{std::move(*address), *pid, std::move(*started)};
  });
  if (!row) return std::nullopt;
  return std::move(*row);
}

// The id is the primary key, so an existing row is replaced whole, including its start time. Each
// bind runs only if the one before it succeeded, and the first error is returned before anything
// is written.
StoreResult<void> insert_row(Database& db, std::string_view id, const AgentRow& row) {
  auto s = db.prepare(
      "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  if (!s) return std::unexpected(s.error());
  StoreResult<void> b = s->bind(1, id);
  if (b) b = s->bind(2, row.address);
  if (b) b = s->bind(3, static_cast<std::int64_t>(row.pid));
  if (b) b = s->bind(4, row.started);
  if (!b) return b;
  return s->run();
}

// Deletes the row of `id` only while it still holds `address` and `pid`.
StoreResult<void> delete_unchanged(Database& db, std::string_view id, std::string_view address, std::uint32_t pid) {
  auto s = db.prepare(kDeleteUnchanged);
  if (!s) return std::unexpected(s.error());
  StoreResult<void> b = s->bind(1, id);
  if (b) b = s->bind(2, address);
  if (b) b = s->bind(3, static_cast<std::int64_t>(pid));
  if (!b) return b;
  return s->run();
}

}  // namespace

StoreResult<void> AgentRegistry::register_agent(std::string_view id, std::string_view address,
                                                const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::unexpected(db.error());
  // The pid stored is that of the calling process, so a listener has to register itself. The
  // former row is lost here; replace is the variant that returns it.
  return insert_row(*db, id, AgentRow{std::string(address), static_cast<std::uint32_t>(::getpid()), unix_seconds_text()});
}

bool agent_row_process_runs(const AgentRow& row) {
  // Pid 0 names no process to look for. A row with this process's own pid also counts as not
  // running, so hand_back does not restore an earlier registration made by the caller itself.
  if (row.pid == 0 || row.pid == static_cast<std::uint32_t>(::getpid())) return false;
  // A pid may have been reused since the row was written. With started "1000", a process under
  // that pid counts only if it was already running at second 1000; if the text is not a decimal
  // number, any live process with the pid counts.
  if (auto at = parse_u64_decimal(row.started)) return platform::pid_alive_since(row.pid, *at);
  return platform::pid_alive(row.pid);
}

StoreResult<std::optional<AgentRow>> AgentRegistry::replace(std::string_view id, std::string_view address,
                                                            const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::unexpected(db.error());
  // An immediate transaction takes SQLite's write lock at the start, so no other process can
  // change the row between the read and the insert. Otherwise the returned row might not be the
  // one that was replaced.
  return with_immediate_transaction(*db, [&]() -> StoreResult<std::optional<AgentRow>> {
    std::optional<AgentRow> old = read_row(*db, id);
    AgentRow mine{std::string(address), static_cast<std::uint32_t>(::getpid()), unix_seconds_text()};
    if (auto r = insert_row(*db, id, mine); !r) return std::unexpected(r.error());
    return old;
  });
}

std::optional<AgentRow> AgentRegistry::row_of(std::string_view id, const std::filesystem::path& folder) {
  auto db = open_registry_to_read(folder);
  if (!db) return std::nullopt;
  return read_row(*db, id);
}

StoreResult<void> AgentRegistry::hand_back(std::string_view id, std::string_view address, std::uint32_t pid,
                                           const std::optional<AgentRow>& displaced,
                                           const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::unexpected(db.error());
  return with_immediate_transaction(*db, [&]() -> StoreResult<void> {
    if (auto r = delete_unchanged(*db, id, address, pid); !r) return r;
    // The change count belongs to the delete just run, so it must be read before another write.
    // Zero means the row was gone or another listener had taken the id, and writing the displaced
    // row back would then overwrite the newer one. A displaced process that has ended is not
    // restored, which leaves the id without a row.
    if (db->changes() == 0 || !displaced || !agent_row_process_runs(*displaced)) return {};
    return insert_row(*db, id, *displaced);
  });
}

std::optional<std::string> AgentRegistry::address_of(std::string_view id,
                                                     const std::filesystem::path& folder) {
  (void)sweep_dead(folder);
  // The sweep opens the registry for writing, so unlike address_row this look-up can create the
  // folder and file. It also checks the rows of all agents, not just this id.
  return address_row(id, folder);
}

std::optional<std::string> AgentRegistry::address_row(std::string_view id,
                                                      const std::filesystem::path& folder) {
  return first_value("SELECT address FROM agents WHERE id = ?1", id, folder,
                     [](const Statement& s) { return s.column_text(0); });
}

std::map<std::string, std::string> AgentRegistry::addresses(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  auto db = open_registry_to_read(folder);
  if (!db) return out;
  auto s = db->prepare("SELECT id, address FROM agents");
  if (!s) return out;
  for (;;) {
    auto more = s->step();
    // A failed step ends the loop just as the last row does, so the rows read up to then are still
    // returned.
    if (!more || !*more) break;
    auto row = s->columns<std::string, std::string>();
    if (row) out.emplace(std::move(std::get<0>(*row)), std::move(std::get<1>(*row)));
  }
  return out;
}

std::optional<std::uint32_t> AgentRegistry::pid_of(std::string_view id,
                                                   const std::filesystem::path& folder) {
  return first_value("SELECT pid FROM agents WHERE id = ?1", id, folder,
                     [](const Statement& s) { return column_pid(s, 0); });
}

StoreResult<void> AgentRegistry::remove(std::string_view id, const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::unexpected(db.error());
  // Matches on the id alone, so it also deletes a row that another process has registered since;
  // remove_unchanged spares such a row.
  auto s = db->prepare("DELETE FROM agents WHERE id = ?1");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind(1, id); !b) return b;
  return s->run();
}

StoreResult<void> AgentRegistry::remove_unchanged(std::string_view id, std::string_view address,
                                                   std::uint32_t pid,
                                                   const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::unexpected(db.error());
  return delete_unchanged(*db, id, address, pid);
}

StoreResult<void> AgentRegistry::sweep_dead(const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::unexpected(db.error());
  struct Row {
    std::string id;
    std::string address;
    std::uint32_t pid;
    std::optional<std::uint64_t> started;  // none when the column is not a decimal text
  };
  // Dead rows are gathered first and deleted after the inner block, when the SELECT statement is
  // gone, so the table is not changed while it is being read.
  std::vector<Row> dead;
  {
    auto s = db->prepare("SELECT id, pid, started, address FROM agents");
    if (!s) return std::unexpected(s.error());
    // A table that cannot be read to its end is swept as far as it was read.
    auto rows = collect_rows(*s, BadRow::Skip, StepFailure::EndList, [](const Statement& r) -> StoreResult<Row> {
      auto id = r.column_text(0);
      if (!id) return std::unexpected(id.error());
      auto pid = column_pid(r, 1);
      if (!pid) return std::unexpected(pid.error());
      std::optional<std::uint64_t> started;
      // An unreadable or non-decimal start time only leaves this field empty, and the row is still
      // judged. A bad id, pid or address returns an error instead, and such a row is skipped and
      // so stays in the table.
      if (auto t = r.column_text(2)) started = parse_u64_decimal(*t);
      auto address = r.column_text(3);
      if (!address) return std::unexpected(address.error());
      return Row{std::move(*id), std::move(*address), *pid, started};
    });
    for (Row& row : *rows) {
      if (!agent_is_alive(row.id, row.pid, folder, row.started)) dead.push_back(std::move(row));
    }
  }
  for (const Row& row : dead) {
    // A listener may have registered again since the read, so the address and pid are compared
    // once more. With no transaction around the loop, deletes made before a failing one remain.
    if (auto r = delete_unchanged(*db, row.id, row.address, row.pid); !r) return r;
  }
  return {};
}

}  // namespace kyt::store
