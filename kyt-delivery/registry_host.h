#pragma once
// The brain's registry host: per subnet, which endpoints live on which nodes.
// Peers push their rows and labels over the registry feed; the host merges
// them by epoch, remembers when each peer was last heard, evicts rows of
// silent nodes, of rows Offline too long and of node ids retired at a join,
// and writes one snapshot file per subnet (plus heard.meta) into the
// registry folder, which is how other processes see the registry. A brain
// run starts from those files (load_files), so no row is lost when the
// brain or the daemon restarts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-proto/registry_claim.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-wire/feed_records.h"

namespace kyt::daemon {

// The result of merging one record.
enum class MergeCode : std::uint8_t {
  Inserted = 0,
  Updated = 1,
  Stale = 2,
  UnknownSubnet = 3,  // the record's subnet is not one of this node's subnets
  Refused = 4,        // the sender may not speak for this record in that subnet
};

// At most this many rows of one sending node are kept per subnet; further
// new rows are refused.
inline constexpr std::size_t kMaxRowsPerNode = 10'000;

// What a peer record is judged against: this node's subnet names
// (subnet.json) and the roster.
struct TrustView {
  std::vector<std::string> subnets;
  store::RosterStore roster;
};

// The view of identity/subnet.json and identity/roster.json; a missing or
// broken file gives none.
TrustView load_trust_view();

struct UpdateMergeResult {
  std::vector<MergeCode> codes;     // one per record, batch order
  std::vector<std::string> shifts;  // endpoint ids whose row turned Active on another node
};

// The lock file in the registry folder that every read-change-write of its
// files holds, in any process.
std::filesystem::path registry_lock_path(const std::filesystem::path& registry_dir);
// "heard.meta" in the registry folder.
std::filesystem::path heard_meta_path(const std::filesystem::path& registry_dir);
// "repair-evict.meta" in the registry folder.
std::filesystem::path repair_evict_path(const std::filesystem::path& registry_dir);

// Replaces `target` with `content` through a temporary sibling of a name
// unique to this process and write; false when that failed (the old file
// stays).
bool write_json_atomic(const std::filesystem::path& target, std::string_view content);

// Tells the listeners of this node's endpoints `ids`, which yielded their
// id to another node's row, by the perch's ".live-elsewhere" marker (a
// perch that is no folder is passed over). Called once the snapshot that
// says where the id lives is written.
void tell_yielded_listeners(const std::vector<std::string>& ids);

// This node's own rows as its perches show them, built before the host's
// lock is taken (reading perches and running git may be slow).
struct LocalAdvert {
  struct Subnet {
    std::string name;
    bool hide_new_endpoints = false;
  };
  std::vector<Subnet> subnets;  // subnet.json order
  // Whether an endpoint is hidden in a subnet; nothing is hidden when null.
  const proto::VisibilityQuery* visibility = nullptr;
  // One row per local perch, in listing order: (endpoint id, row). Each
  // row's epoch is stamped per subnet when it is stored.
  std::vector<std::pair<std::string, proto::Instance>> rows;
};

class RegistryHost {
 public:
  struct Setup {
    std::string node_id;  // this node; empty when unknown
    std::filesystem::path registry_dir;
    std::filesystem::path epoch_file;
    std::optional<std::string> node_label;
    std::optional<std::string> machine_id;
    std::function<std::uint64_t()> now_ms;              // Unix milliseconds; the system clock when empty
    std::function<void(std::string_view line)> emit;  // standard error when empty
    // The subnets this node holds now, asked before each write: the rows of
    // any other subnet (one this node left) are forgotten and its snapshot
    // is not written again. nullopt when that cannot be told (nothing is
    // forgotten); unset: everything held in memory is written.
    std::function<std::optional<std::vector<std::string>>()> held_subnets;
    // The roster, asked before each write: the rows and labels of a node
    // tombstoned in a subnet are forgotten there, so a removed node is
    // listed nowhere. Unset: nothing is forgotten for it.
    std::function<store::RosterStore()> roster;
  };

  // The host of the running data home: identity/registry, identity/epoch,
  // the computer name, the machine id and the subnets of
  // identity/subnet.json.
  explicit RegistryHost(std::string node_id);
  explicit RegistryHost(Setup setup);

