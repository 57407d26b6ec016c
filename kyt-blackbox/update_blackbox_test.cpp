// `kyt update fetch` and `kyt update apply` against a local HTTPS release
// origin, with a copy of the binary as the running executable and a signer
// whose key the test provisions in release-keys.json.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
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
namespace {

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

std::string metadata_json(const SetSpec& s, std::string_view artifact) {
  const std::string digest = s.signed_digest.empty() ? proto::sha256_hex(artifact) : s.signed_digest;
  std::string asset = s.asset_name.empty() ? "kyt-" + s.platform : s.asset_name;
  for (std::size_t at = asset.find('\\'); at != std::string::npos; at = asset.find('\\', at + 2))
    asset.insert(at, 1, '\\');
  return fmt::format(
      R"({{"version":{},"channel":"{}","expires_at_ms":4102444800000,"key_id":"{}","artifacts":{{"{}":{{"artifact_sha256":"{}","asset_name":"{}","brain_ipc_version":{},"broker_resource_abi":1}}}},"product_version":"0.31.0"}})",
      s.version, s.channel, s.key_id, s.platform, digest, asset, s.brain_ipc_version);
}

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// `text` with each run of white space made one space (a document wraps its
// lines where it likes).
std::string squeezed(std::string_view text) {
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

// Watches a folder from a thread: `act` sees the name of each entry created
// or moved into it, as it happens, until it returns true.
class FolderWatch {
 public:
  FolderWatch(const fs::path& folder, std::function<bool(const std::string& name)> act)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), act_(std::move(act)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }
  ~FolderWatch() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool done() const { return done_.load(); }

 private:
  void run(const std::stop_token& stop) {
    alignas(inotify_event) char buf[4096];
    while (!stop.stop_requested() && !done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n && !done_;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->len > 0 && act_(event->name)) done_ = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_;
  std::function<bool(const std::string&)> act_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// Whether process `pid` has ended (a zombie counts).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_bytes(fmt::format("/proc/{}/stat", pid));
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// The exit code of process `pid` (started by this process), waiting for
// it; -1 when a signal ended it.
int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  // discarded; the process id.
  pid_t spawn(const std::vector<std::string>& args) const {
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
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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
        words.front() == "kyt" ? exe().string() : words.front() == "mv" ? "/bin/mv" : words.front();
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
// its own (a 120 MB tmpfs, unmounted when the test ends).
class UpdateOnSmallDisks : public UpdateCommands {
 protected:
  void TearDown() override {
    UpdateCommands::TearDown();
    for (const fs::path& at : mounts_) ::umount2(at.c_str(), MNT_DETACH);
  }
  // Mounts the small disk at `at` (what was there is hidden).
  void mount_small_disk(const fs::path& at) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=120m,mode=0700") != 0)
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

TEST_F(UpdateCommands, FetchWithoutTrustAsksNothing) {
  publish(metadata_json({}, artifact), artifact);
  auto r = run({"update", "fetch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "UPDATE_FETCH_FAIL: no trusted release keys\n");
  EXPECT_EQ(origin.requests(), "");
  EXPECT_FALSE(std::filesystem::exists(releases()));
}

TEST_F(UpdateCommands, FetchStagesASignedSetOnce) {
  trust_signer();
  publish(metadata_json({}, artifact), artifact);
  auto first = run({"update", "fetch"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, fmt::format("UPDATE_STAGED:7 (set, 1 platforms, from {}) — run `kyt update apply` to apply\n",
                                   kRepo));
  EXPECT_EQ(first.err, fmt::format("Fetching update set from {}…\n  fetching kyt-{} ({})…\n", kRepo, kTriple, kTriple));
  EXPECT_EQ(read_bytes(releases() / "artifacts" / (std::string(kTriple) + ".bin")), artifact);

  auto again = run({"update", "fetch"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "Update (counter 7) is already downloaded. Run `kyt update apply` to install it.\n");

  // An older set of the same channel is a rollback.
  publish(metadata_json({.version = 5}, artifact), artifact);
  auto older = run({"update", "fetch"});
  EXPECT_EQ(older.exit_code, 1);
  EXPECT_EQ(older.err, fmt::format("Fetching update set from {}…\nUPDATE_FETCH_REJECTED: rollback rejected: candidate "
                                   "5 not greater than current 7\n",
                                   kRepo));

  // Another channel only when asked for, and then above the staged counter.
  publish(metadata_json({.version = 8, .channel = "beta"}, artifact), artifact);
  auto pinned = run({"update", "fetch"});
  EXPECT_EQ(pinned.exit_code, 1);
  EXPECT_TRUE(pinned.err.ends_with("UPDATE_FETCH_REJECTED: channel \"beta\" does not match pinned \"stable\"\n"))
      << pinned.err;
  auto beta = run({"update", "fetch", "--channel", "beta"});
  EXPECT_EQ(beta.exit_code, 0) << beta.err;
  EXPECT_TRUE(beta.out.starts_with("UPDATE_STAGED:8 (set, 1 platforms")) << beta.out;
}

TEST_F(UpdateCommands, FetchSweepsWhatAKilledFetchLeft) {
  trust_signer();
  publish(metadata_json({}, artifact), artifact);
  // A private releases folder holding the scratch file of a fetch that was
  // killed midway, and one of a fetch that is still running (this process).
  std::filesystem::create_directories(releases());
  std::filesystem::permissions(releases(), std::filesystem::perms::owner_all);
  const auto scratch = [&](std::uint32_t pid) {
    return releases() / fmt::format(".fetch-kyt-{}-{}.part", kTriple, pid);
  };
  const auto killed = scratch(kyt::testing::dead_pid());
  const auto running = scratch(static_cast<std::uint32_t>(::getpid()));
  write_bytes(killed, "half an artifact");
  write_bytes(running, "still arriving");

  auto r = run({"update", "fetch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_EQ(read_bytes(running), "still arriving");
  EXPECT_EQ(read_bytes(releases() / "artifacts" / (std::string(kTriple) + ".bin")), artifact);
}

TEST_F(UpdateCommands, FetchRejectsAndLeavesStagingUntouched) {
  trust_signer();
  const std::string good = metadata_json({}, artifact);
  struct Case {
    std::string name;
    std::function<void()> publish_it;
    std::string last_line;
  };
  const std::string wrong_digest(64, 'a');
  std::vector<Case> cases{
      {"digest", [&] { publish(metadata_json({.signed_digest = wrong_digest}, artifact), artifact); },
       fmt::format("UPDATE_FETCH_REJECTED: artifact digest mismatch: signed {}, actual {}\n", wrong_digest,
                   proto::sha256_hex(artifact))},
      {"re-spaced", [&] { publish(good, artifact, kTriple, " " + good); },
       "UPDATE_FETCH_REJECTED: signature did not verify\n"},
      {"unknown key", [&] { publish(metadata_json({.key_id = "other"}, artifact), artifact); },
       "UPDATE_FETCH_REJECTED: unknown signing key id \"other\"\n"},
      {"other platform",
       [&] { publish(metadata_json({.platform = "x86_64-pc-windows-msvc"}, artifact), artifact, "x86_64-pc-windows-msvc"); },
       "UPDATE_FETCH_REJECTED:NoArtifactForPlatform(\"x86_64-unknown-linux-gnu\")\n"},
  };
  // An asset name is a file of the release's downloads: one that would lead
  // the download elsewhere is refused before it is asked for, even when the
  // file there carries the signed digest.
  origin.put("Dornwick/evil-kyt", artifact);
  origin.put(std::string(kDownload) + "sub/kyt", artifact);
  for (const std::string name : {"../../../../evil-kyt", "sub/kyt", "..\\evil-kyt", "kyt.."}) {
    cases.push_back({"asset " + name, [&, name] { publish(metadata_json({.asset_name = name}, artifact), artifact); },
                     fmt::format("UPDATE_FETCH_FAIL: set artifact for {} has an asset_name that is not a plain file "
                                 "name: {}\n",
                                 kTriple, name)});
  }
  for (const Case& c : cases) {
    c.publish_it();
    auto r = run({"update", "fetch"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(r.err.ends_with(c.last_line)) << c.name << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(releases() / "release.json")) << c.name;
    // What was downloaded for a rejected set is gone too.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(releases(), ec))
      EXPECT_FALSE(e.is_regular_file()) << c.name << ": " << e.path();
  }
  EXPECT_EQ(origin.requests().find("evil"), std::string::npos) << origin.requests();
  EXPECT_EQ(origin.requests().find("sub/kyt"), std::string::npos) << origin.requests();
}

TEST_F(UpdateCommands, ApplyWithoutDaemonInstallsOnDisk) {
  EXPECT_EQ(run({"update", "apply"}).out, "NO_UPDATE\n");
  trust_signer();
  publish(metadata_json({}, artifact), artifact);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const std::string old_bytes = read_bytes(exe());

  auto r = run({"update", "apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Installed kyt-core v0.31.0 on disk. The daemon is offline, so nothing is running the new version yet — "
            "run `kyt update apply --finish` to bring it up on the new version now (any hosted sessions come back "
            "automatically), or `kyt daemon start`.\n" +
                changelog());
  EXPECT_EQ(read_bytes(exe()), artifact);
  struct stat st {};
  ASSERT_EQ(::stat(exe().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(read_bytes(bin_dir() / "kyt.old-7"), old_bytes);
  EXPECT_NE(read_bytes(releases() / "applied-state.json").find(R"("phase":"applied-pending","version":7)"),
            std::string::npos);

  // The old binary, asked again, finds the pending version installed and
  // waiting for a daemon to try it.
  auto again = run({"update", "apply"}, bin_dir() / "kyt.old-7");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "kyt-core v0.31.0 is installed and waits for its trial, which runs when the daemon starts (`kyt daemon "
            "start`). `kyt update apply --finish` restarts the daemon onto it and waits for the verdict; `kyt daemon "
            "status` shows it.\n");
  const auto status = run({"daemon", "status"}, bin_dir() / "kyt.old-7");
  EXPECT_NE(status.out.find("\nupdate: v0.31.0 (release 7) is installed and waits for its trial"), std::string::npos)
      << status.out;
}

TEST_F(UpdateCommands, ApplyRefusesWhatItMustNotInstall) {
  trust_signer();
  struct Case {
    std::string name;
    std::uint32_t brain_ipc_version;
    std::string applied_state;  // written after the fetch when not empty
    std::string err;
  };
  const std::vector<Case> cases{
      {"older brain", 0, "", "UPDATE_APPLY_REFUSED:BrokerCompatible (full-swap orchestration is not M5 scope)\n"},
      {"quarantined", 1, R"({"phase":"rolled-back","quarantine_version":7,"running_version":6,"rollback_binary":"x"})",
       "UPDATE_APPLY_QUARANTINED:v7 failed readiness on this node and was auto-rolled-back — refusing to re-apply "
       "it. Stage a newer version; the daemon is healthy on the previous one.\n"},
  };
  const std::string old_bytes = read_bytes(exe());
  for (const Case& c : cases) {
    std::filesystem::remove_all(releases());
    publish(metadata_json({.brain_ipc_version = c.brain_ipc_version}, artifact), artifact);
    ASSERT_EQ(run({"update", "fetch"}).exit_code, 0) << c.name;
    if (!c.applied_state.empty()) write_bytes(releases() / "applied-state.json", c.applied_state);
    auto r = run({"update", "apply"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(read_bytes(exe()), old_bytes) << c.name;
  }
  // A set signed by a key the trust no longer has.
  std::filesystem::remove(releases() / "applied-state.json");
  write_bytes(kyt.kyt_home() / "identity" / "release-keys.json", TestSigner().keys_file("new-key"));
  auto r = run({"update", "apply"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "UPDATE_APPLY_REJECTED:UnknownKey(\"test-key\")\n");
}

// The broker keeps running while the brain restarts on the new executable
// and is promoted; --finish then restarts the whole daemon onto it.
TEST_F(UpdateCommands, ApplyWithDaemonRestartsTheBrainAndPromotesIt) {
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(read_bytes(exe())));  // the "new" release: this very build

  auto r = run({"update", "apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Updated kyt-core to v0.31.0.\n" + changelog() +
                       "The daemon is restarting its brain on the new version and tries it: it keeps the new version "
                       "once it is ready, or rolls it back to the previous one by itself. `kyt daemon status` shows "
                       "the trial and its outcome. The daemon's broker runs the previous version until the daemon "
                       "restarts (`kyt update apply --finish` restarts it and waits for the verdict).\n");
  EXPECT_TRUE(kyt::testing::eventually([&] { return read_bytes(releases() / "applied.json") == R"({"version":7})"; },
                                       std::chrono::seconds(60)))
      << read_bytes(releases() / "applied-state.json");

  auto finish = run({"update", "apply", "--finish"});
  ASSERT_EQ(finish.exit_code, 0) << finish.err;
  EXPECT_EQ(finish.out,
            "kyt-core v0.31.0 was already installed; restarted the daemon onto it — the new version is fully live.\n" +
                changelog());
}

// A correctly signed release whose executable exits at once: the trial
// brain fails three times, the rollback puts the previous executable back
// at its own path, and every command runs on it again. The quarantined
// release is not offered for installing again.
TEST_F(UpdateCommands, AFailedUpdateRollsBackToTheExecutableThatRanBefore) {
  const std::string old_bytes = read_bytes(exe());
  const auto version = run({"--version"});
  ASSERT_EQ(version.exit_code, 0) << version.err;
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(failing));

  auto r = run({"update", "apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Updated kyt-core to v0.31.0.\n")) << r.out;
  // Three trial exits 4 s and 8 s apart, then the rollback.
  ASSERT_TRUE(kyt::testing::eventually(
      [&] { return read_bytes(releases() / "applied-state.json").find("rolled-back") != std::string::npos; },
      std::chrono::seconds(120)))
      << read_bytes(releases() / "applied-state.json") << log();
  // Nothing was promoted on this node before: the rollback names no version
  // it never had.
  EXPECT_NE(log().find("BRAIN_ROLLBACK: update v7 failed readiness \u2014 rolling back to the build installed before "
                       "it ("),
            std::string::npos)
      << log();
  EXPECT_NE(applied_state().find(R"("quarantine_version":7,"running_version":0,)"), std::string::npos)
      << applied_state();

  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  struct stat st {};
  ASSERT_EQ(::stat(exe().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(fs::exists(bin_dir() / "kyt.old-7")) << "the kept copy went back to its place";
  const auto after = run({"--version"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, version.out);
  const auto status = run({"daemon", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out;

  auto fetch = run({"update", "fetch"});
  EXPECT_EQ(fetch.exit_code, 0) << fetch.err;
  EXPECT_EQ(fetch.out,
            "Update (counter 7) is already downloaded, but it failed to come up on this node and was rolled back: it "
            "stays quarantined and is not installed again. Wait for a newer release.\n");
  auto apply = run({"update", "apply"});
  EXPECT_EQ(apply.exit_code, 1);
  EXPECT_TRUE(apply.err.starts_with("UPDATE_APPLY_QUARANTINED:v7 ")) << apply.err;
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
}

// A signed release whose artifact cannot be executed at all (bytes for
// another platform): every start of the candidate brain fails, the third
// failure rolls it back, and `kyt` runs the previous build again.
TEST_F(UpdateCommands, AReleaseThatCannotExecuteIsRolledBack) {
  std::string unrunnable(4096, '\0');
  std::mt19937 random(82);
  for (char& c : unrunnable) c = static_cast<char>(random());
  unrunnable[0] = 'x';  // no "#!" and no executable header
  const std::string old_bytes = read_bytes(exe());
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(unrunnable));

  auto r = run({"update", "apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
  EXPECT_NE(log().find("BRAIN_TRIAL_EXIT: candidate could not be started (3/3)"), std::string::npos) << log();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  const auto status = run({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out << status.err;
  auto apply = run({"update", "apply"});
  EXPECT_EQ(apply.exit_code, 1);
  EXPECT_TRUE(apply.err.starts_with("UPDATE_APPLY_QUARANTINED:v7 ")) << apply.err;
}

// A rollback that put the previous build back but could not write its
// record (a full data home) leaves the record pending: what `update` says
// follows the installed build, and the daemon starts no trial for a build
// that is not installed but records the rollback.
TEST_F(UpdateCommands, APendingRecordForABuildNoLongerInstalledIsARollback) {
  trust_signer();
  publish(metadata_json({}, failing), failing);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const std::string old_bytes = read_bytes(exe());
  ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
  fs::rename(bin_dir() / "kyt.old-7", exe());  // what the rollback does before its record
  ASSERT_NE(applied_state().find(R"("phase":"applied-pending")"), std::string::npos) << applied_state();

  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "apply"},
                                               std::vector<std::string>{"update", "apply", "--finish"}}) {
    auto apply = run(args);
    EXPECT_EQ(apply.exit_code, 1) << apply.out;
    EXPECT_TRUE(apply.err.starts_with("UPDATE_APPLY_QUARANTINED:v7 ")) << apply.err;
  }
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));

  auto started = run({"daemon", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  StopDaemonAtExit stop{[&] { (void)run({"daemon", "stop", "--force"}); }, kyt.kyt_home()};
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 60s)) << applied_state() << log();
  EXPECT_NE(log().find("BRAIN_TRIAL_SKIPPED: update v7 is no longer installed"), std::string::npos) << log();
  EXPECT_EQ(log().find("BRAIN_PROMOTE_REJECTED"), std::string::npos) << log();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
}

// --finish restarts the whole daemon from the installed executable, the new
// build (not the file this command runs, which the swap renamed aside), and
// says it is live only once the daemon's trial promoted it.
TEST_F(UpdateCommands, FinishRunsTheDaemonOnTheInstalledBuildAndReportsItsPromotion) {
  const std::string good = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(good));

  auto finish = run({"update", "apply", "--finish"});
  ASSERT_EQ(finish.exit_code, 0) << finish.err << log();
  EXPECT_EQ(finish.out,
            "Updated kyt-core to v0.31.0 and restarted the daemon \u2014 the new version is fully live.\n" + changelog());
  EXPECT_EQ(read_bytes(releases() / "applied.json"), R"({"version":7})") << applied_state() << log();
  EXPECT_EQ(log().find("BRAIN_ROLLBACK"), std::string::npos) << log();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(good));
  EXPECT_EQ(image_of(broker_pid()), exe());
  EXPECT_EQ(image_of(brain_pid()), exe());
}

// --finish ends a hosted shell with the old daemon and says so (shells do
// not come back), apart from the sessions it cycles.
TEST_F(UpdateCommands, FinishSaysThatShellsEndWithTheOldDaemon) {
  const fs::path adapter = kyt.root() / "src" / "loop";
  fs::create_directories(adapter);
  write_bytes(adapter / "manifest.toml",
              "[adapter]\nname = \"loop\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
              "[shell]\nspawn = 'sh -c \"sleep 300 & wait\" {link_token}'\n");
  ASSERT_EQ(run({"adapter", "add", adapter.string()}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(this_build_renewed()));
  auto spawned = run({"shell", "spawn", "loop", "--owner", "bob"});
  ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
  ASSERT_TRUE(spawned.err.starts_with("SHELL_SPAWNED:")) << spawned.err;
  const std::string name = spawned.err.substr(14, spawned.err.find(' ') - 14);

  auto finish = run({"update", "apply", "--finish"});
  ASSERT_EQ(finish.exit_code, 0) << finish.err << log();
  EXPECT_NE(finish.err.find("Ending 1 shell(s) with the old daemon (shells do not come back; start them again): "
                            "bob/shells/" +
                            name + "\n"),
            std::string::npos)
      << finish.err;
  EXPECT_EQ(finish.err.find("Cycling"), std::string::npos) << finish.err;
}

// A build that is ready and then keeps crashing passes its trial (readiness
// ends it) and is kept: `daemon status` says the brain keeps restarting, from
// the running broker's own account, and the way back the README and `kyt
// update --help` give, run as they word it, brings the previous build back
// with a daemon that stays up.
TEST_F(UpdateCommands, ABuildThatCrashesAfterItIsReadyIsToldByStatusAndTheWayBackRestoresThePreviousBuild) {
  const std::string old_bytes = read_bytes(exe());
  const std::string crashing = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(crashing));
  // Another broker's account of restarts is not this one's.
  write_bytes(kyt.kyt_home() / "brain.restarts",
              fmt::format(R"({{"broker_pid":{},"count":3,"since_ms":1700000000000,"last":"exit status 1"}})",
                          broker_pid() + 100000));
  auto status = run({"daemon", "status"});
  EXPECT_EQ(status.out.find("brain: keeps restarting"), std::string::npos) << status.out;

  const std::uint64_t before_ms = wall_ms();
  BrainCrasher crasher(kyt.kyt_home() / "brain.ready", proto::sha256_hex(crashing), 2s);
  auto finish = run({"update", "apply", "--finish"});
  ASSERT_EQ(finish.exit_code, 0) << finish.err << log();
  EXPECT_TRUE(finish.out.starts_with("Updated kyt-core to v0.31.0 and restarted the daemon \u2014 the new version is "
                                     "fully live.\n"))
      << finish.out;
  ASSERT_TRUE(kyt::testing::eventually(
      [&] {
        status = run({"daemon", "status"});
        return status.out.find("brain: keeps restarting") != std::string::npos;
      },
      60s))
      << status.out << log();
  EXPECT_NE(status.out.find("brain: keeps restarting \u2014 2 unplanned restarts since "), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("(last: signal: 9); the daemon log ("), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("`kyt update --help` gives the way back to the previous build."), std::string::npos)
      << status.out;
  auto json_status = run({"--json", "daemon", "status"});
  auto doc = json::parse(json_status.out);
  ASSERT_TRUE(doc && doc->is_object()) << json_status.out;
  const json::Value* count = doc->find("brain_restarts");
  const json::Value* since = doc->find("brain_restarting_since_ms");
  ASSERT_TRUE(count != nullptr && count->kind() == json::Value::Kind::Unsigned) << json_status.out;
  ASSERT_TRUE(since != nullptr && since->kind() == json::Value::Kind::Unsigned) << json_status.out;
  EXPECT_GE(count->as_u64(), 2u);
  EXPECT_GE(since->as_u64(), before_ms);
  EXPECT_LE(since->as_u64(), wall_ms());

  // The way back, word for word as the README and the help give it.
  const std::vector<std::string> way_back{
      "<folder of kyt>/kyt.old-<version> daemon stop --force",
      "mv <folder of kyt>/kyt.old-<version> <folder of kyt>/kyt",
      "kyt daemon start",
  };
  const std::string readme = squeezed(read_bytes(testing::kyt_source_dir() / "README.md"));
  const std::string help = squeezed(run({"update", "--help"}).out);
  for (const std::string& command : way_back) {
    EXPECT_NE(readme.find("`" + command + "`"), std::string::npos) << command;
    EXPECT_NE(help.find(command), std::string::npos) << command << "\n" << help;
    const auto done = run_as_written(command, {{"<folder of kyt>", bin_dir().string()}, {"<version>", "7"}});
    ASSERT_EQ(done.exit_code, 0) << command << ": " << done.out << done.err << log();
  }
  const int crashes = crasher.kills();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_EQ(image_of(broker_pid()), exe());
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  // Its brain comes up on the previous build, which nothing crashes: status
  // tells no restarts.
  ASSERT_TRUE(kyt::testing::eventually([&] { return brain_pid() > 0 && image_of(brain_pid()) == exe(); }, 30s))
      << log();
  status = run({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out << status.err;
  EXPECT_EQ(status.out.find("brain: keeps restarting"), std::string::npos) << status.out;
  EXPECT_EQ(crasher.kills(), crashes);
  // The release is no longer installed: status says so, and neither `update
  // fetch` nor `update apply` calls it up to date; apply installs it again.
  EXPECT_NE(status.out.find("\nupdate: v0.31.0 (release 7) was applied, but the installed kyt is another build"),
            std::string::npos)
      << status.out;
  auto fetched = run({"update", "fetch"});
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, "Update (counter 7) is already downloaded. Run `kyt update apply` to install it.\n");
  auto again = run({"update", "apply"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("Updated kyt-core to v0.31.0.")) << again.out;
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(crashing));
}

// The new daemon killed while --finish waits for its trial: --finish says
// the daemon is not running and fails, rather than "still on trial".
TEST_F(UpdateCommands, FinishSaysWhenTheDaemonEndsDuringItsWait) {
  const fs::path brain_started = kyt.root() / "brain-started";
  // Runs the daemon on the previous build; its brain never gets ready.
  const std::string slow_brain =
      fmt::format("#!/bin/sh\n[ \"$2\" = brain ] && : > {} && exec sleep 30\nexec {} \"$@\"\n",
                  brain_started.string(), (bin_dir() / "kyt.old-7").string());
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(slow_brain));
  const pid_t old_broker = broker_pid();

  auto finishing = std::async(std::launch::async, [&] { return run({"update", "apply", "--finish"}); });
  // The new daemon serves and tries the new brain: --finish now waits.
  ASSERT_TRUE(kyt::testing::eventually(
      [&] {
        return fs::exists(brain_started) && broker_pid() != old_broker && broker_pid() > 0 &&
               run({"daemon", "status"}, runnable()).out.starts_with("daemon: running");
      },
      30s))
      << log();
  ASSERT_EQ(::kill(broker_pid(), SIGKILL), 0);
  auto finish = finishing.get();
  EXPECT_EQ(finish.exit_code, 1) << finish.out << finish.err;
  EXPECT_NE(finish.err.find("\nUPDATE_TRIAL_INTERRUPTED:v0.31.0 \u2014 the daemon is not running, so the trial of "
                            "the new version was not decided."),
            std::string::npos)
      << finish.err;
  EXPECT_EQ(finish.out, "");
}

// --finish with a build whose brain never comes up waits for the trial and
// reports the rollback; with a build that cannot even start the daemon it
// rolls back itself and brings the daemon up on the previous build.
TEST_F(UpdateCommands, FinishReportsARollbackAndFailsWithIt) {
  trust_signer();
  const std::string old_bytes = read_bytes(exe());
  // Runs the daemon on the previous build but fails every brain.
  const std::string brain_fails = fmt::format("#!/bin/sh\n[ \"$2\" = brain ] && exit 1\nexec {} \"$@\"\n",
                                              (bin_dir() / "kyt.old-7").string());
  struct Case {
    std::string name;
    std::string build;
    bool start_fails;  // the daemon cannot start on it
  };
  // Cannot bring the daemon up either: it hangs in place of serving.
  const fs::path candidate_pid = kyt.root() / "candidate.pid";
  const std::string hangs = fmt::format("#!/bin/sh\necho $$ > {}\nexec sleep 600\n", candidate_pid.string());
  const std::vector<Case> cases{
      {"brain fails", brain_fails, false},
      {"nothing runs", failing, true},
      {"hangs", hangs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(releases());
    publish(metadata_json({}, c.build), c.build);
    ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
    auto started = run({"daemon", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    StopDaemonAtExit stop{[&] { (void)run({"daemon", "stop", "--force"}); }, kyt.kyt_home()};

    auto finish = run({"update", "apply", "--finish"});
    EXPECT_EQ(finish.exit_code, 1) << finish.out << log();
    EXPECT_EQ(finish.out, "");
    EXPECT_EQ(finish.err.find("\nDAEMON_START_FAIL: ") != std::string::npos, c.start_fails) << finish.err;
    EXPECT_TRUE(finish.err.ends_with("UPDATE_ROLLED_BACK:v0.31.0 failed to come up and was rolled back \u2014 the "
                                     "daemon runs the previous version again and v0.31.0 stays quarantined.\n"))
        << finish.err << log();
    EXPECT_TRUE(rolled_back()) << applied_state();
    EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
    const auto status = run({"daemon", "status"});
    EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out << status.err;
    if (c.build == hangs) {
      // The candidate that never came up was ended, with the data home it had.
      const pid_t hung = static_cast<pid_t>(std::atol(read_bytes(candidate_pid).c_str()));
      ASSERT_GT(hung, 0);
      EXPECT_TRUE(kyt::testing::eventually([&] { return process_gone(hung); }, 10s)) << "pid " << hung;
      EXPECT_NE(status.out.find("update: v0.31.0 (release 7) was rolled back at "), std::string::npos) << status.out;
      EXPECT_NE(status.out.find(": it could not start the daemon"), std::string::npos) << status.out;
    }
  }
}

// The install folder fills while a failing build is on trial: the rollback
// still puts the previous executable back, and only then says rolled-back.
TEST_F(UpdateOnSmallDisks, ARollbackOnAFullInstallFolderRestoresThePreviousBuild) {
  ASSERT_NO_FATAL_FAILURE(mount_small_disk(bin_dir()));
  if (IsSkipped()) return;
  fs::copy_file(testing::kyt_binary(), exe());
  const std::string old_bytes = read_bytes(exe());
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(failing));

  ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(fill_disk(bin_dir()));
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes)) << log();
  EXPECT_EQ(log().find("ROLLBACK_RESTORE_FAIL"), std::string::npos) << log();
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  EXPECT_EQ(run({"whoami"}).exit_code, 0);
}

// The data home fills while a build is on trial whose brain never gets ready
// (it stops itself and stays stopped): the trial times out and the rollback
// puts the previous build back but cannot record it. What --finish and
// `update apply` say follows the installed build, and no trial is started
// again for the build that is no longer installed.
TEST_F(UpdateOnSmallDisks, ADataHomeThatFillsDuringATrialLeavesTrueAnswers) {
  ASSERT_NO_FATAL_FAILURE(mount_small_disk(kyt.kyt_home()));
  if (IsSkipped()) return;
  const std::string old_bytes = read_bytes(exe());
  const fs::path held = kyt.root() / "brain-held";
  // Runs the daemon on the previous build; its brain holds itself (SIGSTOP).
  const std::string held_brain =
      fmt::format("#!/bin/sh\n[ \"$2\" = brain ] && : > {} && kill -STOP $$\nexec {} \"$@\"\n", held.string(),
                  (bin_dir() / "kyt.old-7").string());
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(held_brain));

  // --finish waits for the verdict of a 30 s trial.
  auto finishing = std::async(std::launch::async, [&] { return run({"update", "apply", "--finish"}, {}, 150s); });
  ASSERT_TRUE(kyt::testing::eventually([&] { return fs::exists(held); }, 60s)) << log();
  ASSERT_NO_FATAL_FAILURE(fill_disk(kyt.kyt_home()));
  const auto finish = finishing.get();
  EXPECT_EQ(finish.exit_code, 1) << finish.out << finish.err;
  EXPECT_EQ(finish.out, "");
  EXPECT_TRUE(finish.err.ends_with("UPDATE_ROLLED_BACK:v0.31.0 failed to come up and was rolled back \u2014 the "
                                   "daemon runs the previous version again and v0.31.0 stays quarantined.\n"))
      << finish.err;
  // The previous build is back; the full data home kept the record pending.
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  ASSERT_NE(applied_state().find(R"("phase":"applied-pending")"), std::string::npos) << applied_state();

  auto apply = run({"update", "apply"});
  EXPECT_EQ(apply.exit_code, 1) << apply.out;
  EXPECT_EQ(apply.out, "");
  EXPECT_TRUE(apply.err.starts_with("UPDATE_APPLY_QUARANTINED:v7 ")) << apply.err;
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));

  // With room again, a daemon started afresh records the rollback instead of
  // trying the build that is not installed.
  fs::remove(kyt.kyt_home() / "filler");
  ASSERT_EQ(run({"daemon", "stop", "--force"}).exit_code, 0) << log();
  const auto started = run({"daemon", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 60s)) << applied_state() << log();
  EXPECT_NE(log().find("BRAIN_TRIAL_SKIPPED: update v7 is no longer installed"), std::string::npos) << log();
  EXPECT_EQ(log().find("BRAIN_PROMOTE_REJECTED"), std::string::npos) << log();
  // The one trial that timed out (its line may be lost to the full disk).
  const std::string text = log();
  const std::string_view timeout = "BRAIN_TRIAL_TIMEOUT";
  EXPECT_EQ(text.find(timeout, text.find(timeout) + 1), std::string::npos) << text;
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  const auto status = run({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out << status.err;
}

// With no room in the data home for the record that arms the trial and the
// rollback, apply refuses and leaves the executable alone.
TEST_F(UpdateOnSmallDisks, AFullDataHomeRefusesTheSwap) {
  ASSERT_NO_FATAL_FAILURE(mount_small_disk(kyt.kyt_home()));
  if (IsSkipped()) return;
  trust_signer();
  publish(metadata_json({}, failing), failing);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const std::string old_bytes = read_bytes(exe());
  ASSERT_NO_FATAL_FAILURE(fill_disk(kyt.kyt_home()));

  auto r = run({"update", "apply"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "UPDATE_APPLY_FAIL:record applied-state.json (nothing installed): No space left on device (os error "
                   "28)\n");
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_FALSE(fs::exists(bin_dir() / "kyt.old-7"));
  EXPECT_EQ(run({"--version"}).exit_code, 0);
}

// A daemon killed while a failing build is on trial leaves a `kyt` that
// cannot run; the command the help names, a start of the kept previous
// build, finishes the trial and rolls it back.
TEST_F(UpdateCommands, AKillDuringAFailingTrialIsRecoveredFromTheKeptBuild) {
  const std::string old_bytes = read_bytes(exe());
  const fs::path kept = bin_dir() / "kyt.old-7";
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(failing));

  ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
  ASSERT_TRUE(kyt::testing::eventually([&] { return log().find("BRAIN_TRIAL_EXIT") != std::string::npos; }, 60s))
      << log();
  const pid_t broker = broker_pid();
  ASSERT_GT(broker, 0);
  const std::string children = read_bytes(fmt::format("/proc/{}/task/{}/children", broker, broker));
  ASSERT_EQ(::kill(broker, SIGKILL), 0);
  for (std::size_t at = 0; at < children.size();) {
    const pid_t child = static_cast<pid_t>(std::atol(children.c_str() + at));
    if (child > 0) ::kill(child, SIGKILL);
    at = children.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  ASSERT_TRUE(kyt::testing::eventually([&] { return image_of(broker).empty(); }, 10s));
  EXPECT_NE(applied_state().find(R"("phase":"applied-pending")"), std::string::npos) << applied_state();
  EXPECT_EQ(run({"--version"}).exit_code, 1);

  const auto help = run({"update", "--help"}, kept);
  EXPECT_NE(help.out.find("kyt.old-<version> daemon start"), std::string::npos) << help.out;
  auto recover = run({"daemon", "start"}, kept);
  ASSERT_EQ(recover.exit_code, 0) << recover.err;
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  const auto status = run({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out << status.err;
}

// Two applies at once of a release that cannot run, with the daemon up and
// down: they take turns, one installs and the other says the build waits
// for its verdict; the previous build stays kept beside it, and with the
// daemon up the rollback brings it back and status tells when and why.
TEST_F(UpdateCommands, TwoAppliesAtOnceKeepThePreviousBuild) {
  const std::string old_bytes = read_bytes(exe());
  for (const bool daemon_up : {true, false}) {
    SCOPED_TRACE(daemon_up ? "daemon up" : "daemon down");
    if (daemon_up) {
      ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(failing));
    } else {
      ASSERT_EQ(run({"daemon", "stop", "--force"}).exit_code, 0) << log();
      fs::remove_all(releases());
      ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
    }
    auto first = std::async(std::launch::async, [&] { return run({"update", "apply"}); });
    auto second = std::async(std::launch::async, [&] { return run({"update", "apply"}); });
    const ProcessResult a = first.get();
    const ProcessResult b = second.get();
    ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    const std::string installed = daemon_up ? "Updated kyt-core to v0.31.0.\n" : "Installed kyt-core v0.31.0 on disk.";
    const std::string waits = daemon_up ? "kyt-core v0.31.0 is installed and on trial: "
                                        : "kyt-core v0.31.0 is installed and waits for its trial";
    const bool a_installed = a.out.starts_with(installed);
    EXPECT_TRUE(a_installed || b.out.starts_with(installed)) << a.out << b.out;
    EXPECT_TRUE((a_installed ? b : a).out.starts_with(waits)) << a.out << b.out;
    EXPECT_EQ(read_bytes(bin_dir() / "kyt.old-7"), old_bytes);
    if (daemon_up) {
      ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
      EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
      EXPECT_EQ(run({"--version"}).exit_code, 0);
      const auto status = run({"daemon", "status"});
      EXPECT_NE(status.out.find("\nupdate: v0.31.0 (release 7) was rolled back at "), std::string::npos) << status.out;
      EXPECT_NE(status.out.find(" UTC: it ended before it was ready 3 times in a row (last: exit code: 1) \u2014 the "
                                "previous build runs again and v0.31.0 (release 7) stays quarantined.\n"),
                std::string::npos)
          << status.out;
    } else {
      EXPECT_EQ(read_bytes(exe()), failing);
      EXPECT_NE(applied_state().find(R"("phase":"applied-pending","version":7)"), std::string::npos)
          << applied_state();
      // What the README gives for a build that cannot run rolls it back.
      ASSERT_EQ(run({"daemon", "start"}, bin_dir() / "kyt.old-7").exit_code, 0) << log();
      ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
      EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
    }
  }
}

// `kyt` is there, whole, at every moment of an apply.
TEST_F(UpdateCommands, KytIsNeverMissingDuringAnApply) {
  const std::string renewed = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(renewed));
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0};
  std::atomic<int> missing{0};
  std::thread looker([&] {
    while (!stop) {
      if (::access(exe().c_str(), X_OK) != 0) ++missing;
      ++looks;
    }
  });
  const auto applied = run({"update", "apply"});
  stop = true;
  looker.join();
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_GT(looks.load(), 100);
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(renewed));
  EXPECT_TRUE(install_files("kyt.tmp.").empty());
}

// An apply killed inside its swap (once the previous build is kept, and
// while the new one is being written) leaves the previous build installed
// and runnable; what it left is removed by the next apply, which installs
// the release, and nothing says it was installed before.
class KillInsideTheSwap : public UpdateCommands, public ::testing::WithParamInterface<std::string> {};

TEST_P(KillInsideTheSwap, LeavesTheInstalledBuildRunnable) {
  const std::string old_bytes = read_bytes(exe());
  const std::string renewed = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(renewed));
  std::atomic<pid_t> apply{0};
  FolderWatch watch(bin_dir(), [&](const std::string& name) {
    if (!name.starts_with(GetParam()) || apply.load() <= 0) return false;
    ::kill(apply.load(), SIGKILL);
    return true;
  });
  apply = spawn({"update", "apply"});
  ASSERT_GT(apply.load(), 0);
  EXPECT_EQ(wait_exit(apply), -1) << "the apply was not killed";
  ASSERT_TRUE(watch.done());

  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  const auto status = run({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out;
  EXPECT_EQ(status.out.find("on trial"), std::string::npos) << status.out;

  const auto again = run({"update", "apply"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("Updated kyt-core to v0.31.0.\n")) << again.out;
  EXPECT_TRUE(install_files("kyt.tmp.").empty());
  EXPECT_EQ(read_bytes(bin_dir() / "kyt.old-7"), old_bytes);
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(renewed));
  EXPECT_TRUE(kyt::testing::eventually([&] { return read_bytes(releases() / "applied.json") == R"({"version":7})"; },
                                       60s))
      << applied_state() << log();
}

INSTANTIATE_TEST_SUITE_P(UpdateCommands, KillInsideTheSwap, ::testing::Values("kyt.old-7", "kyt.tmp."),
                         [](const auto& info) { return info.param == "kyt.old-7" ? "KeptBuild" : "NewBuildWritten"; });

// `update apply --finish` killed right after the swap, before it restarts
// the daemon: the running daemon finds the installed build untried, tries
// it, and rolls the unrunnable build back by itself.
TEST_F(UpdateCommands, AKillAfterTheSwapStillGetsTheBuildTried) {
  const std::string old_bytes = read_bytes(exe());
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(failing));
  const pid_t broker = broker_pid();
  std::atomic<pid_t> finish{0};
  FolderWatch watch(bin_dir(), [&](const std::string& name) {
    if (name != "kyt" || finish.load() <= 0) return false;
    ::kill(finish.load(), SIGKILL);
    return true;
  });
  finish = spawn({"update", "apply", "--finish"});
  ASSERT_GT(finish.load(), 0);
  EXPECT_EQ(wait_exit(finish), -1) << "the apply was not killed";
  ASSERT_TRUE(watch.done());
  EXPECT_EQ(read_bytes(exe()), failing);

  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
  EXPECT_NE(log().find("BRAIN_UPDATE_RESTART: an installed update waits for its trial"), std::string::npos) << log();
  EXPECT_EQ(broker_pid(), broker);  // the same daemon did it
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  const auto status = run({"daemon", "status"});
  EXPECT_NE(status.out.find("\nupdate: v0.31.0 (release 7) was rolled back at "), std::string::npos) << status.out;
}

}  // namespace
}  // namespace kyt::cli::test
