/*
 * Holds the subnets this node knows, each with its seed, and decides which seed counts when
 * several are offered. A higher epoch always beats a lower one, and within one epoch the bytewise
 * lower seed wins; adoption, settling and withdrawal all build on that order. Each record also
 * tracks who was given the current seed, and that list is emptied whenever the seed changes. These
 * methods change memory only: the result reaches the file through save or an update callback.
 * Seeds are stored as hex text and decoded when needed.
 */
#include "kyt-identity/subnet_store.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "kyt-codec/hex.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"
#include "kyt-store/time_texts.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

// Both save_to and update_at pass these options, so the two ways of writing treat the file alike.
constexpr StoreFileOptions kSubnetFileOptions{.durable = true, .fail_closed = false};

// Accepts exactly 40 hex digits, which make 20 bytes; other text gives nothing, so callers treat a
// malformed seed as absent. The size check on the decoded bytes keeps the copy within the fixed
// array.
std::optional<SubnetSeed> decode_seed(std::string_view text) {
  if (text.size() != 40) return std::nullopt;
  auto bytes = proto::hex_decode(text);
  if (!bytes || bytes->size() != 20) return std::nullopt;
  SubnetSeed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  // The decoded buffer is a second copy of the secret, and freeing it would not clear its
  // contents.
  sodium_memzero(bytes->data(), bytes->size());
  return seed;
}

// A new seed: the first 20 secret bytes of a fresh signing key, as hex. The
// key wipes itself when it goes; the copy is wiped here.
std::string mint_seed_hex() {
  SubnetSeed seed{};
  {
    proto::SigningKey key = proto::generate_signing_key();
    std::memcpy(seed.data(), key.secret_bytes().data(), seed.size());
  }
  std::string hex = proto::hex_encode(std::span<const std::uint8_t>(seed));
  sodium_memzero(seed.data(), seed.size());
  return hex;
}

// A fresh seed lower than `bound` byte by byte, as hex; nothing when
// `bound` is all zero bytes or there is no random source. It keeps the bytes of `bound` up to its first
// non-zero byte (zeros), takes a random byte below that one, and random
// bytes after it.
std::optional<std::string> mint_seed_hex_below(const SubnetSeed& bound) {
  const auto first = std::ranges::find_if(bound, [](std::uint8_t b) { return b != 0; });
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (first == bound.end() || sodium_init() < 0) return std::nullopt;
  const auto at = static_cast<std::size_t>(first - bound.begin());
  SubnetSeed seed{};
  // For a bound starting 00 00 05, at is 2: bytes 3 to 19 become random and byte 2 is drawn from 0
  // to 4. The result is lower whatever the random tail holds, since the comparison is settled at
  // byte 2.
  randombytes_buf(seed.data() + at + 1, seed.size() - at - 1);
  // The upper limit is exclusive and bound[at] is at least 1, so this byte is strictly smaller
  // than the one in the bound.
  seed[at] = static_cast<std::uint8_t>(randombytes_uniform(bound[at]));
  std::string hex = proto::hex_encode(std::span<const std::uint8_t>(seed));
  sodium_memzero(seed.data(), seed.size());
  return hex;
}

SubnetRecord new_record(std::string_view name, std::string seed_hex, std::uint64_t epoch) {
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = std::move(seed_hex);
  r.epoch = epoch;
  r.created = unix_seconds_text();
  return r;
}

}  // namespace

std::optional<SubnetSeed> SubnetRecord::seed_bytes() const { return decode_seed(seed_hex); }

std::optional<std::pair<SubnetSeed, std::uint64_t>> SubnetRecord::prev_seed_bytes() const {
  if (!prev_seed_hex) return std::nullopt;
  auto seed = decode_seed(*prev_seed_hex);
  // The previous seed belongs to the epoch just before the current one, so a record at epoch 4
  // returns it with 3. At epoch 0 there is none before, and the subtraction would wrap to the
  // largest number.
  if (!seed || epoch == 0) return std::nullopt;
  return std::make_pair(*seed, epoch - 1);
}

std::optional<SubnetSeed> SubnetRecord::withdrawn_seed_bytes() const {
  return withdrawn_seed_hex ? decode_seed(*withdrawn_seed_hex) : std::nullopt;
}

