// kyt endpoint role [--id <id>] [--overwrite <file>]: show an endpoint's
// role (live-role.md in its context work tree), or replace it from a file
// and commit it. Showing reads the tracked tree directly and runs no git;
// this command is the only writer of the role.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "kyt-cli/caller_identity.h"
#include "kyt-cli/cli_json_rows.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-context/context_store.h"
#include "kyt-context/worktree_folder.h"
#include "kyt-json/json_value.h"
#include "kyt-store/home_door.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/read_text_file.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The file's text; the read error, or kNotUtf8.
std::expected<std::string, std::string> read_utf8(const fs::path& path) {
  auto bytes = store::read_text_file(path, store::kNoSizeBound);  // a person's own file, copied as it is
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!proto::utf8_valid(*bytes)) return std::unexpected(std::string(kNotUtf8));
  return std::move(*bytes);
}

int overwrite(const std::string& id, const fs::path& file) {
  const auto fail = [&](const std::string& what) {
    print_err(fmt::format("ROLE_FAIL:{}: {}\n", id, what));
    return 1;
  };
  auto text = read_utf8(file);
  if (!text) return fail(fmt::format("read {}: {}", file.string(), text.error()));
  auto ctx = context::context_store_root();
  if (!ctx) return fail("context store: " + ctx.error().message());
  std::vector<std::string> notes;
  auto role = context::ensure_live_role(*ctx, id, &notes);
  for (const std::string& note : notes) print_err(fmt::format("CONTEXT_TREE:{}: {}\n", id, note));
  if (!role) return fail(role.error().message());
  const std::string_view trimmed = proto::trim_white_space_end(*text);
  if (auto written = store::replace_file(*role, trimmed); !written)
    return fail("write: " + written.error().message());
  std::vector<std::string> left_out;
  const std::string message = fmt::format("role: overwrite ({})", file.string());
  // A restore that lands while the role is committed puts an older role
  // back in the file, and the commit brings that to the tip: the role asked
  // for is written and committed once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      auto now = store::read_text_file(*role, store::kNoSizeBound);
      if (now && *now == trimmed) break;
      if (auto written = store::replace_file(*role, trimmed); !written)
        return fail("write: " + written.error().message());
    }
    notes.clear();
    auto committed = context::commit_agent_context(*ctx, id, message, &left_out, &notes);
    for (const std::string& note : notes) print_err(fmt::format("CONTEXT_TREE:{}: {}\n", id, note));
    if (!committed) {
      // The file is written by now: the line says so.
      return fail(fmt::format("commit: {} ({} holds the new role, not committed)",
                              proto::terminal_safe_line(committed.error().message()), role->string()));
    }
    if (notes.empty()) break;
  }
  for (const std::string& path : left_out) {
    print_err(fmt::format("CONTEXT_LEFT_OUT:{}:{}: not a plain file (a link, FIFO or repository); it stays on this "
                          "machine and is not committed\n",
                          id, proto::terminal_safe_line(path)));
  }
  print_err(fmt::format("ROLE_SET:{} ({} bytes)\n", id, trimmed.size()));
  return 0;
}

// Whether this machine has a perch of `id` or a synchronised context of it.
bool role_known_here(const std::string& id) {
  const auto tracked = store::home_entry_kind(store::tracked_dir() / "agents" / std::string(id));
  return store::home_file_there(store::perch_dir(id) / "info.json") || (tracked && *tracked);
}

int show_role(const std::string& id, bool json) {
  // Through a link or another tree at the agent's folder, another agent's
  // role would be shown as this one's.
  const fs::path root = store::tracked_dir();
  const context::ContextStore ctx{context::seed_git_dir(root), root};
  if (auto folder = context::check_worktree_folder(ctx, context::agent_branch(id), context::agent_worktree(root, id));
      !folder) {
    print_err(fmt::format("ROLE_FAIL:{}: {}\n", id, folder.error().message()));
    return 1;
  }
  auto text = read_utf8(context::live_role_path(root, id));
  if (json) {
    json::Value doc = json::Value::object();
    doc.set("id", id);
    doc.set("role", text ? json::Value(*text) : json::Value());
    return write_json_output(doc);
  }
  if (!text) {
    // Neither a perch nor a synchronised context of the id here: its role,
    // if it has one, lives on the machine that runs it.
    if (!role_known_here(id)) {
      print_err(fmt::format(
          "(no role here for {} \u2014 it has no perch on this machine and no context of it has synced here)\n", id));
      return 0;
    }
    print_err(
        fmt::format("(no role set for {} \u2014 author one with: kyt endpoint role --overwrite <file>)\n", id));
    return 0;
  }
  print_out(*text);
  return 0;
}

}  // namespace

int cmd_endpoint_role(const EndpointAction::Role& args, bool json) {
  const std::optional<std::string> self = args.id ? args.id : resolve_self_id();
  if (!self) {
    print_err("NO_SELF: name an endpoint (--id <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  // An address naming this machine is its endpoint; another machine's role
  // is shown and written there.
  const LocalCommand command{"ROLE", "role --id", args.overwrite ? " --overwrite <file>" : ""};
  const auto id = local_id_of(*self, command);
  if (!id) {
    print_err(id.error().line + "\n");
    return id.error().exit_code;
  }
  if (!id_usable_as_path(*id)) return kInvalidIdExit;
  // Another machine's endpoint has its role there, unless its context
  // synced here and can be shown; an id with neither a perch nor a context
  // here has no role to show (one may be authored for it).
  const bool known = role_known_here(*id);
  const std::optional<std::string> refused =
      args.overwrite ? hosted_elsewhere_line(command.label, command.verb, *id, command.tail)
      : known        ? std::nullopt
                     : not_here_line(command.label, command.verb, *id, command.tail);
  if (refused) {
    print_err(*refused + "\n");
    return 1;
  }
  if (args.overwrite) return overwrite(*id, *args.overwrite);
  return show_role(*id, json);
}

std::expected<EndpointAction::Role, CliError> EndpointAction::Role::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Role{r.opt_text("id"), r.opt_path("overwrite")});
}

}  // namespace kyt::cli
