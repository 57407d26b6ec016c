#include "kyt-delivery/agent_ring.h"

#include <unistd.h>

#include <system_error>

#include "kyt-delivery/agent_delivery.h"
#include "kyt-delivery/spool_wake.h"
#include "kyt-platform/data_home.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/read_text_file.h"
#include "kyt-store/spool.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

// The temporary perch of a sender that had none; removes itself unless
// its spool holds messages. Other senders were told those were stored
// (QUEUED, DEFERRED): the perch then stays, with its info.json, like the
// perch of an agent whose ready process ended, and the sender's next
// registration shows them.
class TemporaryPerch {
 public:
  explicit TemporaryPerch(fs::path dir) : dir_(std::move(dir)) {}
  TemporaryPerch(const TemporaryPerch&) = delete;
  TemporaryPerch& operator=(const TemporaryPerch&) = delete;
  ~TemporaryPerch() {
    std::error_code ec;
    fs::remove(dir_ / "ready", ec);
    if (holds_messages()) return;
    // Without info.json the perch no longer takes messages; one stored
    // just before that is still found by the second look.
    const fs::path info = dir_ / "info.json";
    auto text = store::read_text_file(info);
    fs::remove(info, ec);
    if (holds_messages()) {
      if (text) (void)store::replace_file(info, *text);
      return;
    }
    fs::remove_all(dir_, ec);
  }

 private:
  // True when the spool holds an undelivered message, or cannot be read.
  bool holds_messages() const {
    std::error_code ec;
    if (!fs::exists(dir_ / "spool.db", ec)) return false;
    auto n = store::Spool::pending_count(dir_);
    return !n || *n > 0;
  }
  fs::path dir_;
};

RingOutcome outcome(RingOutcome::Kind kind, std::string error = {}) {
  RingOutcome o;
  o.kind = kind;
  o.error = std::move(error);
  return o;
}

}  // namespace

RingOutcome run_ring(std::string_view target, std::string_view sender, std::string_view body,
                     std::chrono::seconds timeout, const fs::path& registry_dir) {
  using K = RingOutcome::Kind;
  std::string text = trim_message(body);
  if (text.empty()) return outcome(K::Empty);
  if (!proto::validate_endpoint_id(target) || (!perch_is_listening(target) && !perch_exists(target)))
    return outcome(K::NoPerch);
  if (auto v = proto::validate_endpoint_id(sender); !v)
    return outcome(K::Failed, "invalid sender id: " + v.error().message());

  fs::path perch = store::perch_dir(sender);
  std::error_code ec;
  if (fs::exists(perch / "ready", ec) && store::perch_is_live(perch)) {
    auto sent = deliver(target, {std::string(sender), text}, {.registry_dir = registry_dir});
    if (!sent) return outcome(K::Failed, "message not stored: " + sent.error().message());
    // Purged since the look above: nothing was stored.
    if (*sent == LocalDelivery::NoPerch) return outcome(K::NoPerch);
    return outcome(K::SentViaOwnListener);
  }

  // Set up: a folder we create is ours to remove; an existing one is only
  // joined by our listener row.
  std::optional<TemporaryPerch> temporary;
  if (!fs::exists(perch, ec)) {
    if (auto made = store::create_dir_all(perch); !made)
      return outcome(K::Failed, "Failed to create perch dir: " + made.error().message());
    temporary.emplace(perch);
    auto info = store::InfoJson::new_record(std::string(sender), "once",
                                            static_cast<std::uint32_t>(::getpid()), "ring", "ready_agent");
    if (auto w = store::write_info_json(perch, info); !w)
      return outcome(K::Failed, "Failed to write info.json: " + w.error().message());
    if (auto marker = platform::touch_private_file(perch / "ready"); !marker)
      return outcome(K::Failed, "Failed to write ready marker: " + marker.error().message());
  }
  auto listener = AgentListener::bind(std::string(sender), kRingPollMs, registry_dir);
  if (!listener) return outcome(K::Failed, listener.error().message());

  auto sent = deliver(target, {std::string(sender), text}, {.registry_dir = registry_dir});
  if (!sent) return outcome(K::Failed, "message not stored: " + sent.error().message());
  if (*sent == LocalDelivery::NoPerch) return outcome(K::NoPerch);
  if (*sent == LocalDelivery::Queued) return outcome(K::Queued);

  using Clock = SpoolWake::Clock;
  constexpr std::chrono::seconds kMaxWait{std::chrono::hours(24 * 3650)};
  auto deadline = Clock::now() + std::min(timeout, kMaxWait);
  // The reply comes onto the listener, or into the sender's spool: the
  // wait ends at either, or at the deadline, with nothing timed between.
  SpoolWake wake(perch, std::chrono::milliseconds(kRingPollMs));
  for (;;) {
    auto now = Clock::now();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, Clock::duration::zero()));
    auto wait = wake.timeout(now);
    if (auto frame = listener->accept_frame_or_wake(wake.fd(), wait ? std::min(*wait, left) : left)) {
      RingOutcome o = outcome(K::Reply);
      o.reply = frame->message();
      o.frame.emplace(std::move(*frame));
      return o;
    }
    // No spool file means nothing was stored for the sender: it is not
    // created just to look (creating it costs a disk flush while a live
    // reply may be waiting for its ack).
    now = Clock::now();
    if (wake.due(now) && fs::exists(perch / "spool.db", ec)) {
      if (auto taken = store::Spool::take_first_unstamped(perch); taken && *taken) {
        RingOutcome o = outcome(K::Reply);
        o.reply = AgentMessage{(*taken)->from_id, (*taken)->body};
        return o;
      }
    }
    if (now >= deadline) return outcome(K::NoReply);
  }
}

}  // namespace kyt::daemon
