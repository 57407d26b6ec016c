#pragma once
// Delivering a message to an agent of this machine: straight onto its
// listener when it is listening, else into its spool.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-delivery/agent_frame.h"
#include "kyt-delivery/delivery_error.h"

namespace kyt::daemon {

enum class LocalDelivery {
  Delivered,   // the agent's listener took the frame and acknowledged it
  Queued,      // the message is stored in the agent's spool
  NoPerch,     // the agent has no perch on this machine
  Empty,       // the message is empty after trimming; nothing was done
  Duplicate,   // the seen key was remembered already; nothing was stored
  NotReached,  // the listener did not take it and, as asked, it was not stored
};

// A delivery's outcome, or the spool's error text when storing failed (the
// message is then not stored anywhere).
using DeliveryResult = std::expected<LocalDelivery, DeliveryError>;

// How long a sender waits for the listener to acknowledge a frame. A
// listener whose output is not being read cannot print, so the sender stores
// the message instead after this short wait; the listener then either drops
// the frame or settles its printed copy against the stored one.
inline constexpr std::chrono::milliseconds kAckWait{300};

// When the target must have a perch here (the ready marker of a live perch,
// or info.json): without one the outcome is NoPerch.
enum class PerchCheck {
  None,         // not looked at
  First,        // looked at before anything else
  BeforeStore,  // looked at when the listener did not take the message and cannot have shown it
};

// Where a message goes that the listener did not take. After a frame that
// was written but not acknowledged the listener may have shown it: the copy
// stored then is tied to that connection, so the listener settles its shown
// copy against the stored one instead of showing the message twice.
enum class StoreRule {
  Always,    // into the spool
  OnlyTied,  // into the spool only when tied to such a connection; else NotReached
  Never,     // nowhere: NotReached
};

// What a caller found in the registry for the target before delivering
// (see live_listener_address): the address to try, or none.
struct ListenerLookup {
  std::optional<std::string> address;
};

struct DeliveryOptions {
  std::filesystem::path registry_dir;  // where the listeners are registered (the perch tree)
  // Set when the caller has just read the registry itself: the listener is
  // tried at this address (or not at all) without reading it again. Unset,
  // deliver reads it.
  std::optional<ListenerLookup> listener;
  bool trim = false;                   // trim_message first: Empty when nothing is left
  PerchCheck perch = PerchCheck::None;
  StoreRule store = StoreRule::Always;
  std::string window = "default";  // the spool window; "active_only" is stored without trying the listener
  bool ephemeral = false;          // the spool row's ephemeral mark
  // When set (a message another node sent), sent with the frame: the
  // listener records it in the spool in the same step as it takes the
  // frame. Before a tied copy is stored it is remembered here: a key
  // recorded already (by the listener, or earlier) gives Duplicate and
  // stores nothing, since whoever recorded it shows the message (Queued
  // when the listener that took the frame recorded it and holds its copy).
  std::string seen_key;
};

// Delivers `message` to agent `target`: the listener first (connecting with
// a 2-second time-out; a connection refused by a dead agent removes its stale
// registry row), then, as `options` say, the spool (channel "any"). The
// store holds the id's turn (store::take_endpoint_turn) and is made only
// into a perch that is there then (NoPerch otherwise, whatever `perch`
// says), so a purge is wholly before or after it. Fails only when storing
// fails.
DeliveryResult deliver(std::string_view target, const AgentMessage& message, const DeliveryOptions& options);

// The address a sender tries for agent `target`: its registry row when the
// recorded process runs (one registry read); otherwise the registry is
// swept of dead rows first and the row that is left, if any. nullopt when
// there is no registry or no row.
std::optional<std::string> live_listener_address(std::string_view target, const std::filesystem::path& registry_dir);

// `text` (UTF-8) without surrounding Unicode white space.
std::string trim_message(std::string_view text);

// True when <perch>/ready exists and the perch is live.
bool perch_is_listening(std::string_view id);
// True when <perch>/info.json exists.
bool perch_exists(std::string_view id);

}  // namespace kyt::daemon
