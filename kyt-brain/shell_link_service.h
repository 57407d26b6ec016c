#pragma once
// Serving a shell link: another node asks this one to act on a shell hosted
// here (a command, a drive frame or a relink) for the shell's owner. One
// request, one reply, on a stream the asking node opened.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-brain/stream_dispatcher.h"
#include "kyt-ipc/broker_client.h"

namespace kyt::brain {

// How one serve ended.
struct ShellLinkRefused {};  // the owner's access list does not name the peer; no reply
struct ShellLinkOk {
  std::string detail;
};
struct ShellLinkFailed {
  std::string text;
};
struct ShellLinkBadRequest {
  std::string text;
};
using ShellLinkServeOutcome = std::variant<ShellLinkRefused, ShellLinkOk, ShellLinkFailed, ShellLinkBadRequest>;

// `Refused`, `Ok("detail")`, `Failed("text")` or `BadRequest("text")`.
std::string shell_link_outcome_debug(const ShellLinkServeOutcome& outcome);

// Reads the first request of the handed stream (opened by node `origin`),
// checks the owner's access list, runs the action on the shell in the perch
// tree `root` and sends the one reply, finishing the stream. The error text
// of a failed read or send.
std::expected<ShellLinkServeOutcome, std::string> serve_shell_link(HandedStream& stream, std::string_view origin,
                                                                   const std::filesystem::path& root);

// The dispatcher's route for shell links.
StreamOutcome serve_shell_link_route(HandedStream& stream, const ServeInput& input, const json::Value& first);

}  // namespace kyt::brain
