#include "kyt-context/damaged_refs.h"

#include <gtest/gtest.h>

#include "kyt-context/context_test_support.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/seed_repo.h"

namespace kyt::context {
namespace {

using testing::ContextTest;
using testing::ok;

class DamagedRefs : public ContextTest {};

// Every way a branch ref can be unusable is found and removed, and sound
// refs (a plain branch, a packed one, a sync ref) are left as they are;
// git can list the branches again afterwards.
TEST_F(DamagedRefs, EachKindOfDamageIsFoundAndRemovedWhileSoundRefsStay) {
  const ContextStore store = open_store();
  for (const char* name : {"a-empty", "a-junk", "a-gone", "a-packed", "a-sound"})
    ASSERT_TRUE(done(ensure_context_branch(store, name)));
  const std::string sound = *ok(git_branch_tip(store, "a-sound"));
  git(seed_args(store, {"pack-refs", "--all"}));
  git(seed_args(store, {"update-ref", "refs/kyt-sync/a-sound", sound}));
  const std::string missing(40, '7');
  write(store.seed / "refs/heads/a-empty", "");
  write(store.seed / "refs/heads/a-junk", "not an id\n");
  write(store.seed / "refs/heads/a-gone", missing + "\n");
  write(store.seed / "refs/kyt-sync/a-gone", missing + "\n");
  // a-packed lives in packed-refs only, naming a missing object.
  std::string packed = read(store.seed / "packed-refs");
  const std::size_t at = packed.find(" refs/heads/a-packed");
  ASSERT_NE(at, std::string::npos) << packed;
  packed.replace(at - 40, 40, missing);
  write(store.seed / "packed-refs", packed);

  const std::vector<DamagedRef> expected{
      {"refs/heads/a-empty", "the ref file is empty"},
      {"refs/heads/a-gone", "it names object " + missing + ", not held here"},
      {"refs/heads/a-junk", "the ref file holds no object id"},
      {"refs/heads/a-packed", "it names object " + missing + ", not held here"},
      {"refs/kyt-sync/a-gone", "it names object " + missing + ", not held here"},
  };
  EXPECT_EQ(ok(find_damaged_refs(store)), expected);
  EXPECT_EQ(ok(remove_damaged_refs(store)), expected);
  EXPECT_EQ(ok(find_damaged_refs(store)), std::vector<DamagedRef>{});
  EXPECT_EQ(ok(git_list_branches(store)), std::vector<std::string>{"a-sound"});
  EXPECT_EQ(*ok(git_branch_tip(store, "a-sound")), sound);
  EXPECT_EQ(git(seed_args(store, {"rev-parse", "refs/kyt-sync/a-sound"})), sound);
}

// A seed repository that lost its refs folder is no repository to git; the
// next open makes the folder again, and the store works (with no branches).
TEST_F(DamagedRefs, ALostRefsFolderIsMadeAgainWhenTheStoreOpens) {
  const ContextStore store = open_store();
  ASSERT_TRUE(done(ensure_context_branch(store, "a-scout")));
  fs::remove_all(store.seed / "refs");
  fs::remove(store.seed / "packed-refs");
  const ContextStore again = open_store();
  EXPECT_EQ(ok(git_list_branches(again)), std::vector<std::string>{});
  EXPECT_TRUE(done(ensure_context_branch(again, "a-scout")));
}

}  // namespace
}  // namespace kyt::context
