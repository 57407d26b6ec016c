#include "kyt-platform/invoker_ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kyt::platform {

namespace fs = std::filesystem;

namespace {

void give_if_root(const OwnerIds& owner, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0) return;
  (void)::lchown(path.c_str(), owner.uid, owner.gid);
}

}  // namespace

std::optional<OwnerIds> data_home_invoker(const EnvLookup& env, uid_t euid, const fs::path& data_home) {
  const auto invoker = sudo_invoker(env, euid);
  if (!invoker) return std::nullopt;
  struct stat st {};
  if (::stat(data_home.c_str(), &st) != 0 || st.st_uid != invoker->uid) return std::nullopt;
  return OwnerIds{invoker->uid, invoker->gid};
}

void give_root_files_to(const OwnerIds& owner, const fs::path& root, std::span<const fs::path> skip) {
  give_if_root(owner, root);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it.depth() == 0 && std::find(skip.begin(), skip.end(), it->path().filename()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    give_if_root(owner, it->path());
  }
}

void return_file_to_invoker(const fs::path& file) {
  const auto home = data_home();
  if (!home) return;
  if (const auto owner = data_home_invoker(process_env(), ::geteuid(), *home)) give_if_root(*owner, file);
}

void return_data_home_to_invoker() {
  const auto home = data_home();
  if (!home) return;
  const auto owner = data_home_invoker(process_env(), ::geteuid(), *home);
  if (!owner) return;
  const fs::path skip[] = {"tracked"};
  give_root_files_to(*owner, *home, skip);
}

}  // namespace kyt::platform
