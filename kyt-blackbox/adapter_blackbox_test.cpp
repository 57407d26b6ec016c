// The real `kyt adapter` commands in a private data home.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::KytTest;
using kyt::testing::ProcessResult;
using kyt::testing::read_file;
using kyt::testing::TempDir;
using Args = std::vector<std::string>;

std::string manifest(const std::string& name, const std::string& rest = "") {
  return "[adapter]\nname = \"" + name + "\"\nversion = \"1.4.2\"\nmin_kyt_core_version = \"0.30\"\n" + rest;
}

// Fixture for the tests below: sources are written under `src`, commands run through the inherited
// `kyt`, and results are checked on its output and in adapters(). GoogleTest builds a new fixture
// for each test, so registrations made in one test do not reach the next.
class AdapterCommands : public KytTest {
 protected:
  // Writes <src>/<folder>/manifest.toml and returns the folder.
  fs::path source(const std::string& folder, const std::string& text) {
    // write() gives the path of the manifest; parent_path() turns it into the folder that `adapter
    // add` takes.
    return src.write(folder + "/manifest.toml", text).parent_path();
  }
  // `in` is the standard input of the command. For create-profile without --from that is the text
  // of the new profile, so passing "" makes an empty profile, which is not the same as passing
  // nothing.
  ProcessResult kyt_run(const Args& args, std::optional<std::string> in = std::nullopt,
                        const kyt::testing::EnvOverrides& env = {}) {
    return kyt.run(args, env, std::move(in));
  }
  // Registers a folder made from `text`; expects success.
  fs::path add(const std::string& folder, const std::string& text) {
    const fs::path dir = source(folder, text);
    auto r = kyt_run({"adapter", "add", dir.string()});
    // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    // A failed registration is therefore reported but the test goes on. Manifests whose install
    // step is meant to fail must go through source() and kyt_run() instead.
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    return dir;
  }
  // Builds the path without creating the folder, so a test can check that a refused command did
  // not create it.
  fs::path adapters() const { return kyt.kyt_home() / "adapters"; }
  // Adapters registered in Pointer mode go on loading from here after the add, so changing a file
  // in `src` changes what they see. Those in Copy mode load from their own copy in the data home.
  TempDir src;
};

