#include "kyt-delivery/agent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/local_socket.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/spool.h"

namespace kyt::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// True when the peer has reset the connection. A sender that stopped
// waiting for the ack resets it and spools the message; the frame it wrote
// before stays readable here, and must not be shown a second time.
bool peer_reset(int fd) {
  char c;
  ssize_t k;
  do {
    k = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (k < 0 && errno == EINTR);
  return k < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

std::uint32_t be32_at(std::string_view b) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// Records the seen key of `message`, another node's message for agent
// `id`, with a claimed spool copy (see store::Spool::claim_remote): the
// held copy, a null pointer when the key is recorded already, or nullopt
// when the spool cannot be used (the frame is then shown unheld and its
// sender remembers the key after the ack).
std::optional<std::unique_ptr<detail::HeldCopy>> hold_remote_copy(const std::string& id,
                                                                  const AgentMessage& message) {
  std::filesystem::path perch = store::perch_dir(id);
  auto db = store::open_spool(perch);
  if (!db) return std::nullopt;
  auto held = store::Spool::claim_remote(*db, message.from, message.body, message.seen_key);
  if (!held) return std::nullopt;
  if (!*held) return std::unique_ptr<detail::HeldCopy>();
  return std::make_unique<detail::HeldCopy>(std::move(perch), std::move(*db), **held);
}

}  // namespace

namespace detail {

HeldCopy::~HeldCopy() {
  if (settled_) return;
  // Not shown: the stored copy is left to the drain.
  if (store::Spool::release_claims(perch_, {id_})) store::raise_has_messages(perch_);
}

void HeldCopy::shown() {
  if (settled_) return;
  settled_ = true;
  (void)store::Spool::drop_shown_claim(db_, id_);
}

}  // namespace detail

std::string live_frame_ref(std::uint16_t listener_port, std::uint16_t sender_port) {
  return fmt::format("{}/{}", listener_port, sender_port);
}

bool ReceivedFrame::acknowledge() {
  const bool was_held = held_ != nullptr;
  if (held_) {
    held_->shown();
    held_.reset();
  }
  if (!fd_) return false;
  ssize_t k;
  do {
    k = ::send(fd_.get(), &kFrameAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (k < 0 && errno == EINTR);
  platform::UniqueFd fd = std::move(fd_);
  if (!settlement_) {
    fd.reset();
    return k == 1;
  }
  if (k != 1) {
    // The sender has gone (it gave up and keeps the message itself) while
    // the message was shown: it must be settled against the spool, unless
    // its key was recorded here, when the sender keeps nothing.
    fd.reset();
    if (was_held) return false;
    settlement_->abandoned.push_back(ref_);
    return false;
  }
  settlement_->awaiting.push_back({std::move(fd), ref_, Clock::now() + kVerdictWait, !was_held});
  return true;
}

std::uint32_t AgentListener::poll_ms_for(std::chrono::nanoseconds timeout) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms < 0) return 0;
  return static_cast<std::uint32_t>(ms > kMax ? kMax : ms);
}

std::expected<AgentListener, DeliveryError> AgentListener::bind_for(std::string id,
                                                                  std::chrono::nanoseconds timeout,
                                                                  std::filesystem::path registry_dir) {
  return bind(std::move(id), poll_ms_for(timeout), std::move(registry_dir));
}

std::expected<AgentListener, DeliveryError> AgentListener::bind(std::string id,
                                                              std::uint32_t poll_timeout_ms,
                                                              std::filesystem::path registry_dir) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", std::strerror(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 128) != 0)
    return std::unexpected(fmt::format("Failed to bind TCP listener: {}", std::strerror(errno)));
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return std::unexpected(fmt::format("Failed to get local address: {}", std::strerror(errno)));
  std::uint16_t port = ntohs(sa.sin_port);
  std::string address = fmt::format("127.0.0.1:{}", port);
  auto displaced = store::AgentRegistry::replace(id, address, registry_dir);
  if (!displaced) return std::unexpected(fmt::format("Failed to register address: {}", displaced.error().message()));
  AgentListener listener(std::move(id), std::move(registry_dir), poll_timeout_ms, fd.release(), std::move(address),
                         port, std::move(*displaced));
  if (auto db = store::open_registry(listener.registry_dir_)) listener.registry_.emplace(std::move(*db));
  listener.set_owner_lookup(kernel_socket_owner());
  return listener;
}

AgentListener::AgentListener(AgentListener&& other) noexcept
    : id_(std::move(other.id_)), registry_dir_(std::move(other.registry_dir_)),
      poll_timeout_ms_(other.poll_timeout_ms_), fd_(std::move(other.fd_)),
      address_(std::move(other.address_)), port_(other.port_), displaced_(std::move(other.displaced_)),
      registry_(std::move(other.registry_)), removed_(std::exchange(other.removed_, true)), reading_(std::move(other.reading_)),
      complete_(std::move(other.complete_)), settlement_(std::move(other.settlement_)),
      listening_(std::move(other.listening_)), stopped_seen_(other.stopped_seen_),
      refusal_note_(std::move(other.refusal_note_)), acceptor_(std::move(other.acceptor_)) {
  other.reading_.clear();
  other.complete_.clear();
}

