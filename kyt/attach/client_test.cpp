#include "kyt/attach/client.h"

#include <gtest/gtest.h>

#include <vector>

#include "kyt-json/ndjson.h"
#include "kyt/attach/output.h"

namespace kyt::cli {
namespace {

using namespace std::chrono_literals;

TEST(AttachClosing, EveryEndHasItsLineOrError) {
  const std::optional<std::string> local;
  const std::optional<std::string> remote = std::string("laptop");
  struct Case {
    AttachEnd end;
    std::optional<std::string> node;
    Closing want;
  };
  const Case cases[] = {
      {EndExited{137}, local, {"\r\n[session 'e1' ended (killed by signal 9)]\n", std::nullopt}},
      {EndExited{0}, local, {"\r\n[session 'e1' ended (exit code 0)]\n", std::nullopt}},
      {EndExited{128}, local, {"\r\n[session 'e1' ended (exit code 128)]\n", std::nullopt}},
      {EndExited{}, local, {"\r\n[session 'e1' ended (no exit code)]\n", std::nullopt}},
      {EndDetached{}, remote, {"\r\n[detached — 'e1' still running]\n", std::nullopt}},
      // Every other end is a failure too: one line, exit 1.
      {EndDisplaced{"bob\x1b]0;pwn\x07"}, local, {"", std::string("displaced — 'e1' was taken over by bob]0;pwn")}},
      {EndReconnectFailed{"the daemon connection dropped", true}, local,
       {"", std::string("session 'e1' lost — the kyt daemon is down and didn't come back within 30s. rc won't "
                        "auto-start it. Bring it back with `kyt daemon start`, then `kyt rc e1`")}},
      {EndReconnectFailed{"the connection was severed", false}, remote,
       {"", std::string("the connection was severed and reconnecting to 'e1' didn't succeed within 30s — the "
                        "session may still be running. Try `kyt rc e1` again once the node/daemon is back")}},
      {EndReconnectFailed{"the connection was severed", false, LastTry::Unreachable,
                          "'e1' is on laptop, but it is not reachable (broker QUIC op exceeded the 10s bound (peer "
                          "unresponsive) — failing as an ordinary per-peer error)."},
       remote,
       {"", std::string("the connection was severed and reconnecting to 'e1' didn't succeed within 30s — 'e1' is on "
                        "laptop, but it is not reachable (the node did not answer within 10 s); the session may "
                        "still be running there, or have ended with its daemon. Try `kyt rc e1` again once the "
                        "node/daemon is back")}},
      {EndReconnectFailed{"the daemon connection dropped", false, LastTry::Gone,
                          "No live session for 'e1' — not running on this node or any visible subnet."},
       local,
       {"", std::string("the daemon connection dropped and reconnecting to 'e1' didn't succeed within 30s — the "
                        "session is gone: No live session for 'e1' — not running on this node or any visible "
                        "subnet")}},
      {EndReconnectFailed{"the connection was severed", false, LastTry::DaemonDown, ""}, remote,
       {"", std::string("the connection was severed and reconnecting to 'e1' didn't succeed within 30s — the kyt "
                        "daemon on this machine is down; the session may still be running. Bring the daemon back "
                        "with `kyt daemon start`, then `kyt rc e1`")}},
      {EndReconnectFailed{"the connection was severed", false, LastTry::Failed, "attach request: boom"}, remote,
       {"", std::string("the connection was severed and reconnecting to 'e1' didn't succeed within 30s — the "
                        "session may still be running. Try `kyt rc e1` again once the node/daemon is back (the last "
                        "try: attach request: boom)")}},
      {EndNoOutput{}, remote,
       {"", std::string("nothing came from laptop for 30s (no output of 'e1') \u2014 the session may be quiet, "
                        "or the network to that machine cut. Detached. Try `kyt subnet status --nodes` "
                        "for that machine, or `kyt rc e1` again")}},
      {EndNoOutput{}, local,
       {"", std::string("no output from 'e1' — the session may be dead or wedged. Detached. Try `kyt endpoint list` "
                        "for its state, or `kyt endpoint run` to restart it")}},
      // Failures to attach are error results: one line, exit 1.
      {EndNoLiveSession{}, local, {"", std::string("no live session for 'e1'")}},
      {EndNoLiveSession{}, std::string("lap\x07top"),
       {"", std::string("no live session for 'e1' on laptop — it may have ended, or the registry row is stale")}},
      {EndRefused{"the viewer cap is reached", std::nullopt, 0}, local,
       {"", std::string("attach to 'e1' refused: the viewer cap is reached")}},
      {EndRefused{"controlled by node-x\r\n", 0, 12}, remote,
       {"", std::string("attach to 'e1' on laptop refused: controlled by node-x — 12 of 12 bytes of input were not "
                        "delivered")}},
      {EndRefused{"no room", 5, 12}, local,
       {"", std::string("attach to 'e1' refused: no room — 7 of 12 bytes of input were not delivered")}},
      // A host that counts nothing (built before the count) delivered none
      // as far as this side can tell.
      {EndRefused{"busy", std::nullopt, 3}, local,
       {"", std::string("attach to 'e1' refused: busy — 3 of 3 bytes of input were not delivered")}},
      {EndRefused{"busy", 3, 3}, local, {"", std::string("attach to 'e1' refused: busy")}},
      {EndFailed{"read event: boom"}, local, {"", std::string("read event: boom")}},
      {EndFailed{"send input: broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary "
                 "per-peer error"},
       remote, {"", std::string("send input: the node did not answer within 10 s")}},
      {EndFailed{"send input: brain IPC read deadline elapsed"}, local,
       {"", std::string("the daemon didn't answer in time while attaching to 'e1' — it may be busy or mid-restart. "
                        "Try `kyt rc e1` again; if it keeps happening, `kyt endpoint list` shows the endpoint's "
                        "state")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(closing_for(c.end, "e1", c.node), c.want) << "variant " << c.end.index();
  }
  // An id typed on the command line reaches the closing line without its
  // terminal controls.
  EXPECT_EQ(closing_for(EndDetached{}, "e\xe2\x80\xae" "1@no\x1b[2Jde", std::nullopt).printed,
            "\r\n[detached — 'e1@no[2Jde' still running]\n");
}

// The transport's internal words for a node that did not answer, wherever
// they sit in a failure line.
TEST(AttachClosing, InternalTimeoutWordsReadAsTheNodeNotAnswering) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"attach request: brain IPC read deadline elapsed", "attach request: the node did not answer within 10 s"},
      {"'t1' is on alpha, but it is not reachable (broker QUIC op exceeded the 10s bound (peer unresponsive) — "
       "failing as an ordinary per-peer error).",
       "'t1' is on alpha, but it is not reachable (the node did not answer within 10 s)."},
      {"stream subscribe: broker QUIC op exceeded the 1.5s bound", "stream subscribe: the node did not answer within 1.5 s"},
      {"list sessions: no such file", "list sessions: no such file"},
  };
  for (const auto& c : cases) EXPECT_EQ(readable_failure(c.text), c.want) << c.text;
}

// What the hosting side's records end the attach with, read off the wire as
// the attach reads them: a refusal is a failure with its count, never a
// detach; output and size records end nothing.
TEST(AttachClosing, ALossNoticedLateSaysHowLongTheHostWasSilent) {
  using std::chrono::milliseconds;
  EXPECT_EQ(lost_reason(true, milliseconds(90000), "alpha"), "the daemon connection dropped");
  EXPECT_EQ(lost_reason(false, milliseconds(4999), "alpha"), "the connection was severed");
  EXPECT_EQ(lost_reason(false, milliseconds(62400), "alpha"),
            "the connection was severed (nothing had come from alpha for 62s)");
  const Closing closing = closing_for(
      EndReconnectFailed{lost_reason(false, milliseconds(62400), "alpha"), false, LastTry::Unreachable, ""}, "e1",
      std::string("alpha"));
  ASSERT_TRUE(closing.error);
  EXPECT_TRUE(closing.error->starts_with("the connection was severed (nothing had come from alpha for 62s) and "
                                         "reconnecting to 'e1' didn't succeed within 30s"))
      << *closing.error;
}

TEST(AttachClosing, HostRecordsEndTheAttachAsTheySay) {
  proto::AttachLineReader lines;
  const std::vector<proto::AttachRecord> records = read_attach_record(
      lines, json::ndjson_encode(proto::AttachRecord{proto::AttachSize{24, 80}}) +
                 json::ndjson_encode(proto::AttachRecord{proto::AttachRefused{"controlled by node-x", 4}}) +
                 json::ndjson_encode(proto::AttachRecord{proto::AttachRefused{"no live session here", std::nullopt}}) +
                 json::ndjson_encode(proto::AttachRecord{proto::AttachDisplaced{"node-y"}}) +
                 json::ndjson_encode(proto::AttachRecord{proto::AttachExit{3}}));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(end_of_record(records[0], 10), std::nullopt);
  const struct {
    const proto::AttachRecord& record;
    Closing want;
  } cases[] = {
      {records[1], {"", std::string("attach to 'e1' refused: controlled by node-x — 6 of 10 bytes of input were not "
                                    "delivered")}},
      {records[2], {"", std::string("attach to 'e1' refused: no live session here — 10 of 10 bytes of input were "
                                    "not delivered")}},
      {records[3], {"", std::string("displaced — 'e1' was taken over by node-y")}},
      {records[4], {"\r\n[session 'e1' ended (exit code 3)]\n", std::nullopt}},
  };
  for (const auto& c : cases) {
    const std::optional<AttachEnd> end = end_of_record(c.record, 10);
    ASSERT_TRUE(end);
    EXPECT_EQ(closing_for(*end, "e1", std::nullopt), c.want);
  }
}

TEST(ReconnectStatus, CentredOnTheMiddleRowWithSecondsRoundedUp) {
  struct Case {
    std::string_view node;
    std::chrono::milliseconds elapsed;
    std::optional<platform::ConsoleSize> console;
    std::string_view want;
  };
  // "Reconnecting to local daemon… 30s" is 33 characters wide.
  const Case cases[] = {
      {"local daemon", 0ms, platform::ConsoleSize{100, 30}, "\x1b[2J\x1b[H\x1b[15;34HReconnecting to local daemon… 30s"},
      {"local daemon", 1ms, platform::ConsoleSize{100, 30}, "\x1b[2J\x1b[H\x1b[15;34HReconnecting to local daemon… 30s"},
      {"local daemon", 1000ms, platform::ConsoleSize{100, 30}, "\x1b[2J\x1b[H\x1b[15;34HReconnecting to local daemon… 29s"},
      {"local daemon", 29999ms, platform::ConsoleSize{33, 1}, "\x1b[2J\x1b[H\x1b[1;1HReconnecting to local daemon… 1s"},
      {"local daemon", 5500ms, std::nullopt, "\x1b[2J\x1b[H\x1b[12;24HReconnecting to local daemon… 25s"},
      {"local daemon", 0ms, platform::ConsoleSize{20, 3}, "\x1b[2J\x1b[H\x1b[1;1HReconnecting to local daemon… 30s"},
      {"lap\x1btop", 0ms, platform::ConsoleSize{28, 10}, "\x1b[2J\x1b[H\x1b[5;1HReconnecting to laptop… 30s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reconnect_status(c.node, c.elapsed, c.console), c.want) << c.elapsed.count();
  }
}

TEST(AttachPrecheck, ControlledElsewhereAndOffline) {
  store::InfoJson driven;
  driven.driven_by = "node-b\x1b[2J";
  store::InfoJson offline;
  offline.status = "offline";
  store::InfoJson both = offline;
  both.driven_by = "node-b";
  const std::string controlled =
      "'e1' is controlled by node-b[2J. `kyt rc e1 --view` to watch read-only, `kyt rc e1 --take` to take control "
      "(kicks node-b[2J)";
  const std::string off =
      "Endpoint 'e1' is offline — nothing to attach to. `kyt endpoint run --adapter <adapter> --id e1` to start it";
  using I = proto::AttachIntent;
  struct Case {
    I intent;
    bool just_started;
    std::optional<store::InfoJson> info;
    std::optional<std::string> want;
    bool hosted = false;  // its session lives here
  };
  const Case cases[] = {
      {I::Control, false, driven, controlled},
      {I::Control, true, driven, controlled},
      {I::Take, false, driven, std::nullopt},
      {I::Viewer, false, driven, std::nullopt},
      {I::Control, false, offline, off},
      {I::Viewer, false, offline, off},
      {I::Control, true, offline, std::nullopt},
      {I::Take, false, both, off},
      {I::Control, false, std::nullopt, std::nullopt},
      {I::Control, false, store::InfoJson{}, std::nullopt},
      // Marked offline by a soft stop while its program runs on here.
      {I::Control, false, offline, std::nullopt, true},
      {I::Viewer, false, offline, std::nullopt, true},
      {I::Take, false, both, std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(precheck_lines("e1", c.intent, c.just_started, c.info, c.hosted), c.want)
        << static_cast<int>(c.intent) << " " << c.just_started << " " << c.hosted;
  }
}

// Where an attach looks, what it dials and what its request names, for an
// address as typed and as this node reads it.
TEST(AttachAddress, TheNodePartChoosesTheNodeAndTheRequestNamesTheBareId) {
  struct Case {
    std::string_view typed;
    std::string_view local_form;
    AttachAddress want;
  };
  const Case cases[] = {
      {"e1", "e1", {"e1", "e1", "e1"}},
      // Another node: dialled by the whole address, never as the bare id
      // (which could be a session of the same name here, or on a third node).
      {"e1@alpha", "e1@alpha", {"e1@alpha", "e1@alpha", "e1"}},
      {"lab:e1@alpha", "lab:e1@alpha", {"lab:e1@alpha", "lab:e1@alpha", "e1"}},
      // This node: the session here is looked up by its bare id.
      {"e1@self", "e1", {"e1", "e1@self", "e1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(attach_address(c.typed, c.local_form), c.want) << c.typed;
}

TEST(AttachAddress, AnInvalidAddressIsOneReadableLine) {
  EXPECT_EQ(invalid_address("e1"), std::nullopt);
  EXPECT_EQ(invalid_address("lab:e1@alpha"), std::nullopt);
  const struct {
    std::string_view typed;
    std::string_view starts;
  } bad[] = {
      {"a/b", "'a/b' is no endpoint address: endpoint id has a disallowed character"},
      {"e1@no/de", "'e1@no/de' is no endpoint address: its node part is invalid ("},
      {"", "'' is no endpoint address: endpoint id must not be empty"},
  };
  for (const auto& b : bad) {
    const auto text = invalid_address(b.typed);
    ASSERT_TRUE(text) << b.typed;
    EXPECT_TRUE(text->starts_with(b.starts)) << *text;
    EXPECT_EQ(text->find('\n'), std::string::npos) << *text;
    EXPECT_EQ(text->find("AddrError"), std::string::npos) << *text;
  }
}

// Only the hosting side's own end of the stream confirms piped input that
// ended: a stream whose connection was lost is severed, however far the
// input had got.
TEST(EndOfStream, OnlyTheHostingSidesOwnEndConfirmsPipedInput) {
  struct Case {
    bool failed, finished, output;
    std::size_t index;  // of the AttachEnd alternative
  };
  const AttachEnd severed = EndSevered{}, detached = EndDetached{}, none = EndNoLiveSession{};
  for (const Case& c : std::vector<Case>{{false, true, true, detached.index()},
                                         {false, true, false, detached.index()},
                                         {true, true, true, severed.index()},
                                         {true, true, false, severed.index()},
                                         {true, false, false, severed.index()},
                                         {false, false, true, severed.index()},
                                         {false, false, false, none.index()}}) {
    EXPECT_EQ(end_of_stream(c.failed, c.finished, c.output).index(), c.index)
        << c.failed << c.finished << c.output;
  }
}

// A send on the attach stream that failed (its connection lost) took its
// bytes nowhere: with piped input the attach is severed, so that it resumes
// the input where the session has it or counts what was lost; a person's
// attach fails with the error's text.
TEST(EndOfErrorEvent, AFailedSendSeversAnAttachWithPipedInput) {
  const proto::ErrorEvent closed{"connection closed: idle timeout"};
  EXPECT_TRUE(std::holds_alternative<EndSevered>(end_of_error_event(closed, true)));
  const AttachEnd typed = end_of_error_event(closed, false);
  ASSERT_TRUE(std::holds_alternative<EndFailed>(typed));
  EXPECT_EQ(std::get<EndFailed>(typed).message, "connection closed: idle timeout");
}

// The program's exit after piped input: the count a host gives of what was
// written to the program decides; a host built before that count is judged
// by what reached its queue, one that counts nothing leaves a plain exit.
TEST(PipedExit, TheWrittenCountDecides) {
  struct Case {
    proto::AttachExit exit;
    PipedCounts counts;
    bool failed;
  };
  const std::string reason = "the program ended (exit code 3) before it was written all of its input";
  const std::vector<Case> cases = {
      // Every byte written, the input ended: a plain exit.
      {{0, 500, 500}, {500, 500, true}, false},
      // All of it in the queue, but not written.
      {{3, 1000000, 100123}, {1000000, 1000000, true}, true},
      // All of it written, but the input goes on.
      {{3, 638976, 638976}, {700000, 638976, false}, true},
      // A host that counts only its queue.
      {{3, 81920, std::nullopt}, {638976, 638976, true}, true},
      {{3, 500, std::nullopt}, {500, 500, true}, false},
      // A host that counts nothing.
      {{3, std::nullopt, std::nullopt}, {500, 500, false}, false},
  };
  for (const Case& c : cases) {
    const std::optional<AttachEnd> end = end_of_piped_exit(c.exit, c.counts);
    ASSERT_EQ(end.has_value(), c.failed) << c.counts.sent;
    if (end) {
      EXPECT_EQ(closing_for(*end, "ee1", std::nullopt).error, "attach to 'ee1' refused: " + reason);
    }
  }
}

// An interrupt detaches from a terminal; with piped input it is a failure
// at every moment, before any byte was sent and during a reconnect too.
TEST(EndOfInterrupt, PipedInputFailsAtEveryMoment) {
  EXPECT_TRUE(std::holds_alternative<EndDetached>(end_of_interrupt(false, false, false)));
  EXPECT_TRUE(std::holds_alternative<EndDetached>(end_of_interrupt(false, false, true)));
  struct Case {
    bool finished, reconnecting;
    std::string_view message;
  };
  const Case cases[] = {
      {false, false, "piped input: interrupted before all of it was sent"},
      {true, false, "piped input: interrupted before the hosting side confirmed it"},
      {false, true, "piped input: interrupted during the reconnect, before the hosting side confirmed it"},
      {true, true, "piped input: interrupted during the reconnect, before the hosting side confirmed it"},
  };
  for (const Case& c : cases) {
    const AttachEnd end = end_of_interrupt(true, c.finished, c.reconnecting);
    ASSERT_TRUE(std::holds_alternative<EndFailed>(end)) << c.message;
    EXPECT_EQ(std::get<EndFailed>(end).message, c.message);
  }
}

// Every failure with piped input counts against the whole input: its size,
// what the host said was written to the program, what may have reached a
// run that ended (never as still arriving), what may still arrive (nothing
// once the program ended; what the session has after a refusal; everything
// sent after a connection that ended without a word; after this machine's
// daemon dropped, only what was handed to a hosting side that went away),
// and the rest, not delivered. A pipe not read to its end is counted by
// the bytes read.
TEST(PipedFailureCount, TheWholeInputWrittenMaybeAndNotDelivered) {
  struct Case {
    PipedCounts counts;
    InputFate fate;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      // A program that ended after a tenth of its input.
      {{1000000, 1000000, true, 1000000, 100123, 1000000}, InputFate::Lost,
       "100123 of the 1000000 bytes of piped input were written to the program and 899877 were not delivered"},
      // A file, a part of it sent when its program ended.
      {{700000, 638976, false, 7968664, 100123, 638976}, InputFate::Lost,
       "100123 of the 7968664 bytes of piped input were written to the program and 7868541 were not delivered"},
      // A session that came back without the input: a refusal after the
      // reconnect counts every connection's bytes, not only the last one's.
      {{7968664, 7340032, false, 7968664, 1434624, 2359296}, InputFate::Queued,
       "1434624 of the 7968664 bytes of piped input were written to the program, 924672 were sent and may still "
       "arrive, and 5609368 were not delivered"},
      // Interrupted after all of it was sent.
      {{4194304, 4194304, true, 4194304, 1048576, 2097152}, InputFate::Unknown,
       "1048576 of the 4194304 bytes of piped input were written to the program, 3145728 were sent and may still "
       "arrive, and 0 were not delivered"},
      // A pipe not read to its end.
      {{900000, 655360, false, std::nullopt, 0, 0}, InputFate::Unknown,
       "0 of the first 900000 bytes of piped input were written to the program, 655360 were sent and may still "
       "arrive, and 244640 were not delivered, nor the rest of the input, which was not read"},
      // This machine's daemon dropped the attach after the session said
      // it had 696320 bytes and 486912 were written: what it handed on
      // may still arrive, and what the daemon held went with it.
      {{1200000, 1200000, false, 8000000, 486912, 696320, 958464}, InputFate::Severed,
       "486912 of the 8000000 bytes of piped input were written to the program, 471552 were sent and may still "
       "arrive, and 7041536 were not delivered"},
      // The hosting broker was killed: its run read at least the 1000000
      // it said were written, at most what its session may have had, and
      // the new run it came back with refused the rest: none may still
      // arrive, whatever the refusal says the session has.
      {{3000000, 3000000, false, 7968452, 1000000, 1835008, 0, 2097152}, InputFate::Queued,
       "1000000 of the 7968452 bytes of piped input were written to the program, up to 1097152 more may have "
       "reached it before it was cut off, and 5871300 were not delivered"},
      // ... and the endpoint came back without the input: the refusal leaves
      // open what the session had, and what went to the broker that went.
      {{8388608, 3000000, false, 8388608, 1300000, 2500000, 3000000}, InputFate::Queued,
       "1300000 of the 8388608 bytes of piped input were written to the program, 1700000 were sent and may still "
       "arrive, and 5388608 were not delivered"},
      // A program that ended after its first connection was lost: what went
      // out on that connection is never counted as not delivered.
      {{7968664, 6553600, false, 7968664, 1434624, 2359296, 2000000}, InputFate::Lost,
       "1434624 of the 7968664 bytes of piped input were written to the program, 565376 were sent and may still "
       "arrive, and 5968664 were not delivered"},
      // Nothing read before the program ended.
      {{0, 0, false, std::nullopt, 0, 0}, InputFate::Lost,
       "0 of the first 0 bytes of piped input were written to the program and 0 were not delivered, nor the rest "
       "of the input, which was not read"},
  };
  for (const Case& c : cases) EXPECT_EQ(piped_input_text(c.counts, c.fate), c.want);
}

}  // namespace
}  // namespace kyt::cli
