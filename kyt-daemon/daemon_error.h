#pragma once
// The plain failure of this module (staging or swapping a release, starting
// or polling the brain child, binding the network host): its message is the
// text callers print.
#include <string>
#include <utility>

#include "kyt-platform/text_error.h"

namespace kyt::daemon {

using DaemonError = platform::TextError<struct DaemonErrorTag>;

}  // namespace kyt::daemon
