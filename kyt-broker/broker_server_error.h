#pragma once
// The plain failure of this module (parking a drive frame, starting or
// feeding a translation binary): its message is the text callers print.
#include <string>
#include <utility>

#include "kyt-platform/text_error.h"

namespace kyt::daemon {

using BrokerServerError = platform::TextError<struct BrokerServerErrorTag>;

}  // namespace kyt::daemon
