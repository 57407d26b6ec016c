#pragma once
// `brain.ready` in the data home: written by a brain that is connected to
// the broker, read by the broker's supervisor while a new brain runs on
// trial. One compact JSON object {"pid":P,"generation":G,"exe_hash":"…"};
// exe_hash (SHA-256 of the running executable, lower-case hexadecimal) is
// left out when the executable cannot be read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kyt-platform/file_stamp.h"
#include "kyt-proto/sha256.h"

namespace kyt::daemon {

using proto::sha256_hex;

// The hash of this process's own executable (the image it runs, even when
// the file was since moved or replaced), computed on the first call and
// kept for the life of the process; nullopt when it cannot be read.
const std::optional<std::string>& own_executable_sha256();

// `<home>/brain.ready`.
std::filesystem::path brain_ready_path_in(const std::filesystem::path& home);

// The compact text of the object above.
std::string brain_ready_text(std::uint64_t pid, std::uint64_t generation, const std::optional<std::string>& exe_hash);

// Replaces the file at `path` with `brain_ready_text` of this process;
// failures are ignored.
void write_brain_ready_at(const std::filesystem::path& path, std::uint64_t generation,
                          const std::optional<std::string>& exe_hash);

// Keeps `brain.ready` at `path` holding this brain's object for
// `generation`: refresh writes it when the file is missing or was replaced
// since this keeper last wrote it (its stamp changed: another process wrote
// or removed it), and otherwise looks at the file without writing, so a
// brain that stays up costs one stat per refresh and no disk writes.
class BrainReadyKeeper {
 public:
  BrainReadyKeeper(std::filesystem::path path, std::uint64_t generation, std::optional<std::string> exe_hash)
      : path_(std::move(path)), generation_(generation), exe_hash_(std::move(exe_hash)) {}
  // `<data home>/brain.ready` with this executable's hash; nullopt when the
  // data home cannot be resolved.
  static std::optional<BrainReadyKeeper> for_data_home(std::uint64_t generation);

  // Writes the file unless it still is the one this keeper wrote; true when
  // it wrote (a failed write is tried again at the next refresh).
  bool refresh();

 private:
  std::filesystem::path path_;
  std::uint64_t generation_;
  std::optional<std::string> exe_hash_;
  std::optional<platform::FileStamp> written_;
};

// The `generation` member when `text` is a JSON object whose generation is
// an integer from 0 to 2^64-1; nullopt for anything else.
std::optional<std::uint64_t> read_ready_generation(std::string_view text);
// The same for the file at `path`; nullopt when it cannot be read.
std::optional<std::uint64_t> ready_generation_at(const std::filesystem::path& path);
// The `exe_hash` member, unchanged, when `text` is a JSON object and the
// member is a string; else nullopt.
std::optional<std::string> read_ready_exe_hash(std::string_view text);
// The brain the brain.ready of data home `home` names while it runs as a
// child of `broker` (the daemon's broker); nullopt otherwise.
std::optional<std::uint32_t> brain_under(const std::filesystem::path& home, std::uint32_t broker);

}  // namespace kyt::daemon
