#pragma once
// The message road of `send` to an endpoint on another node.
#include <string_view>

#include "kyt-cli/messaging_roads.h"

namespace kyt::cli {

// target, sender, text: the remote-operation client's outcome in the
// command's own terms.
RemoteOutcome send_remote_op(std::string_view target, std::string_view from, std::string_view body);

}  // namespace kyt::cli
