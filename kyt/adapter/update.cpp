// `adapter update [name]`: brings adapters that ship from their own release
// repository up to date: the latest tag, the archive, its detached
// signature, the core-version floor of the new manifest, then the install,
// by itself or through the running broker when a live endpoint uses the
// adapter.
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "kyt-cli/adapter_release.h"
#include "kyt-cli/adapter_update_message.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/release_http.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-json/json_value.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-proto/program_version.h"
#include "kyt-runtime/adapter_error.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-runtime/bounded_run.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-runtime/session_roles.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"
#include "kyt/adapter/actions.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

// Limits the gh lookup; the HTTP branch of latest_version does not use it.
constexpr auto kLatestBound = std::chrono::seconds(60);

// Removes one leading "v": "v1.2.0" becomes "1.2.0", and "1.2.0" stays as it is. update_locked
// puts a "v" back to form the release tag, so the two have to stay in step.
std::string strip_v(std::string text) {
  if (!text.empty() && text.front() == 'v') text.erase(0, 1);
  return text;
}

// The newest release's version: KYT_TEST_GH_LATEST, else gh, else the REST
// lookup of the release origin.
std::expected<std::string, std::string> latest_version(std::string_view repo, ResolvedTransport transport) {
  // The override is ignored when it is empty or not valid UTF-8, and the real lookup then runs.
  // When it is used, neither gh nor the network is asked.
  if (const char* pinned = std::getenv("KYT_TEST_GH_LATEST"); pinned && *pinned && proto::utf8_valid(pinned))
    return strip_v(pinned);
  if (transport == ResolvedTransport::Gh) {
    auto run = runtime::run_template("gh api repos/{repo}/releases/latest --jq .tag_name",
                                     {{"repo", std::string(repo)}}, kLatestBound);
    if (!run) return std::unexpected(run.error().to_string());
    // gh that ran but failed still gives a result, so its exit code must be tested before its
    // output is taken for a tag.
    if (run->exit_code != 0)
      return std::unexpected(fmt::format("gh api {}", platform::exit_words(run->exit_code)));
    // gh ends its output with a newline, which would otherwise become part of the version and of
    // the tag built from it.
    return strip_v(std::string(proto::trim_white_space(proto::utf8_lossy(run->out))));
  }
  auto origin = release_origin_from_env();
  if (!origin) return std::unexpected(origin.error());
  auto client = HttpClient::build(*origin);
  if (!client) return std::unexpected(client.error());
  auto body = http_get_text(*client, fmt::format("{}/repos/{}/releases/latest", origin->api, repo));
  if (!body) return std::unexpected(body.error());
  auto doc = json::parse(*body);
  if (!doc) return std::unexpected(doc.error().to_string());
  // find() is called on an object only. A document that is no object, a missing tag_name and one
  // that is not a string all end in the same error.
  const json::Value* tag = doc->is_object() ? doc->find("tag_name") : nullptr;
  if (tag == nullptr || !tag->is_string()) return std::unexpected(std::string("release JSON had no tag_name"));
  return strip_v(tag->as_string());
}

