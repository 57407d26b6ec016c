/*
 * Passes the message to the remote-operation client and translates its outcome into the command's
 * own type, so callers depend on RemoteOutcome alone.
 */
#include "kyt-cli/remote_road.h"

#include "kyt-remote/remote_op.h"

namespace kyt::cli {

RemoteOutcome send_remote_op(std::string_view target, std::string_view from, std::string_view body) {
  const remote::RemoteOpOutcome r = remote::send_remote_op(target, from, body);
  using From = remote::RemoteOpOutcome::Kind;
  using To = RemoteOutcome::Kind;
  // The switch has no default, so a kind it doesn't list keeps this Failed. A new kind on the
  // remote side needs its own case here, or it is reported as a plain failure.
  To kind = To::Failed;
  switch (r.kind) {
    case From::Ok: kind = To::Ok; break;
    case From::Refused: kind = To::Refused; break;
    case From::NoPerch: kind = To::NoPerch; break;
    case From::Unconfirmed: kind = To::Unconfirmed; break;
    case From::Ambiguous: kind = To::Ambiguous; break;
    case From::NotFound: kind = To::NotFound; break;
    case From::UnknownNode: kind = To::UnknownNode; break;
    case From::LocalFailed: kind = To::LocalFailed; break;
    case From::Failed: kind = To::Failed; break;
  }
  return RemoteOutcome{kind, r.node, r.text, r.set_aside_note};
}

}  // namespace kyt::cli
