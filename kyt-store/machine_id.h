#pragma once
// The machine id: 64 lower-case hexadecimal digits naming the machine a node
// runs on, the same for every data home on the machine. It is the SHA-256 of
// "kyt-machine-id:" and the raw id, the raw id being the system's machine
// identity (/etc/machine-id, else /var/lib/dbus/machine-id) or, without
// one, a random id kept in identity/machine-id. The raw id is never printed
// or sent.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kyt::store {

// The system files that hold the machine identity, in the order tried.
std::span<const std::filesystem::path> system_machine_id_files();

// The machine id of `raw_id`: SHA-256 of "kyt-machine-id:" followed by the
// raw id trimmed of white space, as 64 lower-case hexadecimal digits.
std::string hash_machine_id(std::string_view raw_id);

// The machine id for this process's data home; nullopt when no raw id can
// be had (no system identity, and identity/machine-id can neither be read
// nor written). Prints nothing.
std::optional<std::string> machine_id();

// machine_id with the system files and the fallback file given: the first
// of `system_files` whose trimmed content is not empty, else the trimmed
// content of `fallback_file`, else a new random raw id written there
// (durably; its folder created when missing). nullopt when that write fails.
std::optional<std::string> machine_id_from(std::span<const std::filesystem::path> system_files,
                                           const std::filesystem::path& fallback_file);

}  // namespace kyt::store