  const std::string& node_id() const { return node_id_; }
  const std::filesystem::path& registry_dir() const { return registry_dir_; }
  const std::optional<std::string>& node_label() const { return node_label_; }
  const std::optional<std::string>& machine_id() const { return machine_id_; }

  // Merges a peer's rows. A record is accepted only when its subnet is one
  // of ours (else 3), the sender is a member there, the row's node is the
  // sender and not this node, the endpoint id is valid and the sender stays
  // within kMaxRowsPerNode rows there (else 4). `conn_id` is the network
  // host's number of the connection the rows came on (0: not known): rows
  // that came on a connection the sender closed as it stopped were sent
  // before its stop, so they are stored Offline and leave the sender
  // stopped and not heard; any other accepted row means the sender is up.
  // Writes the files after.
  UpdateMergeResult merge_updates(std::string_view sender, const std::vector<wire::RegistryUpdate>& batch,
                                  const TrustView& trust, std::uint64_t conn_id = 0);
  // Merges a peer's labels by the same rules (the label's node must be the
  // sender); a label sent before the sender's stop leaves it stopped.
  std::vector<MergeCode> merge_labels(std::string_view sender, const std::vector<wire::NodeLabelUpdate>& batch,
                                      const TrustView& trust, std::uint64_t conn_id = 0);

  // Takes repair-evict.meta (read and delete under the registry lock file)
  // and removes the listed nodes' rows, labels and heard times. Rows removed.
  std::size_t repair_evict();
  // Removes peer rows whose node was not heard within `evict_ms`, but not
  // those of a node that said it stopped.
  std::size_t evict_silent_nodes(std::uint64_t evict_ms, std::uint64_t now_ms);
  // Removes peer rows Offline for more than `evict_ms` since first seen so.
  std::size_t evict_aged_offline(std::uint64_t evict_ms, std::uint64_t now_ms);

  // The node `node` said it stops (its daemon closed its connections): each
  // of its rows not Offline is stored Offline, as from now, keeping its
  // epoch, so the node's next row after it starts again replaces it, and
  // the node is noted stopped in each subnet where it has rows (they stay
  // listed under it and are not evicted, until a record of it is merged
  // again); a node without rows is no longer heard. `conn_id` (0: not
  // known) is the connection that ended with the stop: what still comes
  // on it was sent before (see merge_updates). A stop told after the node's
  // records came on a newer connection that has not ended is of an earlier
  // run: nothing changes. Writes the files when any changed; the rows
  // changed. This node's own rows are never touched.
  std::size_t mark_node_stopped(std::string_view node, std::uint64_t conn_id = 0);
  // Connection `conn_id` to `node` ended without its stop (replaced, timed
  // out, cut): a stop told on an older one counts again.
  void connection_ended(std::string_view node, std::uint64_t conn_id);

  // Writes every subnet file and heard.meta (nothing when no subnet is held).
  void write_registry_heard();

  // Reads the snapshot files of the registry folder and heard.meta into
  // the host (merged by epoch with what it holds; the later heard time
  // wins; a node with rows but no heard time counts as heard now).
  // Unreadable files and names that are no subnet name are skipped.
  void load_files();

  // Stores this node's rows: per row and subnet a fresh epoch, then the
  // claim (hidden rows are skipped; an id another node holds prints
  // "REGISTRY_COLLISION:{subnet}:{message}" and is skipped); every own row
  // not Offline whose perch is gone is stored Offline and printed as
  // "ROSTER_GHOST_HEAL:{subnet}: erased perch advertised offline"; the node
  // label, when there is one, per subnet. Writes the files and returns the
  // records stored, in that order, for the peers.
  std::vector<wire::RegistryFeedRecord> advertise_local(const LocalAdvert& advert);

  // Clones of the rows stored under `endpoint_id`, subnet after subnet.
  std::vector<proto::Instance> instances_of(std::string_view endpoint_id) const;
  // A clone of one subnet's state, offline timers included.
  std::optional<proto::SubnetRegistry> subnet_snapshot(std::string_view subnet) const;

  // The next value of the node-wide epoch counter; nullopt when it failed.
  std::optional<std::uint64_t> next_epoch();

