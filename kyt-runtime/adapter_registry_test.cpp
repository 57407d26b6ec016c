// The adapter registry and loading, on real folders.
#include "kyt-runtime/adapter_registry.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_test_support.h"

namespace kyt::runtime {
namespace {

namespace fs = std::filesystem;
using kyt::testing::read_file;
using testing::AdapterWorld;
using testing::harness_manifest;

// Pins the on-disk layout of a copy-mode adapter: the manifest byte for byte, the strings tree and
// the record, so that later loads need nothing from the source folder.
TEST(AdapterRegistry, CopyModeRegistersRecordManifestAndStrings) {
  AdapterWorld w;
  const std::string text = harness_manifest("demo", "[strings]\ngreet = { file = \"greet.txt\" }\n");
  const fs::path src = w.source("demo", text);
  w.tmp.write("src/demo/strings/greet.txt", "hello\n");
  // The manifest has no pointer to this nested file, so finding it in the registry shows that the
  // strings folder is copied as a whole tree, not just the files the manifest names.
  w.tmp.write("src/demo/strings/sub/deep.txt", "deep");

  auto loaded = register_adapter(w.adapters, src, 1234);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const AdapterRecord expected{"demo", AdapterKind::harness, RecordMode::copy, src.string(), 1234, true};
  EXPECT_EQ(loaded->record, expected);
  EXPECT_EQ(read_file(w.adapters / "demo" / "manifest.toml"), text);
  EXPECT_EQ(read_file(w.adapters / "demo" / "strings" / "sub" / "deep.txt"), "deep");
  // Compared as exact text, so key order, quoting and the final newline are all part of the
  // format; a change in how records are written shows up here even if they still read back equal.
  EXPECT_EQ(read_file(w.adapters / "demo" / "record.toml"),
            "name = \"demo\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"" + src.string() +
                "\"\nregistered_at_ms = 1234\nactive = true\n");
  EXPECT_EQ(read_adapter_record(w.adapters, "demo").value(), expected);

  // The manifest path itself gives the same record.
  auto again = register_adapter(w.adapters, src / "manifest.toml", 1234);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record, expected);
}

// The source path goes into the record, and a later run may start in another directory, so a
// relative path has to be made absolute while the current directory is still the one it was given
// in.
TEST(AdapterRegistry, RelativeSourceIsStoredAbsolute) {
  AdapterWorld w;
  w.source("rel", harness_manifest("rel"));
  const fs::path old = fs::current_path();
  fs::current_path(w.tmp / "src");
  auto loaded = register_adapter(w.adapters, "rel", 1);
  auto from_file = register_adapter(w.adapters, "rel/manifest.toml", 1);
  // The comma operator moves into the adapter's own folder before registering. A bare
  // "manifest.toml" has no parent part, so this covers the case where the stored folder has to
  // come from the current directory alone.
  auto from_dot = (fs::current_path(w.tmp / "src" / "rel"), register_adapter(w.adapters, "manifest.toml", 1));
  fs::current_path(old);
  // Asserted only after the old directory is restored: the current directory belongs to the whole
  // process, and an early return would leave the later tests running in this one's temporary
  // folder.
  ASSERT_TRUE(loaded && from_file && from_dot);
  EXPECT_EQ(loaded->record.source_dir, (w.tmp / "src" / "rel").string());
  EXPECT_EQ(from_file->record.source_dir, loaded->record.source_dir);
  EXPECT_EQ(from_dot->record.source_dir, loaded->record.source_dir);
}

// A manifest with the gh_release avenue is registered as a pointer: the record keeps the source
// folder, and loading reads the manifest from there instead of from a copy.
TEST(AdapterRegistry, PointerModeWritesOnlyTheRecord) {
  AdapterWorld w;
  auto loaded = w.add("ptr", harness_manifest("ptr", "[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\n"));
  EXPECT_EQ(loaded.record.mode, RecordMode::pointer);
  EXPECT_FALSE(fs::exists(w.adapters / "ptr" / "manifest.toml"));
  EXPECT_TRUE(fs::exists(w.adapters / "ptr" / "record.toml"));
  EXPECT_TRUE(load_adapter(w.adapters, "ptr"));

  // With the source gone the record is still intact, so the load must fail with the
  // pointer-specific advice to complete the install, not with the bare OS error that a copy-mode
  // adapter gives.
  fs::remove_all(w.tmp / "src" / "ptr");
  auto missing = load_adapter(w.adapters, "ptr");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "adapter 'ptr' is registered as a pointer but its manifest is not present yet at " +
                loaded.record.source_dir +
                " — the adapter's binary/manifest has not been extracted/downloaded. Complete the install (e.g. "
                "re-run the installer or `kyt adapter add`) so the source tree exists, then retry.");
}

