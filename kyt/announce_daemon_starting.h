#pragma once
// The banner of commands that need a running daemon for a network action
// (subnet create and join, endpoint digest).
namespace kyt::cli {

// When the daemon answers its probe: nothing printed, false. Otherwise says
// "kyt-core daemon is offline - coming online..." and starts it; on failure
// "DAEMON_START_FAIL: {error}" and true; on success "kyt-core daemon: online
// - {this node}" and the box of the subnets this node holds with their
// attachment words, then false. Everything goes to standard error.
bool announce_daemon_starting();

}  // namespace kyt::cli
