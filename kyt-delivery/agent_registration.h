#pragma once
// Registering an agent of this machine as reachable: its perch, info.json,
// ready marker, session entry, listener and the spool backlog waiting for it.
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-delivery/agent_listener.h"
#include "kyt-delivery/delivery_error.h"
#include "kyt-store/perch_record.h"
#include "kyt-store/spool.h"

namespace kyt::daemon {

// Poll time-out of a registered agent's listener.
inline constexpr std::uint32_t kReadyPollMs = 200;

// The session id of a new registration: ULK_SESSION_ID when set, valid
// UTF-8 and not empty; else "sess-{pid}-{unix nanoseconds}".
std::string registration_session_id();

// True once `kyt endpoint stop` or a purge took the listener of `id` this
// process holds: the ready marker in `perch` is gone and the registry in
// `registry_dir` no longer names this process for the id. A listener told
// so takes nothing more: what comes stays queued for the next one.
bool listener_was_stopped(std::string_view id, const std::filesystem::path& perch,
                          const std::filesystem::path& registry_dir);

class AgentRegistration {
 public:
  AgentRegistration(std::string id, AgentListener listener, std::filesystem::path perch,
                    std::vector<store::TakenRow> backlog, std::optional<store::InfoJson> previous,
                    std::optional<store::InfoJson> own = std::nullopt)
      : id_(std::move(id)), listener_(std::move(listener)), perch_(std::move(perch)),
        backlog_(std::move(backlog)), previous_(std::move(previous)), own_(std::move(own)) {}
  AgentRegistration(AgentRegistration&& other) noexcept;
  AgentRegistration& operator=(AgentRegistration&&) = delete;
  AgentRegistration(const AgentRegistration&) = delete;
  // Releases the registration (see release()).
  ~AgentRegistration();

  // Waits up to the poll time-out for one frame on the listener; nullopt
  // when none came. The frame was taken in the id's turn while the
  // registration listened (none once a stop took it): the caller shows it
  // and acknowledges it, even when a stop came since.
  std::optional<ReceivedFrame> receive() { return listener_.accept_one_frame(); }
  // Waits for one frame until `wake_fd` (when not -1) is readable or
  // `timeout` passes, no limit when nullopt; nullopt when none came.
  std::optional<ReceivedFrame> receive_or_wake(int wake_fd, std::optional<std::chrono::milliseconds> timeout) {
    return listener_.accept_frame_or_wake(wake_fd, timeout);
  }

  // Claims for this process every pending, not deferred message of the
  // perch's spool that no live process has claimed, oldest first (the
  // stored copies of live frames still being settled are left out); empty
  // on a spool failure. Hand them to show_rows. With `others_claim`, it is
  // set when other live processes hold claims on the spool.
  std::vector<store::TakenRow> pending_backlog(bool* others_claim = nullptr) const;
  // Calls `show` for each claimed row in order and marks a row taken
  // (stamped as taken by this process, leg relay-backlog) only after `show`
  // returned true for it. When `show` refuses a row, that row and the rest
  // go back to pending and false is returned.
  bool show_rows(const std::vector<store::TakenRow>& rows,
                 const std::function<bool(const store::TakenRow&)>& show) const;

  // Live frames shown while their sender gave up and stored the message:
  // marks each stored copy taken (or records that it was shown, when the
  // sender has not stored it yet), so it is not shown again.
  void settle_live_copies();

  // The messages claimed during registration, in spool order (moved out);
  // they stay undelivered until shown with show_rows.
  std::vector<store::TakenRow> take_initial_backlog() { return std::move(backlog_); }

  // Gives up what this registration holds, failures ignored: the listener's
  // registry row (a row it displaced from another live registration of the
  // id is put back), and, unless another live process holds the id now,
  // the ready marker; when that other process had written info.json before
  // us, its record is put back too. Closes the listener. Idempotent.
  void release();

  // listener_was_stopped for this registration, or its listener found so
  // as it took a frame (the frame was then left to its sender).
  bool stopped() const {
    return listener_.stopped_seen() || listener_was_stopped(id_, perch_, listener_.registry_dir());
  }
  // Closes the listener of a registration that was stopped, touching
  // neither the registry nor the perch: the stop took both.
  void detach();

  // Who holds the id's listener row, as this registration looks while it
  // runs: this one; another listener of this machine that took it since
  // and still runs (`pid`); or one that took it and has ended without
  // giving it back (killed), whose row and record this registration has
  // just taken back (`pid` the ended one), so the id lists and is reached
  // here again. A stopped registration takes nothing back.
  struct Holder {
    enum class Kind : std::uint8_t { Ours, Another, TakenBack } kind = Kind::Ours;
    std::uint32_t pid = 0;
  };
  Holder look_at_holder();

  const std::string& id() const { return id_; }
  const std::filesystem::path& perch() const { return perch_; }

 private:
  std::string id_;
  AgentListener listener_;
  std::filesystem::path perch_;
  bool released_ = false;
  std::vector<store::TakenRow> backlog_;
  std::optional<store::InfoJson> previous_;
  std::optional<store::InfoJson> own_;  // the record this registration wrote
};

// Calls `show` for each row claimed from the spool of `perch` (in order)
// and marks a row taken (stamped `leg`, this process) only after `show`
// returned true for it, so a process that dies between taking and showing
// loses nothing: its claims go back to pending. When `show` refuses a row,
// that row and the rest go back to pending and false is returned.
bool show_claimed_rows(const std::filesystem::path& perch, const std::vector<store::TakenRow>& rows,
                       store::TakeLeg leg, const std::function<bool(const store::TakenRow&)>& show);

// Settles the live copies `listener` printed whose sender gave up and
// stored the message in the spool of `perch`: each stored copy is marked
// taken (or recorded as printed), so it is not shown again.
void settle_abandoned_frames(AgentListener& listener, const std::filesystem::path& perch);


// Registers `id` (with `home_subnet` for a new endpoint) in the order:
// validate id, perch folder, home subnet, info.json, ready marker, session
// entry, listener, backlog. The registration, or the failing step's text
// ("Failed to create perch dir: {}", "HOME: {}", "Failed to write
// info.json: {}", "Failed to write ready marker: {}", the listener's text,
// "Failed to drain spool backlog: {}") or the id rule's message.
std::expected<AgentRegistration, DeliveryError> register_agent(std::string_view id,
                                                             std::optional<std::string_view> home_subnet);

}  // namespace kyt::daemon
