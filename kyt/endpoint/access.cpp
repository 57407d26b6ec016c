// kyt endpoint access: which other nodes may send an endpoint of this node
// unsolicited inbound traffic (identity/trust/access.json).
//
// Every change runs under the store's lock with a fresh read, so two
// commands changing the list at once keep both changes. The file is a
// trust file: a damaged one is never replaced, and listing it says that
// every endpoint refuses unsolicited inbound until it is repaired.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <type_traits>
#include <variant>

#include "kyt-cli/cli_json_rows.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-identity/access_store.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/node_key.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"

namespace kyt::cli {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void fail(const store::StoreError& error) { print_err(fmt::format("ACCESS_FAIL: {}\n", error.message())); }

int allow(const AccessAction::Allow& a) {
  const std::string node = ascii_lower(a.node);
  if (!proto::is_node_id_hex(node)) {
    print_err(fmt::format("ACCESS_BAD_NODE: {} is not a 64-hex node pubkey\n", node));
    return 1;
  }
  auto saved = store::AccessStore::update([&](store::AccessStore& s) {
    s.grant_node(a.endpoint, node);
    return true;
  });
  if (!saved) {
    fail(saved.error());
    return 1;
  }
  print_err(fmt::format("ACCESS_ALLOW:{}:{} (endpoint is now restricted)\n", a.endpoint, node));
  return 0;
}

int revoke(const AccessAction::Revoke& a) {
  const std::string node = ascii_lower(a.node);
  bool locked = false;
  auto saved = store::AccessStore::update([&](store::AccessStore& s) {
    if (!s.revoke_node(a.endpoint, node)) return false;
    const store::AccessEntry* e = s.entry(a.endpoint);
    locked = e && e->nodes.empty();
    return true;
  });
  if (!saved) {
    fail(saved.error());
    return 1;
  }
  if (!*saved) {
    print_err(fmt::format("ACCESS_NOT_LISTED:{}:{} (nothing revoked)\n", a.endpoint, node));
    return 1;
  }
  std::string lines = fmt::format("ACCESS_REVOKE:{}:{}\n", a.endpoint, node);
  if (locked) {
    lines += fmt::format(
        "ACCESS_LOCKED:{0} now refuses ALL unsolicited remote inbound; `kyt endpoint access open {0}` returns it "
        "to default-open\n",
        a.endpoint);
  }
  print_err(lines);
  return 0;
}

int open(const AccessAction::Open& a) {
  auto saved = store::AccessStore::update([&](store::AccessStore& s) { return s.remove(a.endpoint); });
  if (!saved) {
    fail(saved.error());
    return 1;
  }
  if (!*saved) {
    print_err(fmt::format("ACCESS_ALREADY_OPEN:{} (no restriction existed)\n", a.endpoint));
    return 0;
  }
  print_err(fmt::format("ACCESS_OPEN:{} (back to default-open)\n", a.endpoint));
  return 0;
}

std::string nodes_text(const store::AccessEntry& e) {
  std::string out;
  for (const std::string& n : e.nodes) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

AccessRow access_row(const store::AccessEntry& e) { return AccessRow{e.endpoint, e.nodes, e.nodes.empty()}; }

int list(const AccessAction::List& a, bool json) {
  const store::AccessStore s = store::AccessStore::load();
  if (s.unreadable) {
    print_err(fmt::format("ACCESS_FAIL: {} \u2014 every endpoint refuses unsolicited remote inbound until it can be "
                          "read\n",
                          *s.unreadable));
    return 1;
  }
  if (s.damaged) {
    print_err(
        "ACCESS_FAIL: access.json is damaged \u2014 every endpoint refuses unsolicited remote inbound until it is "
        "repaired\n");
    return 1;
  }
  if (json) {
    std::vector<AccessRow> rows;
    if (a.endpoint) {
      if (const store::AccessEntry* e = s.entry(*a.endpoint)) rows.push_back(access_row(*e));
    } else {
      for (const store::AccessEntry& e : s.entries) rows.push_back(access_row(e));
    }
    json::Value doc = json::Value::object();
    doc.set("entries", json::to_value(rows));
    return write_json_output(doc);
  }
  std::string out;
  if (a.endpoint) {
    const store::AccessEntry* e = s.entry(*a.endpoint);
    if (!e) {
      out = fmt::format("OPEN:{} (no restriction; any visible node may reach it)\n", *a.endpoint);
    } else if (e->nodes.empty()) {
      out = fmt::format("LOCKED:{} (refuses all unsolicited remote inbound)\n", *a.endpoint);
    } else {
      out = fmt::format("RESTRICTED:{}: {}\n", *a.endpoint, nodes_text(*e));
    }
  } else {
    if (s.entries.empty()) out = "no restrictions (every endpoint default-open)\n";
    for (const store::AccessEntry& e : s.entries) {
      out += e.nodes.empty() ? fmt::format("LOCKED:{}\n", e.endpoint)
                             : fmt::format("RESTRICTED:{}: {}\n", e.endpoint, nodes_text(e));
    }
  }
  print_out(out);
  return 0;
}

// The refusal of an endpoint argument the list cannot be about, or
// nullopt: an id that is no endpoint id, and an id that has no entry and that this
// machine has nothing of (or that moved away), when `must_exist` or when
// another machine holds it. The exit code otherwise.
std::optional<int> refuse_endpoint(std::string_view verb, const std::string& endpoint, bool must_exist) {
  if (!id_usable_as_path(endpoint)) return kInvalidIdExit;
  if (auto closed = whereabouts_unreadable(endpoint)) {
    print_err(fmt::format("ACCESS_FAIL:{}: {}\n", endpoint, *closed));
    return 1;
  }
  if (endpoint_is_here(endpoint)) return std::nullopt;
  const store::AccessStore s = store::AccessStore::load();
  if (s.damaged || s.entry(endpoint)) return std::nullopt;
  // A restriction set up before its endpoint first runs here is kept for
  // it; one for an endpoint that runs on another machine guards nothing
  // there.
  if (!must_exist && holders_elsewhere(endpoint).empty()) return std::nullopt;
  print_err(not_hosted_here_line("ACCESS", verb, endpoint) + "\n");
  return 1;
}

// The endpoint argument of an action, when it has one, and the verb that
// names the action in a refusal.
std::optional<std::pair<std::string*, std::string_view>> endpoint_of(AccessAction& action) {
  return std::visit(
      [](auto& a) -> std::optional<std::pair<std::string*, std::string_view>> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, AccessAction::Allow>) return std::pair{&a.endpoint, "access allow"};
        if constexpr (std::is_same_v<A, AccessAction::Revoke>) return std::pair{&a.endpoint, "access revoke"};
        if constexpr (std::is_same_v<A, AccessAction::Open>) return std::pair{&a.endpoint, "access open"};
        if constexpr (std::is_same_v<A, AccessAction::List>) {
          if (!a.endpoint) return std::nullopt;
          return std::pair{&*a.endpoint, "access list"};
        }
      },
      action.action);
}

}  // namespace

