#pragma once
// Everything a purge of an endpoint id removes, listed once, in the order
// it goes: the purge walks this list, and its test checks each item.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kyt-store/endpoint_turn.h"

namespace kyt::cli {

// One purge under way: the id, its perch, and its turn once taken.
struct PurgeRun {
  std::string id;
  std::filesystem::path perch;
  std::optional<store::EndpointTurn> turn;
};

struct PurgeItem {
  std::string_view what;
  // Removed while the id's turn is held (taken before the first such item),
  // so a send stores wholly before or finds no perch after, and a listener
  // takes nothing once its records go.
  bool in_turn;
  // Removes it: nullopt when it went (or was not there); otherwise the
  // line (no line end) that says why not, empty when it was said already.
  // The purge stops there, claiming nothing; a rerun finishes.
  std::optional<std::string> (*remove)(PurgeRun& run);
};

// The hosted session, the shells with their programs and wakers, the
// context tree, the listener row, the ready marker, the recent-projects
// list, the access and visibility entries, the perch tree (records, spool,
// shells' folders, nested companion and worker perches) and the turns lock.
std::span<const PurgeItem> purge_items();

// Walks purge_items for `id` (its perch `perch`): nullopt once all went,
// else the failure line of the item that stopped it.
std::optional<std::string> purge_endpoint_records(const std::string& id, const std::filesystem::path& perch);

}  // namespace kyt::cli
