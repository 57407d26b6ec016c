#pragma once
// Listening sockets of this process made again under a folder that was
// removed and made again, and a listener's accept loop woken for good when
// no client can reach its socket any more. Every listener that
// listen_local_socket_in makes is listed for this while it lives.
#include <cstddef>
#include <filesystem>
#include <vector>

namespace kyt::platform {

// Makes again each listening socket of this process whose socket file is
// gone: a new socket at the same path takes the old one's descriptor, so
// its accept loop serves on unchanged. The folder must exist; a name
// another listener holds is left alone. The paths made again.
std::vector<std::filesystem::path> listen_again_where_gone();

// Removes the socket file and the name lock file of every listener of this
// process, for a process about to end without closing them all: no client
// finds its sockets any more, and none is made again. The count of
// listeners whose files went.
std::size_t remove_own_socket_files();

// Shuts down this process's listener at `path`, so its accept fails: for a
// server that is to stop although no client can connect to wake it.
void interrupt_listener_at(const std::filesystem::path& path);

}  // namespace kyt::platform
