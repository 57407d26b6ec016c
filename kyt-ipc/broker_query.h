#pragma once
// Short questions the command line asks the running broker (its hosted
// sessions, its network and image status). Each conversation has one time
// bound for all of its reads, so a broker that accepts but never answers
// cannot hang a command.
#include <chrono>
#include <string>
#include <vector>

#include "kyt-ipc/broker_client.h"

namespace kyt::daemon {

// The time bound of one question-and-answer conversation.
inline constexpr std::chrono::milliseconds kBrokerQueryBound{5000};

// A client connected to this data home's broker socket (hello sent) whose
// reads all fail TimedOut once `bound` has passed from now. The connect
// error (NotFound when nobody serves the socket) otherwise.
BrokerResult<BrokerClient> connect_broker_for_query(std::chrono::milliseconds bound = kBrokerQueryBound);

// The endpoint ids of the sessions the running broker hosts, in the
// broker's order, empty ids left out. When the broker cannot be asked (its
// sockets gone, an "error" answer, a bad or late reply) while a daemon holds
// this data home, what the broker recorded it hosts (hosted_now.h);
// otherwise (no daemon) the empty list.
std::vector<std::string> list_live_sessions();

// True when the running broker hosts a session of `endpoint`; no daemon, or
// a broker that cannot be reached or does not answer, counts as none.
bool endpoint_hosted_here(std::string_view endpoint);

// True while a daemon holds this data home's instance lock, whether or not
// its sockets can be reached.
bool daemon_holds_data_home();

}  // namespace kyt::daemon
