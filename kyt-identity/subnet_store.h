#pragma once
// The subnet store, identity/subnet.json: the subnets this node belongs to,
// each with its shared 20-byte seed, the seed's epoch and, after a change of
// seed, the seed of the epoch before.
//
// The store is a plain value: load it, change it in memory, save it. To
// change the file without losing another process's change, use `update`,
// which runs load-change-save under the store's lock. The file holds secrets:
// it is written mode 0600 and flushed to disk.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-json/json_record.h"

namespace kyt::store {

using SubnetSeed = std::array<std::uint8_t, 20>;

// A node this node handed a seed to, and when (whole Unix seconds as
// decimal text, this node's clock).
struct SeedHolder {
  std::string node;  // its node id, hex
  std::string at;

  bool operator==(const SeedHolder&) const = default;
};

inline auto json_schema(json::For<SeedHolder>) {
  return json::record("SeedHolder", json::req("node", &SeedHolder::node), json::req("at", &SeedHolder::at));
}

struct SubnetRecord {
  std::string name;
  std::string seed_hex;  // 40 lower-case hexadecimal digits
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;  // the seed of epoch - 1
  std::optional<std::string> user;
  std::string created;  // whole Unix seconds as decimal text
  bool hide_new_endpoints = false;
  // The nodes this node handed its current seed to (members that were on
  // the previous one), so that it can withdraw the seed when one of them
  // turns out to have been removed already. Emptied whenever the seed
  // changes.
  std::vector<SeedHolder> handed_to;
  // The node this node took its current seed from in a membership exchange
  // (a rotation a member made, or the lower of two seeds of one epoch), so
  // that the seed is withdrawn should that node turn out to have been
  // removed already. Cleared whenever the seed changes.
  std::optional<SeedHolder> taken_from;
  // The seed of this epoch this node withdrew (the first, when it withdrew
  // more than one). Peers may still hold it: as their current seed, or as
  // their previous one when a rotation that came with the removal took them
  // an epoch past it. This node proves it in place of the previous seed
  // where that finds such a peer, so that the two meet and take the later
  // or lower seed; it never counts as this node's seed. Cleared when the
  // epoch changes.
  std::optional<std::string> withdrawn_seed_hex;

  // The 20 seed bytes; nullopt unless seed_hex is exactly 40 hex digits.
  std::optional<SubnetSeed> seed_bytes() const;
  // The previous seed and its epoch (epoch - 1); nullopt when there is none,
  // it does not decode, or epoch is 0.
  std::optional<std::pair<SubnetSeed, std::uint64_t>> prev_seed_bytes() const;
  // The withdrawn seed (of `epoch`); nullopt when there is none or it does
  // not decode.
  std::optional<SubnetSeed> withdrawn_seed_bytes() const;

  bool operator==(const SubnetRecord&) const = default;
};

inline auto json_schema(json::For<SubnetRecord>) {
  return json::record("SubnetRecord", json::req("name", &SubnetRecord::name),
                      json::req("seed_hex", &SubnetRecord::seed_hex), json::req("epoch", &SubnetRecord::epoch),
                      json::opt("prev_seed_hex", &SubnetRecord::prev_seed_hex, json::skip_none),
                      json::opt("user", &SubnetRecord::user, json::skip_none),
                      json::req("created", &SubnetRecord::created),
                      json::def("hide_new_endpoints", &SubnetRecord::hide_new_endpoints),
                      json::def("handed_to", &SubnetRecord::handed_to, json::skip_default),
                      json::def("taken_from", &SubnetRecord::taken_from, json::skip_none),
                      json::def("withdrawn_seed_hex", &SubnetRecord::withdrawn_seed_hex, json::skip_none));
}

struct SubnetStoreError {
  enum class Kind { AlreadyExists, NotFound, Io };
  Kind kind = Kind::Io;
  std::string detail;  // the subnet name, or the text of the I/O failure

  static SubnetStoreError already_exists(std::string_view name);
  static SubnetStoreError not_found(std::string_view name);
  static SubnetStoreError io(std::string text);

  // "subnet already exists: {}", "subnet not found: {}" or "subnet store io: {}".
  std::string message() const;
  bool operator==(const SubnetStoreError&) const = default;
};

template <class T>
using SubnetResult = std::expected<T, SubnetStoreError>;

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  // The store of one whole file text, or the first decode error.
  static std::expected<SubnetStore, json::Error> from_json(std::string_view text);
  // The pretty JSON text of the store (no line break at the end).
  std::string to_json() const;