int cmd_endpoint_access(const AccessAction& action, bool json) {
  AccessAction local = action;
  if (const auto given = endpoint_of(local)) {
    // The list is this machine's: an address naming this machine is its
    // endpoint, another machine's is refused.
    const auto id = local_only_id_of(given->second, *given->first);
    if (!id) {
      print_err(id.error().line + "\n");
      return id.error().exit_code;
    }
    *given->first = *id;
    // A restriction may be set up before its endpoint first runs here; the
    // list and its removal speak only of endpoints that exist.
    const bool must_exist = given->second == "access list" || given->second == "access open";
    if (auto refused = refuse_endpoint(given->second, *given->first, must_exist)) return *refused;
  }
  return std::visit(
      [&](const auto& a) -> int {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, AccessAction::Allow>) return allow(a);
        if constexpr (std::is_same_v<A, AccessAction::Revoke>) return revoke(a);
        if constexpr (std::is_same_v<A, AccessAction::Open>) return open(a);
        if constexpr (std::is_same_v<A, AccessAction::List>) return list(a, json);
      },
      local.action);
}

namespace {

using AccessV = decltype(AccessAction::action);

constexpr ActionReader<AccessV> kAccessReaders[] = {
    {"allow", [](FieldReader& r) -> AccessV { return AccessAction::Allow{r.text("endpoint"), r.text("node")}; }},
    {"revoke", [](FieldReader& r) -> AccessV { return AccessAction::Revoke{r.text("endpoint"), r.text("node")}; }},
    {"open", [](FieldReader& r) -> AccessV { return AccessAction::Open{r.text("endpoint")}; }},
    {"list", [](FieldReader& r) -> AccessV { return AccessAction::List{r.opt_text("endpoint")}; }},
};

}  // namespace

std::expected<AccessAction, CliError> AccessAction::from_arg_matches(ArgMatches& m) {
  auto action = read_action(m, kAccessReaders);
  if (!action) return std::unexpected(action.error());
  return AccessAction{std::move(*action)};
}

}  // namespace kyt::cli
