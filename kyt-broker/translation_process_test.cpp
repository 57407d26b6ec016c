/*
 * Tests the translation child against real shell scripts, from the JSON text of each record to
 * start failures. Most tests start a script, write records or let it print, then drain the command
 * channel, which returns only once the reader thread has let go of its sender. Draining therefore
 * also orders the checks: reports and files are looked at after the output has ended.
 */
#include "kyt-broker/translation_process.h"

#include <gtest/gtest.h>

#include <thread>

#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

using namespace std::chrono_literals;

// The process is null when the start failed. The reports are shared with the callback, which the
// detached reader may hold longer than the test lasts.
struct Binary {
  std::shared_ptr<TranslationProcess> process;
  ChannelReceiver<proto::KeyCmd> commands;
  std::shared_ptr<std::vector<std::string>> reports;
};

// Starts `sh -c script`; bad-line reports are collected.
Binary start(const std::string& script) {
  auto [tx, rx] = make_key_cmd_channel();
  auto reports = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto p = spawn_translation({"sh", "-c", script}, std::move(tx), [reports, mu](std::string_view line) {
    // The callback runs on the reader thread. Tests read the list without this lock, after drain
    // has shown that the reader is finished.
    std::lock_guard lock(*mu);
    reports->emplace_back(line);
  });
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return Binary{p ? *p : nullptr, std::move(rx), reports};
}

// Every command until the binary's output ends.
std::vector<proto::KeyCmd> drain(ChannelReceiver<proto::KeyCmd>& rx) {
  std::vector<proto::KeyCmd> out;
  while (auto c = rx.recv()) out.push_back(*c);
  return out;
}

TEST(TranslationRecord, LinesAreCompactJsonWithTheTypeFirst) {
  EXPECT_EQ(translation_record_line(TranslationInit{"ep-1", "box"}),
            "{\"type\":\"init\",\"endpoint_id\":\"ep-1\",\"node\":\"box\"}\n");
  EXPECT_EQ(translation_record_line(TranslationInit{"ep-1", ""}),
            "{\"type\":\"init\",\"endpoint_id\":\"ep-1\",\"node\":\"\"}\n");
  // The line feeds and quotes inside the envelope must come out escaped, or the record would break
  // into several lines.
  EXPECT_EQ(translation_record_line(TranslationEvent{"<EVENT type=\"msg\">a\nb</EVENT>\n"}),
            "{\"type\":\"event\",\"envelope\":\"<EVENT type=\\\"msg\\\">a\\nb</EVENT>\\n\"}\n");
  EXPECT_EQ(translation_record_line(TranslationInput{}), "{\"type\":\"input\"}\n");
}

TEST(TranslationProcess, OutputLinesBecomeCommandsAndBadLinesAreReportedAndSkipped) {
  // Eight full lines and one without a line feed: two blank ones are skipped silently, two are
  // bad, and the other five give commands. The first has both "key" and "text", and the key is
  // what counts.
  Binary r = start(
      "printf '%s\\n' '{\"key\":\"enter\",\"text\":\"x\"}' '' '   ' '{\"x\":1}' '  {\"text\":\"hi\"}  ' "
      "'not json' '{\"delay_ms\":5}' '{\"commit\":false}'; printf '{\"commit\":true}'");
  const std::vector<proto::KeyCmd> want{proto::KeyPress{"enter"}, proto::KeyText{"hi"}, proto::KeyDelay{5},
                                        proto::KeyCommit{false}, proto::KeyCommit{true}};
  EXPECT_EQ(drain(r.commands), want);
  ASSERT_EQ(r.reports->size(), 2u);
  EXPECT_EQ((*r.reports)[0],
            "TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: {\"x\":1}");
  EXPECT_TRUE((*r.reports)[1].starts_with("TRANSLATION_BIN_BAD_LINE: ")) << (*r.reports)[1];
  EXPECT_TRUE((*r.reports)[1].ends_with(": not json")) << (*r.reports)[1];
  r.process->shutdown();
}

