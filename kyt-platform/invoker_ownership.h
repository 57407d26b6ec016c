#pragma once
// Files that a command run as root through sudo writes into the invoking
// user's data home must stay that user's, or the user's own daemon and
// commands can no longer read them.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>

#include "kyt-platform/data_home.h"

namespace kyt::platform {

struct OwnerIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The invoking user of a root process run through sudo, when `data_home`
// belongs to that user; nullopt otherwise (not root, no sudo invoker, or a
// data home that is not the invoker's).
std::optional<OwnerIds> data_home_invoker(const EnvLookup& env, uid_t euid, const std::filesystem::path& data_home);

// Gives every entry under `root` (and `root` itself) that is owned by uid 0
// to `owner`, without following symbolic links. The folders in `skip`
// (direct children of `root`) are left alone. Failures are passed over.
void give_root_files_to(const OwnerIds& owner, const std::filesystem::path& root,
                        std::span<const std::filesystem::path> skip = {});

// For this process: when data_home_invoker finds the invoker and root owns
// `file`, gives `file` (not following a symbolic link) to that user.
void return_file_to_invoker(const std::filesystem::path& file);

// For this process: when data_home_invoker finds the invoker, gives the
// data home's root-owned entries back to that user, leaving out the
// context tree ("tracked"), which these commands never write.
void return_data_home_to_invoker();

}  // namespace kyt::platform
