// kyt spool-audit <id>: every retained row of a perch's spool and who took
// it. Reads only; a perch without a spool shows no rows and gets none.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/spool_audit.h"
#include "kyt-store/home_door.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Senders and session ids come from other processes and nodes: no control
// character of theirs reaches the terminal.
std::string row_line(const proto::SpoolAuditRow& r) {
  std::string from = r.from_id.empty() ? "-" : proto::terminal_safe_line(r.from_id);
  if (!r.delivered) return fmt::format("  #{} from={} pending\n", r.id, from);
  auto or_dash = [](const auto& v) { return v ? proto::terminal_safe_line(fmt::format("{}", *v)) : std::string("-"); };
  return fmt::format("  #{} from={} taken by {} sid={} pid={} at={}\n", r.id, from,
                     proto::terminal_safe_line(r.taken_leg.value_or("?")), or_dash(r.taken_sid), or_dash(r.taken_pid),
                     or_dash(r.taken_at_ms));
}

}  // namespace

int cmd_spool_audit(const CliCommand::SpoolAudit& a, bool json) {
  // The id becomes a folder name: refuse anything that is not an endpoint id.
  if (auto v = proto::validate_endpoint_id(a.id); !v) {
    print_err(fmt::format("SPOOL_AUDIT_FAIL:{}: {}\n", a.id, v.error().message()));
    return 1;
  }
  // A perch or spool that cannot be looked at is not one without rows.
  if (auto closed = store::unreadable_perch(a.id)) {
    print_err(fmt::format("SPOOL_AUDIT_FAIL:{}: {}\n", a.id, *closed));
    return 1;
  }
  std::filesystem::path perch = store::perch_dir(a.id);
  std::vector<proto::SpoolAuditRow> rows;
  // Anything at the spool's name is read through the door, which names a
  // link or what cannot be read; only nothing there is no rows.
  const auto spool_there = store::home_entry_kind(perch / "spool.db");
  if (!spool_there) {
    print_err(fmt::format("SPOOL_AUDIT_FAIL:{}: {}\n", a.id, spool_there.error().message()));
    return 1;
  }
  if (spool_there->has_value()) {
    auto read = store::Spool::audit_rows(perch);
    if (!read) {
      print_err(fmt::format("SPOOL_AUDIT_FAIL:{}: {}\n", a.id, read.error().message()));
      return 1;
    }
    rows = std::move(*read);
  }
  if (a.json || json) {
    std::string out;
    proto::write_spool_audit_json(rows, out);
    print_out(out + "\n");
    return 0;
  }
  std::string out = fmt::format("spool audit for {} — {} row(s)\n", a.id, rows.size());
  for (const auto& r : rows) out += row_line(r);
  print_out(out);
  return 0;
}

std::expected<CliCommand::SpoolAudit, CliError> CliCommand::SpoolAudit::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(SpoolAudit{r.text("id"), r.flag("json")});
}

}  // namespace kyt::cli
