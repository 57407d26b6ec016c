// `kyt subnet join` through the real binary against a stand-in daemon whose
// pairing answers are scripted: the adoption after success, every failure
// class, and the prompts with and without a terminal (tmux). The real join
// between two data homes is the person's road (subnet_road_blackbox_test).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-blackbox/subnet_test_support.h"
#include "kyt-json/json_codec.h"
#include "kyt-pairing/pair_error.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_pairing_records.h"
#include "kyt-store/perch_store.h"

namespace kyt {
namespace {

using daemon::testing::Answer;
using testing::lines_of;

// Wraps a reply in the envelope kind that ends a join. The scripts below return it both for
// success and for failure; the reply's first field tells the two apart.
proto::Envelope joined_reply(proto::PairJoinReply reply) {
  return proto::Envelope::make(std::string(proto::kind::pair_joined), json::to_value(reply));
}

// Builds a refused reply. A missing `klass` stands for a failure without a class, and `retry`
// matters for rate-limited: with seconds the command reports a wait, without them a busy member.
proto::PairJoinReply failure(std::optional<std::string> klass, std::optional<std::uint64_t> retry, std::string detail) {
  return proto::PairJoinReply{false, std::move(klass), retry, std::move(detail)};
}

// Shared by all join tests: the scripted daemon never pairs for real, so a test that wants success
// must put the seed on disk itself through hand_over.
class JoinCommand : public testing::KytTest {
 protected:
  // The seed the stand-in "hands over": written as the daemon would.
  void hand_over(const std::string& name) {
    // A failed ASSERT here returns from hand_over only, not from the test body; the script that
    // called it still sends its reply.
    store::SubnetStore s;
    ASSERT_TRUE(s.create(name));
    std::filesystem::create_directories(kyt.kyt_home() / "identity");
    ASSERT_TRUE(s.save_to(kyt.kyt_home() / "identity" / "subnet.json"));
  }
};

TEST_F(JoinCommand, ADirectJoinAdoptsTheSubnetAndShowsItsCodeThenIsAlreadyMember) {
  // Bob has to exist before the join, because the test expects the adoption to name him on stderr
  // and to change his stored home subnet.
  ASSERT_TRUE(kyt.run({"ready", "bob", "--once"}).exited_with(0));
  // Declared outside the block so the captured request outlives the fake daemon. It stays empty if
  // no pair-join ever arrives, which the ASSERT after the block catches.
  std::optional<proto::PairJoinReq> asked;
  {
    testing::FakeDaemon fake(kyt, [&](const proto::Envelope& request) {
      if (request.kind != "pair-join") return Answer{{}, true};
      // A payload that does not decode becomes a default request, so the failure shows up in the
      // field comparisons below rather than as a request that never came.
      asked = json::from_value<proto::PairJoinReq>(request.payload).value_or(proto::PairJoinReq{});
      // The seed is written before the reply goes out: the command reports the subnet's code after
      // a success, so the file must be there by then.
      hand_over("lab");
      return Answer{{joined_reply({true, std::nullopt, std::nullopt, "Pinned"})}, false};
    });
    auto r = kyt.run({"subnet", "join", "lab", "--code", "123456"}, {{"TZ", "UTC"}});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    const auto out = lines_of(r.out);
    // Guards the fixed indexes below; a shorter output stops the test here instead of reading past
    // the end of the vector.
    ASSERT_GE(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0], "JOINED SUBNET: lab");
    // The code depends on the moment of the run, so only its length is checked.
    EXPECT_EQ(out[1].size(), 6u);
    EXPECT_TRUE(out[2].starts_with("otpauth://totp/kyt:lab?secret=")) << out[2];
    EXPECT_TRUE(out.back().starts_with("Code expires at ")) << out.back();
    // The whole of stderr is compared: progress and advice go there, while stdout carries the
    // result alone.
    EXPECT_EQ(r.err,
              "Searching for a \"lab\" member (LAN only)\u2026\n"
              "NOW THE SYNC HOME FOR: bob\n"
              "This machine and the member that answered now recognize and trust each other.\n"
              "Machines in \"lab\" will see each other shortly (the first sync can take a minute) \u2014 check with "
              "`kyt subnet status --nodes` on either machine.\n");
  }
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->subnet, "lab");
  EXPECT_EQ(asked->code, "123456");
  // The command line named no address, so the request must not carry one.
  EXPECT_FALSE(asked->responder_addr);
  const auto bob = store::read_info_json(kyt.kyt_home() / "ulkery" / "bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->home_subnet, std::optional<std::string>("lab"));

  // Held now: answered before any daemon is asked (none runs any more).
  auto again = kyt.run({"subnet", "join", "lab", "--code", "1"});
  // The code "1" is not even six digits long, yet the exit is 0: membership is settled before the
  // code matters.
  EXPECT_TRUE(again.exited_with(0)) << again.describe();
  EXPECT_EQ(again.err, "ALREADY_MEMBER:lab \u2014 this machine already holds the subnet\n");
  // A name differing in case is another subnet: it goes on to the daemon
  // (here none answers, and none can be started without a network).
}

TEST_F(JoinCommand, EachFailureClassHasItsLine) {
  const std::string no_seed =
      "NO_SEED_HOLDER:lab: no member answered the rendezvous.\n- Is a member machine online (its kyt daemon "
      "running)?\n- Same subnet name on both sides? (names are exact)\n- Are both clocks within \u00b130s? (the "
      "rendezvous derives from the time)\ndetail: window closed\n";
  // Each pair is a reply and the stderr text expected after the search line. The detail "x" must
  // not show for a known class. A wrong-code detail ending in "2 " plus kSeveralAnsweredText adds
  // "; 2 machines answered" to the line. For the class "other" the detail is printed, but without
  // its escape byte: "bad\x1b[31m thing" comes out as "bad[31m thing".
  const std::pair<proto::PairJoinReply, std::string> cases[] = {
      {failure("wrong-code", std::nullopt, "x"),
       "JOIN_FAIL:lab: wrong code \u2014 read the CURRENT code off the member machine (`sudo "
       "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet show-code`) and "
       "retry\n"},
      {failure("clock-skew", std::nullopt, "x"),
       "JOIN_FAIL:lab: the member rejected this machine's clock \u2014 sync time (within \u00b130s) and retry\n"},
      {failure("rate-limited", 42, "x"),
       "JOIN_RATE_LIMITED:lab: too many failed attempts \u2014 this code was not checked (every join is held off for "
       "now, right code or wrong) \u2014 retry in 42s\n"},
      {failure("rate-limited", std::nullopt, "x"),
       "JOIN_BUSY:lab: the member is mid-ceremony with another machine \u2014 retry in a moment\n"},
      // Several machines answered for the name and none took the code.
      {failure("wrong-code", std::nullopt,
               "pairing confirmation failed (wrong code?); 2 " + std::string(pairing::kSeveralAnsweredText)),
       "JOIN_FAIL:lab: wrong code \u2014 read the CURRENT code off the member machine (`sudo "
       "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet show-code`) and "
       "retry; 2 machines answered and none took the code \u2014 another subnet of that name may have answered\n"},
      // A busy or backed-off machine never tried the code: no word of others.
      {failure("rate-limited", std::nullopt,
               "responder busy with another ceremony; 3 " + std::string(pairing::kSeveralAnsweredText)),
       "JOIN_BUSY:lab: the member is mid-ceremony with another machine \u2014 retry in a moment\n"},
      {failure("rate-limited", 20, "rate-limited \u2014 retry in 20s; 2 " + std::string(pairing::kSeveralAnsweredText)),
       "JOIN_RATE_LIMITED:lab: too many failed attempts \u2014 this code was not checked (every join is held off for "
       "now, right code or wrong) \u2014 retry in 20s\n"},
      {failure("unknown-subnet", std::nullopt, "x"),
       "JOIN_FAIL:lab: the answering machine holds no subnet by that name\n"},
      {failure("no-seed-holder", std::nullopt, "window closed"), no_seed},
      {failure("other", std::nullopt, "bad\x1b[31m thing"), "JOIN_FAIL:lab: bad[31m thing\n"},
      {failure(std::nullopt, std::nullopt, "plain"), "JOIN_FAIL:lab: plain\n"},
  };
  for (const auto& [reply, line] : cases) {
    // The script keeps its own copy of the reply and gives it to every request, whatever its kind
    // or code.
    testing::FakeDaemon fake(kyt, [reply = reply](const proto::Envelope&) {
      return Answer{{joined_reply(reply)}, false};
    });
    auto r = kyt.run({"subnet", "join", "lab", "--code", "000000"});
    // EXPECT rather than ASSERT, so one wrong line does not hide the cases after it.
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Searching for a \"lab\" member (LAN only)\u2026\n" + line);
  }
}

