/*
 * Checks the texts an attach shows around the session's own output: closing lines, the reconnect
 * status and the refusals made before connecting. Each test walks a table of inputs and wanted
 * results through a function that only builds strings, so neither a daemon nor a terminal is
 * needed. Some inputs carry escape sequences, to pin down that control characters are dropped
 * while the printable rest of the sequence stays.
 */
#include "kyt/rc_attach.h"

#include <gtest/gtest.h>

namespace kyt::cli {
namespace {

using namespace std::chrono_literals;

// Compares the whole Closing, both the printed text and the error, so a text that moves from one
// to the other fails as well.
TEST(AttachClosing, EveryEndHasItsLineOrError) {
  const std::optional<std::string> local;
  const std::optional<std::string> remote = std::string("laptop");
  struct Case {
    AttachEnd end;
    std::optional<std::string> node;
    Closing want;
  };
  // The "30s" in the reconnect rows spells out kReconnectWindow, so changing that window means
  // changing these texts. In the displaced row the ESC and BEL bytes vanish, leaving "bob]0;pwn".
  const Case cases[] = {
      {EndExited{137}, local, {"\r\n[session 'e1' ended (Some(137))]\n", std::nullopt}},
      {EndExited{0}, local, {"\r\n[session 'e1' ended (Some(0))]\n", std::nullopt}},
      {EndExited{}, local, {"\r\n[session 'e1' ended (None)]\n", std::nullopt}},
      {EndDetached{}, remote, {"\r\n[detached — 'e1' still running]\n", std::nullopt}},
      {EndDisplaced{"bob\x1b]0;pwn\x07"}, local,
       {"\r\n[displaced — 'e1' was taken over by bob]0;pwn]\n", std::nullopt}},
      {EndReconnectFailed{"the daemon connection dropped", true}, local,
       {"\r\n[session 'e1' lost — the kyt daemon is down and didn't come back within 30s. rc won't auto-start it. "
        "Bring it back with `kyt daemon start`, then `kyt rc e1`]\n",
        std::nullopt}},
      {EndReconnectFailed{"the connection was severed", false}, remote,
       {"\r\n[the connection was severed and reconnecting to 'e1' didn't succeed within 30s — the session may "
        "still be running. Try `kyt rc e1` again once the node/daemon is back]\n",
        std::nullopt}},
      {EndNoOutput{}, local,
       {"\r\n[no output from 'e1' — the session may be dead or wedged. Detached. Try `kyt endpoint list` for its "
        "state, or `kyt endpoint run` to restart it]\n",
        std::nullopt}},
      {EndNoLiveSession{}, local, {"\r\n[no live session for 'e1']\n", std::nullopt}},
      {EndNoLiveSession{}, std::string("lap\x07top"),
       {"\r\n[no live session for 'e1' on laptop — it may have ended, or the registry row is stale]\n",
        std::nullopt}},
      {EndFailed{"read event: boom"}, local, {"", std::string("read event: boom")}},
      {EndFailed{"send input: brain IPC read deadline elapsed"}, local,
       {"", std::string("the daemon didn't answer in time while attaching to 'e1' — it may be busy or mid-restart. "
                        "Try `kyt rc e1` again; if it keeps happening, `kyt endpoint list` shows the endpoint's "
                        "state")}},
  };
  for (const Case& c : cases) {
    // The index tells which kind of end failed, not which row: the three EndExited rows share one
    // index.
    EXPECT_EQ(closing_for(c.end, "e1", c.node), c.want) << "variant " << c.end.index();
  }
  // An id typed on the command line reaches the closing line without its
  // terminal controls.
  EXPECT_EQ(closing_for(EndDetached{}, "e\xe2\x80\xae" "1@no\x1b[2Jde", std::nullopt).printed,
            "\r\n[detached — 'e1@no[2Jde' still running]\n");
}

// At 100x30 the row is 30 / 2 = 15 and the column (100 - 33) / 2 + 1 = 34. The 33x1 and 20x3
// consoles cover the lower limits, where row and column stay at 1. Without a console size the text
// is placed as on 80 columns: (80 - 33) / 2 + 1 = 24, in row 12. After 5500ms, 24.5 seconds are
// left and show as 25s.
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

// Covers how the intent, a fresh start and the endpoint's record combine. A driver on record stops
// only Control, even just after a start; an offline record stops every intent unless the endpoint
// was just started.
TEST(AttachPrecheck, ControlledElsewhereAndOffline) {
  store::InfoJson driven;
  driven.driven_by = "node-b\x1b[2J";
  store::InfoJson offline;
  offline.status = "offline";
  // Offline and driven at once. With Take the driver does not matter, so the offline answer is the
  // one expected.
  store::InfoJson both = offline;
  both.driven_by = "node-b";
  const std::string controlled =
      "'e1' is controlled by node-b[2J.\n"
      "  kyt rc e1 --view   to watch read-only\n"
      "  kyt rc e1 --take   to take control (kicks node-b[2J)\n";
  const std::string off =
      "Endpoint 'e1' is offline — nothing to attach to.\n"
      "  kyt endpoint run --adapter <adapter> --id e1   to start it\n";
  using I = proto::AttachIntent;
  struct Case {
    I intent;
    bool just_started;
    std::optional<store::InfoJson> info;
    std::optional<std::string> want;
  };
  // The last two rows are the cases with nothing to object to: no record at all, and a default
  // record that has no driver and is not offline.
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(precheck_lines("e1", c.intent, c.just_started, c.info), c.want)
        << static_cast<int>(c.intent) << " " << c.just_started;
  }
}

}  // namespace
}  // namespace kyt::cli
