#pragma once
// A live agent's signoff when its harness ends it: one last echo commune
// carries its recent history into the commune drop folder, then its ready
// marker goes so it no longer counts as listening.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-daemon/endpoint_lifecycle.h"
#include "kyt-psyche/psyche_host.h"

namespace kyt::brain {

struct PsycheSignoff {
  bool echo_ran = false;
  bool signed_off = false;
};

// The echo commune (when a session id is given) and the removal of the
// ready marker; the failures of each in the out parameters.
daemon::SignoffResult finish_psyche_signoff(std::optional<std::string_view> session_id, const psyche::PsycheHost& host,
                                            std::optional<std::string>& echo_error,
                                            std::optional<std::string>& teardown_error);

// "echo failed during signoff: ..." (the marker is removed all the same), or
// "teardown failed during signoff: ..." for a marker that could not be
// removed; a marker already gone is a successful teardown.
std::expected<PsycheSignoff, std::string> signoff_psyche(const psyche::PsycheHost& host,
                                                         std::optional<std::string_view> session_id);

}  // namespace kyt::brain
