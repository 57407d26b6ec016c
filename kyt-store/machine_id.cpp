/*
 * Derives a stable id for the machine by hashing a raw id with a fixed prefix. The raw id comes
 * from the first usable system file, then from the fallback file, and is made at random and stored
 * there only when neither has one. Callers get only the hash, never the raw id.
 */
#include "kyt-store/machine_id.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "kyt-codec/hex.h"
#include "kyt-codec/utf8.h"
#include "kyt-proto/sha256.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMachineIdPrefix = "kyt-machine-id:";

// The trimmed text of `bytes` (invalid UTF-8 replaced), nullopt when blank.
std::optional<std::string> usable_raw_id(std::string_view bytes) {
  // Owns the bytes that the trimmed view below points into, so it has to outlive that view.
  std::string text = proto::utf8_lossy(bytes);
  std::string_view trimmed = proto::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> raw_id_in_file(const fs::path& path) {
  auto text = read_text_file(path, kSmallRecordBytes);
  // An unreadable file counts the same as a blank one, so the search moves on to the next.
  if (!text) return std::nullopt;
  return usable_raw_id(*text);
}

// 32 fresh random bytes as 64 hexadecimal digits; the bytes are wiped.
std::string new_raw_id() {
  // An empty result tells the caller that no random id could be made.
  if (::sodium_init() < 0) return {};
  std::array<std::uint8_t, 32> bytes{};
  ::randombytes_buf(bytes.data(), bytes.size());
  std::string hex = proto::hex_encode(bytes);
  ::sodium_memzero(bytes.data(), bytes.size());
  return hex;
}

}  // namespace

std::span<const fs::path> system_machine_id_files() {
  // Static because the returned span points into it after the call ends.
  static const std::array<fs::path, 2> files{fs::path("/etc/machine-id"), fs::path("/var/lib/dbus/machine-id")};
  return files;
}

std::string hash_machine_id(std::string_view raw_id) {
  std::string text = proto::utf8_lossy(raw_id);
  std::string input(kMachineIdPrefix);
  input += proto::trim_white_space(text);
  return proto::sha256_hex(input);
}

std::optional<std::string> machine_id_from(std::span<const fs::path> system_files, const fs::path& fallback_file) {
  for (const fs::path& f : system_files) {
    if (auto raw = raw_id_in_file(f)) return hash_machine_id(*raw);
  }
  if (auto raw = raw_id_in_file(fallback_file)) return hash_machine_id(*raw);
  std::string raw = new_raw_id();
  if (raw.empty()) return std::nullopt;
  // A folder that cannot be made shows in the write that follows.
  (void)create_dir_all(fallback_file.parent_path());
  // The id is returned only once its raw id is stored; otherwise the next call would make another
  // one and the machine's id would change.
  if (!write_file_atomic(fallback_file, raw, true)) return std::nullopt;
  return hash_machine_id(raw);
}

std::optional<std::string> machine_id() {
  return machine_id_from(system_machine_id_files(), identity_dir() / "machine-id");
}

}  // namespace kyt::store
