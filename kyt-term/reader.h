#pragma once
// The output reader of a hosted session: reads the program's output in pieces
// of at most 8192 bytes, answers cursor-position queries (ESC[6n) itself with
// ESC[1;1R, and hands every piece to the session.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "kyt-term/pty.h"

namespace kyt::term {

inline constexpr std::size_t kReaderBufferSize = 8192;

// How many leading bytes of ESC [ 6 n ended the previous piece (0 to 3).
struct CursorQueryMatcher {
  std::uint8_t state = 0;
};

// Returns how many cursor-position queries end in this piece; a query split
// between pieces counts once, in the piece holding its last byte.
std::uint64_t count_cursor_queries(CursorQueryMatcher& matcher, std::span<const std::uint8_t> piece);

// What the reader hands each piece to. The broker's session implements it:
// under its own lock it stores the piece in the output ring, fans it out,
// feeds the screen, and evicts a stalled controller. The reader never holds
// the writer's lock while calling it.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void on_output(std::span<const std::uint8_t> piece) = 0;
};

// The shared state of one reader thread; the broker keeps it per session.
struct ReaderThreadHandles {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> cursor_answers =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread thread;
};

// The reader thread's body. Until the stop flag is set (looked at between
// reads), the output ends or a read fails: reads a piece, adds its cursor
// queries to cursor_answers and hands one answer per query to the writer,
// then passes the piece, query bytes included, to the sink and adds its
// length to bytes. An interrupted read is retried. Answers never wait: while
// the writer is busy or the program's input is full they are kept (up to 64)
// and tried again after each read and every 50 ms.
void pty_reader_loop(std::unique_ptr<PtyReader> reader, std::shared_ptr<std::atomic<bool>> stop,
                     std::shared_ptr<PtyWriter> writer,
                     std::shared_ptr<std::atomic<std::uint64_t>> cursor_answers,
                     std::shared_ptr<OutputSink> session,
                     std::shared_ptr<std::atomic<std::uint64_t>> bytes);

}  // namespace kyt::term
