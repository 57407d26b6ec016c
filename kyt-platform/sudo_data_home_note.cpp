/*
 * Works out the data home a command run through sudo would use and returns a note only if nothing
 * exists there yet.
 */
#include "kyt-platform/sudo_data_home_note.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "kyt-platform/bounded_echo.h"

namespace kyt::platform {

std::optional<std::string> sudo_data_home_note(const EnvLookup& env, bool through_sudo) {
  if (!through_sudo) return std::nullopt;
  if (non_empty_env(env, "KYT_HOME") || non_empty_env(env, "XDG_DATA_HOME")) return std::nullopt;
  auto home = resolve_data_home(env, 0);
  if (!home) return std::nullopt;
  struct stat st {};
  // lstat does not follow a final symlink, so a dangling link counts as existing and gives no
  // note.
  if (::lstat(home->c_str(), &st) == 0) return std::nullopt;
  return fmt::format(
      "SUDO_DATA_HOME: this command uses {}, a new data home (sudo kept no KYT_HOME); for the one in your "
      "KYT_HOME run it as sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt …",
      bounded_echo(home->string()));
}

}  // namespace kyt::platform
