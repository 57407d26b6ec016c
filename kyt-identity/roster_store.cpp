/*
 * Keeps the roster as two lists, member rows and tombstones, and carries it to and from its JSON
 * file. The lists are edited independently: merging or replacing a row never lifts a tombstone, so
 * a removed node counts as a member again only after clear_tombstone. Stamps are brought to whole
 * seconds before they are compared, though rows keep the original text. Since load and save are
 * separate calls, a change that must not overwrite another process's work belongs in update, which
 * reads the file afresh under the lock.
 */
#include "kyt-identity/roster_store.h"

#include <algorithm>

#include "kyt-identity/node_naming.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/decimal_text.h"
#include "kyt-store/json_store_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

// Shared by save_to and update_at, so both treat a file on disk that does not decode alike.
constexpr StoreFileOptions kRosterFileOptions{.durable = false, .fail_closed = true};

// A template, because member rows and tombstones carry the same two key fields. The comparison is
// exact, so hex in another letter case is another key.
template <class Row>
bool same_pair(const Row& r, std::string_view subnet, std::string_view pubkey_hex) {
  return r.subnet == subnet && r.pubkey_hex == pubkey_hex;
}

// The later of two admission stamps; a stamp that is no number counts as
// none.
std::optional<std::string> later_admission(std::optional<std::string> a, std::optional<std::string> b) {
  // Comparison is in seconds but the winner's own text is returned. With a = "1700000000" and b =
  // "1700000005000", b reads as 1700000005 and wins, still in milliseconds. A tie keeps a, and two
  // unreadable stamps give none.
  const auto sa = a ? stamp_seconds(*a) : std::nullopt;
  const auto sb = b ? stamp_seconds(*b) : std::nullopt;
  if (!sb) return sa ? std::move(a) : std::nullopt;
  if (!sa) return b;
  return *sb > *sa ? std::move(b) : std::move(a);
}

}  // namespace

std::optional<std::uint64_t> stamp_seconds(std::string_view text) {
  const auto v = parse_u64_decimal(text);
  if (!v) return std::nullopt;
  // Division drops the fraction: "1700000000123" becomes 1700000000, while "99999999999" is below
  // the limit and stays as it is.
  constexpr std::uint64_t kMillisFrom = 100'000'000'000;
  return *v >= kMillisFrom ? *v / 1000 : *v;
}

bool admitted_after(const std::optional<std::string>& admitted, std::string_view removal_stamp) {
  if (!admitted) return false;
  const auto at = stamp_seconds(*admitted);
  const auto removed = stamp_seconds(removal_stamp);
  // A missing or unreadable stamp on either side gives false, so the removal stands. Admission
  // "1700000000" against removal "1700000000900" is a tie after conversion, hence false too.
  return at && removed && *at > *removed;
}

std::expected<RosterStore, json::Error> RosterStore::from_json(std::string_view text) {
  return json::from_str<RosterStore>(text);
}

std::string RosterStore::to_json() const { return json::to_string_pretty(*this); }

RosterStore RosterStore::load() { return load_from(roster_path()); }

RosterStore RosterStore::load_from(const fs::path& path) {
  LoadedStore<RosterStore> loaded = read_json_store<RosterStore>(path);
  if (loaded.state == StoreFileState::Damaged) report_damaged_store_left(path, loaded.problem);
  // Both states set the flag that makes save_to refuse; otherwise the empty roster returned here
  // could be written over the real one. A missing file sets no flag, so a first save works.
  loaded.store.damaged = loaded.state == StoreFileState::Damaged || loaded.state == StoreFileState::Unreadable;
  // The move is explicit because returning a member of a local would copy it.
  return std::move(loaded.store);
}

std::expected<void, RosterStoreError> RosterStore::save() const { return save_to(roster_path()); }

std::expected<void, RosterStoreError> RosterStore::save_to(const fs::path& path) const {
  if (damaged) {
    return std::unexpected(RosterStoreError{
        path.string() + " could not be read when it was loaded; it was left in place: repair or remove it"});
  }
  auto r = save_json_store(path, *this, kRosterFileOptions);
  if (!r) return std::unexpected(RosterStoreError{r.error().message()});
  return {};
}

std::expected<bool, RosterStoreError> RosterStore::update(const std::function<bool(RosterStore&)>& change) {
  return update_at(roster_path(), change);
}

std::expected<bool, RosterStoreError> RosterStore::update_at(const fs::path& path,
                                                             const std::function<bool(RosterStore&)>& change) {
  auto r = update_json_store<RosterStore>(path, kRosterFileOptions, change);
  if (!r) return std::unexpected(RosterStoreError{r.error().message()});
  return *r;
}

