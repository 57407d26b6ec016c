#include "kyt-brain/gossip_feeds.h"

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/notif_posting.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-json/ndjson.h"
#include "kyt-remote/stream_read.h"
#include "kyt-shell/notif_feed_rows.h"
#include "kyt-wire/feed_records.h"

namespace kyt::brain {

namespace {

// What one chunk of a feed brought: whether it completed a record, and
// whether the reading ends here.
struct FeedStep {
  bool progressed = false;
  bool stop = false;
};

// Reads a feed stream to its end (or until `take` stops it), giving `take`
// each chunk. A feed that brings no complete record for `stall_bound` is
// left with an error: its sender stopped making progress, and the serving
// slot it holds goes back for the node's other streams.
std::expected<void, std::string> read_feed(HandedStream& stream, std::chrono::milliseconds stall_bound,
                                           const std::function<FeedStep(std::string_view chunk)>& take) {
  for (;;) {
    bool stop = false;
    auto end = read_handed_stream(stream, stall_bound, [&](std::string_view chunk) {
      const FeedStep step = take(chunk);
      stop = step.stop;
      return step.progressed || step.stop;
    });
    if (!end) return std::unexpected(end.error().message);
    if (stop || *end == remote::StreamEnd::Eof) return {};
    if (*end == remote::StreamEnd::TimedOut)
      return std::unexpected(fmt::format("feed stalled: no record within {}ms", stall_bound.count()));
    // A record came: the bound starts again.
  }
}

}  // namespace

std::expected<std::string, std::string> serve_registry_feed(HandedStream& stream, const FeedSender& sender,
                                                            daemon::RegistryHost& host,
                                                            const ShiftEndpoint& shift, const FeedEmit& emit) {
  const daemon::TrustView trust = daemon::load_trust_view();
  json::NdjsonReader<wire::RegistryFeedRecord> reader;
  std::size_t count = 0;
  auto end = read_feed(stream, kFeedStallBound, [&](std::string_view chunk) {
    const std::vector<wire::RegistryFeedRecord> batch = reader.feed(chunk);
    if (!batch.empty()) count += merge_registry_feed_batch(host, sender, batch, trust, shift, emit);
    return FeedStep{!batch.empty(), false};
  });
  if (!end) return std::unexpected(end.error());
  return fmt::format("registry feed: {} record(s)", count);
}

std::expected<std::string, std::string> serve_notif_feed(HandedStream& stream, std::string_view sender,
                                                         std::string_view own_node_hex,
                                                         const std::filesystem::path& notifs_db,
                                                         const std::filesystem::path& perch_root,
                                                         const FeedEmit& emit) {
  auto notifs = store::open_notifs_db(notifs_db);
  if (!notifs) return std::unexpected(notifs.error().message());
  const daemon::TrustView trust = daemon::load_trust_view();
  const std::string own(own_node_hex);

  json::NdjsonReader<wire::NotifRecord> reader;
  std::size_t count = 0;
  std::optional<std::string> failure;
  // Read to the end; a failed merge ends the reading.
  auto read = read_feed(stream, kFeedStallBound, [&](std::string_view chunk) {
    std::vector<store::NotifRow> rows;
    for (wire::NotifRecord& record : reader.feed(chunk)) rows.push_back(std::get<wire::NotifRowRecord>(record).row);
    if (rows.empty()) return FeedStep{};
    const shell::NotifMergeResult merged = shell::merge_notif_rows(rows, trust.subnets, sender, trust.roster, *notifs);
    if (merged.failure) {
      failure = merged.failure;
      return FeedStep{true, true};
    }
    count += merged.outcomes.size();
    const daemon::SubnetView view = daemon::load_subnet_view();
    const store::SnapshotSet snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
    for (std::size_t i = 0; i < merged.outcomes.size(); ++i) {
      // Only a notification new here is surfaced; a known one merges silently.
      if (merged.outcomes[i] != shell::NotifRowOutcome::Inserted || rows[i].dismissed) continue;
      const daemon::SurfaceOutcome surfaced =
          daemon::deliver_notification(*notifs, rows[i], view, perch_root, own, snapshots, daemon::unix_now_ms());
      if (const auto* failed = std::get_if<daemon::SurfaceOutcome::Failed>(&surfaced.value))
        emit(fmt::format("NOTIF_FEED_SURFACE_FAIL:{}: {}", proto::terminal_safe_line(rows[i].notif_id), failed->text));
    }
    return FeedStep{true, false};
  });
  if (failure) return std::unexpected(*failure);
  if (!read) return std::unexpected(read.error());
  return fmt::format("notif feed: {} record(s)", count);
}

}  // namespace kyt::brain
