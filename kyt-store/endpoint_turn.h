#pragma once
// The turn of one endpoint id of this machine. An enqueue into its spool, a
// listener's take, a stop, a shutdown and a purge of the id each hold it,
// so a purge never falls between a send's look for the perch and its
// insert, and a listener never takes a message after a stop ended it. The
// lock file lives outside the perch (in <ulkery>/.turns), so a purge can
// hold it while the perch goes.
#include <filesystem>
#include <string_view>

#include "kyt-platform/file_lock.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

// Held until destroyed.
using EndpointTurn = platform::FileLock;

// <ulkery>/.turns/<id>.
std::filesystem::path endpoint_turn_path(std::string_view id);

// Waits until the turn of `id` (a valid endpoint id) is ours, creating the
// .turns folder in an existing perch tree when absent. Fails with the OS
// error; NotFound when the perch tree itself is missing (nothing of any
// endpoint is here).
StoreResult<EndpointTurn> take_endpoint_turn(std::string_view id);

}  // namespace kyt::store
