#pragma once
// The loopback TCP listener through which an agent on this machine receives
// messages. Its address is recorded under the agent's id in ulkery/.registry;
// a sender connects, writes one frame and waits for the ack byte.
//
// The listener serves only senders of its own user (or root): the owner of
// each connecting socket is looked up in the kernel's socket table the
// moment the connection is there, in a thread that does nothing else (see
// sender_acceptor.h). A frame whose sender could not be named by then (it
// closed, and its socket had gone, before the look-up) is refused and said
// in one line. Every open connection is read side by side, so a sender that
// connects and stays silent holds no one else up.
//
// After the ack the sender closes its end normally; a sender that gave up
// before the ack arrived resets it instead and stores the message in the
// spool. A live copy printed for such a sender is "abandoned": its
// connection reference (see ReceivedFrame::ref) is handed to the owner,
// which settles it against the spool so the message is shown once.
//
// A frame another node sent carries its seen key. The listener records the
// key and a claimed copy of the message in the perch's spool in one step
// as it takes the frame, so the message is shown once even when its sender
// ends right after the ack, before it could remember the key itself: the
// next sender finds the key recorded. The copy goes once the message was
// shown, and comes back to pending when the listener ends first. Such a
// frame is never abandoned: a sender that gave up on it finds the key
// recorded and stores nothing, so there is nothing to settle, and a record
// that it was printed would only wait, unclaimed, for a later connection
// from the same port, whose message it would then pass off as printed.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kyt-delivery/agent_frame.h"
#include "kyt-delivery/delivery_error.h"
#include "kyt-delivery/sender_acceptor.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-store/agent_registry.h"

namespace kyt::daemon {

// How long an accepted connection may take to deliver its whole frame.
inline constexpr std::chrono::milliseconds kFrameReadDeadline{2000};
// How long the listener waits, after an ack, for the sender to close or
// reset its end.
inline constexpr std::chrono::milliseconds kVerdictWait{10000};
// Connections read at once; more wait in the system's queue.
inline constexpr std::size_t kMaxOpenFrames = 64;

// The text that ties a live frame to the spool row its sender may store
// after giving up: "<listener port>/<sender port>".
std::string live_frame_ref(std::uint16_t listener_port, std::uint16_t sender_port);

// The user owning the TCP socket whose local end is `from` and remote end is
// `to` (both IPv4 or IPv4-mapped, network byte order), from the kernel's
// socket tables; nullopt when there is no such live socket.
std::optional<uid_t> loopback_socket_owner(std::uint32_t from_addr, std::uint16_t from_port,
                                           std::uint32_t to_addr, std::uint16_t to_port);
// loopback_socket_owner for many look-ups: the netlink socket that asks the
// kernel is kept between them (making one for each look-up costs about as
// much as the look-up itself). Not for use by several threads at once.
class SocketOwnerLookup {
 public:
  std::optional<uid_t> owner(std::uint32_t from_addr, std::uint16_t from_port, std::uint32_t to_addr,
                             std::uint16_t to_port);
  // Learns once per process, ahead of the first look-up that needs it,
  // whether the kernel names who closed a socket (a probe that takes a
  // moment; only root processes need it).
  static void prepare();

 private:
  platform::UniqueFd diag_;
  std::uint32_t seq_ = 0;
};
// True when the socket table line (a /proc/net/tcp or tcp6 row) describes
// the socket from -> to; its owner in `uid`. Split out for tests.
bool socket_table_row_matches(std::string_view row, std::uint32_t from_addr, std::uint16_t from_port,
                              std::uint32_t to_addr, std::uint16_t to_port, uid_t& uid);

namespace detail {
// Connections whose ack was written and whose sender's verdict is awaited,
// and the references of live copies whose sender gave up.
struct Settlement {
  struct Awaiting {
    platform::UniqueFd fd;
    std::string ref;
    std::chrono::steady_clock::time_point deadline;
    // False for a frame whose seen key the listener recorded: a sender that
    // resets after all stores nothing, so nothing is settled.
    bool settles = true;
  };
  std::vector<Awaiting> awaiting;
  std::vector<std::string> abandoned;
};

// The spool row holding a frame another node sent while it is being shown
// (see store::Spool::claim_remote): deleted once shown; given back to
// pending, with the drain hint raised, when the frame is dropped unshown.
class HeldCopy {
 public:
  HeldCopy(std::filesystem::path perch, store::Database db, std::int64_t id)
      : perch_(std::move(perch)), db_(std::move(db)), id_(id) {}
  HeldCopy(const HeldCopy&) = delete;
  HeldCopy& operator=(const HeldCopy&) = delete;
  ~HeldCopy();
  void shown();

