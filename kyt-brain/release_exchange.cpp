/*
 * Runs both ends of the update exchange as newline-delimited JSON records on one broker stream.
 * The puller sends a query, has the offer judged, answers it with a fetch that also ends its
 * sending side, and collects chunks until Done. The server answers from a StagedReleases shelf,
 * and its closing record carries the finish flag. The upd_id ties fetches, chunks and endings to
 * one exchange; records with another id are passed over. FileStagedReleases keeps only two paths
 * and reads the disk at each call.
 */
#include "kyt-brain/release_exchange.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyt-brain/scratch_file.h"
#include "kyt-codec/base64.h"
#include "kyt-codec/debug_escape.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-identity/release_keys_file.h"
#include "kyt-json/json_codec.h"
#include "kyt-json/ndjson.h"
#include "kyt-platform/data_home.h"
#include "kyt-proto/update_set.h"
#include "kyt-remote/stream_read.h"
#include "kyt-store/read_text_file.h"

namespace kyt::brain {

namespace fs = std::filesystem;

namespace {

// Raw bytes per chunk, before base64 makes them a third longer: a full chunk travels as about
// 87,000 characters.
constexpr std::size_t kReleaseChunkBytes = 65'536;

daemon::BrokerResult<void> send_upd(daemon::BrokerClient& client, std::uint64_t stream_id,
                                    const wire::UpdRecord& record, bool finish) {
  return remote::send_on_stream(client, stream_id, json::ndjson_encode(record), finish);
}

// A platform text that names one file of artifacts/ and nothing else.
bool plain_platform(std::string_view platform) {
  // Refusing a leading dot rules out "." and "..", and the loop below refuses slashes.
  // "x86_64-unknown-linux-gnu" passes, while "../../secret" fails at its first character.
  if (platform.empty() || platform.front() == '.') return false;
  for (const char c : platform) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// A missing or unreadable envelope, or metadata of neither shape, counts as nothing staged. The
// metadata is handed on as the stored text, not encoded again, since a signature holds only for
// the exact bytes.
std::optional<StagedReleases::Staged> FileStagedReleases::staged() const {
  auto text = store::read_text_file(releases_ / "release.json");
  if (!text) return std::nullopt;
  auto envelope = proto::SignedRelease::deserialize(*text);
  if (!envelope) return std::nullopt;
  Staged out;
  out.metadata_json = envelope->metadata_json;
  out.signature_hex = envelope->signature_hex;
  // The set shape is tried first, in the order the verifier's contract also uses, so both ends
  // class the same metadata alike.
  if (auto set = json::from_str<proto::UpdateSetMetadata>(envelope->metadata_json)) {
    out.version = set->version;
    out.channel = set->channel;
    out.is_set = true;
    for (const auto& [platform, artifact] : set->artifacts) out.platforms.push_back(platform);
  } else {
    auto single = json::from_str<proto::ReleaseMetadata>(envelope->metadata_json);
    if (!single) return std::nullopt;
    out.version = single->version;
    out.channel = single->channel;
  }
  // Quarantine goes by version number: staging the same version again does not lift it.
  out.quarantined = daemon::is_quarantined(releases_, out.version);
  return out;
}

std::expected<std::string, std::string> FileStagedReleases::artifact(const std::optional<std::string>& platform) const {
  fs::path file = releases_ / "artifact.bin";
  if (platform) {
    // Platform names come from the release metadata or a peer's request, so even a listed one must
    // prove to be a plain file name before it becomes part of a path.
    if (!plain_platform(*platform)) return std::unexpected(std::string("not a platform name"));
    file = releases_ / "artifacts" / (*platform + ".bin");
  }
  // An artifact can be far larger than the small JSON files read elsewhere here, so the size bound
  // is lifted. The whole artifact is held in memory while it is served.
  auto bytes = store::read_text_file(file, store::kNoSizeBound);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

// Each field is filled on its own; a source that cannot be read leaves its field unset and does
// not spoil the others.
wire::UpdStatus FileStagedReleases::status() const {
  wire::UpdStatus status;
  if (auto keys = store::read_release_keys_file(keys_dir_ / store::kReleaseKeysFileName); keys && *keys)
    status.channel = (*keys)->channel;
  // A quarantined release is still reported as staged here, although a query is never offered it.
  if (auto s = staged()) status.staged_version = s->version;
  status.applied_version = daemon::read_applied_version(releases_);
  status.last_outcome = daemon::read_last_outcome(releases_);
  return status;
}

std::string release_outcome_debug(const ReleaseServeOutcome& outcome) {
  if (const auto* served = std::get_if<ReleaseServed>(&outcome)) return fmt::format("Served {{ bytes: {} }}", served->bytes);
  if (std::holds_alternative<ReleaseUpToDate>(outcome)) return "UpToDate";
  if (std::holds_alternative<ReleaseRefused>(outcome)) return "Refused";
  // debug_str quotes and escapes the text, so an error message cannot be confused with the
  // surrounding format.
  if (const auto* failed = std::get_if<ReleaseFailed>(&outcome)) return "Failed(" + proto::debug_str(failed->text) + ")";
  if (std::holds_alternative<ReleaseDetached>(outcome)) return "Detached";
  // Reached for the one alternative left. A new alternative of the variant would also print as
  // this until it gets its own branch.
  return "StatusServed";
}

// Feeds stream bytes to a record reader until one record settles the exchange. Each settling
// branch leaves either `result` or `send_error` set and returns true to stop reading; if the
// stream ends with neither set, the peer has detached.
std::expected<ReleaseServeOutcome, std::string> serve_release_stream(remote::HandedStream& stream, std::string_view peer,
                                                                     const StagedReleases& shelf,
                                                                     const store::RosterStore& roster) {
  daemon::BrokerClient& client = stream.client;
  const std::uint64_t stream_id = stream.stream_id;
  // Looked up once, so the whole exchange is judged by a single answer.
  const bool member = roster.has_live_member(peer);
  json::NdjsonReader<wire::UpdRecord> reader;
  // The id of the last offer sent. A fetch counts only when it names this id, so no artifact
  // leaves before an offer was made, and thus none goes to a non-member.
  std::optional<std::string> offered;
  // Kept from the query, so a later fetch is checked against the platform list that was actually
  // offered.
  std::optional<StagedReleases::Staged> staged;
  // How the exchange ended: an outcome, or the failed send's error.
  std::optional<ReleaseServeOutcome> result;
  std::optional<std::string> send_error;
  // Returns true when the send failed. Callers set `result` only on false, so an outcome is
  // recorded only once its closing record has gone out.
  auto fail_send = [&](const daemon::BrokerResult<void>& sent) {
    if (!sent) send_error = sent.error().message;
    return !sent;
  };
  // Cuts the artifact into chunks that carry their own offset: 150,000 bytes go out at 0, 65,536
  // and 131,072, the last with 18,928 bytes. Only Done finishes the stream; an empty artifact
  // sends no chunk, just Done with 0.
  auto stream_artifact = [&](const std::string& upd_id, const std::string& bytes) {
    std::uint64_t offset = 0;
    while (offset < bytes.size()) {
      const std::size_t n = std::min<std::size_t>(kReleaseChunkBytes, bytes.size() - offset);
      const std::string data = proto::base64_encode(std::string_view(bytes).substr(offset, n));
      if (fail_send(send_upd(client, stream_id, wire::UpdChunk{upd_id, offset, data}, false))) return;
      offset += n;
    }
    if (fail_send(send_upd(client, stream_id, wire::UpdDone{upd_id, bytes.size()}, true))) return;
    result = ReleaseServed{bytes.size()};
  };
  auto end = read_handed_stream(stream, std::nullopt, [&](std::string_view chunk) {
    for (wire::UpdRecord& record : reader.feed(chunk)) {
      if (auto* query = std::get_if<wire::UpdQuery>(&record)) {
        if (!member) {
          // A non-member gets the same reply as a member for whom nothing is newer; only the local
          // outcome tells the two apart.
          if (!fail_send(send_upd(client, stream_id, wire::UpdUpToDate{query->upd_id}, true))) result = ReleaseRefused{};
          return true;
        }
        staged = shelf.staged();
        // Only a strictly newer release of the same channel is offered: with 3 staged, an asker at
        // 2 gets an offer and an asker at 3 does not.
        if (!staged || staged->quarantined || staged->version <= query->current_version ||
            staged->channel != query->channel) {
          if (!fail_send(send_upd(client, stream_id, wire::UpdUpToDate{query->upd_id}, true)))
            result = ReleaseUpToDate{};
          return true;
        }
        // The stream stays open after an offer, because the chunks or an error must still follow
        // on it.
        if (fail_send(send_upd(client, stream_id,
                               wire::UpdOffer{query->upd_id, staged->metadata_json, staged->signature_hex}, false)))
          return true;
        offered = query->upd_id;
      } else if (auto* fetch = std::get_if<wire::UpdFetch>(&record)) {
        // A fetch without a matching offer is skipped, not answered; the server goes on waiting
        // for a valid one.
        if (!offered || fetch->upd_id != *offered) continue;
        auto bytes = shelf.artifact(std::nullopt);
        if (!bytes) {
          if (!fail_send(send_upd(client, stream_id,
                                  wire::UpdErr{fetch->upd_id, "artifact unreadable: " + bytes.error()}, true)))
            result = ReleaseFailed{bytes.error()};
          return true;
        }
        stream_artifact(fetch->upd_id, *bytes);
        return true;
      } else if (auto* fetch_set = std::get_if<wire::UpdFetchArtifact>(&record)) {
        if (!offered || fetch_set->upd_id != *offered) continue;
        // Only a platform the staged set lists names a file to read.
        const bool listed = staged && staged->is_set &&
                            std::ranges::find(staged->platforms, fetch_set->platform) != staged->platforms.end();
        // An unlisted platform never reaches the shelf, but takes the same error path as a file
        // that cannot be read.
        auto bytes = listed ? shelf.artifact(fetch_set->platform)
                            : std::expected<std::string, std::string>(std::unexpected("not in the staged set"));
        if (!bytes) {
          const std::string message =
              fmt::format("artifact for platform {} unreadable: {}", fetch_set->platform, bytes.error());
          if (!fail_send(send_upd(client, stream_id, wire::UpdErr{fetch_set->upd_id, message}, true)))
            result = ReleaseFailed{bytes.error()};
          return true;
        }
        // Whether the sending worked or not, the exchange is over: the call has set `result` or
        // `send_error`.
        stream_artifact(fetch_set->upd_id, *bytes);
        return true;
      } else if (auto* status_query = std::get_if<wire::UpdStatusQuery>(&record)) {
        wire::UpdStatus status;
        // The shelf's status replaces the whole record, so the id must be set after it. A
        // non-member gets the id and otherwise empty fields.
        if (member) status = shelf.status();
        status.upd_id = status_query->upd_id;
        if (fail_send(send_upd(client, stream_id, status, true))) return true;
        if (member)
          result.emplace(ReleaseStatusServed{});
        else
          result.emplace(ReleaseRefused{});
        return true;
      }
    }
    // Nothing settled yet: either no full record has arrived, or an offer is waiting for its
    // fetch.
    return false;
  });
  // A failed read takes precedence over a failed send, and both over an outcome.
  if (!end) return std::unexpected(end.error().message);
  if (send_error) return std::unexpected(*send_error);
  if (result) return std::move(*result);
  // The peer finished the stream before the exchange ended.
  (void)remote::send_on_stream(client, stream_id, "", true);
  // A puller that turns the offer down ends here: it closes its side without a fetch.
  return ReleaseDetached{};
}

// Judgements come back as values: a refused offer or failed verification is a ReleaseVerifyError
// inside a successful result. The error text is kept for failures of the stream, the scratch file,
// the peer or staging itself.
std::expected<ReleasePullOutcome, std::string> pull_release_from_peer(daemon::BrokerClient& client,
                                                                      std::uint64_t conn_id, std::uint64_t op_id,
                                                                      proto::Minter minter, const ReleaseQuery& query,
                                                                      ReleaseVerifier& verifier,
                                                                      const fs::path& scratch) {
  auto opened = daemon::open_subscribed_stream(client, conn_id, daemon::OpTag{op_id, minter});
  if (!opened) return std::unexpected(opened.error().message);
  const std::uint64_t stream_id = *opened;
  // Derived from the operation id, so operation 7 asks as "upd-7" and accepts only records with
  // that id.
  const std::string upd_id = fmt::format("upd-{}", op_id);
  // Sent without finishing, since the fetch has to follow on the same stream.
  if (auto sent = send_upd(client, stream_id, wire::UpdQuery{upd_id, query.current_version, query.channel}, false);
      !sent)
    return std::unexpected(sent.error().message);
  if (auto made = platform::create_private_dir_all(scratch); !made)
    return std::unexpected(fmt::format("create {}: {}", scratch.string(), made.error().message()));
  const fs::path scratch_file = scratch / fmt::format("pull-{}.artifact", op_id);
  // For endings before a fetch, when this side is still open. The send's result is dropped because
  // the pull's outcome is already decided.
  auto close_stream = [&] { (void)remote::send_on_stream(client, stream_id, "", true); };

  // Owns the scratch file: every return below destroys it, and the file on disk goes with it.
  std::optional<ScratchFile> file;
  std::optional<wire::UpdOffer> accepted;
  ReleaseVerifier::OfferKind kind = ReleaseVerifier::OfferKind::Single;
  json::NdjsonReader<wire::UpdRecord> reader;
  daemon::PeerStreamReader stream(client, stream_id, "peer closed mid-pull (re-query to recover)");
  for (;;) {
    auto bytes = stream.next();
    if (!bytes) return std::unexpected(bytes.error().message);
    for (wire::UpdRecord& record : reader.feed(*bytes)) {
      if (auto* offer = std::get_if<wire::UpdOffer>(&record)) {
        // Only the first offer counts. A second one must not replace the metadata that the
        // downloaded bytes will be verified against.
        if (offer->upd_id != upd_id || accepted) continue;
        auto check = verifier.check_offer(*offer);
        if (!check) {
          close_stream();
          return check.error();
        }
        kind = check->kind;
        // Checked before the fetch, so a set without this build's platform costs no download.
        if (kind == ReleaseVerifier::OfferKind::Set && !check->has_platform) {
          close_stream();
          return proto::ReleaseVerifyError{proto::ReleaseVerifyError::NoArtifactForPlatform{
              std::string(proto::kPlatformTriple)}};
        }
        // The fetch is the puller's last record, so it finishes the sending side, and the later
        // exits need no close_stream.
        auto sent = kind == ReleaseVerifier::OfferKind::Set
                        ? send_upd(client, stream_id, wire::UpdFetchArtifact{upd_id, std::string(proto::kPlatformTriple)},
                                   true)
                        : send_upd(client, stream_id, wire::UpdFetch{upd_id}, true);
        if (!sent) return std::unexpected(sent.error().message);
        // Moved only after the fetch went out; from here Done has an offer to be verified against.
        accepted = std::move(*offer);
      } else if (auto* up = std::get_if<wire::UpdUpToDate>(&record)) {
        if (up->upd_id != upd_id) continue;
        close_stream();
        return ReleaseUpToDate{};
      } else if (auto* chunk = std::get_if<wire::UpdChunk>(&record)) {
        if (chunk->upd_id != upd_id) continue;
        auto decoded = proto::base64_decode(chunk->data_b64);
        if (!decoded)
          return std::unexpected(proto::base64_error_text(chunk->data_b64).value_or("invalid base64 chunk"));
        // Created at the first chunk, with the size limit that later writes are held to. An empty
        // artifact never creates it.
        if (!file) {
          auto created = ScratchFile::create(scratch_file, kMaxReleaseArtifact);
          if (!created) return std::unexpected(created.error());
          file.emplace(std::move(*created));
        }
        // Each chunk is written at its own offset, so arrival order does not matter. Whether the
        // parts make up the right artifact is for the verification of the whole bytes to tell.
        if (auto written = file->write_at(chunk->offset, *decoded); !written) return std::unexpected(written.error());
      } else if (auto* done = std::get_if<wire::UpdDone>(&record)) {
        if (done->upd_id != upd_id) continue;
        // Without an accepted offer there is no metadata or signature to verify the bytes with.
        if (!accepted) return std::unexpected(std::string("peer sent Done before any Offer"));
        std::string artifact;
        // When no chunk came, the artifact is the empty string and goes through verification like
        // any other.
        if (file) artifact = file->read_all().value_or("");
        file.reset();  // the scratch file goes before staging
        auto staged_release = verifier.verify_and_stage(*accepted, kind, artifact);
        if (!staged_release) {
          // The two kinds of staging failure part here: a verdict on the release is returned as a
          // value, a plain text as the pull's error.
          if (auto* verify = std::get_if<proto::ReleaseVerifyError>(&staged_release.error())) return *verify;
          return std::unexpected(std::get<std::string>(staged_release.error()));
        }
        return *staged_release;
      } else if (auto* err = std::get_if<wire::UpdErr>(&record)) {
        if (err->upd_id != upd_id) continue;
        return std::unexpected("peer failed: " + err->message);
      }
    }
  }
}

}  // namespace kyt::brain
