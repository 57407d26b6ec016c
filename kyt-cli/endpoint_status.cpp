/*
 * Maps an endpoint's status to the word, colour and square that listings print. The square takes
 * its colour through colored, which asks status_color; the word and the legend are plain text.
 */
#include "kyt-cli/endpoint_status.h"

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"

namespace kyt::cli {

std::string_view status_word(EndpointStatus status) {
  switch (status) {
    case EndpointStatus::Offline: return "OFFLINE";
    case EndpointStatus::Suspended: return "SUSPENDED";
    case EndpointStatus::Online: return "ONLINE";
    case EndpointStatus::OnlineHarnessOnly: return "ONLINE - HARNESS ONLY";
    case EndpointStatus::OnlineControlled: return "ONLINE + CONTROLLED";
    // Unbound leaves the switch for the final return, which also answers for a value outside the
    // enumerators. With no default label, a compiler can warn when a new status is not handled.
    case EndpointStatus::Unbound: break;
  }
  return "UNBOUND";
}

int status_color(EndpointStatus status) {
  switch (status) {
    case EndpointStatus::Offline:
    case EndpointStatus::Suspended: return 90;
    case EndpointStatus::Online: return 32;
    case EndpointStatus::OnlineHarnessOnly: return 93;
    case EndpointStatus::OnlineControlled: return 34;
    case EndpointStatus::Unbound: break;
  }
  return 31;
}

std::string colored(EndpointStatus status, std::string_view text) {
  return sgr(std::to_string(status_color(status))) + std::string(text) + sgr("0");
}

std::string status_glyph(EndpointStatus status, bool color) {
  // The legend text below repeats this split by hand, so a status that changes sides here must
  // move there too.
  const bool hollow = status == EndpointStatus::Offline || status == EndpointStatus::OnlineHarnessOnly;
  const std::string_view square = hollow ? "\u25A2" : "\u25A0";
  return color ? colored(status, square) : std::string(square);
}

std::string_view status_marks_legend() {
  // Harness only is up and takes messages, through its harness's listener,
  // but offers no control of its terminal: hollow, as nothing is there to
  // take over.
  return "\u25A0 UNBOUND, ONLINE, ONLINE + CONTROLLED, SUSPENDED \u00B7 \u25A2 OFFLINE, ONLINE - HARNESS ONLY (no "
         "control)";
}

}  // namespace kyt::cli
