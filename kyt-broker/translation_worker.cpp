/*
 * Types queued messages into a hosted session by way of an outside program that turns each into
 * key commands. start_translation_session starts the program and a detached thread, and returns a
 * handle that shares the hold, the process and the fault flag with that thread. For each message
 * the thread waits for quiet output, holds back the user's typing, writes the message to the
 * program, and carries out the commands that come back until a commit. A missed commit or a lost
 * echo sends the message back to the spool; repeated misses or a broken pipe end the program.
 */
#include "kyt-broker/translation_worker.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "kyt-delivery/endpoint_perch.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-json/json_writer.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/decimal_text.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/spool.h"

namespace kyt::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kStep{40};
constexpr std::size_t kEchoHead = 24;
constexpr std::string_view kFaultTail = " \u2014 terminating binary; idle messages spool until a respawn or a working binary";

void say(const WorkerEmit& emit, std::string_view line) {
  if (emit) {
    emit(line);
  } else {
    write_stderr_line(line);
  }
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// A setting in the environment; the default when unset, not a number or
// above `max`, and when 0 unless `zero_ok`.
std::uint64_t env_setting(const char* name, std::uint64_t fallback, bool zero_ok,
                          std::uint64_t max = UINT64_MAX) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  auto v = store::parse_u64_decimal(raw);
  if (!v || (*v == 0 && !zero_ok) || *v > max) return fallback;
  return *v;
}

std::uint64_t next_seq(HostedSession& session) { return lock_output_ring(session)->next_seq; }

struct Worker {
  ChannelReceiver<std::string> jobs;
  ChannelReceiver<proto::KeyCmd> commands;
  std::string endpoint;
  std::shared_ptr<InputHandle> input;
  std::shared_ptr<TranslationProcess> process;
  std::shared_ptr<InputHold> hold;
  std::shared_ptr<std::atomic<bool>> faulted;
  std::shared_ptr<std::atomic<std::uint32_t>> respawn_count;
  std::shared_ptr<HostedSession> session;
  WorkerEmit emit;

  // Texts put back once after a missed commit. A second miss of the same text is not put back, so
  // a message the binary cannot handle does not go round forever; a completed typing removes the
  // text.
  std::set<std::string> respooled;
  // Missed commits since the last completed message, counted across different messages.
  std::uint32_t strikes = 0;
  // Set by the first settle that times out and not cleared again, so a session that prints without
  // pause costs one full wait, not one per message.
  bool skip_settle = false;

  // Ends the binary's service. The flag goes up and the job channel shuts
  // first, so no caller hands this worker a message it would never type;
  // messages already queued go back into the spool with the current one.
  void fault(std::string_view text, std::string_view reason, bool respool) {
    faulted->store(true);
    std::deque<std::string> queued = jobs.close_and_take();
    if (respool) respool_envelope(endpoint, text, emit);
    for (const std::string& job : queued) respool_envelope(endpoint, job, emit);
    mark_translation_fault(endpoint, reason);
    // The line goes out after the respools and the mark, so whoever sees it finds the spool and
    // the perch up to date; the shutdown still follows.
    say(emit, fmt::format("TRANSLATION_FAULT: {}{}", reason, kFaultTail));
    process->shutdown();
  }

  // True when the session's output stood still over one step before the
  // deadline. Nothing is written into the session: a probe would be typed
  // into the program itself.
  bool settle() {
    const std::uint64_t settle_ms = env_setting("KYT_INJECT_SETTLE_MS", 400, true);
    const auto deadline = Clock::now() + milliseconds(settle_ms);
    std::uint64_t before = next_seq(*session);
    // Quiet is tested before the deadline, so even a setting of 0 watches one full step. With 100
    // and constant output, the tests at about 40 and 80 ms go on and the one at about 120 ms gives
    // up.
    for (;;) {
      std::this_thread::sleep_for(kStep);
      const std::uint64_t now_seq = next_seq(*session);
      if (now_seq == before) return true;
      before = now_seq;
      if (Clock::now() >= deadline) {
        say(emit, fmt::format("INJECT_SETTLE_TIMEOUT:{}: no PTY readiness echo within {}ms \u2014 proceeding "
                              "(echo-verify guards head loss)",
                              endpoint, settle_ms));
        return false;
      }
    }
  }

