#include "kyt-delivery/agent_delivery.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "kyt-codec/utf8.h"
#include "kyt-delivery/agent_listener.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/tcp_client.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/home_door.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/spool.h"
#include "kyt-store/time_texts.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

std::string trim_message(std::string_view text) {
  if (!proto::utf8_valid(text)) return std::string(text);
  return std::string(proto::trim_white_space(text));
}

bool perch_is_listening(std::string_view id) {
  auto perch = store::perch_dir(id);
  return store::home_file_there(perch / "ready") && store::perch_is_live(perch);
}

bool perch_exists(std::string_view id) {
  auto info = store::home_entry_kind(store::perch_dir(id) / "info.json");
  return info && *info == store::EntryKind::File;
}

namespace {

bool own_or_running(const store::AgentRow& row) {
  return row.pid == static_cast<std::uint32_t>(::getpid()) || store::agent_row_process_runs(row);
}

}  // namespace

std::optional<std::string> live_listener_address(std::string_view target, const fs::path& registry_dir) {
  // No registry, no listener: a send to an unknown target creates nothing.
  if (!store::home_file_there(registry_dir / ".registry")) return std::nullopt;
  auto row = store::AgentRegistry::row_of(target, registry_dir);
  if (!row) return std::nullopt;
  if (own_or_running(*row)) return std::move(row->address);
  return store::AgentRegistry::address_of(target, registry_dir);
}

