#pragma once
// The byte tunnel of a shell hosted on this node: making sure the tunnel hub
// holds the pair of streams for it when its adapter enables [shell.tunnel],
// and finding the owner's end of it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-ipc/socket_addr.h"
#include "kyt-shell/shell_link_error.h"

namespace kyt::shell {

// True once the tunnel hub has the tunnel of the owner's shell `shell_ref`
// (instance name or alias) ready; false when no tunnel applies (no such
// shell, its adapter is not a registered shell adapter, [shell.tunnel] is
// not enabled, or no link token is parked) and nothing is asked; the hub's
// error text or the transport's otherwise. The hub is the daemon's unless
// `hub` is given.
std::expected<bool, ShellLinkError> ensure_shell_tunnel(const std::filesystem::path& root, std::string_view owner,
                                                     std::string_view shell_ref);
std::expected<bool, ShellLinkError> ensure_shell_tunnel_at(const std::filesystem::path& root, std::string_view owner,
                                                        std::string_view shell_ref, const daemon::SocketAddr& hub);

// The stream id of the owner's end of the tunnel of the owner's shell
// `shell_ref`, as the hub `hub` knows it; nullopt when the shell is not
// found, has no parked link token, or the hub holds no tunnel for it (the
// adapter's tunnel setting is not consulted). The hub's or the transport's
// error text otherwise.
std::expected<std::optional<std::uint64_t>, ShellLinkError> resolve_shell_tunnel_at(const std::filesystem::path& root,
                                                                               std::string_view owner,
                                                                               std::string_view shell_ref,
                                                                               const daemon::SocketAddr& hub);

}  // namespace kyt::shell
