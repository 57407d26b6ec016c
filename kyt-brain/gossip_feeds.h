#pragma once
// The receiving ends of two pushes of the peer pump: the registry feed
// (another node's rows and label) and the notification feed (notification
// rows). Both read the stream to its end, keep only records about subnets
// this node shares with the sending node, merge them and answer nothing; a
// feed that stops bringing records is left (kFeedStallBound).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kyt-brain/brain_registry.h"
#include "kyt-brain/stream_dispatcher.h"
#include "kyt-ipc/broker_client.h"

namespace kyt::brain {

using FeedEmit = std::function<void(std::string_view line)>;

// How long a feed may go without bringing a complete record before it is
// left as stalled ("feed stalled: no record within 5000ms"): as long as its
// first line may take.
inline constexpr std::chrono::milliseconds kFeedStallBound = kFirstLineBound;

// Serves a registry feed stream opened by `sender` and handed over with what
// was already read of it: each data chunk's complete lines are merged as
// one batch (merge_registry_feed_batch). "registry feed: {count}
// record(s)", or the error that ended it.
std::expected<std::string, std::string> serve_registry_feed(HandedStream& stream, const FeedSender& sender,
                                                            daemon::RegistryHost& host,
                                                            const ShiftEndpoint& shift, const FeedEmit& emit);

// Serves a notification feed stream opened by `sender` and handed over with
// what was already read of it: rows are merged into `notifs_db`, and each
// row new here and not dismissed is surfaced to the local agents of this
// node (`own_node_hex`; "NOTIF_FEED_SURFACE_FAIL:{id}: {error}" when that
// failed). "notif feed: {count} record(s)", or the error that ended it
// ("notif join {id}: {error}" for a failed merge).
std::expected<std::string, std::string> serve_notif_feed(HandedStream& stream, std::string_view sender,
                                                         std::string_view own_node_hex,
                                                         const std::filesystem::path& notifs_db,
                                                         const std::filesystem::path& perch_root,
                                                         const FeedEmit& emit);

}  // namespace kyt::brain