TEST_F(AdapterCommands, AddListAndVersion) {
  // host_binaries stands before the table header and so belongs to [adapter]. The strict profile
  // overrides adapter.version, which is why `version demo` gives 1.4.2 and `version demo:strict`
  // gives 9.9 below.
  const fs::path dir = source("demo", manifest("demo",
                                               "host_binaries = [\"demo-agent\"]\n[profiles.strict.adapter]\n"
                                               "version = \"9.9\"\n"));
  auto r = kyt_run({"adapter", "add", dir.string()});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // Progress of an add goes to standard error and leaves standard output empty. Comparing whole
  // strings also pins the order of the two status lines: registered first, then the outcome of the
  // install step.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "ADAPTER_ADD:demo:Harness:Copy (registered)\n"
            "ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");
  // ASSERT, because the listing that follows expects demo:mine. The empty input makes a local
  // profile that overrides nothing.
  ASSERT_TRUE(kyt_run({"adapter", "create-profile", "demo", "mine"}, "").exited_with(0));

  r = kyt_run({"adapter", "list"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // Profiles follow their adapter, the shipped one before the local one, although only the local
  // one was made by a command.
  EXPECT_EQ(r.out,
            "demo: Harness Copy active (from " + dir.string() + ")\n  demo:strict (shipped)\n  demo:mine (local)\n");
  EXPECT_EQ(r.err, "");

  r = kyt_run({"--json", "adapter", "list"});
  // The JSON form has one object per adapter and leaves the profiles out. The comparison is exact,
  // so key order and two-space indentation are part of what is checked.
  EXPECT_EQ(r.out,
            "{\n  \"adapters\": [\n    {\n      \"name\": \"demo\",\n      \"kind\": \"Harness\",\n"
            "      \"mode\": \"Copy\",\n      \"version\": \"1.4.2\",\n      \"source_dir\": \"" +
                dir.string() + "\",\n      \"active\": true\n    }\n  ]\n}\n");

  r = kyt_run({"adapter", "version", "demo"});
  EXPECT_EQ(r.out, "1.4.2\n");
  r = kyt_run({"adapter", "version", "demo:strict"});
  EXPECT_EQ(r.out, "9.9\n");
  r = kyt_run({"--json", "adapter", "version", "demo:strict"});
  EXPECT_EQ(r.out, "{\n  \"adapter\": \"demo:strict\",\n  \"version\": \"9.9\"\n}\n");
  r = kyt_run({"adapter", "version", "nope"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "ADAPTER_VERSION_FAIL:nope: adapter not registered: nope\n");
}

// Every manifest field reaches the terminal without its controls; JSON
// output keeps the value whole, with the controls escaped.
TEST_F(AdapterCommands, ManifestFieldsArePrintedWithoutControls) {
  // The doubled backslashes leave the escapes for the TOML parser to decode, so the loaded version
  // holds real ESC, U+202E and U+009B characters. Raw control bytes in the manifest would fail at
  // parsing and not reach the printing code.
  add("v", "[adapter]\nname = \"v\"\nversion = \"1.0\\u001b[2J\\u202e\\u009bx\"\nmin_kyt_core_version = \"0.30\"\n"
           "[strings]\nbanner = \"hi\\u001b]0;owned\\u0007\\u2067there\"\n");
  auto r = kyt_run({"adapter", "version", "v"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // The control characters are dropped, not the whole sequence they begin: 1.0, ESC, [2J, U+202E,
  // U+009B, x comes out as 1.0[2Jx. The printable rest stays visible and no longer acts on a
  // terminal.
  EXPECT_EQ(r.out, "1.0[2Jx\n");
  r = kyt_run({"--json", "adapter", "version", "v"});
  EXPECT_EQ(r.out, "{\n  \"adapter\": \"v\",\n  \"version\": \"1.0\\u001b[2J\\u202e\\u009bx\"\n}\n");
  r = kyt_run({"adapter", "get-string", "v", "banner"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // The same rule for a string value: ESC, BEL and U+2067 go, while ]0;owned stays between "hi"
  // and "there".
  EXPECT_EQ(r.out, "hi]0;ownedthere\n");
  r = kyt_run({"--json", "adapter", "list"});
  EXPECT_NE(r.out.find("\"version\": \"1.0\\u001b[2J\\u202e\\u009bx\""), std::string::npos) << r.out;
}

// Nothing has been registered here, and listing still succeeds: an empty registry is an answer and
// not an error. The text form says so in a sentence, the JSON form with an empty array.
TEST_F(AdapterCommands, EmptyRegistry) {
  auto r = kyt_run({"adapter", "list"});
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "no adapters registered\n");
  r = kyt_run({"--json", "adapter", "list"});
  EXPECT_EQ(r.out, "{\n  \"adapters\": []\n}\n");
}

// A record that cannot be read is named on standard error; the readable
// registrations are still listed, and the registry is not called empty.
TEST_F(AdapterCommands, ListNamesARecordThatCannotBeRead) {
  const fs::path demo = add("demo", manifest("demo"));
  (void)add("zed", manifest("zed"));
  const fs::path record = adapters() / "zed" / "record.toml";
  // Cuts the record off after `kind =`, which is not valid TOML. The temporary stream closes at
  // the end of this statement, so the text is in the file before the next command runs.
  std::ofstream(record, std::ios::trunc) << "name = \"zed\"\nkind = ";
  // The expected error output below holds the line for zed alone, so a folder without a record
  // must be passed over in silence and not reported as corrupt.
  fs::create_directories(adapters() / "_github");  // no record: not an adapter
  const std::string named = "ADAPTER_SKIP:zed \u2014 corrupt adapter record: zed (" + record.string() + ")\n";

  auto r = kyt_run({"adapter", "list"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "demo: Harness Copy active (from " + demo.string() + ")\n");
  EXPECT_EQ(r.err, named);
  r = kyt_run({"--json", "adapter", "list"});
  EXPECT_NE(r.out.find("\"name\": \"demo\""), std::string::npos) << r.out;
  // The skip line stays on standard error in JSON mode too, so the JSON on standard output is not
  // mixed with it.
  EXPECT_EQ(r.err, named);

  // With the readable adapter gone only the corrupt record is left. Standard output must then be
  // empty: printing "no adapters registered" would hide that zed is still there.
  fs::remove_all(adapters() / "demo");
  r = kyt_run({"adapter", "list"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, named);
}

TEST_F(AdapterCommands, BrokenManifestPrintsThePositionedErrorAndRegistersNothing) {
  // The unquoted 1.0 is a TOML float where a string is required. The expected position follows
  // from this text: version is on the third line, and "version = " takes ten characters, so the
  // value starts in column 11 and gets three carets.
  const fs::path dir = source("bad", "[adapter]\nname = \"bad\"\nversion = 1.0\nmin_kyt_core_version = \"0\"\n");
  auto r = kyt_run({"adapter", "add", dir.string()});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err,
            "ADAPTER_ADD_FAIL: manifest invalid: manifest parse error: TOML parse error at line 3, column 11\n"
            "  |\n3 | version = 1.0\n  |           ^^^\ninvalid type: floating point `1.0`, expected a string\n");
  // A manifest that fails to parse must leave no folder in the data home, and the listing must
  // still call the registry empty.
  EXPECT_FALSE(fs::exists(adapters() / "bad"));
  EXPECT_EQ(kyt_run({"adapter", "list"}).out, "no adapters registered\n");

  r = kyt_run({"adapter", "add", (src / "missing").string()});
  EXPECT_TRUE(r.exited_with(1));
  // When the source folder itself is missing, the message names that folder and not a
  // manifest.toml inside it.
  EXPECT_EQ(r.err, "ADAPTER_ADD_FAIL: io: manifest " + (src / "missing").string() +
                       ": No such file or directory (os error 2)\n");
}

// A manifest is read only from a regular file of at most 1 MiB: a FIFO is
// refused at once instead of waited on, and a huge file is neither copied
// into the data home nor read by later listings.
TEST_F(AdapterCommands, ManifestsThatAreNotSmallRegularFilesAreRefused) {
  // Runs with a limit of 15 seconds. Opening a FIFO for reading blocks until a writer comes, and
  // none does here, so a command that tried would fail the test instead of hanging it.
  const auto quick = [&](const Args& args) { return kyt.run(args, {}, std::nullopt, std::chrono::seconds(15)); };
  const fs::path fifo_dir = src.path() / "fifo";
  fs::create_directories(fifo_dir);
  ASSERT_EQ(::mkfifo((fifo_dir / "manifest.toml").c_str(), 0600), 0);
  auto r = quick({"adapter", "add", fifo_dir.string()});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "ADAPTER_ADD_FAIL: io: manifest " + (fifo_dir / "manifest.toml").string() +
                       " is a FIFO, not a regular file\n");

  // The # turns the filler into a TOML comment, so the manifest stays valid and its size is the
  // one reason to refuse it. The filler alone is 1 << 20 = 1048576 bytes, exactly the cap; the
  // manifest text, the # and the line feed take it over.
  const std::string big = manifest("big") + "#" + std::string(1 << 20, 'x') + "\n";
  const fs::path big_dir = source("big", big);
  r = quick({"adapter", "add", big_dir.string()});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "ADAPTER_ADD_FAIL: io: manifest " + (big_dir / "manifest.toml").string() +
                       " is larger than 1 MiB (1048576 bytes), the most a manifest may hold\n");
  EXPECT_FALSE(fs::exists(adapters() / "big"));

  // A pointer adapter whose manifest later turns into a FIFO or grows past
  // the cap is listed without a version and fails to load with a line.
  const fs::path ptr = add("ptr", manifest("ptr", "[update]\navenue = \"gh_release\"\nrepo = \"u/ptr\"\n"));
  // The gh_release avenue registers the adapter as a pointer, so later commands read the manifest
  // in the source folder. Replacing it there is enough to change what they meet; the path must be
  // removed first because mkfifo fails on one that exists.
  fs::remove(ptr / "manifest.toml");
  ASSERT_EQ(::mkfifo((ptr / "manifest.toml").c_str(), 0600), 0);
  r = quick({"adapter", "list", "--json"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // One unreadable manifest must not fail the listing: the adapter stays in it, with null for the
  // version, and the exit code is 0. Asking for that adapter's version directly is an error.
  EXPECT_NE(r.out.find("\"version\": null"), std::string::npos) << r.out;
  r = quick({"adapter", "version", "ptr"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "ADAPTER_VERSION_FAIL:ptr: io: manifest " + (ptr / "manifest.toml").string() +
                       " is a FIFO, not a regular file\n");
  fs::remove(ptr / "manifest.toml");
  // The FIFO was removed just before, so this creates a regular file; writing to the FIFO itself
  // would wait for a reader. The text names the adapter "big" and not "ptr", yet the expected
  // complaint is about its size.
  src.write("ptr/manifest.toml", big);
  r = quick({"adapter", "version", "ptr"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_TRUE(r.err.ends_with("is larger than 1 MiB (1048576 bytes), the most a manifest may hold\n")) << r.err;

  // A pointer adapter's string file that turns into a FIFO is skipped.
  src.write("strs/strings/greet.txt", "hello\n");
  // The file name in a [strings] pointer is taken relative to the strings folder of the adapter,
  // where greet.txt was written just above. It is still a regular file at this point, so the add
  // succeeds.
  const fs::path strs = add("strs", manifest("strs", "[update]\navenue = \"gh_release\"\nrepo = \"u/strs\"\n"
                                                     "[strings]\ngreet = { file = \"greet.txt\" }\n"));
  const fs::path greet = strs / "strings" / "greet.txt";
  fs::remove(greet);
  ASSERT_EQ(::mkfifo(greet.c_str(), 0600), 0);
  r = quick({"adapter", "get-string", "strs", "greet"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  // Two lines are expected: the file is skipped with its reason, and the lookup then treats the
  // key as having no value and exits with 1.
  EXPECT_EQ(r.err, "STRINGS_FILE_SKIP: cannot read string file " + greet.string() +
                       " (a FIFO, not a regular file)\nADAPTER_STRING_UNSET:strs: no value at 'greet'\n");
}

// A manifest that is a symbolic link is refused as a link, and nothing of
// the file it leads to is read or quoted.
TEST_F(AdapterCommands, AManifestThatIsASymbolicLinkIsRefusedUnread) {
  // Parse errors quote the offending manifest line, as the broken manifest test shows. If the link
  // were followed, this text could therefore appear in the error output; the marker
  // not-for-adapters is what the last check searches for.
  const fs::path secret = src.write("secret.txt", "root:$6$not-for-adapters:19000:0:99999:7:::\n");
  const fs::path linked = src.path() / "linked";
  fs::create_directories(linked);
  fs::create_symlink(secret, linked / "manifest.toml");
  auto r = kyt_run({"adapter", "add", linked.string()});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "ADAPTER_ADD_FAIL: io: manifest " + (linked / "manifest.toml").string() +
                       " is a symbolic link, not a regular file\n");
  EXPECT_EQ(kyt_run({"adapter", "list"}).out, "no adapters registered\n");

  // A pointer adapter whose manifest later becomes a link fails to load alike.
  const fs::path ptr = add("ptr", manifest("ptr", "[update]\navenue = \"gh_release\"\nrepo = \"u/ptr\"\n"));
  // As a pointer adapter, ptr is loaded from this folder again, so the check on links has to hold
  // at load time and not just when the adapter is added.
  fs::remove(ptr / "manifest.toml");
  fs::create_symlink(secret, ptr / "manifest.toml");
  r = kyt_run({"adapter", "version", "ptr"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "ADAPTER_VERSION_FAIL:ptr: io: manifest " + (ptr / "manifest.toml").string() +
                       " is a symbolic link, not a regular file\n");
  EXPECT_EQ((r.out + r.err).find("not-for-adapters"), std::string::npos);
}

TEST_F(AdapterCommands, SourceArgumentRefusals) {
  const std::string bad = "ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release\n";
  // The three ways to miss "exactly one source": none at all, both flags, and a path together with
  // a flag. Misused arguments exit with 2, while an operation that was tried and failed exits with
  // 1.
  for (const Args& args : {Args{"adapter", "add"}, Args{"adapter", "add", "--github", "u/r", "--release", "u/r"},
                           Args{"adapter", "add", "/x", "--github", "u/r"}}) {
    auto r = kyt_run(args);
    EXPECT_TRUE(r.exited_with(2)) << r.describe();
    EXPECT_EQ(r.err, bad);
  }
  // The arguments are checked before anything is written, so not even the adapters folder exists
  // after these refusals.
  EXPECT_FALSE(fs::exists(adapters()));
  auto r = kyt_run({"adapter", "add", "--github", ".."});
  EXPECT_TRUE(r.exited_with(2));
  EXPECT_EQ(r.err, "ADAPTER_BAD_ARGS: '..' is not a user/repo repository name\n");
  // A release origin that refuses connections: the fetch fails and says so.
  r = kyt_run({"adapter", "add", "--release", "u/r", "--https"}, std::nullopt,
              {{"KYT_RELEASE_ORIGIN", "https://127.0.0.1:1"}});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  // Just the start is compared, because the rest is the connection error, whose wording is not
  // fixed here. The origin is a loopback address, so the test needs no outside network.
  EXPECT_TRUE(r.err.starts_with("Fetching adapter release asset adapter.kyt from u/r via Https…\n"
                                "ADAPTER_RELEASE_FAIL: fetch adapter.kyt: "))
      << r.err;
}

TEST_F(AdapterCommands, InstallAvenues) {
  // One manifest and its expected result: `update` is the [update] table, `code` the exit status
  // of the add, and `after_add` the error output that follows the ADAPTER_ADD line.
  struct Case {
    std::string name;
    std::string update;
    int code;
    std::string after_add;
  };
  // The letter a is a valid hex digit, so the odd length is the only thing wrong with this key.
  // The add still exits with 0 and reports the rejected key in its status line.
  const std::string key63(63, 'a');
  // Self_verifies decides whether a delegated command runs at add time. With it, boom runs and its
  // exit code 3 and error text are reported; without it, unver stays pending although its command
  // `true` would succeed. The stacked backslashes are peeled off in turn: C++ leaves \" for TOML,
  // and TOML leaves a plain quote in the command line.
  const std::vector<Case> cases = {
      {"ghr", "[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\n", 0,
       "ADAPTER_INSTALL_PENDING:ghr: GhReleaseManaged (payload rides the update engine)\n"},
      {"boom",
       "[update]\navenue = \"delegated\"\nself_verifies = true\ncommand = \"sh -c \\\"echo boom >&2; exit 3\\\"\"\n", 1,
       "ADAPTER_INSTALL_FAIL: the command exited with code 3 — boom\n"},
      {"unver", "[update]\navenue = \"delegated\"\ncommand = \"true\"\n", 0,
       "ADAPTER_INSTALL_PENDING:unver: UnverifiableDelegated (payload rides the update engine)\n"},
      {"fp", "[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\nsigning_key = \"" + key63 + "\"\n", 0,
       "ADAPTER_INSTALLED:fp (registered + extracted; [update] avenue conducts on the update engine, not at add time) "
       "[Rejected(Malformed(\"hex length 63 is odd\"))]\n"},
  };
  for (const Case& c : cases) {
    const fs::path dir = source(c.name, manifest(c.name, c.update));
    auto r = kyt_run({"adapter", "add", dir.string()});
    EXPECT_TRUE(r.exited_with(c.code)) << r.describe();
    // Works out the expected mode from the avenue: delegated and gh_release adapters are
    // registered as Pointer, the others as Copy. So ghr, boom and unver expect Pointer, and fp,
    // which uses file_pull, expects Copy.
    const bool pointer =
        c.update.find("delegated") != std::string::npos || c.update.find("gh_release") != std::string::npos;
    EXPECT_EQ(r.err,
              "ADAPTER_ADD:" + c.name + ":Harness:" + (pointer ? "Pointer" : "Copy") + " (registered)\n" + c.after_add);
  }
  // A failed install leaves the adapter registered and active.
  EXPECT_EQ(kyt_run({"adapter", "version", "boom"}).out, "1.4.2\n");
}

// The main command `true` succeeds, after which the post command runs. It saves its standard input
// with cat, so the test can inspect the JSON it was given, and then prints the marker
// !!update-message!!, in whose place the manifest's message appears.
TEST_F(AdapterCommands, DelegatedInstallRunsItsPostStep) {
  const fs::path dir =
      source("post", manifest("post",
                              "[update]\navenue = \"delegated\"\nself_verifies = true\n"
                              "command = \"true\"\nmessage = \"Installed **post**\"\n"
                              "[update.post]\ncommand = \"sh -c \\\"cat > '" +
                                  (src / "post-input.json").string() + "'; echo '!!update-message!!'\\\"\"\n"));
  // With NO_COLOR set, the bold marks around "post" must come out as plain text, so the output can
  // be compared without terminal styling codes.
  auto r = kyt.run({"adapter", "add", dir.string()}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "ADAPTER_ADD:post:Harness:Pointer (registered)\nADAPTER_INSTALL_OK\n");
  EXPECT_EQ(r.out, "Installed post\n");
  // On a first install without a profile, profile_name is null and previous_version is empty. The
  // adapter_dir is the source folder, because a delegated adapter is a pointer and has no copy.
  // The expected text has no line feed at its end.
  EXPECT_EQ(read_file(src / "post-input.json"),
            "{\"adapter_applied\":true,\"adapter_name\":\"post\",\"profile_name\":null,\"version\":\"1.4.2\","
            "\"previous_version\":\"\",\"adapter_dir\":\"" +
                dir.string() + "\"}");
}

TEST_F(AdapterCommands, ProfilesAndStrings) {
  // The file ends with a line feed and holds a placeholder, and both show in the result of
  // `get-string s long`: {adapter_name} becomes s, and get-string adds a line feed of its own,
  // which gives the two at the end.
  src.write("s/strings/long.txt", "line one\nline two for {adapter_name}\n");
  add("s", manifest("s",
                    "[profiles.shipped]\n[strings]\nflag = true\nlong = { file = \"long.txt\" }\n"
                    "greeting = \"hi\"\n[strings.tbl]\na = 1\n"));

  auto r = kyt_run({"adapter", "create-profile", "s", "p"}, "");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "ADAPTER_PROFILE_CREATED:s:p (local)\n");
  // A local profile is a file named after it in the adapter's profiles folder, and the text is
  // stored as given: empty input makes an empty file.
  EXPECT_EQ(read_file(adapters() / "s" / "profiles" / "p.toml"), "");

  const fs::path overlay = src.write("overlay.toml", "[strings]\ngreeting = \"from file\"\n");
  r = kyt_run({"adapter", "create-profile", "s", "f", "--from", overlay.string()});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  r = kyt_run({"adapter", "create-profile", "s", "g", "--from", "no/such.toml"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "ADAPTER_PROFILE_SOURCE:no/such.toml: No such file or directory (os error 2)\n");
  // A source file that cannot be read must not leave a profile behind, or `s:g` would exist as an
  // empty one.
  EXPECT_FALSE(fs::exists(adapters() / "s" / "profiles" / "g.toml"));
  // Shipped and local profiles are addressed alike as <adapter>:<profile>, so a local one named
  // "shipped" would make s:shipped ambiguous.
  r = kyt_run({"adapter", "create-profile", "s", "shipped"}, "");
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err,
            "ADAPTER_PROFILE_CREATE_FAIL:s:shipped: local profile 'shipped' would shadow a shipped profile of the "
            "same name\n");
  r = kyt_run({"adapter", "create-profile", "s", "a b"}, "");
  EXPECT_EQ(r.err,
            "ADAPTER_PROFILE_CREATE_FAIL:s:a b: invalid profile name 'a b' (no ':', path separators, or whitespace)\n");

  r = kyt_run({"adapter", "get-string", "s", "long"});
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "line one\nline two for s\n\n");
  EXPECT_EQ(kyt_run({"adapter", "get-string", "s", "flag"}).out, "true\n");
  // Values that are not strings are printed too: a boolean as its word, a table as compact JSON.
  EXPECT_EQ(kyt_run({"adapter", "get-string", "s", "tbl"}).out, "{\"a\":1}\n");
  // The local profile f overrides the manifest's greeting, which is "hi", with the text from the
  // overlay file.
  EXPECT_EQ(kyt_run({"adapter", "get-string", "s:f", "greeting"}).out, "from file\n");
  r = kyt_run({"adapter", "get-string", "s", "nothing.here"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "ADAPTER_STRING_UNSET:s: no value at 'nothing.here'\n");
  r = kyt_run({"adapter", "get-string", "s:ghost", "greeting"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "ADAPTER_STRING_FAIL:s:ghost: local profile not found: ghost\n");

  // Without a profile there is nothing that may be edited, so this counts as wrong usage and exits
  // with 2. Naming a shipped profile, further down, is a well-formed request that is refused and
  // exits with 1.
  r = kyt_run({"adapter", "set-string", "s", "k", "v"});
  EXPECT_TRUE(r.exited_with(2));
  EXPECT_EQ(r.err,
            "ADAPTER_STRING_NO_TARGET:s: set-string needs a <adapter>:<profile> local target (create-profile first)\n");
  // Quotes and a line feed in the value must survive being stored in the profile and read back.
  // The dotted key is looked up by the same path.
  r = kyt_run({"adapter", "set-string", "s:p", "hook.additionalContext", "it's \"quoted\"\nand long"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "ADAPTER_STRING_SET:s:p:hook.additionalContext\n");
  EXPECT_EQ(kyt_run({"adapter", "get-string", "s:p", "hook.additionalContext"}).out, "it's \"quoted\"\nand long\n");
  // The value was written to profile p alone, so a lookup on the adapter without a profile must
  // not find it.
  EXPECT_EQ(kyt_run({"adapter", "get-string", "s", "hook.additionalContext"}).err,
            "ADAPTER_STRING_UNSET:s: no value at 'hook.additionalContext'\n");
  r = kyt_run({"adapter", "set-string", "s:shipped", "k", "v"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err,
            "ADAPTER_STRING_SET_FAIL:s:shipped:k: profile 'shipped' is shipped (adapter-owned); only local profiles "
            "are editable\n");

  r = kyt_run({"adapter", "delete-profile", "s", "p"});
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.err, "ADAPTER_PROFILE_DELETED:s:p\n");
  // Deleting is not repeatable without notice: the second attempt finds no profile and exits with
  // 1.
  r = kyt_run({"adapter", "delete-profile", "s", "p"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "ADAPTER_PROFILE_DELETE_FAIL:s:p: local profile not found: p\n");
}

TEST_F(AdapterCommands, ConsentFloorRefusedByCreateProfile) {
  // The adapter sets over_cap to reject, which becomes the floor for its profiles.
  add("sh",
      "[adapter]\nname = \"sh\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
      "[shell]\nspawn = \"sh\"\nrequire_approval = \"always\"\nover_cap = \"reject\"\n");
  // The profile arrives on standard input and asks for approve, which is laxer than the parent's
  // reject. Profiles may tighten this setting but not loosen it, and the check comes before the
  // file is written, so no lax.toml may exist afterwards.
  auto r = kyt_run({"adapter", "create-profile", "sh", "lax"}, "[shell]\nover_cap = \"approve\"\n");
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err,
            "ADAPTER_PROFILE_CREATE_FAIL:sh:lax: manifest invalid: profile loosens a consent floor: "
            "over_cap Approve is laxer than parent Reject (tighten-only)\n");
  EXPECT_FALSE(fs::exists(adapters() / "sh" / "profiles" / "lax.toml"));
}

TEST_F(AdapterCommands, UseAndRemove) {
  // The two host_binaries differ in form so that name matching is covered: Alpha.exe is stored as
  // alpha, in lower case and without .exe, while beta stays as it is. They must come before the
  // [update] header to belong to [adapter].
  add("h", manifest("h",
                    "host_binaries = [\"Alpha.exe\", \"beta\"]\n[update]\navenue = \"file_pull\"\nrepo = "
                    "\"u/r\"\nsigning_key = \"x\"\nuninstall = \"sh -c \\\"echo bye\\\"\"\n"));
  add("plain", manifest("plain"));
  auto r = kyt_run({"adapter", "use", "h"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "h is now the active profile for: alpha, beta.\n");
  r = kyt_run({"adapter", "use", "plain"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err,
            "Could not set 'plain' active: adapter 'plain' declares no [adapter] host_binaries — nothing to set "
            "active for\n");
  // The argument is normalised like the manifest entry, so Alpha.EXE clears the pointer for alpha;
  // the message shows the name as typed and the normalised one. The pointer for beta stays.
  r = kyt_run({"adapter", "use", "--clear", "Alpha.EXE"});
  EXPECT_EQ(r.out, "Cleared the active-profile pointer for Alpha.EXE (alpha).\n");
  r = kyt_run({"adapter", "use", "--clear", "plain"});
  // Clearing a pointer that was not set counts as success, unlike `use plain` above, which exits
  // with 1.
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "No active-profile pointer was set for 'plain'.\n");

  r = kyt_run({"adapter", "remove", "h"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // Only beta is pruned, because the pointer for alpha was cleared before. The uninstall command
  // from the manifest is announced but does not run without --force.
  EXPECT_EQ(r.err,
            "ADAPTER_REMOVE:h (soft-deregistered; live instances unaffected)\n"
            "ACTIVE_PROFILE_PRUNED:h (beta)\n"
            "ADAPTER_UNINSTALL_DEFERRED: manifest declares an uninstall template; run `kyt adapter remove h --force` "
            "to conduct it\n");
  // Removal is soft: the record stays and the listing shows it as deregistered, while commands
  // that load the adapter treat it as not registered.
  EXPECT_NE(kyt_run({"adapter", "list"}).out.find("h: Harness Copy deregistered (from "), std::string::npos);
  EXPECT_EQ(kyt_run({"adapter", "version", "h"}).err, "ADAPTER_VERSION_FAIL:h: adapter not registered: h\n");

  // Forcing works on an adapter that is already deregistered, and now the uninstall command runs.
  // No pruning line is expected this time, since the first removal took the last pointer.
  r = kyt_run({"adapter", "remove", "h", "--force"});
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.err, "ADAPTER_REMOVE:h (soft-deregistered; live instances unaffected)\nADAPTER_UNINSTALL_OK\n");
  r = kyt_run({"adapter", "remove", "never"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "ADAPTER_REMOVE_FAIL: adapter not registered: never\n");
}

TEST_F(AdapterCommands, GithubCloneAndAlreadyRegistered) {
  // A local repository stands in for the remote one through git's URL rewrite.
  TempDir repos;
  const fs::path repo = repos / "u" / "tool.git";
  // The folders under `repos` follow the user/repo layout, so that replacing the start of the
  // GitHub address leads to this repository.
  fs::create_directories(repo);
  repos.write("u/tool.git/manifest.toml", manifest("tool"));
  // Runs git inside the repository. The name and email are given on the command line because a
  // commit needs an identity and the environment is a clean one. The ASSERT leaves the lambda
  // alone, so after a failed git step the test itself continues.
  const auto git = [&](const Args& args) {
    Args argv{"/usr/bin/git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
    argv.insert(argv.end(), args.begin(), args.end());
    kyt::testing::ProcessOptions o;
    o.env = kyt::testing::clean_env();
    auto r = kyt::testing::run_process(argv, o);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  };
  git({"init", "-q"});
  git({"add", "manifest.toml"});
  git({"commit", "-q", "-m", "init"});
  const kyt::testing::EnvOverrides rewrite{{"GIT_CONFIG_COUNT", "1"},
                                           {"GIT_CONFIG_KEY_0", "url.file://" + repos.path().string() + "/.insteadOf"},
                                           {"GIT_CONFIG_VALUE_0", "https://github.com/"}};
  const fs::path dest = adapters() / "_github" / "u-tool";
  // An empty install folder is already there before the first add. It must not count as an
  // installed adapter, so the clone has to take its place.
  fs::create_directories(dest);
  auto r = kyt_run({"adapter", "add", "--github", "u/tool"}, std::nullopt, rewrite);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err,
            "ADAPTER_ADD:tool:Harness:Copy (registered)\n"
            "ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");
  EXPECT_TRUE(fs::exists(dest / "manifest.toml"));
  // The .staging and .old folders beside the target belong to the swap and must both be gone once
  // it has succeeded.
  EXPECT_FALSE(fs::exists(adapters() / "_github" / "u-tool.staging"));
  EXPECT_FALSE(fs::exists(adapters() / "_github" / "u-tool.old"));

  // The same command again: the target now holds a registered adapter, so it is refused with exit
  // code 2 and advice, where the empty folder was accepted.
  r = kyt_run({"adapter", "add", "--github", "u/tool"}, std::nullopt, rewrite);
  EXPECT_TRUE(r.exited_with(2));
  EXPECT_EQ(r.err, "ADAPTER_ADD_ALREADY_REGISTERED:tool: already installed at " + dest.string() +
                       ".\nUse `kyt adapter update tool` to refresh it in place (safe stage-then-swap),\n"
                       "or `kyt adapter remove tool` then re-add to replace it.\n");

  // A failed clone leaves the install folder as it was and no staging folder.
  r = kyt_run({"adapter", "add", "--github", "u/missing"}, std::nullopt, rewrite);
  EXPECT_TRUE(r.exited_with(1));
  // Git exits with 128 on fatal errors, here because the rewritten address leads to a repository
  // that does not exist.
  EXPECT_EQ(r.err, "ADAPTER_CLONE_FAIL: git exited with code 128\n");
  EXPECT_FALSE(fs::exists(adapters() / "_github" / "u-missing.staging"));
}

// The exit code tells the two kinds of failure apart: 2 when the adapter loads but lacks the
// section the proof needs, 1 when the adapter or its manifest cannot be loaded.
TEST_F(AdapterCommands, ProofPreconditions) {
  add("np", manifest("np"));
  auto r = kyt_run({"adapter", "digest-proof", "np"});
  EXPECT_TRUE(r.exited_with(2));
  EXPECT_EQ(r.err, "DIGEST_PROOF_NO_SECTION:np: adapter declares no [digest] extractor\n");
  r = kyt_run({"adapter", "translate-proof", "np", "--event", "e"});
  EXPECT_TRUE(r.exited_with(2));
  EXPECT_EQ(r.err, "TRANSLATE_PROOF_NO_SECTION:np: adapter declares no [message-idle-translation-binary]\n");
  r = kyt_run({"adapter", "digest-proof", "ghost"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "DIGEST_PROOF_FAIL:ghost: adapter not registered: ghost\n");
  // With --manifest the file is read directly, so the name x need not be registered: the error is
  // about the file and not about the registry.
  r = kyt_run({"adapter", "translate-proof", "x", "--event", "e", "--manifest", (src / "none.toml").string()});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "TRANSLATE_PROOF_FAIL:x: read manifest " + (src / "none.toml").string() +
                       ": No such file or directory (os error 2)\n");
}

// True when `text` holds a C0 control other than tab and line feed, DEL or ESC.
bool has_control_bytes(const std::string& text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would all count as below 0x20. The
    // cast keeps UTF-8 text from being taken for controls: 0xE2, the first byte of a dash, stays
    // 226 instead of becoming -30.
    const auto u = static_cast<unsigned char>(c);
    // ESC is 0x1b and falls under the first test. Characters such as U+0085 take two bytes in
    // UTF-8, both above 0x7f, and are not detected here.
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

// Entries of the adapters folder other than `keep` (staging leftovers).
std::vector<std::string> other_entries(const fs::path& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code, a folder that does not exist gives an empty iteration instead of an
  // exception, so the result is an empty list when nothing was ever registered.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

TEST_F(AdapterCommands, SymlinkedStringsStayInsideTheSourceAndFailuresLeaveNoFolder) {
  // This file lies in the same temporary folder as the sources but outside each adapter's own
  // folder, which is the boundary under test.
  const fs::path secret = src.write("secret.txt", "not for adapters");
  const std::string strings = "[strings]\nx = { file = \"x.txt\" }\n";
  // A link that stays inside the source folder is copied as a plain file.
  src.write("inside/notes.txt", "shared notes");
  const fs::path inside = source("inside", manifest("inside", strings));
  fs::create_directories(inside / "strings");
  // The relative target is resolved from the strings folder, so it leads to inside/notes.txt:
  // outside strings, but within the adapter source.
  fs::create_symlink("../notes.txt", inside / "strings" / "x.txt");
  auto r = kyt_run({"adapter", "add", inside.string()});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(kyt_run({"adapter", "get-string", "inside", "x"}).out, "shared notes\n");
  // The copy must hold the content itself. A copied link would be resolved from its new place in
  // the data home, where the relative target need not exist.
  EXPECT_FALSE(fs::is_symlink(adapters() / "inside" / "strings" / "x.txt"));

  // A link leading out of it is refused, with no adapter folder left behind.
  const fs::path leak = source("leak", manifest("leak", strings));
  // An ordinary file beside the bad link gives the add something it may copy before it meets the
  // link, so the check for a left-over folder also covers a copy broken off half-way.
  src.write("leak/strings/a-plain-file.txt", "plain");
  fs::create_symlink(secret, leak / "strings" / "x.txt");
  r = kyt_run({"adapter", "add", leak.string()});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  // The link is named by the path it was found at, while the folder and the target appear in
  // resolved form. canonical() builds the same form here, which matters when the temporary folder
  // is itself reached through a link.
  EXPECT_EQ(r.err, "ADAPTER_ADD_FAIL: io: " + (leak / "strings" / "x.txt").string() +
                       " is a symbolic link leading outside the adapter source folder " +
                       fs::canonical(leak).string() + " (to " +
                       fs::canonical(secret).string() + ")\n");
  EXPECT_FALSE(fs::exists(adapters() / "leak"));
  r = kyt_run({"adapter", "get-string", "leak", "x"});
  EXPECT_EQ(r.out.find("not for adapters"), std::string::npos);

  // Registering again from a source that turned hostile keeps the old files.
  fs::remove(inside / "strings" / "x.txt");
  fs::create_symlink(secret, inside / "strings" / "x.txt");
  r = kyt_run({"adapter", "add", inside.string()});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  // The old copy must still answer after the failed add, so the new files may not replace it until
  // all of them have been accepted. The next check makes sure no staging folder is left beside it.
  EXPECT_EQ(kyt_run({"adapter", "get-string", "inside", "x"}).out, "shared notes\n");
  EXPECT_EQ(other_entries(adapters(), {"inside"}), std::vector<std::string>{});
}

// A string file is a regular file of at most 1 MiB: a folder, or a 1 GB
// sparse file named by a pointer or merely lying in the strings folder, is
// refused at add at once, and nothing is registered or copied.
TEST_F(AdapterCommands, StringFilesThatAreNotSmallRegularFilesAreRefusedAtAdd) {
  const auto quick = [&](const Args& args) { return kyt.run(args, {}, std::nullopt, std::chrono::seconds(15)); };
  const std::string pointers = "[strings]\ngreet = { file = \"greet\" }\n";
  // `sparse` chooses what is created at strings/<entry>: a 1 GB file when true, a folder when
  // false.
  struct Case {
    std::string folder;
    std::string strings;  // the manifest's [strings] table
    std::string entry;    // made under strings/: a folder, or a 1 GB sparse file
    bool sparse;
    std::string why;  // after "ADAPTER_ADD_FAIL: "; <entry> stands for its path
  };
  // The first two cases are named by a pointer and fail with a message about that pointer. In the
  // third nothing refers to extra.bin, but the strings folder is taken over as a whole, so the
  // limit applies to it as well and the message is a plain io error.
  const std::vector<Case> cases{
      {"sfolder", pointers, "greet", false,
       "invalid [strings] file pointer: pointer 'greet' names <entry>, which is a folder, not a regular file"},
      {"sbig", pointers, "greet", true,
       "invalid [strings] file pointer: pointer 'greet' names <entry>, which is larger than 1 MiB (1048576 bytes), "
       "the most a string file may hold"},
      {"sextra", "", "extra.bin", true,
       "io: <entry> is larger than 1 MiB (1048576 bytes), the most a string file may hold"},
  };
  for (const Case& c : cases) {
    const fs::path dir = source(c.folder, manifest(c.folder, c.strings));
    const fs::path entry = dir / "strings" / c.entry;
    if (c.sparse) {
      src.write(c.folder + "/strings/" + c.entry, "");
      // Extends the empty file to 1 << 30 = 1073741824 bytes without writing data, so on file
      // systems with sparse files it takes hardly any disk space. Reading or copying it would
      // still process the full gigabyte.
      ASSERT_EQ(::truncate(entry.c_str(), off_t{1} << 30), 0);
    } else {
      fs::create_directories(entry);
    }
    auto r = quick({"adapter", "add", dir.string()});
    EXPECT_TRUE(r.exited_with(1)) << c.folder << ": " << r.describe();
    std::string why = c.why;
    // Replaces the seven characters of <entry> with the real path. Each `why` must contain the
    // placeholder, since replace() throws when find() returns npos.
    why.replace(why.find("<entry>"), 7, entry.string());
    EXPECT_EQ(r.err, "ADAPTER_ADD_FAIL: " + why + "\n") << c.folder;
  }
  EXPECT_EQ(kyt_run({"adapter", "list"}).out, "no adapters registered\n");
  // With an empty `keep` list each entry counts, so this catches staging folders as well as
  // registered adapters.
  EXPECT_EQ(other_entries(adapters(), {}), std::vector<std::string>{});
}

TEST_F(AdapterCommands, NamesWithControlCharactersAndReservedNamesAreRefused) {
  struct Case {
    std::string folder;
    std::string text;
    std::string want;  // part of the error line
  };
  const std::vector<Case> cases = {
      {"escaped", manifest("a\\u001b]0;owned\\u0007b"),
       "adapter.name 'a\\u001b]0;owned\\u0007b' must not contain control characters"},
      {"raw", manifest("a\x1b[31mb"), "TOML parse error at line 2"},
      {"clone", manifest("_github"), "adapter.name '_github' is reserved for the folder of repository clones"},
      {"pointers", manifest("active-profiles.toml"),
       "adapter.name 'active-profiles.toml' is reserved for the file of active-profile pointers"},
      {"lock", manifest(".active-profiles.lock"),
       "adapter.name '.active-profiles.lock' is reserved for the lock file of the active-profile pointers"},
      {"long", manifest(std::string(300, 'a')),
       "adapter.name is too long: 300 bytes, and an adapter name may hold at most 200"},
      {"just-too-long", manifest(std::string(201, 'b')),
       "adapter.name is too long: 201 bytes, and an adapter name may hold at most 200"},
      // Bidirectional controls could make one name read as another.
      {"override", manifest("a\\u202eb"), "adapter.name 'a\\u202eb' must not contain control characters"},
      {"isolate", manifest("a\\u2066b\\u0085"), "adapter.name 'a\\u2066b\\u0085' must not contain control characters"},
      {"nul", manifest("a\\u0000b"), "adapter.name 'a\\u0000b' must not contain control characters"},
  };
  for (const Case& c : cases) {
    auto r = kyt_run({"adapter", "add", source(c.folder, c.text).string()});
    EXPECT_TRUE(r.exited_with(1)) << c.folder << ": " << r.describe();
    EXPECT_EQ(r.err.rfind("ADAPTER_ADD_FAIL: manifest invalid: ", 0), 0u) << r.err;
    // The prefix must appear once, even though both the parser and the name checks can be the
    // source of the error.
    EXPECT_EQ(r.err.find("manifest invalid: manifest invalid:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // The message quotes the refused name, so its controls have to be written as escapes and not
    // sent to the terminal.
    EXPECT_FALSE(has_control_bytes(r.err)) << r.err;
  }
  EXPECT_FALSE(fs::exists(adapters() / "_github"));
  EXPECT_EQ(other_entries(adapters(), {}), std::vector<std::string>{});
  // The longest name there may be registers.
  const std::string longest(200, 'c');
  auto added = kyt_run({"adapter", "add", source("longest", manifest(longest)).string()});
  EXPECT_TRUE(added.exited_with(0)) << added.describe();
  // An adapter's folder bears its name, so a name of 200 bytes must also work as a folder name on
  // disk.
  EXPECT_TRUE(fs::is_regular_file(adapters() / longest / "record.toml"));
  // Removed because the listing at the end of this test is compared as a whole and would otherwise
  // show this adapter too.
  fs::remove_all(adapters() / longest);
  // With the pointer file in place, it is refused alike and the file kept.
  const std::string pointers = "claude = \"h1\"\n";
  fs::create_directories(adapters());
  std::ofstream(adapters() / "active-profiles.toml") << pointers;
  // Uses the source folder that the "pointers" case wrote in the loop above. There the name was
  // free; now a real file has it, and the refusal must be the same and leave the file's content
  // alone.
  auto again = kyt_run({"adapter", "add", (src / "pointers").string()});
  EXPECT_TRUE(again.exited_with(1)) << again.describe();
  EXPECT_NE(again.err.find("is reserved for the file of active-profile pointers"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(adapters() / "active-profiles.toml"), pointers);
  // So is the lock file's name while the lock file is there.
  std::ofstream(adapters() / ".active-profiles.lock") << "";
  again = kyt_run({"adapter", "add", (src / "lock").string()});
  EXPECT_TRUE(again.exited_with(1)) << again.describe();
  EXPECT_NE(again.err.find("'.active-profiles.lock' is reserved for the lock file"), std::string::npos) << again.err;
  EXPECT_TRUE(fs::is_regular_file(adapters() / ".active-profiles.lock"));

  // A record written before names were checked is listed without them.
  const std::string name = "old\x1b[2J";
  fs::create_directories(adapters() / name);
  // Written by hand, because an add would refuse this name. The escape in the record decodes to
  // the same name as the folder, which holds the raw ESC byte.
  std::ofstream(adapters() / name / "record.toml")
      << "name = \"old\\u001b[2J\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"/src\\u0007\"\n"
         "registered_at_ms = 1\nactive = true\n";
  auto r = kyt_run({"adapter", "list"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // ESC is dropped from the name and BEL from the source folder, while the printable [2J stays.
  // The pointer file and the lock file are still in the adapters folder and must not be listed as
  // adapters.
  EXPECT_EQ(r.out, "old[2J: Harness Pointer active (from /src)\n");
  EXPECT_FALSE(has_control_bytes(r.err)) << r.err;
}

}  // namespace
}  // namespace kyt::cli
