#pragma once
// The notice that an update failed its trial and was rolled back, posted
// into every subnet of this node by the supervisor after a roll-back.
#include <cstdint>
#include <functional>
#include <string_view>

namespace kyt::daemon {

// Posts the rollback notice (the quarantined version, the version still
// running) into each subnet of this node in subnet.json order. A store that
// cannot be opened gives "ROLLBACK_NOTIF_DROP: notif store unavailable"; a
// subnet whose post fails gives "ROLLBACK_NOTIF_FAIL:<subnet>:<error>" and
// the next subnet is still served. Lines go to `emit` (standard error by
// default).
void post_rollback_notices(std::uint64_t quarantine, std::uint64_t running,
                           const std::function<void(std::string_view)>& emit = {});

}  // namespace kyt::daemon