  enum class Drive { Committed, TimedOut, OutputGone };

  // Carries out the binary's commands in order and collects their text, not the named keys, in
  // `typed` for the echo check. One deadline covers the whole sequence, so a stream of commands
  // without a commit still times out.
  Drive drive(std::string& typed) {
    const auto deadline = Clock::now() + milliseconds(env_setting("KYT_INJECT_COMMIT_DEADLINE_MS", 5000, true));
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return Drive::TimedOut;
      std::optional<proto::KeyCmd> cmd;
      switch (commands.recv_until(deadline, cmd)) {
        case ChannelReceiver<proto::KeyCmd>::Wait::Timeout: return Drive::TimedOut;
        case ChannelReceiver<proto::KeyCmd>::Wait::Closed: return Drive::OutputGone;
        case ChannelReceiver<proto::KeyCmd>::Wait::Value: break;
      }
      if (auto* key = std::get_if<proto::KeyPress>(&*cmd)) {
        if (auto bytes = proto::key_name_to_escape(key->name)) (void)queue_session_input(*input, std::move(*bytes));
      } else if (auto* text = std::get_if<proto::KeyText>(&*cmd)) {
        typed += text->text;
        // A setting of 0 gives 256, as a step of 0 would keep the loop below from ending. With 2,
        // "abcde" goes out as "ab", "cd" and "e".
        const std::size_t chunk = env_setting("KYT_INJECT_TEXT_CHUNK", 256, false);
        for (std::size_t at = 0; at < text->text.size(); at += chunk) {
          (void)queue_session_input(*input, text->text.substr(at, chunk));
        }
      } else if (auto* delay = std::get_if<proto::KeyDelay>(&*cmd)) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // The pause is cut to the time left: a delay of 600 ms with 400 ms to go sleeps 400 ms,
        // then times out. The count is capped first so that a huge one cannot overflow the
        // duration.
        std::this_thread::sleep_for(std::min(milliseconds(delay->ms > 1'000'000'000 ? 1'000'000'000 : delay->ms), left));
      } else {
        return Drive::Committed;
      }
    }
  }

  // True when the typed text's head showed up in the output since `base`,
  // or no output came at all before the echo deadline.
  bool echoed(std::string_view typed, std::uint64_t base) {
    if (env_present("KYT_INJECT_FORCE_ECHO_MISS")) return false;
    const auto deadline = Clock::now() + milliseconds(env_setting("KYT_INJECT_ECHO_MS", 1200, true));
    const std::string_view head = typed.substr(0, kEchoHead);
    for (;;) {
      // Rebuilt from `base` on each pass, so a head split over two chunks is still found. The ring
      // is unlocked before the search and the sleep, so output can go on arriving.
      std::string seen;
      {
        auto locked = lock_output_ring(*session);
        for (const OutputChunk& c : locked->ring.since(base)) seen += c.bytes;
      }
      if (seen.find(head) != std::string::npos) return true;
      // A session that printed nothing passes; output without the head is a miss.
      if (Clock::now() >= deadline) return seen.empty();
      std::this_thread::sleep_for(kStep);
    }
  }

  void succeeded(const std::string& text) {
    strikes = 0;
    respawn_count->store(0);
    respooled.erase(text);
  }

  // Returns false when the worker has faulted and must end.
  bool inject(const std::string& text, bool verify) {
    // Commands left over from an earlier message that timed out would otherwise be typed, or taken
    // as a commit, for this one.
    commands.discard_queued();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      // The retry settles even when skip_settle is set, and leaves that flag as it is.
      if (attempt == 2) {
        (void)settle();
      } else if (!skip_settle) {
        skip_settle = !settle();
      }
      // Read before the record is written, so that the same text printed earlier is not mistaken
      // for this attempt's echo.
      const std::uint64_t base = next_seq(*session);
      {
        // The hold starts before the binary can answer, so that user keystrokes do not land inside
        // the typed text.
        std::lock_guard lock(hold->mutex);
        hold->holding = true;
        hold->held.clear();
      }
      if (!process->write_record(TranslationEvent{text})) {
        release_held_input(*hold, *input);
        fault(text, "stdin write failed", true);
        return false;
      }
      std::string typed;
      const Drive outcome = drive(typed);
      // Done before the outcome is looked at, so each return below leaves the user's typing
      // flowing.
      release_held_input(*hold, *input);
      if (outcome == Drive::OutputGone) {
        fault(text, "binary stdout disconnected", true);
        return false;
      }
      if (outcome == Drive::TimedOut) {
        ++strikes;
        const std::uint64_t budget = env_setting("KYT_INJECT_MISS_STRIKE_BUDGET", 3, false, UINT32_MAX);
        // With a budget of 3: A misses (1, put back), A misses again (2, not put back), B misses
        // (3, put back, and the binary is ended).
        if (respooled.contains(text)) {
          say(emit, fmt::format("TRANSLATION_COMMIT_MISS_DEADLETTER:{}: envelope missed {{commit}} again after a "
                                "prior respool (strike {}/{}) \u2014 dead-lettered, NOT respooled again (reported "
                                "non-delivery, not a silent drop)",
                                endpoint, strikes, budget));
        } else {
          respooled.insert(text);
          respool_envelope(endpoint, text, emit);
          say(emit, fmt::format("TRANSLATION_COMMIT_MISS:{}: no {{commit}} within deadline (strike {}/{}) \u2014 "
                                "binary preserved, envelope respooled once",
                                endpoint, strikes, budget));
        }
        if (strikes >= budget) {
          // The text was put back or given up just above, so fault must not put it back again.
          fault(text, "no {commit} within INJECT_COMMIT_DEADLINE for the strike budget", false);
          return false;
        }
        return true;
      }
      // A message made up of named keys alone has no text to look for and passes.
      if (!verify || typed.empty() || echoed(typed, base)) {
        succeeded(text);
        return true;
      }
      if (attempt == 1) {
        say(emit, fmt::format("INJECT_ECHO_MISS:{}: typed head did not echo (attempt 1/2) \u2014 re-driving once",
                              endpoint));
        continue;
      }
      respool_envelope(endpoint, text, emit);
      say(emit, fmt::format("INJECT_HEAD_LOSS_SPOOL:{}: typed payload head did not echo after 2 attempts \u2014 "
                            "re-spooled loud (delivered=false, recoverable); frame integrity NOT confirmed",
                            endpoint));
      // The binary did commit, so the strike count starts afresh although the message is back in
      // the spool.
      succeeded(text);
    }
    return true;
  }

  void run() {
    const bool verify = env_present("KYT_INJECT_VERIFY_ECHO") || env_present("KYT_INJECT_FORCE_ECHO_MISS");
    // recv comes back empty once the handle with the sending end is gone, the ordinary end. After
    // a fault the binary is already shut down.
    while (auto job = jobs.recv()) {
      if (!inject(*job, verify)) return;
    }
    process->shutdown();
  }
};

