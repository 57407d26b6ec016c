#pragma once
// Local delivery of a message that another node sent to one of this node's
// endpoints: the access gate, the perch check, repeat suppression, the guard
// that keeps a non-gateway sender from passing text off as the user's, then
// the listener, the broker-hosted session or the spool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "kyt-brain/kept_broker_connection.h"
#include "kyt-brain/wan_access_gate.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-wire/message_records.h"

namespace kyt::brain {

enum class WanDelivery {
  Delivered,          // the target's listener took it
  DeliveredInjected,  // typed into the target's broker-hosted session
  Spooled,            // stored in the target's spool
  Duplicate,          // this sender's op_id was already accepted for the target
  Refused,            // the target's access list does not admit the sending node
  NoPerch,            // no perch for the target here, or its spool cannot be used
};

// The word answered to the sender: "delivered" (both delivered kinds),
// "spooled", "duplicate", "refused" or "no_perch".
std::string_view wan_delivery_word(WanDelivery delivery);

// What delivery reads besides the message.
struct WanDeliveryContext {
  std::filesystem::path perch_root;  // the perch tree (its .registry holds the listeners)
  // The registry rows of an endpoint id across this node's subnets (the
  // registry host's instances_of); empty when unset.
  std::function<std::vector<proto::Instance>(std::string_view endpoint_id)> instances_of;
  // The broker connection hosted sessions are typed through, kept across
  // messages; unset: one to the daemon's socket for this message.
  std::shared_ptr<KeptBrokerConnection> broker;
  // The access gate with what it reads kept; unset: read for this message.
  std::shared_ptr<WanAccessGate> gate;
  // Unix milliseconds; the system clock when unset.
  std::function<std::uint64_t()> now_ms;
};

// The key under which an accepted message is remembered in the target's
// spool: "<sending node>/<op_id>", so one node cannot use up the operation
// ids of another.
std::string wan_seen_key(std::string_view sending_node, std::string_view op_id);

// The most nodes a message sent on may name as the ones it came through.
inline constexpr std::size_t kMaxOriginNodes = 8;

// The nodes a WanMessage's origin names, oldest first (comma-separated node
// ids in hex); nullopt when one is no node id or there are more than
// kMaxOriginNodes.
std::optional<std::vector<std::string>> origin_chain(std::string_view origin);

// True when `from` is a gateway endpoint hosted on `sending_node` by the
// registry rows `rows` of that endpoint id.
bool sender_is_gateway(const std::vector<proto::Instance>& rows, std::string_view sending_node);

// The body an endpoint receives from a sender that is not a gateway: a single
// "user-msg" event element becomes a "msg" element with the same from
// attribute and inner text; event markup that is not exactly one element, or
// a single "msg" element whose from attribute is not `sender_name`, is
// wrapped whole as a msg event from `sender_name`, so it shows as text; any
// other body is unchanged.
std::string guard_non_gateway_body(std::string_view body, std::string_view sender_name);

// Delivers `message` from `sending_node` (its id as 64 lower-case hex
// digits). Never fails: every failure maps to one of the results. A
// message with an origin (sent on by `sending_node` for another node's
// send) is Refused unless the access rules let every node of it and the
// sending node through; it is kept under all of them (its seen key's node
// part "<origin>,<sending node>"), so sending it on again names them all.
WanDelivery deliver_wan_message(const wire::WanMessage& message, std::string_view sending_node,
                                const WanDeliveryContext& context);

// deliver_wan_message's last step, for a message no listener or hosted
// program took: stores it under `seen_key` in the id's turn, into a perch
// that is there then. Spooled, Duplicate (the key was recorded for this
// message), or NoPerch (no perch then, nothing made, or the spool failed).
WanDelivery store_wan_message(std::string_view target, std::string_view sender_name, std::string_view text,
                              std::string_view seen_key);

}  // namespace kyt::brain
