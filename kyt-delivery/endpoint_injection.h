#pragma once
// Handing a message to a broker-hosted endpoint: its translation binary
// types it into the session.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kyt::daemon {

class BrokerClient;

struct InjectOutcome {
  enum class Kind { Delivered, NotDelivered, Failed };
  Kind kind = Kind::Failed;
  bool spool_deferred = false;  // with NotDelivered: the endpoint is active
  bool operator==(const InjectOutcome&) const = default;
};

// The text as it may be typed: C0 controls (but a final line feed; a tab
// becomes a blank), DEL and C1 controls removed, so a message can neither
// press keys of its own nor submit a line early.
std::string typed_message_text(std::string_view text);

// True for a listening endpoint without a listener of its own whose
// info.json says it is controllable. Decided from this machine's files:
// info.json first, so an endpoint that is not controllable costs no
// registry read; an id that cannot name a perch is false.
bool endpoint_takes_injection(std::string_view endpoint, const std::filesystem::path& root);
// endpoint_takes_injection without the registry: for a caller that has
// found no listener of the endpoint's own in the registry itself.
bool endpoint_takes_injection_by_perch(std::string_view endpoint);

// For an endpoint that takes injection (endpoint_takes_injection, checked
// here; Failed otherwise): wraps the body as a msg event (unless it already
// is EVENT markup), adds a line feed and asks the broker ("endpoint-input")
// to type it. The broker's socket is the daemon's unless `socket_name` is
// given.
InjectOutcome inject_endpoint_message(std::string_view endpoint, std::string_view from, std::string_view body,
                                      const std::filesystem::path& root, bool native,
                                      std::optional<std::string> socket_name = std::nullopt);
// inject_endpoint_message for a caller that has just checked
// endpoint_takes_injection itself: the check is not made again.
InjectOutcome inject_checked_endpoint_message(std::string_view endpoint, std::string_view from,
                                              std::string_view body, bool native,
                                              std::optional<std::string> socket_name = std::nullopt);
// inject_checked_endpoint_message over `client`, a broker connection the
// caller keeps (its operations should have a read deadline): Failed when the
// exchange fails, after which the caller drops the connection.
InjectOutcome inject_checked_endpoint_message_on(BrokerClient& client, std::string_view endpoint,
                                                 std::string_view from, std::string_view body, bool native);

// Types the endpoint's pending spool messages into its hosted session, in
// id order, stopping at the first one the broker does not deliver. Drains of
// one endpoint take turns, and a row is marked delivered only once the
// broker delivered it, so a drain that dies loses nothing. Undelivered
// ephemeral rows are dropped afterwards. Each delivered row is stamped as
// taken by this process on the "idle-inject" leg. The number delivered.
// Its IDLE_PARKED_DRAIN lines go to `note` (standard error when none).
std::size_t drain_spool_to_endpoint(std::string_view endpoint, const std::filesystem::path& root,
                                    std::optional<std::string> socket_name = std::nullopt,
                                    const std::function<void(std::string_view)>& note = {});

// True for an endpoint that takes injection, whose perch holds its ".idle"
// marker and whose spool has pending messages; every failure is false.
bool perch_has_pending_messages(std::string_view endpoint, const std::filesystem::path& root);

}  // namespace kyt::daemon
