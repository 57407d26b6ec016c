/*
 * Picks the subnet an endpoint belongs to and records it in the endpoint's perch record. A request
 * is either given outright or taken from the parent of a child name; it is then checked against
 * the node's subnets, and without one the choice succeeds only when it is unambiguous.
 * Registration applies this to a fresh record, while the backfill repairs stored records under
 * their locks. Both report a newly assigned home through the seed callback, which may be empty.
 */
#include "kyt-identity/home_subnet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"

namespace kyt::store {

std::string HomeSubnetError::message() const {
  if (kind == Kind::NotMember)
    return fmt::format("not a member of subnet '{}' — cannot home an endpoint there", requested);
  return fmt::format(
      "this node holds {} subnets ({}) — pass --subnet <name> (home is assigned at creation, no "
      "guessing)",
      subnets.size(), fmt::join(subnets, ", "));
}

std::expected<std::optional<std::string>, HomeSubnetError> resolve_home_subnet(
    std::span<const std::string> subnet_names, std::optional<std::string_view> requested) {
  // A request is compared exactly, case included, and a miss is refused even when the node has
  // just one subnet.
  if (requested) {
    for (const std::string& n : subnet_names)
      if (n == *requested) return std::optional<std::string>(n);
    return std::unexpected(HomeSubnetError{HomeSubnetError::Kind::NotMember, std::string(*requested), {}});
  }
  // Having no subnets is a success without a home, not a refusal, so registration can go on.
  if (subnet_names.empty()) return std::optional<std::string>{};
  if (subnet_names.size() == 1) return std::optional<std::string>(subnet_names.front());
  return std::unexpected(HomeSubnetError{HomeSubnetError::Kind::Ambiguous, {},
                                         std::vector<std::string>(subnet_names.begin(),
                                                                  subnet_names.end())});
}

// The parent is derived from the child's name and its record is read from disk: "scout-w4" leads
// to "scout", whose home is returned. An unreadable record or an empty home gives nullopt.
std::optional<std::string> parent_home_subnet(std::string_view name,
                                              const std::filesystem::path& ulkery) {
  ChildKind kind = child_kind(name);
  if (kind == ChildKind::Plain) return std::nullopt;
  auto parent = child_parent_name(name, kind);
  if (!parent) return std::nullopt;
  auto record = read_info_json(nest_perch_path(ulkery, *parent));
  if (!record || !record->home_subnet || record->home_subnet->empty()) return std::nullopt;
  return record->home_subnet;
}

std::optional<std::string> requested_home_subnet(std::string_view name,
                                                 std::optional<std::string_view> requested,
                                                 const std::filesystem::path& ulkery) {
  // The name is passed on unchecked; membership is tested in resolve_home_subnet.
  if (requested) return std::string(*requested);
  return parent_home_subnet(name, ulkery);
}

std::expected<bool, HomeSubnetError> inherit_registration(
    InfoJson& fresh, const InfoJson* previous, std::span<const std::string> subnet_names,
    const SeedSyncSubnets& seed, std::optional<std::string_view> requested,
    std::optional<std::string_view> adapter) {
  // Sets the home and seeds it together, so the returned true means both were handled; without a
  // home neither happens.
  auto assign = [&](const std::optional<std::string>& home) {
    if (!home) return false;
    fresh.home_subnet = *home;
    if (seed) seed(fresh.id, *home);
    return true;
  };
  if (previous) {
    fresh.home_subnet = previous->home_subnet;
    if (adapter) {
      const auto& prev = previous->adapter;
      std::size_t colon = prev ? prev->find(':') : std::string::npos;
      // For "claude:fast" the colon is at 6, so the first 6 characters are compared with the
      // adapter. "claude" keeps the whole value, while "codex" replaces it.
      if (prev && colon != std::string::npos && std::string_view(*prev).substr(0, colon) == *adapter)
        fresh.adapter = *prev;
      else
        fresh.adapter = std::string(*adapter);
    } else {
      fresh.adapter = previous->adapter;
    }
    fresh.resources = previous->resources;
    fresh.auto_suspend_after_ms = previous->auto_suspend_after_ms;
    if (!previous->home_subnet) {
      auto home = resolve_home_subnet(subnet_names, requested);
      // With a previous record a refusal turns into false and the home stays unset; without one,
      // the same refusal goes back to the caller.
      if (!home) return false;
      return assign(*home);
    }
    return false;
  }
  fresh.adapter = adapter ? std::optional<std::string>(std::string(*adapter)) : std::nullopt;
  auto home = resolve_home_subnet(subnet_names, requested);
  if (!home) return std::unexpected(home.error());
  return assign(*home);
}

std::vector<std::string> backfill_home_subnet(const std::filesystem::path& ulkery,
                                              std::span<const std::string> subnet_names,
                                              const SeedSyncSubnets& seed) {
  std::vector<std::string> changed;
  // With several subnets there is no single answer, and with none there is nothing to write.
  if (subnet_names.size() != 1) return changed;
  const std::string& subnet = subnet_names.front();
  // Only records that are read are filled in; the rest wait for the next
  // start.
  for (const std::string& name : list_perch_names(ulkery).value_or(std::vector<std::string>{})) {
    const auto perch = nest_perch_path(ulkery, name);
    auto first = read_info_json(perch);
    // This first read takes no lock, so records that already have a home are passed over cheaply.
    if (!first || first->home_subnet) continue;
    auto lock = lock_info(perch);
    if (!lock) continue;
    // Another writer may have changed the record before the lock was taken, so the decision rests
    // on this second read.
    auto record = read_info_json(perch);
    if (!record) continue;
    const bool was_absent = !record->home_subnet;
    if (was_absent) record->home_subnet = subnet;
    auto written = InfoJson::write(perch, *record);
    // Seeding waits for a successful write, so a failed one is neither seeded nor reported as
    // changed.
    if (was_absent && written) {
      if (seed) seed(name, subnet);
      changed.push_back(name);
    }
  }
  return changed;
}

}  // namespace kyt::store
