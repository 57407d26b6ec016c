// Active-profile pointers and harness resolution.
#include "kyt-runtime/active_profile_resolve.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "kyt-runtime/adapter_option.h"
#include "kyt-runtime/adapter_test_support.h"
#include "kyt-runtime/profiles.h"

namespace kyt::runtime {
namespace {

namespace fs = std::filesystem;
using kyt::testing::read_file;
using testing::AdapterWorld;
using testing::harness_manifest;
using Keys = std::vector<std::string>;

// The list goes in verbatim, so callers supply the quotes and commas of the TOML array themselves.
std::string hosts(const std::string& list) { return "host_binaries = [" + list + "]\n"; }

// The split falls at the first colon, so a profile may itself contain colons. "a:" carries an
// empty profile while "a" carries none, and the two must stay distinct.
TEST(ActiveProfiles, SplitAndKeys) {
  EXPECT_EQ(split_adapter_spec("a:b:c"), std::make_pair(std::string("a"), std::optional<std::string>("b:c")));
  EXPECT_EQ(split_adapter_spec("a:"), std::make_pair(std::string("a"), std::optional<std::string>("")));
  EXPECT_EQ(split_adapter_spec("a"), std::make_pair(std::string("a"), std::optional<std::string>()));
  EXPECT_TRUE(spec_names_adapter("my:x", "my"));
  EXPECT_FALSE(spec_names_adapter("My:x", "my"));
  for (const char* name : {"Agent.EXE", "agent.exe", "agent", "AGENT"}) EXPECT_EQ(host_binary_key(name), "agent");
  EXPECT_EQ(host_binary_key("tool.v2.exe"), "tool");
  // Covers folding beyond ASCII, which a bytewise lower-casing would miss.
  EXPECT_EQ(host_binary_key("ÄGENT"), "ägent");
}

TEST(ActiveProfiles, SetClearAndDrop) {
  AdapterWorld w;
  // The first two names fold to the same key, which tests the difference between the returned keys
  // and the stored entries.
  w.add("my-harness", harness_manifest("my-harness", hosts("\"Agent.exe\", \"agent\", \"beta\"")));
  w.add("bare", harness_manifest("bare"));
  ASSERT_TRUE(write_local_profile(w.adapters, "my-harness", "work", ""));

  EXPECT_EQ(set_active_profile(w.adapters, "my-harness:work").value(), (Keys{"agent", "agent", "beta"}));
  EXPECT_EQ(read_active_profiles(w.adapters),
            (ActiveProfiles{{"agent", "my-harness:work"}, {"beta", "my-harness:work"}}));
  EXPECT_EQ(read_file(active_profiles_path(w.adapters)), "agent = \"my-harness:work\"\nbeta = \"my-harness:work\"\n");

  // Three refusals in a row: no host binaries, no such adapter, no such profile. None may disturb
  // the two pointers already stored, which the clears below still expect to find.
  EXPECT_EQ(set_active_profile(w.adapters, "bare").error().to_string(),
            "adapter 'bare' declares no [adapter] host_binaries — nothing to set active for");
  EXPECT_EQ(set_active_profile(w.adapters, "ghost").error().to_string(), "adapter not registered: ghost");
  EXPECT_EQ(set_active_profile(w.adapters, "my-harness:nope").error().to_string(), "local profile not found: nope");

  // Matches nothing: adapter names are compared with case, and no binary key is "my-harness".
  EXPECT_EQ(clear_active_profile(w.adapters, "My-Harness"), Keys{});
  // Removes by binary key only, so "beta" survives although its option names the same adapter; the
  // next call then removes it through the adapter name.
  EXPECT_EQ(clear_active_profile(w.adapters, "Agent.exe"), Keys{"agent"});
  EXPECT_EQ(clear_active_profile(w.adapters, "my-harness"), Keys{"beta"});
  EXPECT_EQ(clear_active_profile(w.adapters, "my-harness"), Keys{});

  // Sets the option without a profile this time, so dropping is checked against a bare adapter
  // name, where the clear above met "my-harness:work".
  ASSERT_TRUE(set_active_profile(w.adapters, "my-harness"));
  EXPECT_EQ(drop_adapter_pointers(w.adapters, "my-harness"), (Keys{"agent", "beta"}));
  EXPECT_TRUE(read_active_profiles(w.adapters).empty());
}

TEST(ActiveProfiles, DamagedFileIsMovedAsideNotOverwritten) {
  AdapterWorld w;
  w.add("h", harness_manifest("h", hosts("\"agent\"")));
  const std::string damaged = "agent = [not a string\n";
  w.tmp.write("adapters/active-profiles.toml", damaged);
  // Readers see a damaged file as an empty table, with no error to tell the two apart.
  EXPECT_TRUE(read_active_profiles(w.adapters).empty());
  // Clearing finds nothing to remove and leaves the file as it is.
  EXPECT_EQ(clear_active_profile(w.adapters, "agent"), Keys{});
  // Compared byte for byte, since a clear that rewrote the file from the empty table would destroy
  // the user's text.
  EXPECT_EQ(read_file(active_profiles_path(w.adapters)), damaged);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(set_active_profile(w.adapters, "h"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the start is compared, which leaves the wording of the parser's fault free to change.
  EXPECT_TRUE(err.starts_with("ACTIVE_PROFILES_DAMAGED: " + active_profiles_path(w.adapters).string())) << err;
  EXPECT_EQ(read_file(w.adapters / "active-profiles.toml.damaged"), damaged);
  // The new table starts empty, so it holds just the entry set now and nothing salvaged from the
  // damaged text.
  EXPECT_EQ(read_active_profiles(w.adapters), (ActiveProfiles{{"agent", "h"}}));
}

// A folder in the lock file's place (an adapter registered under its name
// before that was refused): no change is made unlocked, and the refusal
// names the lock file.
TEST(ActiveProfiles, ALockThatCannotBeTakenChangesNothing) {
  AdapterWorld w;
  w.add("h", harness_manifest("h", hosts("\"agent\"")));
  ASSERT_TRUE(set_active_profile(w.adapters, "h"));
  // Taken while "h" holds the pointer. Adapter "g" claims the same binary, so a change made
  // without the lock would show up as a different file at the end.
  const std::string before = read_file(active_profiles_path(w.adapters));
  const fs::path lock = w.adapters / std::string(kActiveProfilesLockName);
  // The name has to be free before a folder can be created in its place.
  fs::remove(lock);
  fs::create_directories(lock / "strings");
  w.add("g", harness_manifest("g", hosts("\"agent\"")));
  auto set = set_active_profile(w.adapters, "g");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().to_string(), "io: the active-profile pointers cannot be locked: cannot open lock file " +
                                         lock.string() + ": Is a directory (os error 21)");
  ::testing::internal::CaptureStderr();
  // Clearing has no error to return, so the empty key list and the line on standard error are the
  // only signs of the refusal.
  EXPECT_EQ(clear_active_profile(w.adapters, "agent"), Keys{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ACTIVE_PROFILES_KEPT: the active-profile pointers cannot be locked: cannot open lock file " +
                     lock.string() + ": Is a directory (os error 21); the pointers were left as they are\n");
  EXPECT_EQ(read_file(active_profiles_path(w.adapters)), before);
}

// The number passed to `add` acts as the registration time: "new" at 200 beats "old" at 100, while
// "tie" and "atie" share 5 and are settled by name.
TEST(ActiveProfiles, ResolveHarnessBinary) {
  AdapterWorld w;
  w.add("old", harness_manifest("old", hosts("\"agent\"")), 100);
  w.add("new", harness_manifest("new", hosts("\"agent\"")), 200);
  w.add("tie", harness_manifest("tie", hosts("\"tied\"")), 5);
  w.add("atie", harness_manifest("atie", hosts("\"tied\"")), 5);

  EXPECT_EQ(resolve_harness_binary(w.adapters, "AGENT.EXE").value(), "new");
  EXPECT_EQ(resolve_harness_binary(w.adapters, "tied").value(), "atie");
  EXPECT_EQ(resolve_harness_binary(w.adapters, "other").error().to_string(),
            "no registered adapter hosts 'other'; register one (and `kyt adapter use <adapter>`) or pass --adapter "
            "<name[:profile]>");

  ASSERT_TRUE(write_local_profile(w.adapters, "old", "p", ""));
  ASSERT_TRUE(set_active_profile(w.adapters, "old:p"));
  // The pointer outranks registration time: "old:p" wins although "new" was registered later, and
  // the profile part is returned with it.
  EXPECT_EQ(resolve_harness_binary(w.adapters, "agent").value(), "old:p");

  // A pointer whose profile was deleted falls back to the freshest adapter.
  ASSERT_TRUE(delete_local_profile(w.adapters, "old", "p"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_harness_binary(w.adapters, "agent").value(), "new");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ACTIVE_PROFILE_STALE: pointer 'agent = old:p' no longer resolves; falling back to the freshest "
            "registered adapter\n");
  // Resolving only reports the stale pointer; the entry stays in the file until something sets or
  // clears it.
  EXPECT_EQ(read_active_profiles(w.adapters).at("agent"), "old:p");
}

TEST(ActiveProfiles, ResolveByProcessImage) {
  AdapterWorld w;
  // This test program's own image name stands in for a harness binary.
  const auto self = fs::read_symlink("/proc/self/exe").filename().string();
  // The image name is used as it stands; any capitals or dots in it fold the same way in the
  // manifest and in the lookup.
  w.add("me", harness_manifest("me", hosts("\"" + self + "\"")));
  EXPECT_EQ(resolve_active_adapter(w.adapters, static_cast<std::uint32_t>(::getpid())).value(), "me");
  // Pid 0 yields no image name, which reaches the error that asks for --adapter.
  EXPECT_EQ(resolve_active_adapter(w.adapters, 0).error().to_string(),
            "could not resolve the harness binary for parent pid 0; pass --adapter <name[:profile]>");
}

}  // namespace
}  // namespace kyt::runtime
