#pragma once
// The broker connection of the terminal attach client and the endpoint
// launcher, and the look-up of an endpoint's session in the broker's table.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-ipc/broker_client.h"

namespace kyt::daemon {

// How long one read on the connection of connect_broker may wait.
inline constexpr std::chrono::milliseconds kConnectBrokerReadDeadline{10000};

// A client with a reader thread on this data home's broker socket (hello
// sent), each read waiting at most 10 s; else "broker connect: {}".
std::expected<BrokerClient, BrokerError> connect_broker();

// The session id of the endpoint's session: the first row of the broker's
// session table whose endpoint equals `endpoint` byte for byte; nullopt
// when none or when `endpoint` is empty, or the request's error.
BrokerResult<std::optional<std::uint64_t>> find_endpoint_session(BrokerClient& client, std::string_view endpoint);
// The same session's whole row.
BrokerResult<std::optional<proto::SessionInfo>> find_endpoint_session_row(BrokerClient& client,
                                                                         std::string_view endpoint);

// True when find_endpoint_session found a session; an error counts as none.
bool endpoint_has_live_session(BrokerClient& client, std::string_view endpoint);

// How long end_endpoint_session waits for the broker to stop listing the
// session it ended.
inline constexpr std::chrono::milliseconds kEndSessionBound{10000};

// Ends the endpoint's session (the one find_endpoint_session finds): the
// broker kills its program with everything it started, and this waits until
// the broker no longer lists that session. Whether there was one to end; the
// request's error, or a TimedOut one when it is still listed after `bound`.
BrokerResult<bool> end_endpoint_session(BrokerClient& client, std::string_view endpoint,
                                        std::chrono::milliseconds bound = kEndSessionBound);

}  // namespace kyt::daemon
