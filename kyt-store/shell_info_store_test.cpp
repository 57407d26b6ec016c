/*
 * Checks the shell instance store against real files: a test fills a temporary folder, calls the
 * store and compares the result, the error or what is left on disk. The cases go from the form of
 * one record, through numbering and listing, to create, alias and remove together, then to a
 * reader writing during a removal, links, bad names and a folder that cannot be listed. Steps
 * within a test build on each other: folders and aliases made early decide the numbers and
 * refusals expected later, so moving a step can change what follows.
 */
#include "kyt-store/shell_info_store.h"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Drops the records, so a comparison covers only which instances are listed and in what order.
std::vector<std::string> names(const std::vector<ShellInstance>& list) {
  std::vector<std::string> out;
  for (const auto& [name, record] : list) out.push_back(name);
  return out;
}

TEST(ShellInfoRecord, WrittenFormAndReadingRules) {
  TempDir dir;
  ShellInfo r = new_shell_info("ag1", "term:work");
  ASSERT_TRUE(ShellInfo::write(dir / "a", r));
  // Compared byte for byte: keys in schema order, two-space indent, no newline at the end, and no
  // alias key at all while the alias is unset.
  EXPECT_EQ(read_file(dir / "a/info.json"),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"ag1\",\n  \"adapter_name\": \"term:work\",\n"
            "  \"status\": \"offline\"\n}");
  EXPECT_EQ(ShellInfo::read(dir / "a"), r);
  r.alias = "main";
  r.status = "online";
  ASSERT_TRUE(ShellInfo::write(dir / "a", r));
  EXPECT_EQ(ShellInfo::read(dir / "a"), r);

  struct Case {
    std::string text;
    bool reads;
  };
  // Unknown keys and a null alias are accepted, and status may be any string. The array form goes
  // by position: four or five values read, a sixth is refused. A type that differs in case or
  // length, a missing or doubled key, empty text and a leading byte order mark all give no record.
  const Case cases[] = {
      {R"({"type":"Shell","owner":"o","adapter_name":"t","status":"weird","alias":null,"x":1})", true},
      {R"(["Shell","o","t","offline"])", true},
      {R"(["Shell","o","t","offline","al"])", true},
      {R"(["Shell","o","t","offline","al",1])", false},
      {R"({"type":"shell","owner":"o","adapter_name":"t","status":"s"})", false},
      {R"({"type":"Shells","owner":"o","adapter_name":"t","status":"s"})", false},
      {R"({"type":"Shell","owner":"o","adapter_name":"t"})", false},
      {R"({"type":"Shell","owner":"o","adapter_name":"t","status":"a","status":"b"})", false},
      {"", false},
      {"\xEF\xBB\xBF{\"type\":\"Shell\",\"owner\":\"o\",\"adapter_name\":\"t\",\"status\":\"s\"}", false},
  };
  for (const Case& c : cases) {
    dir.write("b/info.json", c.text);
    EXPECT_EQ(ShellInfo::read(dir / "b").has_value(), c.reads) << c.text;
  }
  // A folder that is not there gives nullopt just as a bad record does; read has no separate error
  // for it.
  EXPECT_EQ(ShellInfo::read(dir / "missing"), std::nullopt);
}

TEST(ShellNames, LowestFreeNumberPerBase) {
  TempDir dir;
  const fs::path root = dir.path();
  // With no shells folder yet there are no entries, so numbering starts at 0 and nothing is
  // reported as an error.
  EXPECT_EQ(next_shell_name(root, "ag1", "term"), "term-0");
  EXPECT_EQ(next_shell_name(root, "ag1", "term:work"), "term-0");
  // Only term-0 and term-2 take a number here. The others have no digits, a non-digit after the
  // prefix or another base, and 99999999999 does not fit in 32 bits, so it is ignored.
  for (const char* folder : {"term-0", "term-2", "term-01x", "term-", "term-x", "other-1", "term-99999999999"})
    fs::create_directories(root / "ag1" / "shells" / folder);
  dir.write("ag1/shells/term-1x", "");
  dir.write("ag1/shells/term-5", "a file, not an instance");
  // Taken are 0, 2 and 5, the last by a plain file, so the first gap is 1.
  EXPECT_EQ(next_shell_name(root, "ag1", "term"), "term-1");
  fs::create_directories(root / "ag1" / "shells" / "term-01");  // counts as 1
  // The leading zero is dropped when term-01 is parsed, so 0, 1, 2 and 5 are taken and 3 is next.
  EXPECT_EQ(next_shell_name(root, "ag1", "term:x"), "term-3");
  // A link or a stray file takes its slot (a new instance is made only where
  // nothing is, so nothing is written through the link).
  fs::create_directory_symlink(root / "ag1" / "shells" / "term-0", root / "ag1" / "shells" / "term-3");
  EXPECT_EQ(next_shell_name(root, "ag1", "term"), "term-4");
  dir.write("ag1/shells/term-4", "stray");
  // The stray file fills 4, which joins 0 to 3 with the 5 taken earlier, so the number jumps to 6.
  EXPECT_EQ(next_shell_name(root, "ag1", "term"), "term-6");
}

