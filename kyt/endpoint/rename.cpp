// kyt endpoint rename <old> <new>: carry a new id into the endpoint's perch
// tree (the perch arm) and its branch and files in the context store (the
// context arm). A rerun after a failed context arm finds no old perch and
// renames only the context, which is what makes the recovery advice work.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-context/context_fork.h"
#include "kyt-context/context_store.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/perch_tree_rename.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"

namespace kyt::cli {

namespace {

void error(const std::string& text) { print_err("ERROR: " + text + "\n"); }

// The perch arm found no perch: rename the context branch alone when the
// old id has one. nullopt when it has none (or the check failed).
std::optional<int> context_only(const context::ContextStore& ctx, const std::string& old_id,
                                const std::string& new_id) {
  auto has_old = context::git_branch_exists(ctx, context::agent_branch(old_id));
  if (!has_old || !*has_old) return std::nullopt;
  if (auto renamed = context::rename_agent_context(ctx, old_id, new_id); !renamed) {
    error("context rename: " + renamed.error().message());
    return 1;
  }
  print_err(fmt::format("renamed {} -> {} (context only; no perch)\n", old_id, new_id));
  return 0;
}

}  // namespace

int cmd_endpoint_rename(const EndpointAction::Rename& args) {
  const std::string& new_id = args.new_id;
  if (auto valid = proto::validate_endpoint_id(new_id); !valid) {
    error("invalid new id: " + valid.error().message());
    return kInvalidIdExit;
  }
  // An address naming this machine is its endpoint; another machine's
  // endpoint is renamed there.
  const std::string tail = " " + new_id;
  const LocalCommand command{"RENAME", "rename", tail};
  const auto old = local_id_of(args.old_id, command);
  if (!old) {
    print_err(old.error().line + "\n");
    return old.error().exit_code;
  }
  const std::string& old_id = *old;
  if (!id_usable_as_path(old_id)) return kInvalidIdExit;
  // Nothing is renamed (its context branch neither) while its perch or
  // where it lives cannot be read.
  if (auto closed = whereabouts_unreadable(old_id)) {
    print_err(fmt::format("RENAME_FAIL:{}: {}\n", old_id, *closed));
    return 1;
  }
  // What a stop left here of an id that another machine runs now is not
  // renamed under it: its context goes to that machine too.
  if (!moved_to(old_id).empty()) {
    print_err(not_hosted_here_line(command.label, command.verb, old_id, command.tail) + "\n");
    return 1;
  }

  // Without a context store there is no context arm, and nothing to say.
  std::optional<context::ContextStore> ctx;
  if (auto opened = context::context_store_root()) ctx = std::move(*opened);
  if (ctx) {
    auto taken = context::git_branch_exists(*ctx, context::agent_branch(new_id));
    if (!taken) {
      error("context store: " + taken.error().message());
      return 1;
    }
    if (*taken) {
      error("context branch already exists: a-" + new_id);
      return 1;
    }
  }

  // The move holds both ids' turns (taken in one order, so two renames
  // never wait on each other): no send stores into the old perch as it
  // goes, nor a listener takes from it.
  std::vector<store::EndpointTurn> turns;
  for (const std::string* id : old_id < new_id ? std::array{&old_id, &new_id} : std::array{&new_id, &old_id}) {
    if (auto t = store::take_endpoint_turn(*id)) turns.push_back(std::move(*t));
  }
  auto perches = store::rename_perch_tree(store::ulkery_dir(), old_id, new_id);
  if (!perches) {
    if (perches.error().kind == store::PerchRenameError::Kind::NoPerch && ctx) {
      if (auto done = context_only(*ctx, old_id, new_id)) return *done;
    }
    error(perches.error().message());
    return 1;
  }
  if (ctx) {
    if (auto renamed = context::rename_agent_context(*ctx, old_id, new_id); !renamed) {
      error(fmt::format("perches renamed but context rename failed: {}\nrecover: rerun `kyt endpoint rename {} {}` "
                        "after fixing the cause (perch arm will report NotFound and the context arm will retry)",
                        renamed.error().message(), old_id, new_id));
      return 1;
    }
  }
  std::string out;
  for (const std::string& name : *perches) out += fmt::format("RENAMED:{}\n", name);
  print_out(out);
  print_err(fmt::format("renamed {} -> {} ({} perch(es))\n", old_id, new_id, perches->size()));
  return 0;
}

std::expected<EndpointAction::Rename, CliError> EndpointAction::Rename::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Rename{r.text("old_id"), r.text("new_id")});
}

}  // namespace kyt::cli
