#include "kyt-delivery/registry_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-json/json_codec.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/file_lock.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/registry_claim.h"
#include "kyt-proto/registry_eviction.h"
#include "kyt-proto/subnet_name.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/machine_id.h"
#include "kyt-store/read_text_file.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

std::uint64_t system_now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

MergeCode code_of(proto::MergeOutcome outcome) {
  switch (outcome) {
    case proto::MergeOutcome::Added:
      return MergeCode::Inserted;
    case proto::MergeOutcome::Updated:
      return MergeCode::Updated;
    case proto::MergeOutcome::Stale:
      break;
  }
  return MergeCode::Stale;
}

std::size_t rows_of_node(const proto::SubnetRegistry& registry, std::string_view node) {
  std::size_t n = 0;
  for (const auto& [id, rows] : registry.by_id)
    for (const proto::Instance& row : rows)
      if (row.node == node) ++n;
  return n;
}

// The ended and the stopped connections kept per node.
constexpr std::size_t kConnsKept = 16;

// Adds `conn_id` to `conns`, which keeps the kConnsKept latest (largest).
void keep_latest(std::set<std::uint64_t>& conns, std::uint64_t conn_id) {
  conns.insert(conn_id);
  while (conns.size() > kConnsKept) conns.erase(conns.begin());
}

// Stores `node`'s row of `endpoint_id` Offline from `now` on, as the stop
// of its daemon leaves it (its epoch kept).
void stop_row(proto::SubnetRegistry& registry, const std::string& endpoint_id, std::string_view node,
              std::uint64_t now) {
  auto it = registry.by_id.find(endpoint_id);
  if (it == registry.by_id.end()) return;
  for (proto::Instance& row : it->second) {
    if (row.node != node || row.status == proto::InstanceStatus::Offline) continue;
    row.status = proto::InstanceStatus::Offline;
    registry.offline_since.try_emplace({endpoint_id, row.node}, now);
  }
}

const proto::Instance* row_of_node(const proto::SubnetRegistry& registry, const std::string& endpoint_id,
                                   std::string_view node) {
  auto it = registry.by_id.find(endpoint_id);
  if (it == registry.by_id.end()) return nullptr;
  for (const proto::Instance& row : it->second)
    if (row.node == node) return &row;
  return nullptr;
}

// The subnet names of `subnet_json`: none when the file is missing,
// nullopt when it cannot be read or does not decode.
std::optional<std::vector<std::string>> held_subnet_names(const fs::path& subnet_json) {
  auto text = store::read_text_file(subnet_json);
  if (!text) {
    if (text.error().is_not_found()) return std::vector<std::string>{};
    return std::nullopt;
  }
  auto parsed = store::SubnetStore::from_json(*text);
  if (!parsed) return std::nullopt;
  std::vector<std::string> names;
  for (const store::SubnetRecord& s : parsed->subnets) names.push_back(s.name);
  return names;
}

}  // namespace

TrustView load_trust_view() {
  TrustView view;
  for (const store::SubnetRecord& s : store::SubnetStore::load().subnets) view.subnets.push_back(s.name);
  view.roster = store::RosterStore::load();
  return view;
}

fs::path registry_lock_path(const fs::path& registry_dir) { return store::registry_lock_path(registry_dir); }
fs::path heard_meta_path(const fs::path& registry_dir) { return registry_dir / "heard.meta"; }
fs::path repair_evict_path(const fs::path& registry_dir) { return registry_dir / "repair-evict.meta"; }

bool write_json_atomic(const fs::path& target, std::string_view content) {
  return platform::replace_file(target, content).has_value();
}

RegistryHost::RegistryHost(std::string node_id)
    : RegistryHost(Setup{.node_id = std::move(node_id),
                         .registry_dir = store::identity_dir() / "registry",
                         .epoch_file = store::identity_dir() / "epoch",
                         .node_label = store::computer_name(),
                         .machine_id = store::machine_id(),
                         .now_ms = {},
                         .emit = {},
                         .held_subnets = [] { return held_subnet_names(store::identity_dir() / "subnet.json"); },
                         .roster = [] { return store::RosterStore::load(); }}) {}

RegistryHost::RegistryHost(Setup setup)
    : node_id_(std::move(setup.node_id)),
      registry_dir_(std::move(setup.registry_dir)),
      node_label_(std::move(setup.node_label)),
      machine_id_(std::move(setup.machine_id)),
      now_ms_(setup.now_ms ? std::move(setup.now_ms) : std::function<std::uint64_t()>(system_now_ms)),
      emit_(setup.emit ? std::move(setup.emit) : std::function<void(std::string_view)>(write_stderr_line)),
      held_subnets_(std::move(setup.held_subnets)),
      roster_(std::move(setup.roster)),
      epoch_(store::EpochCounter::load(setup.epoch_file)) {}