// The refusal text of the new manifest's floor check, or nullopt. The new
// manifest must name the adapter being updated.
// An archive older than the installed version is refused too: its signature
// covers its bytes, not its release tag, so an old signed archive must not
// be replayed as an update.
std::optional<std::string> floor_refusal(const fs::path& archive, const fs::path& adapter_dir,
                                         std::string_view name, std::string_view installed) {
  const fs::path peek = adapter_dir / "floor-peek";
  // Clears what an interrupted run may have left, so the check reads the new archive's files and
  // not older ones.
  remove_quietly(peek);
  // The checks run in a lambda so that each can return early while the folder is still removed on
  // the way out. The order matters: the archive must be unpacked and its manifest parsed before
  // name, version and floor can be compared.
  auto refusal = [&]() -> std::optional<std::string> {
    const std::string prefix = "could not verify the core-version floor: ";
    std::error_code ec;
    platform::make_dirs(peek, ec);
    if (ec) return prefix + ec.message();
    if (auto staged = stage_release_archive(archive, peek); !staged) return prefix + staged.error().display();
    auto text = runtime::read_manifest_file(peek / "manifest.toml");
    if (!text) return prefix + text.error().text;
    auto manifest = runtime::parse_manifest(*text);
    if (!manifest) return prefix + manifest.error().to_string();
    // The adapter is registered again under the name its new manifest
    // gives: a release of one adapter must not take over another's name.
    if (manifest->adapter.name != name)
      return fmt::format("archive manifest names adapter '{}', not '{}'",
                         proto::terminal_escaped(manifest->adapter.name), proto::terminal_escaped(name));
    const std::string& version = manifest->adapter.version;
    // Equal versions pass: with 1.4.0 installed, an archive of 1.3.9 is refused and one of 1.4.0
    // is accepted.
    if (!runtime::version_at_least(version, installed))
      return fmt::format("archive version {} is older than installed {}", version, installed);
    const std::string& required = manifest->adapter.min_kyt_core_version;
    // Here the running program is the one that must be new enough: a floor of 2.1.0 refuses the
    // archive on a 2.0.5 core.
    if (!runtime::version_at_least(proto::kProgramVersion, required)) {
      return runtime::AdapterError::core_too_old_for(manifest->adapter.name, required,
                                                     std::string(proto::kProgramVersion))
          .to_string();
    }
    // Checked last, on a manifest that has already passed the name and version rules; its error
    // becomes the refusal text.
    if (auto checked = runtime::validate_session_templates(*manifest); !checked) return checked.error().to_string();
    return std::nullopt;
  }();
  remove_quietly(peek);
  return refusal;
}

// True when a live perch's endpoint runs adapter `name` (with or without a
// profile); an error when the perches cannot be read, as one that is not
// read may be live.
std::expected<bool, std::string> has_live_endpoint(std::string_view name) {
  const fs::path root = store::ulkery_dir();
  auto names = store::list_perch_names(root);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& entry : *names) {
    const fs::path perch = root / entry;
    auto info = store::read_info_json(perch);
    if (!info || !info->adapter) continue;
    const std::string_view adapter = *info->adapter;
    // Compares the part before the colon, so "foo:fast" counts as "foo". Without a colon find()
    // gives npos and substr() takes the whole name.
    if (adapter.substr(0, adapter.find(':')) != name) continue;
    // One live perch settles the answer, so the remaining ones are not looked at.
    if (store::perch_is_live(perch)) return true;
  }
  return false;
}

// Unpacks the archive into a staging folder and asks the broker to apply it, passing both folders
// as path text. A failure at any step comes back as text for update_locked to print.
std::expected<void, std::string> apply_through_broker(const std::string& name, const fs::path& archive,
                                                      const fs::path& adapter_dir) {
  const fs::path stage = adapter_dir / "daemon-stage";
  remove_quietly(stage);
  // As in floor_refusal, the lambda gives one exit point for the clean-up. The staging folder is
  // removed only after the broker has answered, because the request refers to it by path.
  auto result = [&]() -> std::expected<void, std::string> {
    std::error_code ec;
    platform::make_dirs(stage, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto staged = stage_release_archive(archive, stage); !staged) return std::unexpected(staged.error().display());
    auto socket = proto::broker_socket_name();
    if (!socket) return std::unexpected("connect broker: " + socket.error().message());
    auto client = daemon::BrokerClient::connect(*socket);
    if (!client) return std::unexpected("connect broker: " + client.error().message);
    if (auto applied = client->adapter_apply(proto::AdapterApplyReq{name, adapter_path_text(stage), adapter_path_text(adapter_dir)});
        !applied)
      return std::unexpected(applied.error().message);
    return {};
  }();
  remove_quietly(stage);
  return result;
}

