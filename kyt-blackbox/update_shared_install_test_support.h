#pragma once
// Data homes whose daemons run one install folder's `kyt`, on the real
// binary against the test release origin: home c (the fixture's own) and
// home d (`other`), and helpers to run, spawn and watch either.
#include "kyt-blackbox/update_test_support.h"
#include "kyt-platform/same_file.h"

namespace kyt::cli::test {

class SharedInstall : public UpdateCommands {
 protected:
  // The other data home, with the same release keys and origin.
  kyt::testing::KytEnv other;

  ProcessResult run_other(const std::vector<std::string>& args) const { return run_in(other, args); }
  ProcessResult run_in(const kyt::testing::KytEnv& home, const std::vector<std::string>& args) const {
    kyt::testing::EnvOverrides env = home.overrides();
    for (auto& [k, v] : origin.env()) env[k] = v;
    env["KYT_FORCE_LAUNCH_RUNG"] = "injob";
    kyt::testing::ProcessOptions options;
    options.env = kyt::testing::apply_env(kyt::testing::clean_env(), env);
    options.timeout = 120s;
    std::vector<std::string> argv{exe().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kyt::testing::run_process(argv, options);
  }
  // Starts the installed kyt with `args` in `home` in the background, with
  // `extra` added to its environment, standard error written to `err` and
  // standard output to `err` with ".out" added; the process id (-1 when it
  // did not start).
  pid_t spawn_in(const kyt::testing::KytEnv& home, const std::vector<std::string>& args, const fs::path& err,
                 const kyt::testing::EnvOverrides& extra = {}) const {
    const fs::path out = err.string() + ".out";
    kyt::testing::EnvOverrides env = home.overrides();
    for (auto& [k, v] : origin.env()) env[k] = v;
    env["KYT_FORCE_LAUNCH_RUNG"] = "injob";
    for (const auto& [k, v] : extra) env[k] = v;
    const std::vector<std::string> vars = kyt::testing::apply_env(kyt::testing::clean_env(), env);
    std::vector<std::string> words{exe().string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : vars) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Kills and reaps the child it holds when it goes, unless that child was
  // reaped already (`pid` set to 0 or less).
  struct ReapOnExit {
    pid_t pid;
    ~ReapOnExit() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  // Waits until the child `pid` stops itself (a KYT_PAUSE_AT step): true
  // then; false when it ended instead (its wait status in `ended`) or did
  // not stop within two minutes (then it is ended and reaped).
  static bool stopped_at_step(pid_t pid, int* ended) {
    bool stopped = false;
    const bool settled = kyt::testing::eventually(
        [&] {
          int status = 0;
          const pid_t got = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
          if (got != pid) return false;
          stopped = WIFSTOPPED(status);
          if (!stopped) *ended = status;
          return true;
        },
        120s);
    if (!settled) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return settled && stopped;
  }
  // Ends the stopped child `pid` outright and reaps it.
  static void kill_outright(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // The build process `pid` runs, by its bytes ("" when it cannot be read).
  static std::string build_of(pid_t pid) {
    std::error_code ec;
    if (!fs::exists(fmt::format("/proc/{}/exe", pid), ec)) return "";
    return digest_of(fmt::format("/proc/{}/exe", pid));
  }
  static pid_t brain_of(const kyt::testing::KytEnv& home) {
    auto ready = json::parse(read_bytes(home.kyt_home() / "brain.ready"));
    const json::Value* pid = ready && ready->is_object() ? ready->find("pid") : nullptr;
    return pid != nullptr && pid->kind() == json::Value::Kind::Unsigned ? static_cast<pid_t>(pid->as_u64()) : 0;
  }
  static std::string digest_of(const fs::path& file) { return proto::sha256_hex(read_bytes(file)); }
  static pid_t broker_of(const kyt::testing::KytEnv& home) {
    return static_cast<pid_t>(std::atol(read_bytes(home.kyt_home() / "daemon.pid").c_str()));
  }
  // Whether the file process `pid` runs is one of the install folder's.
  bool runs_a_build_in_the_folder(pid_t pid) const {
    struct stat image {};
    if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &image) != 0) return false;
    for (const auto& entry : fs::directory_iterator(bin_dir())) {
      if (platform::same_file(image, entry.path())) return true;
    }
    return false;
  }
  std::string other_log() const { return read_bytes(other.kyt_home() / "logs" / "daemon.stderr.log"); }
  // Home c trusts the test signer (and home d too when `d_trusts`), and both
  // homes' daemons start; each is stopped when the test ends.
  void start_both_daemons(bool d_trusts) {
    trust_signer();
    if (d_trusts) write_bytes(other.kyt_home() / "identity" / "release-keys.json", signer.keys_file("test-key"));
    stop_c_.emplace([this] { (void)run({"daemon", "stop", "--force"}); }, kyt.kyt_home());
    stop_d_.emplace([this] { (void)run_other({"daemon", "stop", "--force"}); }, other.kyt_home());
    ASSERT_EQ(run({"daemon", "start"}).exit_code, 0);
    ASSERT_EQ(run_other({"daemon", "start"}).exit_code, 0);
  }
  void TearDown() override {
    stop_d_.reset();
    stop_c_.reset();
    UpdateCommands::TearDown();
  }

  std::optional<StopDaemonAtExit> stop_c_, stop_d_;  // last: the daemons go before the rest
};

}  // namespace kyt::cli::test