std::optional<MergeCode> RegistryHost::judge(std::string_view sender, std::string_view subnet,
                                             const TrustView& trust) {
  if (std::ranges::find(trust.subnets, subnet) == trust.subnets.end()) return MergeCode::UnknownSubnet;
  if (!trust.roster.is_member(subnet, sender)) return MergeCode::Refused;
  return std::nullopt;
}

void RegistryHost::mark_heard_locked(std::string_view sender) {
  heard_.insert_or_assign(std::string(sender), now_ms_());
}

bool RegistryHost::sent_before_stop_locked(std::string_view sender, std::uint64_t conn_id) const {
  if (conn_id == 0) return false;
  const auto it = peer_conns_.find(sender);
  return it != peer_conns_.end() && it->second.stopped.contains(conn_id);
}

void RegistryHost::note_records_locked(std::string_view sender, std::uint64_t conn_id) {
  if (conn_id == 0) return;
  auto it = peer_conns_.find(sender);
  if (it == peer_conns_.end()) it = peer_conns_.emplace(std::string(sender), PeerConns{}).first;
  it->second.newest_with_records = std::max(it->second.newest_with_records, conn_id);
}

void RegistryHost::connection_ended(std::string_view node, std::uint64_t conn_id) {
  if (conn_id == 0 || node == node_id_) return;
  std::lock_guard lock(registry_mutex_);
  auto it = peer_conns_.find(node);
  if (it == peer_conns_.end()) it = peer_conns_.emplace(std::string(node), PeerConns{}).first;
  keep_latest(it->second.ended, conn_id);
}

void tell_yielded_listeners(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    std::error_code ec;
    if (!std::filesystem::is_directory(store::perch_dir(id), ec)) continue;
    (void)write_json_atomic(store::live_elsewhere_marker_path(id), "{}");
  }
}

UpdateMergeResult RegistryHost::merge_updates(std::string_view sender,
                                              const std::vector<wire::RegistryUpdate>& batch,
                                              const TrustView& trust, std::uint64_t conn_id) {
  UpdateMergeResult result;
  result.codes.reserve(batch.size());
  bool accepted = false;
  std::vector<std::string> lines;
  std::vector<std::string> yielded_here;  // this node's ids that yielded to another node's
  {
    // The sender is marked heard under the same locks as its rows are
    // stored: the silent-node eviction, run on another thread, takes both
    // too, so it never finds a row just stored whose sender is not heard.
    std::scoped_lock lock(heard_mutex_, registry_mutex_);
    // Rows sent before the sender's stop, taken in after it: news of the
    // node as it was, which leave it stopped.
    const bool before_stop = sent_before_stop_locked(sender, conn_id);
    // The sender's row count per subnet, counted once per batch.
    std::map<std::string, std::size_t> sender_rows;
    for (const wire::RegistryUpdate& rec : batch) {
      if (auto code = judge(sender, rec.subnet, trust)) {
        result.codes.push_back(*code);
        continue;
      }
      // A peer speaks only for its own rows, never for this node's, and its
      // endpoint ids must be fit to become folder names here.
      if (rec.instance.node != sender || sender == node_id_ || !proto::validate_endpoint_id(rec.endpoint_id)) {
        result.codes.push_back(MergeCode::Refused);
        continue;
      }
      proto::SubnetRegistry& registry = registries_[rec.subnet];
      const proto::Instance* stored = row_of_node(registry, rec.endpoint_id, sender);
      if (!stored) {
        auto [it, fresh] = sender_rows.try_emplace(rec.subnet, 0);
        if (fresh) it->second = rows_of_node(registry, sender);
        if (it->second >= kMaxRowsPerNode) {
          result.codes.push_back(MergeCode::Refused);
          continue;
        }
        ++it->second;
      }
      accepted = true;
      if (before_stop) {
        const MergeCode code = code_of(proto::merge_instance(registry.by_id, rec.endpoint_id, rec.instance));
        result.codes.push_back(code);
        // A stale one is older than what is stored: the stop, or news of
        // a later run, already settled that row.
        if (code != MergeCode::Stale) {
          registry.stopped_nodes.emplace(sender);
          stop_row(registry, rec.endpoint_id, sender, now_ms_());
        }
        continue;
      }
      // A node heard from again is no longer stopped.
      registry.stopped_nodes.erase(std::string(sender));
      const bool was_active = stored && stored->status == proto::InstanceStatus::Active;
      const bool now_active = rec.instance.status == proto::InstanceStatus::Active;
      const MergeCode code = code_of(proto::merge_instance(registry.by_id, rec.endpoint_id, rec.instance));
      result.codes.push_back(code);
      // The sender's newer row speaks for itself: what it yielded before is
      // no longer kept.
      if (code != MergeCode::Stale) forget_yielded_locked(rec.subnet, rec.endpoint_id, std::string(sender));
      // Two nodes that took one id while apart (a partition healed): one
      // holder everywhere, the others listed Offline; this node, when it
      // yields, says so.
      if (code != MergeCode::Stale && proto::row_holds_id(rec.instance)) {
        const std::vector<std::string> yielded = settle_locked(rec.subnet, rec.endpoint_id);
        if (std::ranges::find(yielded, node_id_) != yielded.end()) {
          yielded_here.push_back(rec.endpoint_id);
          std::vector<std::string> holders;
          for (const proto::Instance& row : registry.by_id[rec.endpoint_id])
            if (proto::row_holds_id(row)) holders.push_back(row.node);
          note_collision_locked(rec.subnet, rec.endpoint_id, std::move(holders), lines);
        }
      }
      if (code == MergeCode::Updated && now_active && !was_active &&
          std::ranges::find(result.shifts, rec.endpoint_id) == result.shifts.end())
        result.shifts.push_back(rec.endpoint_id);
    }
    if (accepted && !before_stop) {
      mark_heard_locked(sender);
      note_records_locked(sender, conn_id);
    }
    // A holder that let an id go leaves it to the rows that yielded to it.
    revive_yielded_locked(lines, yielded_here);
  }
  for (const std::string& line : lines) emit_(line);
  // Written after every merge, so a write that failed before is made now.
  write_registry_heard();
  // The listeners of the ids this node yielded are told, once the snapshot
  // that says where the id lives is written.
  tell_yielded_listeners(yielded_here);
  return result;
}

