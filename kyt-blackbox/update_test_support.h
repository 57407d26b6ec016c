#pragma once
// For black-box tests of `kyt update fetch` and `kyt update apply` against a
// local HTTPS release origin: a copy of the binary as the installed
// executable in a folder of its own, a signer whose key the test provisions
// in release-keys.json, and helpers to publish sets and to watch the daemon.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kyt-blackbox/release_origin_test_support.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/update_set.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt::cli::test {

using kyt::testing::KytTest;
using kyt::testing::ProcessResult;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kTriple = "x86_64-unknown-linux-gnu";
constexpr std::string_view kRepo = "Dornwick/kyt-releases";
constexpr std::string_view kDownload = "Dornwick/kyt-releases/releases/latest/download/";

struct SetSpec {
  std::uint64_t version = 7;
  std::string channel = "stable";
  std::string key_id = "test-key";
  std::string platform = std::string(kTriple);
  std::uint32_t brain_ipc_version = 1;
  std::string signed_digest;  // the artifact's own digest when empty
  std::string asset_name;     // "kyt-<platform>" when empty
};

inline std::string metadata_json(const SetSpec& s, std::string_view artifact) {
  const std::string digest = s.signed_digest.empty() ? proto::sha256_hex(artifact) : s.signed_digest;
  std::string asset = s.asset_name.empty() ? "kyt-" + s.platform : s.asset_name;
  for (std::size_t at = asset.find('\\'); at != std::string::npos; at = asset.find('\\', at + 2))
    asset.insert(at, 1, '\\');
  return fmt::format(
      R"({{"version":{},"channel":"{}","expires_at_ms":4102444800000,"key_id":"{}","artifacts":{{"{}":{{"artifact_sha256":"{}","asset_name":"{}","brain_ipc_version":{},"broker_resource_abi":1}}}},"product_version":"0.31.0"}})",
      s.version, s.channel, s.key_id, s.platform, digest, asset, s.brain_ipc_version);
}

inline std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// `text` with each run of white space made one space (a document wraps its
// lines where it likes).
inline std::string squeezed(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  return out;
}

// Plays a build that crashes a while after it is ready: each brain whose
// ready marker names the executable digest `build_sha256` is killed `after`
// the marker was first seen. Brains of other builds are left alone.
class BrainCrasher {
 public:
  BrainCrasher(fs::path ready_file, std::string build_sha256, std::chrono::milliseconds after)
      : ready_file_(std::move(ready_file)), build_(std::move(build_sha256)), after_(after),
        thread_([this](const std::stop_token& stop) { run(stop); }) {}
  int kills() const { return kills_.load(); }

