#pragma once
// Where one of the daemon's local sockets is found: its name, in this user's
// runtime folder, or in a given private folder (tests and tools that keep
// their sockets apart). Servers listen on it, clients connect to it.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

struct SocketAddr {
  // The socket `name` in this user's runtime folder.
  SocketAddr(std::string name) : name(std::move(name)) {}  // NOLINT: implicit on purpose
  SocketAddr(const char* name) : name(name) {}             // NOLINT
  // The socket `name` in the folder `dir`, which the caller has made private.
  SocketAddr(std::filesystem::path dir, std::string name) : name(std::move(name)), dir(std::move(dir)) {}

  std::string name;
  std::optional<std::filesystem::path> dir;

  // Listens on the socket; the listen error (PermissionDenied while another
  // listener holds the name).
  platform::PlatformResult<platform::LocalListener> listen() const;
  // Connects without a hello; NotFound when nobody serves the name.
  platform::PlatformResult<platform::LocalStream> connect() const;
  // Connects and sends the hello with the role brain, as every client does;
  // the connect or write error.
  proto::IpcResult<platform::LocalStream> connect_ipc() const;
};

}  // namespace kyt::daemon
