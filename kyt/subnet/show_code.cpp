// kyt subnet show-code [name]: the current joining code of a held subnet,
// with its URI, QR code and expiry (or, with --json, name, code and URI).
#include <fmt/format.h>

#include <algorithm>

#include "kyt-cli/cli_json_rows.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/joining_material.h"
#include "kyt-cli/removal_notice.h"
#include "kyt-cli/unreadable_line.h"
#include "kyt-identity/subnet_state_reads.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-json/json_value.h"
#include "kyt/command_table.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

namespace {

// {"subnet", "code", "otpauth_uri"} of a shown outcome: the name from its
// line, code and URI from the first two lines of its material.
int print_code_json(const CodeOutcome& outcome) {
  std::string name;
  if (std::string_view line = outcome.line; line.starts_with("TOTP:")) {
    line.remove_prefix(5);
    while (line.ends_with(" (elevated)")) line.remove_suffix(11);
    name = std::string(line);
  }
  std::string code;
  json::Value uri;
  if (outcome.material) {
    const std::string& m = *outcome.material;
    const auto first = m.find('\n');
    code = m.substr(0, first);
    if (first != std::string::npos) {
      const auto second = m.find('\n', first + 1);
      uri = json::Value(m.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    }
  }
  json::Value doc = json::Value::object();
  doc.set("subnet", json::Value(name));
  doc.set("code", json::Value(code));
  doc.set("otpauth_uri", std::move(uri));
  return write_json_output(doc);
}

}  // namespace

int cmd_subnet_show_code(const SubnetAction::ShowCode& args, bool json) {
  if (said_unreadable("SHOW_CODE_FAIL", store::unreadable_subnet_store())) return 1;
  store::SubnetStore subnets = store::SubnetStore::load();
  std::optional<std::string_view> name;
  if (args.name) name = *args.name;
  const CodeSubnetChoice choice = resolve_code_subnet(subnets, name, std::nullopt);
  // A code of a subnet whose members removed this machine admits no one.
  if (choice.kind == CodeSubnetChoice::Kind::Chosen) {
    const std::vector<std::string> removed = removed_subnets();
    if (std::ranges::find(removed, choice.name) != removed.end()) {
      print_removed({choice.name});
      return 1;
    }
  }
  const CodeOutcome outcome = print_joining_material(choice, daemon::unix_now_secs(), is_process_elevated());
  if (outcome.exit_code == 0 && json) return print_code_json(outcome);
  return report_code_outcome(outcome, choice, false);
}

std::expected<SubnetAction::ShowCode, CliError> SubnetAction::ShowCode::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(ShowCode{r.opt_text("name")});
}

}  // namespace kyt::cli
