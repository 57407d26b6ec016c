/*
 * Carries out one network request of a broker connection on the network host and answers it on
 * that connection's writer. dispatch_net_op finds the handler by the request's kind, and typed
 * payloads are parsed before their handler runs. A dial, open or send with an op_id goes through
 * the op ledger, so a repeated request is answered without acting twice; without one it acts at
 * once and leaves no journal line. What the connection has subscribed to, opened or failed on is
 * kept in lists lent by NetOpContext, which later sends consult and release_net_subscriptions
 * works through at the end.
 */
#include "kyt-broker/broker_net_ops.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "kyt-broker/broker_pair_ops.h"
#include "kyt-codec/base64.h"
#include "kyt-ipc/local_server.h"
#include "kyt-nethost/net_host.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_net_records.h"
#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-proto/node_key.h"

namespace kyt::daemon {

namespace {

using proto::Envelope;

// Sent when the ledger knows the operation as done but the host has no id recorded for it: the
// journal outlives the broker process, the host's maps do not. The same op_id would only replay
// again, hence the advice to take a fresh one.
constexpr std::string_view kDialGone =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh op_id";
constexpr std::string_view kOpenGone =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh op_id";
// Differs from kDialGone: here the host still maps the op_id to a conn_id, but finds no remote id
// for that connection.
constexpr std::string_view kDialedConnMissing = "dialed connection missing from the conn table";

// Returns void so that a handler can answer and leave in one statement, `return fail(...)`.
void fail(NetOpContext& ctx, std::string_view message) { send_error_event(*ctx.writer, message); }

// The network host, or null after answering `disabled`.
NetHost* host_or_refuse(NetOpContext& ctx, std::string_view disabled) {
  // On null the error has already been sent, so the caller must just return; a second answer would
  // put an extra frame on the connection. The raw pointer is borrowed from ctx.host, which keeps
  // the host alive during the operation.
  if (!ctx.host) fail(ctx, disabled);
  return ctx.host.get();
}

// A default json::Value is JSON null, so an address that is not known shows up in the reply as
// null.
json::Value or_null(std::optional<json::Value> value) { return value ? std::move(*value) : json::Value(); }

// The journaled steps around one network action: the replay check and the
// PENDING line, the action, then the DONE line. Returns the answer's
// applied_now, or nullopt after answering the failure ("<kind> failed: ...").
template <class Action>
std::optional<bool> run_journaled(NetOpContext& ctx, const OpKey& key, std::string_view kind, Action&& action) {
  // The PENDING line has to be written before the action: when the journal cannot be written,
  // nothing is done on the network.
  auto begun = ctx.ledger.begin_journaled(key);
  if (!begun) {
    fail(ctx, fmt::format("{} failed: {}", kind, begun.error().message()));
    return std::nullopt;
  }
  // False is a success here: the optional holds a value, and callers test only whether there is
  // one. The value itself becomes applied_now in the answer.
  if (*begun == OpLedger::Begin::Replay) return false;
  // A failed action gets no DONE line, so the same op_id can be sent again and acts again.
  if (auto acted = action(); !acted) {
    fail(ctx, fmt::format("{} failed: {}", kind, acted.error().message));
    return std::nullopt;
  }
  // The action has already run by now, so a "failed" answer from this step does not mean that
  // nothing happened on the network.
  if (auto done = ctx.ledger.finish_journaled(key); !done) {
    fail(ctx, fmt::format("{} failed: {}", kind, done.error().message()));
    return std::nullopt;
  }
  return true;
}

void net_status(NetOpContext& ctx) {
  // The defaults are the answer of a broker without a network: disabled, no address, zero
  // connections. That is why this operation does not refuse through host_or_refuse.
  proto::NetStatusReply status;
  if (ctx.host) {
    status.enabled = true;
    status.node_id_hex = ctx.host->node_endpoint_id();
    status.addr = or_null(ctx.host->node_endpoint_addr());
    status.conn_count = ctx.host->conn_count();
  }
  ctx.reply(proto::record_envelope("net-status-reply", status));
}

void net_dial(NetOpContext& ctx, const proto::NetDialReq& req) {
  NetHost* host = host_or_refuse(ctx, kNetDisabledLong);
  if (!host) return;
  auto addr = proto::PeerAddr::from_value(req.addr);
  if (!addr) return fail(ctx, "bad net-dial addr: " + addr.error().message);

  // Without an op_id each request dials anew, applied_now is true, and an error carries the host's
  // own text without the "net-dial failed: " prefix.
  if (!req.op_id) {
    auto dialed = host->dial_bounded(*addr);
    if (!dialed) return fail(ctx, dialed.error().message);
    proto::NetDialed out{dialed->conn_id, dialed->remote_id_hex, std::nullopt, true,
                         or_null(host->conn_remote_addr(dialed->conn_id))};
    return ctx.reply(proto::record_envelope("net-dialed", out));
  }

  const auto minter = req.minter.value_or(proto::Minter::Legacy);
  // Minter and kind are part of the key: op_id 17 from cli and op_id 17 without a minter (legacy)
  // are two operations, and so are a dial and a stream open that share both op_id and minter.
  const OpKey key{0, *req.op_id, minter, OpKind::NetDial};
  auto applied_now = run_journaled(ctx, key, "net-dial", [&]() -> NetHostResult<void> {
    auto dialed = host->dial_bounded(*addr);
    if (!dialed) return std::unexpected(dialed.error());
    // Recorded inside the action, so before the DONE line: once the key counts as done, this host
    // can find the connection again.
    host->record_dial(minter, *req.op_id, dialed->conn_id);
    return {};
  });
  if (!applied_now) return;
  // A first run and a replay share this path. The first run reads back what the action just
  // recorded; a replay finds the earlier connection, or nothing if the host was replaced since.
  auto conn_id = host->replayed_dial(minter, *req.op_id);
  if (!conn_id) return fail(ctx, kDialGone);
  auto remote_id = host->conn_remote_id(*conn_id);
  if (!remote_id) return fail(ctx, kDialedConnMissing);
  proto::NetDialed out{*conn_id, std::move(*remote_id), req.op_id, *applied_now,
                       or_null(host->conn_remote_addr(*conn_id))};
  ctx.reply(proto::record_envelope("net-dialed", out));
}

void net_dial_submit(NetOpContext& ctx, const proto::NetDialReq& req) {
  NetHost* host = host_or_refuse(ctx, kNetDisabledLong);
  if (!host) return;
  auto addr = proto::PeerAddr::from_value(req.addr);
  if (!addr) return fail(ctx, "bad net-dial-submit addr: " + addr.error().message);
  // The id must be a valid public key before the dial is handed over, because the answer below
  // carries no result in which a bad one could be reported later.
  auto key = proto::verifying_key_from_bytes(addr->id.bytes);
  if (!key) return fail(ctx, "bad net-dial-submit addr id: " + key.error().message());
  host->submit_dial(*addr, proto::key_to_hex(key->bytes()));
  ctx.reply(Envelope::make("net-dial-submitted"));
}

void net_dial_loopback(NetOpContext& ctx) {
  NetHost* host = host_or_refuse(ctx, kNetDisabledLong);
  if (!host) return;
  auto loop = host->dial_loopback();
  proto::NetDialed out{loop.conn_id, std::move(loop.remote_id_hex), std::nullopt, true, json::Value()};
  ctx.reply(proto::record_envelope("net-dialed", out));
}

void net_streams(NetOpContext& ctx) {
  NetHost* host = host_or_refuse(ctx, kNetDisabledShort);
  if (!host) return;
  ctx.reply(proto::record_envelope("net-streams-reply", proto::NetStreamsReply{host->stream_infos()}));
}

// Whether this connection's sends on the stream wait while it is held back.
bool is_held(const NetOpContext& ctx, std::uint64_t stream_id) {
  // With no list kept, no stream counts as held and sends take the ordinary path.
  return ctx.held_streams &&
         std::find(ctx.held_streams->begin(), ctx.held_streams->end(), stream_id) != ctx.held_streams->end();
}

void net_stream_open(NetOpContext& ctx, const proto::NetStreamOpenReq& req) {
  NetHost* host = host_or_refuse(ctx, kNetDisabledShort);
  if (!host) return;

  if (!req.op_id) {
    auto opened = host->open_stream(req.conn_id);
    if (!opened) return fail(ctx, opened.error().message);
    // Noted so that release_net_subscriptions can end the sending half if the client goes away
    // without doing so.
    if (ctx.opened_streams) ctx.opened_streams->push_back(*opened);
    return ctx.reply(proto::record_envelope("net-stream-opened",
                                             proto::NetStreamOpened{*opened, req.conn_id, std::nullopt, true}));
  }

  const auto minter = req.minter.value_or(proto::Minter::Legacy);
  const OpKey key{0, *req.op_id, minter, OpKind::NetStreamOpen};
  auto applied_now = run_journaled(ctx, key, "net-stream-open", [&]() -> NetHostResult<void> {
    auto opened = host->open_stream(req.conn_id);
    if (!opened) return std::unexpected(opened.error());
    host->record_open(minter, *req.op_id, *opened);
    return {};
  });
  if (!applied_now) return;
  auto stream_id = host->replayed_open(minter, *req.op_id);
  if (!stream_id) return fail(ctx, kOpenGone);
  // A replay may come on the connection that already lists the stream, or on a new one that does
  // not. The search keeps the id single in the first case; in the second the new connection takes
  // on ending the stream.
  if (ctx.opened_streams && std::find(ctx.opened_streams->begin(), ctx.opened_streams->end(), *stream_id) ==
                                ctx.opened_streams->end())
    ctx.opened_streams->push_back(*stream_id);
  // Only an open with an op_id and minter rc gets here, so a stream opened without an op_id is not
  // held even for that minter.
  if (ctx.held_streams && minter == proto::Minter::Rc && !is_held(ctx, *stream_id))
    ctx.held_streams->push_back(*stream_id);
  ctx.reply(proto::record_envelope("net-stream-opened",
                                    proto::NetStreamOpened{*stream_id, req.conn_id, req.op_id, *applied_now}));
}

// Whether a fire-and-forget send of this connection failed on the stream.
bool failed_before(const NetOpContext& ctx, std::uint64_t stream_id) {
  // Dereferences failed_sends unchecked: callers must test it for null first, as both uses below
  // do.
  return std::find(ctx.failed_sends->begin(), ctx.failed_sends->end(), stream_id) != ctx.failed_sends->end();
}

// Sends `bytes`, already decoded from `req`'s data.
void net_stream_send_decoded(NetOpContext& ctx, const proto::NetStreamSendReq& req, std::vector<std::uint8_t> bytes) {
  NetHost* host = host_or_refuse(ctx, kNetDisabledShort);
  if (!host) return;
  // A half the client ends itself is no longer its to end at its going.
  if (req.finish && ctx.opened_streams) std::erase(*ctx.opened_streams, req.stream_id);

  if (!req.op_id) {
    // Fire and forget: only a failure is answered. The bytes are handed
    // over, so the host can queue them without a copy.
    // Once a send on the stream failed (its bytes lost: the far side took
    // none within the bound), later bytes would arrive after a hole, so they
    // fail at once instead of each waiting out the bound again behind a
    // reader that stopped; the end still goes through.
    if (ctx.failed_sends && !bytes.empty() && failed_before(ctx, req.stream_id)) {
      // The end travels alone, with no bytes. Its result is dropped because the client gets the
      // error below either way. A request with only an end and no bytes does not come here but
      // takes the normal path.
      if (req.finish) (void)host->send_on_stream(req.stream_id, {}, true);
      return fail(ctx, fmt::format("net-stream-send on stream {}: not sent, an earlier send on it failed",
                                   req.stream_id));
    }
    // Waiting needs both a held stream and a client_here callback, since the callback is what lets
    // the wait stop when the client is gone.
    auto sent = is_held(ctx, req.stream_id) && ctx.client_here
                    ? host->send_held_on_stream(req.stream_id, std::move(bytes), req.finish, ctx.client_here)
                    : host->send_owned_on_stream(req.stream_id, std::move(bytes), req.finish);
    if (!sent) {
      // Any failure marks the stream, once, and from then on its bytes are refused above.
      if (ctx.failed_sends && !failed_before(ctx, req.stream_id))
        ctx.failed_sends->push_back(req.stream_id);
      fail(ctx, sent.error().message);
    }
    return;
  }

  // A send with an op_id neither reads nor adds to failed_sends and does not use the held path;
  // its outcome is in its answer.
  const OpKey key{0, *req.op_id, req.minter.value_or(proto::Minter::Legacy), OpKind::NetStreamSend};
  auto applied_now = run_journaled(
      ctx, key, "net-stream-send", [&] { return host->send_on_stream(req.stream_id, bytes, req.finish); });
  if (!applied_now) return;
  ctx.reply(proto::record_envelope("net-sent", proto::NetSent{req.stream_id, *req.op_id, *applied_now}));
}

void net_stream_send(NetOpContext& ctx, const proto::NetStreamSendReq& req) {
  // Decoded before the host is looked up, so malformed data gets the base64 error even on a broker
  // without a network.
  auto bytes = proto::base64_decode(req.data_b64);
  if (!bytes) return fail(ctx, "bad net-stream-send base64: " + proto::base64_error_text(req.data_b64).value_or(""));
  net_stream_send_decoded(ctx, req, std::move(*bytes));
}

void net_stream_subscribe(NetOpContext& ctx, const proto::NetStreamSubscribeReq& req) {
  NetHost* host = host_or_refuse(ctx, kNetDisabledShort);
  if (!host) return;
  if (auto sub = host->subscribe_stream(req.stream_id, ctx.writer, req.from_seq); !sub)
    return fail(ctx, sub.error().message);
  // Added only after the host accepted, and once per stream even if the client subscribes again
  // from another from_seq.
  if (std::find(ctx.net_streams.begin(), ctx.net_streams.end(), req.stream_id) == ctx.net_streams.end())
    ctx.net_streams.push_back(req.stream_id);
}

void net_presence_subscribe(NetOpContext& ctx, const proto::NetPresenceSubscribeReq& req) {
  NetHost* host = host_or_refuse(ctx, kNetDisabledShort);
  if (!host) return;
  if (auto sub = host->subscribe_presence(ctx.writer, req.from_seq); !sub) return fail(ctx, sub.error().message);
  // The flag is a reference to the connection's own state, so it outlasts this context and tells
  // the release step to unsubscribe.
  ctx.presence = true;
}

void net_incoming_subscribe(NetOpContext& ctx) {
  NetHost* host = host_or_refuse(ctx, kNetDisabledShort);
  if (!host) return;
  if (!host->subscribe_incoming(ctx.writer))
    return fail(ctx, "net-incoming-subscribe: this network host cannot announce incoming streams now");
  // Success is answered explicitly here, unlike in the stream and presence handlers, which write
  // nothing themselves on success. No mark is kept either: release unsubscribes from incoming
  // streams without asking.
  ctx.reply(Envelope::make(std::string(proto::kind::net_incoming_subscribed)));
}

using NetOpHandler = void (*)(NetOpContext& ctx, const Envelope& request);

// The handler of an operation on a typed request (see with_request).
template <class Req, void (*Op)(NetOpContext&, const Req&)>
void on_request(NetOpContext& ctx, const Envelope& request) {
  // Op is a template argument, so each instance is a plain function that fits the route table. A
  // payload that does not parse as Req is answered with an error and Op is not run.
  with_request<Req>(*ctx.writer, request, [&](const Req& req) { Op(ctx, req); });
}

// The network and pairing operations by kind.
const KindRoute<NetOpHandler> kNetRoutes[] = {
    {proto::kind::net_status, [](NetOpContext& ctx, const Envelope&) { net_status(ctx); }},
    {proto::kind::net_dial, on_request<proto::NetDialReq, net_dial>},
    {proto::kind::net_dial_submit, on_request<proto::NetDialReq, net_dial_submit>},
    {proto::kind::net_dial_loopback, [](NetOpContext& ctx, const Envelope&) { net_dial_loopback(ctx); }},
    {proto::kind::net_streams, [](NetOpContext& ctx, const Envelope&) { net_streams(ctx); }},
    {proto::kind::net_stream_open, on_request<proto::NetStreamOpenReq, net_stream_open>},
    {proto::kind::net_stream_send, on_request<proto::NetStreamSendReq, net_stream_send>},
    {proto::kind::net_stream_subscribe, on_request<proto::NetStreamSubscribeReq, net_stream_subscribe>},
    {proto::kind::net_presence_subscribe, on_request<proto::NetPresenceSubscribeReq, net_presence_subscribe>},
    {proto::kind::net_incoming_subscribe, [](NetOpContext& ctx, const Envelope&) { net_incoming_subscribe(ctx); }},
    {proto::kind::pair_meet, on_request<proto::PairMeetReq, pair_meet_op>},
    {proto::kind::pair_code_submit, on_request<proto::PairCodeSubmit, pair_code_submit_op>},
    {proto::kind::pair_join, on_request<proto::PairJoinReq, pair_join_op>},
};

}  // namespace

void perform_net_stream_send(NetOpContext& ctx, const proto::NetStreamSendReq& request,
                             std::vector<std::uint8_t> bytes) {
  // Joins the path of net_stream_send after its decoding step, so the same rules for failed, held
  // and journaled sends apply.
  net_stream_send_decoded(ctx, request, std::move(bytes));
}

bool dispatch_net_op(const Envelope& request, NetOpContext& ctx) {
  const NetOpHandler* handle = route_of(kNetRoutes, request.kind);
  // Nothing has been answered yet, so the caller is free to treat the request as another kind.
  // True means only that the kind was handled here, even if the answer was an error.
  if (handle == nullptr) return false;
  (*handle)(ctx, request);
  return true;
}

void release_net_subscriptions(NetOpContext& ctx) {
  if (ctx.host) {
    // The writer goes along to say whose subscription is meant: a stream that another connection
    // has since taken over must keep its new subscriber.
    for (std::uint64_t stream_id : ctx.net_streams) ctx.host->unsubscribe_stream(stream_id, ctx.writer);
    if (ctx.presence) ctx.host->unsubscribe_presence(ctx.writer);
    ctx.host->unsubscribe_incoming(ctx.writer);
    // A half the client finished already refuses a second end; that
    // answer, like a stream already gone, changes nothing.
    if (ctx.opened_streams)
      for (std::uint64_t stream_id : *ctx.opened_streams) (void)ctx.host->send_on_stream(stream_id, {}, true);
  }
  // Emptied even without a host, so a repeated call finds no stream to unsubscribe or end a second
  // time.
  if (ctx.opened_streams) ctx.opened_streams->clear();
  ctx.net_streams.clear();
  ctx.presence = false;
}

}  // namespace kyt::daemon
