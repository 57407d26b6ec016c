#pragma once
// The roads of the messaging commands that lead outside this process's own
// reach: the daemon's injection into hosted sessions and the delivery to
// other nodes. Injection goes through the running daemon's broker; a road
// this build lacks answers "not there".
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kyt::cli {

// What the broker did with an injection request.
enum class InjectResult {
  NotHosted,            // not a hosted endpoint, or no broker answered
  Delivered,            // injected into the hosted session
  SpooledActive,        // not injected: the endpoint is mid-turn
  SpooledNoBinary,      // not injected: no working translation binary
};

// The outcome of carrying a message to another node.
struct RemoteOutcome {
  enum class Kind { Ok, Refused, NoPerch, Unconfirmed, Ambiguous, NotFound, UnknownNode, LocalFailed, Failed };
  Kind kind = Kind::NotFound;
  std::string node;  // full node id, for Ok, Refused, NoPerch and Unconfirmed
  // Ok: "delivered", "spooled" or "duplicate"; Ambiguous, UnknownNode,
  // LocalFailed (a file of this data home could not be used) and Failed:
  // detail
  std::string text;
  // Local files that did not decode and were set aside on the way; empty
  // when none.
  std::string set_aside_note;
};

struct MessagingRoads {
  // True when the daemon answers; never starts it.
  std::function<bool()> probe_daemon;
  // True when the target's perch files say it is a listening endpoint that
  // takes injection (no daemon round trip, no registry read): it is hosted
  // unless the registry holds a listener of its own, which the caller looks
  // up itself.
  std::function<bool(std::string_view)> takes_injection;
  // target, sender, text, native; for a target takes_injection admitted.
  std::function<InjectResult(std::string_view, std::string_view, std::string_view, bool)> inject;
  // True when the target's perch holds its idle sentinel.
  std::function<bool(std::string_view)> perch_is_idle;
  // Injects the target's pending spool into its hosted session; how many.
  std::function<std::size_t(std::string_view)> drain_spool_to_endpoint;
  // target, sender, text
  std::function<RemoteOutcome(std::string_view, std::string_view, std::string_view)> send_remote;
};

// The roads of this build (daemon absent, no other nodes).
const MessagingRoads& messaging_roads();

}  // namespace kyt::cli
