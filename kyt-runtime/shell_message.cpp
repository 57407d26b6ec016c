/*
 * Turns shell events into EVENT markup, names the positional arguments of a shell command, and
 * signs and spools finished text. The five public renderers differ only in event type and
 * attributes; one shared helper cleans the values and hands them to proto::render_event. No state
 * is kept between calls, so the order is up to the caller: the text has to be rendered before it
 * is signed, and signed before it is enqueued, because enqueueing stores what it is given without
 * checking the signature.
 */
#include "kyt-runtime/shell_message.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "kyt-proto/sha256.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-json/json_writer.h"
#include "kyt-proto/event_markup.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/spool.h"

namespace kyt::runtime {
namespace {

std::string clean_attr(std::string_view s) { return proto::terminal_safe_line(s); }

// Tabs are replaced after the cleaning, on the copy it returned. Line breaks pass through here,
// unlike in attribute values, which go through the stricter line variant.
std::string clean_body(std::string_view s) {
  std::string out = proto::terminal_safe(s);
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

// Values are cleaned here but the type and the attribute names are not, so those must be literals
// of this file. The values are only views and must stay alive until the call returns.
std::string render(std::string_view type, std::vector<std::pair<std::string, std::string_view>> attrs,
                   std::string_view body) {
  proto::EventAttrs clean;
  for (auto& [name, value] : attrs) clean.emplace_back(std::move(name), clean_attr(value));
  return proto::render_event(type, clean, clean_body(body));
}

}  // namespace

std::string render_shell_file_event(std::string_view from, std::string_view xfer_id, std::string_view path,
                                    std::string_view body) {
  return render("shell_file", {{"from", from}, {"xfer-id", xfer_id}, {"path", path}}, body);
}
std::string render_shell_text_event(std::string_view from, std::string_view body) {
  return render("shell_text", {{"from", from}}, body);
}
std::string render_drive_event(std::string_view from, std::string_view drive_type, std::string_view body) {
  return render("drive", {{"from", from}, {"drive-type", drive_type}}, body);
}
// The arguments become JSON text first and are cleaned and escaped as an ordinary body afterwards,
// so a reader must undo the markup escaping before parsing the JSON.
std::string render_shell_command_event(std::string_view from, std::string_view op, const json::Value& args) {
  return render("shell_command", {{"from", from}, {"op", op}}, json::to_string(args));
}
std::string render_sensory_event(std::string_view from, std::string_view sensory_type, std::string_view body) {
  return render("sensory", {{"from", from}, {"sensory-type", sensory_type}}, body);
}

std::expected<json::Value, RuntimeError> check_shell_message_vocabulary(const ShellCapabilityMap& capabilities,
                                                                       std::string_view op,
                                                                       const std::vector<std::string>& args) {
  auto it = capabilities.find(std::string(op));
  if (it == capabilities.end()) {
    std::vector<std::string> names;
    for (const auto& [name, cap] : capabilities) names.push_back(name);
    return std::unexpected(
        fmt::format("unknown op '{}' \u2014 the shell's vocabulary is [{}]", op, fmt::join(names, ", ")));
  }
  const std::vector<std::string>& declared = it->second.args;
  // This bound keeps declared[i] below within range. Fewer arguments than declared are accepted,
  // and the names left over are simply absent from the object.
  if (args.size() > declared.size()) {
    return std::unexpected(fmt::format("op '{}' takes at most {} arg(s) [{}], got {}", op, declared.size(),
                                       fmt::join(declared, ", "), args.size()));
  }
  json::Value out = json::Value::object();
  for (std::size_t i = 0; i < args.size(); ++i) out.set(declared[i], args[i]);
  return out;
}

// The HMAC covers the exact bytes of `body`, without the blank, so any change to the text after
// signing invalidates it. The body starts at offset 65.
std::string sign_shell_message(const std::array<std::uint8_t, 32>& key, std::string_view body) {
  return proto::hmac_sha256_hex(key, body) + " " + std::string(body);
}

std::expected<void, RuntimeError> enqueue_shell_message(const std::filesystem::path& root, std::string_view owner,
                                                       std::string_view shell, std::string_view signed_message) {
  auto done = store::Spool::enqueue_default(store::shell_dir(root, owner, shell), "", signed_message);
  if (!done) return std::unexpected(fmt::format("spool: {}", done.error().message()));
  return {};
}

}  // namespace kyt::runtime
