/*
 * Brings an agent up on this machine and takes it down again. Registration writes the agent's
 * record, ready marker and session entry into its perch directory, then opens the listener and
 * reads the messages already waiting in the spool. The resulting object owns the listener and the
 * marker's lifetime, and release, run at the latest by the destructor, withdraws both marker and
 * registry row. Reading the backlog marks nothing as taken; that happens in show_rows, after each
 * row has been shown.
 */
#include "kyt-daemon/agent_registration.h"

#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kyt-platform/data_home.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/utf8.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/home_subnet.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/session_log.h"
#include "kyt-store/subnet_store.h"
#include "kyt-store/time_texts.h"
#include "kyt-store/visibility_store.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t unix_nanos_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::string registration_session_id() {
  const char* env = std::getenv("ULK_SESSION_ID");
  // An empty or non-UTF-8 value counts as unset. The fallback joins pid and clock, as in
  // sess-4321-1700000000000000000, so that a later process given the same pid still gets its own
  // id.
  if (env != nullptr && *env != '\0' && proto::utf8_valid(env)) return env;
  return fmt::format("sess-{}-{}", own_pid(), unix_nanos_now());
}

AgentRegistration::AgentRegistration(AgentRegistration&& other) noexcept
    : id_(std::move(other.id_)), listener_(std::move(other.listener_)), perch_(std::move(other.perch_)),
      released_(other.released_), backlog_(std::move(other.backlog_)) {
  // The moved-from object's destructor must not remove the marker of a registration that lives on.
  other.released_ = true;
}

AgentRegistration::~AgentRegistration() { release(); }

void AgentRegistration::release() {
  if (released_) return;
  // Set before the work, so a second call does nothing even when the marker could not be removed.
  released_ = true;
  std::error_code ec;
  fs::remove(perch_ / "ready", ec);
  listener_.unregister();
}

namespace {

constexpr const char* kSelectBacklog =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";

// Lists the undelivered, undeferred messages in ascending id order, after sweeping expired ones. A
// failed sweep is ignored, but an error while stepping discards the rows read so far and is
// returned.
store::StoreResult<std::vector<store::TakenRow>> read_backlog(const fs::path& perch) {
  auto db = store::open_spool(perch);
  if (!db) return std::unexpected(db.error());
  (void)store::Spool::sweep_expired(*db);
  auto stmt = db->prepare(kSelectBacklog);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<store::TakenRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto id = stmt->column_int(0);
    auto from = stmt->column_text(1);
    auto body = stmt->column_text(2);
    // A row with a column that cannot be read is skipped, so it does not hold back the others.
    if (id && from && body) rows.push_back(store::TakenRow{*id, std::move(*from), std::move(*body)});
  }
  return rows;
}

}  // namespace

std::vector<store::TakenRow> AgentRegistration::pending_backlog() const {
  auto rows = read_backlog(perch_);
  // A spool that cannot be read looks like an empty one to the caller here, unlike in
  // register_agent, which fails on it.
  if (!rows) return {};
  return std::move(*rows);
}

bool AgentRegistration::show_rows(const std::vector<store::TakenRow>& rows,
                                  const std::function<bool(const store::TakenRow&)>& show) const {
  if (rows.empty()) return true;
  // If the spool does not open, the rows are still shown but stay unmarked, so a later read can
  // return them again.
  auto db = store::open_spool(perch_);
  for (const auto& row : rows) {
    // Stops before marking: with three rows and a refusal at the second, only the first is marked,
    // and the other two remain in the backlog.
    if (!show(row)) return false;
    if (db) {
      auto stamp = store::TakerStamp::now(store::TakeLeg::RelayBacklog, std::nullopt, own_pid());
      (void)store::Spool::mark_taken(*db, row.id, stamp);
    }
  }
  return true;
}

std::expected<AgentRegistration, std::string> register_agent(std::string_view id,
                                                             std::optional<std::string_view> home_subnet) {
  // Checked before the id is used to choose and create a directory.
  if (auto v = proto::validate_endpoint_id(id); !v) return std::unexpected(v.error().message());

  fs::path perch = store::perch_dir(id);
  if (auto made = store::create_dir_all(perch); !made)
    return std::unexpected("Failed to create perch dir: " + made.error().message());

  // Has to be read before write_info_json below replaces the record, since inherit_registration
  // draws on it.
  std::optional<store::InfoJson> previous = store::read_info_json(perch);
  std::string session_id = registration_session_id();
  auto fresh = store::InfoJson::new_record(std::string(id), std::to_string(store::unix_seconds_now()),
                                           own_pid(), session_id, "ready_agent");

  store::SubnetStore subnets = store::SubnetStore::load();
  store::VisibilityStore visibility = store::VisibilityStore::load();
  fs::path ulkery = store::ulkery_dir();
  std::vector<std::string> names;
  for (const auto& s : subnets.subnets) names.push_back(s.name);
  auto requested = store::requested_home_subnet(id, home_subnet, ulkery);
  bool seeded = false;
  auto seed = [&](const std::string& endpoint, const std::string& subnet) {
    // Notes whether any seeding took effect, so the visibility store is saved only when there is
    // something new to keep.
    if (visibility.seed_sync_subnets(endpoint, subnet)) seeded = true;
  };
  auto inherited = store::inherit_registration(
      fresh, previous ? &*previous : nullptr, names, seed,
      requested ? std::optional<std::string_view>(*requested) : std::nullopt, std::nullopt);
  if (!inherited) return std::unexpected(fmt::format("HOME: {}", inherited.error().message()));
  // A store flagged as damaged is not written back, and a failed save does not stop the
  // registration.
  if (seeded && !visibility.damaged) (void)visibility.save();

  if (auto w = store::write_info_json(perch, fresh); !w)
    return std::unexpected("Failed to write info.json: " + w.error().message());

  if (auto marker = platform::touch_private_file(perch / "ready"); !marker)
    return std::unexpected("Failed to write ready marker: " + marker.error().message());

  store::SessionEntry entry;
  entry.ts = store::utc_now_text();
  entry.session_id = session_id;
  entry.trigger = store::SessionTrigger::Boot;
  entry.cwd = fresh.cwd;
  entry.adapter = fresh.adapter;
  (void)store::append_session_entry(perch, std::move(entry));

  // From here a failure needs no cleanup of the registry row, because the listener's destructor
  // removes it.
  auto listener = AgentListener::bind(std::string(id), kReadyPollMs, ulkery);
  if (!listener) return std::unexpected(listener.error());

  // Read after the listener is registered: a message spooled while the agent was still unreachable
  // is then in this list, whereas reading earlier would miss one spooled between the two steps.
  auto backlog = read_backlog(perch);
  if (!backlog) return std::unexpected("Failed to drain spool backlog: " + backlog.error().message());

  return AgentRegistration(std::string(id), std::move(*listener), std::move(perch), std::move(*backlog));
}

}  // namespace kyt::daemon
