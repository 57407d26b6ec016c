/*
 * Checks the output side of an attach piece by piece: the private mode parser, the line reader,
 * the output step, the restore bytes and the size notice. No real terminal is involved. A Console
 * value collects what would be written and can be told to fail, and its writer is passed to the
 * functions under test. The output step carries its sequence number and its unfinished escape tail
 * in a ConnectionOutput, so a test feeds records in order into the same state and then looks at
 * the text, the mouse flags and the sequence.
 */
#include "kyt/attach/output.h"

#include <gtest/gtest.h>

#include "kyt-codec/base64.h"
#include "kyt-json/ndjson.h"

namespace kyt::cli {
namespace {

TEST(ParsePrivateMode, ReadsSetsResetsAndCutSequences) {
  using C = PrivateModeComplete;
  // A cut sequence and a wrong one are different answers: the first may still be completed by the
  // next record, the second never can.
  const PrivateModeIncomplete more;
  const NotPrivateMode no;
  struct Case {
    std::string_view s;
    PrivateModeParse want;
  };
  // The length counts from ESC to the final byte and leaves out what follows: in the second row 3
  // + 4 + 1 + 4 + 1 = 13, without "rest". A number above 65535 is held at 65535 however many
  // digits it has, and all its digits still count, so twenty nines give 3 + 20 + 1 = 24.
  const Case cases[] = {
      {"\x1b[?1000h", C{{1000}, 8, true}},
      {"\x1b[?1000;1006hrest", C{{1000, 1006}, 13, true}},
      {"\x1b[?25l", C{{25}, 6, false}},
      {"\x1b[?;5h", C{{0, 5}, 6, true}},
      {"\x1b[?5;h", C{{5}, 6, true}},  // a trailing empty parameter is not kept
      {"\x1b[?h", C{{}, 4, true}},
      {"\x1b[?99999h", C{{65535}, 9, true}},
      {"\x1b[?99999999999999999999l", C{{65535}, 24, false}},
      {"\x1b", more},
      {"\x1b[", more},
      {"\x1b[?", more},
      {"\x1b[?10", more},
      {"\x1b[?1000;", more},
      {"\x1bx", no},
      {"ab", no},
      {"\x1b[1m", no},
      {"\x1b[?1000x", no},
      {"\x1b[?1 h", no},
      {"\x1b]0;t\x07", no},
  };
  for (const Case& c : cases) {
    const PrivateModeParse got = parse_private_mode(c.s);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(std::string(c.s)) << " index " << got.index();
    // The variant comparison above already covers these fields; comparing them one at a time shows
    // which one differs.
    if (const auto* done = std::get_if<PrivateModeComplete>(&got)) {
      EXPECT_EQ(done->params, std::get<PrivateModeComplete>(c.want).params);
      EXPECT_EQ(done->length, std::get<PrivateModeComplete>(c.want).length) << ::testing::PrintToString(std::string(c.s));
    }
  }
}

std::string record_line(const proto::AttachRecord& record) { return json::ndjson_encode(record); }

// Takes plain text and encodes it, as a record carries its data in base64.
proto::AttachOutput output(std::uint64_t seq, std::string_view data) {
  return proto::AttachOutput{seq, proto::base64_encode(data)};
}

TEST(ReadAttachRecord, SplitLinesAndGarbageBetweenGoodLines) {
  const std::string first = record_line(output(0, "hi"));
  const std::string second = record_line(proto::AttachExit{137});
  // Five lines, of which the malformed one and the empty one yield no record, so three records are
  // expected.
  const std::string stream = first + "{not json}\n" + "\n" + record_line(proto::AttachSize{40, 120}) + second;
  const std::vector<proto::AttachRecord> want = {output(0, "hi"), proto::AttachSize{40, 120},
                                                 proto::AttachExit{137}};
  // Cuts at each position, both ends included. Both halves must go through the same reader, since
  // it holds the line that the first half leaves unfinished.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    proto::AttachLineReader lines;
    auto got = read_attach_record(lines, std::string_view(stream).substr(0, cut));
    const auto rest = read_attach_record(lines, std::string_view(stream).substr(cut));
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
  proto::AttachLineReader lines;
  EXPECT_TRUE(read_attach_record(lines, first.substr(0, first.size() - 1)).empty()) << "no line feed, no record";
}

struct Console {
  std::string written;
  bool fail = false;
  ConsoleWrite writer() {
    // The writer keeps a pointer to this Console, so the Console must outlive it. In return,
    // setting `fail` later also affects a writer already handed out.
    return [this](std::string_view text) -> std::expected<void, std::string> {
      if (fail) return std::unexpected(std::string("Broken pipe (os error 32)"));
      written.append(text);
      return {};
    };
  }
};

TEST(OutputRecord, WritesInSequenceAndDropsRepeats) {
  Console console;
  ConnectionOutput state;
  MouseModes mouse;
  TerminalModes modes;
  const ConsoleWrite write = console.writer();
  // A first record with number 3 is accepted although the state expects 0: gaps are allowed, and
  // the next number becomes 3 + 1 = 4.
  ASSERT_TRUE(write_output_record(output(3, "abc"), state, mouse, modes, write));
  EXPECT_EQ(state.next_seq, 4u);
  EXPECT_TRUE(state.output_seen);
  // 2 and 3 are both below 4, so these are repeats. Dropping them counts as success and writes
  // nothing.
  ASSERT_TRUE(write_output_record(output(2, "old"), state, mouse, modes, write));
  ASSERT_TRUE(write_output_record(output(3, "again"), state, mouse, modes, write));
  ASSERT_TRUE(write_output_record(output(9, "\x1b[?25ldef"), state, mouse, modes, write));
  EXPECT_EQ(console.written, "abc\x1b[?25ldef") << "output goes out unchanged";

  // After a reconnect the state is new: the replay from 0 is written again.
  ConnectionOutput fresh;
  ASSERT_TRUE(write_output_record(output(0, "abc"), fresh, mouse, modes, write));
  EXPECT_EQ(console.written, "abc\x1b[?25ldefabc");

  // Numbers 20 and 21 lie above the expected 10, so neither record is dropped as a repeat before
  // its decoding or its write can fail.
  auto bad = write_output_record(proto::AttachOutput{20, "!!!"}, state, mouse, modes, write);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("decode output: ")) << bad.error();
  console.fail = true;
  auto failed = write_output_record(output(21, "x"), state, mouse, modes, write);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write: Broken pipe (os error 32)");
  EXPECT_EQ(state.next_seq, 10u) << "a failed record does not move the sequence";
}

TEST(OutputRecord, WatchesMouseModesAcrossRecords) {
  Console console;
  ConnectionOutput state;
  MouseModes mouse;
  TerminalModes modes;
  const ConsoleWrite write = console.writer();
  std::uint64_t seq = 0;
  // Numbers the records upwards, so none is dropped as a repeat.
  const auto feed = [&](std::string_view data) {
    ASSERT_TRUE(write_output_record(output(seq++, data), state, mouse, modes, write));
  };
  feed("\x1b[?25l plain text");
  EXPECT_FALSE(mouse.mouse_tracking);
  EXPECT_FALSE(mouse.sgr_mouse);
  feed("x\x1b[?1000;1006h");
  EXPECT_TRUE(mouse.mouse_tracking);
  EXPECT_TRUE(mouse.sgr_mouse);
  feed("\x1b[?1006l");
  EXPECT_TRUE(mouse.mouse_tracking);
  EXPECT_FALSE(mouse.sgr_mouse);
  // Cut after its first four bytes, completed by the next record.
  feed("text\x1b[?1");
  EXPECT_FALSE(mouse.sgr_mouse);
  feed("006h more");
  EXPECT_TRUE(mouse.sgr_mouse);
  feed("\x1b[?1003l");
  EXPECT_FALSE(mouse.mouse_tracking) << "the last of 1000/1002/1003 wins";
  // A cut sequence longer than the tail holds is not recognised.
  feed("\x1b[?1000;" + std::string(40, '1'));
  // The cut part was 8 + 40 = 48 bytes, over the 32 the tail may hold, so this ending completes
  // nothing and tracking stays off.
  feed(";1h");
  EXPECT_FALSE(mouse.mouse_tracking);
  EXPECT_EQ(console.written.find("006h more") != std::string::npos, true) << "the tail is never written twice";
  EXPECT_EQ(console.written.find("\x1b[?1\x1b[?1"), std::string::npos);
}

TEST(TerminalModes, LeaveBytesSwitchOffWhatWasLeftOn) {
  TerminalModes modes;
  EXPECT_EQ(modes.leave_bytes(), "\x1b[0m");
  // The cursor works the other way round: its reset is what has to be undone, with a set.
  modes.note(25, false);    // cursor hidden
  modes.note(1049, true);   // alternate screen
  modes.note(2004, true);   // bracketed paste
  modes.note(1, true);      // application cursor keys
  modes.note(1000, true);
  modes.note(1000, false);  // switched off again by the program
  modes.note(1006, true);
  modes.note(7, true);      // not tracked
  // The order is fixed and does not follow the order of the notes. Mode 1000 is absent because its
  // reset cleared it.
  EXPECT_EQ(modes.leave_bytes(), "\x1b[?1049l\x1b[?1l\x1b[?1006l\x1b[?2004l\x1b[?25h\x1b[0m");
  modes.note(25, true);
  modes.note(1049, false);
  EXPECT_EQ(modes.leave_bytes(), "\x1b[?1l\x1b[?1006l\x1b[?2004l\x1b[0m");
}

TEST(SizeRecord, NoticeOncePerDistinctSessionSize) {
  Console console;
  ConnectionOutput state;
  const ConsoleWrite write = console.writer();
  const platform::ConsoleSize small{80, 25};
  // The session size is given as rows, then columns, but the console size as columns, then rows.
  // The notice prints columns first for both.
  on_size_record({40, 120}, state, small, write);
  EXPECT_EQ(console.written, "\r\n[viewing 120x40 — your terminal is 80x25]\r\n");
  on_size_record({40, 120}, state, small, write);
  EXPECT_EQ(console.written, "\r\n[viewing 120x40 — your terminal is 80x25]\r\n") << "the same size again: nothing";
  console.written.clear();
  // 25 rows by 80 columns is the terminal's own size.
  on_size_record({25, 80}, state, small, write);
  on_size_record({30, 100}, state, std::nullopt, write);
  EXPECT_EQ(console.written, "") << "equal sizes, or an unknown terminal size, print nothing";
}

}  // namespace
}  // namespace kyt::cli
