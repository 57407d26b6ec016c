/*
 * Resolves the data home and the runtime folder from the environment and returns the first reason
 * to refuse them, making nothing itself. The data home is judged first, then the length of the
 * runtime path, and for root its owner last.
 */
#include "kyt-platform/environment_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "kyt-platform/bounded_echo.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-platform/runtime_dir.h"

namespace kyt::platform {

namespace fs = std::filesystem;

// PATH_MAX counts the terminating NUL, hence the 1 taken off, while NAME_MAX does not. The whole
// length is tested first, so a path past both limits is reported by its length.
std::optional<std::string> path_limit_problem(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() > PATH_MAX - 1) {
    return fmt::format("is {} bytes long, past the {} a path may have", text.size(), PATH_MAX - 1);
  }
  for (const fs::path& part : path) {
    if (part.native().size() > NAME_MAX) {
      return fmt::format("holds a name of {} bytes, past the {} a name may have", part.native().size(), NAME_MAX);
    }
  }
  return std::nullopt;
}

std::optional<ForeignPlace> foreign_place(const fs::path& path) {
  fs::path at = path;
  struct stat st {};
  // Climbs past what is missing: for /a/b/c with only /a there, c and b fail with ENOENT and `at`
  // ends as /a. Another error, such as EACCES, ends the walk without an answer, and so does
  // reaching the root, whose parent is itself.
  while (::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
  // Above the path only a directory counts, since nothing can be made below a plain file; the path
  // itself counts whatever its kind.
  if (st.st_uid == 0 || (at != path && !S_ISDIR(st.st_mode))) return std::nullopt;
  return ForeignPlace{at, st.st_uid};
}

std::string foreign_place_line(std::string_view prefix, std::string_view what, const fs::path& path,
                               const ForeignPlace& place) {
  const std::string whose = "belongs to " + user_text(place.owner);
  const std::string where =
      place.at == path ? whose : "would be made in " + bounded_echo(place.at.string()) + ", which " + whose;
  return fmt::format(
      "{}: {} {} {}, and this command runs as root without sudo naming that user, so what it made there would be "
      "root's and unusable to them \u2014 run it as that user, or through sudo from their shell",
      prefix, what, bounded_echo(path.string()), where);
}

std::optional<FolderRefusal> environment_folder_refusal(const EnvLookup& env, uid_t euid) {
  auto home = resolve_data_home(env, euid);
  // An environment that names no data home at all is let through here, and the runtime folder is
  // still checked.
  if (!home && home.error().message() != kNoDataHomeText) return FolderRefusal{home.error().message(), 2};
  // KYT_HOME was made absolute at the program's start; the limit holds for
  // whatever path the system calls are given.
  if (home) {
    if (auto problem = path_limit_problem(*home)) {
      return FolderRefusal{fmt::format("DATA_HOME_TOO_LONG: the data home {} {} \u2014 name a shorter one",
                                       bounded_echo(home->string()), *problem)};
    }
  }
  const fs::path runtime = resolve_runtime_dir(env, euid);
  if (auto problem = path_limit_problem(runtime)) {
    return FolderRefusal{fmt::format(
        "RUNTIME_DIR_TOO_LONG: the runtime folder {} {} \u2014 set XDG_RUNTIME_DIR to a shorter folder",
        bounded_echo(runtime.string()), *problem)};
  }
  // Has to follow the length check: stat fails with ENAMETOOLONG on a path past the limits, and
  // foreign_place would then report no foreign owner.
  if (euid == 0) {
    if (auto place = foreign_place(runtime)) {
      return FolderRefusal{foreign_place_line("ELEVATED_FOREIGN_RUNTIME", "the runtime folder", runtime, *place)};
    }
  }
  return std::nullopt;
}

}  // namespace kyt::platform