 private:
  std::filesystem::path perch_;
  store::Database db_;
  std::int64_t id_ = 0;
  bool settled_ = false;
};
}  // namespace detail

// One frame taken from a connection that is still open. acknowledge() tells
// the sender the message was taken; dropping it without acknowledging makes
// the sender keep the message (it spools it).
class ReceivedFrame {
 public:
  ReceivedFrame(AgentMessage message, platform::UniqueFd fd, std::string ref,
                std::shared_ptr<detail::Settlement> settlement, std::unique_ptr<detail::HeldCopy> held = nullptr)
      : message_(std::move(message)), fd_(std::move(fd)), ref_(std::move(ref)), settlement_(std::move(settlement)),
        held_(std::move(held)) {}
  ReceivedFrame(ReceivedFrame&& other) noexcept = default;
  ReceivedFrame& operator=(ReceivedFrame&& other) noexcept = default;
  ReceivedFrame(const ReceivedFrame&) = delete;
  ~ReceivedFrame() = default;

  const AgentMessage& message() const { return message_; }
  // "<listener port>/<sender port>" of this frame's connection.
  const std::string& ref() const { return ref_; }
  // Writes the ack byte; true when it was written. The connection then
  // waits (inside the listener) for the sender's close or reset; a sender
  // already gone, or resetting, makes the frame abandoned, unless its spool
  // copy was held. The message counts as shown either way: a held spool
  // copy is deleted.
  bool acknowledge();

 private:
  AgentMessage message_;
  platform::UniqueFd fd_;
  std::string ref_;
  std::shared_ptr<detail::Settlement> settlement_;
  std::unique_ptr<detail::HeldCopy> held_;
};

class AgentListener {
 public:
  // Binds 127.0.0.1 on a free port, listens and records the address for `id`
  // in the registry of `registry_dir`. The listener, or "Failed to bind TCP
  // listener: {}", "Failed to get local address: {}" or "Failed to register
  // address: {}".
  static std::expected<AgentListener, DeliveryError> bind(std::string id, std::uint32_t poll_timeout_ms,
                                                        std::filesystem::path registry_dir);
  // bind with the duration in whole milliseconds, saturated at 2^31-1.
  static std::expected<AgentListener, DeliveryError> bind_for(std::string id,
                                                            std::chrono::nanoseconds timeout,
                                                            std::filesystem::path registry_dir);
  // The poll time-out bind_for would use for `timeout`.
  static std::uint32_t poll_ms_for(std::chrono::nanoseconds timeout);

  AgentListener(AgentListener&& other) noexcept;
  AgentListener& operator=(AgentListener&&) = delete;
  AgentListener(const AgentListener&) = delete;
  // Releases the registry row (see unregister) and closes.
  ~AgentListener();

  // Waits up to the poll time-out for a complete frame from a sender of
  // this user and returns it (each connection gets at most
  // kFrameReadDeadline). nullopt on time-out. Bad frames, foreign senders,
  // connections the sender has already reset and frames whose seen key the
  // spool has recorded already are closed without an ack.
  std::optional<ReceivedFrame> accept_one_frame();
  // accept_one_frame, but waiting until `wake_fd` (when not -1) becomes
  // readable or `timeout` passes (no limit when nullopt): nullopt then. A
  // frame that is complete at that moment is still returned first.
  std::optional<ReceivedFrame> accept_frame_or_wake(int wake_fd, std::optional<std::chrono::milliseconds> timeout);

