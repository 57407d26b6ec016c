// `api worker-start`, `worker-stop` and `worker-poll`: nested perches of a
// harness's sub-agents, with ids minted as "<parent>-w<N>".
#include <fmt/format.h>

#include "kyt-cli/api_bind.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-platform/folder_access.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/home_door.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"
#include "kyt-store/worker_ids.h"
#include "kyt/api/api.h"
#include "kyt/api/common.h"

namespace kyt::cli {

namespace fs = std::filesystem;

// Builds the perch in steps: id, folder, record, then the ready marker. The marker comes last
// because live_nested_children() counts a folder only when it has both a record and a marker, so a
// half-built worker is not taken for a live one.
int start_worker_perch(std::string_view parent, const std::optional<std::string>& agent_id,
                       const std::optional<std::string>& agent_type, const std::optional<std::string>& session_id) {
  // The parent becomes part of the new id and of a folder path, so it is checked before either is
  // made.
  if (auto valid = proto::validate_endpoint_id(parent); !valid) {
    api_line(fmt::format("INVALID_ID:{}: {}", shown(parent), valid.error().message()));
    return 1;
  }
  auto minted = store::next_worker_id_in_home(parent);
  if (!minted) {
    api_line(fmt::format("WORKER_START_FAIL:{}: mint: {}", parent, minted.error().message()));
    return 1;
  }
  const std::string& id = *minted;
  // The minted id is longer than its parent, as "abc-w1" is than "abc", so a valid parent does not
  // prove it valid.
  if (auto valid = proto::validate_endpoint_id(id); !valid) {
    api_line(fmt::format("INVALID_ID:{}: {}", id, valid.error().message()));
    return 1;
  }
  const fs::path folder = store::perch_dir(id, parent);
  if (auto made = store::create_dir_all(folder); !made) {
    api_line(fmt::format("WORKER_START_FAIL:{}: {}", id, made.error().message()));
    return 1;
  }
  // The session in the parent's record wins. The caller's value is used only when that record
  // cannot be read or names none; failing both, the text stays empty.
  std::string sid;
  if (auto pinfo = store::read_info_json(store::perch_dir(parent)); pinfo && !pinfo->session_id.empty())
    sid = pinfo->session_id;
  else if (session_id)
    sid = *session_id;
  store::InfoJson record = store::InfoJson::new_record(id, unix_secs_text(), own_pid(), sid, "worker");
  record.agent_id = agent_id;
  record.agent_type = agent_type;
  if (auto w = store::write_info_json(folder, record); !w) {
    api_line(fmt::format("WORKER_START_FAIL:{}: {}", id, w.error().message()));
    return 1;
  }
  (void)write_marker(store::ready_marker_path(id, parent));
  (void)write_stdout(id + "\n");
  api_line(fmt::format("WORKER_STARTED:{} under {}", id, parent));
  return 0;
}

// Takes away only the ready marker; folder, record and spool stay. Stopping a worker twice
// succeeds both times.
int stop_worker_perch(std::string_view id) {
  if (remove_marker(store::ready_marker_path(id)))
    api_line(fmt::format("WORKER_STOPPED:{}", id));
  else
    api_line(fmt::format("WORKER_STOPPED:{} (no ready marker)", id));
  return 0;
}

// The wide window needs both the caller's wish and an endpoint that is not resting. A failed claim
// prints nothing and still returns 0.
int drain_worker_perch(std::string_view id, bool wide_window) {
  const fs::path perch = store::perch_dir(id);
  const bool wide = wide_window && !daemon::is_endpoint_resting(perch);
  auto rows = store::Spool::claim_for_window(perch, wide);
  if (rows) print_claimed_events(perch, *rows);
  return 0;
}

// A failed listing is an error rather than an empty list, because end_perch_session() takes an
// empty list as leave to erase.
std::expected<std::vector<fs::path>, std::string> live_nested_children(std::string_view id) {
  auto entries = platform::list_folder(store::perch_dir(id) / "nested");
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<fs::path> live;
  for (const fs::directory_entry& entry : *entries) {
    std::error_code e;
    // is_directory() follows links, so a link to a folder would pass it; the second test keeps
    // such links out.
    if (!entry.is_directory(e) || entry.is_symlink(e)) continue;
    if (!store::read_info_json(entry.path())) continue;
    if (auto ready = store::home_entry_kind(entry.path() / "ready"); !ready || !*ready) continue;
    live.push_back(entry.path());
  }
  return live;
}

}  // namespace kyt::cli
