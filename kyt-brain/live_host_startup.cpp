// The reconcile's start-up steps and the resume they share with the wake:
// the stranded legacy psyche sweep, the collection of old live-binary
// folders and the resume of sessions the previous broker hosted.
#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "kyt-brain/live_host_reconcile.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-delivery/harness_host.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/folder_access.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-runtime/command_template.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/hosted_at_stop.h"
#include "kyt-store/decimal_text.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"
#include "kyt-store/read_text_file.h"
#include "kyt-store/session_log.h"

namespace kyt::brain {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLiveBin = ".live-bin";
constexpr std::string_view kLiveBinOld = ".live-bin.old";

// The perch folder of a listed name, or none for a name that is not a valid
// endpoint id (it would be joined into paths and matched against command
// lines).
std::optional<fs::path> checked_perch(const fs::path& root, const std::string& name) {
  if (!proto::validate_endpoint_id(name)) return std::nullopt;
  return store::nest_perch_path(root, name);
}

// The perch names of `root`; none when it cannot be read. A start acts
// only on perches it read, and removes nothing for one it did not.
std::vector<std::string> perches_read(const fs::path& root) {
  return store::list_perch_names(root).value_or(std::vector<std::string>{});
}

const runtime::LoadedAdapter* loaded_by_name(const std::vector<runtime::LoadedAdapter>& adapters,
                                             std::string_view option) {
  const std::string_view name = option.substr(0, option.find(':'));
  for (const runtime::LoadedAdapter& a : adapters) {
    if (a.record.name == name) return &a;
  }
  return nullptr;
}

std::uint64_t file_mtime_secs(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtime < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtime);
}

}  // namespace

bool spawn_in_progress(const store::InfoJson& info) {
  if (info.status != std::optional<std::string>("unbound")) return false;
  const auto pid = info.pid.number();
  if (!pid || *pid == 0) return false;
  if (auto started = store::parse_u64_decimal(info.started)) return platform::pid_alive_since(*pid, *started);
  return platform::pid_alive(*pid);
}

