#pragma once
// The broker's network and pairing operations: "net-status", "net-dial",
// "net-dial-submit", "net-dial-loopback", "net-streams", "net-stream-open",
// "net-stream-send", "net-stream-subscribe", "net-presence-subscribe",
// "net-incoming-subscribe",
// "pair-meet", "pair-code-submit" and "pair-join". A broker without a
// network host answers them with the "net disabled" errors.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "kyt-broker/op_ledger.h"
#include "kyt-ipc/conn_writer.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_net_records.h"

namespace kyt::daemon {

class NetHost;         // net_host.h
class MeetTable;       // broker_pair_ops.h
class PairingService;  // pairing_service.h

// The refusals of a broker bound without a network host.
inline constexpr std::string_view kNetDisabledLong = "net disabled: this broker was bound without a network host";
inline constexpr std::string_view kNetDisabledShort = "net disabled";

// What one connection thread lends a network or pairing operation.
struct NetOpContext {
  std::shared_ptr<NetHost> host;             // null: the broker runs without a network
  OpLedger& ledger;
  ConnWriterPtr writer;                      // this connection's writer
  std::vector<std::uint64_t>& net_streams;   // stream ids subscribed on this connection
  bool& presence;                            // set by "net-presence-subscribe"
  MeetTable& meets;                          // the broker's pairing meet table
  std::atomic<std::uint64_t>& next_session_id;  // shared with hosted sessions
  PairingService* pairing = nullptr;         // null: pairing ops answer as without a network host
  // Streams opened on this connection ("net-stream-open"); null: not kept.
  std::vector<std::uint64_t>* opened_streams = nullptr;
  // Streams a fire-and-forget send of this connection failed on; null: not
  // kept.
  std::vector<std::uint64_t>* failed_sends = nullptr;
  // Streams this connection opened for a terminal attach (minter rc): its
  // sends on them wait while the far side holds them back (a program that
  // does not read its input yet), as long as `client_here` holds, instead
  // of failing after the operation bound. Null: not kept.
  std::vector<std::uint64_t>* held_streams = nullptr;
  std::function<bool()> client_here;

  // Answers the operation on this connection.
  void reply(const proto::Envelope& envelope) const { send_envelope(*writer, envelope); }
};

// Performs `request` when its kind is a network or pairing operation and
// returns true; returns false (and does nothing) for any other kind.
bool dispatch_net_op(const proto::Envelope& request, NetOpContext& ctx);

// Performs a "net-stream-send" read straight from its frame body, its data
// already decoded to `bytes` (request.data_b64 is not used).
void perform_net_stream_send(NetOpContext& ctx, const proto::NetStreamSendReq& request,
                             std::vector<std::uint8_t> bytes);

// Ends this connection's network subscriptions (its streams, presence and
// peer-opened streams), and ends the sending half of every stream it
// opened: a client that went away without finishing them (killed, its
// socket dropped) lets the far side see their end, and what the far side
// held for it (an attach's place in a session) is given back. Nothing
// when the broker has no network host.
void release_net_subscriptions(NetOpContext& ctx);

}  // namespace kyt::daemon
