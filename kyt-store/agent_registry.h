#pragma once
// The local listener registry: ulkery/.registry maps each listening agent's
// endpoint id to its loopback listener address and the process that
// registered it. Every operation opens and closes its own connection.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-store/sqlite_db.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

// One row of the agents table.
struct AgentRow {
  std::string address;
  std::uint32_t pid = 0;
  std::string started;
  bool operator==(const AgentRow&) const = default;
};

// True when the row names a process other than this one that is still
// running and started no later than the row was written.
bool agent_row_process_runs(const AgentRow& row);

// Opens <folder>/.registry (creating the folder, the file and the table).
StoreResult<Database> open_registry(const std::filesystem::path& folder);

struct AgentRegistry {
  // Inserts or replaces the row of `id`: the listener address text
  // ("127.0.0.1:<port>"), this process's id and the current Unix seconds.
  static StoreResult<void> register_agent(std::string_view id, std::string_view address,
                                          const std::filesystem::path& folder);
  // register_agent in one transaction that also returns the row it
  // replaced, if any.
  static StoreResult<std::optional<AgentRow>> replace(std::string_view id, std::string_view address,
                                                      const std::filesystem::path& folder);
  // The row of `id`; nullopt on no row or any failure.
  static std::optional<AgentRow> row_of(std::string_view id, const std::filesystem::path& folder);
  // In one transaction: deletes the row of `id` while it still holds
  // `address` and `pid`, and then, when `displaced` names another process
  // that is still running (started no later than it recorded), writes
  // `displaced` back. Success also when the row had changed.
  static StoreResult<void> hand_back(std::string_view id, std::string_view address, std::uint32_t pid,
                                     const std::optional<AgentRow>& displaced,
                                     const std::filesystem::path& folder);
  // Sweeps dead rows (its failure ignored), then address_row.
  static std::optional<std::string> address_of(std::string_view id,
                                               const std::filesystem::path& folder);
  // The stored address of `id`; nullopt on no row or any failure.
  static std::optional<std::string> address_row(std::string_view id,
                                                const std::filesystem::path& folder);
  // The stored address of every id, from one reading of the registry (for
  // listings); empty on any failure, a row that cannot be read left out.
  static std::map<std::string, std::string> addresses(const std::filesystem::path& folder);
  // The recorded process id of `id`; nullopt on no row, a value outside 32
  // bits or any failure.
  static std::optional<std::uint32_t> pid_of(std::string_view id,
                                             const std::filesystem::path& folder);
  // Deletes the row of `id` (success also when there was none).
  static StoreResult<void> remove(std::string_view id, const std::filesystem::path& folder);
  // Deletes the row of `id` only while it still holds `address` and `pid`
  // (success also when it does not).
  static StoreResult<void> remove_unchanged(std::string_view id, std::string_view address,
                                            std::uint32_t pid, const std::filesystem::path& folder);
  // Deletes every row whose agent is not live (agent_is_alive, with the
  // row's registration time guarding against a reused process id) and that
  // is unchanged since it was read; the first failing delete ends the sweep.
  static StoreResult<void> sweep_dead(const std::filesystem::path& folder);
};

}  // namespace kyt::store