std::vector<MergeCode> RegistryHost::merge_labels(std::string_view sender,
                                                  const std::vector<wire::NodeLabelUpdate>& batch,
                                                  const TrustView& trust, std::uint64_t conn_id) {
  std::vector<MergeCode> codes;
  codes.reserve(batch.size());
  bool accepted = false;
  bool before_stop = false;
  {
    std::scoped_lock lock(heard_mutex_, registry_mutex_);
    before_stop = sent_before_stop_locked(sender, conn_id);
    for (const wire::NodeLabelUpdate& rec : batch) {
      if (auto code = judge(sender, rec.subnet, trust)) {
        codes.push_back(*code);
        continue;
      }
      if (rec.node != sender || sender == node_id_) {
        codes.push_back(MergeCode::Refused);
        continue;
      }
      accepted = true;
      proto::SubnetRegistry& registry = registries_[rec.subnet];
      if (!before_stop) registry.stopped_nodes.erase(rec.node);
      codes.push_back(code_of(proto::merge_node_label(registry, rec.node, rec.label, rec.epoch)));
    }
    if (accepted && !before_stop) {
      mark_heard_locked(sender);
      note_records_locked(sender, conn_id);
    }
  }
  // Written after every merge, so a write that failed before is made now.
  write_registry_heard();
  return codes;
}

std::size_t RegistryHost::remove_rows_locked(
    const std::function<bool(const proto::SubnetRegistry&, const proto::Instance&)>& doomed,
    const std::function<void(const std::string&, std::size_t)>& report) {
  std::size_t total = 0;
  for (auto& [subnet, registry] : registries_) {
    std::size_t removed = 0;
    const auto doomed_here = [&](const proto::Instance& row) { return doomed(registry, row); };
    for (auto it = registry.by_id.begin(); it != registry.by_id.end();) {
      removed += std::erase_if(it->second, doomed_here);
      it = it->second.empty() ? registry.by_id.erase(it) : std::next(it);
    }
    if (removed != 0) report(subnet, removed);
    total += removed;
  }
  return total;
}