// Registering again copies over the existing folder and does not replace it. User profiles survive
// for that reason, and as a consequence string files dropped from the source stay behind too.
TEST(AdapterRegistry, ReRegisteringKeepsProfilesAndOldStrings) {
  AdapterWorld w;
  w.tmp.write("src/re/strings/old.txt", "old");
  w.add("re", harness_manifest("re"), 1);
  w.tmp.write("adapters/re/profiles/mine.toml", "");
  // Removed from the source before the second registration, so the copy found at the end can only
  // be the one left by the first.
  fs::remove(w.tmp / "src" / "re" / "strings" / "old.txt");
  ASSERT_TRUE(deregister_adapter(w.adapters, "re"));
  auto again = w.add("re", harness_manifest("re"), 2);
  EXPECT_TRUE(again.record.active);
  EXPECT_EQ(read_adapter_record(w.adapters, "re")->registered_at_ms, 2u);
  EXPECT_TRUE(fs::exists(w.adapters / "re" / "profiles" / "mine.toml"));
  EXPECT_TRUE(fs::exists(w.adapters / "re" / "strings" / "old.txt"));
}

TEST(AdapterRegistry, RegistrationFailures) {
  AdapterWorld w;
  const struct {
    std::string manifest;
    // Matched as a prefix, because some messages go on with parser details or a temporary path
    // that differs between runs.
    std::string error_start;
  } cases[] = {
      {"[adapter]\nname = \"x\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n[[",
       "manifest invalid: manifest parse error: TOML parse error at line 5"},
      {"[adapter]\nname = \"x\"\nversion = \"\"\nmin_kyt_core_version = \"0\"\n",
       "manifest invalid: adapter 'x': version must not be empty"},
      {"[adapter]\nname = \"x\"\nversion = \"1\"\nmin_kyt_core_version = \"0.30.10\"\n",
       "adapter 'x' requires kyt-core 0.30.10 or newer, but this machine runs kyt-core 0.30.5. Update kyt-core "
       "first (`kyt update`), then retry."},
      {harness_manifest("x", "[strings]\na = { file = \"../x.txt\" }\n"),
       "invalid [strings] file pointer: pointer '../x.txt' must be a relative path inside the strings/ dir (no "
       "absolute paths, no `..` traversal)"},
      {harness_manifest("x", "[profiles.p.strings]\na = { file = \"gone.txt\" }\n"),
       "invalid [strings] file pointer: pointer 'gone.txt' names a file that does not exist at "},
      {harness_manifest("x", "[session.self]\ncommand = \"run {sessionid}\"\n"),
       "manifest invalid: [session.self] command: `{sessionid}` is not a substitution key"},
      {harness_manifest("../escape"), "manifest invalid: adapter.name '../escape' must be"},
      {harness_manifest(".."), "manifest invalid: adapter.name '..' must be"},
  };
  for (const auto& c : cases) {
    auto r = register_adapter(w.adapters, w.source("bad", c.manifest), 1);
    ASSERT_FALSE(r) << c.manifest;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error_start)) << r.error().to_string();
  }
  // A path that does not exist is reported as given, without manifest.toml added; a folder that
  // exists but lacks the file gets its own message below.
  auto missing = register_adapter(w.adapters, w.tmp / "nowhere", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "io: manifest " + (w.tmp / "nowhere").string() + ": No such file or directory (os error 2)");
  fs::create_directories(w.tmp / "empty");
  EXPECT_EQ(register_adapter(w.adapters, w.tmp / "empty", 1).error().to_string(),
            "io: folder " + (w.tmp / "empty").string() + " holds no manifest.toml");
  // No failure above may leave a record behind, not even those found after the manifest had
  // parsed, such as a bad string pointer.
  EXPECT_TRUE(list_adapter_records(w.adapters).value().empty());
  // The adapters folder sits directly in the temporary folder, so "../escape" used as a folder
  // name would have landed here.
  EXPECT_FALSE(fs::exists(w.tmp / "escape"));
}

