#pragma once
// Throwaway users and groups (made as root) for the tests that run kyt as
// another user: through sudo (and the sudo program to run it with), or as
// users whose data homes share one install folder.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "test-support/eventually.h"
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

  // Adds the user to the supplementary group `group`.
  bool join(const std::string& group) const {
    return made_ && run_process({"/usr/sbin/usermod", "-a", "-G", group, name_}, {clean_env()}).exited_with(0);
  }

  // Ends every process the user still runs, by its id, until none is left
  // (or 10 s have passed); whether none is left.
  bool end_processes() const {
    if (!made()) return true;
    const auto kill_left = [&] {
      bool any = false;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid_) continue;
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat_text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
        const auto close = stat_text.rfind(')');
        if (close != std::string::npos && close + 2 < stat_text.size() && stat_text[close + 2] == 'Z') continue;
        ::kill(static_cast<pid_t>(std::atol(name.c_str())), SIGKILL);
        any = true;
      }
      return !any;
    };
    return eventually(kill_left, std::chrono::seconds(10));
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

// A group made for one test ("kytg<pid><suffix>") and removed after it.
class ThrowawayGroup {
 public:
  explicit ThrowawayGroup(const std::string& suffix = "") : name_("kytg" + std::to_string(::getpid()) + suffix) {
    made_ = run_process({"/usr/sbin/groupadd", name_}, {clean_env()}).exited_with(0);
    if (const group* gr = made_ ? ::getgrnam(name_.c_str()) : nullptr) gid_ = gr->gr_gid;
  }
  ~ThrowawayGroup() {
    if (made_) (void)run_process({"/usr/sbin/groupdel", name_}, {clean_env()});
  }
  ThrowawayGroup(const ThrowawayGroup&) = delete;
  ThrowawayGroup& operator=(const ThrowawayGroup&) = delete;

  bool made() const { return made_ && gid_ != 0; }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  gid_t gid_ = 0;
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
