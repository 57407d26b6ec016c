/*
 * Carries out request and answer exchanges with a far node, each on a new stream opened through
 * the broker. open_and_ask writes the request and subscribes, read_first hands records to a
 * callback until one is accepted, and each exchange then turns the way reading ended into its own
 * result. exchange_wan_message does these steps itself, because it must tell a failure before the
 * message was handed over from one after it. The attach writers leave their stream open for more
 * records, and send_remote_wake puts a dial and at most one retry around a rest request.
 */
#include "kyt-remote/stream_clients.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyt-codec/base64.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-json/ndjson.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-proto/attach_record.h"
#include "kyt-remote/redial.h"
#include "kyt-remote/stream_read.h"
#include "kyt-wire/link_records.h"

namespace kyt::remote {

namespace {

// Opens a stream, writes `line` with finish set and subscribes from 0.
BrokerResult<std::uint64_t> open_and_ask(BrokerClient& client, std::uint64_t conn_id, std::optional<daemon::OpTag> op,
                                         const std::string& line) {
  auto opened = client.net_stream_open(conn_id, op);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint64_t stream = opened->stream_id;
  if (auto sent = send_on_stream(client, stream, line, true); !sent) return std::unexpected(std::move(sent.error()));
  // The write comes first, so the answer may arrive before this call; starting at 0 asks for the
  // stream from its beginning and does not skip it.
  if (auto sub = client.net_stream_subscribe(stream, 0); !sub) return std::unexpected(std::move(sub.error()));
  return stream;
}

// Reads records of type R on the stream until `take` accepts one
// (Settled), the stream ends (Eof) or the bound passes (TimedOut).
template <class R, class Take>
BrokerResult<StreamEnd> read_first(BrokerClient& client, std::uint64_t stream,
                                   std::optional<std::chrono::milliseconds> bound, Take take) {
  // One reader serves the whole stream and keeps an unfinished line until a later chunk completes
  // it.
  json::NdjsonReader<R> reader;
  return read_stream_answer(client, stream, bound, [&](std::string_view chunk) {
    // Returning at the first accepted record leaves the rest of the chunk unread by the caller, so
    // later answers on the same stream have no effect.
    for (R& record : reader.feed(chunk))
      if (take(record)) return true;
    return false;
  });
}

}  // namespace

WanOutcome parse_wan_outcome(std::string_view word) {
  if (word == "delivered") return WanOutcome::Delivered;
  if (word == "spooled") return WanOutcome::Spooled;
  if (word == "duplicate") return WanOutcome::Duplicate;
  if (word == "refused") return WanOutcome::Refused;
  if (word == "no_perch") return WanOutcome::NoPerch;
  // Ended and TimedOut have no word here: exchange_wan_message sets them from the way reading
  // stopped.
  return WanOutcome::Unconfirmed;
}

BrokerResult<WanOutcome> exchange_wan_message(BrokerClient& client, std::uint64_t conn_id,
                                              const wire::WanMessage& message,
                                              std::optional<std::chrono::milliseconds> reply_bound) {
  auto opened = client.net_stream_open(conn_id, std::nullopt);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A send that fails was not handed to the broker whole (refused here, or
  // its frame not written): nothing left. Once it was handed over, the
  // message may reach the far node, so a later failure is no proof that it
  // did not: unconfirmed (the far node drops a retry it already took).
  const std::uint64_t stream = opened->stream_id;
  if (auto sent = send_on_stream(client, stream, json::ndjson_encode(message), true); !sent)
    return std::unexpected(std::move(sent.error()));
  if (!client.net_stream_subscribe(stream, 0)) return WanOutcome::Unconfirmed;
  WanOutcome outcome = WanOutcome::Unconfirmed;
  json::NdjsonReader<wire::WanReply> reader;
  auto end = read_stream_answer(client, stream, reply_bound, [&](std::string_view chunk) {
    for (wire::WanReply& reply : reader.feed(chunk)) {
      outcome = parse_wan_outcome(reply.outcome);
      // Any reply settles the exchange, even one with an unknown word: "accepted" gives
      // Unconfirmed at once, and a "delivered" on the next line would not be looked at.
      return true;
    }
    return false;
  });
  if (!end) return WanOutcome::Unconfirmed;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when StreamEnd gains a value.
  switch (*end) {
    case StreamEnd::Settled:
      return outcome;
    case StreamEnd::Eof:
      return WanOutcome::Ended;
    case StreamEnd::TimedOut:
      break;
  }
  return WanOutcome::TimedOut;
}

BrokerResult<bool> probe_remote_serving(BrokerClient& client, std::uint64_t conn_id, std::string_view subnet,
                                        std::optional<std::chrono::milliseconds> reply_bound) {
  wire::ServeProbeRecord request{wire::ServeProbeRequest{std::string(subnet)}};
  auto stream = open_and_ask(client, conn_id, std::nullopt, json::ndjson_encode(request));
  if (!stream) return std::unexpected(std::move(stream.error()));
  bool serving = false;
  auto got = read_first<wire::ServeProbeRecord>(client, *stream, reply_bound, [&](const wire::ServeProbeRecord& r) {
    const auto* reply = std::get_if<wire::ServeProbeReply>(&r);
    // A request record on this stream is passed over rather than taken as an answer, and reading
    // goes on to the next record.
    if (!reply) return false;
    serving = reply->serving;
    return true;
  });
  if (!got) return std::unexpected(std::move(got.error()));
  // A caller cannot tell a peer that said no from one that ended the stream or stayed silent; only
  // a broker failure is reported apart, as the error above.
  return *got == StreamEnd::Settled && serving;
}

BrokerResult<RestRequestResult> send_rest_request(BrokerClient& client, std::uint64_t conn_id,
                                                  std::string_view endpoint, std::string_view event,
                                                  std::string_view op_id, std::uint64_t stream_op,
                                                  proto::Minter minter,
                                                  std::optional<std::chrono::milliseconds> reply_bound) {
  // Two identities are in play: op_id is text inside the request for the far node, while stream_op
  // and minter tag the open at the broker. They are not checked against each other, so the caller
  // must keep them in step.
  wire::RestRecord request{wire::RestRequest{std::string(endpoint), std::string(event), std::string(op_id)}};
  auto stream = open_and_ask(client, conn_id, daemon::OpTag{stream_op, minter}, json::ndjson_encode(request));
  if (!stream) return std::unexpected(std::move(stream.error()));
  RestRequestResult result;
  auto got = read_first<wire::RestRecord>(client, *stream, reply_bound, [&](const wire::RestRecord& r) {
    const auto* reply = std::get_if<wire::RestReply>(&r);
    if (!reply) return false;
    // The words are compared exactly, and one that is not known counts as Failed with its detail
    // kept: "Edge" with detail "d" gives Failed and "d". The detail of a "no_edge" reply is
    // dropped.
    if (reply->outcome == "edge") result = {RestRequestResult::Kind::Edge, reply->detail};
    else if (reply->outcome == "no_edge") result = {RestRequestResult::Kind::NoEdge, ""};
    else result = {RestRequestResult::Kind::Failed, reply->detail};
    return true;
  });
  if (!got) return std::unexpected(std::move(got.error()));
  // The third field separates a passed bound from an ended stream. send_remote_wake relies on it,
  // as only the ended stream may lead to a retry.
  if (*got != StreamEnd::Settled)
    return RestRequestResult{RestRequestResult::Kind::NoReply, "", *got == StreamEnd::TimedOut};
  return result;
}

BrokerResult<ShellLinkAnswer> exchange_shell_link(BrokerClient& client, std::uint64_t conn_id,
                                                  const ShellLinkAsk& ask, std::uint64_t stream_op,
                                                  proto::Minter minter,
                                                  std::optional<std::chrono::milliseconds> reply_bound) {
  wire::ShellLinkRecord request{wire::ShellLinkRequest{ask.owner, ask.shell_ref, ask.action, ask.args, ask.op_id}};
  auto stream = open_and_ask(client, conn_id, daemon::OpTag{stream_op, minter}, json::ndjson_encode(request));
  if (!stream) return std::unexpected(std::move(stream.error()));
  ShellLinkAnswer answer;
  auto got = read_first<wire::ShellLinkRecord>(client, *stream, reply_bound, [&](const wire::ShellLinkRecord& r) {
    const auto* reply = std::get_if<wire::ShellLinkReply>(&r);
    if (!reply) return false;
    // The outcome word itself is not kept for Other: a "needs_approval" reply reaches the caller
    // only through its detail text.
    if (reply->outcome == "ok") answer = {ShellLinkAnswer::Kind::Ok, reply->detail};
    else if (reply->outcome == "no_shell") answer = {ShellLinkAnswer::Kind::NoShell, ""};
    else answer = {ShellLinkAnswer::Kind::Other, reply->detail};
    return true;
  });
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got != StreamEnd::Settled) return ShellLinkAnswer{ShellLinkAnswer::Kind::NoReply, "", *got == StreamEnd::TimedOut};
  return answer;
}

BrokerResult<std::uint64_t> open_attach_stream(BrokerClient& client, std::uint64_t conn_id, std::uint64_t session_id,
                                               std::uint64_t from_seq, std::uint64_t op_id, proto::Minter minter,
                                               proto::AttachIntent intent, std::optional<std::string> endpoint_id,
                                               std::optional<AttachInputPlace> input) {
  auto opened = client.net_stream_open(conn_id, daemon::OpTag{op_id, minter});
  if (!opened) return std::unexpected(std::move(opened.error()));
  proto::AttachRequest request{session_id, from_seq, intent, std::move(endpoint_id)};
  // An input of {9, 0} sends input_id 9 alone, and {9, 512} sends input_at 512 as well; without
  // `input` neither is set.
  if (input) {
    request.input_id = input->input_id;
    // A fresh input leaves its start out, as a peer built before it reads it.
    if (input->at > 0) request.input_at = input->at;
  }
  const std::string line = json::ndjson_encode(proto::AttachRecord{std::move(request)});
  // Finish stays false because input and resize records follow on the same stream. Nothing is
  // subscribed here, so a caller that wants to read the session's output must subscribe to the
  // returned id itself.
  if (auto sent = send_on_stream(client, opened->stream_id, line, false); !sent)
    return std::unexpected(std::move(sent.error()));
  return opened->stream_id;
}

BrokerResult<void> send_attach_input(BrokerClient& client, std::uint64_t stream_id,
                                     std::span<const std::uint8_t> bytes, std::uint64_t op_id) {
  // Base64 lets the input hold any bytes, line feeds included, without breaking the one record per
  // line framing: 'l', 's' and a carriage return become "bHMN".
  const std::string line =
      json::ndjson_encode(proto::AttachRecord{proto::AttachInput{proto::base64_encode(bytes), op_id}});
  return send_on_stream(client, stream_id, line, false);
}

BrokerResult<void> send_attach_resize(BrokerClient& client, std::uint64_t stream_id, std::uint16_t rows,
                                      std::uint16_t cols) {
  return send_on_stream(client, stream_id, json::ndjson_encode(proto::AttachRecord{proto::AttachResize{rows, cols}}),
                        false);
}

BrokerResult<RestRequestResult> send_remote_wake(BrokerClient& client, const proto::PeerAddr& addr,
                                                 std::string_view endpoint, std::uint64_t counter,
                                                 std::optional<std::chrono::milliseconds> reply_bound) {
  const json::Value dial_addr = addr.to_value();
  auto dialed = client.net_dial(dial_addr);
  if (!dialed) return std::unexpected(std::move(dialed.error()));
  const std::string node = store::local_node_id_hex().value_or("");
  // `value` goes into both the op id text and the stream's tag, so the two always agree, on the
  // retry as well.
  auto ask = [&](std::uint64_t conn_id, std::uint64_t value) {
    return send_rest_request(client, conn_id, endpoint, "wake", fmt::format("{}:wakefwd:{}", node, value), value,
                             proto::Minter::Wake, reply_bound);
  };
  // Everything but an error or an unanswered, ended stream is returned as it is. That includes
  // Failed, which is an answer, and a timeout, where the request may still be under way.
  auto result = ask(dialed->conn_id, counter);
  // No stream or no answer on a connection that is gone now (the peer's
  // daemon died): asked once more on a new one, under a later value. A
  // wake that did reach the old daemon leaves the second no edge to make.
  if (!result || (result->kind == RestRequestResult::Kind::NoReply && !result->timed_out)) {
    // Both layers must hold a value: an error from the redial, or success without a connection to
    // use, leaves the first result standing.
    auto again = redial_for_retry(client, dial_addr, dialed->conn_id);
    // The tag must differ from the first one, or the open could be taken for a replay and not
    // performed. The maximum keeps it above `counter` even when the clock is behind: with counter
    // 5000 and a clock at 4000 it is 5001. The second result is final, whatever it is.
    if (again && *again) return ask(**again, std::max(counter + 1, daemon::unix_now_ms()));
  }
  return result;
}

}  // namespace kyt::remote
