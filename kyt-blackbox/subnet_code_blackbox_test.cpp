// The subnet commands that reveal or change trust, through the real binary:
// the elevation refusals of an unprivileged user, `subnet create` and
// `subnet show-code` with their code material, and the subnet-name rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-blackbox/subnet_test_support.h"
#include "kyt-json/json_reader.h"
#include "kyt-pairing/totp.h"
#include "kyt-store/perch_store.h"

namespace kyt {
namespace {

using testing::DaemonHome;
using testing::lines_of;

// The user's data home (KYT_HOME) is kept under sudo.
const std::string kSudoKyt = "sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR " + testing::kyt_binary().string();

// Builds the whole expected stderr of a refusal: the reason, then the block with the sudo line to
// copy. The args text is pasted in as it stands, so a caller must already write it with the shell
// quoting the binary should print, as the `prune` case does.
std::string hint(const std::string& refusal, const std::string& args) {
  return refusal + "\nre-run elevated:\n  run as administrator:\n  " + kSudoKyt + " " + args + "\n";
}

std::string elevation_line(const std::string& action) {
  return "ELEVATION_REQUIRED: " + action +
         " mutates this machine's trust material \u2014 re-run elevated (run as administrator / root)";
}

TEST(SubnetElevation, AnUnprivilegedUserIsRefusedWithTheSudoLineAndNothingIsWritten) {
  // Handing files to another uid with chown needs root, and so does running the binary as that
  // user, so an ordinary run skips instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::NobodyHome nobody;
  // A held subnet, so show-code has something to refuse.
  store::SubnetStore held;
  ASSERT_TRUE(held.create("lab"));
  std::filesystem::create_directories(nobody.home() / "identity");
  ASSERT_TRUE(held.save_to(nobody.home() / "identity" / "subnet.json"));
  // The test runs as root, so the directory and file it just made belong to root. Both are handed
  // to the other user, so that a refusal comes from the elevation check and not from files the
  // user cannot reach.
  for (const auto& p : {nobody.home() / "identity", nobody.home() / "identity" / "subnet.json"})
    ASSERT_EQ(::chown(p.c_str(), testing::kNobodyUid, testing::kNobodyUid), 0);
  // Taken after the setup, so the comparison after each command covers only what that command
  // changed.
  const auto before = testing::home_files(nobody.home());

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The bare `show-code` must name 'lab' in its refusal, so the held subnets are read before it
  // refuses. The last two cases pin the quoting of the suggested command: `it's` becomes 'it'\''s'
  // and `my node` gets quotes, while the plain word ab gets none. Nobody here is called `it's`, so
  // the elevation check must also come before the search for a member.
  const Case cases[] = {
      {{"subnet", "create", "lab2"},
       hint("ELEVATION_REQUIRED: creating subnet 'lab2' reveals its joining secret \u2014 re-run elevated (run as "
            "administrator / root)",
            "subnet create lab2")},
      {{"subnet", "show-code"},
       hint("ELEVATION_REQUIRED: showing the code for subnet 'lab' off this node needs an elevated process (run as "
            "administrator / root). Without elevation, read the current code from your authenticator app instead "
            "\u2014 the seed was provisioned there at pairing.",
            "subnet show-code")},
      {{"subnet", "join", "other", "--code", "123456"},
       hint("ELEVATION_REQUIRED: joining a subnet enrolls this machine into its trust fabric \u2014 re-run elevated "
            "(run as administrator / root)",
            "subnet join other --code 123456")},
      {{"subnet", "leave", "lab"}, hint(elevation_line("leaving a subnet"), "subnet leave lab")},
      {{"subnet", "prune", "it's"}, hint(elevation_line("pruning a node's roster rows"), "subnet prune 'it'\\''s'")},
      {{"subnet", "revoke", "ab", "my node", "--force-rotate-seed"},
       hint(elevation_line("revoking a node and rotating the seed"),
            "subnet revoke ab 'my node' --force-rotate-seed")},
  };
  for (const Case& c : cases) {
    auto r = nobody.run(c.args);
    EXPECT_TRUE(r.exited_with(3)) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(testing::home_files(nobody.home()), before) << c.args[1];
  }
  // No daemon was started for the refused join.
  EXPECT_FALSE(std::filesystem::exists(nobody.home() / "daemon.pid"));
}

TEST(SubnetNames, ANameThatCannotBeAFileNameIsRefusedBeforeAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::NobodyHome nobody;  // unelevated: the name is refused before the gate
  // The dot names contain none of the characters the message lists, but as path parts they mean a
  // directory, so they are refused with the same text.
  for (const std::string name : {"a/b", "..", ".", "", "x\\y", "tab\there"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"subnet", "create", name}, {"subnet", "join", name, "--code", "1"}}) {
      auto r = nobody.run(args);
      // Exit status 2 is the usage refusal. A 3 here would mean the elevation check ran before the
      // name was looked at.
      EXPECT_TRUE(r.exited_with(2)) << r.describe();
      // Only the start and end of the message are compared, which leaves open how a name with a
      // tab or a backslash is shown between the quotes.
      EXPECT_TRUE(r.err.starts_with("USAGE: invalid subnet name '")) << r.err;
      EXPECT_TRUE(r.err.ends_with("' \u2014 no '/', '\\' or control characters\n")) << r.err;
    }
  }
  EXPECT_TRUE(testing::home_files(nobody.home()).empty());
}

