// Folders of a data home that its user cannot read: each command that lists
// one names it in its own failure line and changes nothing, never reading it
// as empty. Root reads every folder, so the commands run as a throwaway
// user.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kyt/command_tree.h"
#include "sudo_as_user_test_support.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"
#include "throwaway_user_test_support.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ThrowawayUser;

class UnreadableFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
    ::chmod(root_.path().c_str(), 0755);
    fs::create_directories(kyt_.parent_path());
    fs::copy_file(testing::kyt_binary(), kyt_);
    user_.emplace(user_home_);
    ASSERT_TRUE(user_->made()) << "useradd failed";
    const fs::path run = user_home_ / "run";
    fs::create_directories(run);
    ASSERT_EQ(::chown(run.c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (user_ && user_->made()) (void)kyt({"daemon", "stop", "--force"});
  }

  std::vector<std::string> env() const {
    return testing::apply_env(testing::clean_env(), {{"HOME", user_home_.string()},
                                                     {"KYT_NTP_SERVER", "off"},
                                                     {"KYT_HOME", home_.string()},
                                                     {"XDG_RUNTIME_DIR", (user_home_ / "run").string()}});
  }
  ProcessResult kyt(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) const {
    args.insert(args.begin(), kyt_.string());
    return user_->run(args, env(), std::move(in));
  }
  // Writes `text` to `relative` under the data home, as the user's.
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((home_ / relative).parent_path());
    std::ofstream(home_ / relative) << text;
  }
  // Everything under the data home becomes the user's.
  void hand_over() {
    ASSERT_EQ(::lchown(home_.c_str(), user_->uid(), user_->gid()), 0);
    for (const auto& e : fs::recursive_directory_iterator(home_))
      ASSERT_EQ(::lchown(e.path().c_str(), user_->uid(), user_->gid()), 0) << e.path();
  }

  // A data home as its user's own commands leave it: an adapter "echoer"
  // with a local profile, a perch "scout" with a worker, a shell "term-0" of
  // owner "bob", an empty registry snapshots folder.
  void populate() {
    // An adapter with a local profile, made by the user's own commands.
    const fs::path src = user_home_ / "src" / "echoer";
    fs::create_directories(src);
    std::ofstream(src / "manifest.toml") << "[adapter]\nname = \"echoer\"\nversion = \"1.0\"\n"
                                            "min_kyt_core_version = \"0.30\"\n[session.self]\ncommand = \"sleep 1\"\n";
    fs::create_directories(home_);
    // A perch with a worker, and a shell of an owner.
    write("ulkery/scout/info.json", R"({"id":"scout","started":"1","pid":0,"session_id":"s1","state":"x"})");
    write("ulkery/scout/nested/scout-w1/info.json",
          R"({"id":"scout-w1","started":"1","pid":0,"session_id":"s2","state":"worker"})");
    // Another machine's endpoints, as its snapshot holds them.
    fs::create_directories(home_ / "identity" / "registry");
    write("ulkery/bob/shells/term-0/info.json",
          R"({"type":"Shell","owner":"bob","adapter_name":"term","status":"offline"})");
    hand_over();
    for (const auto& e : fs::recursive_directory_iterator(user_home_ / "src"))
      ASSERT_EQ(::lchown(e.path().c_str(), user_->uid(), user_->gid()), 0);
    const ProcessResult added = kyt({"adapter", "add", src.string()});
    ASSERT_TRUE(added.exited_with(0)) << added.describe();
    const ProcessResult profiled = kyt({"adapter", "create-profile", "echoer", "mine"}, "");
    ASSERT_TRUE(profiled.exited_with(0)) << profiled.describe();
  }

  // What the data home holds of perches, shells and adapters; the lock
  // files of endpoints' turns hold nothing and are left out.
  std::string held() const {
    std::istringstream lines(sudo_test::snapshot(home_ / "ulkery") + sudo_test::snapshot(home_ / "adapters"));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("/ulkery/.turns") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  testing::TempDir root_;
  const fs::path kyt_ = root_.path() / "bin" / "kyt";
  const fs::path user_home_ = root_.path() / "u";
  const fs::path home_ = user_home_ / "h";
  std::optional<ThrowawayUser> user_;
};

