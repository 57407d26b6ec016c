/*
 * Turns an adapter manifest into a command line with its environment, wraps that in a spawn
 * request and sends it to the broker over one connection. host_harness runs the chain:
 * build_session_command goes first, so a manifest error returns before a connection is opened,
 * then come the connection with its read deadline and the spawn itself. Failures travel back as
 * error text. The two functions for provisional ids stand apart from that chain and agree only on
 * the shape of the id.
 */
#include "kyt-delivery/harness_host.h"

#include <fmt/format.h>

#include <span>

#include "kyt-codec/hex.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-proto/node_key.h"
#include "kyt-runtime/command_template.h"
#include "kyt-runtime/translation_binary.h"

namespace kyt::daemon {

namespace {

std::string_view kind_word(runtime::AdapterKind kind) {
  return kind == runtime::AdapterKind::harness ? "Harness" : "Shell";
}

// The error_code overload reports failure without throwing, so a missing or unreadable path simply
// counts as no regular file.
bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// With word "tool" and only tool.exe in the folder, the result is the full path of tool.exe. A
// word found in neither form comes back unchanged, without the folder in front. An absolute word
// replaces dir when the two are joined, so it is tested where it points.
std::string resolve_adapter_program(const std::string& word, const std::filesystem::path& dir) {
  const std::filesystem::path direct = dir / word;
  if (regular_file(direct)) return direct.string();
  if (std::filesystem::path(word).extension().empty()) {
    std::filesystem::path exe = dir / (word + ".exe");
    if (regular_file(exe)) return exe.string();
  }
  return word;
}

}  // namespace

std::expected<HarnessSessionCommand, DeliveryError> build_session_command(
    std::string_view endpoint, std::string_view adapter_name, std::string_view session_id,
    const runtime::LoadedAdapter& adapter, bool resume, const std::optional<std::filesystem::path>& adapter_dir,
    const std::optional<std::string>& node) {
  const runtime::Manifest& m = adapter.manifest;
  if (m.adapter.kind != runtime::AdapterKind::harness) {
    return std::unexpected(fmt::format(
        "adapter '{}' is kind={}, not a harness — `kyt endpoint run` brings up harness endpoints", adapter_name,
        kind_word(m.adapter.kind)));
  }
  const runtime::SessionRole* role = nullptr;
  // role points into the caller's manifest and copies nothing. A fresh start does not use the
  // resume role even when that is the only one declared, so such an adapter ends in the error
  // below.
  if (resume && m.session.resume) role = &*m.session.resume;
  else if (m.session.self) role = &*m.session.self;
  if (role == nullptr) {
    return std::unexpected(fmt::format("adapter '{}' declares no [session.self] — nothing to bring up", adapter_name));
  }

  runtime::SubstitutionMap keys{
      {"id", std::string(endpoint)},
      {"adapter_name", std::string(adapter_name)},
      {"session_id", std::string(session_id)},
      {"session_name", std::string(endpoint)},
  };
  // The key is left out, not set to an empty text, so a template that uses {node} fails to expand
  // instead of running with a blank in its place.
  if (node && !node->empty()) keys["node"] = *node;
  if (adapter_dir) runtime::set_adapter_substitutions(keys, adapter_dir, std::nullopt);

  auto words = runtime::expand_command_template(role->command, keys);
  if (!words) return std::unexpected(words.error().to_string());
  // A command made only of spaces expands without error to no words. Stopping here keeps the rule
  // that words is never empty, which harness_spawn_request needs for front() and begin() + 1.
  if (words->empty()) return std::unexpected(std::string("empty session command"));

  HarnessSessionCommand out;
  out.words = std::move(*words);
  // The program learns the endpoint and the session kyt made for it before
  // it starts, so that `kyt api listen`/`bind` run inside it bind that
  // endpoint with no seed or option of their own; the manifest's own
  // values come after and win.
  out.env["KYT_AGENT_ID"] = std::string(endpoint);
  if (!session_id.empty()) out.env["ULK_SESSION_ID"] = std::string(session_id);
  // Entries with another direction, or with no value, are skipped silently. One value that cannot
  // be filled abandons the whole command, so a session does not start with part of its
  // environment.
  for (const auto& [name, var] : m.env) {
    if (var.direction != runtime::EnvDirection::inject || !var.value) continue;
    auto value = runtime::substitute_keys(*var.value, keys);
    if (!value) return std::unexpected(value.error().to_string());
    out.env[name] = std::move(*value);
  }
  if (m.message_idle_translation_binary) {
    out.translation_binary =
        runtime::translation_command(*m.message_idle_translation_binary, adapter_dir, std::string(adapter_name));
  }
  return out;
}

// Needs at least one word in the command. Only the program word is looked up in the adapter
// folder; the arguments and the translation binary go through as built. Without an adapter folder
// the word is used as it is and install_dir stays unset.
proto::SpawnReq harness_spawn_request(const HarnessSessionCommand& command, std::string_view endpoint,
                                      std::string_view adapter_name, const std::optional<std::string>& cwd,
                                      const std::optional<std::filesystem::path>& adapter_dir) {
  proto::SpawnReq req;
  req.program = adapter_dir ? resolve_adapter_program(command.words.front(), *adapter_dir) : command.words.front();
  req.args.assign(command.words.begin() + 1, command.words.end());
  req.rows = 24;
  req.cols = 80;
  req.endpoint = std::string(endpoint);
  req.cwd = cwd;
  req.env = command.env;
  req.translation_binary = command.translation_binary;
  req.adapter = std::string(adapter_name);
  if (adapter_dir) req.install_dir = adapter_dir->string();
  return req;
}

std::expected<proto::Spawned, DeliveryError> host_harness(
    std::string_view socket_name, std::string_view endpoint, std::string_view adapter_name,
    std::string_view session_id, const runtime::LoadedAdapter& adapter, const std::optional<std::string>& cwd,
    bool resume, const std::optional<std::filesystem::path>& adapter_dir, const std::optional<std::string>& node,
    std::chrono::milliseconds wait) {
  auto command = build_session_command(endpoint, adapter_name, session_id, adapter, resume, adapter_dir, node);
  if (!command) return std::unexpected(std::move(command.error()));
  // A broker that accepts but never answers must not hang the caller: every
  // read of this conversation ends at one deadline.
  auto stream = SocketAddr(std::string(socket_name)).connect_ipc();
  if (!stream) return std::unexpected(fmt::format("broker connect: {}", stream.error().message));
  // Set before the stream moves into the client, so any read made while the client is set up uses
  // the same time budget as the wait for the spawn answer.
  stream->set_read_deadline(std::chrono::steady_clock::now() + wait);
  auto client = BrokerClient::over_stream(std::move(*stream));
  if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().message));
  auto spawned = client->spawn(harness_spawn_request(*command, endpoint, adapter_name, cwd, adapter_dir));
  if (!spawned) return std::unexpected(fmt::format("broker spawn: {}", spawned.error().message));
  return *spawned;
}

// The key pair serves only as a source of random bytes: the first 8 bytes of its secret become the
// 16 digits, and the key itself is dropped on return.
std::string new_provisional_session_id() {
  const proto::SigningKey key = proto::generate_signing_key();
  return proto::hex_encode(std::span<const std::uint8_t>(key.secret_bytes().data(), 8));
}

// Judges the shape alone, so an id from elsewhere that happens to be 16 lower-case hexadecimal
// digits passes too.
bool is_provisional_session_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kyt::daemon
