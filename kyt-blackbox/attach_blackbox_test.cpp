// The terminal attach client (`kyt rc`) against a real daemon: a hosted
// program spawned through the broker with an endpoint id, the client in a
// tmux pane, the screens read back exactly.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-blackbox/tmux_pane_test_support.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-proto/ipc_session_records.h"
#include "test-support/eventually.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::TmuxPane;

// Shows each line it reads as "got[...]" with control characters made
// visible; "on" first asks for mouse reports (1000 and 1006).
constexpr std::string_view kLineEcho =
    "stty -echo; while IFS= read -r l; do [ \"$l\" = on ] && printf '\\033[?1000h\\033[?1006h'; "
    "printf 'got[%s]\\n' \"$l\" | cat -v; done";

class Attach : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override { start_daemon(); }

  // Spawns `program args` hosted by the broker for endpoint `id`, sized like
  // the panes below; its pid.
  std::uint32_t host(const std::string& id, const std::string& program, const std::vector<std::string>& args) {
    daemon::BrokerClient c = client();
    proto::SpawnReq spawn;
    spawn.program = program;
    spawn.args = args;
    spawn.rows = 24;
    spawn.cols = 80;
    spawn.endpoint = id;
    auto spawned = c.spawn(spawn);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().text());
    return spawned ? spawned->pid.value_or(0) : 0;
  }
  std::uint32_t host_cat(const std::string& id) { return host(id, "/bin/cat", {}); }
  std::uint32_t host_sh(const std::string& id, std::string_view script) {
    return host(id, "/bin/sh", {"-c", std::string(script)});
  }
  std::string rc(const std::vector<std::string>& args) { return testing::kyt_command_line(kyt, args); }
  std::string rc_line(const std::vector<std::string>& args) {
    std::vector<std::string> all{"rc"};
    all.insert(all.end(), args.begin(), args.end());
    return rc(all);
  }
};

TEST_F(Attach, TypingEchoesDetachKeepsTheSessionAndANewAttachRepaints) {
  if (!started_) return;
  host_cat("e1");
  std::string shown;
  {
    TmuxPane pane(rc_line({"e1"}));
    pane.type("hello");
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for("hello\nhello")) << pane.last;
    pane.keys({"C-b", "d"});
    ASSERT_TRUE(pane.wait_for("[exit 0]")) << pane.last;
    EXPECT_EQ(pane.screen(), "hello\nhello\n\n[detached — 'e1' still running]\n[exit 0]\n");
  }
  {
    TmuxPane pane(rc_line({"e1"}));
    ASSERT_TRUE(pane.wait_for("hello\nhello")) << pane.last;
    EXPECT_EQ(pane.screen(), "hello\nhello\n");
    pane.type("x");
    pane.keys({"C-b", "C-b"});
    pane.keys({"C-b", "d"});
    ASSERT_TRUE(pane.wait_for("[exit 0]")) << pane.last;
  }
}

}  // namespace
}  // namespace kyt
