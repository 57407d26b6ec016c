#pragma once
// Adapters shipped as release archives: the transport (HTTPS or the `gh`
// program), the download of one release asset, the release fetch of
// `adapter add --release`, unpacking an archive with `tar` and picking this
// platform's files, and the install of an archive into a folder through the
// crash-safe staged swap. Also the check of an archive's detached signature.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-platform/file_lock.h"
#include "kyt-runtime/manifest_enums.h"

namespace kyt::cli {

// `repo` with every '/' and '\\' replaced by '-' ("user/repo" -> "user-repo").
std::string flatten_repo_name(std::string_view repo);

// Takes, without waiting, the lock that lets one `adapter add --release` or
// `adapter update` at a time download and install from `repo`: they share
// the archive file <adapters>/_github/<flat>.<add|update>.kyt and the install
// folder, so a second run must not write either while the first checks or
// unpacks them. The lock file is <adapters>/_github/<flat>.lock (the folder is
// made when missing); the run that takes it writes `repo` into it. nullopt
// when another run holds it; the error's text when it cannot be taken.
std::expected<std::optional<platform::FileLock>, std::string> try_lock_release_repo(
    const std::filesystem::path& adapters_dir, std::string_view repo);

// The repository the run holding the lock of `repo` named (two
// repositories whose names flatten alike share one lock); `repo` when the
// lock file names none.
std::string release_repo_lock_holder(const std::filesystem::path& adapters_dir, std::string_view repo);

enum class ResolvedTransport { Https, Gh };
// "Https" or "Gh".
std::string_view transport_name(ResolvedTransport t);

// https and gh as given; auto is Gh when "gh auth status" exits 0 within
// 10 s, else Https.
ResolvedTransport resolve_transport(runtime::Transport transport);

// The bytes of `asset` of the release `tag` (the latest without one) of
// `repo`: with Gh through "gh release download" into `folder` (the file is
// read and removed), with Https from the release origin. The failure text.
std::expected<std::string, std::string> gh_release_download(std::string_view repo,
                                                            const std::optional<std::string>& tag,
                                                            std::string_view asset, ResolvedTransport transport,
                                                            const std::filesystem::path& folder,
                                                            std::size_t limit);

// Downloads `asset` into <adapters>/_github/<flat>.add.kyt and installs it
// into <adapters>/_github/<flat>; the install folder, or nullopt after its
// ADAPTER_RELEASE_FAIL line. Prints its progress line.
std::optional<std::filesystem::path> fetch_adapter_release(const std::filesystem::path& adapters_dir,
                                                           std::string_view repo,
                                                           const std::optional<std::string>& tag,
                                                           std::string_view asset, runtime::Transport transport);

// Why an archive could not be unpacked and laid out.
struct StageError {
  enum class Kind { NoArtifactForPlatform, Tar, Io };
  Kind kind = Kind::Io;
  std::string text;
  // "NoArtifactForPlatform(<triple>)", "tar: <text>" or "io: <text>".
  std::string display() const;
};

// Unpacks `archive` with tar into "<dest name>.kyt-stage" beside `dest` and
// moves its entries into `dest` (which must exist): every entry of a flat
// archive, or the common entries and then this platform's folder's entries
// of a per-platform one (NoArtifactForPlatform when this platform has
// none). An archive holding a link or a special file is refused (Io) before
// anything moves. The stage folder is removed in every case.
std::expected<void, StageError> stage_release_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& dest);

// Renames `from` to `to` (a file replacing a file), else copies it (a folder
// merged into a folder) and removes the source. Links are never followed.
std::expected<void, StageError> move_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Unpacks `archive` into <install>/crc-stage and swaps the changed files
// into `install` with the crash-safe swap; files the archive lacks stay.
std::expected<void, std::string> install_adapter_staged(const std::filesystem::path& archive,
                                                        const std::filesystem::path& install);

// Checks `archive` against the detached signature asset "<asset>.sig" of
// the same release, with the Ed25519 key `signing_key` (hex) of the
// installed manifest; the failure text.
std::expected<void, std::string> check_archive_signature(std::string_view signing_key,
                                                         const std::filesystem::path& archive, std::string_view repo,
                                                         const std::optional<std::string>& tag,
                                                         std::string_view asset, ResolvedTransport transport,
                                                         const std::filesystem::path& folder);

}  // namespace kyt::cli
