#pragma once
// Delivering a message to an agent of this machine: straight onto its
// listener when it is listening, else into its spool.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kyt::daemon {

enum class LocalDelivery {
  Delivered,  // the agent's listener took the frame and acknowledged it
  Queued,     // the message is stored in the agent's spool
  NoPerch,    // the agent has no perch on this machine
  Empty,      // the message is empty after trimming; nothing was done
};

// How long a sender waits for the listener to acknowledge a frame. A
// listener whose output is not being read cannot print, so the sender stores
// the message instead after this short wait; the listener then either drops
// the frame or settles its printed copy against the stored one.
inline constexpr std::chrono::milliseconds kAckWait{300};

// `text` (UTF-8) without surrounding Unicode white space.
std::string trim_message(std::string_view text);

// True when <perch>/ready exists and the perch is live.
bool perch_is_listening(std::string_view id);
// True when <perch>/info.json exists.
bool perch_exists(std::string_view id);

// True when one frame reached the target's listener and was acknowledged
// (printed) by it. Connects with a 2-second time-out; a connection refused
// by a dead agent removes its stale registry row. Never fails otherwise.
// The delivering functions below go further: after a frame that was written
// but not acknowledged they store the message tied to the connection, so
// the listener can tell a printed live copy from the stored one.
bool deliver_over_listener(std::string_view target, std::string_view from, std::string_view body,
                           const std::filesystem::path& registry_dir);

// One attempt on the target's listener, for callers that store the message
// themselves: after GaveUp the listener may have shown the frame, so the
// stored copy must be tied to `ref` (Spool::enqueue_after_live).
struct ListenerAttempt {
  enum class Kind { Delivered, NotReached, GaveUp };
  Kind kind = Kind::NotReached;
  std::string ref;  // GaveUp: the connection's live_frame_ref
};
ListenerAttempt attempt_listener(std::string_view target, std::string_view from, std::string_view body,
                                 const std::filesystem::path& registry_dir);

// Delivered when the listener took the body, else Queued after enqueuing it
// with window "default"; the spool's error text when that insert failed.
std::expected<LocalDelivery, std::string> deliver_or_spool(std::string_view target,
                                                           std::string_view from,
                                                           std::string_view body,
                                                           const std::filesystem::path& registry_dir);

// The send command's delivery: Empty, Delivered (not tried for window
// "active_only"), NoPerch (no listener, neither listening nor a perch), or
// Queued with the
// window, channel "any" and the ephemeral mark; the spool's error text when
// the insert failed (the message is then not stored anywhere).
std::expected<LocalDelivery, std::string> deliver_local(std::string_view target,
                                                        std::string_view from,
                                                        std::string_view body,
                                                        const std::filesystem::path& registry_dir,
                                                        std::string_view window, bool ephemeral);

// deliver_local without windows (window "default", not ephemeral).
std::expected<LocalDelivery, std::string> deliver_to_agent(std::string_view target,
                                                           std::string_view from,
                                                           std::string_view body,
                                                           const std::filesystem::path& registry_dir);

// Spools with window "active_only" without trying the listener: Empty,
// NoPerch (no info.json) or Queued; the spool's error text on failure.
std::expected<LocalDelivery, std::string> queue_active_only(std::string_view target,
                                                            std::string_view from,
                                                            std::string_view body);

}  // namespace kyt::daemon