TEST(ShellNames, NumberingTable) {
  struct Case {
    std::vector<std::string> folders;
    std::string base;
    std::string expected;
  };
  // 4294967295 is the largest number that counts and 4294967296 is already ignored; either way the
  // gap at 1 wins. term-007 and term-7 are the same number, so 0 to 7 are taken and 8 follows.
  // Signs, spaces, suffixes and a capital T take no slot.
  const Case cases[] = {
      {{"term-0", "term-1", "term-3"}, "term", "term-2"},
      {{"term-0", "term-1", "term-3"}, "term:prof", "term-2"},
      {{"term-1", "term-2"}, "term", "term-0"},
      {{"term-0", "term-007", "term-7", "term-1", "term-2", "term-3", "term-4", "term-5", "term-6"}, "term", "term-8"},
      {{"term-0", "term-4294967295"}, "term", "term-1"},
      {{"term-0", "term-4294967296"}, "term", "term-1"},
      {{"term-+1", "term--1", "term-1-2", "term- 1", "term-1a", "Term-0", "term-0"}, "term", "term-1"},
      {{"x-0"}, "x", "x-1"},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so slots taken by one row cannot shift the numbers of the next.
    TempDir dir;
    for (const std::string& f : c.folders) fs::create_directories(dir / "ag1" / "shells" / f);
    std::string label = c.base + ":";
    for (const std::string& f : c.folders) label += " " + f;
    EXPECT_EQ(next_shell_name(dir.path(), "ag1", c.base), c.expected) << label;
  }
}

// Bytes, not letters, decide: 'B' sorts before 'a', and a-0 before ab-0 because '-' is below 'b'.
// The records are written directly, since create_shell would choose the names itself.
TEST(ShellInstances, ListingIsInByteOrderOfNames) {
  TempDir dir;
  for (const char* name : {"b-0", "B-0", "a-0", "ab-0"})
    ASSERT_TRUE(ShellInfo::write(shell_dir(dir.path(), "ag1", name), new_shell_info("ag1", "x")));
  // A folder without info.json gives no record, so it must be missing from the list below.
  fs::create_directories(dir / "ag1" / "shells" / "no-record");
  EXPECT_EQ(names(list_shells(dir.path(), "ag1").value()), (std::vector<std::string>{"B-0", "a-0", "ab-0", "b-0"}));
}

TEST(ShellInstances, CreateListResolveAliasAndRemove) {
  TempDir dir;
  const fs::path root = dir.path();
  auto a = create_shell(root, "ag1", "term", std::nullopt);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "term-0");
  EXPECT_EQ(read_file(shell_dir(root, "ag1", "term-0") / "info.json").find("alias"), std::string::npos);
  // The part after ':' is not in the base, so term:work counts on from term-0 and gets term-1.
  ASSERT_EQ(*create_shell(root, "ag1", "term:work", "main"), "term-1");
  ASSERT_EQ(*create_shell(root, "ag1", "pwsh", "term-0x"), "pwsh-0");
  // Valid JSON without the required keys: the folder exists, but the listing leaves it out without
  // failing.
  dir.write("ag1/shells/broken/info.json", "{}");

  EXPECT_EQ(names(list_shells(root, "ag1").value()), (std::vector<std::string>{"pwsh-0", "term-0", "term-1"}));
  EXPECT_TRUE(list_shells(root, "nobody").value().empty());

  // A folder name wins over another instance's alias.
  ASSERT_TRUE(set_shell_alias(root, "ag1", "pwsh-0", "term-1x"));
  auto by_alias = resolve_shell(root, "ag1", "main").value();
  ASSERT_TRUE(by_alias);
  EXPECT_EQ(by_alias->first, "term-1");
  // A lookup tries folder names before aliases, so this alias would lead to the other instance and
  // never to term-1. It counts as taken although no record carries it.
  auto sameish = set_shell_alias(root, "ag1", "term-1", "term-0");
  ASSERT_FALSE(sameish);
  EXPECT_EQ(sameish.error().message(), "alias already in use: term-0");
  EXPECT_EQ(resolve_shell(root, "ag1", "term-0").value()->first, "term-0");

  auto taken = create_shell(root, "ag1", "term", "term-1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "alias already in use: term-1");
  EXPECT_EQ(create_shell(root, "ag1", "term", "main").error().kind, ShellError::Kind::AliasInUse);

  // Its own alias again: allowed, the record is written again.
  ASSERT_EQ(*set_shell_alias(root, "ag1", "main", "main"), "term-1");
  // Its own folder name as alias: refused.
  EXPECT_EQ(set_shell_alias(root, "ag1", "term-1", "term-1").error().kind, ShellError::Kind::AliasInUse);
  // The lookup made before locking already misses, so the call ends there with NoMatch.
  EXPECT_EQ(set_shell_alias(root, "ag1", "nope", "x").error().message(), "no shell instance matches: nope");

  auto removed = remove_shell(root, "ag1", "main");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "term-1");
  EXPECT_FALSE(fs::exists(shell_dir(root, "ag1", "term-1")));
  // The alias lived only in the removed record, so it no longer finds anything.
  EXPECT_EQ(remove_shell(root, "ag1", "main").error().kind, ShellError::Kind::NoMatch);
  EXPECT_EQ(*create_shell(root, "ag1", "term", std::nullopt), "term-1");  // the number is free again
}