void inject_worker(std::shared_ptr<Worker> w) {
  try {
    w->run();
  } catch (const std::exception&) {
    // An exception leaving a detached thread's function would end the whole daemon, so it becomes
    // a fault; queued messages still go back to the spool.
    w->fault("", "inject worker panicked", false);
  }
}

}  // namespace

void TranslationWorker::note_user_input() {
  if (faulted_->load()) return;
  // Never keeps the user waiting: a binary that is not reading misses it.
  (void)process_->write_record(TranslationInput{}, milliseconds(0));
}

bool TranslationWorker::injecting() {
  std::lock_guard lock(hold_->mutex);
  return hold_->holding;
}

// The test and the append share one lock, so release_held_input cannot end the hold between them
// and strand the bytes. True means that the bytes were kept and will follow the message.
bool TranslationWorker::hold_if_injecting(std::string_view bytes) {
  std::lock_guard lock(hold_->mutex);
  if (!hold_->holding) return false;
  hold_->held.append(bytes);
  return true;
}

std::string words_text(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    json::write_string(out, words[i]);
  }
  out += "]";
  return out;
}

// Bytes are sent outside the lock, and `holding` stays on until a pass finds nothing held.
// Keystrokes typed during a send are kept for the next pass and cannot overtake older ones.
void release_held_input(InputHold& hold, InputHandle& input) {
  for (;;) {
    std::string bytes;
    {
      std::lock_guard lock(hold.mutex);
      if (hold.held.empty()) {
        hold.holding = false;
        return;
      }
      bytes.swap(hold.held);
    }
    (void)queue_session_input(input, std::move(bytes));
  }
}

