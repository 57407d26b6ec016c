#pragma once
// The home subnet of an endpoint: chosen when it registers (inherited from
// the record its perch held before, or from its parent perch for a child),
// and filled in later for perches made before the node joined a subnet.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-store/perch_record.h"

namespace kyt::store {

// Why no home subnet could be chosen.
struct HomeSubnetError {
  enum class Kind { NotMember, Ambiguous };
  Kind kind = Kind::NotMember;
  std::string requested;             // NotMember: the requested name
  std::vector<std::string> subnets;  // Ambiguous: every subnet, in store order

  // "not a member of subnet '{}' — cannot home an endpoint there", or "this
  // node holds {} subnets ({}) — pass --subnet <name> (home is assigned at
  // creation, no guessing)".
  std::string message() const;
  bool operator==(const HomeSubnetError&) const = default;
};

// Gives an endpoint a subnet to sync with when it has none yet (the
// visibility store's seed_sync_subnets); arguments: endpoint id, subnet.
using SeedSyncSubnets = std::function<void(const std::string& id, const std::string& subnet)>;

// With `requested`: that name when one of `subnet_names` equals it, else
// NotMember. Without: nullopt for no subnets, the only one, else Ambiguous.
std::expected<std::optional<std::string>, HomeSubnetError> resolve_home_subnet(
    std::span<const std::string> subnet_names, std::optional<std::string_view> requested);

// For a worker or psyche child name, the parent perch's non-empty
// home_subnet (parent perch under `ulkery`); nullopt otherwise.
std::optional<std::string> parent_home_subnet(std::string_view name,
                                              const std::filesystem::path& ulkery);

// `requested` when given, else parent_home_subnet.
std::optional<std::string> requested_home_subnet(std::string_view name,
                                                 std::optional<std::string_view> requested,
                                                 const std::filesystem::path& ulkery);

// Carries settings of the previous record of the same perch into `fresh`
// and gives it a home subnet. With `previous`: home_subnet, resources and
// auto_suspend_after_ms are copied; adapter keeps the previous
// "name:profile" when `adapter` equals its name, else takes `adapter` (or
// the previous one without an adapter); a previous record without a home
// subnet gets one resolved (a refusal is ignored). Without `previous`:
// adapter is set and a refusal is returned. Returns true when a home subnet
// was assigned (and seeded through `seed`; the caller saves that store).
std::expected<bool, HomeSubnetError> inherit_registration(
    InfoJson& fresh, const InfoJson* previous, std::span<const std::string> subnet_names,
    const SeedSyncSubnets& seed, std::optional<std::string_view> requested,
    std::optional<std::string_view> adapter);

// When exactly one subnet is given, writes it as home_subnet into every
// top-level perch record under `ulkery` that has none (each under its own
// perch lock, re-read there) and seeds it; returns the names changed.
std::vector<std::string> backfill_home_subnet(const std::filesystem::path& ulkery,
                                              std::span<const std::string> subnet_names,
                                              const SeedSyncSubnets& seed);

}  // namespace kyt::store
