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

// Runs a one-parameter query and returns its first row's first column.
template <typename T, typename Read>
std::optional<T> first_value(std::string_view sql, std::string_view id,
                             const std::filesystem::path& folder, Read read) {
  auto db = open_registry(folder);
  if (!db) return std::nullopt;
  auto s = db->prepare(sql);
  if (!s || !s->bind(1, id)) return std::nullopt;
  auto more = s->step();
  if (!more || !*more) return std::nullopt;
  return read(*s);
}

}  // namespace

StoreResult<Database> open_registry(const std::filesystem::path& folder) {
  (void)create_dir_all(folder);  // a missing folder makes the open fail below
  auto db = open_shared_db(folder / ".registry");
  if (!db) return db;
  if (auto r = db->exec(kCreateTable); !r) return std::unexpected(r.error());
  return db;
}

StoreResult<void> AgentRegistry::register_agent(std::string_view id, std::string_view address,
                                                const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::unexpected(db.error());
  auto s = db->prepare(
      "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  if (!s) return std::unexpected(s.error());
  StoreResult<void> b = s->bind(1, id);
  if (b) b = s->bind(2, address);
  if (b) b = s->bind(3, static_cast<std::int64_t>(::getpid()));
  if (b) b = s->bind(4, unix_seconds_text());
  if (!b) return b;
  return s->run();
}

namespace {

std::optional<AgentRow> read_row(Database& db, std::string_view id) {
  auto s = db.prepare("SELECT address, pid, started FROM agents WHERE id = ?1");
  if (!s || !s->bind(1, id)) return std::nullopt;
  auto more = s->step();
  if (!more || !*more) return std::nullopt;
  auto address = s->column_text(0);
  auto pid = s->column_int(1);
  auto started = s->column_text(2);
  if (!address || !pid || !started || *pid < 0 || *pid > static_cast<std::int64_t>(UINT32_MAX))
    return std::nullopt;
  return AgentRow{std::move(*address), static_cast<std::uint32_t>(*pid), std::move(*started)};
}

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

}  // namespace

bool agent_row_process_runs(const AgentRow& row) {
  if (row.pid == 0 || row.pid == static_cast<std::uint32_t>(::getpid())) return false;
  if (auto at = parse_u64_decimal(row.started)) return platform::pid_alive_since(row.pid, *at);
  return platform::pid_alive(row.pid);
}

StoreResult<std::optional<AgentRow>> AgentRegistry::replace(std::string_view id, std::string_view address,
                                                            const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::unexpected(db.error());
  return with_immediate_transaction(*db, [&]() -> StoreResult<std::optional<AgentRow>> {
    std::optional<AgentRow> old = read_row(*db, id);
    AgentRow mine{std::string(address), static_cast<std::uint32_t>(::getpid()), unix_seconds_text()};
    if (auto r = insert_row(*db, id, mine); !r) return std::unexpected(r.error());
    return old;
  });
}

std::optional<AgentRow> AgentRegistry::row_of(std::string_view id, const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::nullopt;
  return read_row(*db, id);
}

StoreResult<void> AgentRegistry::hand_back(std::string_view id, std::string_view address, std::uint32_t pid,
                                           const std::optional<AgentRow>& displaced,
                                           const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::unexpected(db.error());
  return with_immediate_transaction(*db, [&]() -> StoreResult<void> {
    auto s = db->prepare(kDeleteUnchanged);
    if (!s) return std::unexpected(s.error());
    StoreResult<void> b = s->bind(1, id);
    if (b) b = s->bind(2, address);
    if (b) b = s->bind(3, static_cast<std::int64_t>(pid));
    if (!b) return b;
    if (auto r = s->run(); !r) return r;
    if (db->changes() == 0 || !displaced || !agent_row_process_runs(*displaced)) return {};
    return insert_row(*db, id, *displaced);
  });
}

std::optional<std::string> AgentRegistry::address_of(std::string_view id,
                                                     const std::filesystem::path& folder) {
  (void)sweep_dead(folder);
  return address_row(id, folder);
}

std::optional<std::string> AgentRegistry::address_row(std::string_view id,
                                                      const std::filesystem::path& folder) {
  return first_value<std::string>("SELECT address FROM agents WHERE id = ?1", id, folder,
                                  [](const Statement& s) -> std::optional<std::string> {
                                    auto v = s.column_text(0);
                                    if (!v) return std::nullopt;
                                    return std::move(*v);
                                  });
}

std::optional<std::uint32_t> AgentRegistry::pid_of(std::string_view id,
                                                   const std::filesystem::path& folder) {
  return first_value<std::uint32_t>(
      "SELECT pid FROM agents WHERE id = ?1", id, folder,
      [](const Statement& s) -> std::optional<std::uint32_t> {
        auto v = s.column_int(0);
        if (!v || *v < 0 || *v > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
        return static_cast<std::uint32_t>(*v);
      });
}

StoreResult<void> AgentRegistry::remove(std::string_view id, const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::unexpected(db.error());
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
  auto s = db->prepare(kDeleteUnchanged);
  if (!s) return std::unexpected(s.error());
  StoreResult<void> b = s->bind(1, id);
  if (b) b = s->bind(2, address);
  if (b) b = s->bind(3, static_cast<std::int64_t>(pid));
  if (!b) return b;
  return s->run();
}

StoreResult<void> AgentRegistry::sweep_dead(const std::filesystem::path& folder) {
  auto db = open_registry(folder);
  if (!db) return std::unexpected(db.error());
  struct Row {
    std::string id;
    std::string address;
    std::int64_t pid;
  };
  std::vector<Row> dead;
  {
    auto s = db->prepare("SELECT id, pid, started, address FROM agents");
    if (!s) return std::unexpected(s.error());
    for (;;) {
      auto more = s->step();
      if (!more || !*more) break;
      auto id = s->column_text(0);
      auto pid = s->column_int(1);
      if (!id || !pid || *pid < 0 || *pid > static_cast<std::int64_t>(UINT32_MAX)) continue;
      std::optional<std::uint64_t> started;
      if (auto t = s->column_text(2)) started = parse_u64_decimal(*t);
      auto address = s->column_text(3);
      if (!address) continue;
      if (!agent_is_alive(*id, static_cast<std::uint32_t>(*pid), folder, started))
        dead.push_back(Row{std::move(*id), std::move(*address), *pid});
    }
  }
  auto del = db->prepare(kDeleteUnchanged);
  if (!del) return std::unexpected(del.error());
  for (const Row& row : dead) {
    del->reset();
    StoreResult<void> b = del->bind(1, row.id);
    if (b) b = del->bind(2, row.address);
    if (b) b = del->bind(3, row.pid);
    if (!b) return b;
    if (auto r = del->run(); !r) return r;
  }
  return {};
}

}  // namespace kyt::store