SubnetStoreError SubnetStoreError::already_exists(std::string_view name) {
  return {Kind::AlreadyExists, std::string(name)};
}
SubnetStoreError SubnetStoreError::not_found(std::string_view name) { return {Kind::NotFound, std::string(name)}; }
SubnetStoreError SubnetStoreError::io(std::string text) { return {Kind::Io, std::move(text)}; }

std::string SubnetStoreError::message() const {
  switch (kind) {
    case Kind::AlreadyExists: return "subnet already exists: " + detail;
    case Kind::NotFound: return "subnet not found: " + detail;
    case Kind::Io: break;
  }
  return "subnet store io: " + detail;
}

std::expected<SubnetStore, json::Error> SubnetStore::from_json(std::string_view text) {
  return json::from_str<SubnetStore>(text);
}

std::string SubnetStore::to_json() const { return json::to_string_pretty(*this); }

SubnetStore SubnetStore::load() { return load_from(subnet_json_path()); }

SubnetStore SubnetStore::load_from(const fs::path& path) {
  // A damaged file holds the only copy of the subnets' seeds: it is moved
  // aside and reported rather than ignored, and the node starts standalone.
  return load_json_store_moving_damaged_aside<SubnetStore>(path).store;
}

SubnetResult<void> SubnetStore::save() const { return save_to(subnet_json_path()); }

SubnetResult<void> SubnetStore::save_to(const fs::path& path) const {
  auto r = save_json_store(path, *this, kSubnetFileOptions);
  if (!r) return std::unexpected(SubnetStoreError::io(r.error().message()));
  return {};
}

SubnetResult<bool> SubnetStore::update(const std::function<bool(SubnetStore&)>& change) {
  return update_at(subnet_json_path(), change);
}

SubnetResult<bool> SubnetStore::update_at(const fs::path& path, const std::function<bool(SubnetStore&)>& change) {
  auto r = update_json_store<SubnetStore>(path, kSubnetFileOptions, change);
  if (!r) return std::unexpected(SubnetStoreError::io(r.error().message()));
  return *r;
}

// The pointer refers into the subnets vector, so adding or removing a subnet can leave it
// dangling. Use it before such a change.
const SubnetRecord* SubnetStore::find(std::string_view name) const {
  for (const SubnetRecord& r : subnets)
    if (r.name == name) return &r;
  return nullptr;
}

SubnetRecord* SubnetStore::find(std::string_view name) {
  for (SubnetRecord& r : subnets)
    if (r.name == name) return &r;
  return nullptr;
}

SubnetResult<SubnetRecord> SubnetStore::create(std::string_view name) {
  if (find(name)) return std::unexpected(SubnetStoreError::already_exists(name));
  // A new subnet starts at epoch 1. The caller gets a copy of the record, so changing that copy
  // does not change the store.
  subnets.push_back(new_record(name, mint_seed_hex(), 1));
  return subnets.back();
}

// Adds a subnet whose seed and epoch are already known. A name that exists is an error even when
// the seed is the same; adopt_seed is the way to change an existing record.
SubnetResult<SubnetRecord> SubnetStore::insert_seeded(std::string_view name, std::span<const std::uint8_t, 20> seed,
                                                      std::uint64_t epoch) {
  if (find(name)) return std::unexpected(SubnetStoreError::already_exists(name));
  subnets.push_back(new_record(name, proto::hex_encode(std::span<const std::uint8_t>(seed)), epoch));
  return subnets.back();
}

SubnetResult<SubnetRecord> SubnetStore::rotate_seed(std::string_view name) {
  SubnetRecord* r = find(name);
  if (!r) return std::unexpected(SubnetStoreError::not_found(name));
  // The old seed must be moved out before the next line overwrites it. Going from epoch 4 to 5, it
  // stays available through prev_seed_bytes as the seed of epoch 4.
  r->prev_seed_hex = std::move(r->seed_hex);
  r->seed_hex = mint_seed_hex();
  r->epoch += 1;
  // Nobody has been given the new seed yet, and both the source and the withdrawn seed belonged to
  // the old epoch.
  r->handed_to.clear();
  r->taken_from.reset();
  r->withdrawn_seed_hex.reset();
  return *r;
}

