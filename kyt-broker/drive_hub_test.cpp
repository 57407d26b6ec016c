#include "kyt-broker/drive_hub.h"
#include "kyt-ipc/drive_hub_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "kyt-broker/hub_test_support.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

using namespace hub_test;

class DriveHubTest : public kyt::testing::KytTest {
 protected:
  void SetUp() override {
    server_ = std::thread([this] { (void)serve_drive_hub(addr(), hub_); });
    wait_for_socket(addr());
  }
  void TearDown() override { server_.detach(); }

  SocketAddr addr() const { return {kyt.runtime_dir(), proto::socket_names_for(kyt.kyt_home()).drive}; }
  std::optional<std::string> take(std::string_view key_shell, std::string_view token) {
    auto got = drive_hub_take(addr(), "ana", key_shell, token);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : std::nullopt;
  }
  void write(std::string_view shell, std::string_view token, std::string_view frame) {
    ASSERT_TRUE(drive_hub_write(addr(), "ana", shell, token, frame));
  }

  std::shared_ptr<DriveHub> hub_ = std::make_shared<DriveHub>();
  std::thread server_;
};

// Each step runs on its own connection, in order; a take's answer is
// checked against `want` (nullopt: the empty result).
struct Step {
  enum Op { Write, Take, Clear } op;
  std::string shell;
  std::string token;
  std::string frame;  // Write: the frame; Take: the expected frame ("" for none)
};

TEST_F(DriveHubTest, SlotsFollowWritesTakesAndClears) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"take on an empty slot", {{Step::Take, "build", "t", ""}}},
      {"write then take, once", {{Step::Write, "build", "t", "f1"}, {Step::Take, "build", "t", "f1"},
                                 {Step::Take, "build", "t", ""}}},
      {"a second write replaces the first and its token",
       {{Step::Write, "build", "t1", "f1"}, {Step::Write, "build", "t2", "f2"}, {Step::Take, "build", "t1", ""},
        {Step::Write, "build", "t1", "f1"}, {Step::Write, "build", "t2", "f2"}, {Step::Take, "build", "t2", "f2"}}},
      {"a wrong token empties the slot",
       {{Step::Write, "build", "tok", "f"}, {Step::Take, "build", "tox", ""}, {Step::Take, "build", "tok", ""}}},
      {"a longer or shorter token is wrong",
       {{Step::Write, "build", "tok", "f"}, {Step::Take, "build", "tok1", ""}, {Step::Write, "build", "tok", "f"},
        {Step::Take, "build", "to", ""}}},
      {"clear then take", {{Step::Write, "build", "t", "f"}, {Step::Clear, "build", "", ""},
                           {Step::Take, "build", "t", ""}}},
      {"clear on an empty slot", {{Step::Clear, "build", "", ""}, {Step::Take, "build", "t", ""}}},
      {"keys are independent",
       {{Step::Write, "build", "t", "fb"}, {Step::Write, "test", "t", "ft"}, {Step::Clear, "build", "", ""},
        {Step::Take, "test", "t", "ft"}}},
  };
  // One connection per case: requests on it are handled in order, while
  // the unanswered writes and clears of separate connections could race.
  const auto key = [](const Step& s) { return R"({"owner":"ana","shell_id":")" + s.shell + '"'; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = client(addr());
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Step::Write:
          send(conn, "drive_write", key(step) + R"(,"token":")" + step.token + R"(","frame":")" + step.frame + "\"}");
          break;
        case Step::Clear: send(conn, "drive_clear", key(step) + "}"); break;
        case Step::Take:
          send(conn, "drive_take", key(step) + R"(,"token":")" + step.token + "\"}");
          EXPECT_EQ(read_text(conn),
                    step.frame.empty() ? "drive_result {}" : R"(drive_result {"frame":")" + step.frame + "\"}");
          break;
      }
    }
    // Leave every slot empty for the next case.
    for (const char* shell : {"build", "test"}) send(conn, "drive_clear", R"({"owner":"ana","shell_id":")" + std::string(shell) + "\"}");
    send(conn, "drive_take", R"({"owner":"ana","shell_id":"build","token":""})");
    EXPECT_EQ(read_text(conn), "drive_result {}");
  }
}

TEST_F(DriveHubTest, WireFormsAndConnectionHandling) {
  auto conn = client(addr());
  // Writes and clears answer nothing; other kinds are ignored.
  send(conn, "drive_write", R"({"owner":"ana","shell_id":"build","token":"t","frame":"hello"})");
  send(conn, "drive_result", "{}");
  send(conn, "drive_clear", R"({"owner":"ana","shell_id":"nothing"})");
  EXPECT_TRUE(quiet(conn));
  send(conn, "drive_take", R"({"owner":"ana","shell_id":"build","token":"t"})");
  EXPECT_EQ(read_text(conn), R"(drive_result {"frame":"hello"})");
  send(conn, "drive_take", R"({"owner":"ana","shell_id":"build","token":"t"})");
  EXPECT_EQ(read_text(conn), "drive_result {}");

  // A request missing a key closes the connection and parks nothing.
  struct Bad {
    const char* kind;
    const char* payload;
  };
  for (const Bad& bad : {Bad{"drive_write", R"({"owner":"ana","shell_id":"build","token":"t"})"},
                         Bad{"drive_take", R"({"owner":"ana","shell_id":"build"})"},
                         Bad{"drive_clear", R"({"owner":"ana"})"},
                         Bad{"drive_write", R"({"owner":"ana","shell_id":"build","token":"t","frame":7})"}}) {
    SCOPED_TRACE(bad.payload);
    auto c = client(addr());
    send(c, bad.kind, bad.payload);
    EXPECT_EQ(read_text(c), "<closed>");
  }
  EXPECT_EQ(take("build", "t"), std::nullopt);
}

