#pragma once
// Messages for hosted shells: the EVENT markup of the shell event types, the
// vocabulary check of shell commands, signing and spooling.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_value.h"
#include "kyt-runtime/manifest.h"
#include "kyt-runtime/runtime_error.h"

namespace kyt::runtime {

// Each renderer removes control characters before the text is marked up
// (a signed message must stay one line and type nothing but itself):
// attribute values keep none, bodies keep line breaks (written as <br>)
// and have tabs turned into blanks.
std::string render_shell_file_event(std::string_view from, std::string_view xfer_id, std::string_view path,
                                    std::string_view body);
std::string render_shell_text_event(std::string_view from, std::string_view body);
std::string render_drive_event(std::string_view from, std::string_view drive_type, std::string_view body);
std::string render_shell_command_event(std::string_view from, std::string_view op, const json::Value& args);
std::string render_sensory_event(std::string_view from, std::string_view sensory_type, std::string_view body);

// The positional `args` of `op` named after the capability's declared
// argument names, or the error text.
std::expected<json::Value, RuntimeError> check_shell_message_vocabulary(const ShellCapabilityMap& capabilities,
                                                                       std::string_view op,
                                                                       const std::vector<std::string>& args);

// "<64 hex digits of HMAC-SHA256(key, body)> <body>".
std::string sign_shell_message(const std::array<std::uint8_t, 32>& key, std::string_view body);

// Puts the signed message into the shell's spool; the error "spool: {}".
std::expected<void, RuntimeError> enqueue_shell_message(const std::filesystem::path& root, std::string_view owner,
                                                       std::string_view shell, std::string_view signed_message);

}  // namespace kyt::runtime