// The adapter `listed` as registered now, once this run holds the lock of
// `repo`: another run may have updated it since the listing, and its version
// and signing key are what this update must be checked against. The failure
// text when it is gone or no longer updates from `repo`.
std::expected<runtime::LoadedAdapter, std::string> registered_now(const fs::path& adapters_dir,
                                                                  const runtime::LoadedAdapter& listed,
                                                                  std::string_view repo) {
  // Reads the record and manifest from disk again instead of using `listed`, which supplies just
  // the name.
  auto record = runtime::read_adapter_record(adapters_dir, listed.record.name);
  if (!record) return std::unexpected(record.error().to_string());
  auto manifest = runtime::load_manifest(adapters_dir, *record);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  const auto& u = manifest->update;
  // The update section is tested for presence before its fields are read. A repository that is no
  // longer set compares unequal to `repo` and is refused as well.
  if (!record->active || !u || u->avenue != runtime::UpdateAvenue::gh_release || u->repo != repo)
    return std::unexpected(std::string("another run changed its registration meanwhile"));
  return runtime::LoadedAdapter{std::move(*record), std::move(*manifest)};
}

// One adapter's update, with the lock of its release repository held;
// false when it failed.
bool update_locked(const AdapterFrame& frame, const runtime::LoadedAdapter& adapter) {
  // This escaped name is for messages. Lookups and comparisons below use adapter.record.name,
  // which has to stay unescaped to match.
  const std::string name = adapter_safe(adapter.record.name);
  const runtime::Update& u = *adapter.manifest.update;
  const std::string installed = adapter.manifest.adapter.version;
  const fs::path adapter_dir = adapter.record.source_dir;
  const std::string& repo = *u.repo;
  const std::string asset = u.asset.value_or("adapter.kyt");
  const ResolvedTransport transport = resolve_transport(u.transport);
  auto latest = latest_version(repo, transport);
  if (!latest) {
    print_err(fmt::format("ADAPTER_UPDATE_FAIL:{}: latest release: {}\n", name, adapter_safe(latest.error())));
    return false;
  }
  const std::string shown_latest = adapter_safe(*latest);
  // Covers an installed version newer than the latest release too: with 1.5.0 installed and 1.4.0
  // released, nothing is fetched. The update message is still rendered, with the installed version
  // on both sides, and its result decides success.
  if (runtime::version_at_least(installed, *latest)) {
    print_err(fmt::format("ADAPTER_UPDATE_UPTODATE:{}: installed {}, latest {}\n", name, adapter_safe(installed), shown_latest));
    return render_adapter_update_message(adapter.manifest, adapter.record.name, false, installed, installed,
                                         adapter_dir);
  }
  print_err(fmt::format("ADAPTER_UPDATE:{}: {} -> {} (fetching {} from {})\n", name, adapter_safe(installed), shown_latest,
                        adapter_safe(asset), adapter_safe(repo)));
  const fs::path download = frame.adapters_dir / "_github";
  // The file name depends on the repository alone, so two runs for one repository would write the
  // same file. The lock taken in update_one keeps them apart.
  const fs::path archive = download / (flatten_repo_name(repo) + ".update.kyt");
  const std::optional<std::string> tag = "v" + *latest;
  {
    auto made = platform::create_private_dir_all(download);
    // `bytes` carries the outcome of three steps: making the folder, the download and the write to
    // disk. A failure of any of them ends in the one fetch message below.
    std::expected<std::string, std::string> bytes =
        made ? gh_release_download(repo, tag, asset, transport, download, kMaxArtifactBody)
             : std::expected<std::string, std::string>(std::unexpected(made.error().message()));
    if (bytes) {
      if (auto written = platform::replace_file(archive, *bytes); !written)
        bytes = std::unexpected(written.error().message());
    }
    if (!bytes) {
      print_err(fmt::format("ADAPTER_UPDATE_FAIL:{}: fetch: {}\n", name, adapter_safe(bytes.error())));
      return false;
    }
  }
  // The key comes from the manifest already installed, not from the archive just fetched, so a new
  // archive cannot choose the key it is checked with. Without a key the signature step is passed
  // over, and the checks in floor_refusal still apply.
  if (!u.signing_key) {
    print_err(fmt::format("ADAPTER_UPDATE_UNSIGNED:{}: no signing_key — trusting HTTPS + GitHub\n", name));
  } else if (auto checked = check_archive_signature(*u.signing_key, archive, repo, tag, asset, transport, download);
             !checked) {
    // From here on the downloaded archive is removed on each failing path, so a refused file does
    // not stay on disk.
    remove_quietly(archive);
    print_err(fmt::format("ADAPTER_UPDATE_REJECTED:{}: signature verification failed: {}\n", name,
                          adapter_safe(checked.error())));
    return false;
  } else {
    print_err(fmt::format("ADAPTER_UPDATE_VERIFIED:{}: signature OK\n", name));
  }
  // Runs after the signature check, so an archive that fails its signature is not unpacked. The
  // unescaped name is passed because it is compared with the one in the new manifest.
  if (auto refused = floor_refusal(archive, adapter_dir, adapter.record.name, installed)) {
    remove_quietly(archive);
    print_err(fmt::format("ADAPTER_UPDATE_REFUSED:{}: {}\n", name, adapter_safe(*refused)));
    return false;
  }
  {
    std::error_code ec;
    platform::make_dirs(adapter_dir, ec);
    if (ec) {
      remove_quietly(archive);
      print_err(fmt::format("ADAPTER_UPDATE_FAIL:{}: create dest: {}\n", name, ec.message()));
      return false;
    }
  }
  std::expected<void, std::string> applied;
  // Asked just before the install and not at the start, as an endpoint may have come up during the
  // download.
  const auto live = has_live_endpoint(adapter.record.name);
  // Not knowing whether an endpoint is live counts as a failure: treating it as "none" would
  // replace the files directly under one that may be running.
  if (!live) {
    remove_quietly(archive);
    print_err(fmt::format("ADAPTER_UPDATE_FAIL:{}: {}\n", name, adapter_safe(live.error())));
    return false;
  }
  // With a live endpoint the running broker applies the files; otherwise this process installs
  // them itself. Both give the same result type, so the steps after this are shared.
  if (*live) {
    print_err(fmt::format("ADAPTER_UPDATE_LIVE:{}: live endpoint(s) — daemon-coordinated apply\n", name));
    applied = apply_through_broker(adapter.record.name, archive, adapter_dir);
  } else {
    applied = install_adapter_staged(archive, adapter_dir);
  }
  // Removed before the result is looked at, so success and failure both clean up.
  remove_quietly(archive);
  if (!applied) {
    print_err(fmt::format("ADAPTER_UPDATE_FAIL:{}: apply: {}\n", name, adapter_safe(applied.error())));
    return false;
  }
  // A remove that came while the files were applied holds.
  auto registered = runtime::reregister_adapter(frame.adapters_dir, adapter_dir, frame.now_ms, adapter.record.name);
  // The installed files have already been replaced at this point, so a failure here reports the
  // update as failed although the new files are in place.
  if (!registered) {
    print_err(fmt::format("ADAPTER_UPDATE_FAIL:{}: re-register: {}\n", name, adapter_safe(registered.error().to_string())));
    return false;
  }
  print_err(fmt::format("ADAPTER_UPDATE_DONE:{} (re-registered)\n", adapter_safe(registered->record.name)));
  // Uses the manifest returned by the new registration, so the message comes from the updated
  // adapter. The versions shown run from the installed one to that of the release tag.
  return render_adapter_update_message(registered->manifest, adapter.record.name, true, installed, *latest,
                                       adapter_dir);
}

