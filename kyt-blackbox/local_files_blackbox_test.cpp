// The real `kyt` binary and the files of its data home: every folder and file
// it makes is private whatever the umask, damaged stores are moved aside or
// reported with their path, the data home is a plain path however KYT_HOME
// is written, and text from other nodes reaches the terminal without control
// characters.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kyt-store/agent_registry.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/spool.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::KytTest;
using kyt::testing::read_file;

// Sets this process's umask (inherited by the commands it runs) and puts the
// old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// "path mode" for every folder not 0700 and every file not 0600 under `root`
// (the root included).
std::vector<std::string> not_private(const fs::path& root) {
  std::vector<std::string> wrong;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    const mode_t mode = st.st_mode & 07777;
    if ((S_ISDIR(st.st_mode) && mode != 0700) || (S_ISREG(st.st_mode) && mode != 0600)) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      wrong.push_back(p.string() + " " + octal);
    }
  };
  check(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
  return wrong;
}

// Names of the entries of `dir` that start with `prefix`.
std::vector<fs::path> entries_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// The copies of the database `db` that were moved aside (its moved
// write-ahead log left out).
std::vector<fs::path> databases_set_aside(const fs::path& db) {
  std::vector<fs::path> out;
  for (const fs::path& p : entries_starting(db.parent_path(), db.filename().string() + ".damaged-")) {
    if (!p.string().ends_with("-wal")) out.push_back(p);
  }
  return out;
}

