/*
 * Checks the decoder by feeding literal bytes and comparing complete event lists, so an extra
 * event fails a test just as a missing one does. Tables cover keys and mouse reports read in one
 * piece. The other tests exercise state kept between calls: sequences cut at each position, an ESC
 * settled by flush(), and pastes handed out in parts. Those that go through several calls drive a
 * KeyDecoder directly, while the rest use the one-shot decode() helper.
 */
#include "kyt-term/key_decoder.h"

#include <gtest/gtest.h>

namespace kyt::term {
namespace {

// Uses a new decoder and a single feed without a flush, so an unfinished sequence leaves no event
// in the result.
std::vector<InputEvent> decode(std::string_view bytes) {
  KeyDecoder decoder;
  std::vector<InputEvent> out;
  decoder.feed(bytes, out);
  return out;
}

// Short builders for expected keys. They zero the unused fields as the decoder does, or the
// defaulted equality would fail.
KeyPress k(KeyCode code, std::uint8_t mods = 0) { return KeyPress{code, 0, 0, mods}; }
KeyPress ch(char32_t c, std::uint8_t mods = 0) { return KeyPress{KeyCode::Char, c, 0, mods}; }
KeyPress fk(std::uint8_t n, std::uint8_t mods = 0) { return KeyPress{KeyCode::F, 0, n, mods}; }

constexpr std::uint8_t S = kModShift;
constexpr std::uint8_t A = kModAlt;
constexpr std::uint8_t C = kModControl;

// Each row is decoded separately, so its list must account for all of its bytes. Rows for dropped
// sequences end in an ordinary letter to show that decoding resumes at the right byte.
TEST(KeyDecoder, DecodesWhatTerminalsSendForEachKey) {
  struct Case {
    std::string_view bytes;
    std::vector<InputEvent> events;
  };
  // The NUL row passes its length explicitly, because a string_view built from a bare literal
  // would stop at the NUL and be empty. In the modifier rows the parameter is one more than the
  // bits: 8 is 7 + 1, so Shift, Alt and Control.
  const Case cases[] = {
      {"a", {ch('a')}},
      {"A", {ch('A')}},
      {"\xc3\xa9", {ch(U'é')}},
      {"\xf0\x9f\x98\x80", {ch(U'😀')}},
      {"\x01", {ch('a', C)}},
      {"\x02", {ch('b', C)}},
      {"\x03", {ch('c', C)}},
      {"\x1a", {ch('z', C)}},
      {"\x0a", {ch('j', C)}},
      {std::string_view("\x00", 1), {ch(U'\0')}},
      {"\x1c", {ch(U'\x1c')}},
      {"\x7f", {k(KeyCode::Backspace)}},
      {"\x08", {k(KeyCode::Backspace, C)}},
      {"\x0d", {k(KeyCode::Enter)}},
      {"\x09", {k(KeyCode::Tab)}},
      {"\x1b[Z", {k(KeyCode::BackTab)}},
      {"\x1b[A", {k(KeyCode::Up)}},
      {"\x1b[B", {k(KeyCode::Down)}},
      {"\x1b[C", {k(KeyCode::Right)}},
      {"\x1b[D", {k(KeyCode::Left)}},
      {"\x1bOA", {k(KeyCode::Up)}},
      {"\x1b[H", {k(KeyCode::Home)}},
      {"\x1bOF", {k(KeyCode::End)}},
      {"\x1b[1;2A", {k(KeyCode::Up, S)}},
      {"\x1b[1;5D", {k(KeyCode::Left, C)}},
      {"\x1b[1;8C", {k(KeyCode::Right, S | A | C)}},
      {"\x1b[1;9A", {k(KeyCode::Up)}},  // Meta alone: not a modifier we keep
      {"\x1b[2~", {k(KeyCode::Insert)}},
      {"\x1b[3;7~", {k(KeyCode::Delete, A | C)}},
      {"\x1b[5~", {k(KeyCode::PageUp)}},
      {"\x1b[6;2~", {k(KeyCode::PageDown, S)}},
      {"\x1b[1~", {k(KeyCode::Home)}},
      {"\x1b[4~", {k(KeyCode::End)}},
      {"\x1bOP", {fk(1)}},
      {"\x1bOS", {fk(4)}},
      {"\x1b[1;5P", {fk(1, C)}},
      {"\x1bO2Q", {fk(2, S)}},
      {"\x1b[15~", {fk(5)}},
      {"\x1b[17~", {fk(6)}},
      {"\x1b[21~", {fk(10)}},
      {"\x1b[24;5~", {fk(12, C)}},
      {"\x1bx", {ch('x', A)}},
      {"\x1b\x03", {ch('c', A | C)}},
      {"\x1b\x7f", {k(KeyCode::Backspace, A)}},
      {"\x1b\xc3\xa9", {ch(U'é', A)}},
      {"\x1b\x1b[A", {k(KeyCode::Esc), k(KeyCode::Up)}},
      {"\x1bOM", {k(KeyCode::Enter)}},
      {"\x1bOq", {ch('1')}},
      {"\x1b[I", {FocusEvent{true}}},
      {"\x1b[O", {FocusEvent{false}}},
      // Sequences with no key of their own are dropped whole.
      {"\x1b[99~x", {ch('x')}},
      {"\x1b[?1;2cx", {ch('x')}},
      {"\x1b[ qy", {ch('y')}},
      // Invalid UTF-8: one replacement per bad piece, the next byte kept.
      {"\xff", {ch(U'\uFFFD')}},
      {"\xc3z", {ch(U'\uFFFD'), ch('z')}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control bytes, so a failing row can be read without sending its
    // sequence to the terminal.
    EXPECT_EQ(decode(c.bytes), c.events) << "bytes: " << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(KeyDecoder, DecodesSgrMouseReports) {
  using K = MouseKind;
  using B = MouseButton;
  struct Case {
    std::string_view bytes;
    MouseEvent event;
  };
  // Reports count from 1 and events from 0, so 10;5 becomes column 9, row 4. Button 84 splits into
  // 64 + 16 + 4, the wheel with Control and Shift, and column 70000 is capped at 65535.
  const Case cases[] = {
      {"\x1b[<0;1;1M", {K::Down, B::Left, 0, 0, 0}},
      {"\x1b[<2;10;5M", {K::Down, B::Right, 9, 4, 0}},
      {"\x1b[<2;10;5m", {K::Up, B::Right, 9, 4, 0}},
      {"\x1b[<1;3;4M", {K::Down, B::Middle, 2, 3, 0}},
      {"\x1b[<32;7;8M", {K::Drag, B::Left, 6, 7, 0}},
      {"\x1b[<35;7;8M", {K::Moved, B::None, 6, 7, 0}},
      {"\x1b[<64;1;1M", {K::ScrollUp, B::None, 0, 0, 0}},
      {"\x1b[<65;200;50M", {K::ScrollDown, B::None, 199, 49, 0}},
      {"\x1b[<66;1;1M", {K::ScrollLeft, B::None, 0, 0, 0}},
      {"\x1b[<84;2;2M", {K::ScrollUp, B::None, 1, 1, S | C}},
      {"\x1b[<8;70000;1M", {K::Down, B::Left, 65535, 0, A}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.bytes), std::vector<InputEvent>{c.event}) << testing::PrintToString(std::string(c.bytes));
  }
  EXPECT_EQ(decode("\x1b[<0;1M"), std::vector<InputEvent>{}) << "a report with two numbers is dropped";
}

TEST(KeyDecoder, SequencesSplitAcrossReadsDecodeOnce) {
  // Mixes a plain letter, a CSI key with a modifier, a two-byte character, a mouse report and an
  // SS3 key, so the cuts fall inside each kind of sequence.
  const std::string_view whole = "a\x1b[1;5A\xc3\xa9\x1b[<64;3;4M\x1bOPz";
  const std::vector<InputEvent> expected = decode(whole);
  // Guards the reference itself: if decoding in one piece gave too few events, matching it at
  // every cut would prove little.
  ASSERT_EQ(expected.size(), 6u);
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    KeyDecoder decoder;
    std::vector<InputEvent> out;
    decoder.feed(whole.substr(0, cut), out);
    // No flush comes between the two feeds, so even a cut right after an ESC must be completed by
    // the second one.
    decoder.feed(whole.substr(cut), out);
    EXPECT_EQ(out, expected) << "cut at " << cut;
  }
}

TEST(KeyDecoder, LoneEscapeWaitsThenBecomesEsc) {
  KeyDecoder decoder;
  std::vector<InputEvent> out;
  decoder.feed("\x1b", out);
  // Nothing may come out before the flush, since the next byte could still turn the ESC into a
  // sequence.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(decoder.escape_pending());
  decoder.flush(out);
  EXPECT_EQ(out, std::vector<InputEvent>{k(KeyCode::Esc)});
  EXPECT_FALSE(decoder.escape_pending());

  struct Case {
    std::string_view bytes;
    std::vector<InputEvent> after_flush;
  };
  // The first two rows are the two-byte forms that become an Alt key; the third is longer and
  // falls apart into Esc and its typed bytes.
  const Case cases[] = {
      {"\x1b[", {ch('[', A)}},
      {"\x1bO", {ch('O', A)}},
      {"\x1b[1;", {k(KeyCode::Esc), ch('['), ch('1'), ch(';')}},
  };
  for (const Case& c : cases) {
    KeyDecoder d;
    std::vector<InputEvent> events;
    d.feed(c.bytes, events);
    // Shows that the events compared below come from flush() alone.
    EXPECT_TRUE(events.empty());
    d.flush(events);
    EXPECT_EQ(events, c.after_flush) << testing::PrintToString(std::string(c.bytes));
  }
  KeyDecoder plain;
  std::vector<InputEvent> none;
  plain.feed("\xc3", none);
  EXPECT_FALSE(plain.escape_pending()) << "half a character is no escape";
}

TEST(KeyDecoder, BracketedPasteKeepsTextVerbatim) {
  // The cursor sequence and the 0x03 byte inside the paste must stay text, while x and y around it
  // remain keys.
  EXPECT_EQ(decode("x\x1b[200~line 1\r\x1b[Aline\t2\x03\x1b[201~y"),
            (std::vector<InputEvent>{ch('x'), PasteEvent{"line 1\r\x1b[Aline\t2\x03", true, true}, ch('y')}));

  // Across reads: the text so far is handed out, a split end marker is held.
  KeyDecoder decoder;
  std::vector<InputEvent> out;
  // The last four bytes could begin the end marker, so only "abc" is handed out.
  decoder.feed("\x1b[200~abc\x1b[20", out);
  EXPECT_EQ(out, (std::vector<InputEvent>{PasteEvent{"abc", true, false}}));
  EXPECT_FALSE(decoder.escape_pending()) << "inside a paste an ESC is text";
  // feed() appends to its output, so clearing it leaves just the events of the next call.
  out.clear();
  // The held bytes turn out to spell a second start marker, which inside a paste is ordinary text.
  // The new tail is held in turn, and `begins` is false because "abc" already went out.
  decoder.feed("0~def\x1b[2", out);
  EXPECT_EQ(out, (std::vector<InputEvent>{PasteEvent{"\x1b[200~def", false, false}}));
  out.clear();
  // Completes the marker with no text left over, so the closing event is empty, and q is a key
  // again.
  decoder.feed("01~q", out);
  EXPECT_EQ(out, (std::vector<InputEvent>{PasteEvent{"", false, true}, ch('q')}));
}

}  // namespace
}  // namespace kyt::term