// The daemon reads shell folders on its own, and its reads make files (the
// spool database's side files): one made while a removal empties the folder
// does not fail the removal, and a removal that did not finish is neither
// listed nor in the way of the next.
TEST(ShellInstances, ARemovalHoldsWhileAReaderMakesFilesInTheFolder) {
  TempDir dir;
  const fs::path root = dir.path();
  // Whether the reader hits the moment of removal depends on timing, so the race is repeated.
  for (int round = 0; round < 20; ++round) {
    // The name is term-0 in each round: removal frees the number, and a leftover .removing- folder
    // does not take a slot.
    ASSERT_EQ(*create_shell(root, "ag1", "term", std::nullopt), "term-0");
    const fs::path folder = shell_dir(root, "ag1", "term-0");
    // Many files make the emptying take longer, which gives the reader more chance to write during
    // it.
    for (int i = 0; i < 200; ++i) std::ofstream(folder / fmt::format("row-{}", i)) << i;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      // Opens by path, so once the folder has been renamed the open fails quietly and the loop
      // goes on.
      for (int i = 0; !stop.load(); ++i) std::ofstream(folder / fmt::format("side-{}", i % 50)) << i;
    });
    auto removed = remove_shell(root, "ag1", "term-0");
    // The reader runs until the removal has returned. It is joined before the ASSERT, which leaves
    // the test on failure; destroying a thread still joinable would end the process.
    stop = true;
    reader.join();
    ASSERT_TRUE(removed) << round << ": " << removed.error().message();
    EXPECT_TRUE(list_shells(root, "ag1").value().empty());
  }
  // Left by a removal cut short: no instance, and the next removal of the
  // name clears it.
  ASSERT_TRUE(create_shell(root, "ag1", "term", std::nullopt));
  // The leftover holds a full, readable record, so it is its name prefix alone that keeps it out
  // of the listing.
  dir.write("ag1/shells/.removing-term-0/info.json", read_file(shell_dir(root, "ag1", "term-0") / "info.json"));
  EXPECT_EQ(names(list_shells(root, "ag1").value()), (std::vector<std::string>{"term-0"}));
  // The old leftover is emptied first, because a folder cannot be renamed onto one that still has
  // files in it.
  ASSERT_TRUE(remove_shell(root, "ag1", "term-0"));
  EXPECT_FALSE(fs::exists(root / "ag1" / "shells" / ".removing-term-0"));
  EXPECT_TRUE(list_shells(root, "ag1").value().empty());
}

TEST(ShellInstances, OwnersAndNamesNeverLeaveTheShellsFolder) {
  TempDir dir;
  const testing::ScopedEnv home({{"KYT_HOME", dir.path().string()}});
  const fs::path root = dir / "ulkery";
  fs::create_directories(dir / "outside" / "info-holder");
  // A complete record of type Shell, so a miss through the link cannot be put down to its content.
  dir.write("outside/info-holder/info.json",
            R"({"type":"Shell","owner":"x","adapter_name":"t","status":"offline"})");
  fs::create_directories(root / "ag1" / "shells");
  fs::create_directory_symlink(dir / "outside" / "info-holder", root / "ag1" / "shells" / "linked");

  EXPECT_EQ(create_shell(root, "../outside", "term", std::nullopt).error().kind, ShellError::Kind::InvalidOwner);
  // The name is checked after the number is added: "../../x-0" holds a slash, so it is refused
  // before any instance folder is made.
  EXPECT_EQ(create_shell(root, "ag1", "../../x", std::nullopt).error().kind, ShellError::Kind::InvalidName);
  EXPECT_EQ(create_shell(root, "ag1", "a\\b:p", std::nullopt).error().message(), "invalid shell name: a\\b-0");
  // A key with a slash is not tried as a folder name; it is only compared with aliases.
  EXPECT_FALSE(resolve_shell(root, "ag1", "../../outside/info-holder").value());
  EXPECT_FALSE(resolve_shell(root, "ag1", "linked").value());
  // For lookups a bad owner is simply no match, while create_shell reports InvalidOwner.
  EXPECT_FALSE(resolve_shell(root, "..", "ag1").value());
  EXPECT_EQ(remove_shell(root, "ag1", "linked").error().kind, ShellError::Kind::NoMatch);
  EXPECT_TRUE(fs::exists(dir / "outside" / "info-holder" / "info.json"));
  EXPECT_FALSE(fs::exists(dir / "x"));

  // The last view is given its length, since a plain literal would end at the NUL and pass as "a".
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_shell_folder_name(bad)) << bad;
  EXPECT_TRUE(is_shell_folder_name("term-0"));
  // One byte over the limit of 255.
  EXPECT_FALSE(is_shell_folder_name(std::string(256, 'a')));
}