// One adapter's update; false when it failed. Two updates of one adapter
// never overlap: the second says so and changes nothing.
bool update_one(const AdapterFrame& frame, const runtime::LoadedAdapter& listed) {
  const std::string name = adapter_safe(listed.record.name);
  // Dereferences the update section without a test: the caller must pass adapters that
  // select_gh_release_adapters has kept, since it drops those without one.
  const std::optional<std::string>& repo = listed.manifest.update->repo;
  if (!repo) {
    print_err(fmt::format("ADAPTER_UPDATE_FAIL:{}: gh_release missing repo\n", name));
    return false;
  }
  // The call has three outcomes: an error, no lock because another run holds it, or the lock.
  // `lock` is a local that lives until this function returns, which covers the whole of
  // update_locked. It is tied to the repository, so two adapters from the same one exclude each
  // other too.
  auto lock = try_lock_release_repo(frame.adapters_dir, *repo);
  if (!lock) {
    print_err(fmt::format("ADAPTER_UPDATE_FAIL:{}: lock: {}\n", name, adapter_safe(lock.error())));
    return false;
  }
  if (!*lock) {
    print_err(fmt::format("ADAPTER_UPDATE_FAIL:{}: another install or update from {} is under way\n", name,
                          adapter_safe(release_repo_lock_holder(frame.adapters_dir, *repo))));
    return false;
  }
  // Must come after the lock is taken; read earlier, the record could still change before the
  // update starts.
  auto adapter = registered_now(frame.adapters_dir, listed, *repo);
  if (!adapter) {
    print_err(fmt::format("ADAPTER_UPDATE_FAIL:{}: {}\n", name, adapter_safe(adapter.error())));
    return false;
  }
  return update_locked(frame, *adapter);
}

}  // namespace

