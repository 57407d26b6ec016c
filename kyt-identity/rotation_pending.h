#pragma once
// Scheduled seed rotations, identity/rotation-pending.json: per subnet, the
// deadline at which its seed is rotated after a revocation, and the nodes
// revoked since the rotation was scheduled.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_record.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

// How long after a revocation the subnet's seed is rotated: one hour.
inline constexpr std::uint64_t kRotationDelayMs = 3600000;

struct PendingRotation {
  std::uint64_t deadline_ms = 0;
  std::vector<std::string> revokees;

  bool operator==(const PendingRotation&) const = default;
};

inline auto json_schema(json::For<PendingRotation>) {
  return json::record("PendingRotation", json::req("deadline_ms", &PendingRotation::deadline_ms),
                      json::req("revokees", &PendingRotation::revokees));
}

struct RotationPending {
  std::map<std::string, PendingRotation> subnets;  // written in name order

  // The store of one whole file text, or the first decode error.
  static std::expected<RotationPending, json::Error> from_json(std::string_view text);
  // The pretty JSON text of the store (no line break at the end).
  std::string to_json() const;

  // The schedule of identity/rotation-pending.json (or `path`); empty when
  // the file is missing, unreadable or does not decode. Never fails.
  static RotationPending load();
  static RotationPending load_from(const std::filesystem::path& path);

  // Replaces rotation-pending.json (or `path`) with this schedule; a file
  // there that does not decode is moved aside first.
  StoreResult<void> save() const;
  StoreResult<void> save_to(const std::filesystem::path& path) const;

  // Under the store's lock: reads the file again, calls `change` and saves
  // when it returned true. Returns whether it saved.
  static StoreResult<bool> update(const std::function<bool(RotationPending&)>& change);
  static StoreResult<bool> update_at(const std::filesystem::path& path,
                                     const std::function<bool(RotationPending&)>& change);

  // Merges a request into the subnet's entry: the deadline becomes the
  // earlier of the two, and each new node id is appended once.
  void schedule(std::string_view subnet, std::span<const std::string> node_ids, std::uint64_t deadline_ms);
  // The subnets whose deadline is at or before `now_ms`, in name order.
  std::vector<std::string> due(std::uint64_t now_ms) const;
  // Removes the subnet's entry; true when there was one.
  bool remove(std::string_view subnet);

  bool operator==(const RotationPending&) const = default;
};

inline auto json_schema(json::For<RotationPending>) {
  return json::record("RotationPending", json::def("subnets", &RotationPending::subnets));
}

}  // namespace kyt::store
