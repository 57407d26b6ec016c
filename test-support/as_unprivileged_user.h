#pragma once
// Running a check in a child process that dropped root for an unprivileged
// user (nobody), so it meets the kernel's own refusals: another user's
// /proc/<pid>/exe, a record in a folder of mode 0700, and the like. Only a
// test that runs as root can drop; others skip.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace kyt::testing {

// The uid and gid of `nobody`; nullopt when there is no such user.
inline std::optional<std::pair<uid_t, gid_t>> nobody_ids() {
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr || pw->pw_uid == 0) return std::nullopt;
  return std::pair{pw->pw_uid, pw->pw_gid};
}

// What `check` returns when run in a forked child that first took the ids
// of nobody for real, effective and saved uid and gid and gave up every
// supplementary group; nullopt when the child could not drop or did not end
// with its answer.
inline std::optional<std::string> as_unprivileged_user(const std::function<std::string()>& check) {
  const auto ids = nobody_ids();
  if (!ids) return std::nullopt;
  int answer[2];
  if (::pipe(answer) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(answer[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(ids->second, ids->second, ids->second) != 0 ||
        ::setresuid(ids->first, ids->first, ids->first) != 0 || ::geteuid() == 0)
      ::_exit(2);
    const std::string said = check();
    std::size_t at = 0;
    while (at < said.size()) {
      const ssize_t n = ::write(answer[1], said.data() + at, said.size() - at);
      if (n <= 0) ::_exit(3);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(answer[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return said;
}

}  // namespace kyt::testing