bool has_control_or_c1_bytes(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

class LocalFiles : public KytTest {
 protected:
  fs::path home() const { return kyt.kyt_home(); }
  fs::path perch(const std::string& id) const { return home() / "ulkery" / id; }
};

TEST_F(LocalFiles, CommandsMakeOnlyPrivateFoldersAndFilesWhateverTheUmask) {
  UmaskGuard mask(022);
  fs::remove_all(home());  // the first command makes the data home itself
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  ASSERT_TRUE(kyt.run({"send", "alpha", "--from", "bob"}, {}, std::string("hi")).exited_with(0));
  kyt::testing::TempDir src;
  src.write("demo/strings/sub/deep.txt", "deep");
  const fs::path manifest = src.write(
      "demo/manifest.toml",
      "[adapter]\nname = \"demo\"\nversion = \"1.0.0\"\nmin_kyt_core_version = \"0.30\"\n"
      "[strings]\ndeep = { file = \"sub/deep.txt\" }\n");
  fs::permissions(src / "demo" / "strings" / "sub" / "deep.txt", fs::perms(0644));
  auto r = kyt.run({"adapter", "add", manifest.parent_path().string()});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_TRUE(fs::exists(home() / "identity" / "advertise-now"));
  ASSERT_TRUE(fs::exists(perch("alpha") / "spool.db"));
  ASSERT_TRUE(fs::exists(home() / "adapters" / "demo" / "strings" / "sub" / "deep.txt"));
  EXPECT_EQ(not_private(home()), std::vector<std::string>{});
}

TEST_F(LocalFiles, ATruncatedPerchRecordIsMovedAsideAndReported) {
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  const std::string whole = read_file(perch("alpha") / "info.json");
  const std::string truncated = whole.substr(0, whole.size() / 2);
  kyt::testing::TempDir scratch;
  {
    const fs::path file = perch("alpha") / "info.json";
    fs::remove(file);
    fs::copy_file(scratch.write("cut", truncated), file);
  }
  auto r = kyt.run({"ready", "alpha", "--once"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  const auto aside = entries_starting(perch("alpha"), "info.json.damaged-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), truncated);
  EXPECT_NE(r.err.find((perch("alpha") / "info.json").string() + " does not decode"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("moved aside to " + aside[0].string()), std::string::npos) << r.err;
}

TEST_F(LocalFiles, DamagedStoresAreNamedAndOnlyCachesRebuilt) {
  fs::create_directories(home() / "identity");
  fs::create_directories(home() / "ulkery" / "alpha");
  const std::string garbage = "this is not what the file should hold";
  kyt::testing::TempDir scratch;
  for (const fs::path& p : {home() / "identity" / "subnet.json", home() / "identity" / "visibility.json",
                            home() / "ulkery" / ".registry", perch("alpha") / "spool.db"}) {
    fs::copy_file(scratch.write("g", garbage), p, fs::copy_options::overwrite_existing);
  }

  // The listener registry is a cache: moved aside, reported, made anew.
  const auto ready = kyt.run({"ready", "alpha", "--once"});
  EXPECT_TRUE(ready.exited_with(0)) << ready.describe();
  auto r = ready;
  const fs::path registry = home() / "ulkery" / ".registry";
  EXPECT_NE(r.err.find(registry.string() + " does not decode (file is not a database); moved aside to "),
            std::string::npos)
      << r.err;
  ASSERT_EQ(entries_starting(home() / "ulkery", ".registry.damaged-").size(), 1u);
  EXPECT_EQ(read_file(entries_starting(home() / "ulkery", ".registry.damaged-")[0]), garbage);

  // The spool: kept aside with its path named, and a new spool takes messages.
  const fs::path spool = perch("alpha") / "spool.db";
  EXPECT_NE(r.err.find(spool.string() + " does not decode (file is not a database); moved aside to "),
            std::string::npos)
      << r.err;
  ASSERT_EQ(entries_starting(perch("alpha"), "spool.db.damaged-").size(), 1u);
  r = kyt.run({"send", "alpha", "--from", "bob"}, {}, std::string("after"));
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(kyt.run({"spool-audit", "alpha"}).out.find("spool audit for alpha — 1 row(s)"), 0u);

  // visibility.json is a trust file: it stays where it is and fails closed,
  // but its path is said by the commands that read it.
  const auto listing = kyt.run({"endpoint", "list"});
  EXPECT_NE(listing.err.find((home() / "identity" / "visibility.json").string() + " does not decode"),
            std::string::npos)
      << listing.err;
  EXPECT_EQ(read_file(home() / "identity" / "visibility.json"), garbage);

  // subnet.json holds seeds: kept aside and reported, never silently ignored.
  const auto subnets = entries_starting(home() / "identity", "subnet.json.damaged-");
  ASSERT_EQ(subnets.size(), 1u) << ready.err;
  EXPECT_EQ(read_file(subnets[0]), garbage);
  EXPECT_NE(ready.err.find((home() / "identity" / "subnet.json").string() + " does not decode"), std::string::npos)
      << ready.err;
}

// A SQLite store cut short (a full disk, a copy that stopped) is treated
// like a store that does not decode: named, moved aside whole, started afresh.
TEST_F(LocalFiles, TruncatedDatabasesAreMovedAsideAndStartedAfresh) {
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  const std::string big(6000, 'x');
  {
    // Stores of several pages, so that half of one is a cut-off database.
    auto env = kyt.enter();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(store::AgentRegistry::register_agent("a" + std::to_string(i), big, home() / "ulkery"));
      ASSERT_TRUE(store::Spool::enqueue_default(perch("alpha"), "bob", big));
    }
    auto notifs = store::NotifStore::open();
    ASSERT_TRUE(notifs);
    auto epoch = store::EpochCounter::open();
    ASSERT_TRUE(notifs->post("node", epoch, "lab", "agent", "scout@node", big));
  }
  const fs::path registry = home() / "ulkery" / ".registry";
  const fs::path spool = perch("alpha") / "spool.db";
  const fs::path notifs = home() / "identity" / "notifs.db";
  std::vector<std::string> cut;
  for (const fs::path& db : {registry, spool, notifs}) {
    ASSERT_FALSE(fs::exists(db.string() + "-wal")) << db;
    fs::resize_file(db, fs::file_size(db) / 2);
    cut.push_back(read_file(db));
  }
  const auto moved_aside = [&](const fs::path& db, const std::string& err) {
    const auto aside = databases_set_aside(db);
    if (aside.size() != 1u) return false;
    return err.find("kyt: " + db.string() + " does not decode (database disk image is malformed); moved aside to " +
                    aside[0].string() + "\n") != std::string::npos;
  };

  auto r = kyt.run({"ready", "alpha", "--once"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(moved_aside(registry, r.err)) << r.err;
  EXPECT_TRUE(moved_aside(spool, r.err)) << r.err;
  r = kyt.run({"notif", "list"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(moved_aside(notifs, r.err)) << r.err;
  for (std::size_t i = 0; i < 3; ++i) {
    const fs::path db = std::array{registry, spool, notifs}[i];
    const auto aside = databases_set_aside(db);
    ASSERT_EQ(aside.size(), 1u) << db;
    EXPECT_TRUE(read_file(aside[0]) == cut[i]) << db;  // kept whole for inspection
  }

  // The fresh stores work, and nothing more is moved aside.
  r = kyt.run({"send", "alpha", "--from", "bob"}, {}, std::string("after"));
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(kyt.run({"spool-audit", "alpha"}).out.find("spool audit for alpha \u2014 1 row(s)"), 0u);
  EXPECT_EQ(r.err.find("does not decode"), std::string::npos) << r.err;
}

// Damage that the open does not see (a table's page overwritten) fails the
// command that meets it, naming the file, and the file is moved aside then:
// the next command starts afresh.
TEST_F(LocalFiles, ADatabaseDamagedInsideIsMovedAsideByTheCommandThatMeetsIt) {
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  const fs::path spool = perch("alpha") / "spool.db";
  ASSERT_FALSE(fs::exists(spool.string() + "-wal"));
  {
    // Page 2 holds the root of the first table made, the messages.
    std::fstream f(spool, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    const std::string garbage(4096, '\xee');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto r = kyt.run({"send", "alpha", "--from", "bob"}, {}, std::string("lost?"));
  EXPECT_FALSE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.err.find(spool.string() + ": database disk image is malformed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kyt: " + spool.string() + " does not decode (database disk image is malformed); moved aside"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(databases_set_aside(spool).size(), 1u);

  r = kyt.run({"send", "alpha", "--from", "bob"}, {}, std::string("after"));
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(kyt.run({"spool-audit", "alpha"}).out.find("spool audit for alpha \u2014 1 row(s)"), 0u);
}

TEST_F(LocalFiles, KytHomeIsAPlainPathMadeAbsoluteOnce) {
  kyt::testing::TempDir cwd;
  for (const std::string& rel : {std::string("file:home"), std::string("rel/home")}) {
    kyt::testing::ProcessOptions options;
    options.env = kyt::testing::apply_env(kyt::testing::clean_env(), kyt.overrides());
    options.env = kyt::testing::apply_env(options.env, {{"KYT_HOME", rel}});
    options.cwd = cwd.path();
    auto r = kyt::testing::run_process({kyt::testing::kyt_binary().string(), "ready", "alpha", "--once"}, options);
    EXPECT_TRUE(r.exited_with(0)) << rel << ": " << r.describe();
    // The registry and the perch lie in the folder KYT_HOME names, relative
    // to where the command ran, and nowhere else.
    EXPECT_TRUE(fs::is_regular_file(cwd / rel / "ulkery" / ".registry")) << rel;
    EXPECT_TRUE(fs::exists(cwd / rel / "ulkery" / "alpha" / "info.json")) << rel;
    r = kyt::testing::run_process({kyt::testing::kyt_binary().string(), "spool-audit", "alpha"}, options);
    EXPECT_TRUE(r.exited_with(0)) << rel << ": " << r.describe();
  }
  EXPECT_FALSE(fs::exists(cwd / "home")) << "a file: name was read as a URI";
}

TEST_F(LocalFiles, TextFromOtherNodesIsPrintedWithoutControlCharacters) {
  const std::string hostile_from = "evil\x1b[2J\x07@node";
  const std::string hostile_body = "\x1b]0;owned\x07hi\xc2\x9b" "31mthere\x7f";
  {
    auto env = kyt.enter();
    auto store = store::NotifStore::open();
    ASSERT_TRUE(store);
    auto epoch = store::EpochCounter::open();
    ASSERT_TRUE(store->post("node", epoch, "lab", "agent", hostile_from, hostile_body));
    auto db = store::open_spool(perch("alpha"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::Spool::insert(*db, "mallory\x1b[31m", "body", "default", "any", false));
  }
  auto r = kyt.run({"notif", "list", "--subnet", "lab"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_FALSE(has_control_or_c1_bytes(r.out)) << r.out;
  EXPECT_NE(r.out.find("\tfresh\tevil[2J@node\t]0;ownedhi31mthere\n"), std::string::npos) << r.out;

  r = kyt.run({"spool-audit", "alpha"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_FALSE(has_control_or_c1_bytes(r.out)) << r.out;
  EXPECT_NE(r.out.find("  #1 from=mallory[31m pending\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kyt::cli
