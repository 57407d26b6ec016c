// Remote sessions between two machines paired with commands: a program
// hosted on A is watched and then driven from B with `kyt rc` in a terminal,
// detached and re-attached with an exact repaint; and a 100 MB file pushed
// from A into B's transfers folder survives a cut of B's link in the middle
// of the transfer and arrives byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "e2e/paired_homes_test_support.h"
#include "e2e/xfer_pusher.h"
#include "kyt-blackbox/tmux_pane_test_support.h"
#include "kyt-json/ndjson.h"
#include "kyt-wire/bulk_records.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::PairedHomes;
using testing::TmuxPane;
using namespace std::chrono_literals;

TEST(RemoteAttachAcrossNodes, ViewThenControlDetachAndReattachWithAnExactRepaint) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "a");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];

  // An adapter whose program says it is ready and echoes what it reads.
  ASSERT_NO_FATAL_FAILURE(testing::add_catter_adapter(a));
  auto run = a.run({"endpoint", "run", "--adapter", "catter", "--id", "e1", "--start"});
  ASSERT_TRUE(run.exited_with(0)) << run.describe() << a.log();
  EXPECT_TRUE(run.err.ends_with("ENDPOINT_RUN_STARTED:e1 (attach with kyt rc e1)\n")) << run.err;
  ASSERT_TRUE(eventually([&] {
    return testing::read_file(b.registry_dir() / "lab.json").find("\"e1\"") != std::string::npos;
  })) << nodes.logs();

  // The viewer on B sees the screen and its keys reach nothing.
  TmuxPane viewer("trap true INT; " + testing::rc_command_line(b, {"e1", "--view"}));
  ASSERT_TRUE(viewer.wait_for("ready e1")) << viewer.last << nodes.logs();
  viewer.type("ignored");
  viewer.keys({"Enter"});

  // The controller on B types; both panes show the echo.
  {
    TmuxPane control(testing::rc_command_line(b, {"e1"}));
    ASSERT_TRUE(control.wait_for("ready e1")) << control.last << nodes.logs();
    control.type("hello from beta");
    control.keys({"Enter"});
    ASSERT_TRUE(control.wait_for("hello from beta\nhello from beta")) << control.last;
    ASSERT_TRUE(viewer.wait_for("hello from beta\nhello from beta")) << viewer.last;
    control.keys({"C-b", "d"});
    ASSERT_TRUE(control.wait_for("[exit 0]")) << control.last;
    EXPECT_EQ(control.screen(),
              "ready e1\nhello from beta\nhello from beta\n\n[detached — 'e1' still running]\n[exit 0]\n");
  }
  EXPECT_EQ(viewer.screen(), "ready e1\nhello from beta\nhello from beta\n") << "the viewer's keys reached nothing";
  viewer.keys({"C-c"});
  ASSERT_TRUE(viewer.wait_for("[exit 0]")) << viewer.last;

  // A new attach repaints the session as it stands.
  TmuxPane again(testing::rc_command_line(b, {"e1"}));
  ASSERT_TRUE(again.wait_for("hello from beta\nhello from beta")) << again.last;
  EXPECT_EQ(again.screen(), "ready e1\nhello from beta\nhello from beta\n");
  again.type("more");
  again.keys({"Enter"});
  ASSERT_TRUE(again.wait_for("more\nmore")) << again.last;
  again.keys({"C-b", "d"});
  ASSERT_TRUE(again.wait_for("[exit 0]")) << again.last;

  // The address that names the node attaches to the same session.
  auto addressed = b.run({"rc", "e1@alpha"}, std::string("by address\n"));
  EXPECT_TRUE(addressed.exited_with(0)) << addressed.describe() << nodes.logs();
  EXPECT_NE(addressed.out.find("hello from beta"), std::string::npos) << addressed.out;
  EXPECT_TRUE(addressed.out.ends_with("\r\n[detached — 'e1@alpha' still running]\n")) << addressed.out;
}

// The bytes_done of B's progress record of a push, 0 when it has none.
std::uint64_t bytes_received(const testing::DaemonHome& home, const std::string& token) {
  const std::string text =
      testing::read_file(home.env.kyt_home() / "scratch" / "net" / "xfer-progress" / (token + ".recv.json"));
  const auto at = text.find("\"bytes_done\":");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 13));
}

TEST(TransferAcrossNodes, AHundredMegabytesSurviveACutLinkAndArriveWhole) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "x");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  // The push names an endpoint of B that admits A: inbox, registered once.
  ASSERT_TRUE(b.run({"ready", "inbox", "--once"}).exited_with(0));

  std::string data(100 * 1000 * 1000, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(data.data(), static_cast<std::streamsize>(data.size()));
  const std::string xfer = "big-1";
  const auto started = std::chrono::steady_clock::now();
  e2e::XferPusher pusher([&] { return a.client(); }, b.dial_addr(nodes.ip(1)));
  ASSERT_TRUE(pusher.open("drop/big.bin", data.size(), xfer)) << nodes.logs();

  // Past 40 MB B's link goes down for a few seconds while A keeps sending
  // (on a shared loopback no link can be cut: the transfer runs whole).
  bool cut = false;
  const bool first_leg = pusher.send_from(xfer, data, 0, [&](std::uint64_t sent) {
    if (!cut && sent >= 40'000'000 && nodes.namespaced()) {
      cut = nodes.cut(1);
      EXPECT_TRUE(cut);
      const auto until = std::chrono::steady_clock::now() + 3s;  // the length of the outage itself
      while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(nodes.heal(1));
    }
    return true;
  });
  // When the connection did not outlive the outage, the push resumes on a new
  // stream from what B reports it holds.
  int resumes = 0;
  bool whole = first_leg;
  while (!whole && resumes < 3) {
    ++resumes;
    const std::uint64_t held = bytes_received(b, xfer);
    if (!pusher.open("drop/big.bin", data.size(), xfer)) continue;
    whole = pusher.send_from(xfer, data, held - held % 65536, [](std::uint64_t) { return true; });
  }
  ASSERT_TRUE(whole) << nodes.logs();
  const std::string answer = pusher.finish(xfer, data.size());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(answer, json::ndjson_encode(wire::XferRecord{wire::XferDone{xfer, data.size()}})) << nodes.logs();
  std::cout << "[ transfer ] 100 MB " << (cut ? "with a 3 s outage" : "without an outage") << " in " << seconds
            << " s, " << resumes << " resume(s)\n";

  const fs::path landed = b.env.kyt_home() / "transfers" / "drop" / "big.bin";
  ASSERT_EQ(fs::file_size(landed), data.size());
  std::string arrived(data.size(), '\0');
  std::ifstream(landed, std::ios::binary).read(arrived.data(), static_cast<std::streamsize>(arrived.size()));
  EXPECT_TRUE(arrived == data) << "the file arrived changed";
  EXPECT_FALSE(fs::exists(landed.parent_path() / "big.bin.big-1.part"));
  EXPECT_EQ(testing::read_file(b.env.kyt_home() / "scratch" / "net" / "xfer-progress" / "big-1.recv.json"),
            R"({"xfer_id":"big-1","path":"drop/big.bin","bytes_done":100000000,"bytes_total":100000000,"state":"done"})");
}

}  // namespace
}  // namespace kyt
