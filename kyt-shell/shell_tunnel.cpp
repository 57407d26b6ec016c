/*
 * Turns an owner's shell reference into requests to the tunnel hub, either to make the shell's
 * tunnel or to find the owner's end of it. Both paths resolve the reference to an instance and
 * read its parked token before they contact the hub. Making a tunnel also requires the adapter to
 * enable it, while finding one skips that check.
 */
#include "kyt-shell/shell_tunnel.h"

#include "kyt-ipc/tunnel_hub_client.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-shell/link_token.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/shell_info_store.h"

namespace kyt::shell {

namespace {

// The shell's instance name and parked token when its adapter enables the
// tunnel; nullopt when no tunnel applies.
std::optional<std::pair<std::string, std::string>> tunnel_target(const std::filesystem::path& root,
                                                                 std::string_view owner, std::string_view shell_ref) {
  // A shell that cannot be looked up has no tunnel to make; the command
  // that asked says why it cannot reach the shell.
  auto looked = store::resolve_shell(root, owner, shell_ref);
  // The outer result is a failed lookup, the inner one a shell that was not found; both mean no
  // tunnel here.
  if (!looked || !*looked) return std::nullopt;
  const store::ShellInstance* instance = &**looked;
  auto loaded = runtime::load_adapter(store::adapters_dir(), instance->second.adapter_name);
  // The order matters: the optional shell section must be known to exist before its tunnel setting
  // is read.
  if (!loaded || loaded->manifest.adapter.kind != runtime::AdapterKind::shell || !loaded->manifest.shell ||
      !loaded->manifest.shell->tunnel.enable)
    return std::nullopt;
  auto token = read_link_token(store::shell_dir(root, owner, instance->first));
  if (!token) return std::nullopt;
  return std::make_pair(instance->first, std::move(*token));
}

}  // namespace

std::expected<bool, ShellLinkError> ensure_shell_tunnel_at(const std::filesystem::path& root, std::string_view owner,
                                                        std::string_view shell_ref, const daemon::SocketAddr& hub) {
  auto target = tunnel_target(root, owner, shell_ref);
  if (!target) return false;
  // The hub is asked under the instance name, even when the caller gave an alias, so both forms
  // reach the same tunnel.
  auto answer = daemon::tunnel_hub_ensure(hub, owner, target->first, target->second);
  if (!answer) return std::unexpected(answer.error().text());
  // Two layers again: the outer error is the transport's, the inner one the hub's own refusal.
  if (!*answer) return std::unexpected(answer->error().message);
  return true;
}

std::expected<std::optional<std::uint64_t>, ShellLinkError> resolve_shell_tunnel_at(const std::filesystem::path& root,
                                                                               std::string_view owner,
                                                                               std::string_view shell_ref,
                                                                               const daemon::SocketAddr& hub) {
  const auto looked = store::resolve_shell(root, owner, shell_ref);
  // Unlike the ensure path, a failed lookup is an error here; an unknown shell is still an empty
  // result.
  if (!looked) return std::unexpected(looked.error().message());
  if (!*looked) return std::nullopt;
  const store::ShellInstance* found = &**looked;
  const auto token = read_link_token(store::shell_dir(root, owner, found->first));
  if (!token) return std::nullopt;
  auto resolved = daemon::tunnel_hub_resolve(hub, owner, found->first, proto::TunnelEnd::Owner, *token);
  if (!resolved) return std::unexpected(resolved.error().message);
  return *resolved;
}

std::expected<bool, ShellLinkError> ensure_shell_tunnel(const std::filesystem::path& root, std::string_view owner,
                                                     std::string_view shell_ref) {
  // Found before the shell is looked at, so a failure to name the socket is reported even for a
  // shell without a tunnel.
  auto name = proto::tunnel_socket_name();
  if (!name) return std::unexpected(name.error().message());
  return ensure_shell_tunnel_at(root, owner, shell_ref, daemon::SocketAddr(*name));
}

}  // namespace kyt::shell
