#pragma once
// Typing a hosted shell's pending spool messages into its session through
// the broker, one acknowledged input per message.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kyt-delivery/delivery_error.h"

namespace kyt::daemon {

// How long one broker answer is waited for.
inline constexpr std::chrono::seconds kShellDeliveryWait{30};

// Sends every undelivered row of the shell's spool, in id order, as an
// input with the row id as op_id, marking each delivered once the broker
// acknowledged it. Deliveries to one shell take turns. The number of rows
// delivered, or the error text.
std::expected<std::uint64_t, DeliveryError> deliver_shell_spool(std::string_view socket_name,
                                                              const std::filesystem::path& root, std::string_view owner,
                                                              std::string_view shell,
                                                              std::chrono::milliseconds wait = kShellDeliveryWait);

// How a delivery made for a command reads in its outcome line: "<n>
// frame(s) via stdin", or, when it typed none, that the command's row was
// typed already (another delivery, such as the daemon's sweep of pending
// rows, took it a moment before: a delivery types every pending row).
std::string stdin_delivery_text(std::uint64_t typed);

// Starts the daemon when needed, then deliver_shell_spool on its broker.
std::expected<std::uint64_t, DeliveryError> deliver_to_shell(const std::filesystem::path& root, std::string_view owner,
                                                           std::string_view shell);

}  // namespace kyt::daemon
