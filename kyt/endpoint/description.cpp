// kyt endpoint description: show or author a local endpoint's blurb, the
// `resources` key of its info.json. An empty blurb hands the advertised
// description back to the node's configured seed.
#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>

#include "kyt-cli/caller_identity.h"
#include "kyt-cli/cli_json_rows.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-codec/utf8.h"
#include "kyt-json/json_value.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"

namespace kyt::cli {

namespace {

// Writes the trimmed text, or clears the key when nothing is left: a text of blanks only takes the
// same path as an empty one and reports DESCRIPTION_CLEARED.
int set(const std::string& id, const std::string& text) {
  const std::string blurb(proto::trim_white_space(text));
  // The view points into blurb, so blurb has to stay alive and unchanged until the store call
  // returns.
  const std::optional<std::string_view> value =
      blurb.empty() ? std::nullopt : std::optional<std::string_view>(blurb);
  if (auto done = store::set_info_resources(store::perch_dir(id), value); !done) {
    print_err(fmt::format("DESCRIPTION_FAIL:{}: {}\n", id, done.error().message()));
    return 1;
  }
  if (blurb.empty()) {
    print_err(fmt::format("DESCRIPTION_CLEARED:{} (node seed advertises, if any)\n", id));
  } else {
    print_err(fmt::format("DESCRIPTION_SET:{}: {}\n", id, blurb));
  }
  return 0;
}

// Needs a readable info.json: without one the answer is NO_ENDPOINT and exit 1, while an endpoint
// that merely has no blurb is shown with exit 0.
int show_description(const std::string& id, bool json) {
  auto info = store::read_info_json(store::perch_dir(id));
  if (!info) {
    print_err(fmt::format("NO_ENDPOINT:{}\n", id));
    return 1;
  }
  if (json) {
    json::Value doc = json::Value::object();
    doc.set("id", id);
    // The key is set in both cases, so a reader of the JSON finds "description" even when there is
    // no blurb.
    doc.set("description", info->resources ? json::Value(*info->resources) : json::Value());
    return write_json_output(doc);
  }
  print_out(info->resources ? *info->resources + "\n"
                            : std::string("(no authored blurb \u2014 the node seed advertises, if any)\n"));
  return 0;
}

}  // namespace

// Settles which endpoint is meant, turns it into a local id, refuses ids that do not belong here,
// and only then reads or writes.
int cmd_endpoint_description(const std::optional<DescriptionAction>& action, bool json) {
  OptText given;
  if (action) {
    // Works for each action because Set and Show both have an optional id; a new action without
    // one would not compile here.
    std::visit([&](const auto& a) { given = a.id; }, action->action);
  }
  const std::optional<std::string> self = given ? given : resolve_self_id();
  if (!self) {
    print_err("NO_SELF: name an endpoint (--id <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  // Null for the bare command as well as for show, so both end in show_description.
  const auto* setting = action ? std::get_if<DescriptionAction::Set>(&action->action) : nullptr;
  // An address naming this machine is its endpoint; another machine's
  // blurb is read and authored there.
  const LocalCommand command = setting ? LocalCommand{"DESCRIPTION", "description set --id", " <text>"}
                                       : LocalCommand{"DESCRIPTION", "description show", ""};
  // From here on only this local form is used; self may still be an address that names this
  // machine.
  const auto id = local_id_of(*self, command);
  if (!id) {
    print_err(id.error().line + "\n");
    return id.error().exit_code;
  }
  // Checked before set or show_description hands the id to store::perch_dir to get a directory.
  if (!id_usable_as_path(*id)) return kInvalidIdExit;
  // Another machine's endpoint has its blurb there, and an id that is no
  // endpoint here has none to author: the refusal says where it lives, if
  // anywhere (showing one says NO_ENDPOINT).
  const auto refused = setting ? not_here_line(command.label, command.verb, *id, command.tail)
                               : hosted_elsewhere_line(command.label, command.verb, *id, command.tail);
  if (auto elsewhere = refused) {
    print_err(*elsewhere + "\n");
    return 1;
  }
  if (setting) return set(*id, setting->text);
  return show_description(*id, json);
}

namespace {

using DescriptionV = decltype(DescriptionAction::action);

// The same table decides whether a word is an action and reads its fields, so a new action needs
// its entry here to be recognised at all.
constexpr ActionReader<DescriptionV> kDescriptionReaders[] = {
    {"set", [](FieldReader& r) -> DescriptionV { return DescriptionAction::Set{r.text("text"), r.opt_text("id")}; }},
    {"show", [](FieldReader& r) -> DescriptionV { return DescriptionAction::Show{r.opt_text("id")}; }},
};

}  // namespace

bool DescriptionAction::has_subcommand(std::string_view word) { return has_action(kDescriptionReaders, word); }

// Expects matches that have a subcommand from the table; the bare form is handled by the caller
// below.
std::expected<DescriptionAction, CliError> DescriptionAction::from_arg_matches(ArgMatches& m) {
  auto action = read_action(m, kDescriptionReaders);
  if (!action) return std::unexpected(action.error());
  return DescriptionAction{std::move(*action)};
}

// Leaves action empty when no known action follows, which cmd_endpoint_description treats as
// showing the caller's own blurb. has_subcommand is tested first, so the name is only asked for
// when there is one.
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
constexpr EndpointAction::Description::Handler kDescriptionHandler = &cmd_endpoint_description;

}  // namespace

// Does by hand what run_record does for other commands, because this handler takes the optional
// action and not the record itself. A bad line returns 2 before any handler is looked up.
int run_endpoint_description(const Invocation& in) {
  auto d = EndpointAction::Description::from_arg_matches(in.matches());
  if (!d) return in.usage_error(d.error());
  return in.call<EndpointAction::Description>(kDescriptionHandler, d->action, in.json());
}

}  // namespace kyt::cli