// Takes the list by value and filters it in place, so a caller that no longer needs its list can
// move it in. Adapters without an update section, or with another avenue, are dropped whether or
// not a name is given.
std::vector<runtime::LoadedAdapter> select_gh_release_adapters(std::vector<runtime::LoadedAdapter> adapters,
                                                               const std::optional<std::string>& name) {
  std::erase_if(adapters, [&](const runtime::LoadedAdapter& a) {
    const auto& u = a.manifest.update;
    if (!u || u->avenue != runtime::UpdateAvenue::gh_release) return true;
    // Without a name this is false and the adapter stays; with one, those whose record name
    // differs are removed. The match is exact.
    return name && a.record.name != *name;
  });
  return adapters;
}

// Updates the named adapter, or all that qualify when no name is given, one after the other. The
// exit code is 1 if at least one of them failed.
int adapter_update(const AdapterFrame& frame, const AdapterAction::Update& update) {
  auto registered = runtime::load_registered_adapters(frame.adapters_dir);
  if (!registered) {
    print_err(fmt::format("ADAPTER_UPDATE_FAIL: {}\n", adapter_safe(registered.error().to_string())));
    return 1;
  }
  const auto adapters = select_gh_release_adapters(std::move(*registered), update.name);
  if (adapters.empty()) {
    // Asking for an adapter that does not qualify is a failure, while a general update with
    // nothing to do is a success.
    if (update.name) {
      print_err(fmt::format(
          "ADAPTER_UPDATE_SKIP:{}: not a registered gh_release adapter (no [update] avenue = \"gh_release\")\n",
          adapter_safe(*update.name)));
      return 1;
    }
    print_err("no gh_release adapters registered\n");
    return 0;
  }
  bool failed = false;
  // `|=` evaluates update_one each time, so one failure does not stop the rest: if the second of
  // three fails, the third is still updated. A short-circuiting `||` with `failed` on the left
  // would skip it.
  for (const runtime::LoadedAdapter& a : adapters) failed |= !update_one(frame, a);
  return failed ? 1 : 0;
}

}  // namespace kyt::cli