// A manifest must be a regular file of at most 1 MiB: a FIFO or device
// would block or never end, and a huge file would be copied into the data
// home and parsed on every listing. A manifest that grows past the cap after
// registration no longer loads.
TEST(AdapterRegistry, ManifestsAreRegularFilesOfAtMostOneMebibyte) {
  AdapterWorld w;
  const std::string padded = harness_manifest("big");
  // Fills the manifest with one TOML comment up to exactly the cap. The 2 stands for the "#" and
  // the final newline: a 100-byte manifest gets 1 + 1048474 + 1 more bytes, 1048576 in total.
  const std::string at_cap = padded + "#" + std::string(kMaxManifestBytes - padded.size() - 2, 'x') + "\n";
  ASSERT_EQ(at_cap.size(), kMaxManifestBytes);
  auto fits = register_adapter(w.adapters, w.source("big", at_cap), 1);
  ASSERT_TRUE(fits) << fits.error().to_string();

  // One newline more makes 1048577 bytes, the smallest size that must be refused; together with
  // the case above it fixes the limit as inclusive.
  const fs::path over = w.source("over", at_cap + "\n");
  fs::create_directories(w.tmp / "src" / "folder" / "manifest.toml");
  // Opening a socket fails with ENXIO: it is named for what it is first.
  const fs::path socket = w.tmp / "src" / "manifest.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed array and strcpy also writes the terminating zero, so the path has to be
  // strictly shorter than the array.
  ASSERT_LT(socket.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket.c_str());
  // Binding is what creates the socket's entry in the file system. The entry outlives the
  // descriptor, so it is still there to be registered after the close.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  const struct {
    fs::path source;
    std::string error;
  } cases[] = {
      {over, "io: manifest " + (over / "manifest.toml").string() +
                 " is larger than 1 MiB (1048576 bytes), the most a manifest may hold"},
      {"/dev/null", "io: manifest /dev/null is a character device, not a regular file"},
      {w.tmp / "src" / "folder", "io: manifest " + (w.tmp / "src" / "folder" / "manifest.toml").string() +
                                     " is a folder, not a regular file"},
      {socket, "io: manifest " + socket.string() + " is a socket, not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = register_adapter(w.adapters, c.source, 1);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Just "big" is registered; the oversized manifest carries that same name, and its refusal
  // neither adds a record nor removes the existing one.
  EXPECT_EQ(list_adapter_records(w.adapters).value().size(), 1u);

  // Overwrites the registry's own copy, bypassing registration, to show that loading checks the
  // size again for itself.
  w.tmp.write("adapters/big/manifest.toml", at_cap + "\n");
  EXPECT_EQ(load_adapter(w.adapters, "big").error().to_string(),
            "io: manifest " + (w.adapters / "big" / "manifest.toml").string() +
                " is larger than 1 MiB (1048576 bytes), the most a manifest may hold");
}

// The old key is still accepted and only earns a notice. Standard error is compared whole, so a
// second notice or any other output during registration fails the test.
TEST(AdapterRegistry, DeprecationNotice) {
  AdapterWorld w;
  ::testing::internal::CaptureStderr();
  w.add("dep", harness_manifest("dep", "[message-idle-translation-binary]\npath = \"tx\"\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "MANIFEST_DEPRECATION:dep: [message-idle-translation-binary].path is deprecated — use `command` (program "
            "+ args, with {adapter_dir} substitution)\n");
}

TEST(AdapterRegistry, DeregisterKeepsFilesAndReturnsUninstall) {
  AdapterWorld w;
  w.add("un", harness_manifest("un", "[update]\navenue = \"delegated\"\ncommand = \"up\"\nuninstall = \"bye\"\n"));
  // The result has two layers: the outer one tells whether the adapter was deregistered, the inner
  // one whether its manifest offered an uninstall template.
  auto uninstall = deregister_adapter(w.adapters, "un");
  ASSERT_TRUE(uninstall);
  EXPECT_EQ(*uninstall, "bye");
  EXPECT_FALSE(read_adapter_record(w.adapters, "un")->active);
  auto load = load_adapter(w.adapters, "un");
  ASSERT_FALSE(load);
  // Loading treats an inactive adapter just like one that was never registered, while reading the
  // record and listing still show it.
  EXPECT_EQ(load.error().to_string(), "adapter not registered: un");
  EXPECT_EQ(list_adapter_records(w.adapters).value().size(), 1u);

  // A manifest that no longer loads still deregisters, without a template.
  w.add("gone", harness_manifest("gone"));
  // Deleting the registry's copy makes the manifest unloadable. That must not block the removal;
  // it costs only the template, so the result is a success holding nullopt.
  fs::remove(w.adapters / "gone" / "manifest.toml");
  auto r = deregister_adapter(w.adapters, "gone");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(deregister_adapter(w.adapters, "never").error().to_string(), "adapter not registered: never");
}

// An update registers again only what is still registered and active: a
// removal that came while it ran holds.
TEST(AdapterRegistry, ReRegisteringForAnUpdateKeepsARemoval) {
  AdapterWorld w;
  const fs::path src = w.add("up", harness_manifest("up")).record.source_dir;
  auto again = reregister_adapter(w.adapters, src, 2, "up");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(read_adapter_record(w.adapters, "up")->registered_at_ms, 2u);

  ASSERT_TRUE(deregister_adapter(w.adapters, "up"));
  // The source is still valid, so it is the inactive record alone that makes this call fail.
  auto late = reregister_adapter(w.adapters, src, 3, "up");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "adapter 'up' was removed while this run went on; it stays removed");
  const auto record = read_adapter_record(w.adapters, "up");
  EXPECT_FALSE(record->active);
  // Still 2 and not 3: the refused update wrote nothing, not even the time.
  EXPECT_EQ(record->registered_at_ms, 2u);
  // A name with no record at all is refused as well, and no folder is left for it; a first
  // registration has to go through register_adapter.
  EXPECT_FALSE(reregister_adapter(w.adapters, w.source("new", harness_manifest("new")), 4, "new"));
  EXPECT_FALSE(fs::exists(w.adapters / "new"));
  // A plain registration brings a removed adapter back.
  ASSERT_TRUE(register_adapter(w.adapters, src, 5));
  EXPECT_TRUE(read_adapter_record(w.adapters, "up")->active);
}

TEST(AdapterRegistry, ListingOrderAndBrokenEntries) {
  AdapterWorld w;
  // Added out of order on purpose. Byte order puts capitals first ('Z' is 0x5A, 'a' is 0x61), so
  // the listing gives Zed2, alpha, zed.
  for (const char* name : {"zed", "alpha", "Zed2"}) w.add(name, harness_manifest(name));
  // This plain file and the clone folder below hold no record.toml, so the listing passes over
  // them without an error.
  w.tmp.write("adapters/active-profiles.toml", "");
  fs::create_directories(w.adapters / "_github");
  // Valid TOML but without mode, source_dir, registered_at_ms and active, so it does not read as a
  // record.
  w.tmp.write("adapters/broken/record.toml", "name = \"broken\"\nkind = \"harness\"\n");
  // Complete and well formed, but it names another adapter than its folder. Accepting it would let
  // one folder speak for a different adapter, so it counts as corrupt.
  w.tmp.write("adapters/liar/record.toml",
              "name = \"other\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/\"\nregistered_at_ms = 1\n"
              "active = true\n");
  std::vector<std::string> names;
  const auto listed = list_adapter_records(w.adapters);
  ASSERT_TRUE(listed);
  for (const auto& r : *listed) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed2", "alpha", "zed"}));
  EXPECT_EQ(read_adapter_record(w.adapters, "broken").error().to_string(), "corrupt adapter record: broken");
  EXPECT_EQ(read_adapter_record(w.adapters, "liar").error().to_string(), "corrupt adapter record: liar");
  // As a path this would lead back to the real record of zed; the name has to be refused as a
  // folder name before it is joined to the adapters folder.
  EXPECT_EQ(read_adapter_record(w.adapters, "../adapters/zed").error().kind, AdapterError::Kind::not_registered);
  EXPECT_TRUE(list_adapter_records(w.tmp / "missing").value().empty());
}

// One broken manifest must not keep the others from loading: it costs a line on standard error,
// and the call as a whole still succeeds.
TEST(AdapterRegistry, LoadRegisteredSkipsBrokenWithOneNotice) {
  AdapterWorld w;
  w.add("good", harness_manifest("good"));
  w.add("bad", harness_manifest("bad"));
  w.add("off", harness_manifest("off"));
  ASSERT_TRUE(deregister_adapter(w.adapters, "off"));
  // Spoils the registered copy while its record stays active and readable, so the skip comes from
  // loading the manifest and not from the record.
  w.tmp.write("adapters/bad/manifest.toml", "[adapter]\n");
  ::testing::internal::CaptureStderr();
  auto loaded = load_registered_adapters(w.adapters).value();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].record.name, "good");
  EXPECT_TRUE(err.starts_with("ADAPTER_SKIP:bad — manifest invalid: manifest parse error: ")) << err;

  // Selection works from the adapters that did load, so "bad" is reported as not registered
  // although its record is still on disk.
  auto selected = select_adapter(loaded, w.adapters, "bad");
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().to_string(), "adapter not registered: bad");
  EXPECT_TRUE(select_adapter(loaded, w.adapters, "good"));
  // Names are matched with case, in line with "zed" and "Zed2" being separate adapters.
  EXPECT_FALSE(select_adapter(loaded, w.adapters, "Good"));
}

