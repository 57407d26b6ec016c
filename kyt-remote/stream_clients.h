#pragma once
// The asking side of the short exchanges carried on one peer stream through
// the broker: open a stream on an already dialled connection, write one
// request line (closing this side), subscribe to the stream and read broker
// events until the one answer record, the end of the stream, an error or
// the reply bound. Also the writers of the terminal attach client, which
// keep their stream open.
//
// Each exchange owns its broker client for its whole length and reads it on
// the calling thread: events for other streams are consumed and dropped.
// The reply bound only takes effect on a client with a reader thread
// (`BrokerClient::connect_with_reader`); a peer that never answers then
// counts as no reply instead of holding the caller for ever.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-ipc/broker_client.h"
#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-wire/message_records.h"

namespace kyt::remote {

using daemon::BrokerClient;
using daemon::BrokerError;
using daemon::BrokerResult;

// How long a client waits for the answer once its request is written.
inline constexpr std::chrono::milliseconds kReplyBound{30000};

// Unconfirmed: an answer this build does not know, or the broker failed
// after the message was handed over; Ended: the stream ended before any
// reply (the peer closed it, or its connection was lost); TimedOut: no
// reply within the bound.
enum class WanOutcome { Delivered, Spooled, Duplicate, Refused, NoPerch, Unconfirmed, Ended, TimedOut };

// "delivered", "spooled", "duplicate", "refused", "no_perch" by exact
// comparison; any other word is Unconfirmed.
WanOutcome parse_wan_outcome(std::string_view word);

// Sends `message` on a new stream of `conn_id` and returns the outcome of
// the first reply line. The stream ending before a reply gives Ended,
// `reply_bound` passing first TimedOut. A failure to open the stream or to hand the
// message to the broker is an error; once handed over it may reach the far
// node, so any later failure (the broker gone, an "error" event) gives
// Unconfirmed, never an error.
BrokerResult<WanOutcome> exchange_wan_message(BrokerClient& client, std::uint64_t conn_id,
                                              const wire::WanMessage& message,
                                              std::optional<std::chrono::milliseconds> reply_bound = kReplyBound);

// Asks the node on `conn_id` whether it serves `subnet`: the first reply's
// serving value; false when the stream ends or the bound passes first.
BrokerResult<bool> probe_remote_serving(BrokerClient& client, std::uint64_t conn_id, std::string_view subnet,
                                        std::optional<std::chrono::milliseconds> reply_bound = kReplyBound);

// The answer to a rest request.
struct RestRequestResult {
  enum class Kind { Edge, NoEdge, Failed, NoReply };
  Kind kind = Kind::NoReply;
  std::string detail;  // Edge: "<before>-><after>"; Failed: the reply's detail
  bool timed_out = false;  // NoReply: the bound passed (else the stream ended)
  bool operator==(const RestRequestResult&) const = default;
};

// Asks the node on `conn_id` to move `endpoint` through `event`; the stream
// is opened under (`stream_op`, `minter`) so a replayed open is not
// performed twice. `op_id` is the text quoted in the request.
BrokerResult<RestRequestResult> send_rest_request(BrokerClient& client, std::uint64_t conn_id,
                                                  std::string_view endpoint, std::string_view event,
                                                  std::string_view op_id, std::uint64_t stream_op,
                                                  proto::Minter minter,
                                                  std::optional<std::chrono::milliseconds> reply_bound = kReplyBound);

// The answer to a shell-link request.
struct ShellLinkAnswer {
  enum class Kind { Ok, NoShell, Other, NoReply };
  Kind kind = Kind::NoReply;
  std::string detail;  // Ok and Other: the reply's detail
  bool timed_out = false;  // NoReply: the bound passed (else the stream ended)
  bool operator==(const ShellLinkAnswer&) const = default;
};

struct ShellLinkAsk {
  std::string owner;
  std::string shell_ref;
  std::string action;
  std::vector<std::string> args;
  std::string op_id;
};

BrokerResult<ShellLinkAnswer> exchange_shell_link(BrokerClient& client, std::uint64_t conn_id,
                                                  const ShellLinkAsk& ask, std::uint64_t stream_op,
                                                  proto::Minter minter,
                                                  std::optional<std::chrono::milliseconds> reply_bound = kReplyBound);

// Where an attach's named input stands: its id, and the byte of it the
// input records on the stream start at.
struct AttachInputPlace {
  std::uint64_t input_id = 0;
  std::uint64_t at = 0;
};

// Opens a stream under (`op_id`, `minter`) and writes the attach request on
// it, leaving this side open for input; returns the stream id.
BrokerResult<std::uint64_t> open_attach_stream(BrokerClient& client, std::uint64_t conn_id, std::uint64_t session_id,
                                               std::uint64_t from_seq, std::uint64_t op_id, proto::Minter minter,
                                               proto::AttachIntent intent,
                                               std::optional<std::string> endpoint_id,
                                               std::optional<AttachInputPlace> input = std::nullopt);
// One input record (bytes as standard base64) on the attach stream.
BrokerResult<void> send_attach_input(BrokerClient& client, std::uint64_t stream_id,
                                     std::span<const std::uint8_t> bytes, std::uint64_t op_id);
// One resize record on the attach stream.
BrokerResult<void> send_attach_resize(BrokerClient& client, std::uint64_t stream_id, std::uint16_t rows,
                                      std::uint16_t cols);

// Dials `addr` and asks it to wake `endpoint` with the op id
// "<this node's id>:wakefwd:<counter>"; the stream is opened under the
// counter value and minter wake. No stream or no answer on a connection
// that a dial made then finds gone asks once more on the new one, under a
// later value (the current Unix time in milliseconds, past `counter`).
BrokerResult<RestRequestResult> send_remote_wake(BrokerClient& client, const proto::PeerAddr& addr,
                                                 std::string_view endpoint, std::uint64_t counter,
                                                 std::optional<std::chrono::milliseconds> reply_bound = kReplyBound);

}  // namespace kyt::remote
