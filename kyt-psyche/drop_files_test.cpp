/*
 * Runs the drop file functions against real files in temporary folders and checks what ends up on
 * disk, in the git log and on stderr. The fixture sets up a data home of its own for each test and
 * a separate folder for drops. Times and windows are passed in as plain numbers, so the precedence
 * cases do not depend on the real clock. Only the node key test sets up a key; the others rely on
 * there being none and expect vectors without an entry for this node.
 */
#include "kyt-psyche/drop_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kyt-context/context_store.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/epoch_counter.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::psyche {
namespace {

namespace fs = std::filesystem;
using kyt::testing::read_file;
using store::RouteHeader;
using store::RouteSource;

using kyt::testing::write_file;

// The peer entry is there so that tests can see whether a write carries the old vector over.
std::string header_line(RouteSource source, std::uint64_t at) {
  RouteHeader h;
  h.source = source;
  h.routed_at_ms = at;
  h.vector = {{"peer", 7}};
  return h.render();
}

// Spells the notice out by hand, so a change to its wording or its final newline fails the test.
std::string fmt_line(const fs::path& file, std::uint64_t window, std::uint64_t stamp) {
  return "PRECEDENCE_SUPPRESS:" + file.string() + " (llm write within " + std::to_string(window) +
         "ms of direct write @ " + std::to_string(stamp) + ")\n";
}

class DropFiles : public ::testing::Test {
 protected:
  kyt::testing::KytEnv env;
  // Must stay below env: members are built in declaration order and destroyed in reverse, so the
  // scope ends before the environment it came from.
  kyt::testing::ScopedEnv scope = env.enter();
  kyt::testing::TempDir drops;
  fs::path root() const { return store::tracked_dir(); }
  std::string subjects(const fs::path& worktree) const {
    kyt::testing::ProcessOptions o;
    o.env = kyt::testing::clean_env();
    auto r = kyt::testing::run_process({"/usr/bin/git", "-C", worktree.string(), "log", "--format=%s"}, o);
    // Error output is appended so that a failing git call shows its reason in the assertion
    // message.
    return r.out + r.err;
  }
};

TEST_F(DropFiles, CommuneAndSignoffDropsBecomeCommittedContext) {
  // The noise before the tag must be dropped, the marker stripped, and each section sent to its
  // own file.
  write_file(drops.path() / "ag-commune.md",
             "noise <live-context>\n live !!checkpoint!! facts \n</live-context>\n"
             "<project-context>project facts</project-context>");
  write_file(drops.path() / "ag-signoff.md", "  untagged farewell \n");
  auto r = consume_drop_files(drops.path(), "ag", "proj", 5000, 1000);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].kind, DropKind::Commune);
  EXPECT_EQ((*r)[0].writes, (std::vector<std::pair<RoutedWrite, ContextTarget>>{
                                {{RoutedWrite::Kind::Written, 5000}, ContextTarget::Live},
                                {{RoutedWrite::Kind::Written, 5000}, ContextTarget::Project}}));
  EXPECT_EQ((*r)[1].kind, DropKind::Signoff);
  // Untagged text is live text only, so the signoff makes one write where the commune made two.
  EXPECT_EQ((*r)[1].writes.size(), 1u);
  EXPECT_FALSE(fs::exists(drops.path() / "ag-commune.md"));
  EXPECT_FALSE(fs::exists(drops.path() / "ag-signoff.md"));

  const std::string live = read_file(context::live_context_path(root(), "ag"));
  const auto header = store::parse_route_header(live);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->source, RouteSource::Llm);
  EXPECT_EQ(header->node, std::nullopt);  // no node key on this machine
  // The signoff was applied second and replaced the commune's live facts, which by now remain only
  // in the history.
  EXPECT_EQ(live.substr(live.find('\n') + 1), "untagged farewell");
  const std::string project = read_file(context::project_context_path(root(), "proj", "ag"));
  EXPECT_EQ(project.substr(project.find('\n') + 1), "project facts");
  const std::string agent_log = subjects(context::agent_worktree(root(), "ag"));
  // Git lists the newest commit first. Two equal subjects show that the commune's text was
  // committed before the signoff replaced it; starts_with leaves room for older commits from
  // setting up the worktree.
  EXPECT_TRUE(agent_log.starts_with("commune: live (ag)\ncommune: live (ag)\n")) << agent_log;
  const std::string project_log = subjects(context::project_worktree(root(), "proj"));
  EXPECT_TRUE(project_log.starts_with("commune: project (ag)\n")) << project_log;
}

TEST_F(DropFiles, ProjectHalfNeedsAUsableKeyAndBlankLiveIsSkipped) {
  // A URL of 20 + 80 = 100 characters, which must be as unusable a key as the empty one.
  const std::string long_url = "https://example.com/" + std::string(80, 'r');
  for (const std::string& key : {std::string(), long_url}) {
    write_file(drops.path() / "ag-commune.md",
               "<project-context>p</project-context><live-context>!!checkpoint!! </live-context>");
    auto r = consume_drop_files(drops.path(), "ag", key, 5000, 1000);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    // The project half fails on its key and the live half is blank once its marker is stripped.
    // The drop still counts as consumed and is deleted, with no writes to report.
    EXPECT_TRUE((*r)[0].writes.empty());
    EXPECT_FALSE(fs::exists(drops.path() / "ag-commune.md"));
  }
  // Blank text is skipped before the live file is prepared, so not even an empty one may appear.
  EXPECT_FALSE(fs::exists(context::live_context_path(root(), "ag")));

  // A drop that is not UTF-8 stays for the next turn.
  write_file(drops.path() / "ag-commune.md", "\xff");
  // The read fails before anything is applied or removed.
  EXPECT_FALSE(consume_drop_files(drops.path(), "ag", "", 5000, 1000));
  EXPECT_TRUE(fs::exists(drops.path() / "ag-commune.md"));
}

