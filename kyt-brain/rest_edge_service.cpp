/*
 * Serves a single wake or suspend request from a peer. Control runs from serve_rest_route into
 * serve_rest_request, which feeds stream chunks to an NDJSON reader until a request appears, then
 * checks the event word, the access list and the startup gate in that order before it touches the
 * endpoint's state. Once reading has ended normally, each path closes this node's sending half
 * through finish_with, with or without a reply line. A failed send replaces the result with an
 * error text.
 */
#include "kyt-brain/rest_edge_service.h"

#include <fmt/format.h>

#include <optional>

#include "kyt-brain/startup_resume_gate.h"
#include "kyt-codec/debug_escape.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-identity/peer_access.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-json/ndjson.h"
#include "kyt-remote/stream_read.h"
#include "kyt-wire/message_records.h"

namespace kyt::brain {

namespace {

using ServeKind = RestServeResult::Kind;

// The event words a peer may send, exactly as written.
std::optional<proto::RestEvent> rest_event_of(std::string_view word) {
  if (word == "wake") return proto::RestEvent::Wake;
  if (word == "suspend") return proto::RestEvent::Suspend;
  return std::nullopt;
}

// Writes `line` (empty: no data) and finishes this node's half.
std::expected<void, std::string> finish_with(daemon::BrokerClient& client, std::uint64_t stream_id,
                                             std::string_view line) {
  // The finish flag goes out even when `line` is empty, so the peer sees the stream end instead of
  // waiting for a reply.
  if (auto sent = remote::send_on_stream(client, stream_id, line, true); !sent)
    return std::unexpected(std::move(sent.error().message));
  return {};
}

std::string reply_line(std::string outcome, std::string detail) {
  return json::ndjson_encode(wire::RestRecord{wire::RestReply{std::move(outcome), std::move(detail)}});
}

}  // namespace

std::string rest_serve_debug(const RestServeResult& result) {
  switch (result.kind) {
    case ServeKind::Refused:
      return "Refused";
    case ServeKind::Edge:
      return "Edge(" + proto::debug_str(result.text) + ")";
    case ServeKind::NoEdge:
      return "NoEdge";
    case ServeKind::Failed:
      return "Failed(" + proto::debug_str(result.text) + ")";
    case ServeKind::BadRequest:
      return "BadRequest(" + proto::debug_str(result.text) + ")";
  }
  // Reached only for a value outside the enum. The switch has no default, which lets a compiler
  // warn when a new kind is left out.
  return "Refused";
}

std::expected<RestServeResult, std::string> serve_rest_request(HandedStream& stream, std::string_view peer_hex) {
  daemon::BrokerClient& client = stream.client;
  const std::uint64_t stream_id = stream.stream_id;
  // Kept outside the callback so that a line split over two chunks can be completed by the second.
  json::NdjsonReader<wire::RestRecord> reader;
  std::optional<wire::RestRequest> request;
  auto end = read_handed_stream(stream, std::nullopt, [&](std::string_view chunk) {
    for (wire::RestRecord& record : reader.feed(chunk)) {
      // Records of another kind, such as a reply, are passed over and reading goes on.
      if (auto* r = std::get_if<wire::RestRequest>(&record)) {
        request = std::move(*r);
        return true;  // anything after the first request is never read
      }
    }
    return false;
  });
  // A failed read returns at once without finishing the stream; a stream that merely ended without
  // a request is answered below with an empty finish.
  if (!end) return std::unexpected(std::move(end.error().message));
  if (!request) {
    if (auto sent = finish_with(client, stream_id, ""); !sent) return std::unexpected(sent.error());
    return RestServeResult{ServeKind::BadRequest, "stream ended before a request"};
  }

  const std::optional<proto::RestEvent> event = rest_event_of(request->event);
  if (!event) {
    // The peer gets the bare word, while the local result adds the op id: "unknown rest event
    // stop" against "unknown event stop (op n1:cli:4)".
    auto sent = finish_with(client, stream_id, reply_line("fail", "unknown rest event " + request->event));
    if (!sent) return std::unexpected(sent.error());
    return RestServeResult{ServeKind::BadRequest,
                           fmt::format("unknown event {} (op {})", request->event, request->op_id)};
  }
  // Comes before the wait and the transition, so a denied peer neither holds this service up nor
  // changes any state.
  if (store::peer_denied_access(request->endpoint, peer_hex, false)) {
    if (auto sent = finish_with(client, stream_id, ""); !sent) return std::unexpected(sent.error());
    return RestServeResult{ServeKind::Refused, ""};
  }

  // A daemon just started may not have brought the endpoint's program back
  // yet: its state is decided once that start's resume is over, not from
  // the program the stop ended.
  (void)startup_resume_gate().wait_settled(kStartupResumeWait);
  // An id that is not valid, or has no perch here, fails with the
  // not-hosted text before it becomes a path.
  auto edge = daemon::transition_endpoint_state(request->endpoint, *event, daemon::unix_now_ms(), std::nullopt);
  RestServeResult result;
  std::string line;
  // Three cases: an error, a success without an edge because the state did not change, and a
  // success with the states before and after. By this point a change has already been applied, so
  // the reply only reports it.
  if (!edge) {
    result = {ServeKind::Failed, edge.error().message()};
    line = reply_line("fail", edge.error().message());
  } else if (!*edge) {
    result = {ServeKind::NoEdge, ""};
    line = reply_line("no_edge", "");
  } else {
    // The same text, for example "Active->Suspended", goes to the peer and into the local result.
    const std::string detail = fmt::format("{}->{}", daemon::rest_state_display((*edge)->from),
                                           daemon::rest_state_display((*edge)->to));
    result = {ServeKind::Edge, detail};
    line = reply_line("edge", detail);
  }
  if (auto sent = finish_with(client, stream_id, line); !sent) return std::unexpected(sent.error());
  return result;
}

// `first` is not needed, because the request is read from the stream itself. Refused, failed and
// bad requests still count as served, giving texts like "rest: NoEdge"; only a broker or stream
// error becomes StreamFailed.
StreamOutcome serve_rest_route(HandedStream& stream, const ServeInput& input, const json::Value& /*first*/) {
  auto result = serve_rest_request(stream, input.peer_hex);
  if (!result) return StreamFailed{std::move(result.error())};
  return StreamServed{"rest: " + rest_serve_debug(*result)};
}

}  // namespace kyt::brain