 private:
  // 3 or 4 by the trust rule, nullopt when accepted so far.
  static std::optional<MergeCode> judge(std::string_view sender, std::string_view subnet, const TrustView& trust);
  // Records `sender` as heard now; the caller holds heard_mutex_.
  void mark_heard_locked(std::string_view sender);
  // Whether records of `sender` on connection `conn_id` were sent before
  // its stop: the connection ended with it. The caller holds
  // registry_mutex_.
  bool sent_before_stop_locked(std::string_view sender, std::uint64_t conn_id) const;
  // Notes that records of `sender` came on connection `conn_id` (not before
  // its stop). The caller holds registry_mutex_.
  void note_records_locked(std::string_view sender, std::uint64_t conn_id);
  void write_subnets_locked();

  // Settles an id more than one node holds in `subnet` (the lower node id
  // keeps it) and remembers each yielded row as it was, with the node it
  // yielded to; the nodes that yielded. The caller holds registry_mutex_.
  std::vector<std::string> settle_locked(const std::string& subnet, const std::string& endpoint_id);
  // The yielded rows whose holder has let the id go (stopped, shut down,
  // gone): each still as it was stored is put back and the id settled
  // again among them, so of several that yielded the lower node id keeps
  // it, whichever came back first. Collision lines and the ids this node
  // yielded again go to `lines` and `yielded_here`. The caller holds
  // registry_mutex_.
  void revive_yielded_locked(std::vector<std::string>& lines, std::vector<std::string>& yielded_here);
  // Forgets the yielded row of `node` (a newer row of it came).
  void forget_yielded_locked(const std::string& subnet, const std::string& endpoint_id, const std::string& node);
  // The collision line, once when this node's id starts colliding in
  // `subnet` with `holders` (or the holders change), not each round.
  void note_collision_locked(const std::string& subnet, const std::string& endpoint_id,
                             std::vector<std::string> holders, std::vector<std::string>& lines);
  // "REGISTRY_COLLISION_ENDED:{subnet}:endpoint id '{id}' ..." once when a
  // collision noted for it ends: `held_here` this node holds it now, else
  // its copy here went down.
  void end_collision_locked(const std::string& subnet, const std::string& endpoint_id, bool held_here,
                            std::vector<std::string>& lines);
  std::size_t remove_rows_locked(const std::function<bool(const proto::SubnetRegistry&, const proto::Instance&)>& doomed,
                                 const std::function<void(const std::string&, std::size_t)>& report);

  std::string node_id_;
  std::filesystem::path registry_dir_;
  std::optional<std::string> node_label_;
  std::optional<std::string> machine_id_;
  std::function<std::uint64_t()> now_ms_;
  std::function<void(std::string_view)> emit_;
  std::function<std::optional<std::vector<std::string>>()> held_subnets_;
  std::function<store::RosterStore()> roster_;

  mutable std::mutex heard_mutex_;
  std::map<std::string, std::uint64_t> heard_;
  // An entry of heard_ went since heard.meta was last written.
  bool heard_changed_ = false;
  mutable std::mutex registry_mutex_;
  std::map<std::string, proto::SubnetRegistry> registries_;
  // What is known of the connections to one node, by the network host's
  // numbers (in memory only: they last as long as the daemon's network
  // host, which numbers its connections in the order they are made).
  struct PeerConns {
    std::uint64_t newest_with_records = 0;  // the newest connection its records came on
    std::set<std::uint64_t> ended;          // the latest connections seen ending
    std::set<std::uint64_t> stopped;        // the latest that ended with its stop
  };
  std::map<std::string, PeerConns, std::less<>> peer_conns_;
  // Per (subnet, endpoint id): the rows that yielded it, by node, as they
  // were, with the node each yielded to (in memory: a brain that starts
  // again settles from the rows the nodes send anew).
  struct YieldedRow {
    proto::Instance row;
    std::string keeper;
  };
  std::map<std::pair<std::string, std::string>, std::map<std::string, YieldedRow>> yielded_rows_;
  // Per (subnet, endpoint id) of this node: the holders its collision line
  // last named.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> collisions_;
  // The text of the snapshot being written; kept so that its memory is
  // reused by the next write (behind the registry lock).
  std::string snapshot_text_;
  std::mutex epoch_mutex_;
  store::EpochCounter epoch_;
};

}  // namespace kyt::daemon
