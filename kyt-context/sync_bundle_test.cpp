#include "kyt-context/sync_bundle.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyt-context/sync_test_support.h"

namespace kyt::context {
namespace {

using testing::ok;
using testing::prerequisites;
using testing::SyncTest;

TEST_F(SyncTest, BundlesCarryWhatTheRequesterLacks) {
  const std::string first = put(a, "scout", {{"live-context.md", "one\n"}});
  const fs::path bundle = dir_ / "out.bundle";

  // Unknown, missing and malformed names are skipped; no have: whole history.
  const std::vector<SyncWant> wants{{"a-scout", std::nullopt},
                                    {"a-missing", std::nullopt},
                                    {"a-..", std::nullopt},
                                    {"x-scout", std::nullopt}};
  EXPECT_EQ(ok(create_sync_bundle(a, bundle, wants)), std::vector<std::string>{"a-scout"});
  EXPECT_TRUE(prerequisites(bundle).empty());
  EXPECT_EQ(ok(fetch_sync_bundle(b, bundle)), (FetchedTips{{"a-scout", first}}));
  EXPECT_EQ(git({"-C", b.seed.string(), "rev-parse", "refs/kyt-sync/a-scout"}), first);
  EXPECT_FALSE(ok(git_branch_exists(b, "a-scout"))) << "local branches change only in the merge";

  // Up to date, or ahead of us: nothing to send, no file.
  fs::remove(bundle);
  const std::vector<SyncWant> current{{"a-scout", first}};
  EXPECT_EQ(ok(create_sync_bundle(a, bundle, current)), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(bundle));
  ASSERT_TRUE(merge(b, "a-scout", first).created);
  const std::string ahead = put(b, "scout", {{"live-context.md", "b's\n"}});
  ASSERT_EQ(send(b, a, "a-scout"), ahead);
  const std::vector<SyncWant> requester_ahead{{"a-scout", ahead}};
  EXPECT_EQ(ok(create_sync_bundle(a, bundle, requester_ahead)), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(bundle));

  // A have known here excludes its history; an unknown or malformed one does not.
  const std::string second = put(a, "scout", {{"other.md", "two\n"}});
  const std::vector<SyncWant> known{{"a-scout", first}};
  ASSERT_EQ(ok(create_sync_bundle(a, bundle, known)), std::vector<std::string>{"a-scout"});
  EXPECT_EQ(prerequisites(bundle), std::vector<std::string>{first});
  for (const std::string& have : {std::string(40, 'e'), std::string("--all"), std::string("HEAD")}) {
    fs::remove(bundle);
    const std::vector<SyncWant> unknown{{"a-scout", have}};
    ASSERT_EQ(ok(create_sync_bundle(a, bundle, unknown)), std::vector<std::string>{"a-scout"}) << have;
    EXPECT_TRUE(prerequisites(bundle).empty()) << have;
  }
  // A diverged requester: its tip is excluded and the fetch still completes.
  fs::remove(bundle);
  const std::vector<SyncWant> diverged{{"a-scout", ahead}};
  ASSERT_EQ(ok(create_sync_bundle(a, bundle, diverged)), std::vector<std::string>{"a-scout"});
  EXPECT_EQ(ok(fetch_sync_bundle(b, bundle)), (FetchedTips{{"a-scout", second}}));
}

// A branch git cannot pack (a damaged object) is left out of the bundle;
// every other requested branch still travels.
TEST_F(SyncTest, ADamagedBranchIsLeftOutAndTheOthersTravel) {
  const std::string scout = put(a, "scout", {{"live-context.md", "one\n"}});
  const std::string docs = put(a, "docs", {{"live-context.md", "docs\n"}});
  const std::string web = put(a, "web", {{"live-context.md", "web\n"}, {"damaged.md", "only on web\n"}});
  const std::string blob = git({"-C", a.seed.string(), "rev-parse", "a-web:damaged.md"});
  const fs::path object = a.seed / "objects" / blob.substr(0, 2) / blob.substr(2);
  ASSERT_TRUE(fs::exists(object));
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  write(object, "not a git object");

  const fs::path bundle = dir_ / "out.bundle";
  const std::vector<SyncWant> wants{{"a-scout", std::nullopt}, {"a-web", std::nullopt}, {"a-docs", std::nullopt}};
  std::vector<UnpackedBranch> unpacked;
  EXPECT_EQ(ok(create_sync_bundle(a, bundle, wants, {}, &unpacked)), (std::vector<std::string>{"a-scout", "a-docs"}));
  EXPECT_EQ(ok(fetch_sync_bundle(b, bundle)), (FetchedTips{{"a-docs", docs}, {"a-scout", scout}}));
  EXPECT_FALSE(fs::exists(fs::path(bundle).concat(".one")));
  ASSERT_EQ(unpacked.size(), 1u);
  EXPECT_EQ(unpacked[0].name, "a-web");
  EXPECT_EQ(unpacked[0].tip, web);
  EXPECT_NE(unpacked[0].failure.find(blob), std::string::npos) << unpacked[0].failure;

  // Only the damaged branch asked for: git's own failure, for that branch.
  fs::remove(bundle);
  unpacked.clear();
  const std::vector<SyncWant> only_web{{"a-web", std::nullopt}};
  auto refused = create_sync_bundle(a, bundle, only_web, {}, &unpacked);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(" bundle create -q " + bundle.string() + " --stdin failed"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(unpacked, (std::vector<UnpackedBranch>{{"a-web", web, refused.error().message()}}));
}

// One damaged branch among many costs one bundle of its own at later
// sends, not a bundle per branch; once its object is back it travels again.
TEST_F(SyncTest, ADamagedBranchAmongManyCostsOneBundleOfItsOwnAndTravelsOnceMended) {
  std::vector<SyncWant> wants;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "agent" + std::to_string(i);
    put(a, id, {{"live-context.md", id + "\n"}});
    wants.push_back({"a-" + id, std::nullopt});
  }
  put(a, "agent5", {{"damaged.md", "only on agent5\n"}});
  const std::string blob = git({"-C", a.seed.string(), "rev-parse", "a-agent5:damaged.md"});
  const fs::path object = a.seed / "objects" / blob.substr(0, 2) / blob.substr(2);
  const std::string sound_bytes = read(object);
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  write(object, "not a git object");
  const auto bundles_made = [&] {
    std::size_t n = 0;
    for (const std::string& line : take_git_log()) n += line.find(" bundle create ") != std::string::npos;
    return n;
  };
  const fs::path bundle = dir_ / "out.bundle";
  std::vector<std::string> all;
  for (const SyncWant& w : wants) all.push_back(w.name);
  std::vector<std::string> without = all;
  std::erase(without, "a-agent5");

  (void)take_git_log();
  for (int send = 0; send < 3; ++send) {
    SCOPED_TRACE(send);
    fs::remove(bundle);
    EXPECT_EQ(ok(create_sync_bundle(a, bundle, wants)), without);
    // The first send finds it by halves; later ones try it alone, then the rest.
    if (send == 0) {
      EXPECT_LE(bundles_made(), 8u);
    } else {
      EXPECT_EQ(bundles_made(), 2u);
    }
  }
  write(object, sound_bytes);
  fs::remove(bundle);
  EXPECT_EQ(ok(create_sync_bundle(a, bundle, wants)), all);
}

// Only context branch heads are fetched: tags, HEAD and other heads are not.
// The branch moves while its bundle is made (here, back to the requester's
// tip, when git starts packing): the bundle still holds the tip that was
// checked, rather than failing as empty or sending another.
TEST_F(SyncTest, ABranchMovingWhileItsBundleIsMadeSendsTheTipThatWasChecked) {
  const std::string first = put(a, "scout", {{"f.md", "one\n"}});
  const fs::path bundle = dir_ / "moving.bundle";
  ASSERT_EQ(send(a, b, "a-scout"), first);
  const std::string second = put(a, "scout", {{"f.md", "two\n"}});
  write(dir_ / "bin" / "git", "#!/bin/sh\ncase \"$*\" in *\"bundle create\"*) " + testing::real_git() + " -C '" +
                                  a.seed.string() + "' update-ref refs/heads/a-scout " + first + ";; esac\nexec " +
                                  testing::real_git() + " \"$@\"\n");
  const std::vector<SyncWant> wants{{"a-scout", first}};
  EXPECT_EQ(ok(create_sync_bundle(a, bundle, wants)), std::vector<std::string>{"a-scout"});
  EXPECT_EQ(ok(fetch_sync_bundle(b, bundle))["a-scout"], second);
  EXPECT_FALSE(fs::exists(fs::path(bundle).concat(".repo")));
}

// More branches than one command line holds: their names reach git on
// standard input.
TEST_F(SyncTest, BundlesOfMoreBranchesThanACommandLineHoldsAreMade) {
  const std::string tip = put(a, "scout", {{"live-context.md", "one\n"}});
  std::string updates;
  std::vector<SyncWant> wants;
  for (int i = 0; i < 1900; ++i) {
    std::string name = fmt::format("a-{:0>64}", i);
    updates += "create refs/heads/" + name + " " + tip + "\n";
    wants.push_back({std::move(name), std::nullopt});
  }
  ASSERT_TRUE(git_strict({"-C", a.seed.string(), "update-ref", "--stdin"}, std::nullopt, std::string_view(updates)));
  const fs::path bundle = dir_ / "many.bundle";
  auto made = [&] {
    const testing::SmallCommandLines small;
    EXPECT_TRUE(small.lowered());
    return create_sync_bundle(a, bundle, wants);
  }();
  ASSERT_TRUE(made) << made.error().message().substr(0, 300);
  EXPECT_EQ(made->size(), wants.size());
  const std::string heads = git({"-C", a.seed.string(), "bundle", "list-heads", bundle.string()});
  EXPECT_EQ(std::ranges::count(heads, '\n') + 1, static_cast<std::ptrdiff_t>(wants.size()));
}

TEST_F(SyncTest, FetchTakesOnlyContextBranchHeads) {
  const std::string tip = put(a, "scout", {{"live-context.md", "one\n"}});
  const std::string seed = a.seed.string();
  git({"-C", seed, "tag", "v1", tip});
  git({"-C", seed, "branch", "x-scout", tip});
  git({"-C", seed, "branch", "a-bad.name", tip});
  git({"-C", seed, "symbolic-ref", "HEAD", "refs/heads/a-scout"});
  const fs::path bundle = dir_ / "mixed.bundle";
  git({"-C", seed, "bundle", "create", "-q", bundle.string(), "HEAD", "a-scout", "refs/tags/v1", "x-scout", "a-bad.name"});
  EXPECT_EQ(ok(fetch_sync_bundle(b, bundle)), (FetchedTips{{"a-scout", tip}}));
  EXPECT_EQ(git({"-C", b.seed.string(), "for-each-ref", "--format=%(refname)"}), "refs/kyt-sync/a-scout");

  // A second peer's version replaces the first in the sync namespace.
  const std::string other = put(b, "scout", {{"live-context.md", "from c\n"}});
  ASSERT_TRUE(git_strict({"-C", b.seed.string(), "bundle", "create", "-q", (dir_ / "c.bundle").string(), "a-scout"}));
  EXPECT_EQ(ok(fetch_sync_bundle(a, dir_ / "c.bundle")), (FetchedTips{{"a-scout", other}}));
  EXPECT_EQ(git({"-C", seed, "rev-parse", "refs/kyt-sync/a-scout"}), other);

  // Asked for one branch, a bundle of two brings in only that one.
  const std::string web = put(a, "web", {{"live-context.md", "w\n"}});
  put(a, "docs", {{"live-context.md", "d\n"}});
  git({"-C", seed, "bundle", "create", "-q", (dir_ / "two.bundle").string(), "a-docs", "a-web"});
  const std::vector<std::string> wanted{"a-web"};
  EXPECT_EQ(ok(fetch_sync_bundle(b, dir_ / "two.bundle", wanted)), (FetchedTips{{"a-web", web}}));
  EXPECT_EQ(git({"-C", b.seed.string(), "for-each-ref", "--format=%(refname)", "refs/kyt-sync/"}),
            "refs/kyt-sync/a-scout\nrefs/kyt-sync/a-web");

  auto unreadable = fetch_sync_bundle(b, dir_ / "missing.bundle");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("git -C " + b.seed.string() + " bundle list-heads"));
}

}  // namespace
}  // namespace kyt::context
