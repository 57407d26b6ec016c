#include "kyt-brain/psyche_signoff.h"

#include <fmt/format.h>

#include "kyt-psyche/echo_commune.h"

namespace kyt::brain {

daemon::SignoffResult finish_psyche_signoff(std::optional<std::string_view> session_id, const psyche::PsycheHost& host,
                                            std::optional<std::string>& echo_error,
                                            std::optional<std::string>& teardown_error) {
  auto echo = [&](std::optional<std::string_view> sid) { return psyche::run_echo_commune(host, sid); };
  return daemon::run_signoff_teardown(session_id, host.endpoint_id, echo, echo_error, teardown_error);
}

std::expected<PsycheSignoff, std::string> signoff_psyche(const psyche::PsycheHost& host,
                                                         std::optional<std::string_view> session_id) {
  std::optional<std::string> echo_error;
  std::optional<std::string> teardown_error;
  const daemon::SignoffResult done = finish_psyche_signoff(session_id, host, echo_error, teardown_error);
  if (echo_error) return std::unexpected(fmt::format("echo failed during signoff: {}", *echo_error));
  if (teardown_error) return std::unexpected(fmt::format("teardown failed during signoff: {}", *teardown_error));
  return PsycheSignoff{done.echo_ran, true};
}

}  // namespace kyt::brain
