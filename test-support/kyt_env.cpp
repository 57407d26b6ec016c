/*
 * Isolates a test through its environment, folders and network. Constructing a KytEnv first tries
 * to move into a private network namespace, then creates the folders that overrides() names. Those
 * overrides either go to a child process through run() or are applied to this process by a
 * ScopedEnv, which restores the old values when destroyed.
 */
#include "test-support/kyt_env.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kyt::testing {

ScopedEnv::ScopedEnv(const EnvOverrides& changes) {
  for (const auto& [name, value] : changes) {
    // Copied before setenv, which may invalidate the pointer getenv returned; nullopt records "was
    // unset", distinct from set but empty.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void enter_private_network() {
  static std::once_flag once;
  std::call_once(once, [] {
    // unshare moves only the calling thread; threads and children it creates afterwards inherit
    // the namespace.
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // A new namespace starts with its loopback down. The flags are read first so that adding
    // IFF_UP keeps the others.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      (void)::ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    ::close(fd);
  });
}

KytEnv::KytEnv() : dir_("kyt-env-") {
  enter_private_network();
  for (const auto& p : {kyt_home(), runtime_dir(), user_home()}) ::mkdir(p.c_str(), 0700);
}

EnvOverrides KytEnv::overrides() const {
  return {
      {"KYT_HOME", kyt_home().string()},
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
      {"HOME", user_home().string()},
      {"KYT_NTP_SERVER", "off"},
      {"XDG_DATA_HOME", std::nullopt},
      {"SUDO_USER", std::nullopt},
      {"SUDO_UID", std::nullopt},
      {"SUDO_GID", std::nullopt},
  };
}

ProcessResult KytEnv::run(const std::vector<std::string>& args, const EnvOverrides& extra,
                          std::optional<std::string> stdin_text, std::chrono::milliseconds timeout) const {
  EnvOverrides env = overrides();
  // An entry in `extra` replaces the default of the same name, nullopt included.
  for (const auto& [k, v] : extra) env[k] = v;
  return run_kyt(args, env, std::move(stdin_text), timeout);
}

}  // namespace kyt::testing
