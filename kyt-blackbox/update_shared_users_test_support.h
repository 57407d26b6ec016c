#pragma once
// Two throwaway users whose data homes run one group-writable install
// folder's `kyt` (a team machine's shared install), on the real binary
// against the test release origin. Each user's data home and runtime folder
// are theirs alone (0700); the folder is root's, of a group both are in,
// mode 2775. The users and their group are throwaway ones
// (throwaway_user_test_support.h): every process the users started is ended
// by its id when the test ends, and the users and the group are removed.
#include <cstdlib>
#include <optional>

#include "kyt-blackbox/throwaway_user_test_support.h"
#include "kyt-blackbox/update_test_support.h"
#include "kyt-platform/same_file.h"

namespace kyt::cli::test {

class SharedUsersInstall : public UpdateCommands {
 protected:
  struct User {
    std::optional<kyt::testing::ThrowawayUser> account;
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    fs::path root;  // its home folder: data home, runtime folder
    fs::path data_home() const { return root / "kyt"; }
    fs::path releases() const { return data_home() / "releases"; }
  };

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making users needs root";
    UpdateCommands::SetUp();
    if (HasFatalFailure()) return;
    group_.emplace("s");
    ASSERT_TRUE(group_->made()) << "groupadd failed";
    top_ = fs::path("/tmp") / ("kytshared-" + std::to_string(::getpid()));
    fs::remove_all(top_);
    fs::create_directories(top_);
    ::chmod(top_.c_str(), 0755);
    for (User* u : {&a, &b}) {
      u->account.emplace(std::nullopt, u == &a ? "a" : "b");
      ASSERT_TRUE(u->account->made()) << "useradd failed";
      ASSERT_TRUE(u->account->join(group_->name()));
      u->name = u->account->name();
      u->uid = u->account->uid();
      u->gid = u->account->gid();
      u->root = top_ / u->name;
      for (const fs::path& dir : {u->root, u->root / "run", u->data_home(), u->data_home() / "identity"}) {
        fs::create_directories(dir);
        ASSERT_EQ(::chown(dir.c_str(), u->uid, u->gid), 0);
        ::chmod(dir.c_str(), 0700);
      }
    }
    ca_ = top_ / "ca.pem";
    fs::copy_file(origin.ca_file(), ca_);
    ::chmod(ca_.c_str(), 0644);
    // The shared install: root's folder of the group, the build a's.
    fs::create_directories(shared_bin());
    ASSERT_EQ(::chown(shared_bin().c_str(), 0, group_->gid()), 0);
    ::chmod(shared_bin().c_str(), 02775);
    fs::copy_file(testing::kyt_binary(), shared_exe());
    ASSERT_EQ(::chown(shared_exe().c_str(), a.uid, group_->gid()), 0);
    ::chmod(shared_exe().c_str(), 0775);
  }

  void TearDown() override {
    for (const User* u : {&b, &a}) {
      if (u->uid != 0) (void)as(*u, {"daemon", "stop", "--force"});
    }
    for (const User* u : {&b, &a}) {
      if (u->account) (void)u->account->end_processes();
    }
    UpdateCommands::TearDown();
    // The users go (with what they left in /tmp/kyt-<uid>), then their group.
    for (User* u : {&b, &a}) u->account.reset();
    group_.reset();
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
  }

  fs::path shared_bin() const { return top_ / "bin"; }
  fs::path shared_exe() const { return shared_bin() / "kyt"; }

  // `user` trusts the test signer.
  void trust(const User& user) const {
    const fs::path keys = user.data_home() / "identity" / "release-keys.json";
    write_bytes(keys, signer.keys_file("test-key"));
    (void)::chown(keys.c_str(), user.uid, static_cast<gid_t>(-1));
  }
  // `user` trusts another key only: what the test signer signs is rejected.
  void trust_another_key(const User& user) const {
    TestSigner stranger;
    const fs::path keys = user.data_home() / "identity" / "release-keys.json";
    write_bytes(keys, stranger.keys_file("test-key"));
    (void)::chown(keys.c_str(), user.uid, static_cast<gid_t>(-1));
  }

  std::vector<std::string> env_of(const User& user) const {
    kyt::testing::EnvOverrides env{{"KYT_HOME", user.data_home().string()},
                                   {"XDG_RUNTIME_DIR", (user.root / "run").string()},
                                   {"HOME", user.root.string()},
                                   {"KYT_NTP_SERVER", "off"},
                                   {"KYT_FORCE_LAUNCH_RUNG", "injob"}};
    for (auto& [k, v] : origin.env()) env[k] = v;
    env["KYT_RELEASE_CA_FILE"] = ca_.string();
    return kyt::testing::apply_env(kyt::testing::clean_env(), env);
  }
  std::vector<std::string> as_user_argv(const User& user, const fs::path& program,
                                        const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                  "--regid=" + std::to_string(user.gid),
                                  "--init-groups", "--", program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // The shared kyt (or `program`) run as `user` in their data home.
  ProcessResult as(const User& user, const std::vector<std::string>& args, const fs::path& program = {}) const {
    kyt::testing::ProcessOptions options;
    options.env = env_of(user);
    options.timeout = 120s;
    options.cwd = top_;
    return kyt::testing::run_process(as_user_argv(user, program.empty() ? shared_exe() : program, args), options);
  }

  // The shared kyt (or `program`) started as `user` in the background with
  // `extra` in its environment, standard error to `err`; the process id (-1
  // when it did not start). setpriv runs kyt in its own process.
  pid_t spawn_as(const User& user, const std::vector<std::string>& args, const fs::path& err,
                 const kyt::testing::EnvOverrides& extra = {}, const fs::path& program = {}) const {
    std::vector<std::string> vars = env_of(user);
    vars = kyt::testing::apply_env(vars, extra);
    const std::vector<std::string> words = as_user_argv(user, program.empty() ? shared_exe() : program, args);
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : vars) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  fs::path top() const { return top_; }

  static std::string broker_of(const User& user) { return read_bytes(user.data_home() / "daemon.pid"); }
  static pid_t broker_pid_of(const User& user) { return static_cast<pid_t>(std::atol(broker_of(user).c_str())); }
  static pid_t brain_pid_of(const User& user) {
    auto ready = json::parse(read_bytes(user.data_home() / "brain.ready"));
    const json::Value* pid = ready && ready->is_object() ? ready->find("pid") : nullptr;
    return pid != nullptr && pid->kind() == json::Value::Kind::Unsigned ? static_cast<pid_t>(pid->as_u64()) : 0;
  }
  // The digest of the build process `pid` runs ("" when it cannot be read).
  static std::string build_of(pid_t pid) {
    if (pid <= 0) return "";
    return proto::sha256_hex(read_bytes(fmt::format("/proc/{}/exe", pid)));
  }
  static std::string digest_of(const fs::path& file) { return proto::sha256_hex(read_bytes(file)); }
  std::vector<std::string> folder_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(shared_bin())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Whether the file process `pid` runs is in the shared folder.
  bool runs_a_build_in_the_folder(pid_t pid) const {
    struct stat image {};
    if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &image) != 0) return false;
    for (const auto& entry : fs::directory_iterator(shared_bin())) {
      if (platform::same_file(image, entry.path())) return true;
    }
    return false;
  }

  User a;
  User b;

 private:
  std::optional<kyt::testing::ThrowawayGroup> group_;
  fs::path top_;
  fs::path ca_;
};

}  // namespace kyt::cli::test
