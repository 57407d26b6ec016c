/*
 * Each method chooses by whether dir is set: the folder variant receives *dir and the name, the
 * other the name alone, so an empty dir is never dereferenced.
 */
#include "kyt-ipc/socket_addr.h"

#include "kyt-proto/ipc_handshake.h"

namespace kyt::daemon {

platform::PlatformResult<platform::LocalListener> SocketAddr::listen() const {
  return dir ? platform::listen_local_socket_in(*dir, name) : platform::listen_local_socket(name);
}

platform::PlatformResult<platform::LocalStream> SocketAddr::connect() const {
  return dir ? platform::connect_local_socket_in(*dir, name) : platform::connect_local_socket(name);
}

proto::IpcResult<platform::LocalStream> SocketAddr::connect_ipc() const {
  return dir ? proto::connect_ipc_in(*dir, name) : proto::connect_ipc(name);
}

}  // namespace kyt::daemon
