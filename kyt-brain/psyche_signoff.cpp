/*
 * Takes an endpoint through its shutdown: the id is checked, the session id read from its perch
 * and a psyche host built, then signoff_psyche folds the two error slots of finish_psyche_signoff
 * into one result. An endpoint without a host takes a shorter path that just unlinks the ready
 * marker. Failed writes to standard error are ignored, so a closed terminal does not change the
 * exit status.
 */
#include "kyt-brain/psyche_signoff.h"

#include <fmt/format.h>

#include <unistd.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-psyche/echo_commune.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"

namespace kyt::brain {

daemon::SignoffResult finish_psyche_signoff(std::optional<std::string_view> session_id, const psyche::PsycheHost& host,
                                            std::optional<std::string>& echo_error,
                                            std::optional<std::string>& teardown_error) {
  auto echo = [&](std::optional<std::string_view> sid) { return psyche::run_echo_commune(host, sid); };
  std::optional<daemon::DeliveryError> echo_failed, teardown_failed;
  const daemon::SignoffResult result =
      daemon::run_signoff_teardown(session_id, host.endpoint_id, echo, echo_failed, teardown_failed);
  // The out parameters are written on failure alone, so the caller must pass them in empty: old
  // text left in one would read as a failure of this signoff.
  if (echo_failed) echo_error = echo_failed->message();
  if (teardown_failed) teardown_error = teardown_failed->message();
  return result;
}

std::expected<PsycheSignoff, std::string> signoff_psyche(const psyche::PsycheHost& host,
                                                         std::optional<std::string_view> session_id) {
  std::optional<std::string> echo_error;
  std::optional<std::string> teardown_error;
  const daemon::SignoffResult done = finish_psyche_signoff(session_id, host, echo_error, teardown_error);
  // The echo is tested first; when both steps failed, the teardown text is dropped.
  if (echo_error) return std::unexpected(fmt::format("echo failed during signoff: {}", *echo_error));
  if (teardown_error) return std::unexpected(fmt::format("teardown failed during signoff: {}", *teardown_error));
  return PsycheSignoff{done.echo_ran, true};
}

int shutdown_live_agent(std::string_view endpoint_id, const std::optional<runtime::Manifest>& manifest,
                        const std::optional<std::string>& adapter_dir) {
  // The id becomes perch paths: one that is not a valid endpoint id names no
  // perch of this node.
  if (auto valid = proto::validate_endpoint_id(endpoint_id); !valid) {
    (void)platform::write_stderr(
        fmt::format("SHUTDOWN_FAIL:{}: {}\n", proto::terminal_safe_line(endpoint_id), valid.error().message()));
    // This id failed validation, hence terminal_safe_line above; the later lines print an id that
    // passed.
    return 1;
  }
  std::optional<std::string> session_id;
  // An empty session id stays nullopt, so the signoff skips the echo and still removes the marker.
  if (auto info = store::read_info_json(store::perch_dir(endpoint_id)); info && !info->session_id.empty()) {
    session_id = info->session_id;
  }
  auto host = psyche::psyche_host_for_shutdown(manifest, endpoint_id, adapter_dir);
  if (!host) {
    (void)::unlink(store::ready_marker_path(endpoint_id).c_str());
    (void)platform::write_stderr(fmt::format("SHUTDOWN:{} (non-live soft-stop)\n", endpoint_id));
    return 0;
  }
  auto done = signoff_psyche(*host, session_id);
  if (done) {
    (void)platform::write_stderr(
        fmt::format("SHUTDOWN:{} echo_ran={} signed_off={}\n", endpoint_id, done->echo_ran, done->signed_off));
    return 0;
  }
  (void)platform::write_stderr(fmt::format("SHUTDOWN_FAIL:{}: {}\n", endpoint_id, done.error()));
  return 1;
}

}  // namespace kyt::brain