// The counterpart of the missing pointer manifest: a lost copy gives the plain OS error, with no
// advice to finish an install.
TEST(AdapterRegistry, CopyModeManifestDeletedIsIo) {
  AdapterWorld w;
  w.add("c", harness_manifest("c"));
  fs::remove(w.adapters / "c" / "manifest.toml");
  EXPECT_EQ(load_adapter(w.adapters, "c").error().to_string(), "io: No such file or directory (os error 2)");
}

TEST(AdapterLoad, VersionAtLeast) {
  const struct {
    std::string required;
    bool ok;
  } cases[] = {{"0.30", true},     {"0.30.5", true},   {"0.29.9", true},    {"", true},
               {"0.30.6", false},  {"0.30.10", false}, {"1", false},        {"0.30.x", true},
               {"0.30.5.0", true}, {"+0.30.5", true},  {"0.30.5.1", false}, {" 0 . 30 . 5 ", true}};
  // The running version comes first and the required one second; swapping them would turn most of
  // these answers around.
  for (const auto& c : cases) EXPECT_EQ(version_at_least("0.30.5", c.required), c.ok) << c.required;
  EXPECT_TRUE(version_at_least("1.2.3-beta", "1.2"));
  // The leading "v" keeps the part from being read as 2, so this version does not even reach 1.
  EXPECT_FALSE(version_at_least("v2", "1"));
}

}  // namespace
}  // namespace kyt::runtime