// Creating a subnet as root: the banner of the daemon it starts, the code
// of the stored seed, the URI, a QR block of even lines and the
// instructions; the perch without a home subnet is given this one.
TEST(SubnetCreate, PrintsTheCodeMaterialAndBecomesTheSoleSeedHolder) {
  DaemonHome home("alpha");
  // Must run before the create: bob has to exist without a home subnet for the last stderr line to
  // name it.
  ASSERT_TRUE(home.run({"ready", "bob", "--once"}).exited_with(0));
  // t0 and t1 bracket the run. The binary reads the clock somewhere between them, so the code and
  // the expiry below may match either end, and a 30-second step that passes meanwhile does not
  // fail the test.
  const std::uint64_t t0 = testing::unix_secs_now();
  auto r = home.env.run({"subnet", "create", "lab"}, {{"TZ", "UTC"}, {"COMPUTERNAME", "alpha"}});
  home.started = true;  // the create started it
  const std::uint64_t t1 = testing::unix_secs_now();
  ASSERT_TRUE(r.exited_with(0)) << r.describe() << home.log();

  const store::SubnetStore stored = store::SubnetStore::load_from(home.identity() / "subnet.json");
  ASSERT_EQ(stored.subnets.size(), 1u);
  const store::SubnetRecord& lab = stored.subnets.front();
  EXPECT_EQ(lab.name, "lab");
  EXPECT_EQ(lab.epoch, 1u);
  const auto seed = *lab.seed_bytes();

  const auto out = lines_of(r.out);
  ASSERT_GE(out.size(), 6u) << r.out;
  const auto codes = testing::codes_around(lab, t0);
  EXPECT_TRUE(out[0] == codes[1] || out[0] == pairing::totp_code(std::span<const std::uint8_t, 20>(seed), t1))
      << out[0];
  EXPECT_EQ(out[1], pairing::otpauth_uri(std::span<const std::uint8_t, 20>(seed), "kyt", "lab"));
  const std::vector<std::string> qr(out.begin() + 2, out.end() - 3);
  ASSERT_GE(qr.size(), 10u);
  // Width is counted in characters, because size() counts bytes and a non-ASCII block character
  // takes several in UTF-8.
  const std::size_t width = testing::char_count(qr.front());
  for (const auto& line : qr) EXPECT_EQ(testing::char_count(line), width) << line;
  EXPECT_EQ(qr.front(), std::string(width, ' '));
  // Taking off 8 removes a blank margin of 4 on each side. The smallest symbol, 21 modules, gives
  // a width of 29, and (29 - 8) % 4 is 1, as it is for each larger size.
  EXPECT_EQ((width - 8) % 4, 1u) << "a QR symbol is 4n+17 modules wide";
  EXPECT_EQ(out[out.size() - 3],
            "Run `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet join lab --code <code>` on other machines to "
            "have them join.");
  const auto expiry = [](std::uint64_t t) {
    // The expiry is the end of the step after the current one. For t = 100 the step starts at 90,
    // so e is 150 and the text says 00:02:30. The arithmetic is in UTC, which is why the command
    // runs with TZ set to UTC.
    const std::uint64_t e = t / 30 * 30 + 60;
    return fmt::format("Code expires at {:02}:{:02}:{:02}.", e / 3600 % 24, e / 60 % 60, e % 60);
  };
  const std::string& expires = out[out.size() - 2];
  EXPECT_TRUE(expires == expiry(t0) || expires == expiry(t1)) << expires;
  EXPECT_EQ(out.back(),
            "To pair again, scan the QR with your auth app or run `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt "
            "subnet show-code lab`.");

  const std::string id = home.id();
  // Built by appending, since the string constructor with a count repeats one char and this
  // character takes three bytes in UTF-8.
  std::string rule18, rule40;
  for (int i = 0; i < 18; ++i) rule18 += "\u2500";
  for (int i = 0; i < 40; ++i) rule40 += "\u2500";
  // The launch may add its own lines between the first two.
  EXPECT_TRUE(r.err.starts_with("kyt-core daemon is offline - coming online...\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("kyt-core daemon: online - alpha (" + id.substr(0, 8) + "\u2026)\nkyt subnets joined\n" +
                              rule18 + "\n  lab: attached\n" + rule40 +
                              "\nSUBNET CREATED: lab (this node is the sole seed-holder)\nNOW THE SYNC HOME FOR: bob\n"))
      << r.err;
  const auto bob = store::read_info_json(home.env.kyt_home() / "ulkery" / "bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->home_subnet, std::optional<std::string>("lab"));

  // The same name again: refused, subnet.json untouched, no banner.
  const std::string before = testing::read_file(home.identity() / "subnet.json");
  auto again = home.run({"subnet", "create", "lab"});
  EXPECT_TRUE(again.exited_with(2)) << again.describe();
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "SUBNET_EXISTS:lab \u2014 already a member; `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet "
            "show-code lab` shows its code\n");
  EXPECT_EQ(testing::read_file(home.identity() / "subnet.json"), before);
}

