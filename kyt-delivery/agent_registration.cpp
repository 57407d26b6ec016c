#include "kyt-store/home_door.h"
#include "kyt-delivery/agent_registration.h"

#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-identity/home_subnet.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-platform/data_home.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/session_log.h"
#include "kyt-store/time_texts.h"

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
  if (env != nullptr && *env != '\0' && proto::utf8_valid(env)) return env;
  return fmt::format("sess-{}-{}", own_pid(), unix_nanos_now());
}

AgentRegistration::AgentRegistration(AgentRegistration&& other) noexcept
    : id_(std::move(other.id_)), listener_(std::move(other.listener_)), perch_(std::move(other.perch_)),
      released_(other.released_), backlog_(std::move(other.backlog_)), previous_(std::move(other.previous_)),
      own_(std::move(other.own_)) {
  other.released_ = true;
}

AgentRegistration::~AgentRegistration() { release(); }

void AgentRegistration::release() {
  if (released_) return;
  released_ = true;
  // What was shown but not yet settled is settled now, before the claims
  // of this process end with it.
  listener_.await_verdicts(std::chrono::seconds(1));
  settle_live_copies();
  listener_.unregister();
  auto holder = store::AgentRegistry::row_of(id_, listener_.registry_dir());
  if (holder && store::agent_row_process_runs(*holder)) {
    // A registration of another process holds the id (we displaced it, or
    // it came later): its ready marker stays, and its record comes back
    // when ours replaced it.
    auto current = store::read_info_json(perch_);
    if (previous_ && current && current->pid.number() == own_pid() &&
        previous_->pid.number() == holder->pid)
      (void)store::write_info_json(perch_, *previous_);
    return;
  }
  (void)store::remove_home_file(perch_ / "ready");
}

void AgentRegistration::detach() {
  if (released_) return;
  released_ = true;
  listener_.unregister();
}

AgentRegistration::Holder AgentRegistration::look_at_holder() {
  if (released_) return {};
  // In the id's turn: a stop or purge is wholly before this look (and it
  // takes nothing back) or after it.
  auto turn = store::take_endpoint_turn(id_);
  if (stopped()) return {};
  const fs::path& dir = listener_.registry_dir();
  const auto row = store::AgentRegistry::row_of(id_, dir);
  if (row && row->pid == own_pid()) return {};
  if (row && store::agent_row_process_runs(*row)) return {Holder::Kind::Another, row->pid};
  // The listener that took the id ended without handing it back: this one
  // runs on, so the row, the record and the ready marker are its again.
  (void)store::AgentRegistry::replace(id_, listener_.address(), dir);
  if (own_) {
    store::InfoJson record = *own_;
    if (auto current = store::read_info_json(perch_)) {
      record = std::move(*current);
      record.pid = own_->pid;
      record.started = own_->started;
      record.session_id = own_->session_id;
    }
    (void)store::write_info_json(perch_, record);
  }
  (void)platform::touch_private_file(perch_ / "ready");
  return {Holder::Kind::TakenBack, row ? row->pid : 0};
}

bool listener_was_stopped(std::string_view id, const fs::path& perch, const fs::path& registry_dir) {
  // Anything at the marker's name (or what cannot be looked at) is no stop.
  if (auto there = store::home_entry_kind(perch / "ready"); !there || *there) return false;
  auto row = store::AgentRegistry::row_of(id, registry_dir);
  return !row || row->pid != own_pid();
}

void AgentRegistration::settle_live_copies() { settle_abandoned_frames(listener_, perch_); }

void settle_abandoned_frames(AgentListener& listener, const fs::path& perch) {
  for (const std::string& ref : listener.take_abandoned()) {
    auto stamp = store::TakerStamp::now(store::TakeLeg::RelayBacklog, std::nullopt, own_pid());
    (void)store::Spool::settle_live_copy(perch, ref, stamp);
  }
}

std::vector<store::TakenRow> AgentRegistration::pending_backlog(bool* others_claim) const {
  // Claimed in the id's turn, and nothing once a stop took the listener:
  // what the stop's senders were told is queued stays for the next one.
  auto turn = store::take_endpoint_turn(id_);
  if (stopped()) return {};
  auto rows = store::Spool::claim_pending(perch_, listener_.unsettled_refs(), others_claim);
  if (!rows) return {};
  return std::move(*rows);
}