TEST_F(DropFiles, LlmWritesGiveWayToRecentDirectWrites) {
  const fs::path file = drops.path() / "ctx.md";
  struct Case {
    RouteSource existing;
    std::uint64_t stamp;
    std::uint64_t now;
    std::uint64_t window;
    bool suppressed;
  } cases[] = {
      {RouteSource::Direct, 10'000, 10'999, 1000, true},   // window - 1 ms
      {RouteSource::Direct, 10'000, 11'000, 1000, false},  // at the window
      {RouteSource::Llm, 10'000, 10'001, 1000, false},     // llm never blocks
      {RouteSource::Direct, 10'500, 10'000, 1000, true},   // slightly ahead: 0 ms old
      {RouteSource::Direct, 11'001, 10'000, 1000, false},  // further ahead than the window
      {RouteSource::Direct, 10'000, 10'000, 0, false},     // no window
  };
  // The file is written anew for every case, so no case sees the header left by the one before.
  for (const Case& c : cases) {
    const std::string before = header_line(c.existing, c.stamp) + "\nold";
    write_file(file, before);
    ::testing::internal::CaptureStderr();
    auto r = write_routed_context(file, "new", RouteSource::Llm, c.now, c.window);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();
    if (c.suppressed) {
      EXPECT_EQ(*r, (RoutedWrite{RoutedWrite::Kind::Suppressed, c.stamp}));
      EXPECT_EQ(err, fmt_line(file, c.window, c.stamp));
      // Compares the whole file: a suppressed write may not even restamp the header.
      EXPECT_EQ(read_file(file), before);
    } else {
      EXPECT_EQ(*r, (RoutedWrite{RoutedWrite::Kind::Written, c.now})) << c.stamp << " " << c.now;
      EXPECT_EQ(err, "");
      const std::string after = read_file(file);
      const auto h = store::parse_route_header(after);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->routed_at_ms, c.now);
      EXPECT_EQ(h->vector, (store::RouteVector{{"peer", 7}}));  // carried over
      EXPECT_EQ(after.substr(after.find('\n') + 1), "new");
    }
  }
  // A merged vector takes the larger counter per key.
  write_file(file, header_line(RouteSource::Llm, 1) + "\nold");
  // The peer keeps 7 over the merged 3, and q, unknown to the old header, comes in with 9. A
  // direct write is used, which skips the precedence check.
  ASSERT_TRUE(write_routed_context(file, "x", RouteSource::Direct, 2, 0, store::RouteVector{{"peer", 3}, {"q", 9}}));
  EXPECT_EQ(store::parse_route_header(read_file(file))->vector, (store::RouteVector{{"peer", 7}, {"q", 9}}));
}

TEST_F(DropFiles, NodeKeyStampsNodeAndRaisesItsCounter) {
  // The key has to exist before the id is dereferenced below; with it, writes also draw on the
  // epoch counter.
  ASSERT_TRUE(store::load_node_key());
  const std::string node = *store::local_node_id_hex();
  // The temporary stream closes at the end of the statement, so the 41 is on disk before the write
  // reads it.
  std::ofstream(store::epoch_path()) << "41";
  const fs::path file = drops.path() / "ctx.md";
  RouteHeader old;
  old.source = RouteSource::Llm;
  old.vector = {{node, 100}, {"peer", 2}};
  write_file(file, old.render() + "\nold");
  ASSERT_TRUE(write_routed_context(file, "new", RouteSource::Llm, 9, 0));
  auto h = store::parse_route_header(read_file(file));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->node, node);
  // The counter (42) is behind what the text held (a counter file that went
  // back): the write still counts above the text it replaced.
  EXPECT_EQ(h->vector, (store::RouteVector{{node, 101}, {"peer", 2}}));
  EXPECT_EQ(store::compare_route_vectors(h->vector, old.vector), store::VectorOrder::ANewer);
  // Only the vector entry is lifted to 101; the counter file moves on by one, from 41 to 42.
  EXPECT_EQ(store::read_counter_file(store::epoch_path()), 42u);
  // The same text again still changes the file: a new stamp and count.
  ASSERT_TRUE(write_routed_context(file, "new", RouteSource::Llm, 10, 0));
  h = store::parse_route_header(read_file(file));
  EXPECT_EQ(h->routed_at_ms, 10u);
  // The counter gives 43, but the text already holds 101, so the entry becomes 102.
  EXPECT_EQ(h->vector.at(node), 102u);
  EXPECT_EQ(store::read_counter_file(store::epoch_path()), 43u);
  // A counter ahead of the text is taken as it is.
  std::ofstream(store::epoch_path()) << "500";
  ASSERT_TRUE(write_routed_context(file, "new", RouteSource::Llm, 11, 0));
  // The counter gives 501, above the 102 + 1 the text would ask for.
  EXPECT_EQ(store::parse_route_header(read_file(file))->vector.at(node), 501u);
}

TEST_F(DropFiles, SignoffSentinelSweep) {
  ::testing::internal::CaptureStderr();
  // Runs inside the capture as well, so the exact match further down also proves that a sweep with
  // nothing to remove prints nothing.
  auto r = sweep_signoff_sentinel(drops.path(), "ag");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  write_file(drops.path() / "ag-signoff.md", "stale");
  r = sweep_signoff_sentinel(drops.path(), "ag");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SIGNOFF_SWEEP:ag (removed stale sentinel)\n");
  EXPECT_FALSE(fs::exists(drops.path() / "ag-signoff.md"));
}

}  // namespace
}  // namespace kyt::psyche
