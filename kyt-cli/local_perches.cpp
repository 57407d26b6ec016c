#include "kyt-store/home_door.h"
#include "kyt-cli/local_perches.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-codec/utf8.h"
#include "kyt-platform/folder_access.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"

namespace kyt::cli {

namespace fs = std::filesystem;

std::expected<std::vector<LocalPerch>, std::string> list_local_perches() {
  std::vector<LocalPerch> rows;
  const fs::path ulkery = store::ulkery_dir();
  auto entries = platform::list_folder(ulkery);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::optional<std::map<std::string, std::string>> addresses;  // read once, on the first perch
  std::optional<store::SnapshotSet> snapshots;                   // read once, on the first perch up
  for (const fs::directory_entry& entry : *entries) {
    std::error_code type_ec;
    if (entry.is_symlink(type_ec) || !entry.is_directory(type_ec)) continue;
    const fs::path perch = entry.path();
    // A perch that cannot be looked in is not one without a record.
    if (auto closed = platform::unreadable_folder(perch)) return std::unexpected(std::move(*closed));
    if (auto closed = platform::unreadable_file(perch / "info.json")) return std::unexpected(std::move(*closed));
    if (!store::home_file_there(perch / "info.json")) continue;
    auto info = store::read_info_json(perch);
    if (!info) {
      const std::string name = perch.filename().string();
      if (!proto::utf8_valid(name)) continue;
      rows.push_back(LocalPerch{name, "corrupt", std::nullopt, false, false, false});
      continue;
    }
    LocalPerch row;
    row.id = info->id;
    row.state = info->state;
    // The id comes from a file: only a valid endpoint id is placed into a
    // path to look for its ready marker.
    row.alive = store::perch_is_live(perch);
    // A marker a listener left when it ended says nothing is ready.
    if (proto::validate_endpoint_id(row.id))
      row.ready = row.alive && store::home_file_there(store::ready_marker_path(row.id));
    row.unbound = store::is_unbound(perch);
    if ((row.alive || row.unbound) && proto::validate_endpoint_id(row.id)) {
      if (!snapshots) snapshots = member_snapshots();
      row.yielded_to = yielded_in(*snapshots, row.id);
      if (!row.yielded_to.empty()) row.alive = row.ready = row.unbound = false;
    }
    if (!addresses) addresses = store::AgentRegistry::addresses(ulkery);
    if (auto found = addresses->find(row.id); found != addresses->end()) row.address = found->second;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const LocalPerch& a, const LocalPerch& b) { return a.id < b.id; });
  return rows;
}

}  // namespace kyt::cli
