#pragma once
// Bringing a harness adapter's session up in a broker-held terminal: the
// adapter's session command with its keys filled, the environment it
// injects and its translation binary, sent to the broker as one "spawn".
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-delivery/delivery_error.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-runtime/adapter_load.h"

namespace kyt::daemon {

// How long host_harness waits for the broker's answer.
inline constexpr std::chrono::seconds kHarnessSpawnWait{30};

struct HarnessSessionCommand {
  std::vector<std::string> words;  // never empty; the first is the program
  std::map<std::string, std::string> env;
  std::optional<std::vector<std::string>> translation_binary;
  bool operator==(const HarnessSessionCommand&) const = default;
};

// The command of the adapter's [session.self] role, or of [session.resume]
// (when declared) for a resume, with the keys id, adapter_name, session_id,
// session_name, node (when given and not empty) and adapter_dir (with an
// adapter folder) filled in; KYT_AGENT_ID (the endpoint) and ULK_SESSION_ID
// (the session, when not empty) in its environment, then the injected [env]
// values filled the same way;
// the translation binary's words. An error text otherwise.
std::expected<HarnessSessionCommand, DeliveryError> build_session_command(
    std::string_view endpoint, std::string_view adapter_name, std::string_view session_id,
    const runtime::LoadedAdapter& adapter, bool resume, const std::optional<std::filesystem::path>& adapter_dir,
    const std::optional<std::string>& node);

// The spawn request for a built command: the program resolved against the
// adapter folder (the word itself, then the word plus ".exe" when it has no
// extension, each only when it is a regular file there), 24 x 80.
proto::SpawnReq harness_spawn_request(const HarnessSessionCommand& command, std::string_view endpoint,
                                      std::string_view adapter_name, const std::optional<std::string>& cwd,
                                      const std::optional<std::filesystem::path>& adapter_dir);

// Builds the command and asks the broker on `socket_name` to spawn it;
// the broker's answer, or "broker connect: {}" / "broker spawn: {}" / the
// build error. Waits at most `wait` for the answer.
std::expected<proto::Spawned, DeliveryError> host_harness(
    std::string_view socket_name, std::string_view endpoint, std::string_view adapter_name,
    std::string_view session_id, const runtime::LoadedAdapter& adapter, const std::optional<std::string>& cwd,
    bool resume, const std::optional<std::filesystem::path>& adapter_dir, const std::optional<std::string>& node,
    std::chrono::milliseconds wait = kHarnessSpawnWait);

// 16 lower-case hexadecimal digits from 8 random bytes: the session id of a
// session whose harness has not reported its own.
std::string new_provisional_session_id();

// True exactly for 16 characters, each 0-9 or a-f.
bool is_provisional_session_id(std::string_view text);

}  // namespace kyt::daemon