// --verbose reports the ceremony clock before the search: with NTP off the
// raw system clock, offset +0, and the TOTP step of the moment.
TEST_F(JoinCommand, VerboseShowsTheCeremonyClock) {
  testing::FakeDaemon fake(kyt, [](const proto::Envelope&) {
    return Answer{{joined_reply(failure("wrong-code", std::nullopt, "x"))}, false};
  });
  // Whole 30-second steps since the epoch, rounded down: second 59 is in step 1, second 60 in step
  // 2.
  const auto step = [] {
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) /
           30;
  };
  // Sampled on both sides of the run, since kyt may read its clock after a step boundary has
  // passed; any step from `before` to `after` is accepted.
  const std::uint64_t before = step();
  auto r = kyt.run({"subnet", "join", "lab", "--code", "000000", "--verbose"});
  const std::uint64_t after = step();
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  const auto lines = lines_of(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "Searching for a \"lab\" member (LAN only)\u2026");
  // Reading the clock may first report that no NTP server answered.
  const std::string tail = ", offset +0s, UNCORRECTED (raw system clock \u2014 no NTP server answered)";
  // Counts lines equal to the expected text for one of the accepted steps. A line holds one step
  // number, so it can match once at most, and a total of 1 means the clock was reported exactly
  // once.
  std::size_t matched = 0;
  for (const auto& line : lines)
    for (std::uint64_t s = before; s <= after; ++s)
      matched += line == fmt::format("  ceremony clock: TOTP step {}{}", s, tail);
  EXPECT_EQ(matched, 1u) << r.err;
}

