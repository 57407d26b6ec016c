#pragma once
// A hosted harness's translation binary as a running child: records go to
// its standard input one JSON line each, key commands come back on its
// standard output one JSON line each. Its standard error is the daemon's.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-broker/broker_server_error.h"
#include "kyt-ipc/bounded_channel.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-proto/key_cmd.h"

namespace kyt::daemon {

struct TranslationInit {
  std::string endpoint_id;
  std::string node;  // the machine name; empty when unset
};
struct TranslationEvent {
  std::string envelope;  // the message text, as received
};
struct TranslationInput {};
using TranslationRecord = std::variant<TranslationInit, TranslationEvent, TranslationInput>;

// The record as one compact JSON line, "type" first, ending in a line feed.
std::string translation_record_line(const TranslationRecord& record);

// The longest output line read; a longer one is a bad line.
inline constexpr std::size_t kTranslationLineCap = 1 << 20;
// How long one record may wait for room in the binary's input pipe.
inline constexpr std::chrono::milliseconds kTranslationWriteBound{1000};

// Where bad output lines are reported ("TRANSLATION_BIN_BAD_LINE: ...").
using TranslationReport = std::function<void(std::string_view line)>;

class TranslationProcess {
 public:
  TranslationProcess(pid_t pid, platform::UniqueFd stdin_fd);
  ~TranslationProcess();
  TranslationProcess(const TranslationProcess&) = delete;
  TranslationProcess& operator=(const TranslationProcess&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // Writes the record whole under the input lock. A closed input is a
  // silent success. The pipe is not waited on longer than `bound`: a binary
  // that stops reading gives an error; a record cut off half-way closes the
  // input, since the stream can no longer be read line by line.
  std::expected<void, BrokerServerError> write_record(const TranslationRecord& record,
                                                std::chrono::milliseconds bound = kTranslationWriteBound);

  // Closes the input, gives the child 500 ms to leave, then kills its
  // process group and reaps it. Later calls do nothing.
  void shutdown();

  // True once the child has been reaped.
  bool reaped();

 private:
  const pid_t pid_;
  std::mutex stdin_mutex_;
  platform::UniqueFd stdin_;
  std::mutex child_mutex_;
  bool reaped_ = false;
};

// Starts the binary (`words`: the program, then its arguments) in its own
// process group, dying with the daemon. A detached reader thread sends each
// well-formed key command of its output on `commands` and ends, closing the
// channel, when the output ends or the receiver has gone. Errors: "empty
// translation argv", or why the program did not start.
std::expected<std::shared_ptr<TranslationProcess>, BrokerServerError> spawn_translation(
    const std::vector<std::string>& words, ChannelSender<proto::KeyCmd> commands, TranslationReport report = {});

// The commands channel a translation process sends on (unbounded).
inline std::pair<ChannelSender<proto::KeyCmd>, ChannelReceiver<proto::KeyCmd>> make_key_cmd_channel() {
  return make_channel<proto::KeyCmd>(static_cast<std::size_t>(-1));
}

}  // namespace kyt::daemon
