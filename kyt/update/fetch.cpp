// kyt update fetch: download the signed update set of a release from the
// release origin, verify it and every artifact in it, and stage it.
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/fetch_scratch.h"
#include "kyt-cli/release_http.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-identity/release_keys_file.h"
#include "kyt-identity/release_trust.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/program_version.h"
#include "kyt-proto/release_check.h"
#include "kyt-store/data_home_paths.h"
#include "kyt/update/commands.h"

namespace kyt::cli {

namespace {

// Texts from the origin reach the terminal without control characters.
std::string safe(std::string_view text) { return proto::terminal_safe_line(text); }

int fail(std::string_view line) { return print_failure(line); }

// The two prefixes separate the causes. REJECTED is for a set or artifact that fails a release
// check; FAIL is for settings, transfer, staging and a set that cannot be parsed or names its
// assets badly.
int rejected(const proto::ReleaseVerifyError& e) {
  return fail("UPDATE_FETCH_REJECTED: " + safe(proto::describe_release_check_failure(e)));
}

}  // namespace

std::string release_repository() {
  const char* v = std::getenv("KYT_INSTALL_REPO");
  if (v != nullptr && proto::utf8_valid(v)) return v;
  return std::string(proto::kReleaseRepository);
}

std::string release_download_base(std::string_view origin, std::string_view repo,
                                  const std::optional<std::string>& tag) {
  if (tag) return fmt::format("{}/{}/releases/download/{}", origin, repo, *tag);
  return fmt::format("{}/{}/releases/latest/download", origin, repo);
}

std::string release_asset_url(std::string_view origin, std::string_view repo, const std::optional<std::string>& tag,
                              std::string_view asset) {
  return release_download_base(origin, repo, tag) + "/" + std::string(asset);
}

std::string releases_page() {
  auto origin = release_origin_from_env();
  // An origin setting that cannot be used falls back to the built-in origin here, since only a
  // link is made. `cmd_update_fetch` stops on the same error, because it would download from that
  // origin.
  return fmt::format("{}/{}/releases", origin ? origin->web : std::string(proto::kReleaseOrigin), release_repository());
}

std::filesystem::path releases_folder() { return daemon::releases_dir_in(store::data_home()); }
std::filesystem::path release_keys_path() { return store::identity_dir() / store::kReleaseKeysFileName; }

std::expected<UpdateAction::Fetch, CliError> UpdateAction::Fetch::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // The values fill the record by position, and `channel` and `tag` have the same type: swapping
  // them would still compile. Braced initialisation runs left to right, so the three reads are
  // finished before `done` is called.
  return r.done(Fetch{r.opt_text("channel"), r.opt_text("tag"), r.flag("apply")});
}

