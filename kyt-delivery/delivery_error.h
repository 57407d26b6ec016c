#pragma once
// The plain failure of this module (delivering to an agent or a shell,
// binding a listener, reading or writing an agent frame, posting a
// notification, hosting a harness, registering an agent, moving an
// endpoint's rest state): its message is the text callers print.
#include <string>
#include <utility>

#include "kyt-platform/text_error.h"

namespace kyt::daemon {

using DeliveryError = platform::TextError<struct DeliveryErrorTag>;

}  // namespace kyt::daemon
