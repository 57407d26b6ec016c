/*
 * Builds a search path on which the running executable's file name leads to that very file, and
 * installs it in the environment. put_own_folder_on_path hands the current PATH and the started
 * image to path_reaching, which has finds_first imitate a lookup by name and adds the executable's
 * folder only when that lookup ends at another file or at none.
 */
#include "kyt-platform/own_folder_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kyt-platform/process_facts.h"
#include "kyt-platform/same_file.h"

namespace kyt::platform {
namespace {

constexpr std::string_view kPlainPath = "/usr/local/bin:/usr/bin:/bin";

// Whether the first executable file named `name` in `path`'s absolute
// folders is the file `self` describes.
bool finds_first(std::string_view path, const std::string& name, const struct stat& self) {
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += name;
      // The first executable hit settles the answer even when it is another file, because a lookup
      // by name would stop there too: with /old:/install and a different executable of that name
      // in /old, the result is false.
      if (::access(candidate.c_str(), X_OK) == 0) return same_file(self, candidate);
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string path_reaching(std::optional<std::string_view> path, std::string_view executable) {
  std::string out(path && !path->empty() ? *path : kPlainPath);
  const std::filesystem::path exe(executable);
  if (!exe.is_absolute() || !exe.has_filename()) return out;
  struct stat self {};
  if (::stat(exe.c_str(), &self) != 0) return out;
  if (finds_first(out, exe.filename().string(), self)) return out;
  return exe.parent_path().string() + ":" + out;
}

void put_own_folder_on_path() {
  const std::optional<std::string> exe = started_image_path();
  if (!exe) return;
  const char* path = std::getenv("PATH");
  const std::string reaching =
      path_reaching(path != nullptr ? std::optional<std::string_view>(path) : std::nullopt, *exe);
  if (path == nullptr || reaching != path) ::setenv("PATH", reaching.c_str(), 1);
}

}  // namespace kyt::platform