// Each listing whose folder the user cannot read: the command's failure line
// names that folder, and what was there is kept.
TEST_F(UnreadableFolders, EachListingNamesTheFolderItCannotReadAndChangesNothing) {
  populate();
  struct Row {
    std::string what;
    fs::path locked;  // under the data home
    std::vector<std::string> args;
    std::string err;  // after the data home's path
    int exit_code;
  };
  const std::string denied = ": Permission denied\n";
  const std::vector<Row> rows = {
      {"shell cmd: an owner's shells", "ulkery/bob/shells", {"shell", "cmd", "--owner", "bob", "main", "deploy"},
       "SHELL_CMD_FAIL:main: cannot read {}/ulkery/bob/shells" + denied, 1},
      {"endpoint stop: a perch", "ulkery/scout", {"endpoint", "stop", "scout"},
       "STOP_FAIL:scout: cannot read {}/ulkery/scout" + denied, 1},
      {"endpoint shutdown: the perch tree", "ulkery", {"endpoint", "shutdown", "scout"},
       "SHUTDOWN_FAIL:scout: cannot read {}/ulkery" + denied, 1},
      {"endpoint run: an adapter's folder", "adapters/echoer", {"endpoint", "run", "--adapter", "echoer", "--id", "nb1"},
       "ENDPOINT_RUN_FAIL:nb1: io: cannot read {}/adapters/echoer" + denied, 1},
      {"adapter list: an adapter's folder", "adapters/echoer", {"adapter", "list"},
       "ADAPTER_LIST_FAIL: cannot read {}/adapters/echoer" + denied, 1},
      {"subnet status: the identity folder", "identity", {"subnet", "status"},
       "SUBNET_STATUS_FAIL: cannot read {}/identity" + denied, 1},
      {"adapter list: a local profiles folder", "adapters/echoer/profiles", {"adapter", "list"},
       "ADAPTER_LIST_FAIL: cannot read {}/adapters/echoer/profiles" + denied, 1},
      {"endpoint list: a perch's children", "ulkery/scout/nested", {"endpoint", "list"},
       "ENDPOINT_LIST_FAIL: cannot read {}/ulkery/scout/nested" + denied, 1},
      {"endpoint list: a perch", "ulkery/scout", {"endpoint", "list"},
       "ENDPOINT_LIST_FAIL: cannot read {}/ulkery/scout" + denied, 1},
      {"endpoint list: the other machines' snapshots", "identity/registry", {"endpoint", "list"},
       "ENDPOINT_LIST_FAIL: cannot read {}/identity/registry" + denied, 1},
      {"whoami: a perch's children", "ulkery/scout/nested", {"whoami"},
       "ENDPOINT_LIST_FAIL: cannot read {}/ulkery/scout/nested" + denied, 1},
      {"endpoint rename: a perch's children", "ulkery/scout/nested", {"endpoint", "rename", "scout", "ranger"},
       "ERROR: perch rename io: cannot read {}/ulkery/scout/nested" + denied, 1},
      {"api session-end --erase: a perch's children", "ulkery/scout/nested",
       {"api", "session-end", "scout", "--erase", "--session-id", "s1"},
       "SESSION_END_FAIL:scout: cannot read {}/ulkery/scout/nested" + denied, 1},
      {"shell list: an owner's shells", "ulkery/bob/shells", {"shell", "list", "--owner", "bob"},
       "SHELL_LIST_FAIL: cannot read {}/ulkery/bob/shells" + denied, 1},
      {"shell teardown by alias: an owner's shells", "ulkery/bob/shells", {"shell", "teardown", "main", "--owner", "bob"},
       "SHELL_TEARDOWN_FAIL: cannot read {}/ulkery/bob/shells" + denied, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path locked = home_ / row.locked;
    const std::string before = held();
    struct stat st {};
    ASSERT_EQ(::stat(locked.c_str(), &st), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    const ProcessResult r = kyt(row.args);
    ::chmod(locked.c_str(), st.st_mode & 07777);
    EXPECT_TRUE(r.exited_with(row.exit_code)) << r.describe();
    std::string want = row.err;
    want.replace(want.find("{}"), 2, home_.string());
    // An api command starts the daemon first, and says so.
    std::string err = r.err;
    if (err.starts_with("DAEMON_LAUNCH_VIA_BREAKAWAY: ")) err.erase(0, err.find('\n') + 1);
    EXPECT_EQ(err, want);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(held(), before);
  }
  // A status read says what it cannot read where it would say "(none)".
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "ulkery").c_str(), &st), 0);
  ASSERT_EQ(::chmod((home_ / "ulkery").c_str(), 0), 0);
  const ProcessResult status = kyt({"daemon", "status"});
  ::chmod((home_ / "ulkery").c_str(), st.st_mode & 07777);
  EXPECT_NE(status.out.find("local endpoints: cannot read " + (home_ / "ulkery").string() + ": Permission denied\n"),
            std::string::npos)
      << status.describe();
  EXPECT_EQ(status.out.find("local endpoints: (none)"), std::string::npos) << status.describe();
}