SubnetResult<bool> SubnetStore::adopt_seed(std::string_view name, std::span<const std::uint8_t, 20> seed,
                                           std::uint64_t epoch) {
  SubnetRecord* r = find(name);
  if (!r) return std::unexpected(SubnetStoreError::not_found(name));
  // For equal epochs the number cannot decide, so settle_seed compares the seeds themselves.
  if (epoch == r->epoch) return settle_seed(name, seed, epoch);
  if (epoch < r->epoch) return false;
  // The held seed is kept as the previous one only if the epochs are adjacent. From 3 to 4 it is
  // kept; from 3 to 6 it is dropped, because prev_seed_bytes would otherwise present the seed of
  // epoch 3 as that of epoch 5.
  if (epoch == r->epoch + 1) {
    r->prev_seed_hex = std::move(r->seed_hex);
  } else {
    r->prev_seed_hex.reset();
  }
  r->seed_hex = proto::hex_encode(std::span<const std::uint8_t>(seed));
  r->epoch = epoch;
  r->handed_to.clear();
  r->taken_from.reset();
  r->withdrawn_seed_hex.reset();
  return true;
}

// Settles two different seeds for one epoch by taking the bytewise lower, so nodes that compare
// the same pair reach the same choice in either order. A seed starting 00 05 replaces one starting
// 00 09, and an equal one changes nothing and returns false. The epoch stays the same, so the
// previous and withdrawn seeds are left as they are.
SubnetResult<bool> SubnetStore::settle_seed(std::string_view name, std::span<const std::uint8_t, 20> seed,
                                            std::uint64_t epoch) {
  SubnetRecord* r = find(name);
  if (!r) return std::unexpected(SubnetStoreError::not_found(name));
  const auto held = r->seed_bytes();
  if (epoch != r->epoch || !held) return false;
  if (!std::lexicographical_compare(seed.begin(), seed.end(), held->begin(), held->end())) return false;
  r->seed_hex = proto::hex_encode(std::span<const std::uint8_t>(seed));
  r->handed_to.clear();
  r->taken_from.reset();
  return true;
}

SubnetResult<bool> SubnetStore::note_handover(std::string_view name, std::span<const std::uint8_t, 20> seed,
                                              std::uint64_t epoch, std::string_view node_hex,
                                              std::string_view at) {
  SubnetRecord* r = find(name);
  if (!r) return std::unexpected(SubnetStoreError::not_found(name));
  const auto held = r->seed_bytes();
  // The handover counts only for the seed held now. If the seed changed in the meantime, the node
  // received an outdated one and is not listed.
  if (epoch != r->epoch || !held || !std::ranges::equal(seed, *held)) return false;
  // A node already listed keeps its first entry, and the call still returns true.
  if (std::ranges::find(r->handed_to, node_hex, &SeedHolder::node) == r->handed_to.end())
    r->handed_to.push_back(SeedHolder{std::string(node_hex), std::string(at)});
  return true;
}

// Replaces the current seed when a holder that the callback marks as removed was given it, or was
// the one it came from. The epoch is kept and a lower seed is made, which settle_seed on another
// node will prefer over the one being withdrawn.
SubnetResult<bool> SubnetStore::withdraw_handed_seed(std::string_view name,
                                                     const std::function<bool(const SeedHolder& holder)>& removed) {
  SubnetRecord* r = find(name);
  if (!r) return std::unexpected(SubnetStoreError::not_found(name));
  if (std::ranges::none_of(r->handed_to, removed) && !(r->taken_from && removed(*r->taken_from))) return false;
  const auto held = r->seed_bytes();
  if (!held) return false;
  if (auto lower = mint_seed_hex_below(*held)) {
    // Only the first seed withdrawn within an epoch is remembered: after going from A to B to C,
    // the record still names A. This must come before the next line, which overwrites the current
    // seed.
    if (!r->withdrawn_seed_hex) r->withdrawn_seed_hex = r->seed_hex;
    r->seed_hex = std::move(*lower);
    r->handed_to.clear();
    r->taken_from.reset();
    return true;
  }
  // An all-zero seed has nothing below it: a new epoch replaces it.
  return rotate_seed(name).has_value();
}

// Comparing the sizes tells whether a record went, so an unknown name returns false and leaves the
// store unchanged.
bool SubnetStore::remove(std::string_view name) {
  const auto before = subnets.size();
  std::erase_if(subnets, [&](const SubnetRecord& r) { return r.name == name; });
  return subnets.size() != before;
}

}  // namespace kyt::store
