#include "kyt-context/context_conflicts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-context/context_test_support.h"

namespace kyt::context {
namespace {

using testing::ContextTest;
using testing::ok;

TEST(ConflictNames, FlatPathAndContentTag) {
  EXPECT_EQ(flatten_conflict_path("scout/project-context.md"), "scout_project-context.md");
  EXPECT_EQ(flatten_conflict_path("a\\b/c d.md"), "a_b_c d.md");
  // SHA-256 of "abc" begins ba 78 16 bf; of nothing, e3 b0 c4 42.
  EXPECT_EQ(conflict_copy_name("live-context.md", "abc"), "live-context.md.ba7816bf.md");
  EXPECT_EQ(conflict_copy_name("x/y.md", ""), "x_y.md.e3b0c442.md");
}

// Long paths of two-, three- and four-byte characters, shifted by one byte
// at a time so that the shortening falls at every place inside a
// character: each copy name stays whole UTF-8, at most 255 bytes, and of
// its own path.
TEST(ConflictNames, ShortenedNamesCutNoCharacter) {
  std::set<std::string> names;
  for (const std::string ch : {"\u00e9", "\u20ac", "\U0001F600"}) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
      for (const std::string tail : {"", "/deeper/f.md"}) {
        std::string path(shift, 'a');
        while (path.size() < 300) path += ch;
        path += tail;
        const std::string name = conflict_copy_name(path, "text");
        SCOPED_TRACE(name);
        EXPECT_TRUE(proto::utf8_valid(name));
        EXPECT_LE(name.size(), 255u);
        EXPECT_GE(name.size(), 245u);
        EXPECT_TRUE(name.starts_with(conflict_copy_stem(path) + "."));
        EXPECT_TRUE(names.insert(name).second);
      }
    }
  }
}

TEST_F(ContextTest, ConflictCopiesAreWrittenOnceAndListedByPath) {
  const ContextStore store = open_store();
  ASSERT_TRUE(ensure_live_context(store, "scout"));
  const fs::path wt = root() / "agents" / "scout";
  const auto commits = [&] { return git({"rev-list", "--count", "HEAD"}, wt); };

  auto first = record_conflict(store, wt, "live-context.md", "abc");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, wt / ".conflicts" / "live-context.md.ba7816bf.md");
  EXPECT_EQ(git({"log", "-1", "--format=%s"}, wt), "conflict: live-context.md (live-context.md.ba7816bf.md)");
  const std::string after_first = commits();
  EXPECT_EQ(ok(record_conflict(store, wt, "live-context.md", "abc")), *first);
  EXPECT_EQ(commits(), after_first);

  // Not UTF-8: tagged by and stored as the raw bytes, nothing replaced.
  const fs::path other = ok(record_conflict(store, wt, "live-context.md", "caf\xe9\n"));
  EXPECT_EQ(other.filename().string().substr(0, 16), "live-context.md.");
  EXPECT_NE(other, *first);
  EXPECT_EQ(read(other), "caf\xe9\n");
  const fs::path nested = ok(record_conflict(store, wt, "scout\\project-context.md", "p"));
  EXPECT_EQ(nested.parent_path(), wt / ".conflicts");
  EXPECT_TRUE(nested.filename().string().starts_with("scout_project-context.md."));
  const fs::path bak = ok(record_conflict(store, wt, "live-context.md.bak", "b"));
  EXPECT_EQ(git({"status", "--porcelain"}, wt), "");

  std::vector<fs::path> mine{*first, other, bak};
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(ok(list_conflicts(store, wt, "live-context.md")), mine);
  EXPECT_EQ(ok(list_conflicts(store, wt, "scout/project-context.md")), std::vector<fs::path>{nested});
  EXPECT_EQ(ok(list_conflicts(store, wt, std::nullopt)).size(), 4u);
  EXPECT_EQ(ok(list_conflicts(store, root() / "agents" / "nobody", std::nullopt)), std::vector<fs::path>{});
  // Copies that cannot be listed are not none.
  const fs::path looped = root() / "agents" / "looped";
  fs::create_directories(looped);
  fs::create_directory_symlink(".conflicts", looped / ".conflicts");  // cannot be opened, as EACCES would
  EXPECT_EQ(list_conflicts(store, looped, std::nullopt).error(),
            ContextError::make(ContextErrc::Io, "cannot read " + (looped / ".conflicts").string() +
                                                    ": Too many levels of symbolic links"));
}

// The conflict commit's message gives back each copy's path, whatever the
// path holds (a line feed, a backslash, text that looks like a name), for
// one copy and for several in one commit; a name it does not list gives none.
TEST(ConflictCommitMessage, EachCopysPathIsReadBackFromTheMessage) {
  using Copies = std::vector<std::pair<std::string, std::string>>;
  const std::vector<Copies> cases{
      {{"live-context.md", "live-context.md.ba7816bf.md"}},
      {{"nl\nx.md", "nl\nx.md.00000001.md"}},
      {{"a.md", "a.md.00000001.md"}, {"sub/b.md", "sub_b.md.00000002.md"}},
      {{"nl\nx.md", "nl\nx.md.00000001.md"}, {"back\\n.md (x.md.1.md)", "back\\n.md (x.md.1.md).00000002.md"}},
  };
  for (const Copies& copies : cases) {
    const std::string message = conflict_commit_message(copies);
    SCOPED_TRACE(message);
    const ConflictCommitIndex index(message);
    for (const auto& [path, name] : copies) {
      EXPECT_EQ(conflict_commit_path(message, name), path);
      EXPECT_EQ(index.path_of(name), path);
    }
    EXPECT_EQ(conflict_commit_path(message, "other.md.00000009.md"), std::nullopt);
    EXPECT_EQ(index.path_of("other.md.00000009.md"), std::nullopt);
    EXPECT_EQ(index.path_of("x"), std::nullopt);
    // Every copy listed: no count of copies left out.
    EXPECT_EQ(message.find("more not listed"), std::string::npos);
  }
  EXPECT_EQ(conflict_commit_message(cases[0]), "conflict: live-context.md (live-context.md.ba7816bf.md)");

  // Ten thousand copies: the lines stop at the bound and the rest are counted.
  Copies many;
  for (int i = 0; i < 10000; ++i) many.emplace_back(fmt::format("{:0>200}.md", i), fmt::format("{:0>200}.md.00000001.md", i));
  const std::string bounded = conflict_commit_message(many);
  EXPECT_LE(bounded.size(), kConflictMessageListMax + 40);
  EXPECT_TRUE(bounded.starts_with("conflicts: 10000 copies\n"));
  EXPECT_EQ(conflict_commit_path(bounded, many.front().second), many.front().first);
  EXPECT_EQ(conflict_commit_path(bounded, many.back().second), std::nullopt);
  const std::size_t listed = static_cast<std::size_t>(std::ranges::count(bounded, '\n')) - 2;
  EXPECT_TRUE(bounded.ends_with(fmt::format("\n({} more not listed)", 10000 - listed))) << bounded.substr(bounded.size() - 40);
}

}  // namespace
}  // namespace kyt::context