// Fixture for `show-code` without a daemon. It lays out subnet.json itself and keeps the same
// store in memory, so that a test can work out the expected code and URI from the seed the binary
// reads.
class ShowCode : public testing::KytTest {
 protected:
  // Replaces the whole subnet.json with freshly created subnets, so a second call drops what an
  // earlier one held.
  void hold(const std::vector<std::string>& names, bool corrupt = false) {
    store::SubnetStore s;
    for (const auto& n : names) ASSERT_TRUE(s.create(n));
    // Drops the last hex digit of the last name's seed only. The odd length left cannot be decoded
    // to whole bytes, while the subnets before it stay readable.
    if (corrupt) s.subnets.back().seed_hex.pop_back();
    std::filesystem::create_directories(kyt.kyt_home() / "identity");
    ASSERT_TRUE(s.save_to(kyt.kyt_home() / "identity" / "subnet.json"));
    held = s;
  }
  store::SubnetStore held;
};

TEST_F(ShowCode, TextAndJsonOfTheOnlySubnet) {
  hold({"lab"});
  const auto& lab = held.subnets.front();
  const auto seed = *lab.seed_bytes();
  const std::string uri = pairing::otpauth_uri(std::span<const std::uint8_t, 20>(seed), "kyt", "lab");
  const std::uint64_t t0 = testing::unix_secs_now();
  auto text = kyt.run({"subnet", "show-code"}, {{"TZ", "UTC"}});
  ASSERT_TRUE(text.exited_with(0)) << text.describe();
  EXPECT_EQ(text.err, "TOTP:lab (elevated)\n");
  const auto out = lines_of(text.out);
  ASSERT_GE(out.size(), 4u);
  const auto codes = testing::codes_around(lab, t0);
  // Two neighbouring codes are accepted because the step may change after t0 was read. The JSON
  // run below is checked against the same pair, so both runs must fall within those steps.
  EXPECT_TRUE(out[0] == codes[1] || out[0] == codes[2]) << out[0];
  EXPECT_EQ(out[1], uri);
  EXPECT_TRUE(out.back().starts_with("Code expires at ")) << out.back();
  EXPECT_TRUE(out.back().ends_with(
      ". Codes rotate every 30s \u2014 re-run for the next one, or scan the QR into your auth app."));
  EXPECT_FALSE(std::filesystem::exists(kyt.kyt_home() / "daemon.pid")) << "show-code starts no daemon";

  auto json = kyt.run({"--json", "subnet", "show-code", "lab"});
  ASSERT_TRUE(json.exited_with(0)) << json.describe();
  EXPECT_EQ(json.err, "");
  auto doc = json::parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  // The searched key with its opening quote is 9 characters long, and the code after it has 6
  // digits. Only this value is taken from the output; the full comparison below fixes the rest.
  const std::string code = json.out.substr(json.out.find("\"code\": \"") + 9, 6);
  EXPECT_TRUE(code == codes[1] || code == codes[2]) << json.out;
  EXPECT_EQ(json.out, "{\n  \"subnet\": \"lab\",\n  \"code\": \"" + code + "\",\n  \"otpauth_uri\": \"" + uri +
                          "\"\n}\n");
}

TEST_F(ShowCode, RefusalsByWhatTheNodeHolds) {
  auto none = kyt.run({"subnet", "show-code"});
  EXPECT_TRUE(none.exited_with(2)) << none.describe();
  EXPECT_EQ(none.err,
            "NO_SUBNETS: this node belongs to no subnet \u2014 mint one with `sudo "
            "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet create <name>`\n");
  hold({"lab", "ops"});
  // With --json a refusal is still plain text on stderr, and stdout stays empty, so a reader of
  // the JSON never gets half a document.
  auto two = kyt.run({"--json", "subnet", "show-code"});
  EXPECT_TRUE(two.exited_with(2)) << two.describe();
  EXPECT_EQ(two.out, "");
  EXPECT_EQ(two.err,
            "AMBIGUOUS_SUBNET: this node holds 2 subnets (lab, ops) \u2014 name one: `sudo "
            "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet show-code <name>`\n");
  // Subnet names are compared with their case, so Lab does not find lab.
  auto missing = kyt.run({"subnet", "show-code", "Lab"});
  EXPECT_TRUE(missing.exited_with(2)) << missing.describe();
  EXPECT_EQ(missing.err, "NO_SUCH_SUBNET:Lab\n");
  hold({"lab", "bad"}, true);
  // The name is found but its seed is not usable, which exits 1, unlike the refusals above that
  // exit 2 over what was asked for.
  auto corrupt = kyt.run({"subnet", "show-code", "bad"});
  EXPECT_TRUE(corrupt.exited_with(1)) << corrupt.describe();
  EXPECT_EQ(corrupt.out, "");
  EXPECT_EQ(corrupt.err, "CORRUPT_SEED:bad \u2014 stored seed is unreadable; re-pair to re-provision\n");
}

}  // namespace
}  // namespace kyt