namespace {

constexpr std::chrono::milliseconds kConnectWait{2000};

// How one attempt on the target's listener ended.
struct LiveAttempt {
  enum class Kind {
    Delivered,   // printed and acknowledged
    NotReached,  // no listener, or the frame was not written whole
    GaveUp,      // the frame was written but not acknowledged in time
  };
  Kind kind = Kind::NotReached;
  std::string ref;      // GaveUp: the connection's live_frame_ref
  std::int64_t connected_ms = 0;  // GaveUp: when the connection was opened (Unix milliseconds)
  bool closed = false;  // GaveUp: the listener closed the connection unacknowledged (it dropped the frame)
};

enum class AckWait { Acked, Closed, NoAck };

// Waits for the ack byte: Closed on end of input, NoAck on error or
// time-out. An ack that is there when the wait ends still counts.
AckWait await_ack(platform::LocalStream& stream, std::chrono::milliseconds wait) {
  // The ack has rarely come by the time the frame is written: one poll for
  // the whole wait, then the byte. The wait reads no clock, which would cost
  // a short-lived sender the mapping of the clock's pages; only a wait that
  // a signal cuts short goes on against a deadline (at most one more wait).
  char c = 0;
  pollfd p{stream.fd(), POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (rc < 0 && errno == EINTR) {
    stream.set_read_deadline(std::chrono::steady_clock::now() + wait);
    auto got = stream.read_some(&c, 1);
    if (got && *got == 0) return AckWait::Closed;
    return got && *got == 1 && c == kFrameAck ? AckWait::Acked : AckWait::NoAck;
  }
  if (rc < 0) return AckWait::NoAck;
  ssize_t k;
  do {
    k = ::recv(stream.fd(), &c, 1, MSG_DONTWAIT);
  } while (k < 0 && errno == EINTR);
  if (k == 0) return AckWait::Closed;
  return k == 1 && c == kFrameAck ? AckWait::Acked : AckWait::NoAck;
}

LiveAttempt attempt_live(std::string_view target, const AgentMessage& message, const fs::path& registry_dir,
                         const std::optional<std::string>& address, std::string_view seen_key) {
  LiveAttempt out;
  if (!address) return out;
  out.connected_ms = static_cast<std::int64_t>(store::unix_millis_now());
  auto conn = platform::connect_tcp(*address, kConnectWait);
  if (!conn) {
    if (conn.error().code == platform::PlatformErrc::InvalidInput) return out;
    auto pid = store::AgentRegistry::pid_of(target, registry_dir);
    // Only the row we failed to reach: a listener that has just registered
    // under this id keeps its new row.
    if (pid && !platform::pid_alive(static_cast<platform::Pid>(*pid)))
      (void)store::AgentRegistry::remove_unchanged(target, *address, *pid, registry_dir);
    return out;
  }
  if (!write_agent_frame(conn->stream.fd(), message.from, message.body, seen_key)) {
    platform::reset_on_close(conn->stream);
    return out;
  }
  const AckWait ack = await_ack(conn->stream, kAckWait);
  if (ack == AckWait::Acked) {
    out.kind = LiveAttempt::Kind::Delivered;
    return out;
  }
  out.closed = ack == AckWait::Closed;
  // Give up: the reset tells the listener not to show the frame, or, when
  // it has shown it already, to settle it against the copy stored next.
  platform::reset_on_close(conn->stream);
  out.kind = LiveAttempt::Kind::GaveUp;
  out.ref = live_frame_ref(conn->remote_port, conn->local_port);
  return out;
}

bool has_perch(std::string_view target) { return perch_is_listening(target) || perch_exists(target); }

}  // namespace

DeliveryResult deliver(std::string_view target, const AgentMessage& message, const DeliveryOptions& options) {
  std::optional<AgentMessage> trimmed;
  if (options.trim) {
    trimmed.emplace(message.from, trim_message(message.body));
    if (trimmed->body.empty()) return LocalDelivery::Empty;
  }
  const AgentMessage& sent = trimmed ? *trimmed : message;
  // A perch folder that is a link (or cannot be read) is named, never
  // taken for none nor stored into; nor is one whose record cannot be read.
  if (auto refused = store::perch_folder_refusal(store::perch_dir(target))) return std::unexpected(*refused);
  if (auto closed = store::unreadable_perch(target)) return std::unexpected(std::move(*closed));
  if (options.perch == PerchCheck::First && !has_perch(target)) return LocalDelivery::NoPerch;

  // The listener first: a registered listener means a perch, and a live
  // delivery then needs no perch files read.
  LiveAttempt live;
  if (options.window != "active_only") {
    const std::optional<std::string> address =
        options.listener ? options.listener->address : live_listener_address(target, options.registry_dir);
    live = attempt_live(target, sent, options.registry_dir, address, options.seen_key);
    if (live.kind == LiveAttempt::Kind::Delivered) {
      // The listener recorded the key as it took the frame; this covers a
      // listener whose spool could not be used.
      if (!options.seen_key.empty()) {
        if (auto turn = store::take_endpoint_turn(target); turn && perch_exists(target))
          (void)store::Spool::remember_op(store::perch_dir(target), options.seen_key, sent.from, sent.body);
      }
      return LocalDelivery::Delivered;
    }
  }
  const bool tied = live.kind == LiveAttempt::Kind::GaveUp;
  if (!tied && options.perch == PerchCheck::BeforeStore && !has_perch(target)) return LocalDelivery::NoPerch;
  if (options.store == StoreRule::Never || (!tied && options.store == StoreRule::OnlyTied))
    return LocalDelivery::NotReached;

  // Storing holds the id's turn and looks for the perch again inside it: a
  // purge or a stop of the id then comes wholly before or after the store,
  // and a perch a purge removed is never made again by the spool's open.
  // No perch, nothing is stored (nor created): NoPerch.
  if (!has_perch(target)) return LocalDelivery::NoPerch;
  auto turn = store::take_endpoint_turn(target);
  if (!turn) return std::unexpected(turn.error().message());
  if (!has_perch(target)) return LocalDelivery::NoPerch;
  const fs::path perch = store::perch_dir(target);
  if (!tied) {
    auto stored = store::Spool::enqueue(perch, sent.from, sent.body, options.window, "any", options.ephemeral);
    if (!stored) return std::unexpected(stored.error().message());
    return LocalDelivery::Queued;
  }
  if (!options.seen_key.empty()) {
    auto fresh = store::Spool::remember_op(perch, options.seen_key, sent.from, sent.body);
    if (!fresh) return std::unexpected(fresh.error().message());
    // Recorded already: by the listener that took this frame and holds a
    // stored copy while it shows it, unless it closed the connection at
    // once, having found the key recorded before. A listener records a
    // key only while it listens (in its turn), and then shows the message.
    if (!*fresh) return live.closed ? LocalDelivery::Duplicate : LocalDelivery::Queued;
  }
  // A copy the listener printed after all counts as delivered.
  auto stored = store::Spool::enqueue_after_live(perch, sent.from, sent.body, options.window, "any",
                                                 options.ephemeral, live.ref, live.connected_ms,
                                                 store::origin_of_seen_key(options.seen_key));
  if (!stored) return std::unexpected(stored.error().message());
  return *stored ? LocalDelivery::Queued : LocalDelivery::Delivered;
}

}  // namespace kyt::daemon
