#include "kyt-term/reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

namespace kyt::term {
namespace {

constexpr std::array<std::uint8_t, 4> kQuery = {0x1B, '[', '6', 'n'};
constexpr std::string_view kAnswer = "\x1b[1;1R";
// How often answers that could not go out yet are tried again, and how many
// are kept meanwhile.
constexpr std::chrono::milliseconds kAnswerRetry{50};
constexpr std::uint64_t kMaxUnsentAnswers = 64;

}  // namespace

std::uint64_t count_cursor_queries(CursorQueryMatcher& matcher, std::span<const std::uint8_t> piece) {
  std::uint64_t count = 0;
  std::uint8_t s = matcher.state;
  for (std::uint8_t b : piece) {
    if (b == kQuery[s]) {
      if (++s == kQuery.size()) {
        ++count;
        s = 0;
      }
    } else {
      s = b == 0x1B ? 1 : 0;
    }
  }
  matcher.state = s;
  return count;
}

void pty_reader_loop(std::unique_ptr<PtyReader> reader, std::shared_ptr<std::atomic<bool>> stop,
                     std::shared_ptr<PtyWriter> writer,
                     std::shared_ptr<std::atomic<std::uint64_t>> cursor_answers,
                     std::shared_ptr<OutputSink> session,
                     std::shared_ptr<std::atomic<std::uint64_t>> bytes) {
  std::array<std::uint8_t, kReaderBufferSize> buf{};
  CursorQueryMatcher matcher;
  // Answers not yet handed to the writer because an input write held its
  // lock. Answers never wait for the lock or for room in the program's input:
  // a program that stops reading its input must not stop this thread from
  // reading its output.
  std::uint64_t unsent = 0;
  std::string answers;
  auto send_answers = [&] {
    if (unsent > 0) {
      answers.clear();
      for (std::uint64_t i = 0; i < unsent; ++i) answers += kAnswer;
      if (writer->write_soon(answers)) unsent = 0;
    } else if (writer->has_queued()) {
      writer->flush_soon();
    }
  };

  while (!stop->load()) {
    const bool pending = unsent > 0 || writer->has_queued();
    auto got = reader->read(buf, pending ? std::optional(kAnswerRetry) : std::nullopt);
    if (!got) {
      if (got.error() == std::errc::interrupted) continue;
      if (got.error() == std::errc::timed_out) {
        send_answers();
        continue;
      }
      break;
    }
    if (*got == 0) break;
    std::span<const std::uint8_t> piece(buf.data(), *got);

    // Answer first, so a program waiting for its answer is unblocked before
    // any subscriber sees the query.
    std::uint64_t n = count_cursor_queries(matcher, piece);
    if (n > 0) {
      cursor_answers->fetch_add(n);
      unsent = std::min(unsent + n, kMaxUnsentAnswers);
    }
    send_answers();
    session->on_output(piece);
    bytes->fetch_add(*got);
  }
  // Release the stream and this thread's share of the writer.
  reader.reset();
  writer.reset();
}

}  // namespace kyt::term