TEST_F(DriveHubTest, OversizedWriteFailsOnTheClientAndParksNothing) {
  const std::string huge(proto::kMaxFrameLen, 'x');
  EXPECT_FALSE(drive_hub_write(addr(), "ana", "build", "t", huge));
  EXPECT_EQ(take("build", "t"), std::nullopt);
}

// A write past a shell's limit reaches the hub only from a client that does
// not check: the hub closes that connection and parks nothing, and the
// frame parked before is gone too, never typed in its place.
TEST_F(DriveHubTest, AWritePastTheShellLimitClosesTheConnectionAndParksNothing) {
  write("build", "t", "older");
  auto conn = client(addr());
  const std::string frame(kDriveParkedPerShell + 1, 'x');
  send(conn, "drive_write", R"({"owner":"ana","shell_id":"build","token":"t","frame":")" + frame + "\"}");
  EXPECT_EQ(read_text(conn), "<closed>");
  EXPECT_EQ(take("build", "t"), std::nullopt);

  auto refused = drive_hub_write(addr(), "ana", "build", "t", frame);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "drive frame of 8388609 bytes refused: a shell holds at most 8388608 bytes parked");
}

TEST(DriveHubLimits, ParkedBytesAreBoundedPerShellAndInAll) {
  DriveHub hub(DriveHub::Limits{.per_shell = 10, .total = 25});
  EXPECT_TRUE(hub.park("ana", "a", "t", std::string(10, 'a')));
  auto over = hub.park("ana", "b", "t", std::string(11, 'b'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "drive frame of 11 bytes refused: a shell holds at most 10 bytes parked");
  EXPECT_TRUE(hub.park("ana", "b", "t", std::string(10, 'b')));
  auto full = hub.park("ana", "c", "t", std::string(6, 'c'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(),
            "drive frame of 6 bytes refused: 20 bytes are already parked for other shells (at most 25 in all)");
  EXPECT_FALSE(hub.parked("ana", "c"));
  // Replacing a shell's frame, taking and clearing all give their bytes back.
  EXPECT_TRUE(hub.park("ana", "a", "t", std::string(9, 'a')));
  EXPECT_TRUE(hub.park("ana", "c", "t", std::string(6, 'c')));
  ASSERT_TRUE(hub.take("ana", "a", "t"));
  hub.clear("ana", "b");
  EXPECT_TRUE(hub.park("ana", "d", "t", std::string(10, 'd')));
  EXPECT_TRUE(hub.park("ana", "e", "t", std::string(9, 'e')));
  // A refused frame empties its slot: the older frame is not typed instead.
  EXPECT_FALSE(hub.park("ana", "d", "t", std::string(11, 'd')));
  EXPECT_FALSE(hub.parked("ana", "d"));
  // A taken frame put back counts again.
  auto taken = hub.take("ana", "e", "t");
  ASSERT_TRUE(taken);
  hub.restore("ana", "e", std::move(*taken));
  EXPECT_TRUE(hub.park("ana", "f", "t", std::string(10, 'f')));
  EXPECT_FALSE(hub.park("ana", "g", "t", std::string(1, 'g')));
}

TEST_F(DriveHubTest, AFrameWhoseReplyCannotBeWrittenWaitsForTheNextTake) {
  // A frame larger than the socket buffers: the hub's reply blocks until the
  // taker, which never reads, goes away, and then fails.
  const std::string frame(8 * 1024 * 1024, 'f');
  write("build", "t", frame);
  for (int i = 0; i < 2000 && !hub_->parked("ana", "build"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    auto conn = client(addr());
    send(conn, "drive_take", R"({"owner":"ana","shell_id":"build","token":"t"})");
    for (int i = 0; i < 2000 && hub_->parked("ana", "build"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(hub_->parked("ana", "build"));
  }  // hang up without reading
  for (int i = 0; i < 2000 && !hub_->parked("ana", "build"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::optional<std::string> got = take("build", "t");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), frame.size());
}

TEST(DriveHubRestore, ANewerParkOrAClearWins) {
  DriveHub hub;
  hub.park("ana", "build", "t", "old");
  auto taken = hub.take("ana", "build", "t");
  ASSERT_TRUE(taken);
  hub.restore("ana", "build", *taken);
  EXPECT_EQ(hub.take("ana", "build", "t")->frame, "old");

  hub.park("ana", "build", "t", "old");
  taken = hub.take("ana", "build", "t");
  hub.park("ana", "build", "t", "new");
  hub.restore("ana", "build", *taken);
  EXPECT_EQ(hub.take("ana", "build", "t")->frame, "new");

  hub.park("ana", "build", "t", "old");
  taken = hub.take("ana", "build", "t");
  hub.park("ana", "build", "t", "new");
  ASSERT_TRUE(hub.take("ana", "build", "t"));  // the newer one was delivered
  hub.restore("ana", "build", *taken);
  EXPECT_FALSE(hub.take("ana", "build", "t"));

  hub.park("ana", "build", "t", "old");
  taken = hub.take("ana", "build", "t");
  hub.clear("ana", "build");
  hub.restore("ana", "build", *taken);
  EXPECT_FALSE(hub.take("ana", "build", "t"));
}

}  // namespace
}  // namespace kyt::daemon
