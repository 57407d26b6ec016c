// kyt endpoint access allow|revoke|open|list: the endpoint access whitelist for
// unsolicited off-node inbound, one handler for the group. No handler in this
// build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Positionals are filled in array order, so the endpoint is typed before the node. The names are
// also the keys the readers further down use.
constexpr ArgDef kAccessAllowArgs[] = {
    pos("endpoint", "The endpoint to restrict"),
    pos("node", "The origin node's pubkey hex (as shown by `kyt endpoint list` / pairing)"),
};

constexpr ArgDef kAccessRevokeArgs[] = {
    pos("endpoint"),
    pos("node"),
};

constexpr ArgDef kAccessOpenArgs[] = {
    pos("endpoint"),
};

// Optional here, and read with opt_text to match: leaving it out reaches the action as an empty
// optional, which stands for all endpoints.
constexpr ArgDef kAccessListArgs[] = {
    pos_opt("endpoint"),
};

constexpr CommandDef kAccessAllow{
    .name = "allow",
    .about = "Whitelist a node for an endpoint (creates the restriction if absent)",
    .args = kAccessAllowArgs,
};

constexpr CommandDef kAccessRevoke{
    .name = "revoke",
    .about = "Remove a node from an endpoint's whitelist. Never widens: revoking the last node leaves the endpoint "
             "locked down (all unsolicited refused)",
    .args = kAccessRevokeArgs,
};

constexpr CommandDef kAccessOpen{
    .name = "open",
    .about = "Delete an endpoint's restriction entirely — back to default-open",
    .args = kAccessOpenArgs,
};

constexpr CommandDef kAccessList{
    .name = "list",
    .about = "List restrictions (all endpoints, or one)",
    .args = kAccessListArgs,
};

// Holds pointers, so the definitions above need static storage, which namespace scope gives them.
// A new action needs an entry here and a reader of the same name in kReaders.
constexpr const CommandDef* kAccessActions[] = {&kAccessAllow, &kAccessRevoke, &kAccessOpen, &kAccessList};

using AccessV = decltype(AccessAction::action);

// Pairs each sub-command word with the code that builds its alternative; the words must equal the
// .name values above. The explicit AccessV return type matters: without it each lambda would
// return its own struct, not the variant that the table's shared signature expects. For example,
// `allow ep n1` becomes Allow{"ep", "n1"}.
constexpr ActionReader<AccessV> kReaders[] = {
    {"allow", [](FieldReader& r) -> AccessV { return AccessAction::Allow{r.text("endpoint"), r.text("node")}; }},
    {"revoke", [](FieldReader& r) -> AccessV { return AccessAction::Revoke{r.text("endpoint"), r.text("node")}; }},
    {"open", [](FieldReader& r) -> AccessV { return AccessAction::Open{r.text("endpoint")}; }},
    {"list", [](FieldReader& r) -> AccessV { return AccessAction::List{r.opt_text("endpoint")}; }},
};

}  // namespace

// read_action picks the reader from the table and yields the variant; its error is passed on
// unchanged, and on success the variant is moved into the record.
std::expected<AccessAction, CliError> AccessAction::from_arg_matches(ArgMatches& m) {
  auto action = read_action(m, kReaders);
  if (!action) return std::unexpected(action.error());
  return AccessAction{std::move(*action)};
}

// The group takes no arguments of its own, so everything it reads comes from the chosen
// sub-command. extern gives the constant external linkage, which constexpr alone would not.
extern constexpr CommandDef kEndpointAccessCommand{
    .name = "access",
    .about = "Endpoint access whitelist for unsolicited off-node inbound",
    .long_about = "Endpoint access whitelist for unsolicited off-node inbound.\n\n"
                  "Controls which origin nodes may send an endpoint unsolicited off-node inbound. Absent entry = "
                  "open; `allow` flips the endpoint to restricted; revoking the last node leaves it locked down; "
                  "`open` deletes the restriction.",
    .subcommands = kAccessActions,
    .sub_mode = SubMode::Required,
    .run = run_record<AccessAction>,
};

}  // namespace kyt::cli
