#pragma once
// A hosted session's translation worker: the translation binary plus one
// inject thread that takes the session's queued messages one at a time, has
// the binary turn each into keystrokes, types them into the session and
// checks that the typing landed. Misses go back into the endpoint's spool; a
// binary that keeps failing is terminated and the perch marked faulted.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-broker/hosted_session.h"
#include "kyt-broker/session_input.h"
#include "kyt-broker/translation_process.h"
#include "kyt-ipc/bounded_channel.h"

namespace kyt::daemon {

// The user's keystrokes kept back while a message is being typed.
struct InputHold {
  std::mutex mutex;
  std::string held;
  bool holding = false;
};

// Where the worker's event lines go (the daemon's standard error unless a
// test collects them).
using WorkerEmit = std::function<void(std::string_view line)>;

class TranslationWorker final : public InputInterceptor {
 public:
  TranslationWorker(ChannelSender<std::string> jobs, std::shared_ptr<InputHold> hold,
                    std::shared_ptr<TranslationProcess> process, std::shared_ptr<std::atomic<bool>> faulted)
      : jobs_(std::move(jobs)), hold_(std::move(hold)), process_(std::move(process)), faulted_(std::move(faulted)) {}

  // Tells the binary that the user typed (an "input" record), unless the
  // worker is faulted; the record is dropped when the binary is not reading.
  void note_user_input() override;
  bool hold_if_injecting(std::string_view bytes) override;
  bool injecting() override;

  // Queues one message for typing; Closed once the inject thread has ended.
  Offer queue_job(std::string text) { return jobs_.try_send(std::move(text)); }
  bool faulted() const { return faulted_->load(); }
  const std::shared_ptr<TranslationProcess>& process() const { return process_; }

 private:
  ChannelSender<std::string> jobs_;
  std::shared_ptr<InputHold> hold_;
  std::shared_ptr<TranslationProcess> process_;
  std::shared_ptr<std::atomic<bool>> faulted_;
};

// Starts the binary, writes its "init" record and starts the inject thread.
// Null when the binary did not start (reported with TRANSLATION_SPAWN_FAILED).
std::shared_ptr<TranslationWorker> start_translation_session(const std::vector<std::string>& words,
                                                             const std::string& endpoint,
                                                             std::shared_ptr<InputHandle> input,
                                                             std::shared_ptr<std::atomic<std::uint32_t>> respawn_count,
                                                             std::shared_ptr<HostedSession> session,
                                                             WorkerEmit emit = {});

// Hands the held keystrokes to the session input, in order, and stops
// holding once none are left.
void release_held_input(InputHold& hold, InputHandle& input);

// Puts `text` back into the endpoint's spool (with no sender); a failure is
// reported as TRANSLATION_FAULT_RESPOOL. The final line feed is dropped so
// that the stored text is the EVENT markup itself.
void respool_envelope(const std::string& endpoint, std::string_view text, const WorkerEmit& emit = {});

// Records `reason` as the perch's translation_fault; errors are ignored.
void mark_translation_fault(const std::string& endpoint, std::optional<std::string_view> reason);

// The program words as ["a", "b"] for event lines.
std::string words_text(const std::vector<std::string>& words);

}  // namespace kyt::daemon
