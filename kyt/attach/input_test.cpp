/*
 * Checks the input side without a real terminal: the pump is fed from pipes, console events are
 * built by hand, and the channel is driven directly. Most of it runs on the test's own thread,
 * which works because the data stays below the channel's bound. The tests of the bound itself add
 * a second thread that blocks in send, and they free it by taking bytes or dropping the receiver
 * before waiting for it to finish.
 */
#include "kyt/attach/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <future>
#include <thread>

#include "test-support/eventually.h"

namespace kyt::cli {
namespace {

// Piped input is data: Ctrl-B in it is a byte like any other, never a
// prefix, so each of these reaches the program exactly as it was piped.
TEST(StdinPump, PipedBytesGoOutUnchangedCtrlBIncludedAndItsEndClosesTheChannel) {
  // Covers all 256 byte values, among them NUL, the prefix byte and those that are negative where
  // char is signed.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // The literals are split because a hex escape takes as many hex digits as follow: the d and B of
  // "\x02dB" would become part of the escape.
  const std::string inputs[] = {
      "A\x02" "dB", "A\x02\x02" "B", "A\x02", "\x02", "\x02" "d", "x\x02\x02\x02" "d\x02" "d", every_byte,
  };
  for (const std::string& input : inputs) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The whole input is written before anything reads it, so it has to fit in the pipe's buffer.
    // Closing the write end then gives the pump its end of input; otherwise its read would wait
    // forever.
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    auto channel = std::make_shared<InputChannel>();
    // Runs to its end before anything is taken, so an input that reached the channel's bound could
    // hang here.
    rc_stdin_pump(channel, fds[0]);
    ::close(fds[0]);
    std::string got;
    bool closed = false;
    while (auto message = channel->try_take(closed)) {
      const auto* bytes = std::get_if<InputBytes>(&*message);
      ASSERT_NE(bytes, nullptr) << "a Detach from piped bytes " << ::testing::PrintToString(input);
      got += bytes->bytes;
    }
    EXPECT_EQ(got, input);
    EXPECT_TRUE(closed) << "the end of the input ends the pump";
  }
}

TEST(KeyDump, CountAndHexBytes) {
  EXPECT_EQ(key_dump_line("a\x02\xff"), "RC_KEYS n=3 bytes=[61 02 ff]\n");
  EXPECT_EQ(key_dump_line("\x1b"), "RC_KEYS n=1 bytes=[1b]\n");
}

using term::KeyCode;
using term::KeyPress;
constexpr std::uint8_t kShiftMod = term::kModShift;
constexpr std::uint8_t kCtrlMod = term::kModControl;
KeyPress char_key(char32_t c, std::uint8_t mods = 0) { return KeyPress{KeyCode::Char, c, 0, mods}; }

// Runs events through one prefix state and collects the messages.
std::vector<AttachInput> run_events(const std::vector<term::InputEvent>& events, const MouseModes& modes,
                                    const ClipboardReader& clipboard = {}) {
  PrefixState state;
  std::vector<AttachInput> out;
  for (const auto& e : events) {
    for (auto& m : console_event_messages(state, e, modes, clipboard)) out.push_back(std::move(m));
  }
  return out;
}

InputBytes piped(std::string_view bytes) { return InputBytes{std::string(bytes)}; }

// Each case starts with a fresh prefix state. Messages are compared as the events produce them,
// before the joining done for a real read, so plain b and d stay two messages.
TEST(ConsoleEvents, PrefixKeysOnTheConsole) {
  const MouseModes modes;
  struct Case {
    std::vector<term::InputEvent> events;
    std::vector<AttachInput> messages;
  };
  const Case cases[] = {
      {{char_key('a'), KeyPress{KeyCode::Up, 0, 0, kShiftMod}}, {piped("a"), piped("\x1b[1;2A")}},
      {{char_key('b', kCtrlMod), char_key('d')}, {InputDetach{}}},
      {{char_key('b', kCtrlMod), char_key('b', kCtrlMod)}, {piped("\x02")}},
      {{char_key('b', kCtrlMod), char_key('x')}, {piped("\x02x")}},
      {{char_key('b', kCtrlMod), char_key('d', kCtrlMod | kShiftMod)}, {piped("\x02\x04")}},
      {{char_key('b', kCtrlMod), char_key('D', kShiftMod)}, {piped("\x02" "D")}},
      {{char_key('b', kCtrlMod), KeyPress{KeyCode::Null}}, {piped("\x02")}},
      {{char_key('b'), char_key('d')}, {piped("b"), piped("d")}},
      {{KeyPress{KeyCode::Null}}, {}},
      {{term::FocusEvent{true}}, {}},
      // A paste goes out as it came, brackets included, in pieces if long.
      {{term::PasteEvent{"ls\nrm x\n", true, true}}, {piped("\x1b[200~ls\nrm x\n\x1b[201~")}},
      {{term::PasteEvent{"ab", true, false}, term::PasteEvent{"cd", false, true}},
       {piped("\x1b[200~" "ab"), piped("cd\x1b[201~")}},
  };
  for (const Case& c : cases) EXPECT_EQ(run_events(c.events, modes), c.messages);
}

TEST(ConsoleEvents, WheelOnlyAfterTheProgramAskedAndRightClickPastes) {
  using term::MouseButton;
  using term::MouseEvent;
  using term::MouseKind;
  MouseModes modes;
  // Positions are zero-based here and one-based in the report, so column 9, row 4 is expected as
  // 10;5. The far event holds both values that must come out as 65535, showing that the increment
  // neither wraps to 0 nor reaches 65536.
  const MouseEvent up{MouseKind::ScrollUp, MouseButton::None, 0, 0, 0};
  const MouseEvent down{MouseKind::ScrollDown, MouseButton::None, 9, 4, 0};
  const MouseEvent far{MouseKind::ScrollUp, MouseButton::None, 65535, 65534, 0};
  EXPECT_TRUE(run_events({up, down}, modes).empty());
  modes.mouse_tracking = true;
  EXPECT_TRUE(run_events({up}, modes).empty()) << "tracking without SGR reports";
  modes.mouse_tracking = false;
  modes.sgr_mouse = true;
  EXPECT_TRUE(run_events({up}, modes).empty()) << "SGR reports without tracking";
  modes.mouse_tracking = true;
  EXPECT_EQ(run_events({up, down, far}, modes),
            (std::vector<AttachInput>{piped("\x1b[<64;1;1M"), piped("\x1b[<65;10;5M"), piped("\x1b[<64;65535;65535M")}));

  const MouseEvent right{MouseKind::Down, MouseButton::Right, 3, 3, 0};
  const MouseEvent left{MouseKind::Down, MouseButton::Left, 3, 3, 0};
  const MouseEvent right_up{MouseKind::Up, MouseButton::Right, 3, 3, 0};
  // Stays at 1 to the end, which shows that a left press and a right release do not even read the
  // clipboard.
  int reads = 0;
  const ClipboardReader clip = [&]() -> std::optional<std::string> {
    ++reads;
    return std::string("copied");
  };
  // Starts armed to show that a click between Ctrl-B and its second key does not use up the
  // prefix.
  PrefixState armed{true};
  EXPECT_EQ(console_event_messages(armed, right, modes, clip),
            std::vector<AttachInput>{piped("\x1b[200~" "copied\x1b[201~")});
  EXPECT_TRUE(armed.armed) << "mouse events leave the prefix alone";
  EXPECT_TRUE(run_events({left, right_up}, modes, clip).empty());
  EXPECT_EQ(reads, 1);
  const ClipboardReader empty = [] { return std::optional<std::string>(""); };
  const ClipboardReader none = [] { return std::optional<std::string>(); };
  EXPECT_TRUE(run_events({right}, modes, empty).empty());
  EXPECT_TRUE(run_events({right}, modes, none).empty());
}

TEST(InputChannel, OrderWakerClosingAndDroppedReceiver) {
  InputChannel channel;
  int wakes = 0;
  channel.set_waker([&] { ++wakes; });
  EXPECT_TRUE(channel.send(InputBytes{"a"}));
  EXPECT_TRUE(channel.send(InputDetach{}));
  channel.close_sender();
  // Two sends and the close each wake the loop once.
  EXPECT_EQ(wakes, 3);
  // Starts as true so that the false expected after the first take must have been written by
  // try_take. The sender has already closed by then, but the Detach is still queued.
  bool closed = true;
  EXPECT_EQ(channel.try_take(closed), AttachInput(InputBytes{"a"}));
  EXPECT_FALSE(closed);
  EXPECT_EQ(channel.try_take(closed), AttachInput(InputDetach{}));
  EXPECT_EQ(channel.try_take(closed), std::nullopt);
  EXPECT_TRUE(closed) << "closed once the sender ended and nothing is left";
  channel.drop_receiver();
  EXPECT_FALSE(channel.send(InputBytes{"late"}));
}

// A send waits while the bytes queued reach the bound, so the input thread
// stops reading its input: it goes on once bytes are taken, or fails once
// the receiver is dropped.
TEST(InputChannel, ASendWaitsAtTheBoundUntilBytesAreTakenOrTheReceiverGoes) {
  // With a bound of 4, "abcd" fills the channel exactly: 4 is not below 4, so the next send has to
  // wait.
  InputChannel channel(4);
  ASSERT_TRUE(channel.send(InputBytes{"abcd"}));
  auto second = std::async(std::launch::async, [&] { return channel.send(InputBytes{"ef"}); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "sent past the bound";
  bool closed = false;
  EXPECT_EQ(channel.try_take(closed), AttachInput(InputBytes{"abcd"}));
  // Taking "abcd" brings the count from 4 to 0, which lets the waiting send finish; get would
  // block if the take did not wake it.
  EXPECT_TRUE(second.get());
  EXPECT_EQ(channel.try_take(closed), AttachInput(InputBytes{"ef"}));

  // The queue is empty again at this point, so these four bytes reach the bound once more.
  ASSERT_TRUE(channel.send(InputBytes{"ghij"}));
  auto blocked = std::async(std::launch::async, [&] { return channel.send(InputBytes{"k"}); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  channel.drop_receiver();
  EXPECT_FALSE(blocked.get());
}

// The channel kyt rc reads its input into holds 256 KiB while nothing takes
// from it: the input thread then stops reading, so piped input waits in
// its pipe, not in kyt rc's memory.
TEST(InputChannel, TheInputChannelHolds256KiBBeforeTheInputThreadWaits) {
  InputChannel channel;
  const std::string piece(4096, 'x');
  // Grows only after a send has returned true, so the piece stuck in a waiting send is not
  // counted.
  std::atomic<std::size_t> accepted{0};
  std::thread sender([&] {
    // 64 pieces of 4096 bytes make 262144, so the 65th send should wait. The limit of 1024 pieces,
    // 4 MiB, ends the loop even if no send ever waits.
    for (int i = 0; i < 1024 && channel.send(InputBytes{piece}); ++i) accepted += piece.size();
  });
  constexpr std::size_t kHeld = std::size_t{256} * 1024;
  const bool reached = kyt::testing::eventually([&] { return accepted.load() >= kHeld; });
  // A send past the bound would go on at once; give it a moment to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t held = accepted.load();
  // Has to come before the join, since the sender is blocked until the receiver goes. The count is
  // read earlier so that it shows only what the bound let in.
  channel.drop_receiver();
  sender.join();
  EXPECT_TRUE(reached) << "stopped at " << held;
  EXPECT_EQ(held, kHeld);
}

}  // namespace
}  // namespace kyt::cli