TEST_F(JoinCommand, WithoutATerminalMissingAnswersAreUsageErrors) {
  // The name waits on stdin, but stdin is no terminal here, so it is not taken as an answer. No
  // fake daemon runs yet: the refusal needs none.
  auto no_name = kyt.run({"subnet", "join"}, {}, std::string("lab\n"));
  EXPECT_TRUE(no_name.exited_with(2)) << no_name.describe();
  EXPECT_EQ(no_name.err,
            "USAGE: a subnet name is required \u2014 `kyt subnet join <name>` (or run interactively)\n");

  testing::FakeDaemon fake(kyt, [](const proto::Envelope& request) {
    if (request.kind != "pair-meet") return Answer{{}, true};
    // The member's id is 64 characters long; the message expected below shows its first 12 and an
    // ellipsis.
    return Answer{{proto::Envelope::make("met-member", json::to_value(proto::MetMember{7, std::string(64, 'c')}))},
                  false};
  });
  // The name is given and the code is not, so the search runs first and the missing code is
  // reported only once a member is found. The code on stdin is ignored, as the name was.
  auto no_code = kyt.run({"subnet", "join", "lab"}, {}, std::string("123456\n"));
  EXPECT_TRUE(no_code.exited_with(2)) << no_code.describe();
  EXPECT_EQ(no_code.err,
            "Searching for a \"lab\" member (LAN only)\u2026\n"
            "Found a \"lab\" member (cccccccccccc\u2026) \u2014 enter its CURRENT 6-digit code.\n"
            "USAGE: the current 6-digit code is required \u2014 `--code <CODE>` (or run interactively)\n");
}

// A person at a terminal: the name and the code are asked for, and a code
// the member calls wrong is asked again twice; the third wrong one ends it.
TEST_F(JoinCommand, GuidedAtATerminalReasksAWrongCodeTwice) {
  // Filled by the script while the test body runs, hence the mutex. Both are declared before the
  // fake daemon and so outlive it.
  std::vector<std::string> codes;
  std::mutex mutex;
  testing::FakeDaemon fake(kyt, [&](const proto::Envelope& request) {
    if (request.kind == "pair-meet")
      return Answer{{proto::Envelope::make("met-member", json::to_value(proto::MetMember{7, std::string(64, 'a')}))},
                    false};
    auto submit = json::from_value<proto::PairCodeSubmit>(request.payload);
    std::lock_guard lock(mutex);
    // Session id and code together, as in "7:111111", prove that the submit refers to the session
    // given in the met-member answer; "?" marks a payload that did not decode.
    codes.push_back(submit ? std::to_string(submit->session_id) + ":" + submit->code : "?");
    return Answer{{joined_reply(failure("wrong-code", std::nullopt, "pairing confirmation failed"))}, false};
  });
  testing::TmuxKyt term(kyt, {"subnet", "join"});
  ASSERT_TRUE(term.wait_for("Subnet name: ")) << term.screen();
  term.type_line("lab");
  ASSERT_TRUE(term.wait_for("6-digit code: ")) << term.screen();
  EXPECT_TRUE(term.wait_for("Found a \"lab\" member (aaaaaaaaaaaa\u2026) \u2014 enter its CURRENT 6-digit code."));
  term.type_line("111111");
  const std::string again = "Wrong code (codes rotate every 30s) \u2014 enter the CURRENT code: ";
  ASSERT_TRUE(term.wait_for(again)) << term.screen();
  // The blanks around the code must be trimmed before it is sent: the list at the end expects
  // "7:222222".
  term.type_line(" 222222 ");
  // The first prompt is still on the screen, so waiting for a single one would return at once and
  // type the third code too early.
  ASSERT_TRUE(term.wait_for(again, 2)) << term.screen();
  term.type_line("333333");
  // The shell in the pane prints this mark after kyt ends, so it shows the exit code and that
  // kyt's last output is already on the screen.
  ASSERT_TRUE(term.wait_for("[exit 1]")) << term.screen();
  EXPECT_NE(term.screen().find("JOIN_FAIL:lab: wrong code \u2014 read the CURRENT code off the member machine"),
            std::string::npos)
      << term.screen();
  std::lock_guard lock(mutex);
  // Exactly three submits in the order typed: the first code and two repeats, with no fourth try.
  EXPECT_EQ(codes, (std::vector<std::string>{"7:111111", "7:222222", "7:333333"}));
}

}  // namespace
}  // namespace kyt
