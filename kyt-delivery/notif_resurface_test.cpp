/*
 * Checks which missed notifications reach an endpoint that wakes, what is recorded for them, and
 * which shell adapters are started for one. Rows are inserted with chosen times and seen sets, so
 * a test can place them on either side of the window. Deliveries are read back from the sleeper's
 * spool. The adapter test registers real manifests and has a small script write its arguments to a
 * file. That script runs detached, so its output has to be polled for.
 */
#include "kyt-delivery/notif_resurface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kyt-runtime/adapter_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-store/spool.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;
using Out = ResurfaceOutcome;

// Larger than the window of 3,600,000, so that kNow minus the window stays positive in unsigned
// arithmetic, and a row last surfaced at 0 is well outside the window.
constexpr std::uint64_t kNow = 100'000'000;

class ResurfaceTest : public kyt::testing::KytTest {
 protected:
  // The environment is set before the perch root and the store are resolved. The sleeper is online
  // but has no listener, so its deliveries are expected as code 1, spooled.
  void SetUp() override {
    env_.emplace(kyt.overrides());
    root_ = store::ulkery_dir();
    view_.subnets = {{"lab", false}, {"quiet", true}};
    auto s = store::NotifStore::open();
    ASSERT_TRUE(s.has_value());
    notifs_.emplace(std::move(*s));
    fs::create_directories(root_ / "sleeper");
    std::ofstream(root_ / "sleeper" / "info.json")
        << R"({"id":"sleeper","started":"100","pid":0,"session_id":"s","state":"ready_agent","status":"online"})";
  }

  // Inserts the row as given instead of posting it, because the tests need fixed ids, surfacing
  // times and seen sets.
  store::NotifRow add(std::string id, std::string subnet, std::uint64_t created, std::uint64_t surfaced,
                      std::set<std::string> seen = {}, bool dismissed = false) {
    store::NotifRow row{id, subnet, "agent", "issuer", "body of " + id, created, dismissed, seen, surfaced};
    EXPECT_TRUE(notifs_->insert(row).has_value());
    return row;
  }

  std::optional<kyt::testing::ScopedEnv> env_;
  fs::path root_;
  SubnetView view_;
  std::optional<store::NotifStore> notifs_;
};

TEST_F(ResurfaceTest, OutcomesPerRowAndWhatGetsMarked) {
  add("n:1", "lab", 1, 0);                                       // never surfaced
  add("n:2", "lab", 2, 0, {"sleeper"});                          // already seen
  // Age 3,599,999, one millisecond short of the window; the next row is exactly 3,600,000 old and
  // is delivered.
  add("n:3", "lab", 3, kNow - kResurfaceWindowMs + 1);           // inside the window
  add("n:4", "lab", 4, kNow - kResurfaceWindowMs);               // window just over
  add("n:5", "lab", 5, 0, {}, true);                             // dismissed
  add("n:6", "lab", 6, kNow + 50);                               // surfaced "after" now: floored to 0
  add("q:1", "quiet", 1, 0);                                     // hidden there
  add("x:1", "elsewhere", 1, 0);                                 // not one of our subnets

  auto got = resurface_notifications(*notifs_, "sleeper", view_, root_, kNow, kResurfaceWindowMs);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The dismissed n:5 and the foreign x:1 do not appear at all, whereas a hidden row is listed
  // with its outcome. The order is that of the view's subnets, then of the rows.
  const std::vector<std::pair<std::string, Out>> want = {
      {"n:1", Out{Out::Delivered{1}}}, {"n:2", Out{Out::Seen{}}},      {"n:3", Out{Out::Throttled{}}},
      {"n:4", Out{Out::Delivered{1}}}, {"n:6", Out{Out::Throttled{}}}, {"q:1", Out{Out::Hidden{}}},
  };
  EXPECT_EQ(*got, want);

  for (std::string_view id : {"n:1", "n:4"}) {
    auto row = notifs_->get(id);
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE((*row)->seen.contains("sleeper")) << id;
    EXPECT_EQ((*row)->last_surfaced_ms, kNow) << id;
  }
  // A hidden row must stay unmarked: were it marked seen or surfaced, it would be skipped or
  // throttled once the endpoint becomes visible.
  auto hidden = notifs_->get("q:1");
  ASSERT_TRUE(hidden && *hidden);
  EXPECT_TRUE((*hidden)->seen.empty());
  EXPECT_EQ((*hidden)->last_surfaced_ms, 0u);
  auto spooled = store::Spool::pending_rows(root_ / "sleeper");
  ASSERT_TRUE(spooled.has_value());
  ASSERT_EQ(spooled->size(), 2u);
  EXPECT_NE((*spooled)[0].body.find("body of n:1"), std::string::npos);
  EXPECT_NE((*spooled)[1].body.find("body of n:4"), std::string::npos);

  // Another endpoint waking now is throttled on what was just shown; the
  // same endpoint later sees them as seen.
  got = resurface_notifications(*notifs_, "other", view_, root_, kNow + 1, kResurfaceWindowMs);
  ASSERT_TRUE(got.has_value());
  // n:1 was surfaced at kNow, so its age is 1 for this endpoint too, though "other" has never seen
  // it.
  EXPECT_EQ((*got)[0], (std::pair<std::string, Out>{"n:1", Out{Out::Throttled{}}}));
  // Two windows later throttling can no longer be the reason, so the outcome has to come from the
  // seen set.
  got = resurface_notifications(*notifs_, "sleeper", view_, root_, kNow + 2 * kResurfaceWindowMs, kResurfaceWindowMs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0], (std::pair<std::string, Out>{"n:1", Out{Out::Seen{}}}));
}

