/*
 * Keeps one pulse thread per endpoint in line with what the perch tree says. Each pass first reaps
 * ended threads and sets the stop flag of pulses that should end, then starts pulses for eligible
 * endpoints that have no entry left in the table. A thread is told to stop through a shared flag
 * and reports its end through another, so a pass never waits for a running turn; only the table's
 * destructor does. The table's mutex guards the entries, not the pulses themselves.
 */
#include "kyt-brain/psyche_hosts.h"

#include <fmt/format.h>

#include "kyt-brain/psyche_turn.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-psyche/deadline_loop.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"

namespace kyt::brain {

namespace fs = std::filesystem;

void run_psyche_pulse(psyche::PsycheHost host, std::string session_id, proto::BrainStartReason reason,
                      const psyche::StopFlag& stop) {
  psyche::run_deadline_loop(host, session_id, reason, stop, run_psyche_turn, psyche::system_pulse_clock());
}

PsycheHostTable::~PsycheHostTable() {
  std::lock_guard lock(mutex_);
  // All flags are set before the first join, so the threads wind down side by side; joining in the
  // same loop would wait out each pulse in turn. The mutex is held throughout, so a pulse body
  // must not call into this table: it would block on the lock while being joined.
  for (auto& [id, entry] : entries_) entry.stop->set();
  for (auto& [id, entry] : entries_) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

std::vector<std::string> PsycheHostTable::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

void PsycheHostTable::stop(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.stop->set();
}

bool PsycheHostTable::reap_if_ended(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return true;
  // The thread stores `ended` as its last step, so the join below returns almost at once although
  // the lock is held.
  if (!it->second.ended->load()) return false;
  if (it->second.thread.joinable()) it->second.thread.join();
  entries_.erase(it);
  return true;
}

bool PsycheHostTable::running(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && !it->second.stop->is_set() && !it->second.ended->load();
}

// The caller must have had true from reap_if_ended for this id. Replacing an entry whose thread is
// still joinable would end the process, as assigning over a joinable std::thread calls
// std::terminate.
void PsycheHostTable::start(const std::string& id, std::function<void(const psyche::StopFlag&)> body) {
  Entry entry{std::make_shared<psyche::StopFlag>(), std::make_shared<std::atomic<bool>>(false), {}};
  // The thread holds its own shared pointers to both flags, not a reference to `entry`, which is
  // moved into the map below.
  entry.thread = std::thread([stop = entry.stop, ended = entry.ended, body = std::move(body)] {
    body(*stop);
    ended->store(true);
  });
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(id, std::move(entry));
}

namespace {

// The part before the first colon: "p:fast" gives "p". Without a colon find returns npos and the
// whole option is the name.
std::string adapter_name_of(std::string_view option) { return std::string(option.substr(0, option.find(':'))); }

std::optional<std::string> adapter_folder(const std::vector<runtime::LoadedAdapter>& adapters,
                                          const fs::path& adapters_dir, std::string_view option) {
  const std::string name = adapter_name_of(option);
  for (const runtime::LoadedAdapter& a : adapters) {
    if (a.record.name == name) return runtime::record_manifest_path(adapters_dir, a.record).parent_path().string();
  }
  return std::nullopt;
}

void prune(PsycheHostTable& table) {
  for (const std::string& id : table.ids()) {
    if (table.reap_if_ended(id)) continue;  // its thread is over: nothing to stop
    const fs::path perch = store::perch_dir(id);
    std::error_code ec;
    if (!fs::exists(perch, ec)) {
      table.stop(id);
      continue;
    }
    auto info = store::read_info_json(perch);
    // A perch without a status compares unequal to "online" as well, so its pulse is stopped.
    if (info && info->status != std::optional<std::string>("online")) table.stop(id);
  }
}

}  // namespace

void wake_psyche_hosts(PsycheHostTable& table, const std::vector<runtime::LoadedAdapter>& adapters,
                       const fs::path& adapters_dir, const store::DaemonConfig& settings,
                       proto::BrainStartReason reason, const PsychePulseFn& pulse) {
  prune(table);
  // Only perches read are woken; the next pass finds the rest.
  for (const std::string& id : store::list_perch_names(store::ulkery_dir()).value_or(std::vector<std::string>{})) {
    // False from reap_if_ended means a thread still runs for this id, even one already told to
    // stop, so the endpoint waits for a later pass.
    if (!proto::validate_endpoint_id(id) || !table.reap_if_ended(id)) continue;
    const fs::path perch = store::perch_dir(id);
    auto info = store::read_info_json(perch);
    if (!info || info->state != "live_agent") continue;
    if (info->status != std::optional<std::string>("online") || !info->adapter) continue;
    auto manifest = runtime::select_adapter(adapters, adapters_dir, *info->adapter);
    if (!manifest) {
      (void)store::set_info_host_error(
          perch, fmt::format("adapter '{}' is not a registered/active adapter on this node \u2014 register it "
                             "(kyt adapter add)",
                             *info->adapter));
      continue;
    }
    auto host = psyche::build_psyche_host(*manifest, id, settings, adapter_folder(adapters, adapters_dir, *info->adapter));
    if (!host) continue;
    (void)store::set_info_host_error(perch, std::nullopt);
    // Done before the thread exists, so the removal cannot race with the new pulse over the drop
    // file.
    psyche::discard_stale_signoff_drop(*host);
    // The closure owns copies of the session and the pulse function and the moved host, because
    // the thread outlives this pass and the references it was given.
    table.start(id, [host = std::move(*host), session = info->session_id, reason, pulse](const psyche::StopFlag& stop) {
      pulse(host, session, reason, stop);
    });
  }
}

proto::BrainStartReason anchor_reason(daemon::BrainStartReason reason) {
  switch (reason) {
    case daemon::BrainStartReason::Update:
      return proto::BrainStartReason::Update;
    case daemon::BrainStartReason::Crash:
      return proto::BrainStartReason::Crash;
    case daemon::BrainStartReason::Cold:
      break;
  }
  return proto::BrainStartReason::Cold;
}

}  // namespace kyt::brain
