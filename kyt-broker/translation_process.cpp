/*
 * Runs a child program over two pipes, writing JSON lines to its input and turning the lines it
 * prints into key commands on a channel. spawn_translation builds the pipes, starts the child and
 * gives the output end to a detached reader thread, which shares no state with the
 * TranslationProcess handed back to the caller. Writers take stdin_mutex_, while child_mutex_
 * covers waiting for the child and killing it. Shutdown closes the input first, so that a child
 * reading to end of file can leave by itself.
 */
#include "kyt-broker/translation_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "kyt-codec/utf8.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-json/json_writer.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/platform_error.h"
#include "kyt-platform/process_spawn.h"
#include "kyt-platform/spawner_thread.h"

namespace kyt::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// The program's path: as written when it names a folder, else the first
// executable file of that name on PATH (the name itself when none is).
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  // An empty entry stands for the current folder: with PATH "/a::/b", the name "tr" is tried as
  // "/a/tr", "./tr" and "/b/tr".
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
    struct stat st {};
    // A folder can pass the X_OK test as well, so the file type is checked too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return program;
    dirs.remove_prefix(colon + 1);
  }
}

// Runs on the reader thread, so a report callback must be fit to be called there and must keep
// alive whatever it uses.
void report_bad_line(const TranslationReport& report, std::string_view error, std::string_view line) {
  const std::string text = fmt::format("TRANSLATION_BIN_BAD_LINE: {}: {}", error, line);
  if (report) {
    report(text);
  } else {
    write_stderr_line(text);
  }
}

// Handles one complete output line; false when the receiver has gone.
bool take_line(std::string_view raw, ChannelSender<proto::KeyCmd>& commands, const TranslationReport& report) {
  const std::string_view line = proto::trim_ascii_white_space(raw);
  if (line.empty()) return true;
  auto cmd = proto::decode_key_cmd(line);
  if (!cmd) {
    report_bad_line(report, cmd.error(), line);
    // A bad line costs only itself: true keeps the reader going.
    return true;
  }
  return commands.try_send(*std::move(cmd)) != Offer::Closed;
}

void read_translation_output(platform::UniqueFd out, ChannelSender<proto::KeyCmd> commands,
                             TranslationReport report) {
  // Holds the unfinished line between reads, since one read may end in the middle of a line or
  // bring several.
  std::string line;
  bool overlong = false;  // dropping the rest of a line past the cap
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!overlong) {
        // The cap counts the bytes before the line feed: 1048576 of them still pass, one more
        // drops the line. The check comes before the append, so the buffer does not grow past the
        // cap.
        if (line.size() + piece.size() > kTranslationLineCap) {
          overlong = true;
          line.clear();
          // Reported when the cap is crossed, not at the line's end; the overlong flag keeps later
          // pieces of the same line from being reported again.
          report_bad_line(report, fmt::format("line longer than {} bytes", kTranslationLineCap), "(dropped)");
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      // Returning drops the output descriptor and the sender, which closes the channel.
      if (!overlong && !take_line(line, commands, report)) return;
      line.clear();
      overlong = false;
    }
  }
  // Output may end without a line feed, so what is left counts as a line; an empty rest is ignored
  // by take_line.
  if (!overlong) take_line(line, commands, report);
}

}  // namespace

std::string translation_record_line(const TranslationRecord& record) {
  json::Value v = json::Value::object();
  std::visit(
      [&v](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TranslationInit>) {
          v.set("type", "init");
          v.set("endpoint_id", r.endpoint_id);
          v.set("node", r.node);
        } else if constexpr (std::is_same_v<R, TranslationEvent>) {
          v.set("type", "event");
          v.set("envelope", r.envelope);
        } else {
          v.set("type", "input");
        }
      },
      record);
  // Line feeds inside a value come out escaped, so the one added here is the only one and marks
  // the record's end.
  std::string line = json::to_string(v);
  line.push_back('\n');
  return line;
}

TranslationProcess::TranslationProcess(pid_t pid, platform::UniqueFd stdin_fd) : pid_(pid), stdin_(std::move(stdin_fd)) {}

TranslationProcess::~TranslationProcess() { shutdown(); }