TEST(TranslationProcess, AnOverlongLineIsABadLineAndReadingGoesOn) {
  // One byte over the cap of 1048576, so the line is dropped, while the good line after it must
  // still arrive.
  Binary r = start("head -c 1048577 /dev/zero | tr '\\0' a; echo; echo '{\"commit\":true}'");
  EXPECT_EQ(drain(r.commands), std::vector<proto::KeyCmd>{proto::KeyCommit{true}});
  ASSERT_EQ(r.reports->size(), 1u);
  EXPECT_NE((*r.reports)[0].find("line longer than 1048576 bytes"), std::string::npos);
  r.process->shutdown();
}

TEST(TranslationProcess, RecordsReachTheBinaryWholeAndInOrder) {
  kyt::testing::TempDir dir;
  const auto seen = dir.path() / "seen";
  // Leaves by itself after three lines, so the test also ends if the records arrive as more or
  // fewer bytes than expected but still as three lines.
  Binary r = start("head -n 3 > '" + seen.string() + "'");
  ASSERT_TRUE(r.process->write_record(TranslationInit{"ep", "box"}).has_value());
  ASSERT_TRUE(r.process->write_record(TranslationEvent{"hello"}).has_value());
  ASSERT_TRUE(r.process->write_record(TranslationInput{}).has_value());
  EXPECT_TRUE(drain(r.commands).empty());  // output ends when head has read its lines
  r.process->shutdown();
  EXPECT_EQ(kyt::testing::read_file(seen),
            "{\"type\":\"init\",\"endpoint_id\":\"ep\",\"node\":\"box\"}\n"
            "{\"type\":\"event\",\"envelope\":\"hello\"}\n{\"type\":\"input\"}\n");
}

TEST(TranslationProcess, ABinaryThatStopsReadingDoesNotBlockTheWriter) {
  Binary r = start("sleep 60");
  // Larger than a pipe's usual 64 KiB, so part of the record is written before the pipe fills up
  // and the bound runs out.
  const std::string big(256 * 1024, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  auto wrote = r.process->write_record(TranslationEvent{big}, 200ms);
  EXPECT_FALSE(wrote.has_value());
  // Generous for a slow machine, yet well below the 60 seconds that a writer blocked until the
  // child's exit would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // The cut-off record closed the input: later records are silent successes.
  EXPECT_TRUE(r.process->write_record(TranslationInput{}).has_value());
  r.process->shutdown();
}

TEST(TranslationProcess, ShutdownKillsABinaryThatIgnoresItsInputClosingAndLaterWritesDoNothing) {
  // The background sleep stays in the shell's process group and holds the output pipe open.
  // Killing the shell alone would leave the drain below waiting for the sleep to end.
  Binary r = start("trap '' TERM HUP; sleep 60 & wait");
  const pid_t pid = static_cast<pid_t>(r.process->pid());
  r.process->shutdown();
  EXPECT_TRUE(r.process->reaped());
  // Signal 0 only asks whether the process exists. A child that was killed but not reaped would
  // still be found, so failure here shows the reaping too.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(drain(r.commands).empty());  // the whole group died, so the output ended
  EXPECT_TRUE(r.process->write_record(TranslationEvent{"late"}).has_value());
  r.process->shutdown();  // a second call does nothing
}

TEST(TranslationProcess, StartFailures) {
  auto [tx, rx] = make_key_cmd_channel();
  auto empty = spawn_translation({}, std::move(tx));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "empty translation argv");
  // The first sender was moved into the failed call, so the second start needs a channel of its
  // own.
  auto [tx2, rx2] = make_key_cmd_channel();
  // The slash makes the path be used as written, with no search of PATH, so the failure comes from
  // the start itself.
  auto missing = spawn_translation({"/nonexistent/translator"}, std::move(tx2));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().message().empty());
}

}  // namespace
}  // namespace kyt::daemon
