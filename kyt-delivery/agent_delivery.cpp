#include "kyt-delivery/agent_delivery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include "kyt-codec/utf8.h"
#include "kyt-delivery/agent_frame.h"
#include "kyt-delivery/agent_listener.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/spool.h"

namespace kyt::daemon {

namespace {

namespace fs = std::filesystem;

std::optional<sockaddr_in> parse_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}


// Connects with a time-out; true when connected (the socket is left in
// blocking mode).
bool connect_with_timeout(int fd, const sockaddr_in& sa, std::chrono::milliseconds timeout) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (r != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int pr;
    do {
      pr = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (pr < 0 && errno == EINTR);
    if (pr <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  ::fcntl(fd, F_SETFL, flags);
  return true;
}

// Waits for the ack byte; false on end of input, error or time-out.
bool await_ack(int fd, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The last word: an ack that is here now counts; after this look the
      // connection is reset and the message stored.
      char c = 0;
      ssize_t k;
      do {
        k = ::recv(fd, &c, 1, MSG_DONTWAIT);
      } while (k < 0 && errno == EINTR);
      return k == 1 && c == kFrameAck;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c = 0;
    ssize_t k = ::read(fd, &c, 1);
    if (k < 0 && errno == EINTR) continue;
    return k == 1 && c == kFrameAck;
  }
}

// Abandons a connection with a reset (on close), so a listener that has not
// read the frame yet finds it gone instead of printing a message we spool.
void reset_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::expected<LocalDelivery, std::string> spooled(store::StoreResult<void> r) {
  if (!r) return std::unexpected(r.error().message());
  return LocalDelivery::Queued;
}

}  // namespace

std::string trim_message(std::string_view text) {
  if (!proto::utf8_valid(text)) return std::string(text);
  return std::string(proto::trim_white_space(text));
}

bool perch_is_listening(std::string_view id) {
  auto perch = store::perch_dir(id);
  std::error_code ec;
  return fs::exists(perch / "ready", ec) && store::perch_is_live(perch);
}

bool perch_exists(std::string_view id) {
  std::error_code ec;
  return fs::exists(store::perch_dir(id) / "info.json", ec);
}

namespace {

// How one attempt on the target's listener ended.
struct LiveAttempt {
  enum class Kind {
    Delivered,  // printed and acknowledged
    NotReached, // no listener, or the frame was not written whole
    GaveUp,     // the frame was written but not acknowledged in time
  };
  Kind kind = Kind::NotReached;
  std::string ref;  // GaveUp: the connection's live_frame_ref
};

bool own_or_running(const store::AgentRow& row) {
  return row.pid == static_cast<std::uint32_t>(::getpid()) || store::agent_row_process_runs(row);
}

// The listener address of `target`: its registry row when the recorded
// process runs (one registry read on the common path); otherwise the
// registry is swept of dead rows first.
std::optional<std::string> listener_address(std::string_view target, const fs::path& registry_dir) {
  // No registry, no listener: a send to an unknown target creates nothing.
  std::error_code ec;
  if (!fs::exists(registry_dir / ".registry", ec)) return std::nullopt;
  auto row = store::AgentRegistry::row_of(target, registry_dir);
  if (!row) return std::nullopt;
  if (own_or_running(*row)) return std::move(row->address);
  return store::AgentRegistry::address_of(target, registry_dir);
}

LiveAttempt attempt_live(std::string_view target, std::string_view from, std::string_view body,
                         const fs::path& registry_dir) {
  LiveAttempt out;
  auto address = listener_address(target, registry_dir);
  if (!address) return out;
  auto sa = parse_address(*address);
  if (!sa) return out;
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return out;
  if (!connect_with_timeout(fd.get(), *sa, std::chrono::milliseconds(2000))) {
    auto pid = store::AgentRegistry::pid_of(target, registry_dir);
    // Only the row we failed to reach: a listener that has just registered
    // under this id keeps its new row.
    if (pid && !platform::pid_alive(static_cast<platform::Pid>(*pid)))
      (void)store::AgentRegistry::remove_unchanged(target, *address, *pid, registry_dir);
    return out;
  }
  if (!write_agent_frame(fd.get(), from, body)) {
    reset_close(fd.get());
    return out;
  }
  if (await_ack(fd.get(), kAckWait)) {
    out.kind = LiveAttempt::Kind::Delivered;
    return out;
  }
  // Give up: the reset tells the listener not to show the frame, or, when
  // it has shown it already, to settle it against the copy stored next.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  std::uint16_t local_port = 0;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) local_port = ntohs(local.sin_port);
  reset_close(fd.get());
  out.kind = LiveAttempt::Kind::GaveUp;
  out.ref = live_frame_ref(ntohs(sa->sin_port), local_port);
  return out;
}

// Stores the message after a live attempt that did not deliver it; a copy
// the listener printed after all counts as delivered.
std::expected<LocalDelivery, std::string> store_after(const LiveAttempt& live, std::string_view target,
                                                      std::string_view from, std::string_view body,
                                                      std::string_view window, bool ephemeral) {
  const fs::path perch = store::perch_dir(target);
  if (live.kind != LiveAttempt::Kind::GaveUp)
    return spooled(store::Spool::enqueue(perch, from, body, window, "any", ephemeral));
  auto stored = store::Spool::enqueue_after_live(perch, from, body, window, "any", ephemeral, live.ref);
  if (!stored) return std::unexpected(stored.error().message());
  return *stored ? LocalDelivery::Queued : LocalDelivery::Delivered;
}

}  // namespace

bool deliver_over_listener(std::string_view target, std::string_view from, std::string_view body,
                           const fs::path& registry_dir) {
  return attempt_live(target, from, body, registry_dir).kind == LiveAttempt::Kind::Delivered;
}

ListenerAttempt attempt_listener(std::string_view target, std::string_view from, std::string_view body,
                                 const fs::path& registry_dir) {
  LiveAttempt live = attempt_live(target, from, body, registry_dir);
  switch (live.kind) {
    case LiveAttempt::Kind::Delivered:
      return {ListenerAttempt::Kind::Delivered, {}};
    case LiveAttempt::Kind::GaveUp:
      return {ListenerAttempt::Kind::GaveUp, std::move(live.ref)};
    case LiveAttempt::Kind::NotReached:
      break;
  }
  return {};
}

std::expected<LocalDelivery, std::string> deliver_or_spool(std::string_view target,
                                                           std::string_view from,
                                                           std::string_view body,
                                                           const fs::path& registry_dir) {
  LiveAttempt live = attempt_live(target, from, body, registry_dir);
  if (live.kind == LiveAttempt::Kind::Delivered) return LocalDelivery::Delivered;
  return store_after(live, target, from, body, "default", false);
}

std::expected<LocalDelivery, std::string> deliver_local(std::string_view target,
                                                        std::string_view from,
                                                        std::string_view body,
                                                        const fs::path& registry_dir,
                                                        std::string_view window, bool ephemeral) {
  std::string text = trim_message(body);
  if (text.empty()) return LocalDelivery::Empty;
  // The listener first: a registered listener means a perch, and a live
  // delivery then needs no perch files read.
  LiveAttempt live;
  if (window != "active_only") {
    live = attempt_live(target, from, text, registry_dir);
    if (live.kind == LiveAttempt::Kind::Delivered) return LocalDelivery::Delivered;
  }
  if (live.kind != LiveAttempt::Kind::GaveUp && !perch_is_listening(target) && !perch_exists(target))
    return LocalDelivery::NoPerch;
  return store_after(live, target, from, text, window, ephemeral);
}

std::expected<LocalDelivery, std::string> deliver_to_agent(std::string_view target,
                                                           std::string_view from,
                                                           std::string_view body,
                                                           const fs::path& registry_dir) {
  std::string text = trim_message(body);
  if (text.empty()) return LocalDelivery::Empty;
  if (!perch_is_listening(target) && !perch_exists(target)) return LocalDelivery::NoPerch;
  return deliver_or_spool(target, from, text, registry_dir);
}

std::expected<LocalDelivery, std::string> queue_active_only(std::string_view target,
                                                            std::string_view from,
                                                            std::string_view body) {
  std::string text = trim_message(body);
  if (text.empty()) return LocalDelivery::Empty;
  if (!perch_exists(target)) return LocalDelivery::NoPerch;
  return spooled(store::Spool::enqueue_active_only(store::perch_dir(target), from, text));
}

}  // namespace kyt::daemon
