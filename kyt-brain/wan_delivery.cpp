#include "kyt-brain/wan_delivery.h"

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-delivery/endpoint_injection.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/endpoint_type.h"
#include "kyt-proto/event_markup.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/spool.h"

namespace kyt::brain {

namespace {

constexpr std::string_view kOpen = "<EVENT";
constexpr std::string_view kClose = "</EVENT>";

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// True when `text` reads as exactly one event element: one opening and one
// closing tag, the opening at the start and the closing at the end.
bool single_event_element(std::string_view text) {
  text = proto::trim_white_space(text);
  return text.starts_with(kOpen) && text.ends_with(kClose) && count_of(text, kOpen) == 1 &&
         count_of(text, kClose) == 1;
}

}  // namespace

std::string_view wan_delivery_word(WanDelivery delivery) {
  switch (delivery) {
    case WanDelivery::Delivered:
    case WanDelivery::DeliveredInjected:
      return "delivered";
    case WanDelivery::Spooled:
      return "spooled";
    case WanDelivery::Duplicate:
      return "duplicate";
    case WanDelivery::Refused:
      return "refused";
    case WanDelivery::NoPerch:
      return "no_perch";
  }
  return "no_perch";
}

std::optional<std::vector<std::string>> origin_chain(std::string_view origin) {
  std::vector<std::string> chain;
  for (std::size_t at = 0;;) {
    const std::size_t comma = origin.find(',', at);
    const std::string_view node = origin.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (!proto::is_node_id_hex(node) || chain.size() == kMaxOriginNodes) return std::nullopt;
    chain.emplace_back(node);
    if (comma == std::string_view::npos) return chain;
    at = comma + 1;
  }
}

std::string wan_seen_key(std::string_view sending_node, std::string_view op_id) {
  std::string key(sending_node);
  key += '/';
  key += op_id;
  return key;
}

bool sender_is_gateway(const std::vector<proto::Instance>& rows, std::string_view sending_node) {
  for (const proto::Instance& row : rows) {
    if (row.node != sending_node || !row.endpoint_type) continue;
    if (proto::is_gateway_endpoint(proto::EndpointType::parse(*row.endpoint_type))) return true;
  }
  return false;
}

std::string guard_non_gateway_body(std::string_view body, std::string_view sender_name) {
  const bool markup = proto::is_event_markup(body) || proto::parse_event(body).has_value();
  if (!markup) return std::string(body);
  if (!single_event_element(body)) return proto::render_msg_event(sender_name, body);
  auto event = proto::parse_event(body);
  if (!event) return std::string(body);
  // A message element names its sender: one naming anybody but the sending
  // endpoint would let a peer choose the sender the recipient sees.
  if (event->event_type == "msg" && event->from_attr() != sender_name)
    return proto::render_msg_event(sender_name, body);
  if (event->event_type != "user-msg") return std::string(body);
  // An ordinary sender's user message loses the user's authority and
  // becomes a plain message; one naming another sender is shown as text
  // from the real sender, like a message element naming another.
  if (event->from_attr() != sender_name) return proto::render_msg_event(sender_name, body);
  return proto::render_msg_event(sender_name, event->body);
}

WanDelivery deliver_wan_message(const wire::WanMessage& message, std::string_view sending_node,
                                const WanDeliveryContext& context) {
  // The target names a folder: only a valid endpoint id may.
  if (!proto::validate_endpoint_id(message.target)) return WanDelivery::NoPerch;
  const std::string& target = message.target;
  // Text from another node reaches terminals and hosted programs: no
  // control characters in it.
  const std::string from = proto::terminal_safe_line(message.from);
  const std::string body = proto::terminal_safe(message.body);

  const std::uint64_t now = context.now_ms ? context.now_ms() : daemon::unix_now_ms();
  const std::shared_ptr<WanAccessGate> gate = context.gate ? context.gate : std::make_shared<WanAccessGate>();
  if (gate->denies(target, sending_node, now)) return WanDelivery::Refused;
  // A message sent on from the machine its sender's send stored it on: every
  // machine it came through must be let through too, so sending it on gains
  // nobody an access the list does not give.
  if (message.origin) {
    const std::optional<std::vector<std::string>> chain = origin_chain(*message.origin);
    if (!chain) return WanDelivery::Refused;
    for (const std::string& node : *chain)
      if (gate->denies(target, node, now)) return WanDelivery::Refused;
  }

  if (!daemon::perch_exists(target)) return WanDelivery::NoPerch;
  const std::filesystem::path perch = store::perch_dir(target);

  const std::string sender_name = from.empty() ? store::display_node(sending_node, std::nullopt) : from;
  const bool gateway =
      !from.empty() && context.instances_of && sender_is_gateway(context.instances_of(from), sending_node);
  const std::string text = gateway ? body : guard_non_gateway_body(body, sender_name);

  // A repeat is the same id with the same message; the same id with
  // another message is a new one from a sender whose ids came round again.
  // The look holds the id's turn, so the spool's open makes no perch folder
  // again that a purge has just removed.
  // A message sent on is kept under every node it came through, this
  // sending node last, so that sending it on again names them all.
  const std::string seen_key =
      wan_seen_key(message.origin ? *message.origin + "," + std::string(sending_node) : std::string(sending_node),
                   message.op_id);
  auto seen = [&]() -> store::StoreResult<bool> {
    auto turn = store::take_endpoint_turn(target);
    if (!daemon::perch_exists(target))
      return std::unexpected(store::StoreError::make(store::StoreErrc::NotFound, "no perch"));
    return store::Spool::seen_op(perch, seen_key, sender_name, text);
  }();
  if (!seen) return WanDelivery::NoPerch;
  if (*seen) return WanDelivery::Duplicate;

  // The listener first; a copy stored because the listener may have shown
  // the message is tied to that attempt, so the listener settles it instead
  // of showing the message a second time.
  auto live = daemon::deliver(target, {sender_name, text},
                              {.registry_dir = context.perch_root,
                               .store = daemon::StoreRule::OnlyTied,
                               .seen_key = seen_key});
  if (!live) return WanDelivery::NoPerch;
  switch (*live) {
    case daemon::LocalDelivery::Delivered:
      return WanDelivery::Delivered;
    case daemon::LocalDelivery::Queued:
      return WanDelivery::Spooled;
    case daemon::LocalDelivery::Duplicate:
      return WanDelivery::Duplicate;
    case daemon::LocalDelivery::NotReached:
    case daemon::LocalDelivery::NoPerch:  // not asked for here
    case daemon::LocalDelivery::Empty:    // not asked for here
      break;
  }
  daemon::InjectOutcome injected;
  if (daemon::endpoint_takes_injection(target, context.perch_root)) {
    const std::shared_ptr<KeptBrokerConnection> broker =
        context.broker ? context.broker : std::make_shared<KeptBrokerConnection>("");
    (void)broker->use([&](daemon::BrokerClient& client) {
      injected = daemon::inject_checked_endpoint_message_on(client, target, sender_name, text, false);
      return injected.kind != daemon::InjectOutcome::Kind::Failed;
    });
  }
  if (injected.kind == daemon::InjectOutcome::Kind::Delivered) {
    (void)store::Spool::remember_op(perch, seen_key, sender_name, text);
    return WanDelivery::DeliveredInjected;
  }
  return store_wan_message(target, sender_name, text, seen_key);
}

WanDelivery store_wan_message(std::string_view target, std::string_view sender_name, std::string_view text,
                              std::string_view seen_key) {
  // Stored in the id's turn into a perch that is there then: a purge is
  // wholly before (no perch) or after (the message goes with the spool).
  auto turn = store::take_endpoint_turn(target);
  if (!daemon::perch_exists(target)) return WanDelivery::NoPerch;
  auto spooled = store::Spool::enqueue_remote(store::perch_dir(target), sender_name, text, seen_key);
  if (!spooled) return WanDelivery::NoPerch;
  return *spooled ? WanDelivery::Spooled : WanDelivery::Duplicate;
}

}  // namespace kyt::brain
