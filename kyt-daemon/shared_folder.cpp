/*
 * Decides whether an apply may change the folder of an executable and words the refusal when it
 * may not. Write access is checked first, and only then the data homes that share the folder but
 * cannot be read. Paths pass through one helper that makes them fit for a terminal line.
 */
#include "kyt-daemon/shared_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-daemon/install_homes.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

// The name found points into `buf`, so it is formatted before the buffer goes. A failed lookup or
// an unknown user gives just the number.
std::string user_text(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return fmt::format("{} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

std::string group_text(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return fmt::format("{} (gid {})", found->gr_name, gid);
  return fmt::format("gid {}", gid);
}

std::string shown(const fs::path& path) { return proto::terminal_safe_line(proto::utf8_lossy(path.native())); }

}  // namespace

std::optional<std::string> shared_folder_refusal(const fs::path& releases, const fs::path& exe) {
  // A bare name such as "kyt" has an empty parent, which stat would reject, so the current folder
  // stands in.
  const fs::path folder = exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
  const std::string me = user_text(::geteuid());
  struct stat st {};
  // AT_EACCESS tests with the effective ids, the same user that `me` names. A folder that cannot
  // be examined is not refused here and goes on to the check of the homes.
  if (::stat(folder.c_str(), &st) == 0 && ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) {
    std::string who = st.st_uid == 0 ? "root, from root's own login" : "its owner " + user_text(st.st_uid);
    if ((st.st_mode & S_IWGRP) != 0) who += " or a member of its group " + group_text(st.st_gid);
    return fmt::format("{} is not writable by {}, so this apply changes nothing there; it is updated by {}",
                       shown(folder), me, who);
  }
  const auto hidden = unreadable_homes(exe, releases);
  if (hidden.empty()) return std::nullopt;
  std::string homes;
  for (const auto& home : hidden) {
    if (!homes.empty()) homes += ", ";
    homes += shown(home.parent_path());
    // Its user: the owner of the nearest folder on its way this user may
    // look at (the data home itself is closed to them).
    for (fs::path at = home.parent_path(); !at.empty() && at != at.root_path(); at = at.parent_path()) {
      struct stat hs {};
      // Climbs past what this user cannot look at: when /home/bob is closed, /home/bob/data fails
      // and /home/bob itself names the owner.
      if (::stat(at.c_str(), &hs) != 0) continue;
      // Root or this user as owner adds no name, and the climb still ends here.
      if (hs.st_uid != 0 && hs.st_uid != ::geteuid()) homes += " of " + user_text(hs.st_uid);
      break;
    }
  }
  return fmt::format(
      "{} is shared with data homes whose update records {} cannot read ({}): what they keep as their way back and "
      "what their daemons run there is not known, so this apply installs nothing and no record changed. A folder "
      "the data homes of several users run is updated from root's own login (`kyt update fetch`, then `kyt update "
      "apply`), which reads them all and waits for their trials; or give each user an install folder of their own",
      shown(folder), me, homes);
}

}  // namespace kyt::daemon
