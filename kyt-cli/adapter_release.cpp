/*
 * Downloads an adapter's release archive and judges it in stage folders before the installed files
 * change. fetch_adapter_release drives the path: it takes a per-repository lock, fetches the asset
 * through gh or HTTPS, writes it to disk and hands it to install_adapter_staged. That calls
 * stage_release_archive, which lists, unpacks and checks the archive in one stage folder and moves
 * the accepted entries into a second, and then swaps the second into the install folder. Both
 * stage folders are removed on success and failure alike. check_archive_signature is a separate
 * step for an archive already on disk and fetches the signature through the same download
 * function.
 */
#include "kyt-cli/adapter_release.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/release_http.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-platform/record_file.h"
#include "kyt-proto/release_check.h"
#include "kyt-runtime/bounded_run.h"
#include "kyt-runtime/crc_swap.h"
#include "kyt-store/read_text_file.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

constexpr auto kGhAuthBound = std::chrono::seconds(10);
constexpr auto kDownloadBound = std::chrono::seconds(300);
constexpr auto kTarBound = std::chrono::seconds(300);
// Top-level folder names that make an archive a per-platform one. The triple this program is built
// for has to be listed: a folder with an unlisted name counts as common content and is moved
// whole, so its files would not land at the top of the destination.
constexpr std::array<std::string_view, 3> kKnownTriples{"x86_64-pc-windows-msvc", "x86_64-unknown-linux-gnu",
                                                       "x86_64-unknown-linux-musl"};

std::string text_of(const fs::path& p) { return proto::utf8_lossy(p.native()); }
std::string safe(std::string_view text) { return proto::terminal_safe_line(text); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

StageError io_error(std::string text) { return StageError{StageError::Kind::Io, std::move(text)}; }

// Lists the names before anything moves, so that renaming entries away cannot disturb a running
// directory walk. On failure the names are partial, so `ec` has to be checked before they are
// used.
std::vector<std::string> entry_names(const fs::path& folder, std::error_code& ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().native());
  return names;
}

// The first entry below `root` that is neither a plain file nor a folder.
std::optional<std::string> first_odd_entry(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // symlink_status looks at the entry itself, so a link to a plain file is still reported as a
    // link.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(st) && !fs::is_directory(st)) return text_of(it->path().lexically_relative(root));
  }
  // A tree that could not be read to its end also counts as odd, so the caller refuses the archive
  // instead of accepting what was seen of it.
  if (ec) return "unreadable (" + ec.message() + ")";
  return std::nullopt;
}

// Why the archive cannot be unpacked inside its stage folder, or nothing:
// an entry with an absolute name or a ".." component. tar would install
// the first inside the stage with its leading "/" taken off, and refuse the
// second only after unpacking the entries around it; both are refused here
// before anything is unpacked.
std::optional<StageError> escaping_entry(const fs::path& archive) {
  auto run = runtime::run_template("tar -tf \"{archive}\"", {{"archive", text_of(archive)}}, kTarBound);
  if (!run) return StageError{StageError::Kind::Tar, run.error().to_string()};
  if (run->exit_code != 0) return StageError{StageError::Kind::Tar, platform::exit_words(run->exit_code)};
  // A listing cut at the capture limit could hide an entry.
  if (run->out.size() >= runtime::kMaxCapturedBytes) return io_error("archive lists too many entries");
  std::string_view listing = run->out;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    const std::string_view name = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    bool climbs = name.starts_with('/');
    // Compares whole components: "a/../b" gives "a", then "..", and is refused, while "a/..b"
    // gives "a" and "..b" and passes.
    for (std::string_view rest = name; !climbs && !rest.empty();) {
      const std::size_t slash = rest.find('/');
      climbs = rest.substr(0, slash) == "..";
      rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    if (climbs) return io_error(fmt::format("archive entry {} is absolute or climbs out with ..", safe(name)));
  }
  return std::nullopt;
}