// Goes from cheap to costly: settings, trust, the signed set, its metadata, then the artifacts,
// the full check and staging. Each early return leaves the staged release as it was, except where
// `--apply` hands over to `cmd_update_apply`, whose result then becomes this command's.
int cmd_update_fetch(const UpdateAction::Fetch& a) {
  const std::string repo = release_repository();
  auto origin = release_origin_from_env();
  if (!origin) return fail("UPDATE_FETCH_FAIL: " + origin.error());
  // The set and its artifacts share this base. Without a tag it names `latest`, which can move
  // between two requests; an artifact of a newer release then fails against the digests of the set
  // already read.
  const std::string base = release_download_base(origin->web, repo, a.tag);
  const std::string set_url = base + "/update-set.json";
  const std::filesystem::path releases = releases_folder();

  proto::ReleaseTrust trust = store::load_release_keys(release_keys_path(), 0, daemon::unix_now_ms());
  const auto staged_version = daemon::staged_release_version(releases);
  // The staged channel is compared with the loaded one, before `--channel` replaces it on the next
  // line. With `stable` loaded and `stable` counter 7 staged, `current` becomes 7 and stays 7
  // under `--channel beta`. A staged release of another channel leaves `current` as loaded.
  if (staged_version && daemon::staged_channel(releases) == trust.channel) trust.current = *staged_version;
  if (a.channel) trust.channel = *a.channel;
  // Without a key no set could be verified, so this ends before the first request.
  if (trust.keys.empty()) return fail("UPDATE_FETCH_FAIL: no trusted release keys");

  print_err(fmt::format("Fetching update set from {}…\n", safe(repo)));
  auto client = HttpClient::build(*origin);
  if (!client) return fail("UPDATE_FETCH_FAIL: http client: " + client.error());
  auto body = http_get_text(*client, set_url);
  if (!body) {
    return fail(fmt::format(
        "UPDATE_FETCH_FAIL: GET {}: {}\n(no platform-safe update set at this release — it may predate v0.3.2; use "
        "the installer for cross-version updates)",
        safe(set_url), safe(body.error())));
  }
  auto set = proto::SignedUpdateSet::deserialize(*body);
  if (!set) return fail("UPDATE_FETCH_FAIL: bad update-set.json: " + safe(set.error().to_string()));

  // Runs before any artifact is requested: the platforms, asset names and digests used below are
  // taken from this checked metadata, not from the raw set.
  auto metadata = proto::verify_update_set_metadata(*set, trust);
  if (!metadata) {
    // Rollback is the one check failure that can be good news: the release on offer may be one
    // this node already has. With 7 installed and 8 staged, an offered 8 passes over the first
    // test below and matches the second. An offered 8 with 7 installed and 9 staged matches
    // neither and is rejected.
    const auto* rollback = std::get_if<proto::ReleaseVerifyError::Rollback>(&metadata.error().error);
    if (rollback == nullptr) return rejected(metadata.error());
    const std::uint64_t candidate = rollback->candidate;
    // Up to date only while the installed file holds the applied release:
    // after a way back by hand the release is offered again.
    const auto exe = platform::started_image_path();
    // If the path of the running program cannot be found, the recorded applied counter is used
    // instead. When neither gives a counter, the "up to date" answer is skipped.
    const auto applied =
        exe ? daemon::installed_release_version(releases, *exe) : daemon::read_applied_version(releases);
    if (applied && *applied >= candidate) {
      print_out(fmt::format("Already up to date (counter {}).\n", candidate));
      return 0;
    }
    if (staged_version && *staged_version == candidate) {
      // Stands before the quarantine test, so with `--apply` a quarantined release goes to the
      // apply command and the message below is not printed.
      if (a.apply) return cmd_update_apply(UpdateAction::Apply{false});
      if (daemon::is_quarantined(releases, candidate)) {
        print_out(fmt::format(
            "Update (counter {}) is already downloaded, but it failed to come up on this node and was rolled back: it "
            "stays quarantined and is not installed again. Wait for a newer release.\n",
            candidate));
        return 0;
      }
      print_out(fmt::format(
          "Update (counter {}) is already downloaded. Run `kyt update apply` to install it.\n", *staged_version));
      return 0;
    }
    return rejected(metadata.error());
  }

  // Each artifact is written to a scratch file in the releases folder as it
  // arrives and hashed on the way; only a verified set is moved into place.
  // A failed or rejected download removes its files (they go with `fetched`).
  if (auto made = platform::create_private_dir_all(releases); !made)
    return fail("UPDATE_FETCH_FAIL: stage: " + made.error().message());
  // What a fetch killed midway left there goes first.
  (void)sweep_fetch_scratch(releases, static_cast<std::uint32_t>(::getpid()),
                            std::filesystem::file_time_type::clock::now());
  std::map<std::string, DownloadedFile> fetched;
  for (const auto& [platform, entry] : metadata->artifacts) {
    if (!entry.asset_name)
      return fail(fmt::format("UPDATE_FETCH_FAIL: set artifact for {} has no asset_name", safe(platform)));
    // The name is appended to the download address as it stands, so anything but a plain file name
    // ends the fetch before a request is made with it.
    if (!proto::is_plain_asset_name(*entry.asset_name))
      return fail(fmt::format("UPDATE_FETCH_FAIL: set artifact for {} has an asset_name that is not a plain file "
                              "name: {}",
                              safe(platform), safe(*entry.asset_name)));
    print_err(fmt::format("  fetching {} ({})…\n", safe(*entry.asset_name), safe(platform)));
    const std::string url = base + "/" + *entry.asset_name;
    // The scratch path is made from the platform and this process's id; the asset name from the
    // set has no part in it.
    const std::filesystem::path scratch =
        fetch_scratch_path(releases, daemon::artifact_file_name(platform), static_cast<std::uint32_t>(::getpid()));
    auto file = http_get_file(*client, url, scratch);
    if (!file) return fail(fmt::format("UPDATE_FETCH_FAIL: GET {}: {}", safe(url), safe(file.error())));
    // This platform's digest is checked once, with the whole set below.
    if (platform != proto::kPlatformTriple) {
      // Checking another platform's file at once ends the loop at the first bad one, before the
      // remaining artifacts are downloaded.
      if (auto ok = proto::check_set_artifact_digest(*metadata, platform, file->sha256_hex); !ok)
        return rejected(ok.error());
    }
    fetched.emplace(platform, std::move(*file));
  }
  // A set can hold artifacts for other platforms only. Those have been downloaded by now, but
  // without one for this platform nothing is staged.
  auto own = fetched.find(std::string(proto::kPlatformTriple));
  if (own == fetched.end())
    return fail(fmt::format("UPDATE_FETCH_REJECTED:NoArtifactForPlatform(\"{}\")", proto::kPlatformTriple));
  // The last gate before staging. It takes what the metadata check was not given: the running
  // compat value, this platform and the digest of the file just downloaded.
  if (auto verified = proto::verify_update_set_digest(proto::kRunningCompat, trust, *set, proto::kPlatformTriple,
                                                      own->second.sha256_hex);
      !verified)
    return rejected(verified.error());
  // Holds paths only. The files still belong to `fetched`, which therefore has to live until
  // staging has returned.
  std::map<std::string, std::filesystem::path> files;
  for (const auto& [platform, file] : fetched) files.emplace(platform, file.file.path());
  if (auto staged = daemon::stage_update_set_files(releases, *set, files); !staged)
    return fail("UPDATE_FETCH_FAIL: stage: " + staged.error().message());
  // Read back from the folder rather than taken from the metadata. If it cannot be read the line
  // shows "?", and the command still succeeds because staging has already been done.
  const auto now_staged = daemon::staged_release_version(releases);
  // With --apply, the apply's own lines follow: the staged line advises
  // nothing they may contradict.
  print_out(fmt::format("UPDATE_STAGED:{} (set, {} platforms, from {}){}\n",
                        now_staged ? std::to_string(*now_staged) : std::string("?"), metadata->artifacts.size(),
                        safe(repo), a.apply ? "" : " — run `kyt update apply` to apply"));
  if (a.apply) return cmd_update_apply(UpdateAction::Apply{false});
  return 0;
}

}  // namespace kyt::cli
