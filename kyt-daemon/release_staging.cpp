#include "kyt-daemon/release_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-ipc/brain_ready.h"
#include "kyt-json/json_codec.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-store/read_text_file.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNothingStaged = "no complete staged update";

std::optional<proto::SignedRelease> read_envelope(const fs::path& releases) {
  auto text = store::read_text_file(releases / "release.json");
  if (!text) return std::nullopt;
  auto envelope = proto::SignedRelease::deserialize(*text);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// The staged metadata as a JSON object.
std::optional<json::Value> staged_metadata(const fs::path& releases) {
  auto envelope = read_envelope(releases);
  if (!envelope) return std::nullopt;
  auto value = json::parse(envelope->metadata_json);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::expected<std::string, DaemonError> read_bytes(const fs::path& path) {
  auto bytes = store::read_text_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

std::expected<void, DaemonError> write_in(const fs::path& folder, const fs::path& file, std::string_view bytes) {
  if (auto made = platform::create_private_dir_all(folder); !made) return std::unexpected(made.error().message());
  if (auto written = platform::replace_file(file, bytes); !written) return std::unexpected(written.error().message());
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

std::string artifact_file_name(std::string_view platform) {
  std::string name;
  for (char c : platform) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    name += keep ? c : '_';
  }
  return name + ".bin";
}

std::optional<StagedRelease> load_staged_release(const fs::path& releases) {
  auto envelope = read_envelope(releases);
  if (!envelope) return std::nullopt;
  if (auto set = json::from_str<proto::UpdateSetMetadata>(envelope->metadata_json)) {
    for (const auto& [platform, artifact] : set->artifacts) {
      if (is_file(releases / "artifacts" / artifact_file_name(platform)))
        return proto::SignedUpdateSet{std::move(envelope->metadata_json), std::move(envelope->signature_hex)};
    }
    return std::nullopt;
  }
  if (!is_file(releases / "artifact.bin")) return std::nullopt;
  return std::move(*envelope);
}

std::optional<std::uint64_t> staged_release_version(const fs::path& releases) {
  auto m = staged_metadata(releases);
  if (!m) return std::nullopt;
  const json::Value* v = m->find("version");
  if (v == nullptr || v->kind() != json::Value::Kind::Unsigned) return std::nullopt;
  return v->as_u64();
}

std::optional<std::string> staged_channel(const fs::path& releases) {
  auto m = staged_metadata(releases);
  if (!m) return std::nullopt;
  const json::Value* v = m->find("channel");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> staged_product_version(const fs::path& releases) {
  auto m = staged_metadata(releases);
  if (!m) return std::nullopt;
  const json::Value* v = m->find("product_version");
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

std::expected<std::string, DaemonError> read_staged_artifact(const fs::path& releases, std::string_view platform) {
  auto staged = load_staged_release(releases);
  if (!staged) return std::unexpected(std::string(kNothingStaged));
  if (std::holds_alternative<proto::SignedRelease>(*staged)) return read_artifact_bin(releases);
  return read_bytes(releases / "artifacts" / artifact_file_name(platform));
}

std::expected<std::string, DaemonError> read_artifact_bin(const fs::path& releases) {
  return read_bytes(releases / "artifact.bin");
}

std::optional<std::string> read_platform_stamp(const fs::path& releases) {
  auto text = store::read_text_file(releases / "platform.json");
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  const json::Value* p = value->find("platform");
  if (p == nullptr || !p->is_string()) return std::nullopt;
  return p->as_string();
}

std::expected<void, DaemonError> stage_update_set(const fs::path& releases, const proto::SignedUpdateSet& set,
                                                  const std::map<std::string, std::string>& artifacts) {
  const fs::path folder = releases / "artifacts";
  if (auto made = platform::create_private_dir_all(folder); !made) return std::unexpected(made.error().message());
  remove_quietly(releases / "artifact.bin");
  remove_quietly(releases / "platform.json");
  for (const auto& [platform, bytes] : artifacts) {
    if (auto w = write_in(folder, folder / artifact_file_name(platform), bytes); !w) return w;
  }
  return write_in(releases, releases / "release.json", json::to_string_pretty(set));
}

std::expected<void, DaemonError> stage_update_set_files(const fs::path& releases, const proto::SignedUpdateSet& set,
                                                        const std::map<std::string, fs::path>& artifact_files) {
  const fs::path folder = releases / "artifacts";
  if (auto made = platform::create_private_dir_all(folder); !made) return std::unexpected(made.error().message());
  remove_quietly(releases / "artifact.bin");
  remove_quietly(releases / "platform.json");
  for (const auto& [platform, file] : artifact_files) {
    const fs::path target = folder / artifact_file_name(platform);
    if (::rename(file.c_str(), target.c_str()) != 0)
      return std::unexpected(fmt::format("move {} into place: {}", proto::utf8_lossy(target.native()),
                                         std::strerror(errno)));
  }
  return write_in(releases, releases / "release.json", json::to_string_pretty(set));
}

std::expected<void, DaemonError> stage_single_release(const fs::path& releases, const proto::SignedRelease& release,
                                                      std::string_view artifact) {
  if (auto made = platform::create_private_dir_all(releases); !made) return std::unexpected(made.error().message());
  remove_quietly(releases / "artifacts");
  remove_quietly(releases / "platform.json");
  if (auto w = write_in(releases, releases / "artifact.bin", artifact); !w) return w;
  return write_in(releases, releases / "release.json", json::to_string_pretty(release));
}

namespace {

// The folder's entries reach the disk: a rename is kept across a crash.
void sync_install_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string path_text(const fs::path& path) { return proto::utf8_lossy(path.native()); }

}  // namespace

std::expected<void, DaemonError> swap_binary(const fs::path& releases, const fs::path& exe, std::uint64_t version,
                                             std::string_view bytes, std::uint64_t now_ms) {
  std::string name = exe.filename().native();
  if (name.empty() || !proto::utf8_valid(name)) name = "kyt-binary";
  const fs::path aside = exe.parent_path() / fmt::format("{}.old-{}", name, version);
  struct stat st {};
  const mode_t mode = ::stat(exe.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  remove_quietly(aside);
  // The record that arms the trial and the rollback is on disk before the
  // executable changes: a swap it does not describe would run untried and
  // could never be rolled back. When the swap then fails, the record it
  // replaced is put back; when that cannot be written (a full disk), the
  // pending record is removed, which needs no room, so no record names a
  // swap that did not happen. What was done is added to the error.
  const fs::path record_file = releases / "applied-state.json";
  auto previous = store::read_text_file(record_file);
  const auto put_back_record = [&]() -> std::string {
    if (previous) {
      auto restored = platform::replace_file_durable(record_file, *previous);
      if (restored) return "";
      std::error_code ec;
      fs::remove(record_file, ec);
      if (!ec)
        return fmt::format("; the previous applied-state.json could not be put back ({}), so it was removed",
                           restored.error().message());
      return fmt::format("; applied-state.json still records this swap as pending: it could not be put back ({}) "
                         "nor removed ({})",
                         restored.error().message(), ec.message());
    }
    std::error_code ec;
    fs::remove(record_file, ec);
    if (!ec) return "";
    return fmt::format("; applied-state.json still records this swap as pending: it could not be removed ({})",
                       ec.message());
  };
  if (auto recorded = write_applied_state(
          releases, AppliedPending{version, proto::utf8_lossy(aside.native()), now_ms, read_applied_version(releases)},
          true);
      !recorded) {
    return std::unexpected(fmt::format("record applied-state.json (nothing installed): {}", recorded.error().message()));
  }
  if (::rename(exe.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    const std::string record_note = put_back_record();
    return std::unexpected(fmt::format("step current binary aside: {}{}", std::strerror(err), record_note));
  }
  if (auto landed = platform::replace_file_durable(exe, bytes, mode); !landed) {
    if (::rename(aside.c_str(), exe.c_str()) != 0) {
      // The previous build still lies aside and the pending record names
      // it: a restore (the daemon's rollback) moves it back.
      const int err = errno;
      return std::unexpected(fmt::format("land new binary: {}; the previous build could not be moved back ({}) and "
                                         "lies at {}",
                                         landed.error().message(), std::strerror(err), path_text(aside)));
    }
    const std::string record_note = put_back_record();
    return std::unexpected(
        fmt::format("land new binary (rolled back): {}{}", landed.error().message(), record_note));
  }
  (void)write_last_outcome(releases, "apply-pending");
  return {};
}

std::optional<fs::path> swapped_executable_path(const fs::path& rollback_binary, std::uint64_t version) {
  const std::string aside_name = rollback_binary.filename().native();
  const std::string suffix = fmt::format(".old-{}", version);
  if (aside_name.size() <= suffix.size() || !aside_name.ends_with(suffix)) return std::nullopt;
  return rollback_binary.parent_path() / aside_name.substr(0, aside_name.size() - suffix.size());
}

bool pending_swap_in_place(const fs::path& releases, const AppliedPending& pending) {
  const std::optional<fs::path> installed = swapped_executable_path(pending.rollback_binary, pending.version);
  if (!installed) return true;  // not a name the swap makes: nothing to tell by
  // A restore moves the kept build back: while it lies aside, the swap stands.
  std::error_code ec;
  if (fs::exists(pending.rollback_binary, ec)) return true;
  // Gone: the installed file says which build it is.
  if (const auto digest = staged_artifact_sha256(releases, pending.version)) {
    if (const auto actual = file_sha256_hex(*installed)) return *actual == *digest;
  }
  return false;
}

std::optional<AppliedRecord> installed_applied_state(const fs::path& releases) {
  std::optional<AppliedRecord> record = read_applied_state(releases);
  if (const auto* pending = record ? std::get_if<AppliedPending>(&*record) : nullptr;
      pending != nullptr && !pending_swap_in_place(releases, *pending)) {
    return AppliedRolledBack{pending->version, pending->prior_version.value_or(0), pending->rollback_binary};
  }
  return record;
}

std::expected<fs::path, DaemonError> restore_swapped_binary(const fs::path& rollback_binary, std::uint64_t version) {
  const std::optional<fs::path> exe = swapped_executable_path(rollback_binary, version);
  if (!exe)
    return std::unexpected(
        fmt::format("{} is not the copy kept by the swap to release {}", path_text(rollback_binary), version));
  struct stat st {};
  if (::lstat(rollback_binary.c_str(), &st) != 0) {
    const int err = errno;
    // A rollback whose record could not be written already moved it back.
    struct stat installed {};
    if (err == ENOENT && ::stat(exe->c_str(), &installed) == 0 && S_ISREG(installed.st_mode)) return *exe;
    return std::unexpected(fmt::format("read {}: {}", path_text(rollback_binary), std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a file", path_text(rollback_binary)));
  // A rename within the folder: it needs no room on a full disk, and the
  // path holds one whole executable at every moment.
  if (::rename(rollback_binary.c_str(), exe->c_str()) != 0)
    return std::unexpected(
        fmt::format("move {} back to {}: {}", path_text(rollback_binary), path_text(*exe), std::strerror(errno)));
  sync_install_folder(exe->parent_path());
  return *exe;
}

}  // namespace kyt::daemon
