#include "kyt-term/reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace kyt::term {
namespace {

using namespace std::chrono_literals;

std::uint64_t count(CursorQueryMatcher& m, std::string_view piece) {
  return count_cursor_queries(m, std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
}

TEST(CursorQueries, Counting) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::uint64_t> counts;
  };
  const Case cases[] = {
      {{"\x1b[6n"}, {1}},
      {{"a\x1b[6nb\x1b[6n"}, {2}},
      {{"ab\x1b[6", "n"}, {0, 1}},
      {{"\x1b", "[", "6", "n"}, {0, 0, 0, 1}},
      {{"\x1b\x1b[6n"}, {1}},
      {{"\x1b[\x1b[6n"}, {1}},
      {{"\x1b[5n\x1b[66n\x1b[6N"}, {0}},
      {{"\x1b[6", "x", "n"}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    CursorQueryMatcher m;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(count(m, c.pieces[i]), c.counts[i]) << "piece " << i << " of case " << c.pieces[0];
    }
  }
}

// Collects the pieces handed to the session.
class Sink : public OutputSink {
 public:
  void on_output(std::span<const std::uint8_t> piece) override {
    std::lock_guard lock(mu_);
    data_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    ++pieces_;
    cv_.notify_all();
  }
  // Waits until `n` bytes in all have arrived; gives everything so far.
  std::string wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return data_.size() >= n; });
    return data_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  int pieces_ = 0;
};

std::string drain(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The loop over plain pipes: output in, answers out, fully deterministic.
TEST(ReaderLoop, AnswersSplitQueriesOnceAndPassesEveryByte) {
  int out_pipe[2];
  int answer_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe2(answer_pipe, O_NONBLOCK), 0);

  ReaderThreadHandles h;
  auto sink = std::make_shared<Sink>();
  auto writer = std::make_shared<PtyWriter>(answer_pipe[1]);
  h.thread = std::thread(pty_reader_loop, std::make_unique<PtyReader>(out_pipe[0]), h.stop,
                         writer, h.cursor_answers, sink, h.bytes);

  auto put = [&](std::string_view s) { ASSERT_EQ(::write(out_pipe[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); };
  put("ab\x1b[6");
  EXPECT_EQ(sink->wait_for(5), "ab\x1b[6");
  EXPECT_EQ(drain(answer_pipe[0]), "");
  EXPECT_EQ(h.cursor_answers->load(), 0u);

  put("n");
  EXPECT_EQ(sink->wait_for(6), "ab\x1b[6n");
  EXPECT_EQ(drain(answer_pipe[0]), "\x1b[1;1R");
  EXPECT_EQ(h.cursor_answers->load(), 1u);

  put("\x1b[6n\x1b[6nz");
  EXPECT_EQ(sink->wait_for(15), "ab\x1b[6n\x1b[6n\x1b[6nz");
  EXPECT_EQ(drain(answer_pipe[0]), "\x1b[1;1R\x1b[1;1R");
  EXPECT_EQ(h.cursor_answers->load(), 3u);

  ::close(out_pipe[1]);  // end of output ends the loop
  h.thread.join();
  EXPECT_EQ(h.bytes->load(), 15u);

  // The loop released its share of the writer; ours is the last.
  EXPECT_EQ(writer.use_count(), 1);
  writer.reset();
  ::close(answer_pipe[0]);
}

TEST(ReaderLoop, StopFlagEndsTheLoopAfterTheNextRead) {
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ReaderThreadHandles h;
  auto sink = std::make_shared<Sink>();
  h.thread = std::thread(pty_reader_loop, std::make_unique<PtyReader>(out_pipe[0]), h.stop,
                         std::make_shared<PtyWriter>(null_fd), h.cursor_answers, sink, h.bytes);
  ASSERT_EQ(::write(out_pipe[1], "x", 1), 1);
  sink->wait_for(1);
  h.stop->store(true);
  ASSERT_EQ(::write(out_pipe[1], "y", 1), 1);  // wakes a read that was already waiting
  h.thread.join();
  // The flag is looked at between reads: "y" was passed on only when the read
  // had begun before the flag was set.
  std::string got = sink->wait_for(1);
  EXPECT_TRUE(got == "x" || got == "xy") << got;
  ::close(out_pipe[1]);
}

// A real program asks where the cursor is, with the query split in two
// writes, and reads the answer back from its terminal.
TEST(ReaderLoop, RealProgramGetsItsCursorAnswer) {
  auto s = spawn_under_pty(PtyCommand("/bin/sh").arg("-c").arg(
                               "stty raw -echo; printf '\\033[6'; sleep 0.2; printf 'n'; "
                               "answer=$(dd bs=6 count=1 2>/dev/null | od -An -c | tr -d ' '); "
                               "printf 'answer:%s:' \"$answer\""),
                           {24, 80});
  ASSERT_TRUE(s) << s.error().text();
  auto surface = *s;
  ReaderThreadHandles h;
  auto sink = std::make_shared<Sink>();
  h.thread = std::thread(pty_reader_loop, std::move(*surface->take_reader()), h.stop,
                         surface->writer_handle(), h.cursor_answers, sink, h.bytes);
  EXPECT_EQ(surface->wait()->code, 0u);
  h.thread.join();
  std::string out = sink->wait_for(0);
  EXPECT_NE(out.find("\x1b[6n"), std::string::npos);  // the query stays in the output
  EXPECT_NE(out.find("answer:033[1;1R:"), std::string::npos) << out;
  EXPECT_EQ(h.cursor_answers->load(), 1u);
  EXPECT_EQ(h.bytes->load(), out.size());
}

// A program in raw mode that asks for the cursor over and over and never
// reads its input fills the input; answers must then be dropped, not wait,
// so that the output is still read and the program can finish.
TEST(ReaderLoop, AnswersNeverStopTheOutput) {
  auto s = spawn_under_pty(PtyCommand("/bin/sh").arg("-c").arg(
                               "stty raw -echo; i=0; while [ $i -lt 5000 ]; do printf '\\033[6n'; "
                               "i=$((i+1)); done; printf end"),
                           {24, 80});
  ASSERT_TRUE(s) << s.error().text();
  auto surface = *s;
  ReaderThreadHandles h;
  auto sink = std::make_shared<Sink>();
  h.thread = std::thread(pty_reader_loop, std::move(*surface->take_reader()), h.stop,
                         surface->writer_handle(), h.cursor_answers, sink, h.bytes);
  auto exit = std::async(std::launch::async, [&] { return surface->wait(); });
  if (exit.wait_for(60s) != std::future_status::ready) {
    surface->kill();
    ADD_FAILURE() << "the program never finished";
  }
  EXPECT_EQ(exit.get()->code, 0u);
  h.thread.join();
  EXPECT_EQ(h.cursor_answers->load(), 5000u);
  EXPECT_TRUE(sink->wait_for(0).ends_with("end"));
}

}  // namespace
}  // namespace kyt::term
