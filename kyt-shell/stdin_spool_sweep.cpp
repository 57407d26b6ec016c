#include "kyt-store/home_door.h"
#include "kyt-shell/stdin_spool_sweep.h"

#include <fmt/format.h>

#include <system_error>

#include "kyt-shell/shell_host.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-store/spool.h"

namespace kyt::shell {
namespace fs = std::filesystem;

void sweep_stdin_spools(const fs::path& root, const std::vector<runtime::LoadedAdapter>& adapters,
                        const fs::path& adapters_dir, const StdinDeliver& deliver,
                        const std::function<void(std::string_view line)>& emit, StdinSweepMemory& memory) {
  // Every owner with shells, a perch or not: a row spooled for a shell of an
  // owner named only by --owner is still typed once its program runs.
  // A folder that cannot be read is swept on a later pass.
  for (const std::string& owner : store::list_shell_owners(root).value_or(std::vector<std::string>{})) {
    for (const auto& [name, info] : store::list_shells(root, owner).value_or(std::vector<store::ShellInstance>{})) {
      const fs::path folder = store::shell_dir(root, owner, name);
      // No spool yet: nothing was ever sent to it, and none is created here.
      if (!store::home_file_there(folder / "spool.db")) continue;
      const std::optional<runtime::Shell> section = shell_section_of(adapters, adapters_dir, info.adapter_name);
      if (!section || section->command_receipt != runtime::CommandReceipt::std_in) continue;
      auto pending = store::Spool::pending_count(folder);
      if (!pending || *pending == 0) continue;
      const std::pair<std::string, std::string> key{owner, name};
      auto typed = deliver(root, owner, name);
      if (!typed) {
        std::string& said = memory.said[key];
        if (said != typed.error()) {
          said = typed.error();
          emit(fmt::format("SHELL_STDIN_PENDING:{}/{}: {}", owner, name, typed.error()));
        }
        continue;
      }
      memory.said.erase(key);
      if (*typed > 0) emit(fmt::format("SHELL_STDIN_DELIVERED:{}/{}: {} pending frame(s) via stdin", owner, name, *typed));
    }
  }
}

}  // namespace kyt::shell