AgentListener::~AgentListener() { unregister(); }

void AgentListener::unregister() {
  if (removed_) return;
  removed_ = true;
  // Only our own row: a later listener of the same id (another process)
  // has written its own address and must stay reachable; a row we
  // displaced whose owner still runs is given back.
  (void)store::AgentRegistry::hand_back(id_, address_, static_cast<std::uint32_t>(::getpid()), displaced_,
                                        registry_dir_);
}

bool AgentListener::row_held_by_other() const {
  auto row = store::AgentRegistry::row_of(id_, registry_dir_);
  if (!row || row->pid == static_cast<std::uint32_t>(::getpid())) return false;
  return store::agent_row_process_runs(*row);
}

std::vector<std::string> AgentListener::take_abandoned() {
  if (!settlement_) return {};
  return std::exchange(settlement_->abandoned, {});
}

void AgentListener::await_verdicts(std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  std::vector<pollfd> fds;
  std::vector<int> readable;
  while (settlement_ && !settlement_->awaiting.empty()) {
    auto now = Clock::now();
    if (now >= end) return;
    fds.clear();
    for (const auto& a : settlement_->awaiting) fds.push_back(pollfd{a.fd.get(), POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(left, 1)));
    if (n < 0 && errno != EINTR) return;
    readable.clear();
    for (const auto& p : fds)
      if (p.revents != 0) readable.push_back(p.fd);
    settle_awaiting(readable, Clock::now());
  }
}

std::vector<std::string> AgentListener::unsettled_refs() const {
  std::vector<std::string> refs;
  if (!settlement_) return refs;
  for (const auto& a : settlement_->awaiting)
    if (a.settles) refs.push_back(a.ref);
  refs.insert(refs.end(), settlement_->abandoned.begin(), settlement_->abandoned.end());
  return refs;
}

void AgentListener::set_owner_lookup(SocketOwnerOf owner_of) {
  acceptor_.reset();
  if (fd_) acceptor_ = std::make_unique<SenderAcceptor>(fd_.get(), std::move(owner_of), kMaxOpenFrames);
}

void AgentListener::note_refused(const Reading& r) {
  std::string from = "?";
  if (r.buf.size() >= 4)
    if (auto msg = decode_agent_frame_payload(std::string_view(r.buf).substr(4))) from = proto::terminal_safe_line(msg->from);
  std::string line = fmt::format(
      "SENDER_UNKNOWN:{}: refused a frame signed {} from port {}: its sender had closed, and the kernel no longer "
      "named who it was, before the listener could look (a sender that half-closes and waits for the ack is always "
      "known)",
      id_, from, r.ref.substr(r.ref.find('/') + 1));
  if (refusal_note_) {
    refusal_note_(line);
  } else {
    (void)platform::write_stderr(line + "\n");
  }
}

void AgentListener::accept_pending(Clock::time_point now) {
  if (!acceptor_) return;
  const std::size_t open = reading_.size() + complete_.size();
  if (open >= kMaxOpenFrames) return;
  for (auto& a : acceptor_->take(kMaxOpenFrames - open)) {
    Reading r{std::move(a.fd), live_frame_ref(port_, a.sender_port), {}, now + kFrameReadDeadline, a.identified};
    // The frame of a sender that wrote and closed at once is there already.
    switch (read_some(r)) {
      case ReadState::Complete:
        complete_.push_back(std::move(r));
        break;
      case ReadState::More:
        reading_.push_back(std::move(r));
        break;
      case ReadState::Dead:
        break;
    }
  }
}

AgentListener::ReadState AgentListener::read_some(Reading& r) {
  char chunk[65536];
  for (;;) {
    std::size_t want;
    if (r.buf.size() < 4) {
      want = 4 - r.buf.size();
    } else {
      std::uint32_t n = be32_at(r.buf);
      if (n > kMaxFramePayload) return ReadState::Dead;
      want = 4 + static_cast<std::size_t>(n) - r.buf.size();
      if (want == 0) return ReadState::Complete;
    }
    ssize_t k = ::read(r.fd.get(), chunk, std::min(want, sizeof chunk));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadState::More;
    if (k <= 0) return ReadState::Dead;
    // The buffer grows with the bytes that arrive, never to an announced size.
    r.buf.append(chunk, static_cast<std::size_t>(k));
  }
}

