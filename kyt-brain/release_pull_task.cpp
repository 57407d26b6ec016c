/*
 * Runs one round of fetching a release from a connected peer. It builds the trust that offers are
 * judged by, hands a verifier to pull_release_from_peer, and reports what came of the pull. The
 * verifier's check_offer looks at signed metadata alone, while verify_and_stage takes the offer
 * together with the downloaded bytes and writes to the releases directory once they pass. The
 * reporting then reads versions back from that directory, so it has to come after staging. Tasks
 * made by make_release_pull_task share one mutex, held while the notice is posted.
 */
#include "kyt-brain/release_pull_task.h"

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-delivery/notif_posting.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/release_trust.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-json/json_codec.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/notif_store.h"

namespace kyt::brain {

namespace {

// Loads the keys afresh for each exchange, so a release staged by an earlier exchange already
// counts when the next peer is asked.
proto::ReleaseTrust trust_for_pull(const PumpPaths& paths) {
  proto::ReleaseTrust trust = store::load_release_keys(paths.release_keys, 0, daemon::unix_now_ms());
  const auto staged = daemon::staged_release_version(paths.releases);
  // A staged version is only a floor for releases of its own channel. With 7 staged on the trusted
  // channel, current is 7; with 7 staged on another channel, or nothing staged, it is 0.
  trust.current = staged && daemon::staged_channel(paths.releases) == trust.channel ? *staged : 0;
  return trust;
}

}  // namespace

std::expected<ReleaseVerifier::OfferCheck, proto::ReleaseVerifyError> StagingReleaseVerifier::check_offer(
    const wire::UpdOffer& offer) const {
  // The parse only picks the shape, and its value is dropped: the signature is checked over the
  // text as received. Text that does not parse as a set, malformed JSON included, takes the
  // single-release path and gets its error there.
  if (json::from_str<proto::UpdateSetMetadata>(offer.metadata_json)) {
    auto set = proto::verify_update_set_metadata({offer.metadata_json, offer.signature_hex}, trust_);
    if (!set) return std::unexpected(set.error());
    // A valid set that lacks this platform is not an error; the caller learns of it through
    // has_platform.
    return OfferCheck{OfferKind::Set, set->artifacts.contains(std::string(proto::kPlatformTriple))};
  }
  auto single = proto::verify_release_metadata({offer.metadata_json, offer.signature_hex}, trust_);
  if (!single) return std::unexpected(single.error());
  return OfferCheck{OfferKind::Single, true};
}

// Trusts the caller for `kind`, which must be the one check_offer gave for this same offer. A
// failed check returns a ReleaseVerifyError and a failed write returns its message as text, so the
// two stay distinguishable in StageError.
std::expected<ReleaseVerifier::StagedRelease, ReleaseVerifier::StageError> StagingReleaseVerifier::verify_and_stage(
    const wire::UpdOffer& offer, OfferKind kind, const std::string& bytes) {
  proto::ReleaseCheck<proto::VerifiedRelease> verified;
  if (kind == OfferKind::Set) {
    const proto::SignedUpdateSet set{offer.metadata_json, offer.signature_hex};
    verified = proto::verify_update_set(proto::kRunningCompat, trust_, set, proto::kPlatformTriple, bytes);
    if (!verified) return std::unexpected(verified.error());
    // Only the artifact for this platform is handed over, keyed by its triple, even if the signed
    // metadata lists more.
    if (auto staged = daemon::stage_update_set(releases_, set, {{std::string(proto::kPlatformTriple), bytes}});
        !staged)
      return std::unexpected(staged.error().message());
  } else {
    const proto::SignedRelease release{offer.metadata_json, offer.signature_hex};
    verified = proto::verify_signed_release(proto::kRunningCompat, trust_, release, bytes);
    if (!verified) return std::unexpected(verified.error());
    if (auto staged = daemon::stage_single_release(releases_, release, bytes); !staged)
      return std::unexpected(staged.error().message());
  }
  return StagedRelease{verified->brain_ipc_version, verified->broker_resource_abi,
                       std::string(proto::update_class_name(verified->update_class))};
}

std::expected<std::expected<void, std::string>, std::string> post_staged_release_notice(const PumpPaths& paths,
                                                                                        std::string_view label,
                                                                                        std::string_view subnet,
                                                                                        bool full_auto_update) {
  auto notifs = store::open_notifs_db(paths.notifs_db);
  if (!notifs) return std::unexpected(notifs.error().message());
  store::EpochCounter epoch = store::EpochCounter::open();
  // Without a readable node id the notice is still posted, with an empty id.
  const std::string own = store::local_node_id_hex().value_or("");
  // No perch root and no subnet view: no local or remote perch qualifies,
  // so the row is stored and surfaces nowhere.
  const daemon::SubnetView view = full_auto_update ? daemon::SubnetView{} : daemon::load_subnet_view();
  const std::filesystem::path perch_root = full_auto_update ? std::filesystem::path() : paths.ulkery;
  auto posted = daemon::post_update_notice(true, label, *notifs, own, epoch, subnet, view, perch_root,
                                           daemon::unix_now_ms());
  if (posted && !*posted) return std::unexpected(posted->error().message());
  return {};
}

// `notice_lock` must not be null and `emit` must hold a callable, since exchange uses both
// unchecked.
ReleasePullTask::ReleasePullTask(PumpPaths paths, std::chrono::milliseconds period, bool full_auto_update,
                                 std::shared_ptr<std::mutex> notice_lock, Emit emit)
    : paths_(std::move(paths)),
      period_(period),
      full_auto_update_(full_auto_update),
      notice_lock_(std::move(notice_lock)),
      emit_(std::move(emit)) {}

PumpResult ReleasePullTask::exchange(const PumpCtx& ctx, std::string_view subnet, std::string_view node,
                                     const PumpView&) {
  proto::ReleaseTrust trust = trust_for_pull(paths_);
  // Without keys no offer could be accepted, so the exchange ends as a success before an op is
  // taken or the peer is asked.
  if (trust.keys.empty()) return {};
  auto op = next_pump_op(ctx);
  if (!op) return std::unexpected(op.error());
  // Built before `trust` is moved into the verifier; its channel could not be relied on
  // afterwards.
  const ReleaseQuery query{trust.current, trust.channel};
  StagingReleaseVerifier verifier(std::move(trust), paths_.releases);
  auto pulled = pull_release_from_peer(*ctx.client, ctx.conn_id, *op, proto::Minter::Pump, query, verifier,
                                       paths_.scratch_net);
  if (!pulled) return std::unexpected(pump_failure(pulled.error()));
  // The node name ends up in emitted lines, so it is made fit for a terminal first.
  const std::string peer = proto::terminal_safe_line(node);
  // A rejected release is an outcome of the exchange, not a failure of it: it is reported and
  // recorded, and the pump gets a success.
  if (auto* rejected = std::get_if<proto::ReleaseVerifyError>(&*pulled)) {
    const std::string why = proto::describe_release_check_failure(*rejected);
    // Only the emitted line gets the terminal-safe text; the recorded outcome keeps the reason
    // unaltered.
    emit_(fmt::format("UPDATE_REJECTED:{}:{}", peer, proto::terminal_safe_line(why)));
    (void)daemon::write_last_outcome(paths_.releases, "rejected:" + why);
    return {};
  }
  auto* staged = std::get_if<ReleaseVerifier::StagedRelease>(&*pulled);
  // Any other result of the pull staged nothing, so there is nothing to announce.
  if (staged == nullptr) return {};
  const auto version = daemon::staged_release_version(paths_.releases);
  const std::string version_text = version ? std::to_string(*version) : std::string("?");
  emit_(fmt::format("UPDATE_STAGED:{}:{} (from {})", version_text, staged->update_class, peer));
  // The label prefers the product version: "1.2.3" becomes "v1.2.3". Without one it falls back on
  // the release number, as in "(release 7)".
  const auto product = daemon::staged_product_version(paths_.releases);
  const std::string label = product ? "v" + *product : fmt::format("(release {})", version_text);
  (void)daemon::write_last_outcome(paths_.releases, "staged");
  // Taken only now, so that a slow download from one peer does not hold up the notices of tasks
  // sharing the lock.
  std::lock_guard lock(*notice_lock_);
  auto posted = post_staged_release_notice(paths_, label, subnet, full_auto_update_);
  if (!posted) return std::unexpected(pump_failure(posted.error()));
  if (!*posted) emit_(fmt::format("UPDATE_NOTIF_FAIL:{}", posted->error()));
  return {};
}

std::unique_ptr<PumpTask> make_release_pull_task(const PumpPaths& paths, const store::DaemonConfig& config) {
  // The static is initialized once, even under concurrent calls, so each task made here gets the
  // same mutex.
  static const auto lock = std::make_shared<std::mutex>();
  return std::make_unique<ReleasePullTask>(paths, config.update_check_period_ms, config.full_auto_update, lock,
                                           daemon::write_stderr_line);
}

}  // namespace kyt::brain
