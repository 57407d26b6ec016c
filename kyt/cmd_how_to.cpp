// kyt how-to [<topic>]: the built-in instructions for agents.
#include <fmt/format.h>

#include "kyt-json/json_value.h"
#include "kyt/cli_json_rows.h"
#include "kyt/cli_output.h"
#include "kyt/command_table.h"
#include "kyt/helpfmt.h"
#include "kyt/howto_topics.h"

namespace kyt::cli {

namespace {

// Prints the built-in instructions, either as rendered text or as one JSON object. cmd_how_to
// chooses between three cases: no topic gives the listing, a known topic gives its body, and an
// unknown one gives an error followed by the listing. topic_listing serves the first and last
// case, and print_how_to_json gives both successful cases the same JSON shape.
std::string topic_listing() {
  std::string out = "Topics (`kyt how-to <topic>`):\n";
  // Names are padded to six columns, so a summary starts after 2 + 6 + 2 = 10 characters; a longer
  // name pushes its own summary to the right.
  for (const auto& t : how_to_topics()) out += fmt::format("  {:<6}  {}\n", t.name, t.summary);
  return out;
}

int print_how_to_json(const std::vector<std::string_view>& topics, std::string_view body,
                      const std::optional<std::string>& topic) {
  json::Value root = json::Value::object();
  // The topic key is written even without a topic, as null, so readers can tell a listing from a
  // topic body.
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
    if (t.name != *a.topic) continue;
    // A found topic passes an empty list, so topics is an empty array here and filled only for the
    // listing.
    if (json) return print_how_to_json({}, t.body, a.topic);
    print_out(render_help_markdown(t.body, stdout_color_enabled()));
    return 0;
  }
  // Both modes reach this text form: it goes to stderr and the exit code is 2.
  std::string text = fmt::format("NO_SUCH_TOPIC:{} — topics:\n{}", *a.topic, topic_listing());
  print_err(render_help_markdown(text, stderr_color_enabled()) + "\n");
  return 2;
}

namespace {

constexpr ArgDef kHowToArgs[] = {
    pos_opt("topic", "The topic to print (omit to list available topics)"),
};

}  // namespace

std::expected<CliCommand::HowTo, CliError> CliCommand::HowTo::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(HowTo{r.opt_text("topic")});
}

extern constexpr CommandDef kHowToCommand{
    .name = "how-to",
    .about = "Task-oriented instructions for agents: `how-to <topic>`",
    .long_about = "Task-oriented instructions for agents: `how-to <topic>`.\n\n"
                  "The binary's own usage guidance, written for an agent to read and follow. Bare `how-to` lists "
                  "the topics.",
    .args = kHowToArgs,
    .run = run_record<CliCommand::HowTo, &cmd_how_to>,
};

}  // namespace kyt::cli