bool AgentRegistration::show_rows(const std::vector<store::TakenRow>& rows,
                                  const std::function<bool(const store::TakenRow&)>& show) const {
  return show_claimed_rows(perch_, rows, store::TakeLeg::RelayBacklog, show);
}

bool show_claimed_rows(const fs::path& perch, const std::vector<store::TakenRow>& rows, store::TakeLeg leg,
                       const std::function<bool(const store::TakenRow&)>& show) {
  if (rows.empty()) return true;
  auto db = store::open_spool(perch);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!show(rows[i])) {
      std::vector<std::int64_t> back;
      for (std::size_t j = i; j < rows.size(); ++j) back.push_back(rows[j].id);
      (void)store::Spool::release_claims(perch, back);
      return false;
    }
    if (db) {
      auto stamp = store::TakerStamp::now(leg, std::nullopt, own_pid());
      (void)store::with_immediate_transaction(
          *db, [&] { return store::Spool::mark_taken(*db, rows[i].id, stamp); });
    }
  }
  return true;
}

std::expected<AgentRegistration, DeliveryError> register_agent(std::string_view id,
                                                             std::optional<std::string_view> home_subnet) {
  if (auto v = proto::validate_endpoint_id(id); !v) return std::unexpected(v.error().message());

  fs::path perch = store::perch_dir(id);
  // The registration holds the id's turn: a purge or stop is wholly before
  // it (and the perch is made anew) or after it (and takes this listener).
  std::optional<store::EndpointTurn> turn;
  if (auto made = store::create_dir_all(store::ulkery_dir()); made) {
    if (auto t = store::take_endpoint_turn(id)) turn.emplace(std::move(*t));
  }
  if (auto made = store::create_dir_all(perch); !made)
    return std::unexpected("Failed to create perch dir: " + made.error().message());

  std::optional<store::InfoJson> previous = store::read_info_json(perch);
  std::string session_id = registration_session_id();
  auto fresh = store::InfoJson::new_record(std::string(id), std::to_string(store::unix_seconds_now()),
                                           own_pid(), session_id, "ready_agent");

  store::SubnetStore subnets = store::SubnetStore::load();
  fs::path ulkery = store::ulkery_dir();
  std::vector<std::string> names;
  for (const auto& s : subnets.subnets) names.push_back(s.name);
  auto requested = store::requested_home_subnet(id, home_subnet, ulkery);
  std::vector<std::pair<std::string, std::string>> seeds;
  auto seed = [&](const std::string& endpoint, const std::string& subnet) { seeds.emplace_back(endpoint, subnet); };
  auto inherited = store::inherit_registration(
      fresh, previous ? &*previous : nullptr, names, seed,
      requested ? std::optional<std::string_view>(*requested) : std::nullopt, std::nullopt);
  if (!inherited) return std::unexpected(fmt::format("HOME: {}", inherited.error().message()));
  if (!seeds.empty()) {
    // Under the store's lock, read again: concurrent registrations each
    // keep their entry. A damaged file is refused and left alone.
    (void)store::VisibilityStore::update([&](store::VisibilityStore& v) {
      bool changed = false;
      for (const auto& [endpoint, subnet] : seeds) changed = v.seed_sync_subnets(endpoint, subnet) || changed;
      return changed;
    });
  }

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

  auto listener = AgentListener::bind(std::string(id), kReadyPollMs, ulkery);
  if (!listener) return std::unexpected(listener.error());
  listener->set_take_gate([id = std::string(id), perch, ulkery] { return !listener_was_stopped(id, perch, ulkery); });

  auto backlog = store::Spool::claim_pending(perch, {});
  if (!backlog) return std::unexpected("Failed to drain spool backlog: " + backlog.error().message());

  return AgentRegistration(std::string(id), std::move(*listener), std::move(perch), std::move(*backlog),
                           std::move(previous), std::move(fresh));
}

}  // namespace kyt::daemon