// A stop that cannot remove its endpoint's ready marker (the perch folder
// is read-only) leaves the listener running: it says so and does not say
// STOPPED.
TEST_F(UnreadableFolders, AStopThatCannotRemoveTheReadyMarkerFails) {
  populate();
  write("ulkery/scout/ready", "");
  ASSERT_EQ(::lchown((home_ / "ulkery/scout/ready").c_str(), user_->uid(), user_->gid()), 0);
  ASSERT_EQ(::chmod((home_ / "ulkery/scout").c_str(), 0500), 0);
  const ProcessResult r = kyt({"endpoint", "stop", "scout"});
  ::chmod((home_ / "ulkery/scout").c_str(), 0700);
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_TRUE(r.err.starts_with("STOP_FAIL:scout: remove " + (home_ / "ulkery/scout/ready").string() +
                                ": Permission denied"))
      << r.describe();
  EXPECT_TRUE(fs::exists(home_ / "ulkery/scout/ready"));
}

// The command lines of `kyt --help` and of its sub-commands, read from the
// command tree so that a new command joins the table below: each with its
// required arguments filled in, naming what the data home holds.
std::vector<std::vector<std::string>> every_command_line() {
  const std::map<std::string_view, std::string> by_id = {
      {"id", "scout"},        {"endpoint", "scout"},    {"target", "scout"}, {"old_id", "scout"},
      {"new_id", "ranger"},   {"src", "scout"},         {"shell_ref", "term-0"}, {"shell", "term-0"},
      {"capability", "spawn-shell"}, {"agent", "scout"}, {"profile", "mine"}, {"owner", "bob"},
      {"session_id", "s1"},   {"adapter", "echoer"},
  };
  std::vector<std::vector<std::string>> lines;
  const auto walk = [&](const auto& self, const cli::CommandDef& parent, const std::vector<std::string>& path) -> void {
    for (const cli::CommandDef* sub : parent.subcommands) {
      if (sub->hidden || sub->name == "help") continue;
      std::vector<std::string> line = path;
      line.emplace_back(sub->name);
      if (!sub->subcommands.empty()) {
        self(self, *sub, line);
        continue;
      }
      const std::string group = line.front();
      const auto value = [&](const cli::ArgDef& a) -> std::string {
        if (!a.possible_values.empty()) return std::string(a.possible_values.front());
        if (a.kind != cli::ValueKind::Text && a.kind != cli::ValueKind::Path) return "1";
        if (a.id == "name") return group == "adapter" ? "echoer" : group == "shell" ? "term-0" : "lab1";
        const auto it = by_id.find(a.id);
        return it == by_id.end() ? "x" : it->second;
      };
      for (const cli::ArgDef& a : sub->args) {
        std::string name = a.long_name.empty() ? std::string(a.id) : std::string(a.long_name);
        std::replace(name.begin(), name.end(), '_', '-');
        if (a.positional) {
          if (a.required) line.push_back(value(a));
        } else if (a.kind == cli::ValueKind::Flag) {
          if (a.id == "yes") line.push_back("--yes");  // nothing waits for an answer
        } else if (a.required || a.id == "owner") {
          line.insert(line.end(), {"--" + name, value(a)});
        }
      }
      lines.push_back(std::move(line));
    }
  };
  walk(walk, cli::kRootCommand, {});
  return lines;
}

// Everything the data home holds, but the lock files that taking a turn
// or a store's lock leaves (they hold nothing); with `texts` false, the
// names and modes alone (two runs of one command write times that differ).
std::string home_contents(const fs::path& home, bool texts = true) {
  std::istringstream lines(sudo_test::snapshot(home));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    const std::string path = line.substr(0, line.find(' '));
    if (path.find("/.turns") != std::string::npos || path.ends_with(".lock")) continue;
    std::string entry = line.substr(home.string().size());
    if (!texts) entry = entry.substr(0, entry.find(' ', entry.find(' ', entry.find(' ') + 1) + 1));
    out += entry + "\n";
  }
  return out;
}

// Whether `with` is `without` with lines added, each naming `path`.
bool extra_lines_name(const std::string& without, const std::string& with, const std::string& path) {
  std::istringstream theirs(with);
  std::string rest;
  for (std::string line; std::getline(theirs, line);)
    if (line.find(path) == std::string::npos) rest += line + "\n";
  return rest == without && with != without;
}

