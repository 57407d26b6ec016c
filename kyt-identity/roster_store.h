#pragma once
// The roster, identity/roster.json: for every subnet, the member nodes this
// node knows and the members that were removed (tombstones). A row is
// identified by its (subnet, pubkey_hex) pair; a tombstone does not delete
// the member row, membership tests consult both lists.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_record.h"
#include "kyt-json/json_value.h"

namespace kyt::store {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<json::Value> address;  // opaque; an object keeps its key order
  std::string last_seen;
  std::uint64_t lease_epoch = 0;
  // When the node was last admitted through pairing (Unix seconds, decimal),
  // as the member that admitted it stamped it; none when not known. Only an
  // admission later than a removal lifts it: the node's own rows, stamps and
  // clock never do.
  std::optional<std::string> admitted;

  bool operator==(const RosterEntry&) const = default;
};

inline auto json_schema(json::For<RosterEntry>) {
  return json::record("RosterEntry", json::req("pubkey_hex", &RosterEntry::pubkey_hex),
                      json::req("subnet", &RosterEntry::subnet), json::req("label", &RosterEntry::label),
                      json::req("machine_id", &RosterEntry::machine_id),
                      json::opt("address", &RosterEntry::address, json::skip_none),
                      json::req("last_seen", &RosterEntry::last_seen),
                      json::req("lease_epoch", &RosterEntry::lease_epoch),
                      json::def("admitted", &RosterEntry::admitted, json::skip_none));
}

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;
  // The epoch of the subnet's seed this node held when it recorded the
  // removal; none when not known. Kept by this node alone (peers are sent
  // the other fields): the removed node may still hold that seed and make
  // current codes with it, so pairing refuses its key until the seed has
  // rotated past this epoch.
  std::optional<std::uint64_t> seed_epoch;

  bool operator==(const Tombstone&) const = default;
};

inline auto json_schema(json::For<Tombstone>) {
  return json::record("Tombstone", json::req("pubkey_hex", &Tombstone::pubkey_hex),
                      json::req("subnet", &Tombstone::subnet), json::req("stamp", &Tombstone::stamp),
                      json::def("seed_epoch", &Tombstone::seed_epoch, json::skip_none));
}

enum class RosterMergeOutcome { Added, Updated, Stale };

struct RosterStoreError {
  std::string detail;  // the text of the underlying failure
  // "roster store io: {}".
  std::string message() const { return "roster store io: " + detail; }
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  // Set by loading when the file exists but could not be read or decoded;
  // not written. The roster is no cache: such a file is left in place.
  bool damaged = false;

  // The store of one whole file text, or the first decode error.
  static std::expected<RosterStore, json::Error> from_json(std::string_view text);
  // The pretty JSON text of the store (no line break at the end).
  std::string to_json() const;

  // The roster of identity/roster.json (or `path`); empty when the file is
  // missing, and empty and `damaged` when it is unreadable or does not
  // decode (said once per process on standard error, naming the file).
  // Never fails.
  static RosterStore load();
  static RosterStore load_from(const std::filesystem::path& path);

  // Replaces identity/roster.json (or `path`) with this roster. Refused for
  // a damaged store and when the file there does not decode: the roster
  // holds the only record of the members, so it is never replaced or moved
  // while damaged.
  std::expected<void, RosterStoreError> save() const;
  std::expected<void, RosterStoreError> save_to(const std::filesystem::path& path) const;

  // Under the roster's lock: reads the file again, calls `change` and saves
  // when it returned true. Returns whether it saved; refused when the file
  // does not decode.
  static std::expected<bool, RosterStoreError> update(const std::function<bool(RosterStore&)>& change);
  static std::expected<bool, RosterStoreError> update_at(const std::filesystem::path& path,
                                                         const std::function<bool(RosterStore&)>& change);

  // Added when the pair has no row (appended); Updated when `entry` has a
  // greater lease_epoch (replaced in place, keeping the later admission
  // stamp of the two); Stale otherwise (dropped).
  RosterMergeOutcome merge_member(RosterEntry entry);
  // Replaces the pair's row in place whatever its lease_epoch (its
  // admission stamp stays), else appends.
  void upsert_member(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                     std::string_view machine_id, std::optional<json::Value> address, std::string_view last_seen,
                     std::uint64_t lease_epoch);
  // Sets the admission stamp of the pair's row to `stamp` when that is
  // later than the one it holds; true when the row changed.
  bool raise_admission(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
  // Appends a tombstone unless the pair has one (the first stamp and seed
  // epoch stay).
  void add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp,
                     std::optional<std::uint64_t> seed_epoch = std::nullopt);
  // Removes every tombstone of the pair; true when any was removed.
  bool clear_tombstone(std::string_view subnet, std::string_view pubkey_hex);

  // True when the pair has a member row and no tombstone.
  bool is_member(std::string_view subnet, std::string_view pubkey_hex) const;
  // True when the pair has a tombstone.
  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // True when the pair's tombstone was recorded while this node held a seed
  // of `seed_epoch` or a later one: the seed has not rotated past the
  // removal, and the removed node may still hold it.
  bool removed_on_seed(std::string_view subnet, std::string_view pubkey_hex, std::uint64_t seed_epoch) const;
  // True when some row of `pubkey_hex` has no tombstone for its own pair.
  bool has_live_member(std::string_view pubkey_hex) const;
  // The first member row of the pair, or nullptr.
  const RosterEntry* find_member(std::string_view subnet, std::string_view pubkey_hex) const;
  // Copies of the rows and tombstones of `subnet`, in their order.
  RosterStore subnet_view(std::string_view subnet) const;

  bool operator==(const RosterStore&) const = default;
};

inline auto json_schema(json::For<RosterStore>) {
  return json::record("RosterStore", json::def("members", &RosterStore::members),
                      json::def("tombstones", &RosterStore::tombstones));
}

// A removal or admission stamp as Unix seconds; nothing when it is not a
// decimal number. Stamps past the year 5000 in seconds are milliseconds (a
// re-keyed machine's old key is removed with such a stamp).
std::optional<std::uint64_t> stamp_seconds(std::string_view text);

// True when `admitted` is an admission stamp later than the removal stamped
// `removal_stamp`. A tie goes to the removal.
bool admitted_after(const std::optional<std::string>& admitted, std::string_view removal_stamp);

// The distinct pubkey_hex values, in roster order, of the members that
// `query` names (node_naming): a non-empty label equal to it ignoring ASCII
// case, else pubkey_hex starting with it ignoring ASCII case; when some
// member's label matches, members matched only by their id are left out. An
// empty query names every member.
std::vector<std::string> match_member_identities(const std::vector<RosterEntry>& members, std::string_view query);

}  // namespace kyt::store
