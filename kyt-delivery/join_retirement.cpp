/*
 * Finds nodes that a newly joined node has replaced, meaning rows with the same label and machine
 * id under another node id, and takes them out of one subnet's registry. retire_superseded_nodes
 * does this under the registry lock: it reads the snapshot, drops candidates that must stay,
 * tombstones the others in the roster, writes the snapshot back and adds the ids to the eviction
 * queue file. retire_superseded_in_data_home wraps it in a callback that builds a new context from
 * the clock and the settings on each call.
 */
#include "kyt-delivery/join_retirement.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/registry_host.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-json/json_codec.h"
#include "kyt-platform/file_lock.h"
#include "kyt-proto/subnet_name.h"
#include "kyt-store/daemon_settings.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/read_text_file.h"

namespace kyt::daemon {

// Both label and machine id must match. If the joiner's machine has two rows for node N1 and one
// for the new node N2, the result is just N1. The search before each push keeps ids unique and in
// the order they were first met.
std::vector<std::string> find_superseded_nodes(const proto::SubnetRegistry& registry, const JoinerIdentity& joiner,
                                               std::string_view new_node) {
  std::vector<std::string> found;
  for (const auto& [id, rows] : registry.by_id)
    for (const proto::Instance& row : rows) {
      if (row.node == new_node || row.node_label != joiner.label || row.machine_id != joiner.machine_id) continue;
      if (std::ranges::find(found, row.node) == found.end()) found.push_back(row.node);
    }
  return found;
}

namespace {

// True when heard.meta says `node` was heard within the eviction time.
bool heard_recently(const proto::LastHeard& heard, const std::string& node, const RetireContext& context) {
  auto it = heard.find(node);
  if (it == heard.end()) return false;
  // The times are unsigned, so a node heard at 1500 when now is 1000 would wrap to a huge age. It
  // gets age 0 instead and counts as recent.
  const std::uint64_t age = context.now_ms > it->second ? context.now_ms - it->second : 0;
  return age <= context.evict_after_ms;
}

}  // namespace

std::vector<SupersededNode> retire_superseded_nodes(store::RosterStore& roster, std::string_view subnet,
                                                    std::string_view new_node, const JoinerIdentity& joiner,
                                                    const RetireContext& context) {
  // The subnet becomes part of a file name below, so it has to pass the name rule before the path
  // is built.
  if (!proto::validate_subnet_name(subnet)) return {};
  const std::filesystem::path snapshot_path = context.registry_dir / (std::string(subnet) + ".json");
  // Held until return, so the read, change and write of both the snapshot and the queue form one
  // step for everyone who takes this lock. Failing to get it returns an empty list with nothing
  // written.
  auto lock = platform::FileLock::acquire(registry_lock_path(context.registry_dir));
  if (!lock) return {};
  auto text = store::read_text_file(snapshot_path);
  if (!text) return {};
  auto registry = proto::parse_subnet_registry(*text);
  if (!registry) return {};

  proto::LastHeard heard;
  if (auto h = store::read_text_file(heard_meta_path(context.registry_dir)))
    heard = proto::parse_last_heard(*h).value_or(proto::LastHeard{});
  std::vector<std::string> old_ids = find_superseded_nodes(*registry, joiner, new_node);
  // Matching rows alone do not retire a node: the local node stays, and so does one heard within
  // the eviction time. A node with no heard entry is not spared.
  std::erase_if(old_ids, [&](const std::string& id) {
    return id == context.own_node || heard_recently(heard, id, context);
  });
  if (old_ids.empty()) return {};

  // Calling an empty std::function throws, so a context without emit falls back to stderr.
  const auto emit = context.emit ? context.emit : std::function<void(std::string_view)>(write_stderr_line);
  const std::string stamp = std::to_string(context.now_ms);
  std::vector<SupersededNode> result;
  for (const std::string& old_id : old_ids) {
    roster.add_tombstone(subnet, old_id, stamp);
    // Label and ids come from other nodes: no control characters reach the log.
    emit(fmt::format(
        "MACHINE_REKEYED:{} machine '{}' (id {}\u2026): last seen as {}\u2026, now presents {}\u2026 (roster "
        "tombstoned \u2014 awareness only, not a block)",
        subnet, proto::terminal_safe_line(joiner.label), store::short_id(proto::terminal_safe_line(joiner.machine_id)),
        store::short_id(proto::terminal_safe_line(old_id)), store::short_id(proto::terminal_safe_line(new_node))));
    result.push_back({joiner.label, joiner.machine_id, old_id, std::string(new_node)});
  }

  // Rows are now matched by node id alone, so a doomed node also loses rows that carry another
  // label or machine id.
  const std::set<std::string, std::less<>> doomed(old_ids.begin(), old_ids.end());
  // erase already returns the next position, so the loop header has no increment. Ids left without
  // rows leave the map too.
  for (auto it = registry->by_id.begin(); it != registry->by_id.end();) {
    std::erase_if(it->second, [&](const proto::Instance& row) { return doomed.contains(row.node); });
    it = it->second.empty() ? registry->by_id.erase(it) : std::next(it);
  }
  write_json_atomic(snapshot_path, proto::subnet_registry_text(*registry));

  // Earlier queue entries are kept. A file holding a and c with b doomed now becomes a, b, c; the
  // set removes duplicates and sorts. An unreadable queue starts again from the doomed ids.
  std::set<std::string> queued(doomed.begin(), doomed.end());
  if (auto q = store::read_text_file(repair_evict_path(context.registry_dir)))
    if (auto ids = json::from_str<std::vector<std::string>>(*q)) queued.insert(ids->begin(), ids->end());
  write_json_atomic(repair_evict_path(context.registry_dir),
                    json::to_string_pretty(std::vector<std::string>(queued.begin(), queued.end())));
  return result;
}

// The callback captures nothing and reads the settings when called, so a changed eviction time
// applies from the next join. The list of retired nodes is dropped here; what remains are the log
// lines, the tombstones and the files.
RetireSupersededFn retire_superseded_in_data_home() {
  return [](store::RosterStore& roster, std::string_view subnet, std::string_view new_node,
            const JoinerIdentity& joiner) {
    using namespace std::chrono;
    RetireContext context;
    context.registry_dir = store::identity_dir() / "registry";
    context.now_ms =
        static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    context.evict_after_ms = static_cast<std::uint64_t>(store::load_daemon_config().registry_evict_after_ms.count());
    context.own_node = store::local_node_id_hex().value_or("");
    retire_superseded_nodes(roster, subnet, new_node, joiner, context);
  };
}

}  // namespace kyt::daemon
