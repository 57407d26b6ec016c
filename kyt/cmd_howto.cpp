// kyt how-to [<topic>]: the built-in instructions for agents.
#include <fmt/format.h>

#include "kyt-json/json_value.h"
#include "kyt/cli_json_rows.h"
#include "kyt/cli_output.h"
#include "kyt/helpfmt.h"
#include "kyt/howto_topics.h"
#include "kyt/messaging_handlers.h"

namespace kyt::cli {

namespace {

// Answers how-to requests from the table returned by how_to_topics. cmd_how_to takes a parsed
// record and a JSON switch, looks the topic up by exact name, and writes either rendered markdown
// or a JSON object. The listing text is built once and used as terminal output, as the JSON body,
// or as help after an unknown name.
std::string topic_listing() {
  std::string out = "Topics (`kyt how-to <topic>`):\n";
  for (const auto& t : how_to_topics()) out += fmt::format("  {:<6}  {}\n", t.name, t.summary);
  return out;
}

int print_how_to_json(const std::vector<std::string_view>& topics, std::string_view body,
                      const std::optional<std::string>& topic) {
  // Three keys are set on every call: topic, topics and body.
  json::Value root = json::Value::object();
  root.set("topic", topic ? json::Value(*topic) : json::Value(nullptr));
  json::Value names = json::Value::array();
  for (auto n : topics) names.push_back(json::Value(n));
  root.set("topics", std::move(names));
  root.set("body", json::Value(body));
  return write_json_output(root);
}

}  // namespace

int cmd_how_to(const CliCommand::HowTo& a, bool json) {
  if (!a.topic) {
    std::string listing = topic_listing();
    if (json) {
      std::vector<std::string_view> names;
      for (const auto& t : how_to_topics()) names.push_back(t.name);
      return print_how_to_json(names, listing, std::nullopt);
    }
    print_out(render_help_markdown(listing, stdout_color_enabled()));
    return 0;
  }
  for (const auto& t : how_to_topics()) {
    // The match is exact and case-sensitive; the first entry with the name wins and ends the
    // function.
    if (t.name != *a.topic) continue;
    if (json) return print_how_to_json({}, t.body, a.topic);
    print_out(render_help_markdown(t.body, stdout_color_enabled()));
    return 0;
  }
  std::string text = fmt::format("NO_SUCH_TOPIC:{} — topics:\n{}", *a.topic, topic_listing());
  // Colour is decided from stderr here, since the two streams may be redirected separately.
  print_err(render_help_markdown(text, stderr_color_enabled()) + "\n");
  return 2;
}

}  // namespace kyt::cli
