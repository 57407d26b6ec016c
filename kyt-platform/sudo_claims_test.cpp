/*
 * Checks which identity sudo_user_token derives from the SUDO_* variables when they are set
 * against SudoFacts, the kernel's account of who ran sudo. Each case builds a map of variables,
 * wraps it with env_of and passes it in with a uid and the facts, so no real sudo run is needed.
 * The outcome is flattened to one text and compared. The expected names, home and groups come from
 * the machine's own entries for nobody and root.
 */
#include "kyt-platform/sudo_claims.h"

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "test-support/env_lookup.h"

namespace kyt::platform {
namespace {

using kyt::testing::env_of;

// Must stay equal to the "65534" texts in sudo_vars. The tests also need the machine to give
// nobody this uid and gid, with /nonexistent as home.
constexpr uid_t kNobody = 65534;

// What sudo sets for nobody, with `changes` on top (an empty value is set
// empty; "(unset)" removes the variable).
std::map<std::string, std::string> sudo_vars(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> vars{{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"SUDO_USER", "nobody"}};
  for (const auto& [k, v] : changes) {
    // Removing and emptying are separate cases: without SUDO_UID the error is "is not set", while
    // an empty one is "not a user id".
    if (v == "(unset)") {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  return vars;
}

// Each claim a sudo rule with SETENV lets the user write, against what the
// kernel says: the user is nobody unless a row says otherwise.
TEST(SudoClaims, BelievedOnlyWhereTheKernelAgrees) {
  // The first fact is the uid that ran sudo, the second the session's login uid; nullopt means
  // that fact is not known.
  const SudoFacts by_nobody{kNobody, std::nullopt};
  const SudoFacts by_root{0, std::nullopt};
  const SudoFacts none{};
  // 120 * 1024 is 122880 bytes, the total the shortened messages quote after the first 200
  // characters.
  const std::string huge(120 * 1024, '7');
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    SudoFacts facts;
    std::string want;  // "drop <uid> <gid>", "none" or the error text
  };
  // Several rows pin which check answers first. 4294967295 is 2^32 - 1, the uid_t form of -1, so
  // it is refused as an id, while 4294967294 parses and fails only against the uid that ran sudo.
  // The 3999999 row gives the same uid as the fact, so the claim passes that comparison and
  // reaches the password lookup; it needs a machine without such an account.
  const std::vector<Case> cases = {
      {"sudo as it sets them", sudo_vars({}), by_nobody, "drop 65534 65534"},
      {"no SUDO_GID", sudo_vars({{"SUDO_GID", "(unset)"}}), by_nobody, "drop 65534 65534"},
      {"no SUDO_USER", sudo_vars({{"SUDO_USER", "(unset)"}}), by_nobody, "drop 65534 65534"},
      {"the login uid agrees", sudo_vars({}), {std::nullopt, kNobody}, "drop 65534 65534"},
      {"both agree", sudo_vars({}), {kNobody, kNobody}, "drop 65534 65534"},
      {"a root login", {}, none, "none"},
      {"sudo run by root", {{"SUDO_UID", "0"}, {"SUDO_GID", "0"}, {"SUDO_USER", "root"}}, by_root, "none"},
      {"SUDO_UID 0 by a user", sudo_vars({{"SUDO_UID", "0"}, {"SUDO_USER", "root"}}), by_nobody,
       "SUDO_UID 0 is not the user who ran sudo (uid 65534)"},
      {"empty claims", {{"SUDO_UID", ""}, {"SUDO_USER", ""}, {"SUDO_GID", ""}}, by_nobody,
       "SUDO_UID is not a user id: \"\""},
      {"another user's", sudo_vars({}), by_root, "SUDO_UID 65534 is not the user who ran sudo (uid 0)"},
      {"the login uid disagrees", sudo_vars({}), {kNobody, 0},
       "SUDO_UID 65534 is not this session's login user (uid 0)"},
      {"nothing to check against", sudo_vars({}), none,
       "SUDO_UID 65534 cannot be checked: sudo did not start this process and its session has no login uid"},
      {"no SUDO_UID", sudo_vars({{"SUDO_UID", "(unset)"}}), by_nobody, "SUDO_UID is not set"},
      {"no SUDO_* though sudo ran it", {}, by_nobody, "sudo was run by uid 65534 but SUDO_UID is not set"},
      {"the no-id value", sudo_vars({{"SUDO_UID", "4294967295"}}), by_nobody,
       "SUDO_UID is not a user id: \"4294967295\""},
      {"the id below it", sudo_vars({{"SUDO_UID", "4294967294"}}), by_nobody,
       "SUDO_UID 4294967294 is not the user who ran sudo (uid 65534)"},
      {"not a number", sudo_vars({{"SUDO_UID", "-1"}}), by_nobody, "SUDO_UID is not a user id: \"-1\""},
      {"a uid with no password entry", sudo_vars({{"SUDO_UID", "3999999"}}), {3999999, std::nullopt},
       "user id 3999999 has no password entry"},
      {"a name that is not the uid's", sudo_vars({{"SUDO_USER", "root"}}), by_nobody,
       "SUDO_USER \"root\" is not the name of uid 65534 (\"nobody\")"},
      {"an empty name", sudo_vars({{"SUDO_USER", ""}}), by_nobody,
       "SUDO_USER \"\" is not the name of uid 65534 (\"nobody\")"},
      {"root's name under sudo by root, uid disagreeing", {{"SUDO_UID", "0"}, {"SUDO_USER", "nobody"}}, by_root,
       "SUDO_USER \"nobody\" is not the name of uid 0 (\"root\")"},
      {"SUDO_GID 0", sudo_vars({{"SUDO_GID", "0"}}), by_nobody, "SUDO_GID 0 is not a group of nobody"},
      {"SUDO_GID malformed", sudo_vars({{"SUDO_GID", "g"}}), by_nobody, "SUDO_GID is not a group id: \"g\""},
      {"a huge SUDO_UID", sudo_vars({{"SUDO_UID", huge}}), by_nobody,
       "SUDO_UID is not a user id: \"" + std::string(200, '7') + "\u2026 (122880 bytes in all)\""},
      {"a huge SUDO_USER", sudo_vars({{"SUDO_USER", huge}}), by_nobody,
       "SUDO_USER \"" + std::string(200, '7') + "\u2026 (122880 bytes in all)\" is not the name of uid 65534 "
       "(\"nobody\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uid 0 makes the call elevated, so the claims are examined.
    auto token = sudo_user_token(env_of(c.vars), 0, c.facts);
    std::string got;
    if (!token) {
      // There are three outcomes: an error, a success holding no token, and a success holding one.
      // The outer result must be tested before the inner optional is read.
      got = token.error().message();
    } else if (!*token) {
      got = "none";
    } else {
      got = "drop " + std::to_string((*token)->uid) + " " + std::to_string((*token)->gid);
    }
    EXPECT_EQ(got, c.want);
  }
  // Not elevated: nothing is looked at.
  auto plain = sudo_user_token(env_of(sudo_vars({{"SUDO_UID", "0"}})), 1000, none);
  // Success with an empty token, although the table refuses a SUDO_UID of 0 claimed by nobody.
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
}

// The user's identity comes from their own entries, whatever SUDO_GID says.
TEST(SudoClaims, TheIdentityIsTheUsersOwnEntry) {
  auto token = sudo_user_token(env_of(sudo_vars({})), 0, {kNobody, std::nullopt});
  // Both layers must hold a value before the dereferences below.
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->name, "nobody");
  EXPECT_EQ((*token)->home, "/nonexistent");
  // Compares the whole list, so nobody may belong to no further group on the test machine.
  EXPECT_EQ((*token)->groups, std::vector<gid_t>{65534});
}

// This test process was not started by sudo.
TEST(SudoClaims, AProcessSudoDidNotStartHasNoSudoFact) { EXPECT_FALSE(read_sudo_facts().sudo_ruid); }

}  // namespace
}  // namespace kyt::platform
