// kyt grant add|revoke|list: the hand-editing side of this node's consent
// grant store (identity/trust/grants.json). Grants are given by a person:
// `add` refuses to run inside an agent session, and takes only well-formed
// values; `revoke` takes any, so a row stored by hand can still go.
#include <fmt/format.h>

#include "kyt-cli/cli_json_rows.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/elevated_relaunch.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-identity/grant_store.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-json/json_codec.h"
#include "kyt-shell/capability_gate.h"
#include "kyt/command_table.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

namespace {

// The view points into the text held by `q`, so it is good only while the action record lives. No
// qualifier stays nullopt, which is the node-wide row and not a wildcard.
std::optional<std::string_view> qualifier_of(const OptText& q) {
  if (!q) return std::nullopt;
  return *q;
}

// For outcome lines only: the store is given nullopt for a missing qualifier, not this star.
std::string shown(const OptText& q) { return q ? *q : std::string("*"); }

// With no node id read: says why when the node key is there but cannot be
// read or used (the node has an identity it cannot see); true when it did.
bool no_identity_key_problem() {
  // Asked only after local_node_id_hex gave nothing. On false the caller prints its own
  // GRANT_NO_IDENTITY line, so one of the two reasons is shown, not both.
  const auto problem = store::node_key_problem();
  if (!problem) return false;
  print_err(fmt::format("GRANT_FAIL: {}\n", problem->message()));
  return true;
}

// Each refusal comes before the store is touched, so a failed check leaves the grants as they
// were.
int add(const GrantAction::Add& a) {
  if (auto valid = shell::check_grant_values(a.capability, a.agent, qualifier_of(a.qualifier)); !valid) {
    print_err(fmt::format("GRANT_INVALID: {} (nothing stored)\n", valid.error()));
    return 1;
  }
  if (shell::is_reserved_capability(a.capability)) {
    print_err(fmt::format("GRANT_RESERVED: {} is a deferred capability \u2014 its gate refuses unconditionally, so a "
                          "grant row cannot take effect (nothing stored)\n",
                          a.capability));
    return 1;
  }
  // `revoke` and `list` have no such check: an agent session can still take a grant away or read
  // the rows.
  if (caller_is_agent_session()) {
    print_err(
        "GRANT_REFUSED: grants are given by a person \u2014 run `kyt grant add` outside an agent session\n");
    return 1;
  }
  const auto node = store::local_node_id_hex();
  if (!node && no_identity_key_problem()) return 1;
  if (!node) {
    print_err("GRANT_NO_IDENTITY: this node has no identity yet (run a pairing or any daemon-starting command "
              "first)\n");
    return 1;
  }
  // Rewritten even when the row is there already.
  auto saved = store::GrantStore::update([&](store::GrantStore& g) {
    // The row is bound to this node's id besides capability, agent and qualifier, which is why an
    // identity is needed first.
    g.grant(a.capability, a.agent, *node, qualifier_of(a.qualifier));
    return true;
  });
  if (!saved) {
    print_err(fmt::format("GRANT_FAIL: {}\n", saved.error().message()));
    return 1;
  }
  // Adding spawn-shell for agent bob without a qualifier prints GRANT_ADD:spawn-shell:bob:*.
  print_err(fmt::format("GRANT_ADD:{}:{}:{}\n", a.capability, a.agent, shown(a.qualifier)));
  return 0;
}

int revoke(const GrantAction::Revoke& a) {
  const auto node = store::local_node_id_hex();
  if (!node && no_identity_key_problem()) return 1;
  if (!node) {
    print_err("GRANT_NO_IDENTITY: this node has no identity\n");
    return 1;
  }
  bool removed = false;
  // `removed` is carried out of the callback because `saved` tells only whether the update worked.
  // It may be true already when the update fails, so `saved` is looked at first.
  auto saved = store::GrantStore::update([&](store::GrantStore& g) {
    removed = g.revoke(a.capability, a.agent, *node, qualifier_of(a.qualifier));
    return removed;
  });
  if (!saved) {
    print_err(fmt::format("GRANT_FAIL: {}\n", saved.error().message()));
    return 1;
  }
  if (!removed) {
    print_err(fmt::format("GRANT_NOT_FOUND:{}:{} (nothing revoked)\n", a.capability, a.agent));
    return 1;
  }
  print_err(fmt::format("GRANT_REVOKE:{}:{}:{}\n", a.capability, a.agent, shown(a.qualifier)));
  return 0;
}

// Needs no node identity, and filters by agent alone, so rows recorded for another node id are
// listed too.
int list(const GrantAction::List& a, bool json) {
  const auto grants = store::GrantStore::load();
  if (!grants) {
    print_err(fmt::format("GRANT_FAIL: {}\n", grants.error().message()));
    return 1;
  }
  std::vector<GrantListRow> rows;
  for (const auto& r : grants->rows)
    if (!a.agent || r.agent == *a.agent) rows.push_back({r.capability, r.agent, r.node, r.qualifier});
  // Comes before the empty check, so a JSON reader gets a document with "grants" even when no row
  // matches.
  if (json) {
    json::Value doc = json::Value::object();
    doc.set("grants", json::to_value(rows));
    return write_json_output(doc);
  }
  if (rows.empty()) {
    print_out("no grants (default-deny: ungranted capabilities escalate or refuse)\n");
    return 0;
  }
  // The file may have been written by hand: no control characters.
  std::string out;
  // The line break is added after the cleaning, so it is not part of what gets cleaned.
  for (const auto& r : rows)
    out += proto::terminal_safe_line(
               fmt::format("{}:{}:{} @ {}", r.capability, r.agent, r.qualifier.value_or("*"), r.node)) +
           "\n";
  print_out(out);
  return 0;
}

}  // namespace

int cmd_grant(const GrantAction& action, bool json) {
  // `json` matters to `list` alone. A new action type needs its own branch here, since the last
  // one takes nothing but List.
  return std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, GrantAction::Add>) return add(a);
        else if constexpr (std::is_same_v<T, GrantAction::Revoke>) return revoke(a);
        else return list(a, json);
      },
      action.action);
}

namespace {

using GrantV = decltype(GrantAction::action);

// The names must match the subcommand and argument names declared in entries.h. Capability and
// agent are both plain text, so swapping them would still compile.
constexpr ActionReader<GrantV> kGrantReaders[] = {
    {"add",
     [](FieldReader& r) -> GrantV {
       return GrantAction::Add{r.text("capability"), r.text("agent"), r.opt_text("qualifier")};
     }},
    {"revoke",
     [](FieldReader& r) -> GrantV {
       return GrantAction::Revoke{r.text("capability"), r.text("agent"), r.opt_text("qualifier")};
     }},
    {"list", [](FieldReader& r) -> GrantV { return GrantAction::List{r.opt_text("agent")}; }},
};

}  // namespace

// A reading error goes back to the caller unchanged, and no action record is made from it.
std::expected<GrantAction, CliError> GrantAction::from_arg_matches(ArgMatches& m) {
  auto action = read_action(m, kGrantReaders);
  if (!action) return std::unexpected(action.error());
  return GrantAction{std::move(*action)};
}

}  // namespace kyt::cli
