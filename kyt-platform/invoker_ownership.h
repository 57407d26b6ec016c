#pragma once
// Making files and folders in a data home without being led elsewhere (no
// waiting on a FIFO planted at a name, no link followed below a folder just
// made), and the data homes a command run as root, or through sudo, refuses.
// A command run through sudo makes everything as the user who ran it
// (settle_elevation), so what it makes is theirs with no hand-over.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "kyt-platform/data_home.h"

namespace kyt::platform {

// ::open(path, flags, mode), retried on EINTR, never waiting on a FIFO
// planted at `path` (O_NONBLOCK: one with no reader fails with ENXIO). The
// descriptor, or -1 with errno set.
int open_made(const std::filesystem::path& path, int flags, mode_t mode);

// std::filesystem::copy_file.
bool copy_file_made(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::filesystem::copy_options options, std::error_code& ec);

// std::filesystem::create_directories by make_dirs_with_mode (mode 0777
// less the umask). True when `dir` was made.
bool make_dirs(const std::filesystem::path& dir, std::error_code& ec);

// What make_dirs_with_mode did: the OS error of the step that failed (0
// when none) and the folder it failed at; whether `dir` itself was made.
struct MadeDirs {
  int err = 0;
  std::filesystem::path at;
  bool made = false;
  bool link = false;  // `at` is a symbolic link (err is ENOTDIR)
};
// Makes `dir` and every missing folder above it, each with `mode` (exactly,
// whatever the umask, when `exact`), one folder at a time through the
// descriptor of the folder above it; once a folder was made here the ones
// below are never reached through a link (one swapped in for a folder just
// made fails with ENOTDIR, and nothing is made where it leads). ENOTDIR at
// `at` when something that is not a folder is in the way. Below `beneath`
// (a folder above `dir`, lexically) no link is followed, made or not.
MadeDirs make_dirs_with_mode(const std::filesystem::path& dir, mode_t mode, bool exact,
                             const std::filesystem::path& beneath = {});
// For tests: `hook` is called with each folder make_dirs_with_mode made,
// right after making it and before opening it (an empty one: nothing is
// called).
void set_made_dir_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

// A process of root that sudo does not name a user for (`su -`, a root
// login; one run through sudo has dropped to its user by then) cannot tell
// whose files it makes: when the data home belongs to another user than
// root, or does not exist yet and the nearest folder above it that does
// belongs to another user, the line that refuses the command (naming the
// data home, that folder and its owner); nullopt otherwise.
std::optional<std::string> foreign_data_home_refusal(const EnvLookup& env, uid_t euid);

// "<name> (uid <n>)", or "uid <n>" for a uid the password database does
// not know.
std::string user_text(uid_t uid);

// A command run through sudo works as the user who ran it (see
// settle_elevation) and can use only a data home that user could make or
// write: for one they cannot (another user's or root's folder, or one a link
// leads there), the line that refuses the command, naming the data home and
// the folder in the way; nullopt otherwise.
std::optional<std::string> invoker_data_home_refusal(const EnvLookup& env);

// A data home this process (effective uid `euid`, not root) cannot enter
// and list, or that lies beyond a folder it cannot enter, would read as
// empty: the line that ends the command, naming it; nullopt when it can
// (or when there is none yet).
std::optional<std::string> unreadable_data_home_refusal(const EnvLookup& env, uid_t euid);

}  // namespace kyt::platform