RosterMergeOutcome RosterStore::merge_member(RosterEntry entry) {
  for (RosterEntry& row : members) {
    if (!same_pair(row, entry.subnet, entry.pubkey_hex)) continue;
    // An equal epoch is stale too: against a row at 4, an entry at 4 is dropped and one at 5
    // replaces it. A dropped entry loses its admission stamp as well; raise_admission takes a
    // stamp whatever the epoch.
    if (entry.lease_epoch <= row.lease_epoch) return RosterMergeOutcome::Stale;
    // This must come before the row is overwritten, or the row's own stamp would be lost.
    entry.admitted = later_admission(std::move(row.admitted), std::move(entry.admitted));
    row = std::move(entry);
    return RosterMergeOutcome::Updated;
  }
  members.push_back(std::move(entry));
  return RosterMergeOutcome::Added;
}

void RosterStore::upsert_member(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                                std::string_view machine_id, std::optional<json::Value> address,
                                std::string_view last_seen, std::uint64_t lease_epoch) {
  // Fields are filled by position, key before subnet, the reverse of the parameters. Several
  // neighbours are strings, so a swapped pair would still compile.
  RosterEntry entry{std::string(pubkey_hex), std::string(subnet), std::string(label), std::string(machine_id),
                    std::move(address),      std::string(last_seen), lease_epoch};
  for (RosterEntry& row : members) {
    if (same_pair(row, subnet, pubkey_hex)) {
      // The parameters bring no admission stamp, so without this line a replaced row would lose
      // the one it had.
      entry.admitted = std::move(row.admitted);
      row = std::move(entry);
      return;
    }
  }
  members.push_back(std::move(entry));
}

bool RosterStore::raise_admission(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp) {
  for (RosterEntry& row : members) {
    if (!same_pair(row, subnet, pubkey_hex)) continue;
    // The row's stamp is copied, not moved, because the next line compares against it. A stamp
    // within the same second is a tie and changes nothing.
    auto later = later_admission(row.admitted, std::string(stamp));
    if (later == row.admitted) return false;
    row.admitted = std::move(later);
    return true;
  }
  return false;
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp,
                                std::optional<std::uint64_t> seed_epoch) {
  // To record a fresh stamp for a node removed a second time, the old tombstone has to be cleared
  // first.
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp), seed_epoch});
}

bool RosterStore::removed_on_seed(std::string_view subnet, std::string_view pubkey_hex,
                                  std::uint64_t seed_epoch) const {
  return std::ranges::any_of(tombstones, [&](const Tombstone& t) {
    // A tombstone recorded at epoch 7 answers true for 6 and 7 and false for 8. One without an
    // epoch never matches.
    return same_pair(t, subnet, pubkey_hex) && t.seed_epoch && *t.seed_epoch >= seed_epoch;
  });
}

bool RosterStore::clear_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  return std::erase_if(tombstones, [&](const Tombstone& t) { return same_pair(t, subnet, pubkey_hex); }) > 0;
}

bool RosterStore::is_member(std::string_view subnet, std::string_view pubkey_hex) const {
  return find_member(subnet, pubkey_hex) != nullptr && !is_tombstoned(subnet, pubkey_hex);
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(),
                     [&](const Tombstone& t) { return same_pair(t, subnet, pubkey_hex); });
}

bool RosterStore::has_live_member(std::string_view pubkey_hex) const {
  return std::any_of(members.begin(), members.end(), [&](const RosterEntry& r) {
    // Each row is checked against its own subnet, so a node removed from one subnet but still in
    // another is live.
    return r.pubkey_hex == pubkey_hex && !is_tombstoned(r.subnet, r.pubkey_hex);
  });
}

const RosterEntry* RosterStore::find_member(std::string_view subnet, std::string_view pubkey_hex) const {
  // The pointer leads into `members` and is good only until that vector changes.
  for (const RosterEntry& r : members)
    if (same_pair(r, subnet, pubkey_hex)) return &r;
  return nullptr;
}

RosterStore RosterStore::subnet_view(std::string_view subnet) const {
  // The view holds one subnet and its `damaged` stays false whatever this store's flag says, so
  // saving it to the roster's path would drop the other subnets.
  RosterStore view;
  for (const RosterEntry& r : members)
    if (r.subnet == subnet) view.members.push_back(r);
  for (const Tombstone& t : tombstones)
    if (t.subnet == subnet) view.tombstones.push_back(t);
  return view;
}

std::vector<std::string> match_member_identities(const std::vector<RosterEntry>& members, std::string_view query) {
  // Each member is handed over with the way the query names it, and the ranking of label over id
  // is left to NamedNodes. For an empty query all get the same naming, so no label match can push
  // others out.
  NamedNodes named;
  for (const RosterEntry& m : members) {
    const std::optional<std::string> label = m.label.empty() ? std::nullopt : std::optional<std::string>(m.label);
    // An empty query names every member.
    named.add(m.pubkey_hex, query.empty() ? NodeNaming::IdPrefix : node_naming(query, m.pubkey_hex, label));
  }
  return named.nodes();
}

}  // namespace kyt::store
