#include "kyt-shell/owner_shells_end.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

#include "kyt-shell/capability_gate.h"
#include "kyt-store/shell_info_store.h"

namespace kyt::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A killed process is gone a moment after its kill: whether `recorded`
// still runs once it had up to two seconds to end.
bool still_runs(const std::optional<RecordedPid>& recorded, const RecordedAlive& alive) {
  if (!recorded) return false;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (alive(*recorded)) {
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

std::vector<std::string> end_owner_shells(const fs::path& root, std::string_view owner,
                                          const std::vector<runtime::LoadedAdapter>& adapters,
                                          const fs::path& adapters_dir, const HostServices& services,
                                          const RecordedAlive& alive) {
  std::vector<std::string> running;
  auto shells = store::list_shells(root, owner);
  if (!shells) {
    // A shells folder that cannot be read may hold programs that run on.
    running.push_back(shells.error().message());
    return running;
  }
  for (const auto& [name, info] : *shells) {
    const fs::path folder = store::shell_dir(root, owner, name);
    // The processes as recorded before the teardown, which forgets them.
    const std::optional<RecordedPid> program = read_pid_file(folder, kShellPidFile);
    const std::optional<RecordedPid> watcher = read_pid_file(folder, kWakerPidFile);
    const std::optional<runtime::Shell> section = shell_section_of(adapters, adapters_dir, info.adapter_name);
    // A teardown that fails at its last step (the record flipped offline)
    // has killed the program all the same: what counts is what still runs.
    (void)teardown_shell(root, owner, name, section ? &*section : nullptr, services);
    revoke_owner_shutdown(name);
    if (still_runs(program, alive))
      running.push_back(fmt::format("shell {}/{}: its program (pid {}) did not end", owner, name, program->pid));
    if (still_runs(watcher, alive))
      running.push_back(
          fmt::format("shell {}/{}: its waker's watcher (pid {}) did not end", owner, name, watcher->pid));
  }
  return running;
}

std::string running_shells_text(const std::vector<std::string>& running) {
  std::string text;
  for (const std::string& one : running) text += (text.empty() ? "" : "; ") + one;
  return text;
}

}  // namespace kyt::shell