  // References of live copies whose sender gave up after they were shown,
  // taken out of the listener.
  std::vector<std::string> take_abandoned();
  // Waits up to `bound` for the verdicts still awaited (a sender closes
  // right after reading its ack), so the listener can end without leaving
  // a printed copy unsettled.
  void await_verdicts(std::chrono::milliseconds bound);
  // References of shown frames whose sender's verdict is still awaited or
  // not yet settled: their spool copies must not be shown.
  std::vector<std::string> unsettled_refs() const;

  // Makes every take of a frame hold the id's turn (store::take_endpoint_turn)
  // and ask `listening` in it first: once it answers false (a stop took the
  // listener) the frame is closed unacknowledged with nothing recorded, so
  // its sender stores it, and the waits return at once (stopped_seen).
  void set_take_gate(std::function<bool()> listening) { listening_ = std::move(listening); }
  // True once the take gate answered false.
  bool stopped_seen() const { return stopped_seen_; }

  // Where the line naming a refused frame of an unknown sender goes (one
  // line, no line feed); standard error unless set.
  void set_refusal_note(std::function<void(std::string_view)> note) { refusal_note_ = std::move(note); }
  // Asks `owner_of` instead of the kernel who made each connection from now
  // on (the accept thread is started again). For tests.
  void set_owner_lookup(SocketOwnerOf owner_of);
  // Readable while accepted connections wait to be read; -1 when none can.
  int accept_ready_fd() const { return acceptor_ ? acceptor_->ready_fd() : -1; }

  // Gives up the registry row unless already done, and only while it still
  // holds this listener's address. When this bind replaced the row of
  // another process that is still alive, that row is put back, so a short
  // registration of the same id does not cut off a long-running one.
  void unregister();
  // True when the id's registry row now belongs to another live process.
  bool row_held_by_other() const;

  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  const std::filesystem::path& registry_dir() const { return registry_dir_; }
  std::uint32_t poll_timeout_ms() const { return poll_timeout_ms_; }

 private:
  struct Reading {
    platform::UniqueFd fd;
    std::string ref;
    std::string buf;
    std::chrono::steady_clock::time_point deadline;
    // False when the sender's socket named no owner as it was accepted.
    bool identified = true;
  };
  AgentListener(std::string id, std::filesystem::path dir, std::uint32_t poll, int fd, std::string address,
                std::uint16_t port, std::optional<store::AgentRow> displaced)
      : id_(std::move(id)), registry_dir_(std::move(dir)), poll_timeout_ms_(poll), fd_(fd),
        address_(std::move(address)), port_(port), displaced_(std::move(displaced)),
        settlement_(std::make_shared<detail::Settlement>()) {}

  enum class ReadState { More, Complete, Dead };
  void accept_pending(std::chrono::steady_clock::time_point now);
  // Says that the frame on `r`, whose sender was not known, was refused.
  void note_refused(const Reading& r);
  // Reads what has arrived on `r`, never past the end of its frame.
  ReadState read_some(Reading& r);
  void settle_awaiting(const std::vector<int>& readable, std::chrono::steady_clock::time_point now);
  std::optional<ReceivedFrame> finish(Reading r);

  std::string id_;
  std::filesystem::path registry_dir_;
  std::uint32_t poll_timeout_ms_ = 200;
  platform::UniqueFd fd_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::optional<store::AgentRow> displaced_;
  // The registry held open while listening: its write-ahead log then stays
  // in place, and each sender's look-up is a plain read.
  std::optional<store::Database> registry_;
  bool removed_ = false;
  std::vector<Reading> reading_;
  std::deque<Reading> complete_;
  std::shared_ptr<detail::Settlement> settlement_;
  std::function<bool()> listening_;
  bool stopped_seen_ = false;
  std::function<void(std::string_view)> refusal_note_;
  // Declared after fd_: it ends before the socket it accepts on is closed.
  std::unique_ptr<SenderAcceptor> acceptor_;
};

}  // namespace kyt::daemon
