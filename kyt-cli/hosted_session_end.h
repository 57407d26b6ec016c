#pragma once
// Ending the program this node hosts for an endpoint, for the commands that
// take an endpoint down for good or start it afresh.
#include <string_view>

namespace kyt::cli {

enum class SessionEnd {
  ForGood,    // the endpoint stays down: its rest intent is set to suspended
  ToRestart,  // the caller starts the endpoint again at once
};

// Ends the session this node's daemon hosts for `id`: its program with
// everything it started (its `kyt ready` too). Ended for good, the record's
// rest intent reads suspended first, so that the daemon's wake does not
// bring the endpoint back once its program is gone. Prints
// "SESSION_ENDED:{id} …" when there was one; nothing when none is hosted or
// no daemon runs. False, after a "SESSION_END_FAIL:{id}: …" line, when it
// could not be ended.
bool end_hosted_session(std::string_view id, SessionEnd end);

}  // namespace kyt::cli
