// kyt shell spawn|list|teardown|rename|cmd|drive|tunnel|send|relink: the shell
// instances an agent owns, one handler for the group. No handler in this
// build.
#include "kyt/command_table.h"
#include "kyt/shell/handlers.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

namespace {

using ShellV = decltype(ShellAction::action);

// Maps each action name to a function that builds its record. The records are filled by position,
// so the reads must follow the field order of the struct; two swapped text fields, such as
// shell_ref and alias in rename, would still compile.
constexpr ActionReader<ShellV> kShellReaders[] = {
    {"spawn",
     [](FieldReader& r) -> ShellV {
       return ShellAction::Spawn{r.text("adapter"), r.opt_text("alias"), r.opt_text("owner")};
     }},
    {"list", [](FieldReader& r) -> ShellV { return ShellAction::List{r.opt_text("owner")}; }},
    {"teardown",
     [](FieldReader& r) -> ShellV { return ShellAction::Teardown{r.text("shell_ref"), r.opt_text("owner")}; }},
    {"rename",
     [](FieldReader& r) -> ShellV {
       return ShellAction::Rename{r.text("shell_ref"), r.text("alias"), r.opt_text("owner")};
     }},
    {"cmd",
     [](FieldReader& r) -> ShellV { return ShellAction::Cmd{r.text("shell_ref"), r.list("op"), r.opt_text("owner")}; }},
    {"drive",
     [](FieldReader& r) -> ShellV {
       // Asks for `drive_type`, the argument's own name in kDriveArgs, not the `--type` the user
       // writes.
       return ShellAction::Drive{r.text("shell_ref"), r.text("drive_type"), r.text("payload"), r.opt_text("owner")};
     }},
    {"tunnel",
     [](FieldReader& r) -> ShellV {
       return ShellAction::Tunnel{r.text("shell_ref"), r.text("direction"), r.opt_text("owner")};
     }},
    {"send",
     [](FieldReader& r) -> ShellV {
       return ShellAction::Send{r.text("shell_ref"), r.opt_text("text"), r.opt_path("file"), r.opt_text("owner")};
     }},
    {"relink", [](FieldReader& r) -> ShellV { return ShellAction::Relink{r.text("shell_ref"), r.opt_text("owner")}; }},
};

}  // namespace

// The entry from parsed arguments to the record that cmd_shell visits. read_action picks the
// reader from the table above; its error is handed on unchanged, and on success the variant is
// moved into the ShellAction.
std::expected<ShellAction, CliError> ShellAction::from_arg_matches(ArgMatches& m) {
  auto action = read_action(m, kShellReaders);
  if (!action) return std::unexpected(action.error());
  return ShellAction{std::move(*action)};
}

}  // namespace kyt::cli
