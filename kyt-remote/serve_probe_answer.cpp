/*
 * Decides from the identity stores whether a subnet is served to a peer, and answers one probe on
 * a stream the peer opened. answer_serve_probe reads up to the first request, puts its subnet and
 * the peer's id to the given check or to serves_subnet_to, and writes one line that also finishes
 * this side. Success is returned only once that line was sent, so a failed write is an Io error
 * even though the decision was made.
 */
#include "kyt-remote/serve_probe_answer.h"

#include <optional>

#include "kyt-identity/attachment_store.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/ndjson.h"
#include "kyt-remote/stream_read.h"
#include "kyt-wire/link_records.h"

namespace kyt::remote {

bool serves_subnet(std::string_view subnet) {
  const auto store = store::SubnetStore::load();
  bool held = false;
  for (const auto& record : store.subnets) held = held || record.name == subnet;
  // Both halves are needed: a name the node has never held is not detached either, and would
  // otherwise count as served.
  return held && !store::AttachmentStore::load().is_detached(subnet);
}

bool serves_subnet_to(std::string_view subnet, std::string_view peer_hex) {
  return serves_subnet(subnet) && store::RosterStore::load().is_member(subnet, peer_hex);
}

std::expected<ServeProbeAnswered, ServeProbeError> answer_serve_probe(HandedStream& stream,
                                                                     std::string_view peer_node_hex,
                                                                     const ServesSubnetTo& serves) {
  auto io = [](const daemon::BrokerError& e) {
    return std::unexpected(ServeProbeError{ServeProbeError::Kind::Io, e.text()});
  };
  daemon::BrokerClient& client = stream.client;
  const std::uint64_t stream_id = stream.stream_id;
  // Lives across chunks, so a request split over two of them is still put together.
  json::NdjsonReader<wire::ServeProbeRecord> reader;
  std::optional<std::string> asked;
  auto end = read_handed_stream(stream, std::nullopt, [&](std::string_view chunk) {
    for (auto& record : reader.feed(chunk)) {
      if (auto* request = std::get_if<wire::ServeProbeRequest>(&record)) {
        asked = request->serve_probe;
        return true;
      }
    }
    return false;
  });
  if (!end) return io(end.error());
  if (!asked) {
    if (auto sent = send_on_stream(client, stream_id, "", true); !sent) return io(sent.error());
    return std::unexpected(ServeProbeError{ServeProbeError::Kind::BadRequest, "stream ended before a request"});
  }
  // An unset std::function tests false, which is how the default argument selects the stores.
  const bool serving = serves ? serves(*asked, peer_node_hex) : serves_subnet_to(*asked, peer_node_hex);
  wire::ServeProbeRecord reply{wire::ServeProbeReply{serving}};
  if (auto sent = send_on_stream(client, stream_id, json::ndjson_encode(reply), true); !sent) return io(sent.error());
  return ServeProbeAnswered{*asked, serving};
}

}  // namespace kyt::remote
