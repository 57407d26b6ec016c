// `adapter add`, `remove`, `list` and `version`.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyt-cli/adapter_update_message.h"
#include "kyt-cli/cli_json_rows.h"
#include "kyt-cli/cli_output.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-json/json_value.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/folder_access.h"
#include "kyt-runtime/active_profile_resolve.h"
#include "kyt-runtime/adapter_option.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-runtime/adapter_release_verdict.h"
#include "kyt-runtime/bounded_run.h"
#include "kyt-runtime/install_swap.h"
#include "kyt-runtime/profiles.h"
#include "kyt/adapter/actions.h"

namespace kyt::cli {
namespace fs = std::filesystem;

// Paths are raw bytes and need not be UTF-8; the lossy conversion gives text that can be formatted
// into messages.
std::string adapter_path_text(const fs::path& p) { return proto::utf8_lossy(p.native()); }

std::string adapter_safe(std::string_view text) { return proto::terminal_safe_line(text); }

// The error_code form does not throw on a file system failure, and the code is dropped on purpose.
// A path that does not exist is no error, so this can run before anything was created. It serves
// for single files as well as folders.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

namespace {

using runtime::AdapterKind;
using runtime::RecordMode;

// The time limit handed to run_template for one git clone.
constexpr auto kCloneBound = std::chrono::seconds(300);
// Shared by the two argument checks in adapter_add, which run at different points.
constexpr std::string_view kBadArgs = "ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release\n";
// Where repositories are cloned from: https://<host>/<user/repo>.git
constexpr std::string_view kRepositoryHost = "github.com";

std::string_view kind_name(AdapterKind k) { return adapter_kind_text(k); }
std::string_view mode_name(RecordMode m) { return adapter_mode_text(m); }

std::string safe_text(std::string_view text) { return proto::terminal_safe(text); }

// Clones `repo` into <_github>/<flat>: into the staging folder first, then
// swapped into place. The old install folder is moved aside before the swap
// and put back when the swap fails, so one of them always exists. Returns the
// install folder, or nothing after printing the failure.
std::optional<fs::path> clone_repository(const fs::path& github_dir, const std::string& repo, const fs::path& dest) {
  // `+=` appends to the last name without a separator, so "x/a" becomes "x/a.staging", a sibling
  // of the destination and not a folder inside it.
  const fs::path staging = fs::path(dest) += ".staging";
  // git refuses to clone into a folder that exists and is not empty, so what an interrupted run
  // left behind has to go first.
  remove_quietly(staging);
  if (auto made = platform::create_private_dir_all(github_dir); !made) {
    print_err(fmt::format("ADAPTER_CLONE_FAIL: create {}: {}\n", adapter_path_text(github_dir), made.error().message()));
    return std::nullopt;
  }
  const runtime::SubstitutionMap keys{{"url", fmt::format("https://{}/{}.git", kRepositoryHost, repo)},
                                      {"dest", adapter_path_text(staging)}};
  // git runs in its own process group, where a credential prompt on the
  // terminal would only stop it until the bound passes: fail instead.
  ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
  // A depth of 1 fetches the latest commit without its history; the adapter's files are all that
  // is needed.
  auto run = runtime::run_template("git clone --depth 1 \"{url}\" \"{dest}\"", keys, kCloneBound);
  // No value means the run itself failed. A git that ran and reported a failure is caught by the
  // exit code below. Both paths remove the staging folder, so no partial clone is left there.
  if (!run) {
    remove_quietly(staging);
    print_err(fmt::format("ADAPTER_CLONE_FAIL: {}\n", run.error().to_string()));
    return std::nullopt;
  }
  if (run->exit_code != 0) {
    remove_quietly(staging);
    print_err(fmt::format("ADAPTER_CLONE_FAIL: git {}\n", platform::exit_words(run->exit_code)));
    return std::nullopt;
  }
  if (auto swapped = runtime::swap_folder_into_place(staging, dest); !swapped) {
    remove_quietly(staging);
    // The step tells whether moving the old folder aside failed or the swap itself, so the message
    // can name the right one.
    if (swapped.error().step == runtime::SwapError::Step::move_aside) {
      print_err(fmt::format("ADAPTER_CLONE_FAIL: replace {}: {}\n", adapter_path_text(dest), swapped.error().text));
    } else {
      print_err(fmt::format("ADAPTER_CLONE_FAIL: swap into place: {}\n", swapped.error().text));
    }
    return std::nullopt;
  }
  return dest;
}

// The first conduct of the [update] avenue after a registration.
int install(const runtime::LoadedAdapter& added) {
  // Runs after the adapter is registered, so a failure here turns the exit code to 1 but does not
  // undo the registration.
  const runtime::Manifest& m = added.manifest;
  const std::string& name = added.record.name;
  // An adapter without an update section has nothing more to install, which counts as success.
  if (!m.update) {
    print_err("ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");
    return 0;
  }
  const runtime::ReleaseVerdict verdict = runtime::verify_adapter_release(*m.update);
  switch (verdict.kind) {
    case runtime::ReleaseVerdict::Kind::delegate:
      // A true result from conduct_template means failure, here and in adapter_remove.
      if (conduct_template("INSTALL", verdict.command)) return 1;
      break;
    case runtime::ReleaseVerdict::Kind::skipped:
      print_err(fmt::format("ADAPTER_INSTALL_PENDING:{}: {} (payload rides the update engine)\n", adapter_safe(name),
                            runtime::skip_reason_name(verdict.reason)));
      // A skipped verdict leaves at once with success and without the update message that the
      // other two cases go on to.
      return 0;
    default:
      print_err(fmt::format(
          "ADAPTER_INSTALLED:{} (registered + extracted; [update] avenue conducts on the update engine, not at add "
          "time) [{}]\n",
          adapter_safe(name), adapter_safe(verdict.debug())));
      break;
  }
  const bool ok = render_adapter_update_message(m, name, true, "", m.adapter.version, added.record.source_dir);
  return ok ? 0 : 1;
}

}  // namespace

// Turns the three kinds of source into one local folder and registers that. Repository sources are
// checked for an existing registration before anything is fetched. Bad arguments and an already
// registered repository exit with 2, later failures with 1.
int adapter_add(const AdapterFrame& frame, const AdapterAction::Add& add) {
  // Refuses no source at all, and github together with release. A path combined with one of them
  // passes here and is refused further down, after the check for an existing registration.
  if ((!add.path && !add.github && !add.release) || (add.github && add.release)) {
    print_err(kBadArgs);
    return 2;
  }
  fs::path source;
  // A plain path is handed to registration as given, with no copy made here.
  if (add.path && !add.github && !add.release) {
    source = *add.path;
  } else {
    // One of the two is set and not both, given the check at the top, so the dereference of
    // `release` holds when `github` is absent.
    const std::string repo = add.github ? *add.github : *add.release;
    const std::string flat = flatten_repo_name(repo);
    // The folder name must stay inside _github: "..", "." or "" would not.
    if (!runtime::is_safe_path_component(flat)) {
      print_err(fmt::format("ADAPTER_BAD_ARGS: '{}' is not a user/repo repository name\n", repo));
      return 2;
    }
    std::error_code ec;
    // Made absolute and normalised because the result is compared with registered source folders:
    // "/h/x/../_github/r" and "/h/_github/r" must come out equal.
    const fs::path github_dir = fs::absolute(frame.adapters_dir / "_github", ec).lexically_normal();
    const fs::path dest = github_dir / flat;
    const auto registered = runtime::load_registered_adapters(frame.adapters_dir);
    if (!registered) {
      print_err(fmt::format("ADAPTER_ADD_FAIL: {}\n", adapter_safe(registered.error().to_string())));
      return 1;
    }
    for (const runtime::LoadedAdapter& a : *registered) {
      // The comparison is by path text after normalising; symbolic links are not resolved.
      if (fs::path(a.record.source_dir).lexically_normal() != dest) continue;
      const std::string n = adapter_safe(a.record.name);
      print_err(fmt::format(
          "ADAPTER_ADD_ALREADY_REGISTERED:{}: already installed at {}.\nUse `kyt adapter update {}` to refresh it in "
          "place (safe stage-then-swap),\nor `kyt adapter remove {}` then re-add to replace it.\n",
          n, adapter_safe(adapter_path_text(dest)), n, n));
      return 2;
    }
    // Placed after the loop, so a path given with an already installed repository gets the message
    // that explains how to update it.
    if (add.path) {
      print_err(kBadArgs);
      return 2;
    }
    if (add.release) {
      // `gh` wins when both transport flags are set; with neither, the choice is left to
      // auto_select.
      const runtime::Transport transport =
          add.gh ? runtime::Transport::gh : (add.https ? runtime::Transport::https : runtime::Transport::auto_select);
      auto fetched = fetch_adapter_release(frame.adapters_dir, repo, add.tag, add.asset.value_or("adapter.kyt"),
                                           transport);
      if (!fetched) return 1;
      source = *fetched;
    } else {
      auto cloned = clone_repository(github_dir, repo, dest);
      if (!cloned) return 1;
      source = *cloned;
    }
  }
  // All three sources meet here. frame.now_ms supplies the time, so the registration uses the same
  // clock value as the rest of the command.
  auto added = runtime::register_adapter(frame.adapters_dir, source, frame.now_ms);
  if (!added) {
    print_err(fmt::format("ADAPTER_ADD_FAIL: {}\n", safe_text(added.error().to_string())));
    return 1;
  }
  print_err(fmt::format("ADAPTER_ADD:{}:{}:{} (registered)\n", adapter_safe(added->record.name), kind_name(added->record.kind),
                        mode_name(added->record.mode)));
  return install(*added);
}

int adapter_remove(const AdapterFrame& frame, const AdapterAction::Remove& remove) {
  // A successful result may hold the manifest's uninstall template. It has to be taken from this
  // call, since the adapter is deregistered afterwards.
  auto uninstall = runtime::deregister_adapter(frame.adapters_dir, remove.name);
  if (!uninstall) {
    print_err(fmt::format("ADAPTER_REMOVE_FAIL: {}\n", uninstall.error().to_string()));
    return 1;
  }
  print_err(fmt::format("ADAPTER_REMOVE:{} (soft-deregistered; live instances unaffected)\n", remove.name));
  // Active-profile pointers to the adapter are dropped after it is deregistered; a failed
  // deregistration returns earlier and leaves them alone.
  const std::vector<std::string> keys = runtime::drop_adapter_pointers(frame.adapters_dir, remove.name);
  if (!keys.empty()) print_err(fmt::format("ACTIVE_PROFILE_PRUNED:{} ({})\n", remove.name, fmt::join(keys, ", ")));
  if (!*uninstall) return 0;
  // The template runs only when forced. If it fails the exit code is 1, but the adapter stays
  // deregistered.
  if (remove.force) return conduct_template("UNINSTALL", **uninstall) ? 1 : 0;
  print_err(fmt::format(
      "ADAPTER_UNINSTALL_DEFERRED: manifest declares an uninstall template; run `kyt adapter remove {} --force` to "
      "conduct it\n",
      remove.name));
  return 0;
}

// Failures that would make the listing misleading are looked for before any row is printed, so
// standard output gets no partial text list. Single records that do not read are reported and do
// not stop it.
int adapter_list(const AdapterFrame& frame) {
  // A folder that cannot be read would list as no adapters.
  if (auto why = platform::unreadable_folder(frame.adapters_dir)) {
    print_err(fmt::format("ADAPTER_LIST_FAIL: {}\n", adapter_safe(*why)));
    return 1;
  }
  std::vector<runtime::UnreadableAdapterRecord> unreadable;
  // Records that fail on their own land in `unreadable` while the call still succeeds, so both the
  // result and that list need checking.
  const auto listed = runtime::list_adapter_records(frame.adapters_dir, &unreadable);
  if (!listed) {
    print_err(fmt::format("ADAPTER_LIST_FAIL: {}\n", adapter_safe(listed.error().to_string())));
    return 1;
  }
  const std::vector<runtime::AdapterRecord>& records = *listed;
  // A folder that cannot be looked in is not known to hold no adapter: the
  // listing fails naming it.
  for (const runtime::UnreadableAdapterRecord& u : unreadable) {
    if (auto closed = platform::unreadable_folder(frame.adapters_dir / u.name)) {
      print_err(fmt::format("ADAPTER_LIST_FAIL: {}\n", adapter_safe(*closed)));
      return 1;
    }
  }
  // A registration whose record does not read is named, never passed over.
  for (const runtime::UnreadableAdapterRecord& u : unreadable) {
    print_err(fmt::format("ADAPTER_SKIP:{} \u2014 {} ({})\n", adapter_safe(u.name), adapter_safe(u.error.to_string()),
                          adapter_safe(adapter_path_text(frame.adapters_dir / u.name / "record.toml"))));
  }
  // The skip notices above go to the error output, which leaves standard output to the JSON
  // document. Its rows are built from the readable records.
  if (frame.json) {
    json::Value doc = json::Value::object();
    doc.set("adapters", json::to_value(build_adapter_list_rows(records, frame.adapters_dir)));
    return write_json_output(doc);
  }
  // Local profiles that cannot be read would list as none.
  std::vector<std::vector<std::string>> local_profiles;
  // Filled in the order of `records`, since the printing loop pairs the two lists by index.
  for (const runtime::AdapterRecord& r : records) {
    auto profiles = runtime::list_local_profiles(frame.adapters_dir, r.name);
    if (!profiles) {
      print_err(fmt::format("ADAPTER_LIST_FAIL: {}\n", adapter_safe(profiles.error())));
      return 1;
    }
    local_profiles.push_back(std::move(*profiles));
  }
  // With an unreadable record there is something registered, so the message needs both lists to be
  // empty.
  if (records.empty() && unreadable.empty()) print_out("no adapters registered\n");
  for (std::size_t i = 0; i < records.size(); ++i) {
    const runtime::AdapterRecord& r = records[i];
    const std::string name = adapter_safe(r.name);
    std::string text = fmt::format("{}: {} {} {} (from {})\n", name, kind_name(r.kind), mode_name(r.mode),
                                   r.active ? "active" : "deregistered", adapter_safe(r.source_dir));
    // A manifest that does not load costs the row its shipped profiles; the adapter itself and its
    // local profiles are still listed.
    if (auto manifest = runtime::load_manifest(frame.adapters_dir, r)) {
      for (const auto& [profile, overlay] : manifest->profiles)
        text += fmt::format("  {}:{} (shipped)\n", name, adapter_safe(profile));
    }
    for (const std::string& profile : local_profiles[i]) {
      text += fmt::format("  {}:{} (local)\n", name, adapter_safe(profile));
    }
    print_out(text);
  }
  return 0;
}

// Prints the version from the loaded manifest, escaped for the terminal, or as JSON with the raw
// values. The JSON field "adapter" repeats the option as typed, so "a:b" stays "a:b".
int adapter_version(const AdapterFrame& frame, const AdapterAction::Version& version) {
  auto loaded = runtime::load_adapter(frame.adapters_dir, version.option);
  if (!loaded) {
    print_err(fmt::format("ADAPTER_VERSION_FAIL:{}: {}\n", version.option, loaded.error().to_string()));
    return 1;
  }
  if (!frame.json) {
    print_out(adapter_safe(loaded->manifest.adapter.version) + "\n");
    return 0;
  }
  json::Value doc = json::Value::object();
  doc.set("adapter", version.option);
  doc.set("version", loaded->manifest.adapter.version);
  return write_json_output(doc);
}

}  // namespace kyt::cli