// A link at the next free slot (to a folder outside the data home) takes
// its number: the instance is made at the next one and nothing is written
// where the link leads; the listing passes over the link.
TEST(ShellInstances, ALinkAtTheNextSlotIsNeverWrittenThrough) {
  TempDir dir;
  const testing::ScopedEnv home({{"KYT_HOME", (dir / "home").string()}});
  const fs::path root = dir / "home" / "ulkery";
  fs::create_directories(dir / "outside");
  fs::create_directories(root / "ag1" / "shells");
  fs::create_directory_symlink(dir / "outside", root / "ag1" / "shells" / "term-0");
  EXPECT_EQ(create_shell(root, "ag1", "term", std::nullopt), "term-1");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_EQ(names(list_shells(root, "ag1").value()), std::vector<std::string>{"term-1"});
  // A link in the owner's place: nothing is made or read through it.
  fs::create_directories(dir / "outside2" / "shells");
  fs::create_directory_symlink(dir / "outside2", root / "ag2");
  // Fails while lock_shells makes the shells folder, before an alias or a number is looked at,
  // hence the "io:" form.
  const auto made = create_shell(root, "ag2", "term", std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "io: create folder " + (root / "ag2" / "shells").string() + ": " +
                                        (root / "ag2").string() +
                                        " is a link; kyt does not follow links inside its data home");
  EXPECT_TRUE(fs::is_empty(dir / "outside2" / "shells"));
}

// An owner's shells folder that can be entered and written but not listed:
// no number, alias or count is known to be free, so nothing is made or
// named over what is there.
TEST(ShellInstances, AShellsFolderThatCannotBeListedMakesAndNamesNothing) {
  // Changing owners and ids needs root, and root itself would read the folder whatever its mode,
  // so the checks must run as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  TempDir dir;
  const fs::path root = dir.path();
  ASSERT_EQ(*create_shell(root, "ag1", "term", "main"), "term-0");
  const std::string kept = read_file(shell_dir(root, "ag1", "term-0") / "info.json");
  // The walk covers what is below root but not root itself, which is therefore opened to others by
  // its mode. Mode 0300 then lets the new owner enter and write the shells folder but not list it.
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "ag1" / "shells").c_str(), 0300);
  // As nobody, in a child (its ids change for good).
  const pid_t child = ::fork();
  // A failed assertion in the child would not reach the parent's results, so each check has its
  // own exit code: 9 for the id change, 1 to 5 for the calls in order. _exit skips the exit
  // handlers and destructors copied from the parent.
  if (child == 0) {
    // Groups go first and the user id last, since without root the process could no longer change
    // its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(9);
    const std::string why = "cannot read " + (root / "ag1" / "shells").string() + ": Permission denied";
    const auto listed = list_shells(root, "ag1");
    if (listed || listed.error().kind != ShellError::Kind::Unreadable || listed.error().message() != why) ::_exit(1);
    const auto made = create_shell(root, "ag1", "term", std::nullopt);
    if (made || made.error().message() != why) ::_exit(2);
    const auto next = next_shell_name(root, "ag1", "term");
    if (next || next.error() != ShellError{ShellError::Kind::Unreadable, why}) ::_exit(3);
    // term-0 is found by its folder name without a listing; it is the search for another holder of
    // "other" that needs one and fails.
    const auto renamed = set_shell_alias(root, "ag1", "term-0", "other");
    if (renamed || renamed.error().message() != why) ::_exit(4);
    // "main" is an alias, so finding it needs the listing: the answer is Unreadable, not NoMatch,
    // and nothing is moved.
    const auto removed = remove_shell(root, "ag1", "main");
    if (removed || removed.error().message() != why) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails here too, not only one with a non-zero code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
  EXPECT_EQ(read_file(shell_dir(root, "ag1", "term-0") / "info.json"), kept);
}

}  // namespace
}  // namespace kyt::store
