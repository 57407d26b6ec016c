// Shells fed through their standard input: a session of a real broker.
#include <gtest/gtest.h>

#include "kyt-broker/broker_test_support.h"
#include "kyt-delivery/shell_delivery.h"
#include "kyt-platform/process_facts.h"
#include "kyt-runtime/shell_message.h"
#include "kyt-shell/link_token.h"
#include "kyt-shell/shell_host.h"
#include "kyt-shell/shell_test_support.h"
#include "test-support/eventually.h"

namespace kyt::shell {
namespace {

using daemon::testing::BrokerFixture;
using kyt::testing::eventually;
using testing::read_text;

// Hosts one shell, "box" of owner "own", in a live broker session. The services given to hosting,
// delivery and teardown all name the fixture's broker socket, so a test can host a shell, feed it
// and look at what its script wrote into the shell's folder.
class StdinShellTest : public BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    std::filesystem::create_directories(root() / "own");
    testing::write_text(root() / "own" / "info.json", "{}");
    auto created = store::create_shell(root(), "own", "box", std::nullopt);
    ASSERT_TRUE(created);
    name = *created;
    folder = store::shell_dir(root(), "own", name);
  }
  std::filesystem::path root() const { return world_->kyt_home() / "ulk"; }
  HostServices services() {
    HostServices s;
    // Copied by value into both lambdas, so the services don't depend on the fixture's broker
    // object when they run.
    const std::string socket = broker_->socket_name;
    s.broker_socket = [socket] { return std::expected<std::string, std::string>(socket); };
    s.deliver = [socket](const std::filesystem::path& r, std::string_view owner, std::string_view shell) {
      (void)daemon::deliver_shell_spool(socket, r, owner, shell);
    };
    s.clear_hubs = [](std::string_view, std::string_view) {};
    return s;
  }
  runtime::Shell section(std::string_view script) {
    runtime::Shell s;
    // The script lands between double quotes, so it must hold none of its own: one would end the
    // argument of sh -c early.
    s.spawn = "sh -c \"" + std::string(script) + "\"";
    s.command_receipt = runtime::CommandReceipt::std_in;
    return s;
  }
  std::string name;
  std::filesystem::path folder;
};

TEST_F(StdinShellTest, SessionIsLabelledSizedAndTakesLongSignedLinesWhole) {
  const std::string out = folder.string();
  // "line" is written under a temporary name and then renamed, so once it exists it is complete.
  // The final sleep keeps the process alive until teardown.
  auto pid = host_shell(root(), "own", name, "box",
                        section("stty size > " + out + "/size; head -n 1 > " + out + "/line.tmp; mv " + out +
                                "/line.tmp " + out + "/line; exec sleep 300"),
                        services());
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_NE(*pid, 0u);
  EXPECT_EQ(read_text(folder / "shell.pid"), std::to_string(*pid));
  // stty prints rows, then columns. The file is polled for its content, since the redirection
  // creates it empty before stty writes.
  ASSERT_TRUE(eventually([&] { return read_text(folder / "size") == "24 512\n"; })) << read_text(folder / "size");

  const auto token = read_link_token(folder);
  ASSERT_TRUE(token);
  // 64 * 1024 = 65536 characters, far beyond the 4096 bytes a Linux terminal holds for one line in
  // canonical mode; a cut line would fail the comparison below.
  const std::string body = runtime::render_shell_text_event("own", std::string(64 * 1024, 'x'));
  const std::string signed_line = runtime::sign_shell_message(shell_message_key(*token), body);
  ASSERT_TRUE(runtime::enqueue_shell_message(root(), "own", name, signed_line));
  auto delivered = daemon::deliver_shell_spool(broker_->socket_name, root(), "own", name);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 1u);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder / "line"); }));
  EXPECT_EQ(read_text(folder / "line"), signed_line + "\n");

  auto kept = teardown_shell(root(), "own", name, nullptr, services());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(*pid); }));
  EXPECT_TRUE(eventually([&] { return broker_->live_session_count() == 0; }));
}

// The script ends by itself after one line, so the 30000 ms limit is just an upper bound for a
// slow machine.
TEST_F(StdinShellTest, TeardownTypesTheSignedCloseMessage) {
  const std::string out = folder.string();
  runtime::Shell s = section("head -n 1 > " + out + "/close.tmp; mv " + out + "/close.tmp " + out + "/close");
  s.pre_close = "shut down";
  s.close_timeout_ms = 30000;
  auto pid = host_shell(root(), "own", name, "box", s, services());
  ASSERT_TRUE(pid) << pid.error();
  const auto token = read_link_token(folder);
  ASSERT_TRUE(token);
  auto kept = teardown_shell(root(), "own", name, &s, services());
  ASSERT_TRUE(kept) << kept.error();
  // Spelled out instead of rendered by a helper, which pins the exact text a shell receives.
  const std::string body = R"(<EVENT type="shell_close" from="own">shut down</EVENT>)";
  // Read without polling: this also holds teardown_shell to returning after the script has dealt
  // with the close line.
  EXPECT_EQ(read_text(folder / "close"), runtime::sign_shell_message(shell_message_key(*token), body) + "\n");
}

}  // namespace
}  // namespace kyt::shell