void respool_envelope(const std::string& endpoint, std::string_view text, const WorkerEmit& emit) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto perch = endpoint_perch(endpoint);
  if (!perch) {
    say(emit, fmt::format("TRANSLATION_FAULT_RESPOOL:{}: failed to re-spool (invalid endpoint id) \u2014 message dropped",
                          endpoint));
    return;
  }
  // An agent's message is put back in its id's turn, into a perch that is
  // still there: a purge is wholly before (it finds none) or after.
  std::optional<store::EndpointTurn> turn;
  // The turn lives until the function returns, so it covers both the info.json test and the write
  // to the spool. An id with a slash skips the turn and the test.
  if (endpoint.find('/') == std::string::npos) {
    if (auto t = store::take_endpoint_turn(endpoint)) turn.emplace(std::move(*t));
    std::error_code ec;
    if (!std::filesystem::exists(*perch / "info.json", ec)) {
      say(emit, fmt::format("TRANSLATION_FAULT_RESPOOL:{}: failed to re-spool (the endpoint was purged) \u2014 "
                            "message dropped",
                            endpoint));
      return;
    }
  }
  auto done = store::Spool::enqueue_default(*perch, "", text);
  if (!done) {
    say(emit, fmt::format("TRANSLATION_FAULT_RESPOOL:{}: failed to re-spool ({}) \u2014 message dropped", endpoint,
                          done.error().message()));
  }
}

void mark_translation_fault(const std::string& endpoint, std::optional<std::string_view> reason) {
  if (auto perch = endpoint_perch(endpoint)) (void)store::set_info_translation_fault(*perch, reason);
}

std::shared_ptr<TranslationWorker> start_translation_session(const std::vector<std::string>& words,
                                                             const std::string& endpoint,
                                                             std::shared_ptr<InputHandle> input,
                                                             std::shared_ptr<std::atomic<std::uint32_t>> respawn_count,
                                                             std::shared_ptr<HostedSession> session, WorkerEmit emit) {
  auto [cmd_tx, cmd_rx] = make_key_cmd_channel();
  auto process = spawn_translation(words, std::move(cmd_tx));
  if (!process) {
    say(emit, fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} \u2014 no idle PTY delivery; inbound spools (declare/repair "
                          "the binary)",
                          words_text(words), process.error().message()));
    return nullptr;
  }
  (void)(*process)->write_record(TranslationInit{endpoint, store::computer_name().value_or("")});
  auto hold = std::make_shared<InputHold>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto [job_tx, job_rx] = make_channel<std::string>(static_cast<std::size_t>(-1));
  auto w = std::make_shared<Worker>(Worker{std::move(job_rx), std::move(cmd_rx), endpoint, std::move(input), *process,
                                           hold, faulted, std::move(respawn_count), std::move(session),
                                           std::move(emit)});
  try {
    // The thread shares ownership of its Worker and can outlive the returned handle; dropping the
    // handle closes the job channel, which lets run finish.
    std::thread(inject_worker, w).detach();
  } catch (const std::system_error&) {
    (*process)->shutdown();
    return nullptr;
  }
  return std::make_shared<TranslationWorker>(std::move(job_tx), std::move(hold), *process, std::move(faulted));
}

}  // namespace kyt::daemon
