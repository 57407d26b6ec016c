#pragma once
// The broker's own operations, as the connection loop calls them with the
// request's record (the loop refuses a payload that does not read). Each
// writes its answer (or its error) on the connection's writer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kyt-broker/broker_state.h"
#include "kyt-ipc/conn_writer.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-proto/program_version.h"

namespace kyt::daemon {

// What one connection thread keeps about its connection.
struct BrokerConn {
  ConnWriterPtr writer;
  std::vector<std::uint64_t> sessions;     // subscribed or spawned here; duplicates allowed
  std::vector<std::uint64_t> net_streams;  // "net-stream-subscribe"
  bool presence = false;                   // "net-presence-subscribe"
};

// The program's version text, as "broker-image" reports it.
inline constexpr std::string_view kBrokerImageVersion = proto::kProgramVersion;

void op_sessions(BrokerState& state, BrokerConn& conn);
void op_broker_image(BrokerConn& conn);
void op_stall_evicts(BrokerConn& conn);
void op_brain_restart(BrokerState& state, BrokerConn& conn);

void op_subscribe(BrokerState& state, BrokerConn& conn, const proto::SubscribeReq& req);
// What a subscribe makes of the session `state`: SubscribeEnded once its
// program ended (the exit watcher took the subscribers it tells, so one
// joining now would never hear the exit: the session is gone for it, and
// nothing is attached), else the outcome of the attach, none when the
// system refused the thread that would write to the subscriber.
struct SubscribeEnded {};
using SubscribeResult = std::variant<SubscribeEnded, std::optional<proto::SubscribeOutcome>>;
SubscribeResult subscribe_to(SessionState& state, const ConnWriterPtr& writer, const proto::SubscribeReq& req);
void op_unsubscribe(BrokerState& state, BrokerConn& conn, const proto::UnsubscribeReq& req);

void op_spawn(BrokerState& state, BrokerConn& conn, const proto::SpawnReq& req);
void op_kill(BrokerState& state, BrokerConn& conn, const proto::KillReq& req);
void op_resize(BrokerState& state, BrokerConn& conn, const proto::ResizeReq& req);

void op_input(BrokerState& state, BrokerConn& conn, const proto::InputReq& req);
void op_input_progress(BrokerState& state, BrokerConn& conn, const proto::InputProgressReq& req);

// The session of `id` in the table, or null.
std::shared_ptr<HostedSession> find_session(BrokerState& state, std::uint64_t id);

// Answers "no such session <id>".
void answer_no_such_session(BrokerConn& conn, std::uint64_t id);

}  // namespace kyt::daemon
