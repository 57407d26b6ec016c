#pragma once
// What a command run as root through sudo makes for the user who ran it (in
// the user's data home and runtime folder) must be that user's, or the
// user's own daemon and commands can no longer use it. Every helper that
// makes a file or folder hands it over through this one rule.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "kyt-platform/data_home.h"

namespace kyt::platform {

struct OwnerIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The owner that `made`, just made by a process with effective uid `euid`
// and environment `env`, must have: the sudo invoker (see sudo_invoker)
// when the folder `made` lies in is the invoker's, or when `made` is the
// data home or a folder on the way to it (a data home that the invoker's
// command makes is the invoker's). nullopt otherwise: not root, no sudo
// invoker, or a place that is not the invoker's (root's own files stay
// root's).
std::optional<OwnerIds> made_path_owner(const EnvLookup& env, uid_t euid, const std::filesystem::path& made);

// For this process: gives `made` (never following a symbolic link) to the
// owner made_path_owner names, when root owns it. Failures are passed over:
// the entry is then as it was.
void hand_made_path(const std::filesystem::path& made);
// hand_made_path through `fd`, an open descriptor of `made` (or of a
// temporary sibling of it, which lies in the same folder).
void hand_made_file(int fd, const std::filesystem::path& made);
// hand_made_path for `root` and every entry under it (what another program
// made there); what lies in a folder that is not the invoker's is left.
void hand_made_tree(const std::filesystem::path& root);

// ::open(path, flags, mode), retried on EINTR; a file it may have made
// (O_CREAT) is handed over by hand_made_file. The descriptor, or -1 with
// errno set.
int open_made(const std::filesystem::path& path, int flags, mode_t mode);

// std::filesystem::copy_file, the copy handed over by hand_made_path.
bool copy_file_made(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::filesystem::copy_options options, std::error_code& ec);

// std::filesystem::create_directories, with each folder it made handed over
// by hand_made_path. True when `dir` was made.
bool make_dirs(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace kyt::platform
