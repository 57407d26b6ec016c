/*
 * Opens an endpoint's listener in the ulkery registry and gives it a gate that turns false once
 * that endpoint's listener was stopped.
 */
#include "kyt-delivery/listen_handle.h"

#include "kyt-delivery/agent_registration.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::daemon {

std::expected<ListenHandle, DeliveryError> open_listen_handle(std::string id, std::filesystem::path perch,
                                                            std::chrono::nanoseconds timeout) {
  auto listener = AgentListener::bind_for(id, timeout, store::ulkery_dir());
  if (!listener) return std::unexpected(listener.error());
  // The gate owns copies of the id, perch and registry folder, because the locals are moved into
  // the returned handle while the gate lives on in the listener.
  listener->set_take_gate(
      [id, perch, dir = listener->registry_dir()] { return !listener_was_stopped(id, perch, dir); });
  return ListenHandle{std::move(id), std::move(perch), std::move(*listener)};
}

std::expected<ListenHandle, DeliveryError> open_api_listen_handle(std::string id, std::filesystem::path perch) {
  return open_listen_handle(std::move(id), std::move(perch), kApiListenPoll);
}

}  // namespace kyt::daemon
