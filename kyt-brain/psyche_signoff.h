#pragma once
// A live agent's signoff when its harness ends it: one last echo commune
// carries its recent history into the commune drop folder, then its ready
// marker goes so it no longer counts as listening.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-delivery/endpoint_lifecycle.h"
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

// The signoff step of the api shutdown command for `endpoint_id`, with the
// manifest resolved for it (none when there is none) and its adapter folder:
// the session id from info.json (none when unreadable or empty); without a
// psyche host the ready marker is removed and "SHUTDOWN:<id> (non-live
// soft-stop)" printed; else signoff_psyche and "SHUTDOWN:<id>
// echo_ran=<bool> signed_off=<bool>" or "SHUTDOWN_FAIL:<id>: <text>" on
// standard error. The exit status: 1 after SHUTDOWN_FAIL, else 0.
int shutdown_live_agent(std::string_view endpoint_id, const std::optional<runtime::Manifest>& manifest,
                        const std::optional<std::string>& adapter_dir);

}  // namespace kyt::brain