TEST_F(ResurfaceTest, StoreFailureDiscardsTheOutcomes) {
  add("n:1", "lab", 1, 0);
  // With the table gone, listing the open rows is the first step to fail, which fixes the expected
  // prefix.
  ASSERT_TRUE(notifs_->db().exec("DROP TABLE notifs").has_value());
  auto got = resurface_notifications(*notifs_, "sleeper", view_, root_, kNow, kResurfaceWindowMs);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("undismissed: ")) << got.error();
}

TEST_F(ResurfaceTest, PeerTextsReachTheAgentWithoutControlCharacters) {
  // The escape byte and the bell are removed one by one, not whole terminal sequences: "]0;pwn"
  // and "[2J" remain as harmless-looking printable text.
  store::NotifRow row{"n:9", "lab", "agent", "evil\x1b]0;pwn\x07", "line\x1b[2J one\nline two", 1, false, {}, 0};
  ASSERT_TRUE(notifs_->insert(row).has_value());
  auto got = resurface_notifications(*notifs_, "sleeper", view_, root_, kNow, kResurfaceWindowMs);
  ASSERT_TRUE(got.has_value());
  auto spooled = store::Spool::pending_rows(root_ / "sleeper");
  ASSERT_TRUE(spooled && spooled->size() == 1u);
  EXPECT_EQ((*spooled)[0].from_id, "evil]0;pwn");
  // The line break of the body survives as <br> in the rendered event.
  EXPECT_NE((*spooled)[0].body.find("line[2J one<br>line two"), std::string::npos) << (*spooled)[0].body;
  EXPECT_EQ((*spooled)[0].body.find('\x1b'), std::string::npos);
  EXPECT_EQ((*spooled)[0].body.find('\x07'), std::string::npos);
}

using kyt::testing::read_file;

// Polls for `file` to hold `lines` lines; launched roles run detached.
std::string wait_lines(const fs::path& file, std::size_t lines) {
  // Kept outside the lambda so that the last content read is returned even when the wait runs out,
  // and the failing comparison then shows it.
  std::string text;
  kyt::testing::eventually([&] {
    text = read_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
  });
  return text;
}

TEST_F(ResurfaceTest, ShellNotifRolesRunOncePerAdapterWithTheRowFilledIntoWords) {
  kyt::testing::TempDir tmp;
  const fs::path calls = tmp / "calls.txt";
  // Writes one line per argument and appends, so words split wrongly or a second run would show up
  // as extra lines.
  const fs::path script = tmp.write("notif.sh", fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '{}'\n",
                                                            calls.string()));
  auto manifest = [](std::string name, std::string kind, std::string notif) {
    std::string text = fmt::format(
        "[adapter]\nname = \"{}\"\nkind = \"{}\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n", name, kind);
    if (kind == "shell") text += "[shell]\nspawn = \"sh\"\n";
    if (!notif.empty()) text += fmt::format("[session.notif]\ncommand = \"{}\"\n", notif);
    return text;
  };
  // The doubled braces leave single ones after formatting, so the manifest holds {notif_id} and
  // the others for the launcher to fill in.
  const std::string role = fmt::format("/bin/sh {} {{notif_id}} {{notif_from}} {{notif_subnet}} {{notif_body}}",
                                       script.string());
  struct Adapter {
    std::string name, kind, notif;
  };
  // Each adapter stands for one rule: "shellad" is used by two shells and runs once, "plain"
  // declares no role, "harn" is not of kind shell, "broken" cannot be started and "unused" has no
  // shell.
  const std::vector<Adapter> adapters = {
      {"shellad", "shell", role},
      {"plain", "shell", ""},
      {"harn", "harness", role},
      {"broken", "shell", "/nonexistent/notif-viewer {notif_id}"},
      {"unused", "shell", role},
  };
  for (const Adapter& a : adapters) {
    const fs::path src = tmp.write("src/" + a.name + "/manifest.toml", manifest(a.name, a.kind, a.notif)).parent_path();
    auto reg = runtime::register_adapter(store::adapters_dir(), src, 1000);
    ASSERT_TRUE(reg.has_value()) << a.name << ": " << reg.error().to_string();
  }
  for (auto [name, adapter] : std::vector<std::pair<std::string, std::string>>{
           {"sh-1", "shellad"}, {"sh-2", "shellad"}, {"pl-1", "plain"}, {"ha-1", "harn"}, {"br-1", "broken"}}) {
    ASSERT_TRUE(store::ShellInfo::write(store::shell_dir(root_, "sleeper", name),
                                        store::new_shell_info("sleeper", adapter)));
  }
  // The spaces, the semicolon and the $(...) must arrive as plain text within a single argument;
  // the expected output below shows neither splitting nor expansion.
  store::NotifRow row{"node:7", "lab", "agent", "scout@node", "two words; $(rm -rf x) \x1b[2J", 1, false, {}, 0};

  ::testing::internal::CaptureStderr();
  const std::size_t launched = notify_endpoint_shells(root_, "sleeper", row);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(launched, 1u);
  EXPECT_TRUE(err.starts_with("NOTIF_SHELL_RENDER_DROP:node:7:broken: failed to spawn session: ")) << err;
  // One line in all: adapters that are merely skipped leave no message.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // Waits for four lines, one per placeholder in the command.
  EXPECT_EQ(wait_lines(calls, 4), "node:7\nscout@node\nlab\ntwo words; $(rm -rf x) [2J\n");

  EXPECT_EQ(notify_endpoint_shells(root_, "nobody", row), 0u);
}

}  // namespace
}  // namespace kyt::daemon
