#pragma once
// What `api listen` holds while it relays: the endpoint's id, its perch and
// its loopback listener (registered in ulkery/.registry). Dropping it
// unregisters the listener and closes it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "kyt-delivery/agent_listener.h"
#include "kyt-delivery/delivery_error.h"

namespace kyt::daemon {

// The poll time-out of the api listener.
inline constexpr std::chrono::milliseconds kApiListenPoll{200};

struct ListenHandle {
  std::string id;
  std::filesystem::path perch;
  AgentListener listener;
};

// Binds the endpoint's listener with the poll time-out `timeout`
// (AgentListener::bind_for) in the registry of the ulkery folder; the
// listener's error text otherwise.
std::expected<ListenHandle, DeliveryError> open_listen_handle(std::string id, std::filesystem::path perch,
                                                            std::chrono::nanoseconds timeout);
// open_listen_handle with the 200 ms poll of `api listen`.
std::expected<ListenHandle, DeliveryError> open_api_listen_handle(std::string id, std::filesystem::path perch);

}  // namespace kyt::daemon
