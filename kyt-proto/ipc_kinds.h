/*
 * Gives each envelope kind one compile-time name, grouped by the socket that uses it. A constant's
 * name is its text with hyphens turned into underscores, so the name alone does not show which
 * separator goes on the wire. The texts are the protocol: changing one cuts off any peer that
 * still uses the old text. The views point at string literals, so they stay valid for the whole
 * run and can be kept without copying.
 */
#pragma once
// The envelope kinds of the daemon's local sockets, in one place. Broker
// kinds join words with hyphens (except "viewer_evicted"); hub kinds use
// underscores.
#include <string_view>

namespace kyt::proto::kind {

// Every connection's first frame.
inline constexpr std::string_view hello = "hello";

// Broker: session operations.
inline constexpr std::string_view spawn = "spawn";
inline constexpr std::string_view spawned = "spawned";
// POSIX has a function of this name, as the C library has for exit below. Write kind::kill and
// kind::exit; after a using-directive the bare names can become ambiguous.
inline constexpr std::string_view kill = "kill";
inline constexpr std::string_view resize = "resize";
inline constexpr std::string_view input = "input";
inline constexpr std::string_view applied = "applied";
inline constexpr std::string_view input_progress = "input-progress";
inline constexpr std::string_view input_progress_reply = "input-progress-reply";
inline constexpr std::string_view subscribe = "subscribe";
inline constexpr std::string_view subscribed = "subscribed";
inline constexpr std::string_view unsubscribe = "unsubscribe";
inline constexpr std::string_view sessions = "sessions";
inline constexpr std::string_view sessions_reply = "sessions-reply";
inline constexpr std::string_view stall_evicts = "stall-evicts";
inline constexpr std::string_view stall_evicts_reply = "stall-evicts-reply";
inline constexpr std::string_view broker_image = "broker-image";
inline constexpr std::string_view broker_image_reply = "broker-image-reply";
inline constexpr std::string_view brain_restart = "brain-restart";
inline constexpr std::string_view brain_restarted = "brain-restarted";
inline constexpr std::string_view endpoint_input = "endpoint-input";
inline constexpr std::string_view endpoint_injected = "endpoint-injected";
inline constexpr std::string_view adapter_apply = "adapter-apply";
inline constexpr std::string_view output = "output";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view exit = "exit";
inline constexpr std::string_view displaced = "displaced";
// Changing the underscore to a hyphen for uniformity would change the wire text.
inline constexpr std::string_view viewer_evicted = "viewer_evicted";
inline constexpr std::string_view error = "error";

// Broker: network operations.
inline constexpr std::string_view net_dial = "net-dial";
// Carries the same NetDialReq as net-dial, so only the kind tells the two apart. Compare kinds
// whole, not by prefix: "net-dial" also begins this text, "net-dial-loopback" and "net-dialed".
inline constexpr std::string_view net_dial_submit = "net-dial-submit";
inline constexpr std::string_view net_dial_submitted = "net-dial-submitted";
inline constexpr std::string_view net_dial_loopback = "net-dial-loopback";
// One answer kind serves both net-dial and net-dial-loopback.
inline constexpr std::string_view net_dialed = "net-dialed";
inline constexpr std::string_view net_stream_open = "net-stream-open";
inline constexpr std::string_view net_stream_opened = "net-stream-opened";
inline constexpr std::string_view net_stream_send = "net-stream-send";
// Comes only for a send that carried an op_id, so a sender that left it out must not wait for
// this.
inline constexpr std::string_view net_sent = "net-sent";
inline constexpr std::string_view net_stream_subscribe = "net-stream-subscribe";
// The function net_stream_data_envelope spells this text out as its own literal, so a change here
// must be made there too.
inline constexpr std::string_view net_stream_data = "net-stream-data";
// Covers a clean end by the peer as well as a failed read; the record's error field tells them
// apart.
inline constexpr std::string_view net_stream_eof = "net-stream-eof";
inline constexpr std::string_view net_streams = "net-streams";
inline constexpr std::string_view net_streams_reply = "net-streams-reply";
inline constexpr std::string_view net_status = "net-status";
inline constexpr std::string_view net_status_reply = "net-status-reply";
inline constexpr std::string_view net_presence_subscribe = "net-presence-subscribe";
inline constexpr std::string_view net_presence_event = "net-presence-event";
inline constexpr std::string_view net_incoming_subscribe = "net-incoming-subscribe";
inline constexpr std::string_view net_incoming_subscribed = "net-incoming-subscribed";
inline constexpr std::string_view net_stream_incoming = "net-stream-incoming";

// Broker: pairing operations.
inline constexpr std::string_view pair_meet = "pair-meet";
inline constexpr std::string_view met_member = "met-member";
inline constexpr std::string_view pair_join = "pair-join";
inline constexpr std::string_view pair_code_submit = "pair-code-submit";
inline constexpr std::string_view pair_joined = "pair-joined";

// Seed map.
inline constexpr std::string_view seed_put = "seed_put";
inline constexpr std::string_view seed_take = "seed_take";
inline constexpr std::string_view seed_result = "seed_result";
inline constexpr std::string_view ping = "ping";
inline constexpr std::string_view pong = "pong";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view stopping = "stopping";

// Drive hub.
inline constexpr std::string_view drive_write = "drive_write";
inline constexpr std::string_view drive_take = "drive_take";
// Names only an owner and a shell_id, with no token, unlike drive_write and drive_take.
inline constexpr std::string_view drive_clear = "drive_clear";
// Answers drive_take alone; a client that waits after drive_write or drive_clear gets nothing.
inline constexpr std::string_view drive_result = "drive_result";

// Tunnel hub.
inline constexpr std::string_view tunnel_ensure = "tunnel_ensure";
inline constexpr std::string_view tunnel_ensured = "tunnel_ensured";
inline constexpr std::string_view tunnel_resolve = "tunnel_resolve";
// Answers tunnel_resolve, not tunnel_recv. Its one field is optional, so a payload lacking
// stream_id reads as none rather than failing.
inline constexpr std::string_view tunnel_result = "tunnel_result";
inline constexpr std::string_view tunnel_send = "tunnel_send";
inline constexpr std::string_view tunnel_recv = "tunnel_recv";
// Its payload must have data_b64, so an empty object, valid for tunnel_result, is refused here.
inline constexpr std::string_view tunnel_recv_result = "tunnel_recv_result";
// Works by owner and shell_id, not by the stream ids that tunnel_send and tunnel_recv use.
inline constexpr std::string_view tunnel_clear = "tunnel_clear";

// Digest hub.
inline constexpr std::string_view digest_subscribe = "digest_subscribe";
inline constexpr std::string_view digest_snapshot = "digest_snapshot";
inline constexpr std::string_view digest_reproject = "digest_reproject";
inline constexpr std::string_view digest_result = "digest_result";
inline constexpr std::string_view digest_delta = "digest_delta";

}  // namespace kyt::proto::kind
