// kyt endpoint description [set|show]: the endpoint's service-description
// blurb; the bare form shows the caller's own. One handler for the group; none
// in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

constexpr ArgDef kDescriptionSetArgs[] = {
    pos("text", "The blurb text (\"\" clears)"),
    opt("id", "Which local endpoint (auto-detected from the session if omitted)"),
};

constexpr ArgDef kDescriptionShowArgs[] = {
    pos_opt("id", "The local endpoint id (auto-detected if omitted)"),
};

constexpr CommandDef kDescriptionSet{
    .name = "set",
    .about = "Author this endpoint's blurb (the agent refines its own at runtime; an empty string clears it back "
             "to the node-config seed)",
    .args = kDescriptionSetArgs,
};

constexpr CommandDef kDescriptionShow{
    .name = "show",
    .about = "Show a local endpoint's authored blurb (the bare `description` view)",
    .args = kDescriptionShowArgs,
};

constexpr const CommandDef* kDescriptionActions[] = {&kDescriptionSet, &kDescriptionShow};

using DescriptionV = decltype(DescriptionAction::action);

constexpr ActionReader<DescriptionV> kReaders[] = {
    {"set", [](FieldReader& r) -> DescriptionV { return DescriptionAction::Set{r.text("text"), r.opt_text("id")}; }},
    {"show", [](FieldReader& r) -> DescriptionV { return DescriptionAction::Show{r.opt_text("id")}; }},
};

}  // namespace

bool DescriptionAction::has_subcommand(std::string_view word) { return has_action(kReaders, word); }

std::expected<DescriptionAction, CliError> DescriptionAction::from_arg_matches(ArgMatches& m) {
  auto action = read_action(m, kReaders);
  if (!action) return std::unexpected(action.error());
  return DescriptionAction{std::move(*action)};
}

std::expected<EndpointAction::Description, CliError> EndpointAction::Description::from_arg_matches(ArgMatches& m) {
  Description d;
  if (m.has_subcommand() && DescriptionAction::has_subcommand(m.subcommand_name())) {
    auto action = DescriptionAction::from_arg_matches(m);
    if (!action) return std::unexpected(action.error());
    d.action = std::move(*action);
  }
  return d;
}

namespace {

// This build's handler: none.
constexpr EndpointAction::Description::Handler kHandler = nullptr;

int run(const Invocation& in) {
  auto d = EndpointAction::Description::from_arg_matches(in.matches());
  if (!d) return in.usage_error(d.error());
  return in.call<EndpointAction::Description>(kHandler, d->action, in.json());
}

}  // namespace

extern constexpr CommandDef kEndpointDescriptionCommand{
    .name = "description",
    .about = "The endpoint's service-description blurb (ex-`resources`)",
    .long_about = "The endpoint's service-description blurb (ex-`resources`).\n\n"
                  "Bare `description` shows your own; `set` authors it. The cross-node projection over every visible "
                  "endpoint is `endpoint list --detail`.",
    .subcommands = kDescriptionActions,
    .sub_mode = SubMode::Optional,
    .run = run,
};

}  // namespace kyt::cli
