/*
 * Turns the output of one psyche_resume run into effects: the text is scanned into events, and
 * each event is trimmed, checked for size and then either posted as a notification or delivered to
 * the owner agent. A failed run comes back as the error and dispatches nothing, while a failed
 * event is recorded in its own outcome.
 */
#include "kyt-brain/psyche_dispatch.h"

#include "kyt-codec/utf8.h"
#include "kyt-remote/remote_op.h"

namespace kyt::brain {

namespace {

PsycheDispatchOutcome dispatch_one(const psyche::PsycheReply& event, const PsycheDispatch& context) {
  using Kind = PsycheDispatchOutcome::Kind;
  PsycheDispatchOutcome out;
  const std::string_view body = proto::trim_ascii_white_space(event.body);
  // The outcome starts as EmptyBody, so a body of nothing but white space is reported without
  // setting a kind.
  if (body.empty()) return out;
  if (body.size() > kMaxPsycheBody) {
    out.kind = Kind::TooLarge;
    return out;
  }
  if (event.kind == psyche::PsycheReply::Kind::Notify) {
    const PsycheNotifContext& n = context.notifications;
    // The psyche counter moves on, but the id's number is fresh: a counter
    // file that went back (restored, damaged and read as 0) would otherwise
    // mint the id of a notification already stored here and on the peers.
    std::expected<std::pair<store::NotifRow, daemon::SurfaceOutcome>, daemon::DeliveryError> posted;
    // The counter has to move before anything is posted: if next() fails, no notification is made
    // and the event ends as NotifyFailed.
    if (auto moved = n.epoch->next(); !moved) {
      posted = std::unexpected("notif produce: " + moved.error().message());
    } else {
      posted = daemon::post_notification(*n.store, n.node_id, remote::fresh_op_number(), n.home_subnet, "psyche",
                                         context.from, body, n.view, context.registry_dir, n.now_ms);
    }
    if (!posted) {
      out.kind = Kind::NotifyFailed;
      out.error = posted.error().message();
    } else if (std::holds_alternative<daemon::SurfaceOutcome::Delivered>(posted->second.value)) {
      // Only the Delivered alternative counts as surfaced; with any other the posting still
      // succeeded, so the event ends as NotifyPosted.
      out.kind = Kind::NotifySurfaced;
      out.surfaced = posted->second;
    } else {
      out.kind = Kind::NotifyPosted;
    }
    return out;
  }
  // A missing owner and a blank one both end as an empty view. Notify events have returned by now,
  // so they need no owner.
  const std::string_view owner = context.owner ? proto::trim_ascii_white_space(*context.owner) : std::string_view{};
  if (owner.empty()) {
    out.kind = Kind::NoOwner;
    return out;
  }
  out.kind = Kind::ReplyDelivered;
  out.owner = std::string(owner);
  const daemon::DeliveryOptions options{
      .registry_dir = context.registry_dir, .trim = true, .perch = daemon::PerchCheck::First};
  // ReplyDelivered says that delivery was tried; how it went is in `delivery`, which a caller has
  // to read.
  out.delivery = daemon::deliver(owner, {context.from, std::string(body)}, options);
  return out;
}

}  // namespace

std::vector<PsycheDispatchOutcome> dispatch_psyche_outputs(const std::vector<psyche::PsycheReply>& events,
                                                           const PsycheDispatch& context) {
  std::vector<PsycheDispatchOutcome> outcomes;
  outcomes.reserve(events.size());
  for (const psyche::PsycheReply& event : events) outcomes.push_back(dispatch_one(event, context));
  return outcomes;
}

std::expected<std::vector<PsycheDispatchOutcome>, psyche::PsycheTurnError> run_psyche_resume_dispatch(
    const runtime::RoleLauncher& roles, const runtime::SubstitutionMap& keys, std::string_view input,
    std::chrono::nanoseconds bound, const PsycheDispatch& context) {
  auto out = psyche::run_psyche_resume(roles, keys, bound, input);
  if (!out) return std::unexpected(std::move(out.error()));
  return dispatch_psyche_outputs(psyche::scan_psyche_replies(*out), context);
}

}  // namespace kyt::brain
