// The real daemon commands with a sparse file of 2 GB in the place of a
// record they read: every command answers at once (a record past its size
// bound is refused from its size), the file is named as a damaged one where
// the command reads it, the daemon starts and a stop ends it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kyt-platform/process_facts.h"
#include "test-support/kyt_env.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::ProcessResult;

// A command held up reading the file is cut off after this long; the
// commands answer in well under it.
constexpr std::chrono::seconds kHugeRecordCommandBound{30};
constexpr off_t kHugeBytes = off_t{2} << 30;

class DaemonHugeRecords : public testing::KytTest {
 protected:
  void TearDown() override { (void)daemon({"stop", "--force"}); }

  ProcessResult daemon(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  ProcessResult run(const std::vector<std::string>& args) const {
    return kyt.run(args, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"NO_COLOR", "1"}}, std::string("hi"),
                   kHugeRecordCommandBound);
  }

  // Puts a sparse file of kHugeBytes where `record` is in the data home.
  void make_huge(const std::string& record) const {
    const fs::path path = kyt.kyt_home() / record;
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, kHugeBytes), 0) << path;
    ::close(fd);
  }
};

TEST_F(DaemonHugeRecords, AHugeRecordIsNamedAndHangsNoCommand) {
  const fs::path home = kyt.kyt_home();
  fs::create_directories(home / "ulkery" / "scout");
  testing::write_file(home / "ulkery" / "scout" / "info.json",
                      R"({"id":"scout","started":"1","pid":0,"session_id":"s1","state":"x"})");
  ASSERT_TRUE(run({"send", "scout", "--from", "bob"}).exited_with(0));  // makes the node key
  struct Case {
    std::string record;
    std::vector<std::string> args;  // run after the daemon started
    std::string said;               // part of what the command or the start says; empty: nothing asked
    bool set_aside = false;         // moved aside to "<record>.damaged-<ms>"
  };
  const std::string past_store = "it is larger than 16777216 bytes, the most it may hold";
  const std::vector<Case> cases = {
      {"identity/node.key", {"daemon", "status"},
       (home / "identity/node.key").string() + ": it is larger than 65536 bytes, the most it may hold"},
      {"identity/roster.json", {"subnet", "status"},
       (home / "identity/roster.json").string() + " does not decode (" + past_store + "); it was left in place"},
      {"identity/peer-addrs.json", {"daemon", "status"},
       (home / "identity/peer-addrs.json").string() + " does not decode (" + past_store + "); moved aside",
       true},
      {"daemon.json", {"subnet", "status"},
       "DAEMON_CONFIG_BAD: " + (home / "daemon.json").string() + ": " + past_store},
      {"identity/subnet.json", {"subnet", "status"}, "", true},
      {"identity/attachment.json", {"subnet", "status"}, "", true},
      {"identity/visibility.json", {"endpoint", "list"}, ""},
      {"hosted-now", {"daemon", "status"}, ""},
      {"ulkery/scout/info.json", {"send", "scout", "--from", "bob"}, ""},
      {"daemon-effects.log", {"daemon", "status"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const fs::path path = home / c.record;
    const fs::path kept = path.string() + ".kept";
    ASSERT_FALSE(daemon({"stop", "--force"}).timed_out);
    std::error_code ec;
    fs::rename(path, kept, ec);
    make_huge(c.record);
    const ProcessResult started = daemon({"start"});
    ASSERT_FALSE(started.timed_out) << started.describe();
    EXPECT_NE(started.err.find("DAEMON_STARTED"), std::string::npos) << started.describe();
    const ProcessResult r = run(c.args);
    ASSERT_FALSE(r.timed_out) << r.describe();
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.describe();
    const ProcessResult status = daemon({"status"});
    ASSERT_FALSE(status.timed_out) << status.describe();
    EXPECT_TRUE(status.out.starts_with("daemon: running (pid ")) << status.describe();
    const ProcessResult stopped = daemon({"stop"});
    ASSERT_FALSE(stopped.timed_out) << stopped.describe();
    EXPECT_NE(stopped.err.find("DAEMON_STOPPED"), std::string::npos) << stopped.describe();
    bool aside = false;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(path.filename().string() + ".damaged-")) continue;
      aside = true;
      EXPECT_EQ(fs::file_size(entry.path()), static_cast<std::uintmax_t>(kHugeBytes));
      fs::remove(entry.path());
    }
    EXPECT_EQ(aside, c.set_aside);
    // The journal a start read from its end is written again small.
    if (c.record == "daemon-effects.log") {
      EXPECT_LT(fs::file_size(path), std::uintmax_t{1} << 20);
    }
    fs::remove(path, ec);
    fs::rename(kept, path, ec);
  }
}

}  // namespace
}  // namespace kyt::cli
