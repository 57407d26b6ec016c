// kyt grant add|revoke|list: the consent grant store of this node, one
// handler for the group. No handler in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Parses the grant group into a single GrantAction record whose action field holds an Add, Revoke
// or List. The subcommand definitions describe what may be typed, while the kReaders table builds
// the matching alternative. from_arg_matches picks the reader, and only the group's own entry has
// a run function, so the subcommands carry none.
constexpr ArgDef kAddArgs[] = {
    pos("capability", "The gated capability id (e.g. spawn-shell, owner-shutdown)"),
    pos("agent", "The subject agent (endpoint id)"),
    opt("qualifier",
        "Narrower target within the node (e.g. the shell-adapter name for spawn-shell). Omitted = the node-wide "
        "row; the two never match each other"),
};

constexpr ArgDef kRevokeArgs[] = {
    pos("capability"),
    pos("agent"),
    opt("qualifier"),
};

constexpr ArgDef kListArgs[] = {
    pos_opt("agent"),
};

constexpr CommandDef kAdd{
    .name = "add",
    .about = "Record a grant: `agent` may exercise `capability` on this node. Refuses the reserved deferred "
             "capability ids (remote-exec, instantiate-anywhere) — their gate refuses unconditionally, so a row "
             "would only be a footgun-in-waiting",
    .args = kAddArgs,
};

constexpr CommandDef kRevoke{
    .name = "revoke",
    .about = "Remove the exact grant row. Never widens or narrows neighbours: only the named (capability, agent, "
             "qualifier) tuple goes",
    .args = kRevokeArgs,
};

constexpr CommandDef kList{
    .name = "list",
    .about = "List grant rows (all, or one agent's)",
    .args = kListArgs,
};

// A new subcommand needs an entry here and a reader of the same name in kReaders; this list makes
// it part of the command, the other turns its arguments into a record.
constexpr const CommandDef* kActions[] = {&kAdd, &kRevoke, &kList};

using GrantV = decltype(GrantAction::action);

// Each lambda spells out GrantV as its return type because Add, Revoke and List are different
// types, and the table needs one common signature.
constexpr ActionReader<GrantV> kReaders[] = {
    {"add",
     [](FieldReader& r) -> GrantV {
       return GrantAction::Add{r.text("capability"), r.text("agent"), r.opt_text("qualifier")};
     }},
    {"revoke",
     [](FieldReader& r) -> GrantV {
       // A missing qualifier stays an empty optional, so the record can tell the node-wide row
       // from a qualified one.
       return GrantAction::Revoke{r.text("capability"), r.text("agent"), r.opt_text("qualifier")};
     }},
    {"list", [](FieldReader& r) -> GrantV { return GrantAction::List{r.opt_text("agent")}; }},
};

}  // namespace

std::expected<GrantAction, CliError> GrantAction::from_arg_matches(ArgMatches& m) {
  auto action = read_action(m, kReaders);
  // A parse error is passed on unchanged, before the action is dereferenced.
  if (!action) return std::unexpected(action.error());
  return GrantAction{std::move(*action)};
}

extern constexpr CommandDef kGrantCommand{
    .name = "grant",
    .about = "Consent grant store: gated capabilities held on this node",
    .long_about = "Consent grant store: gated capabilities held on this node.\n\n"
                  "Default-deny (the access whitelist's opposite polarity). An ungranted ask escalates "
                  "interactively; `add` is the durable allow-always answer.",
    .subcommands = kActions,
    .sub_mode = SubMode::Required,
    .run = run_record<GrantAction>,
};

}  // namespace kyt::cli
