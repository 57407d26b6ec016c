#pragma once
// For black-box tests of `kyt api`: a data home whose daemon cannot start
// (every call then only warns, at once), or one with a running daemon; and
// a harness process (a shell script) whose children can be reaped by the
// test even after the harness is gone.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/spool.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::testing {

using Args = std::vector<std::string>;

// `err` without the dispatcher's DAEMON_START_WARN lines.
// The event line an agent reads for a message `body` from `from`.
inline std::string msg_event(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

inline std::string without_start_warn(const std::string& err) {
  std::string out;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t nl = err.find('\n', at);
    const std::size_t end = nl == std::string::npos ? err.size() : nl + 1;
    const std::string line = err.substr(at, end - at);
    if (!line.starts_with("DAEMON_START_WARN: ")) out += line;
    at = end;
  }
  return out;
}

// Polls `done` every 25 ms for up to 20 s.
template <class F>
bool poll_until(F&& done) {
  for (int i = 0; i < 800; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A reader of messages killed while its output is blocked: `count` bodies
// of 6000 bytes and more ("m<i>-xxx…"), far more than a pipe holds, are
// stored in the spool of `perch`; `kyt <args>` starts with its standard
// output on a pipe nobody reads and is killed once it sleeps writing to it.
// What it had written.
inline std::string body_of_padded(int i) { return "m" + std::to_string(i) + "-" + std::string(6000, 'x'); }
inline std::string kill_blocked_reader(const KytEnv& env, const std::filesystem::path& perch, int count,
                                       const Args& args) {
  {
    auto scope = env.enter();
    for (int i = 0; i < count; ++i) {
      if (!store::Spool::enqueue_default(perch, "bob", body_of_padded(i))) {
        ADD_FAILURE() << "message " << i << " not stored";
        return "";
      }
    }
  }
  TempDir dir;
  cli::test::BackgroundKyt reader(env, args, dir.path(), true);
  EXPECT_TRUE(reader.wait_blocked_on_output()) << reader.err();
  reader.kill();
  return reader.read_pipe(std::chrono::milliseconds(200));
}

// A world for api calls. Without a daemon its runtime folder is unusable, so
// the dispatcher's start attempt fails at once and only warns.
class ApiWorld {
 public:
  // `net`: the daemon's network host runs (tunnels need it), in a private
  // network namespace.
  explicit ApiWorld(bool daemon, bool net = false) : net_(net), daemon_(daemon) {
    if (!daemon_) {
      std::filesystem::create_directories(env.runtime_dir() / "kyt");
      ::chmod((env.runtime_dir() / "kyt").c_str(), 0777);
      return;
    }
    if (!net_) {
      auto r = env.run({"daemon", "start"}, daemon_env());
      if (!r.exited_with(0)) ADD_FAILURE() << r.describe();
      return;
    }
    // With its network, the daemon runs in a private network namespace
    // holding only its loopback, so nothing it sends leaves it.
    ProcessOptions options;
    options.env = apply_env(clean_env(), env.overrides());
    for (const auto& [k, v] : daemon_env())
      if (v) options.env.push_back(k + "=" + *v);
    auto r = run_process({"/usr/bin/unshare", "-n", "--", "/bin/sh", "-c",
                          "ip link set lo up && exec \"$0\" daemon start", kyt_binary().string()},
                         options);
    if (!r.exited_with(0)) ADD_FAILURE() << r.describe();
  }
  ~ApiWorld() {
    if (!daemon_) return;
    (void)env.run({"daemon", "stop", "--force"}, daemon_env());
    const std::string pid = read_file(env.kyt_home() / "daemon.pid");
    if (!pid.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid)));
  }
  ApiWorld(const ApiWorld&) = delete;
  ApiWorld& operator=(const ApiWorld&) = delete;

  // The daemon's settings: launched inside the test's job, its network on
  // loopback only unless `net` is asked for.
  EnvOverrides daemon_env() const {
    EnvOverrides e{{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"NO_COLOR", "1"}};
    if (!net_) {
      e["KYT_DISABLE_IPV4"] = "1";
      e["KYT_DISABLE_IPV6"] = "1";
    }
    return e;
  }

  // `kyt <args>`; without a daemon the start warning is taken out of `err`
  // (and must have been there).
  ProcessResult kyt(const Args& args, EnvOverrides extra = {}, std::optional<std::string> stdin_text = std::nullopt) {
    for (const auto& [k, v] : daemon_env()) extra.emplace(k, v);
    ProcessResult r = env.run(args, extra, std::move(stdin_text));
    if (!daemon_ && !args.empty() && args.front() == "api") {
      if (r.err.rfind("DAEMON_START_WARN: ", 0) != 0) ADD_FAILURE() << "no start warning: " << r.describe();
      r.err = without_start_warn(r.err);
    }
    return r;
  }
  // `kyt api <args>`.
  ProcessResult api(Args args, EnvOverrides extra = {}, std::optional<std::string> stdin_text = std::nullopt) {
    args.insert(args.begin(), "api");
    return kyt(args, std::move(extra), std::move(stdin_text));
  }

  std::filesystem::path home() const { return env.kyt_home(); }
  std::filesystem::path perch(const std::string& id) const { return env.kyt_home() / "ulkery" / id; }
  // Writes `text` to <scratch>/<rel> (parents made); its path.
  std::filesystem::path write(const std::string& rel, std::string_view text, bool executable = false) {
    const auto p = scratch.write(rel, text);
    if (executable) std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    return p;
  }
  // A minimal manifest of adapter `name` with `extra` sections appended.
  std::filesystem::path manifest(const std::string& name, std::string_view extra = "", std::string_view kind = "harness") {
    return write(name + "/manifest.toml", "[adapter]\nname = \"" + name + "\"\nkind = \"" + std::string(kind) +
                                              "\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.1\"\n" +
                                              std::string(extra));
  }
  // Registers the adapter folder holding `manifest`.
  void add_adapter(const std::filesystem::path& manifest_path) {
    auto r = kyt({"adapter", "add", manifest_path.parent_path().string()});
    if (!r.exited_with(0)) ADD_FAILURE() << r.describe();
  }
  // `api bind <id> --set-session-id <sid>`; the token it printed.
  std::string bind(const std::string& id, const std::string& sid, Args more = {}) {
    Args args{"bind", id, "--set-session-id", sid};
    args.insert(args.end(), more.begin(), more.end());
    auto r = api(args);
    const std::string head = "BOUND:" + id + " token=";
    const auto at = r.err.find(head);
    if (!r.exited_with(0) || at == std::string::npos) {
      ADD_FAILURE() << r.describe();
      return "";
    }
    return r.err.substr(at + head.size(), 64);
  }

  KytEnv env;
  TempDir scratch;

 private:
  bool net_;
  bool daemon_;
};

