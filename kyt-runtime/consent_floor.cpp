// Applying an overlay to a manifest within its consent floors.
#include <fmt/format.h>

#include "kyt-runtime/manifest_read.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-runtime/profiles.h"

namespace kyt::runtime {
namespace {

// The texts of the floor messages.
std::string_view floor_text(ShellApproval a) {
  switch (a) {
    case ShellApproval::none:
      return "None";
    case ShellApproval::remembered:
      return "Remembered";
    case ShellApproval::always:
      break;
  }
  return "Always";
}

// Any value other than approve prints as "Reject".
std::string_view floor_text(OverCap o) { return o == OverCap::approve ? "Approve" : "Reject"; }

AdapterError floor_invalid(std::string text) { return AdapterError::bad(ManifestError::invalid(std::move(text))); }

}  // namespace

TomlValue merge_overlay(const TomlValue& base, const TomlValue& overlay) {
  // Only two tables are merged key by key; any other pair, arrays included, is replaced whole by
  // the overlay. Base {a: {x: 1, y: 2}} with overlay {a: {y: 3}} gives {a: {x: 1, y: 3}}. An
  // overlay can change or add keys but not remove them.
  if (!base.is_table() || !overlay.is_table()) return overlay;
  TomlValue::Table merged = base.as_table();
  for (const auto& [key, value] : overlay.as_table()) {
    const auto found = merged.find(key);
    if (found != merged.end()) {
      found->second = merge_overlay(found->second, value);
    } else {
      merged.emplace(key, value);
    }
  }
  return TomlValue(std::move(merged));
}

std::expected<Manifest, AdapterError> check_consent_floor(const Manifest& base, const TomlValue& overlay) {
  // The base is turned back into a tree so that keys the overlay leaves out keep the base's values
  // when the merged tree is read.
  auto tree = manifest_to_value(base);
  if (!tree) return std::unexpected(floor_invalid(fmt::format("profile base serialize failed: {}", tree.error().message())));
  auto read = read_manifest_value(merge_overlay(*tree, overlay));
  if (!read) return std::unexpected(AdapterError::bad(ManifestError::parse(std::move(read.error()))));
  Manifest result = std::move(*read);
  // The result carries no profiles of its own, and validation sees it without them.
  result.profiles.clear();
  if (auto valid = validate_manifest(result); !valid) return std::unexpected(AdapterError::bad(valid.error()));
  if (!base.shell || !result.shell) return result;
  const Shell& was = *base.shell;
  const Shell& now = *result.shell;
  // ShellApproval is declared from laxest to strictest.
  if (now.require_approval < was.require_approval) {
    return std::unexpected(floor_invalid(
        fmt::format("profile loosens a consent floor: require_approval {} is laxer than parent {} (tighten-only)",
                    floor_text(now.require_approval), floor_text(was.require_approval))));
  }
  // Of the four combinations only reject to approve loosens the rule; equal values and approve to
  // reject pass.
  if (was.over_cap == OverCap::reject && now.over_cap == OverCap::approve) {
    return std::unexpected(
        floor_invalid(fmt::format("profile loosens a consent floor: over_cap {} is laxer than parent {} (tighten-only)",
                                  floor_text(now.over_cap), floor_text(was.over_cap))));
  }
  return result;
}

}  // namespace kyt::runtime