 private:
  void run(const std::stop_token& stop) {
    pid_t seen = 0;
    pid_t killed = 0;
    auto seen_at = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      const auto ready = json::parse(read_bytes(ready_file_));
      const json::Value* pid = ready && ready->is_object() ? ready->find("pid") : nullptr;
      const json::Value* hash = ready && ready->is_object() ? ready->find("exe_hash") : nullptr;
      if (pid != nullptr && pid->kind() == json::Value::Kind::Unsigned && hash != nullptr && hash->is_string() &&
          hash->as_string() == build_) {
        const auto brain = static_cast<pid_t>(pid->as_u64());
        if (brain != seen) {
          seen = brain;
          seen_at = std::chrono::steady_clock::now();
        } else if (brain != killed && std::chrono::steady_clock::now() - seen_at >= after_) {
          ::kill(brain, SIGKILL);
          killed = brain;
          ++kills_;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  fs::path ready_file_;
  std::string build_;
  std::chrono::milliseconds after_;
  std::atomic<int> kills_{0};
  std::jthread thread_;  // last: it starts once the rest is set
};

// Whether process `pid` has ended (a zombie counts).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_bytes(fmt::format("/proc/{}/stat", pid));
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

class UpdateCommands : public KytTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(origin.up()) << "the test HTTPS origin did not start";
    // The executable the commands run and replace.
    std::filesystem::create_directories(bin_dir());
    std::filesystem::copy_file(testing::kyt_binary(), exe());
  }
  // The test's daemon goes down before the fixture's disks do.
  void TearDown() override { daemon_stop_.reset(); }
  std::filesystem::path bin_dir() const { return kyt.root() / "bin"; }
  std::filesystem::path exe() const { return bin_dir() / "kyt"; }
  std::filesystem::path releases() const { return kyt.kyt_home() / "releases"; }
  // The changelog link: the page of releases on the configured origin.
  std::string changelog() const { return "Changelog: " + origin.origin() + "/Dornwick/kyt-releases/releases\n"; }

  void trust_signer() const {
    write_bytes(kyt.kyt_home() / "identity" / "release-keys.json", signer.keys_file("test-key"));
  }

  // Publishes a set signed over `metadata` (the text served may differ).
  void publish(const std::string& metadata, std::string_view artifact, std::string_view platform = kTriple,
               std::optional<std::string> served_metadata = std::nullopt) const {
    proto::SignedUpdateSet set{served_metadata.value_or(metadata), signer.sign_hex(metadata)};
    origin.put(std::string(kDownload) + "update-set.json", json::to_string(set));
    origin.put(std::string(kDownload) + "kyt-" + std::string(platform), artifact);
  }

  // This build with other bytes: a release that runs like this one.
  std::string this_build_renewed() const { return read_bytes(exe()) + std::string(8, '\0'); }

  // Trusts the signer, publishes `build`, fetches it and starts the daemon,
  // which is stopped when the test ends by whichever build can run then.
  void publish_and_start_daemon(std::string_view build) {
    trust_signer();
    publish(metadata_json({}, build), build);
    const auto fetched = run({"update", "fetch"});
    ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
    daemon_stop_.emplace([this] { (void)run({"daemon", "stop", "--force"}, runnable()); }, kyt.kyt_home());
    const auto started = run({"daemon", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
  }

  // Applies the failing release with the daemon up and kills the daemon -9
  // once its trial brain has exited: the record stays pending and the
  // installed `kyt` cannot run.
  void kill_the_daemon_during_a_failing_trial() {
    ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(failing));
    ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
    ASSERT_TRUE(kyt::testing::eventually([&] { return log().find("BRAIN_TRIAL_EXIT") != std::string::npos; },
                                         std::chrono::seconds(60)))
        << log();
    const pid_t broker = broker_pid();
    ASSERT_GT(broker, 0);
    ASSERT_NO_FATAL_FAILURE(kill_daemon(broker));
  }

  // The environment every command of the test runs in.
  std::vector<std::string> command_env() const {
    kyt::testing::EnvOverrides env = kyt.overrides();
    for (auto& [k, v] : origin.env()) env[k] = v;
    env["KYT_FORCE_LAUNCH_RUNG"] = "injob";
    return kyt::testing::apply_env(kyt::testing::clean_env(), env);
  }

  ProcessResult run(const std::vector<std::string>& args, std::filesystem::path program = {},
                    std::chrono::seconds timeout = 60s) const {
    std::vector<std::string> argv{program.empty() ? exe().string() : program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    kyt::testing::ProcessOptions options;
    options.env = command_env();
    options.timeout = timeout;
    return kyt::testing::run_process(argv, options);
  }

  // Starts the installed kyt with `args` in the background, its output
  // discarded (standard error written to `err` and standard output to `out`
  // when given); the process id.
  pid_t spawn(const std::vector<std::string>& args, const fs::path& err = {}, const fs::path& out = {}) const {
    std::vector<std::string> words{exe().string()};
    words.insert(words.end(), args.begin(), args.end());
    const std::vector<std::string> env = command_env();
    if (!kyt::testing::private_kyt_env(env)) return -1;
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     out.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(),
                                     err.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // The files of the install folder whose name starts with `prefix`.
  std::vector<std::string> install_files(std::string_view prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bin_dir())) {
      if (entry.path().filename().native().starts_with(prefix)) names.push_back(entry.path().filename());
    }
    return names;
  }

  // Runs a command as a document words it, its placeholders replaced: `kyt`
  // is the installed executable, `mv` the system's.
  ProcessResult run_as_written(std::string command,
                               const std::vector<std::pair<std::string, std::string>>& placeholders) const {
    for (const auto& [name, value] : placeholders) {
      for (auto at = command.find(name); at != std::string::npos; at = command.find(name, at + value.size()))
        command.replace(at, name.size(), value);
    }
    std::vector<std::string> words;
    for (std::size_t at = 0; at < command.size();) {
      const std::size_t end = std::min(command.find(' ', at), command.size());
      if (end > at) words.push_back(command.substr(at, end - at));
      at = end + 1;
    }
    if (words.empty()) return {};
    const std::string program =
        words.front() == "kyt"  ? exe().string()
        : words.front() == "mv" ? "/bin/mv"
        : words.front() == "ln" ? "/bin/ln"
                                : words.front();
    return run({words.begin() + 1, words.end()}, program);
  }

  // The kept previous build while a trial is undecided, else the installed one.
  fs::path runnable() const { return fs::exists(bin_dir() / "kyt.old-7") ? bin_dir() / "kyt.old-7" : exe(); }
  std::string log() const { return read_bytes(kyt.kyt_home() / "logs" / "daemon.stderr.log"); }
  std::string applied_state() const { return read_bytes(releases() / "applied-state.json"); }
  bool rolled_back() const { return applied_state().find(R"("phase":"rolled-back")") != std::string::npos; }
  // The executable a process runs, as the kernel names it.
  static fs::path image_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  }
  // Kills a daemon outright: its broker and the broker's children.
  static void kill_daemon(pid_t broker) {
    const std::string children = read_bytes(fmt::format("/proc/{}/task/{}/children", broker, broker));
    ASSERT_EQ(::kill(broker, SIGKILL), 0);
    for (std::size_t at = 0; at < children.size();) {
      const pid_t child = static_cast<pid_t>(std::atol(children.c_str() + at));
      if (child > 0) ::kill(child, SIGKILL);
      at = children.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    ASSERT_TRUE(kyt::testing::eventually([&] { return image_of(broker).empty(); }, 10s));
  }
  pid_t broker_pid() const { return static_cast<pid_t>(std::atol(read_bytes(kyt.kyt_home() / "daemon.pid").c_str())); }
  pid_t brain_pid() const {
    auto ready = json::parse(read_bytes(kyt.kyt_home() / "brain.ready"));
    const json::Value* pid = ready && ready->is_object() ? ready->find("pid") : nullptr;
    return pid != nullptr && pid->kind() == json::Value::Kind::Unsigned ? static_cast<pid_t>(pid->as_u64()) : 0;
  }

  TestReleaseOrigin origin;
  TestSigner signer;
  const std::string artifact = "#!/bin/sh\necho new kyt\n";
  // A correctly signed release that cannot run at all.
  const std::string failing = "#!/bin/sh\nexit 1\n";

 private:
  std::optional<StopDaemonAtExit> daemon_stop_;  // last: the daemon goes before the origin
};

// The same, with the install folder or the data home on a small disk of
// its own (a tmpfs of 120 MB unless a test asks for more, unmounted when the
// test ends).
class UpdateOnSmallDisks : public UpdateCommands {
 protected:
  void TearDown() override {
    daemon_stop_here_.reset();
    UpdateCommands::TearDown();
    for (const fs::path& at : mounts_) ::umount2(at.c_str(), MNT_DETACH);
  }
  // A daemon a test starts itself, stopped before the disks go.
  std::optional<StopDaemonAtExit> daemon_stop_here_;
  // Mounts the small disk at `at` (what was there is hidden), of
  // `megabytes`.
  void mount_small_disk(const fs::path& at, int megabytes = 120) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::create_directories(at);
    const std::string options = fmt::format("size={}m,mode=0700", megabytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
      GTEST_SKIP() << "no tmpfs could be mounted here";
    mounts_.push_back(at);
  }
  // Fills the disk holding `folder` until not one byte more fits.
  static void fill_disk(const fs::path& folder) {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'f');
    for (std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}}) {
      while (::write(fd, block.data(), size) > 0) {
      }
    }
    ::close(fd);
    struct statvfs st {};
    ASSERT_EQ(::statvfs(folder.c_str(), &st), 0);
    ASSERT_EQ(st.f_bavail, 0u);
  }

 private:
  std::vector<fs::path> mounts_;
};

}  // namespace kyt::cli::test
