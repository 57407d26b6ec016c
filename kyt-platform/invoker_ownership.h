#pragma once
// What a command run as root through sudo makes for the user who ran it (in
// the user's data home and runtime folder) must be that user's, or the
// user's own daemon and commands can no longer use it. Every helper that
// makes a file or folder hands it over through this one rule.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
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

// Every hand-over below works on descriptors: the entry is opened without
// following a link (a folder through the descriptor of the folder it lies
// in), checked, and handed over through that descriptor, so an entry the
// user swaps for a link or another file meanwhile is never the one handed.
// Only entries root owns that were made since this command started are
// handed: nothing that was there before it changes owner.

// For this process: gives `made` (never following a symbolic link) to the
// owner made_path_owner names, when this command made it. Failures are
// passed over: the entry is then as it was.
void hand_made_path(const std::filesystem::path& made);
// hand_made_path through `fd`, an open descriptor of `made` (or of a
// temporary sibling of it, which lies in the same folder).
void hand_made_file(int fd, const std::filesystem::path& made);
// hand_made_path for `root` and every entry under it (what another program
// made there). Only folders that are the invoker's are entered, each through
// a descriptor opened from its own folder's; a link is never followed, and
// what lies in a folder that is not the invoker's is left.
void hand_made_tree(const std::filesystem::path& root);
// Gives the folder `dir`, just made by this command, to `owner` through a
// descriptor opened without following a link. False with errno set when it
// could not be opened or handed; true when it is not root's or was there
// before this command (it is left as it is).
bool hand_made_dir_to(const std::filesystem::path& dir, OwnerIds owner);

// ::open(path, flags, mode), retried on EINTR, never waiting on a FIFO
// planted at `path` (O_NONBLOCK: one with no reader fails with ENXIO); a
// file it may have made (O_CREAT) is handed over by hand_made_file. The
// descriptor, or -1 with errno set.
int open_made(const std::filesystem::path& path, int flags, mode_t mode);

// std::filesystem::copy_file, the copy handed over by hand_made_path.
bool copy_file_made(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::filesystem::copy_options options, std::error_code& ec);

// std::filesystem::create_directories, with each folder it made handed over
// by hand_made_path. True when `dir` was made.
bool make_dirs(const std::filesystem::path& dir, std::error_code& ec);

// What make_dirs_with_mode did: the OS error of the step that failed (0
// when none) and the folder it failed at; whether `dir` itself was made.
struct MadeDirs {
  int err = 0;
  std::filesystem::path at;
  bool made = false;
};
// Makes `dir` and every missing folder above it, each with `mode` (exactly,
// whatever the umask, when `exact`), one folder at a time through the
// descriptor of the folder above it; once a folder was made here the ones
// below are never reached through a link. Each folder made is handed over
// as hand_made_path says. ENOTDIR at `at` when something that is not a
// folder is in the way.
MadeDirs make_dirs_with_mode(const std::filesystem::path& dir, mode_t mode, bool exact);

// A process of root that no sudo invoker names (`su`, `sudo -i`, a root
// login) cannot tell whose files it makes: when the data home exists and
// belongs to another user than root, the line that refuses the command
// (naming the data home and its owner); nullopt otherwise.
std::optional<std::string> foreign_data_home_refusal(const EnvLookup& env, uid_t euid);

// A command run through sudo works as the user who ran it (see
// drop_sudo_elevation) and can use only a data home that user could make or
// write: for one they cannot (another user's or root's folder, or one a link
// leads there), the line that refuses the command, naming the data home and
// the folder in the way; nullopt otherwise.
std::optional<std::string> invoker_data_home_refusal(const EnvLookup& env);

}  // namespace kyt::platform
