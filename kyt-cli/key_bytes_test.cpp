/*
 * Tests the key encoder in two ways: against a table of expected bytes, and by a round trip
 * through KeyDecoder. The table also covers keys and modifiers that send nothing or change
 * nothing, while the round trip shows that decoder and encoder agree on the forms listed there.
 */
#include "kyt-cli/key_bytes.h"

#include <gtest/gtest.h>

namespace kyt::cli {
namespace {

using term::KeyCode;
using term::KeyPress;
constexpr std::uint8_t S = term::kModShift;
constexpr std::uint8_t A = term::kModAlt;
constexpr std::uint8_t C = term::kModControl;

// These three builders fill the fields in the order code, character, function key number,
// modifiers, and leave the unused ones zero. A change of the field order in KeyPress must be
// followed here.
KeyPress k(KeyCode code, std::uint8_t mods = 0) { return KeyPress{code, 0, 0, mods}; }
KeyPress ch(char32_t c, std::uint8_t mods = 0) { return KeyPress{KeyCode::Char, c, 0, mods}; }
KeyPress fk(std::uint8_t n, std::uint8_t mods = 0) { return KeyPress{KeyCode::F, 0, n, mods}; }

TEST(KeyToTerminalBytes, EveryKeyGivesTheBytesATerminalSends) {
  struct Case {
    KeyPress key;
    std::string_view bytes;
  };
  // Besides the ordinary forms, the rows fix what is ignored: Shift on a control letter, Control
  // on a character that is no letter from a to z, Alt on Backspace, and modifiers on Enter, Tab
  // and Esc. F0 and F13 lie just outside the valid range and must give no bytes.
  const Case cases[] = {
      {ch('a', C), "\x01"},
      {ch('A', C | S), "\x01"},
      {ch('z', C), "\x1a"},
      {ch('x', A), "\x1bx"},
      {ch('X', A | S), "\x1bX"},
      {ch('c', C | A), "\x1b\x03"},
      {ch('[', C), "["},
      {ch(' ', C), " "},
      {ch('A', S), "A"},
      {ch(U'é', C), "\xc3\xa9"},
      {ch(U'é'), "\xc3\xa9"},
      {ch(U'😀', A), "\x1b\xf0\x9f\x98\x80"},
      {k(KeyCode::Backspace), "\x7f"},
      {k(KeyCode::Backspace, C), "\x08"},
      {k(KeyCode::Backspace, A), "\x7f"},
      {k(KeyCode::Enter), "\r"},
      {k(KeyCode::Enter, C | A | S), "\r"},
      {k(KeyCode::Tab, C | S), "\t"},
      {k(KeyCode::Esc, A | C), "\x1b"},
      {k(KeyCode::BackTab, S), "\x1b[Z"},
      {k(KeyCode::Up), "\x1b[A"},
      {k(KeyCode::Up, S), "\x1b[1;2A"},
      {k(KeyCode::Down, C), "\x1b[1;5B"},
      {k(KeyCode::Right, A), "\x1b[1;3C"},
      {k(KeyCode::Left, S | A | C), "\x1b[1;8D"},
      {k(KeyCode::Home), "\x1b[H"},
      {k(KeyCode::End, C), "\x1b[1;5F"},
      {k(KeyCode::Insert), "\x1b[2~"},
      {k(KeyCode::Delete, C | A), "\x1b[3;7~"},
      {k(KeyCode::PageUp), "\x1b[5~"},
      {k(KeyCode::PageDown, S), "\x1b[6;2~"},
      {fk(1), "\x1bOP"},
      {fk(4), "\x1bOS"},
      {fk(1, C), "\x1b[1;5P"},
      {fk(3, S), "\x1b[1;2R"},
      {fk(5), "\x1b[15~"},
      {fk(6), "\x1b[17~"},
      {fk(10), "\x1b[21~"},
      {fk(11), "\x1b[23~"},
      {fk(12), "\x1b[24~"},
      {fk(12, A), "\x1b[24;3~"},
      {fk(0), ""},
      {fk(13), ""},
      {k(KeyCode::Null), ""},
      {k(KeyCode::Other), ""},
  };
  // Uses EXPECT, so one wrong row does not hide the rows after it; the message prints the key's
  // fields to tell which row it was.
  for (const Case& c : cases) {
    EXPECT_EQ(key_to_terminal_bytes(c.key), c.bytes)
        << "code " << static_cast<int>(c.key.code) << " ch " << static_cast<std::uint32_t>(c.key.ch) << " f "
        << int(c.key.f) << " mods " << int(c.key.mods);
  }
}

TEST(KeyToTerminalBytes, DecodedKeysGoBackToTheBytesTyped) {
  // What a terminal sends comes out of the decoder and back unchanged.
  for (std::string_view typed : {"a", "\x01", "\x1b[A", "\x1b[1;2A", "\x1bOP", "\x1b[15~", "\x1b[24;5~", "\x7f",
                                 "\x08", "\r", "\t", "\x1b[Z", "\x1bx", "\x1b\x03", "\xc3\xa9", "\x1c"}) {
    // A new decoder for each input, so that nothing left over from one sequence can affect the
    // next.
    term::KeyDecoder decoder;
    std::vector<term::InputEvent> events;
    decoder.feed(typed, events);
    // Has to be an ASSERT, because events[0] is read next. It also requires that a whole sequence
    // comes out as one key: "\x1bx" must be Alt with x, not Esc followed by x.
    ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(std::string(typed));
    // std::get throws if the event is not a key press, which fails the test. For "\x1c" the bytes
    // match only if the decoder hands over that control character itself, since the encoder makes
    // control bytes only for letters and Backspace.
    EXPECT_EQ(key_to_terminal_bytes(std::get<KeyPress>(events[0])), typed);
  }
}

}  // namespace
}  // namespace kyt::cli