std::expected<void, BrokerServerError> TranslationProcess::write_record(const TranslationRecord& record,
                                                                  std::chrono::milliseconds bound) {
  const std::string line = translation_record_line(record);
  // Held for the whole record, so lines from two threads cannot mix. The bound starts once the
  // lock is held.
  std::lock_guard lock(stdin_mutex_);
  if (!stdin_) return {};
  const auto deadline = Clock::now() + bound;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(stdin_.get(), line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      // Saved first, because closing the descriptor may change errno.
      const int err = errno;
      // With nothing written the stream still stands at the start of a line, so the input stays
      // open for later records.
      if (done > 0) stdin_.reset();
      return std::unexpected(platform::os_error_text(err));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (done > 0) stdin_.reset();
      return std::unexpected(std::string("the translation binary is not reading its input"));
    }
    // The cast above rounds down, so one millisecond is added to keep poll from waking just before
    // the deadline: 5.6 ms left becomes a wait of 6. Its result isn't needed, as the loop tries
    // the write again and checks the time itself.
    pollfd p{stdin_.get(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
  return {};
}

void TranslationProcess::shutdown() {
  {
    // Waits for a write in progress to finish. The lock is released before the child is waited
    // for, so later writers find the input closed and return at once.
    std::lock_guard lock(stdin_mutex_);
    stdin_.reset();
  }
  std::lock_guard lock(child_mutex_);
  if (reaped_) return;
  // Set before the child is really gone, but child_mutex_ is held until the end, so reaped()
  // cannot see it early.
  reaped_ = true;
  int status = 0;
  // Checks at 0, 20, up to 500, which makes 26 checks with a pause after each.
  for (int waited = 0; waited <= 500; waited += 20) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) return;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait may block; it is repeated only when a signal
  // interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool TranslationProcess::reaped() {
  std::lock_guard lock(child_mutex_);
  return reaped_;
}

std::expected<std::shared_ptr<TranslationProcess>, BrokerServerError> spawn_translation(
    const std::vector<std::string>& words, ChannelSender<proto::KeyCmd> commands, TranslationReport report) {
  if (words.empty()) return std::unexpected(std::string("empty translation argv"));
  // Without this, writing to a child that has exited would kill the daemon with SIGPIPE; now the
  // write fails with EPIPE and write_record returns an error.
  platform::ignore_sigpipe();
  int in[2];
  int out[2];
  // Close-on-exec keeps other programs the daemon starts from inheriting these ends and holding
  // the pipes open.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(platform::os_error_text(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(platform::os_error_text(err));
  }
  // From here on every return closes whichever ends are still owned.
  platform::UniqueFd child_in(in[0]), our_in(in[1]), our_out(out[0]), child_out(out[1]);

  // Records in, key commands out, standard error shared with the daemon;
  // started on the spawner thread so the parent-death signal is tied to a
  // thread that lives as long as the daemon.
  platform::SpawnPlan plan;
  plan.candidates = {resolve_program(words[0])};
  plan.argv = words;
  plan.in = platform::ChildStream::from(child_in.get());
  plan.out = platform::ChildStream::from(child_out.get());
  plan.err = platform::ChildStream::inherit();
  plan.die_with_parent = true;
  const auto started = platform::run_on_spawner([&plan] { return platform::spawn_program(plan); });
  // The daemon's copies of the child's ends must go: a kept output end would stop the reader from
  // ever seeing end of file, and a kept input end would hide the child's exit from writers.
  child_in.reset();
  child_out.reset();
  if (!started) return std::unexpected(platform::os_error_text(started.error().err));

  ::fcntl(our_in.get(), F_SETFL, ::fcntl(our_in.get(), F_GETFL) | O_NONBLOCK);
  auto process = std::make_shared<TranslationProcess>(*started, std::move(our_in));
  try {
    std::thread(read_translation_output, std::move(our_out), std::move(commands), std::move(report)).detach();
  } catch (const std::system_error& e) {
    // The child already runs, but nobody would read its output, so it is ended before the error is
    // returned.
    process->shutdown();
    return std::unexpected(std::string(e.what()));
  }
  return process;
}

}  // namespace kyt::daemon