// Takes the set-user-ID and set-group-ID bits off every entry below `root`
// (files and folders only): unpacked as root, tar keeps them from the
// archive, and an adapter's files must not run with another identity.
std::expected<void, StageError> clear_set_id_bits(const fs::path& root) {
  // Runs after first_odd_entry has refused links: chmod follows a link, so with one present it
  // could change a file outside `root`.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(io_error(platform::os_error_text(errno)));
    if ((st.st_mode & (S_ISUID | S_ISGID)) == 0) continue;
    // 07777 drops the file type from st_mode and keeps the permission bits: 04755 becomes 0755.
    if (::chmod(it->path().c_str(), st.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID}) != 0)
      return std::unexpected(io_error(platform::os_error_text(errno)));
  }
  if (ec) return std::unexpected(io_error(ec.message()));
  return {};
}

// Copies the folder `from` into `to`, creating `to`; links are copied as
// links were refused before, so only files and folders are met here.
std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  // An existing `to` is merged into: files of the same name are overwritten and others stay. A
  // failure midway leaves what was copied so far.
  std::error_code ec;
  platform::make_dirs(to, ec);
  if (ec) return std::unexpected(ec.message());
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / it->path().filename();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      if (auto copied = copy_dir_recursive(it->path(), target); !copied) return copied;
    } else if (fs::is_regular_file(st)) {
      platform::copy_file_made(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(ec.message());
    } else {
      return std::unexpected(fmt::format("{} is not a plain file or folder", text_of(it->path())));
    }
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

// Makes one path component of a repository name: "ana/tool" becomes "ana-tool". The lock, the
// archive and the install folder are all named from it, so names that flatten alike, such as
// "a/b-c" and "a-b/c", share all three.
std::string flatten_repo_name(std::string_view repo) {
  std::string flat(repo);
  for (char& c : flat) {
    if (c == '/' || c == '\\') c = '-';
  }
  return flat;
}

// Three outcomes: an error text when the folder or lock file cannot be used, an empty optional
// when another run holds the lock, or the lock itself, which the caller keeps for as long as its
// work on the repository lasts.
std::expected<std::optional<platform::FileLock>, std::string> try_lock_release_repo(const fs::path& adapters_dir,
                                                                                  std::string_view repo) {
  const fs::path download = adapters_dir / "_github";
  if (auto made = platform::create_private_dir_all(download); !made) return std::unexpected(made.error().message());
  auto lock = platform::FileLock::try_acquire(download / (flatten_repo_name(repo) + ".lock"));
  if (!lock) return std::unexpected(lock.error().message());
  // Only a note for the runs that find it taken: a failure changes nothing.
  if (*lock) (void)(*lock)->write_note(repo);
  return std::move(*lock);
}

std::string release_repo_lock_holder(const fs::path& adapters_dir, std::string_view repo) {
  constexpr std::size_t kMostNote = 4096;
  const std::string note = platform::read_record(adapters_dir / "_github" / (flatten_repo_name(repo) + ".lock"),
                                                 platform::RecordLinks::Refuse, kMostNote)
                               .value_or(std::string());
  // The note is shown to the user, so it counts only when it is short, valid UTF-8 and flattens to
  // this lock's name. An empty, unreadable or unrelated note gives way to the name that was asked
  // for.
  const bool usable = !note.empty() && note.size() <= kMostNote && proto::utf8_valid(note) &&
                      flatten_repo_name(note) == flatten_repo_name(repo);
  if (!usable)
    return std::string(repo);
  return note;
}

std::string_view transport_name(ResolvedTransport t) { return t == ResolvedTransport::Gh ? "Gh" : "Https"; }

ResolvedTransport resolve_transport(runtime::Transport transport) {
  switch (transport) {
    case runtime::Transport::https:
      return ResolvedTransport::Https;
    case runtime::Transport::gh:
      return ResolvedTransport::Gh;
    case runtime::Transport::auto_select:
      break;
  }
  // Only auto_select gets here. gh is chosen when this command exits with 0; a run that fails or
  // any other exit code falls back to HTTPS.
  auto run = runtime::run_template("gh auth status", {}, kGhAuthBound);
  return run && run->exit_code == 0 ? ResolvedTransport::Gh : ResolvedTransport::Https;
}

std::expected<std::string, std::string> gh_release_download(std::string_view repo,
                                                            const std::optional<std::string>& tag,
                                                            std::string_view asset, ResolvedTransport transport,
                                                            const fs::path& folder, std::size_t limit) {
  if (transport == ResolvedTransport::Https) {
    auto origin = release_origin_from_env();
    if (!origin) return std::unexpected(origin.error());
    const std::string url = tag ? fmt::format("{}/{}/releases/download/{}/{}", origin->web, repo, *tag, asset)
                                : fmt::format("{}/{}/releases/latest/download/{}", origin->web, repo, asset);
    auto client = HttpClient::build(*origin);
    if (!client) return std::unexpected(client.error());
    return http_get_bytes(*client, url, limit);
  }
  std::error_code ec;
  platform::make_dirs(folder, ec);
  if (ec) return std::unexpected(ec.message());
  runtime::SubstitutionMap keys{{"repo", std::string(repo)}, {"asset", std::string(asset)}, {"dir", text_of(folder)}};
  // Added only with a tag, to match the template chosen below; without one gh takes the latest
  // release, as the HTTPS address does.
  if (tag) keys.emplace("tag", *tag);
  const std::string_view tmpl = tag ? "gh release download {tag} --repo {repo} --pattern {asset} --dir {dir} --clobber"
                                    : "gh release download --repo {repo} --pattern {asset} --dir {dir} --clobber";
  auto run = runtime::run_template(tmpl, keys, kDownloadBound);
  if (!run) return std::unexpected(run.error().to_string());
  if (run->exit_code != 0)
    return std::unexpected("gh release download " + platform::exit_words(run->exit_code));
  const fs::path file = folder / std::string(asset);
  auto bytes = store::read_text_file(file, store::kNoSizeBound);
  if (!bytes) return std::unexpected(bytes.error().message());
  remove_quietly(file);
  // The gh command is given no size limit, so the body is measured after the download, once the
  // file is gone from the folder. A body of exactly `limit` bytes passes.
  if (bytes->size() > limit) return std::unexpected(fmt::format("response larger than {} bytes", limit));
  return std::move(*bytes);
}

// Returns the install folder, or nothing after printing an ADAPTER_RELEASE_FAIL line that names
// the step. The lock stays in a local until the function returns, so two runs cannot write the
// same archive or install folder at once.
std::optional<fs::path> fetch_adapter_release(const fs::path& adapters_dir, std::string_view repo,
                                              const std::optional<std::string>& tag, std::string_view asset,
                                              runtime::Transport transport) {
  const std::string flat = flatten_repo_name(repo);
  const fs::path download = adapters_dir / "_github";
  const fs::path install = download / flat;
  const fs::path archive = download / (flat + ".add.kyt");
  if (auto made = platform::create_private_dir_all(download); !made) {
    print_err(fmt::format("ADAPTER_RELEASE_FAIL: create {}: {}\n", safe(text_of(download)), made.error().message()));
    return std::nullopt;
  }
  auto lock = try_lock_release_repo(adapters_dir, repo);
  if (!lock || !*lock) {
    print_err(lock ? fmt::format("ADAPTER_RELEASE_FAIL: another install or update from {} is under way\n",
                                 safe(release_repo_lock_holder(adapters_dir, repo)))
                   : fmt::format("ADAPTER_RELEASE_FAIL: lock {}: {}\n", safe(repo), lock.error()));
    return std::nullopt;
  }
  const ResolvedTransport resolved = resolve_transport(transport);
  print_err(fmt::format("Fetching adapter release asset {} from {} via {}…\n", safe(asset), safe(repo),
                        transport_name(resolved)));
  auto bytes = gh_release_download(repo, tag, asset, resolved, download, kMaxArtifactBody);
  if (!bytes) {
    print_err(fmt::format("ADAPTER_RELEASE_FAIL: fetch {}: {}\n", safe(asset), safe(bytes.error())));
    return std::nullopt;
  }
  if (auto written = platform::replace_file(archive, *bytes); !written) {
    print_err(fmt::format("ADAPTER_RELEASE_FAIL: write archive: {}\n", written.error().message()));
    return std::nullopt;
  }
  // Made only now, so a failed download leaves no new, empty install folder.
  if (auto made = platform::create_private_dir_all(install); !made) {
    remove_quietly(archive);
    print_err(fmt::format("ADAPTER_RELEASE_FAIL: create {}: {}\n", safe(text_of(install)), made.error().message()));
    return std::nullopt;
  }
  auto installed = install_adapter_staged(archive, install);
  remove_quietly(archive);
  if (!installed) {
    print_err(fmt::format("ADAPTER_RELEASE_FAIL: extract: {}\n", safe(installed.error())));
    return std::nullopt;
  }
  return install;
}

std::string StageError::display() const {
  switch (kind) {
    case Kind::NoArtifactForPlatform:
      return fmt::format("NoArtifactForPlatform({})", text);
    case Kind::Tar:
      return "tar: " + text;
    case Kind::Io:
      break;
  }
  return "io: " + text;
}

// Tries a rename and, whatever made it fail, copies and then deletes. The copy serves a
// destination on another file system and one that is a folder with entries already, into which it
// merges. The source is removed only after a complete copy, so a failed copy leaves it whole.
std::expected<void, StageError> move_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  const fs::file_status st = fs::symlink_status(from, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  if (fs::is_directory(st)) {
    if (auto copied = copy_dir_recursive(from, to); !copied) return std::unexpected(io_error(copied.error()));
    fs::remove_all(from, ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    return {};
  }
  if (!fs::is_regular_file(st))
    return std::unexpected(io_error(fmt::format("{} is not a plain file or folder", text_of(from))));
  platform::copy_file_made(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  fs::remove(from, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  return {};
}

// `dest` should exist already: entries are moved into it one by one, and a failed move leaves the
// earlier ones there, which is why install_adapter_staged passes a stage of its own and not the
// install folder.
std::expected<void, StageError> stage_release_archive(const fs::path& archive, const fs::path& dest) {
  const fs::path parent = dest.parent_path();
  // Beside `dest`, so the moves are normally plain renames: "x/crc-stage" gets
  // "x/crc-stage.kyt-stage". A `dest` without a parent or a last name, such as "x" or "x/", gets
  // the folder inside itself.
  const fs::path stage = parent.empty() || dest.filename().empty()
                             ? dest / "kyt-stage"
                             : parent / (dest.filename().native() + ".kyt-stage");
  // Leftovers of an interrupted run would otherwise be installed with the new files.
  remove_quietly(stage);
  std::error_code ec;
  platform::make_dirs(stage, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  // Called on the spot so that each early return still reaches the removal of the stage below.
  auto result = [&]() -> std::expected<void, StageError> {
    if (auto escaping = escaping_entry(archive)) return std::unexpected(*escaping);
    const runtime::SubstitutionMap keys{{"archive", text_of(archive)}, {"dest", text_of(stage)}};
    // Unpacked as root, tar would give each file the owner the archive
    // names; every file is the extracting user's instead.
    auto run = runtime::run_template("tar --no-same-owner -xf \"{archive}\" -C \"{dest}\"", keys, kTarBound);
    if (!run) return std::unexpected(StageError{StageError::Kind::Tar, run.error().to_string()});
    if (run->exit_code != 0)
      return std::unexpected(StageError{StageError::Kind::Tar, platform::exit_words(run->exit_code)});
    if (auto odd = first_odd_entry(stage))
      return std::unexpected(io_error(fmt::format("archive holds a link or special file: {}", *odd)));
    if (auto cleared = clear_set_id_bits(stage); !cleared) return cleared;
    std::vector<std::string> names = entry_names(stage, ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    auto is_triple = [](const std::string& n) {
      return std::find(kKnownTriples.begin(), kKnownTriples.end(), n) != kKnownTriples.end();
    };
    const bool per_platform = std::any_of(names.begin(), names.end(), is_triple);
    const std::string own(proto::kPlatformTriple);
    // Refused before the first move, so an archive for other platforms leaves `dest` as it was.
    if (per_platform && std::find(names.begin(), names.end(), own) == names.end())
      return std::unexpected(StageError{StageError::Kind::NoArtifactForPlatform, own});
    for (const std::string& n : names) {
      // With "README", "x86_64-unknown-linux-gnu" and "x86_64-pc-windows-msvc" in the archive,
      // this loop moves only README. When the Linux triple is the own one, the loop below then
      // moves the contents of its folder beside README, and the Windows folder is removed with the
      // stage.
      if (per_platform && is_triple(n)) continue;
      if (auto moved = move_path(stage / n, dest / n); !moved) return moved;
    }
    if (!per_platform) return {};
    const fs::path own_folder = stage / own;
    std::vector<std::string> own_names = entry_names(own_folder, ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    // Platform entries come after the common ones, so a platform file replaces a common file of
    // the same name.
    for (const std::string& n : own_names) {
      if (auto moved = move_path(own_folder / n, dest / n); !moved) return moved;
    }
    return {};
  }();
  remove_quietly(stage);
  return result;
}

std::expected<void, std::string> install_adapter_staged(const fs::path& archive, const fs::path& install) {
  const fs::path stage = install / "crc-stage";
  remove_quietly(stage);
  std::error_code ec;
  platform::make_dirs(stage, ec);
  if (ec) return std::unexpected(ec.message());
  auto result = [&]() -> std::expected<void, std::string> {
    // The archive is checked and unpacked into crc-stage first; a failure here returns before
    // crc_swap_apply, the step that works on the install folder's own files.
    if (auto staged = stage_release_archive(archive, stage); !staged) return std::unexpected(staged.error().display());
    auto plan = runtime::plan_swap(stage, install);
    if (!plan) return std::unexpected(plan.error().text);
    if (auto applied = runtime::crc_swap_apply(install, *plan); !applied) return std::unexpected(applied.error().text);
    return {};
  }();
  remove_quietly(stage);
  return result;
}

std::expected<void, std::string> check_archive_signature(std::string_view signing_key, const fs::path& archive,
                                                         std::string_view repo, const std::optional<std::string>& tag,
                                                         std::string_view asset, ResolvedTransport transport,
                                                         const fs::path& folder) {
  auto key = proto::parse_verifying_key_hex(signing_key);
  if (!key)
    return std::unexpected(
        proto::describe_release_check_failure(proto::ReleaseVerifyError{proto::ReleaseVerifyError::Malformed{key.error()}}));
  auto bytes = store::read_text_file(archive, store::kNoSizeBound);
  if (!bytes) return std::unexpected(bytes.error().message());
  // Asked for under the asset name plus ".sig". The caller has to pass the repository, tag and
  // asset that the archive was fetched with, or the signature belongs to other bytes and the check
  // fails.
  auto sig = gh_release_download(repo, tag, std::string(asset) + ".sig", transport, folder, kMaxSignatureBody);
  if (!sig) return std::unexpected(sig.error());
  if (!proto::utf8_valid(*sig)) return std::unexpected(std::string("signature asset is not valid UTF-8"));
  // White space goes first, so a signature file ending in a newline still reads as hex.
  const std::string_view text = proto::trim_white_space(*sig);
  if (auto ok = proto::verify_signature_hex(*bytes, text, *key); !ok)
    return std::unexpected(proto::describe_release_check_failure(ok.error()));
  return {};
}

}  // namespace kyt::cli
