#pragma once
// A second user for the tests that run kyt through sudo (made as root), and
// the sudo program to run it with.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test-support/run_process.h"

namespace kyt::testing {

namespace fs = std::filesystem;

// A user made for one test (with `home` as its home folder, made for it,
// when given; `suffix` tells a second one of the test apart) and removed
// after it, with whatever it left in /tmp/kyt-<uid>.
class ThrowawayUser {
 public:
  explicit ThrowawayUser(const std::optional<fs::path>& home = std::nullopt, const std::string& suffix = "")
      : name_("kytt" + std::to_string(::getpid()) + suffix) {
    std::vector<std::string> add{"/usr/sbin/useradd", "-N", "-s", "/bin/sh"};
    if (home) {
      add.insert(add.end(), {"-m", "-d", home->string()});
    } else {
      add.push_back("-M");
    }
    add.push_back(name_);
    made_ = run_process(add, {clean_env()}).exited_with(0);
    if (const passwd* pw = made_ ? ::getpwnam(name_.c_str()) : nullptr) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ThrowawayUser() {
    if (!made_) return;
    (void)run_process({"/usr/sbin/userdel", name_}, {clean_env()});
    std::error_code ec;
    fs::remove_all(fs::path("/tmp") / ("kyt-" + std::to_string(uid_)), ec);
    if (sudoers_) fs::remove(*sudoers_, ec);
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool made() const { return made_ && uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Lets the user run anything as root through sudo without a password.
  bool allow_sudo() {
    sudoers_ = fs::path("/etc/sudoers.d") / name_;
    std::ofstream(*sudoers_) << name_ << " ALL=(root) NOPASSWD: ALL\n";
    return ::chmod(sudoers_->c_str(), 0440) == 0;
  }

  // Lets the user run only `program` as root through sudo, without a
  // password, keeping the variables they name (as a rule that lets users
  // join a subnet without giving them root would). With `in_place`, sudo
  // runs it in its own process (no terminal, no session to close), so its
  // parent is the user's.
  bool allow_sudo_for(const fs::path& program, bool in_place = false) {
    sudoers_ = fs::path("/etc/sudoers.d") / name_;
    std::ofstream rule(*sudoers_);
    if (in_place) rule << "Defaults:" << name_ << " !use_pty, !pam_session, !pam_setcred\n";
    rule << name_ << " ALL=(root) NOPASSWD:SETENV: " << program.string() << "\n";
    rule.close();
    return ::chmod(sudoers_->c_str(), 0440) == 0;
  }

  // `argv` run as this user with `env` (and `in` on its standard input).
  ProcessResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::optional<std::string> in = std::nullopt) const {
    std::vector<std::string> full{"/usr/sbin/runuser", "-u", name_, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    ProcessOptions options;
    options.env = env;
    options.stdin_text = std::move(in);
    return run_process(full, options);
  }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::optional<fs::path> sudoers_;
};

// The owner of `p` itself (a link is not followed); -1 when it is missing.
inline uid_t owner_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

inline std::string sudo_program() {
  for (const char* path : {"/usr/bin/sudo", "/bin/sudo"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

}  // namespace kyt::testing