// A harness: `/bin/sh -c <script>` in the world's environment, its standard
// output and error in files. The test process becomes a subreaper, so the
// children the harness leaves behind can be waited for by their pid. The
// harness runs in a process group of its own: when it goes, every process
// still in that group (a listener it started) is ended and reaped, so none
// writes into the world's folders after they are removed.
class Harness {
 public:
  Harness(const KytEnv& env, const std::string& script, const EnvOverrides& extra = {})
      : out_(dir_ / "out.txt"), err_(dir_ / "err.txt") {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    EnvOverrides all = env.overrides();
    for (const auto& [k, v] : extra) all[k] = v;
    all["KYT"] = kyt_binary().string();
    std::vector<std::string> envs = apply_env(clean_env(), all);
    if (!private_kyt_env(envs)) return;
    std::vector<std::string> argv{"/bin/sh", "-c", script};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    if (::posix_spawn(&pid_, a[0], &fa, &attr, a.data(), e.data()) == 0) group_ = pid_;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Harness() {
    if (group_ > 0) ::killpg(group_, SIGKILL);
    kill();
    for (pid_t child : reaped_later_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    // What is left of the group was handed to this process when its parent
    // ended; each is reaped once it has ended (and handed on its own).
    if (group_ > 0)
      while (::waitpid(-group_, nullptr, 0) > 0 || errno == EINTR) {
      }
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  bool wait_err(const std::string& text) const {
    return poll_until([&] { return err().find(text) != std::string::npos; });
  }
  bool wait_out(const std::string& text) const {
    return poll_until([&] { return out().find(text) != std::string::npos; });
  }
  // Ends the harness itself (not its children).
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits (up to 20 s) for the orphaned child `child` to end; its exit code,
  // or -1.
  int wait_orphan(pid_t child) {
    reaped_later_.push_back(child);
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        std::erase(reaped_later_, child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  TempDir dir_;
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  pid_t group_ = -1;  // the harness's process group, while it may have members
  std::vector<pid_t> reaped_later_;
};

}  // namespace kyt::testing