// The lines that are in only one of `before` and `after`, marked - and +.
std::string changed_lines(const std::string& before, const std::string& after) {
  const auto lines = [](const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  const std::set<std::string> a = lines(before), b = lines(after);
  std::string out;
  for (const std::string& l : a)
    if (!b.contains(l)) out += "- " + l + "\n";
  for (const std::string& l : b)
    if (!a.contains(l)) out += "+ " + l + "\n";
  return out;
}

// Every command of `kyt --help` with each store folder at mode 000, each run
// on a fresh copy of one data home: it either does not need that folder (it
// answers, and leaves the data home, as with the folder readable) or names
// it in its failure line, exits non-zero and changes nothing.
TEST_F(UnreadableFolders, EveryCommandNamesAStoreFolderItCannotReadOrDoesNotNeedIt) {
  // This node's identity, a grant and a subnet, as the user's.
  write("identity/node.key", std::string(64, '7'));
  write("identity/trust/grants.json",
        R"({"rows":[{"capability":"spawn-shell","agent":"scout","node":"n1"}]})");
  write("identity/subnet.json",
        R"({"subnets":[{"name":"lab1","seed_hex":")" + std::string(40, 'a') + R"(","epoch":1,"created":"1"}]})");
  populate();
  // The daemon cannot start here (its runtime folder cannot be written), so
  // no background process changes the data home meanwhile.
  ASSERT_EQ(::chmod((user_home_ / "run").c_str(), 0500), 0);
  const fs::path kept = user_home_ / "kept";
  ASSERT_TRUE(testing::run_process({"/bin/cp", "-a", home_.string(), kept.string()}, {}).exited_with(0));
  const std::string fresh = home_contents(kept);
  const auto renew = [&] {
    fs::remove_all(home_);
    ASSERT_TRUE(testing::run_process({"/bin/cp", "-a", kept.string(), home_.string()}, {}).exited_with(0));
  };
  // Commands that wait for a peer, a terminal or the network are left out.
  const std::map<std::string, std::string> left_out = {
      {"ready", "listens until it is stopped"},
      {"api listen", "listens until it is stopped"},
      {"rc", "attaches this terminal"},
      {"daemon run", "runs the daemon in the foreground"},
      {"update apply", "reaches the release origin"},
      {"update fetch", "reaches the release origin"},
  };
  const std::vector<std::string> folders = {"identity",     "identity/trust",    "identity/registry", "ulkery",
                                            "ulkery/scout", "ulkery/bob/shells", "adapters",          "adapters/echoer"};
  const auto joined = [](const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
  };
  for (const std::vector<std::string>& line : every_command_line()) {
    const std::string command = joined(line);
    if (std::ranges::any_of(left_out, [&](const auto& l) { return command.starts_with(l.first); })) continue;
    SCOPED_TRACE(command);
    renew();
    const ProcessResult readable = kyt(line, "");
    const std::string after_readable = home_contents(home_, false);
    for (const std::string& folder : folders) {
      SCOPED_TRACE(folder);
      renew();
      const fs::path locked = home_ / folder;
      struct stat st {};
      ASSERT_EQ(::stat(locked.c_str(), &st), 0);
      ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
      const ProcessResult r = kyt(line, "");
      ::chmod(locked.c_str(), st.st_mode & 07777);
      const std::string after = home_contents(home_);
      const std::string after_names = home_contents(home_, false);
      const bool unneeded = r.exit_code == readable.exit_code && r.out == readable.out && r.err == readable.err &&
                            after_names == after_readable;
      // A scan over many items that meets one it cannot read says so in a
      // line of its own, naming it, and answers as it would for the rest.
      const bool skipped_and_said = r.exit_code == readable.exit_code && r.out == readable.out &&
                                    after_names == after_readable &&
                                    extra_lines_name(readable.err, r.err, locked.string());
      const bool named = !r.timed_out && r.exit_code > 0 && (r.err + r.out).find(locked.string()) != std::string::npos &&
                         after == fresh;
      EXPECT_TRUE(unneeded || skipped_and_said || named)
          << "with the folder readable: " << readable.describe() << "\nwith it at mode 000: " << r.describe()
          << (after == fresh ? "" : "\nthe data home changed:\n" + changed_lines(fresh, after))
          << (after_names == after_readable ? "" : "\nunlike with it readable:\n" + changed_lines(after_readable, after_names));
    }
  }
}

}  // namespace
}  // namespace kyt::cli
