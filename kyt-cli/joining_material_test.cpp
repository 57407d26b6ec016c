/*
 * Checks the steps that need no daemon and no saved store: choosing a subnet, the expiry time, and
 * the text and exit code of each outcome. The stores are built in memory by `holding`, and the
 * clock is a fixed number passed in, so the codes can be computed again and compared. Expiry times
 * are printed in local time, so the tests that compare them set the zone through LocalZone.
 */
#include "kyt-cli/joining_material.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "kyt-pairing/totp.h"

namespace kyt::cli {
namespace {

using Kind = CodeSubnetChoice::Kind;

// Each name gets a newly minted seed, so the tests compare against values derived from the choice
// and not against fixed codes.
store::SubnetStore holding(std::initializer_list<const char*> names) {
  store::SubnetStore s;
  for (const char* n : names) EXPECT_TRUE(s.create(n));
  return s;
}

// TZ for the length of a test.
class LocalZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. tzset makes the C library take up the new zone. The variable belongs to the whole
  // process, so two of these must not overlap on different threads.
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(JoiningMaterial, ChoosingTheSubnet) {
  store::SubnetStore none;
  EXPECT_EQ(resolve_code_subnet(none, std::nullopt, std::nullopt).kind, Kind::NoSubnets);
  store::SubnetStore one = holding({"lab"});
  auto only = resolve_code_subnet(one, std::nullopt, std::nullopt);
  EXPECT_EQ(only.kind, Kind::Chosen);
  EXPECT_EQ(only.name, "lab");
  EXPECT_FALSE(only.created);
  // Names are matched with their case: "Lab" does not find "lab". It is also not replaced by the
  // only subnet, which is used only when no name is given.
  EXPECT_EQ(resolve_code_subnet(one, "Lab", std::nullopt).kind, Kind::NoSuchSubnet);
  store::SubnetStore two = holding({"lab", "ops"});
  auto both = resolve_code_subnet(two, std::nullopt, std::nullopt);
  EXPECT_EQ(both.kind, Kind::Ambiguous);
  EXPECT_EQ(both.names, (std::vector<std::string>{"lab", "ops"}));
  EXPECT_EQ(resolve_code_subnet(two, std::nullopt, "ops").kind, Kind::AlreadyExists);
  EXPECT_EQ(two.subnets.size(), 2u) << "an existing name changes nothing";
  auto minted = resolve_code_subnet(two, std::nullopt, "new");
  EXPECT_EQ(minted.kind, Kind::Chosen);
  EXPECT_TRUE(minted.created);
  ASSERT_TRUE(minted.minted);
  EXPECT_EQ(minted.minted->epoch, 1u);
  EXPECT_EQ(two.subnets.size(), 3u) << "added in memory";
  // One digit short is enough to make the seed unreadable, while the record is still found by its
  // name.
  two.subnets[0].seed_hex.pop_back();  // 39 digits
  EXPECT_EQ(resolve_code_subnet(two, "lab", std::nullopt).kind, Kind::Unreadable);
}

TEST(JoiningMaterial, ExpiryIsTheEndOfTheNextStepInLocalTime) {
  {
    LocalZone utc("UTC");
    EXPECT_EQ(code_expiry_text(80000), "22:14:00");  // 22:13:20 -> step 22:13:00, +60 s
    EXPECT_EQ(code_expiry_text(1000), "00:17:30");   // step 990, +60 = 1050
    // Two seconds before a minute's end the code holds into the next one.
    EXPECT_EQ(code_expiry_text(1138), "00:19:30");  // 00:18:58 -> step 00:18:30, +60 s
  }
  // POSIX zone strings count westward, so "UTC-2" is two hours ahead of UTC and 00:17:30 becomes
  // 02:17:30.
  LocalZone east("UTC-2");
  EXPECT_EQ(code_expiry_text(1000), "02:17:30");
  EXPECT_EQ(code_expiry_text(UINT64_MAX), "??:??:??");
}

TEST(JoiningMaterial, ShownOnlyWhenElevatedAndRefusalsByKind) {
  LocalZone utc("UTC");
  store::SubnetStore one = holding({"lab"});
  const auto choice = resolve_code_subnet(one, std::nullopt, std::nullopt);
  // A view into `choice`, which has to outlive it.
  const auto seed = std::span<const std::uint8_t, 20>(choice.seed);
  const std::uint64_t now = 1000;

  const CodeOutcome shown = print_joining_material(choice, now, Elevation::Elevated);
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.line, "TOTP:lab (elevated)");
  ASSERT_TRUE(shown.material);
  const std::string head = pairing::totp_code(seed, now) + "\n" + pairing::otpauth_uri(seed, "kyt", "lab") + "\n";
  EXPECT_TRUE(shown.material->starts_with(head));
  EXPECT_TRUE(shown.material->ends_with(
      "Code expires at 00:17:30. Codes rotate every 30s \u2014 re-run for the next one, or scan the QR into your auth "
      "app.\n"));

  // An elevation that could not be determined must be refused like a missing one, with no
  // material.
  for (Elevation e : {Elevation::NotElevated, Elevation::Undetermined}) {
    const CodeOutcome refused = print_joining_material(choice, now, e);
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_FALSE(refused.material);
    EXPECT_TRUE(refused.line.starts_with("ELEVATION_REQUIRED: showing the code for subnet 'lab' off this node"));
  }

  const CodeOutcome created =
      created_subnet_outcome(resolve_code_subnet(one, std::nullopt, "new"), now, Elevation::Elevated);
  EXPECT_EQ(created.line, "SUBNET CREATED: new (this node is the sole seed-holder)");
  EXPECT_TRUE(created.created);
  ASSERT_TRUE(created.material);
  EXPECT_TRUE(
      created.material->ends_with("Run `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet join new --code "
                                  "<code>` on other machines to have them join.\nCode expires at "
                                  "00:17:30.\nTo pair again, scan the QR with your auth app or run `sudo "
                                  "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet show-code new`.\n"));
  const CodeOutcome unelevated =
      created_subnet_outcome(resolve_code_subnet(one, std::nullopt, "newer"), now, Elevation::NotElevated);
  EXPECT_EQ(unelevated.exit_code, 3);
  EXPECT_FALSE(unelevated.created) << "nothing to save";
  EXPECT_EQ(unelevated.line,
            "ELEVATION_REQUIRED: creating subnet 'newer' reveals its joining secret \u2014 re-run elevated (run as "
            "administrator / root)");
  // Resolving "new" and "newer" has added both to `one`, but "lab" was there from the start. Its
  // refusal comes from the kind, so being elevated does not help.
  const CodeOutcome exists =
      created_subnet_outcome(resolve_code_subnet(one, std::nullopt, "lab"), now, Elevation::Elevated);
  EXPECT_EQ(exists.exit_code, 2);
}

}  // namespace
}  // namespace kyt::cli