  // The store of identity/subnet.json; empty when the file is missing,
  // unreadable or does not decode. A file that does not decode is moved
  // aside ("subnet.json.damaged-<unix ms>") and reported on standard error.
  // Never fails.
  static SubnetStore load();
  static SubnetStore load_from(const std::filesystem::path& path);

  // Replaces identity/subnet.json (or `path`) with this store. A file there
  // that does not decode is moved aside first. Io on failure.
  SubnetResult<void> save() const;
  SubnetResult<void> save_to(const std::filesystem::path& path) const;

  // Under the store's lock: reads the file again, calls `change` and saves
  // when it returned true. Returns whether it saved, or Io.
  static SubnetResult<bool> update(const std::function<bool(SubnetStore&)>& change);
  static SubnetResult<bool> update_at(const std::filesystem::path& path,
                                      const std::function<bool(SubnetStore&)>& change);

  // The first record named exactly `name`, or nullptr.
  const SubnetRecord* find(std::string_view name) const;
  SubnetRecord* find(std::string_view name);

  // Appends a record with a fresh seed at epoch 1; AlreadyExists when the
  // name is taken. Returns the new record.
  SubnetResult<SubnetRecord> create(std::string_view name);
  // Appends a record with the given seed and epoch (joining a subnet);
  // AlreadyExists when the name is taken. Returns the new record.
  SubnetResult<SubnetRecord> insert_seeded(std::string_view name, std::span<const std::uint8_t, 20> seed,
                                           std::uint64_t epoch);
  // Mints a new seed for `name`: the current seed becomes the previous one
  // and the epoch grows by one. Returns the changed record, or NotFound.
  SubnetResult<SubnetRecord> rotate_seed(std::string_view name);
  // Takes a seed of a later epoch: true when the record changed, false when
  // `epoch` is not greater than the stored one; NotFound for an unknown name.
  // The current seed is kept as the previous one only when `epoch` is the
  // next one; after a longer jump it no longer belongs to epoch - 1 and is
  // dropped.
  // A seed of the record's own epoch is settled as settle_seed does.
  SubnetResult<bool> adopt_seed(std::string_view name, std::span<const std::uint8_t, 20> seed,
                                std::uint64_t epoch);
  // Settles two seeds of one epoch (two members rotated at once from the
  // same previous seed): every member keeps the lower of the two, compared
  // byte by byte, so all end on one seed whatever order they meet in. True
  // when `seed` is of the record's epoch and lower than its seed, and was
  // stored in its place (the previous seed stays); false otherwise.
  SubnetResult<bool> settle_seed(std::string_view name, std::span<const std::uint8_t, 20> seed,
                                 std::uint64_t epoch);
  // Notes that this node hands `seed` of `epoch` to the node `node_hex` at
  // `at` (a node handed the seed twice keeps its first time). True when
  // that is the record's current seed (it may then be handed); false when
  // it is not, and NotFound for an unknown name.
  SubnetResult<bool> note_handover(std::string_view name, std::span<const std::uint8_t, 20> seed,
                                   std::uint64_t epoch, std::string_view node_hex, std::string_view at);
  // Withdraws a current seed that was handed to, or taken from, a node
  // `removed` says had been removed by then (a removal this node had not
  // heard of when the seed passed): the
  // seed is replaced by a fresh one of the same epoch, lower than it byte
  // by byte, so that the settle between seeds of one epoch takes the fresh
  // one over the handed one on every member, while all of them keep the
  // previous seed to prove to each other meanwhile. The withdrawn seed is
  // kept (withdrawn_seed_hex) for a member that rotated past it meanwhile
  // and holds it only as its previous seed. True when replaced.
  SubnetResult<bool> withdraw_handed_seed(std::string_view name,
                                          const std::function<bool(const SeedHolder& holder)>& removed);
  // Drops every record named `name`; true when any was dropped.
  bool remove(std::string_view name);

  bool operator==(const SubnetStore&) const = default;
};

inline auto json_schema(json::For<SubnetStore>) {
  return json::record("SubnetStore", json::def("subnets", &SubnetStore::subnets));
}

}  // namespace kyt::store