void AgentListener::settle_awaiting(const std::vector<int>& readable, Clock::time_point now) {
  auto& awaiting = settlement_->awaiting;
  for (std::size_t i = 0; i < awaiting.size();) {
    auto& a = awaiting[i];
    bool done = false;
    if (std::find(readable.begin(), readable.end(), a.fd.get()) != readable.end()) {
      char c;
      ssize_t k;
      do {
        k = ::recv(a.fd.get(), &c, 1, MSG_DONTWAIT);
      } while (k < 0 && errno == EINTR);
      if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (a.settles) settlement_->abandoned.push_back(a.ref);
        done = true;
      } else if (k >= 0) {
        done = true;  // closed after reading the ack (or spoke out of turn)
      }
    }
    if (!done && now >= a.deadline) done = true;
    if (done) {
      awaiting.erase(awaiting.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

std::optional<ReceivedFrame> AgentListener::finish(Reading r) {
  if (!r.identified) {
    note_refused(r);
    return std::nullopt;
  }
  auto msg = decode_agent_frame_payload(std::string_view(r.buf).substr(4));
  if (!msg || peer_reset(r.fd.get())) return std::nullopt;
  // The take holds the id's turn: a stop is wholly before it (nothing is
  // taken or recorded, and the sender stores the message) or after it (the
  // frame is taken and shown).
  std::optional<store::EndpointTurn> turn;
  if (listening_) {
    if (auto t = store::take_endpoint_turn(id_)) turn.emplace(std::move(*t));
    if (!listening_()) {
      stopped_seen_ = true;
      return std::nullopt;
    }
  }
  std::unique_ptr<detail::HeldCopy> held;
  if (!msg->seen_key.empty()) {
    auto copy = hold_remote_copy(id_, *msg);
    // Shown or stored already: closed unacknowledged, its sender then
    // finds the key recorded and stores nothing.
    if (copy && !*copy) return std::nullopt;
    if (copy) held = std::move(*copy);
  }
  return ReceivedFrame(std::move(*msg), std::move(r.fd), std::move(r.ref), settlement_, std::move(held));
}

std::optional<ReceivedFrame> AgentListener::accept_one_frame() {
  return accept_frame_or_wake(-1, std::chrono::milliseconds(poll_timeout_ms_));
}

std::optional<ReceivedFrame> AgentListener::accept_frame_or_wake(int wake_fd,
                                                                 std::optional<std::chrono::milliseconds> timeout) {
  if (!fd_) return std::nullopt;
  const auto end = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  std::vector<pollfd> fds;
  std::vector<int> verdicts;
  for (;;) {
    while (!complete_.empty()) {
      if (stopped_seen_) return std::nullopt;
      Reading r = std::move(complete_.front());
      complete_.pop_front();
      if (auto frame = finish(std::move(r))) return frame;
    }
    if (stopped_seen_) return std::nullopt;
    auto now = Clock::now();
    fds.clear();
    bool listening = acceptor_ && acceptor_->ready_fd() >= 0 && reading_.size() < kMaxOpenFrames;
    if (listening) fds.push_back(pollfd{acceptor_->ready_fd(), POLLIN, 0});
    auto wake = end;
    for (const auto& r : reading_) {
      fds.push_back(pollfd{r.fd.get(), POLLIN, 0});
      wake = std::min(wake, r.deadline);
    }
    for (const auto& a : settlement_->awaiting) {
      fds.push_back(pollfd{a.fd.get(), POLLIN, 0});
      wake = std::min(wake, a.deadline);
    }
    if (wake_fd >= 0) fds.push_back(pollfd{wake_fd, POLLIN, 0});
    int wait_ms = -1;  // nothing to time: sleep until an event
    if (wake != Clock::time_point::max()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
      if (wake > now && wait == 0) wait = 1;
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(wait, 0, std::numeric_limits<int>::max()));
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) {
      // Nothing to wait on usefully; do not spin.
      std::this_thread::sleep_for(platform::kAcceptRetryPause);
    }
    now = Clock::now();
    std::size_t at = 0;
    bool accept_ready = false;
    if (listening) accept_ready = n > 0 && (fds[at++].revents != 0);
    // Connections being read, in the order they were added to fds.
    std::vector<Reading> still;
    still.reserve(reading_.size());
    for (auto& r : reading_) {
      short ev = n > 0 ? fds[at].revents : 0;
      ++at;
      if (ev != 0) {
        ReadState state = read_some(r);
        if (state == ReadState::Complete) {
          complete_.push_back(std::move(r));
          continue;
        }
        if (state == ReadState::Dead) {
          r.fd.reset();
          continue;
        }
      }
      if (now >= r.deadline) {
        r.fd.reset();
        continue;
      }
      still.push_back(std::move(r));
    }
    reading_ = std::move(still);
    verdicts.clear();
    for (const auto& a : settlement_->awaiting) {
      if (n > 0 && fds[at].revents != 0) verdicts.push_back(a.fd.get());
      ++at;
    }
    settle_awaiting(verdicts, now);
    const bool woken = wake_fd >= 0 && n > 0 && fds[at].revents != 0;
    if (accept_ready) accept_pending(now);
    if (!complete_.empty()) continue;
    if (woken || now >= end) return std::nullopt;
  }
}

}  // namespace kyt::daemon