std::optional<std::uint32_t> read_resume_pid(const fs::path& perch) {
  auto text = store::read_text_file(perch / "resume.pid", store::kSmallRecordBytes);
  if (!text) return std::nullopt;
  auto value = store::parse_u64_decimal_trimmed(*text);
  if (!value || *value == 0 || *value > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

bool custody_alive(const fs::path& perch) {
  auto pid = read_resume_pid(perch);
  return pid && platform::pid_alive_since(*pid, file_mtime_secs(perch / "resume.pid"));
}

void resume_endpoint_session(const ReconcileTarget& target, const fs::path& perch, std::string_view endpoint,
                             std::string_view adapter, std::string_view session_id,
                             const std::optional<std::string>& cwd, const ReconcileInputs& inputs,
                             std::string_view label) {
  auto manifest = runtime::select_adapter(inputs.adapters, inputs.adapters_dir, adapter);
  const runtime::LoadedAdapter* record = loaded_by_name(inputs.adapters, adapter);
  if (!manifest || record == nullptr) return;
  const runtime::LoadedAdapter selected{record->record, std::move(*manifest)};
  std::optional<fs::path> adapter_dir;
  if (!record->record.source_dir.empty()) adapter_dir = fs::path(record->record.source_dir);

  // Only a session a harness reported can be resumed; a spawn that never
  // reported one starts afresh, as `endpoint run` does.
  std::string session(session_id);
  if (session.empty()) session = daemon::new_provisional_session_id();
  const bool resume = !daemon::is_provisional_session_id(session);

  auto spawned = daemon::host_harness(target.broker_socket, endpoint, adapter, session, selected, cwd, resume,
                                      adapter_dir, store::node_label_or_default(std::nullopt));
  if (!spawned) {
    (void)store::set_info_host_error(perch,
                                     fmt::format("{}-resume could not launch the harness: {}", label, spawned.error().message()));
    target.emit(fmt::format("{}_RESUME_FAIL:{}: {}", label, endpoint, spawned.error().message()));
    return;
  }
  std::string pid_text;
  if (spawned->pid) {
    (void)platform::replace_file(perch / "resume.pid", std::to_string(*spawned->pid));
    pid_text = fmt::format(" (pid {})", *spawned->pid);
  }
  (void)store::set_info_host_error(perch, std::nullopt);
  target.emit(fmt::format("{}_RESUME:{}: resuming session {} under {}{} \u2014 online at bind", label, endpoint,
                          session, adapter, pid_text));
}

void resume_after_restart(const ReconcileTarget& target, const ReconcileInputs& inputs) {
  auto hosted = list_broker_sessions(target.broker_socket);
  if (!hosted) return;
  // Noted by the last stop, whatever the records say now: a hosted program
  // that registered its endpoint itself (`kyt ready`) left a listener's
  // record.
  const std::set<std::string> at_stop = store::take_hosted_at_stop(inputs.hosted_at_stop);
  for (const std::string& id : perches_read(inputs.root)) {
    auto perch = checked_perch(inputs.root, id);
    if (!perch) continue;
    auto info = store::read_info_json(*perch);
    const bool hosted_at_stop = at_stop.contains(id);
    if (!info || (info->state != "live_agent" && !hosted_at_stop)) continue;
    // Bound and hosted, or spawned by `endpoint run` and never bound: the
    // old broker held its session.
    const bool bound_hosted = info->status == std::optional<std::string>("online") && info->controllable == true;
    const bool spawned_unbound = info->status == std::optional<std::string>("unbound") && !spawn_in_progress(*info);
    if (!bound_hosted && !spawned_unbound && !hosted_at_stop) continue;
    // Marked online by a listen of the program the old broker hosted, with
    // nothing of it left: the mark would keep its dead listener's row
    // counted live (and the endpoint listed ONLINE) with nothing to resume.
    if (online_mark_orphaned(inputs.root, id, *info) && mark_offline_as_read(*perch, *info)) {
      target.emit(fmt::format("LIVENESS_RECONCILE_OFFLINE:{}: no live broker session (dead harness)", id));
    }
    if (hosted->contains(id) || store::AgentRegistry::address_of(id, inputs.root)) continue;
    // Shut down or being purged: its program ended for good, and a restart
    // of the brain in between must not bring it back.
    if (auto rest = daemon::read_endpoint_state(*perch); rest && rest->state == store::RestState::Suspended) continue;
    // The list was taken before this record was read: a session spawned in
    // between (an `endpoint run` racing this start) must not be doubled.
    auto now_hosted = list_broker_sessions(target.broker_socket);
    if (!now_hosted || now_hosted->contains(id)) continue;
    if (custody_alive(*perch)) {
      target.emit(fmt::format(
          "DAEMON_RESTART_RESUME_REFUSED:{}: custody pid still alive \u2014 refusing to re-run over a live process "
          "(dup guard)",
          id));
      continue;
    }
    const auto rows = store::last_session_entries(*perch, 1);
    if (rows.empty() && !spawned_unbound) {
      target.emit(fmt::format("DAEMON_RESTART_RESUME_SKIP:{}: online kyt-hosted but no ledger session to resume", id));
      continue;
    }
    std::optional<std::string> adapter = rows.empty() ? std::nullopt : rows.back().adapter;
    if (!adapter) adapter = info->adapter;
    if (!adapter) {
      target.emit(fmt::format("DAEMON_RESTART_RESUME_SKIP:{}: no adapter recorded to resume under", id));
      continue;
    }
    const std::string session = rows.empty() ? std::string() : rows.back().session_id;
    const std::optional<std::string> cwd = rows.empty() || !rows.back().cwd ? info->cwd : rows.back().cwd;
    resume_endpoint_session(target, *perch, id, *adapter, session, cwd, inputs, "DAEMON_RESTART");
  }
}

void gc_live_binaries(const fs::path& root, const LineSink& emit) {
  for (const std::string& id : perches_read(root)) {
    auto perch = checked_perch(root, id);
    if (!perch) continue;
    // Only copies found are removed; a perch that cannot be read keeps its.
    const auto entries = platform::list_folder(*perch);
    if (!entries) continue;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : *entries) {
      const std::string name = entry.path().filename().string();
      if (name == kLiveBin || name.starts_with(kLiveBinOld)) names.push_back(name);
    }
    std::error_code ec;
    for (const std::string& name : names) {
      const fs::path path = *perch / name;
      const auto kind = fs::symlink_status(path, ec).type();
      // A link is removed as a link: nothing it points at is touched.
      if (kind == fs::file_type::symlink) {
        fs::remove(path, ec);
        continue;
      }
      if (kind != fs::file_type::directory) continue;
      fs::remove_all(path, ec);
      if (!ec || name != kLiveBin) continue;
      fs::path aside = *perch / kLiveBinOld;
      for (unsigned n = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++n) {
        aside = *perch / fmt::format("{}-{}", kLiveBinOld, n);
      }
      fs::rename(path, aside, ec);
      if (ec) {
        emit(fmt::format("LIVE_BIN_GC_DECLINE:{}: {} (image-locked, left in place \u2014 retried next boot)", id,
                         ec.message()));
        continue;
      }
      fs::remove_all(aside, ec);
    }
  }
}

void sweep_legacy_psyche(const ReconcileInputs& inputs, const LineSink& emit) {
  for (const std::string& id : perches_read(inputs.root)) {
    auto perch = checked_perch(inputs.root, id);
    if (!perch) continue;
    auto info = store::read_info_json(*perch);
    if (!info || info->state != "live_agent" || !info->adapter) continue;
    auto manifest = runtime::select_adapter(inputs.adapters, inputs.adapters_dir, *info->adapter);
    if (!manifest || !manifest->session.psyche_init) continue;
    const auto words = runtime::split_command_words(manifest->session.psyche_init->command);
    if (words.empty()) continue;
    const std::string wrapper = runtime::program_stem(fs::path(words.front()).filename().string());
    if (wrapper.empty()) continue;
    const std::string child = fmt::format("{}-psyche", id);
    const fs::path child_perch = store::nest_perch_path(inputs.root, child, id);
    auto pid = store::read_perch_pid(child_perch);
    if (!pid || *pid == 0 || !platform::pid_alive(*pid)) continue;
    auto image = platform::process_image_path(*pid);
    auto command = platform::process_command_line(*pid);
    const bool confirmed = image && runtime::program_stem(fs::path(*image).filename().string()) == wrapper &&
                           command && command->find(child) != std::string::npos;
    if (!confirmed) {
      if (platform::pid_alive(*pid)) {
        emit(fmt::format(
            "LEGACY_PSYCHE_SWEEP_DECLINE:{} pid={}: no positive match (basename/cmdline did not confirm the `{}` "
            "legacy wrapper) \u2014 left running",
            id, *pid, child));
      }
      continue;
    }
    platform::kill_process_tree(*pid);
    std::error_code ec;
    if (!fs::remove(child_perch / "info.json", ec) && ec) continue;
    if (!fs::remove(child_perch / "ready", ec) && ec) continue;
    emit(fmt::format(
        "LEGACY_PSYCHE_SWEEP_REAP:{} pid={}: reaped stranded pre-W3 resident psyche + cleared its stale `{}` ready "
        "registration",
        id, *pid, child));
  }
}

}  // namespace kyt::brain
