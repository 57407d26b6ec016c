/*
 * Works out from a stream's parsed first record which hosted session or local endpoint it names,
 * and gives a value only when that can be established. The attach check asks the broker through
 * the caller's client, while the transfer check needs only the name and its perch.
 */
#include "kyt-brain/stream_route_checks.h"

#include "kyt-brain/stream_dispatcher.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-ipc/connect_broker.h"
#include "kyt-proto/endpoint_id.h"

namespace kyt::brain {

namespace {

// Null for a record that is not an object too, so callers need no check of their own.
const json::Value* key(const json::Value& value, std::string_view name) {
  return value.is_object() ? value.find(name) : nullptr;
}

std::optional<std::string> non_empty_text(const json::Value& value, std::string_view name) {
  const json::Value* v = key(value, name);
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::optional<AttachTarget> identify_attach_session(daemon::BrokerClient& client, const json::Value& first) {
  if (auto endpoint = non_empty_text(first, "endpoint_id")) {
    auto found = daemon::find_endpoint_session_row(client, *endpoint);
    if (!found || !*found) return std::nullopt;
    return AttachTarget{*endpoint, (*found)->session_id, true, std::move((*found)->run)};
  }
  const json::Value* id = key(first, "session_id");
  if (id == nullptr) return std::nullopt;
  std::uint64_t session_id = 0;
  // Either integer kind is taken; a Signed -1 fails the sign test before the cast could turn it
  // into a huge id.
  if (id->kind() == json::Value::Kind::Unsigned) {
    session_id = id->as_u64();
  } else if (id->kind() == json::Value::Kind::Signed && id->as_i64() >= 0) {
    session_id = static_cast<std::uint64_t>(id->as_i64());
  } else {
    return std::nullopt;
  }
  auto row = labelled_session(client, session_id);
  if (!row) return std::nullopt;
  return AttachTarget{std::move(row->endpoint), session_id, false, std::move(row->run)};
}

std::expected<std::string, std::string_view> transfer_endpoint(const json::Value& first) {
  auto endpoint = non_empty_text(first, "endpoint");
  if (!endpoint) return std::unexpected(kTransferRefused);
  // The name's form is tested first, so a malformed one never reaches the perch lookup.
  if (!proto::validate_endpoint_id(*endpoint) || !daemon::perch_exists(*endpoint))
    return std::unexpected(kTransferUnknownEndpoint);
  return std::move(*endpoint);
}

}  // namespace kyt::brain