std::size_t RegistryHost::repair_evict() {
  std::string text;
  {
    // The responder adds to this list under the same lock, so no id added
    // between our read and our delete is lost.
    auto lock = platform::FileLock::acquire(registry_lock_path(registry_dir_));
    if (!lock) return 0;
    auto read = store::read_text_file(repair_evict_path(registry_dir_));
    if (!read) return 0;
    text = std::move(*read);
    std::error_code ec;
    fs::remove(repair_evict_path(registry_dir_), ec);
  }
  auto ids = json::from_str<std::vector<std::string>>(text);
  if (!ids || ids->empty()) return 0;
  const std::set<std::string, std::less<>> listed(ids->begin(), ids->end());
  {
    std::lock_guard lock(heard_mutex_);
    for (const std::string& id : listed) heard_.erase(id);
  }
  std::size_t total = 0;
  std::size_t labels = 0;
  {
    std::lock_guard lock(registry_mutex_);
    total = remove_rows_locked(
        [&](const proto::SubnetRegistry&, const proto::Instance& row) { return listed.contains(row.node); },
                               [&](const std::string& subnet, std::size_t n) {
                                 emit_(fmt::format("REPAIR_EVICT:{}: {} superseded row(s)", subnet, n));
                               });
    // A pruned or revoked node's label goes with its rows.
    for (auto& [subnet, registry] : registries_) {
      for (const std::string& id : listed) {
        labels += registry.node_labels.erase(id);
        labels += registry.stopped_nodes.erase(id);
      }
    }
  }
  if (total != 0 || labels != 0) write_registry_heard();
  return total;
}

std::size_t RegistryHost::evict_silent_nodes(std::uint64_t evict_ms, std::uint64_t now_ms) {
  std::size_t total = 0;
  {
    std::lock_guard heard_lock(heard_mutex_);
    std::lock_guard registry_lock(registry_mutex_);
    // A node that said it stopped is silent on purpose: its rows stay
    // listed under it until it is back (or removed from the subnet).
    auto silent = [&](const proto::SubnetRegistry& registry, const proto::Instance& row) {
      if (row.node == node_id_ || registry.stopped_nodes.contains(row.node)) return false;
      auto it = heard_.find(row.node);
      if (it == heard_.end()) return true;
      const std::uint64_t age = now_ms > it->second ? now_ms - it->second : 0;
      return age > evict_ms;
    };
    total = remove_rows_locked(silent, [&](const std::string& subnet, std::size_t n) {
      emit_(fmt::format("REGISTRY_EVICT:{}: {} row(s) from silent node(s)", subnet, n));
    });
  }
  if (total != 0) write_registry_heard();
  return total;
}

std::size_t RegistryHost::evict_aged_offline(std::uint64_t evict_ms, std::uint64_t now_ms) {
  std::size_t total = 0;
  {
    std::lock_guard lock(registry_mutex_);
    for (auto& [subnet, registry] : registries_) {
      const std::size_t n = proto::evict_aged_offline_rows(registry, now_ms, evict_ms, node_id_);
      if (n != 0) emit_(fmt::format("REGISTRY_EVICT_OFFLINE:{}: {} aged-offline row(s)", subnet, n));
      total += n;
    }
  }
  if (total != 0) write_registry_heard();
  return total;
}

std::size_t RegistryHost::mark_node_stopped(std::string_view node, std::uint64_t conn_id) {
  if (node == node_id_) return 0;
  std::size_t changed = 0;
  bool forgotten = false;
  bool noted = false;
  {
    std::scoped_lock lock(heard_mutex_, registry_mutex_);
    if (conn_id != 0) {
      auto it = peer_conns_.find(node);
      if (it == peer_conns_.end()) it = peer_conns_.emplace(std::string(node), PeerConns{}).first;
      PeerConns& conns = it->second;
      keep_latest(conns.ended, conn_id);
      keep_latest(conns.stopped, conn_id);
      // The node spoke on a connection made after this one, still open: it
      // runs again (or that connection ends with this stop too, and says so).
      if (conns.newest_with_records > conn_id && !conns.ended.contains(conns.newest_with_records)) return 0;
    }
    const std::uint64_t now = now_ms_();
    bool any_row = false;
    for (auto& [subnet, registry] : registries_) {
      for (auto& [id, rows] : registry.by_id) {
        for (proto::Instance& row : rows) {
          if (row.node != node) continue;
          any_row = true;
          if (registry.stopped_nodes.emplace(node).second) noted = true;
          if (row.status == proto::InstanceStatus::Offline) continue;
          row.status = proto::InstanceStatus::Offline;
          registry.offline_since.try_emplace({id, row.node}, now);
          ++changed;
        }
      }
    }
    // A node without rows reads online while it was heard lately: it was
    // not, once it stopped (without rows, nothing is evicted for it).
    if (!any_row) {
      if (auto it = heard_.find(std::string(node)); it != heard_.end()) {
        heard_.erase(it);
        forgotten = heard_changed_ = true;
      }
    }
  }
  if (changed != 0 || forgotten || noted) write_registry_heard();
  return changed;
}

