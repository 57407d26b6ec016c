/*
 * Tests the gate in two parts: the functions that work on values and an in-memory GrantStore,
 * then, under a fixture with its own environment, those that read and write the stores on disk.
 * Expected results mostly sit in tables of cases, and ask() fixes the agent and node so that a
 * case varies only what it is about.
 */
#include "kyt-shell/capability_gate.h"

#include <gtest/gtest.h>

#include "kyt-identity/subnet_store.h"
#include "kyt-store/notif_store.h"
#include "test-support/kyt_env.h"

namespace kyt::shell {
namespace {

// Has the length of a node id. The tests only compare it as text, so it need not belong to a real
// node.
const std::string kNode(64, 'a');

ConsentRequest ask(std::string capability, std::optional<std::string> qualifier = std::nullopt) {
  return {std::move(capability), "ag", kNode, std::move(qualifier)};
}

TEST(CapabilityGate, RowsMatchOnAllFourFieldsAndReservedIdsAreRefused) {
  store::GrantStore grants;
  grants.grant("spawn-shell", "ag", kNode, std::nullopt);
  // This row differs from the one above only in its qualifier, so the "zsh" case shows that
  // neither of them covers another target.
  grants.grant("spawn-shell", "ag", kNode, "bash");
  // The store itself takes a row for a reserved id; the refusal has to come from check_grant.
  grants.grant("remote-exec", "ag", kNode, std::nullopt);
  grants.grant("owner-shutdown", "ag", kNode, "q");
  const std::pair<ConsentRequest, GateVerdict> cases[] = {
      {ask("spawn-shell"), GateVerdict::Allowed},
      {ask("spawn-shell", "bash"), GateVerdict::Allowed},
      {ask("spawn-shell", "zsh"), GateVerdict::NeedsConsent},
      {ask("owner-shutdown"), GateVerdict::NeedsConsent},  // a qualified row never answers an unqualified ask
      {{"spawn-shell", "other", kNode, std::nullopt}, GateVerdict::NeedsConsent},
      {{"spawn-shell", "ag", std::string(64, 'b'), std::nullopt}, GateVerdict::NeedsConsent},
      {ask("remote-exec"), GateVerdict::Refused},  // even with a row
      {ask("instantiate-anywhere"), GateVerdict::Refused},
  };
  for (const auto& [request, verdict] : cases)
    EXPECT_EQ(check_grant(grants, request), verdict) << request.capability << " " << request.qualifier.value_or("-");
  EXPECT_EQ(check_grant(store::GrantStore{}, ask("spawn-shell")), GateVerdict::NeedsConsent) << "default-deny";
}

// Which values a person's grant row may hold; only whether each is
// refused here, the reasons are those `grant add` prints.
TEST(CapabilityGate, GrantValuesAreCheckedAtTheirEdges) {
  // Exactly 256 bytes, the longest text that passes. The cases with one more "c" are 257 bytes and
  // must be refused, in the capability and in the qualifier alike.
  const std::string most(kMaxGrantTextBytes, 'c');
  struct Case {
    std::string capability;
    std::string agent;
    std::optional<std::string> qualifier;
    bool taken;
  };
  // Byte 0xff never occurs in UTF-8, so that case fails as invalid text. The bytes c2 9b and e2 80
  // ae are valid UTF-8, for U+009B and the direction override U+202E, so those two cases fail the
  // control character test instead.
  const Case cases[] = {
      {"spawn-shell", "ag", std::nullopt, true},
      {"shell-act:run it", "ag-2_\xe3\x81\x82", "box", true},
      {most, "ag", most, true},
      {most + "c", "ag", std::nullopt, false},
      {"spawn-shell", "ag", most + "c", false},
      {"", "ag", std::nullopt, false},
      {"spawn-shell", "ag", "", false},
      {"spawn\xff", "ag", std::nullopt, false},
      {"spawn\xc2\x9bshell", "ag", std::nullopt, false},
      {"spawn-shell", "ag", "box\xe2\x80\xae", false},
      {"spawn-shell", "", std::nullopt, false},
      {"spawn-shell", "a@b", std::nullopt, false},
      {"spawn-shell", std::string(65, 'a'), std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Keeps an absent qualifier apart from an empty one, since the first is accepted and the
    // second refused. The view borrows from the case, which outlives the call.
    const auto q = c.qualifier ? std::optional<std::string_view>(*c.qualifier) : std::nullopt;
    EXPECT_EQ(check_grant_values(c.capability, c.agent, q).has_value(), c.taken)
        << c.capability.substr(0, 20) << " " << c.agent << " " << c.qualifier.value_or("-").substr(0, 20);
  }
}

TEST(CapabilityGate, AnswersAndRememberingAlways) {
  // Anything but an exact accepted word denies: "yes" is not one of them, an empty line is no
  // consent, and "a" without the offer does not become Once.
  const std::tuple<std::string, bool, ConsentAnswer> cases[] = {
      {"  ONCE \n", true, ConsentAnswer::Once}, {"o", false, ConsentAnswer::Once},
      {"a", true, ConsentAnswer::Always},       {"Always", true, ConsentAnswer::Always},
      {"a", false, ConsentAnswer::Deny},        {"", true, ConsentAnswer::Deny},
      {"d", true, ConsentAnswer::Deny},         {"yes", true, ConsentAnswer::Deny},
  };
  for (const auto& [line, offered, answer] : cases) EXPECT_EQ(parse_consent_answer(line, offered), answer) << line;

  store::GrantStore grants;
  EXPECT_EQ(remember_always_grant(grants, ask("spawn-shell", "bash"), ConsentAnswer::Once), ConsentAnswer::Once);
  // A Once answer must leave no row, or the next ask would be allowed without a person.
  EXPECT_TRUE(grants.rows.empty());
  remember_always_grant(grants, ask("spawn-shell", "bash"), ConsentAnswer::Always);
  // The repeat is deliberate: two Always answers to one request must still leave a single row.
  remember_always_grant(grants, ask("spawn-shell", "bash"), ConsentAnswer::Always);
  EXPECT_EQ(grants.rows.size(), 1u);
  EXPECT_EQ(check_grant(grants, ask("spawn-shell", "bash")), GateVerdict::Allowed);
}

// The node shows in the first line only, while a qualifier shows twice, as qual=hw and as
// --qualifier hw in the command.
TEST(CapabilityGate, NoticeCarriesTheGrantAddLine) {
  EXPECT_EQ(format_consent_notice(ask("spawn-shell")),
            "consent-needed cap=spawn-shell agent=ag node=" + kNode +
                "\nallow always: `kyt grant add spawn-shell ag` \u2014 or answer once / dismiss to deny");
  EXPECT_EQ(format_consent_notice(ask("shell-act:reset", "hw")),
            "consent-needed cap=shell-act:reset agent=ag node=" + kNode +
                " qual=hw\nallow always: `kyt grant add shell-act:reset ag --qualifier hw` \u2014 or answer once / "
                "dismiss to deny");
}

// Holding `env` as a member keeps the environment entered for the whole test body. The base class
// is built first, so `kyt` is ready when this initializer runs.
class GateInHome : public testing::KytTest {
 protected:
  testing::ScopedEnv env = kyt.enter();
};

// The steps share one home and build on each other, so their order matters: no store, a saved row,
// a notice without a subnet, then one with a subnet.
TEST_F(GateInHome, GateReadsTheStoreAndTheNoticeIsPostedInTheOnlySubnet) {
  EXPECT_EQ(gate_capability(ask("spawn-shell")), GateVerdict::NeedsConsent) << "no store file";
  // The row must be saved through update, because gate_capability loads the store from disk.
  ASSERT_TRUE(store::GrantStore::update([](store::GrantStore& g) { return g.grant("spawn-shell", "ag", kNode, {}); }));
  EXPECT_EQ(gate_capability(ask("spawn-shell")), GateVerdict::Allowed);

  // No subnet: the notice is this machine's own.
  notify_consent_needed(ask("spawn-shell"));
  {
    // The block ends this handle's life before the next notice opens the store again.
    auto notifs = store::NotifStore::open();
    ASSERT_TRUE(notifs);
    auto own = notifs->list_for_subnet(store::kOwnNoticesSubnet);
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ(own->front().kind, "consent");
  }
  // Once "lab" is the only subnet, consent_subnet picks it. The earlier notice stays among the
  // machine's own, which is why "lab" lists one row and not two.
  store::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("lab"));
  ASSERT_TRUE(subnets.save());
  notify_consent_needed(ask("spawn-shell", "bash"));
  auto notifs = store::NotifStore::open();
  ASSERT_TRUE(notifs);
  auto rows = notifs->list_for_subnet("lab");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().kind, "consent");
  EXPECT_EQ(rows->front().from_id, "ag");
  EXPECT_TRUE(rows->front().notif_id.starts_with(kNode + ":"));
  EXPECT_NE(rows->front().body.find("`kyt grant add spawn-shell ag --qualifier bash`"), std::string::npos);

  revoke_owner_shutdown("bash-0");  // no node key: the store is left alone
  // The one row left is the spawn-shell grant saved above.
  EXPECT_EQ(store::GrantStore::load().value().rows.size(), 1u);
}

}  // namespace
}  // namespace kyt::shell