void RegistryHost::write_subnets_locked() {
  // Shares the folder's lock with the join responder's read-change-write.
  auto lock = platform::FileLock::acquire(registry_lock_path(registry_dir_));
  if (!lock) return;
  // Asked under the folder's lock, which `subnet leave` takes to delete a
  // snapshot after it changed subnet.json: a left subnet is never written
  // back after its snapshot went.
  if (held_subnets_) {
    if (const auto held = held_subnets_()) {
      std::erase_if(registries_, [&](const auto& entry) {
        return std::find(held->begin(), held->end(), entry.first) == held->end();
      });
    }
  }
  // A node removed from a subnet (revoked there, by this node or another)
  // keeps no rows in it: the tombstone may have come in by the membership
  // exchange, after its rows.
  if (roster_) (void)store::drop_removed_nodes(registries_, roster_());
  for (const auto& [subnet, registry] : registries_) {
    // The name becomes a file name: only plain names are written.
    if (!proto::validate_subnet_name(subnet)) continue;
    snapshot_text_.clear();
    proto::append_subnet_registry_text(snapshot_text_, registry);
    write_json_atomic(registry_dir_ / (subnet + ".json"), snapshot_text_);
  }
}

void RegistryHost::write_registry_heard() {
  {
    std::lock_guard lock(registry_mutex_);
    if (registries_.empty()) return;
    std::error_code ec;
    platform::make_dirs(registry_dir_, ec);
    if (ec) return;
    write_subnets_locked();
  }
  std::lock_guard lock(heard_mutex_);
  if (!heard_.empty() || std::exchange(heard_changed_, false))
    write_json_atomic(heard_meta_path(registry_dir_), json::to_string_pretty(heard_));
}

void RegistryHost::load_files() {
  std::map<std::string, proto::SubnetRegistry> files;
  std::optional<proto::LastHeard> heard;
  std::vector<proto::DamagedSnapshot> damaged;
  {
    // The join responder rewrites these files under the same lock.
    auto lock = platform::FileLock::acquire(registry_lock_path(registry_dir_));
    if (!lock) return;
    files = proto::load_subnet_registries(registry_dir_, &damaged);
    if (auto text = store::read_text_file(heard_meta_path(registry_dir_))) {
      if (auto parsed = proto::parse_last_heard(*text)) heard = std::move(*parsed);
    }
  }
  // A snapshot that does not decode is named in the log and set aside; the
  // next merge writes the subnet's snapshot again from what peers advertise.
  (void)store::set_aside_damaged_snapshots(registry_dir_, damaged);
  // Rows and heard times are taken in together, so the silent-node eviction
  // never finds a loaded row without its heard time.
  std::scoped_lock lock(heard_mutex_, registry_mutex_);
  for (auto& [subnet, file] : files) {
    if (!proto::validate_subnet_name(subnet)) continue;
    proto::SubnetRegistry& held = registries_[subnet];
    for (auto& [endpoint, rows] : file.by_id) {
      if (!proto::validate_endpoint_id(endpoint)) continue;
      for (proto::Instance& row : rows) (void)proto::merge_instance(held.by_id, endpoint, std::move(row));
    }
    for (auto& [node, label] : file.node_labels)
      (void)proto::merge_node_label(held, node, std::move(label.label), label.epoch);
    held.stopped_nodes.merge(file.stopped_nodes);
  }
  if (heard) {
    for (const auto& [node, at] : *heard) {
      auto [it, fresh] = heard_.try_emplace(node, at);
      if (!fresh) it->second = std::max(it->second, at);
    }
  }
  // A node whose rows were loaded but whose heard time is unknown counts as
  // heard now: its rows get the whole eviction window, not none.
  const std::uint64_t now = now_ms_();
  for (const auto& [subnet, registry] : registries_)
    for (const auto& [endpoint, rows] : registry.by_id)
      for (const proto::Instance& row : rows)
        if (row.node != node_id_) heard_.try_emplace(row.node, now);
}

std::vector<proto::Instance> RegistryHost::instances_of(std::string_view endpoint_id) const {
  std::vector<proto::Instance> out;
  std::lock_guard lock(registry_mutex_);
  for (const auto& [subnet, registry] : registries_) {
    auto it = registry.by_id.find(std::string(endpoint_id));
    if (it != registry.by_id.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::optional<proto::SubnetRegistry> RegistryHost::subnet_snapshot(std::string_view subnet) const {
  std::lock_guard lock(registry_mutex_);
  auto it = registries_.find(std::string(subnet));
  if (it == registries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> RegistryHost::next_epoch() {
  std::lock_guard lock(epoch_mutex_);
  auto next = epoch_.next();
  if (!next) return std::nullopt;
  return *next;
}

}  // namespace kyt::daemon
