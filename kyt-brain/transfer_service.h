#pragma once
// Serves a peer's file transfer stream: a push into this node's transfers
// folder (written at each chunk's offset to a ".part" file, committed by
// rename) or a fetch of a file from it (sent in chunks of 64 KiB). The
// endpoint the first record names gates who may transfer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kyt-brain/stream_dispatcher.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-json/json_value.h"

namespace kyt::brain {

// The largest chunk a fetch sends.
inline constexpr std::size_t kXferChunkBytes = 65536;

// How a transfer stream ended, failures apart.
struct XferOutcome {
  enum class Kind {
    Refused,   // the endpoint's access list does not admit the peer
    Sent,      // a fetched file was sent whole; bytes: its size
    Received,  // a pushed file was committed; bytes: the done's total
    Failed,    // an err record, sent (a refusal) or received; message: its text
    Detached,  // the peer ended the stream before the exchange finished
  };
  Kind kind = Kind::Detached;
  std::uint64_t bytes = 0;
  std::string message;
  bool operator==(const XferOutcome&) const = default;
};

// `Refused`, `Sent(n)`, `Received(n)`, `Failed("...")` or `Detached`.
std::string xfer_outcome_debug(const XferOutcome& outcome);

// "<file name>.<file token of xfer_id>.part": the temp file of a push, in
// the folder of its final file.
std::string temp_name_for(std::string_view final_name, std::string_view xfer_id);

// Serves the handed transfer stream of node `peer_hex`, reading on from
// where its handing over stopped; `endpoint` is the first record's.
// Progress records go to `progress_dir`. A push that fails once open
// (undecodable or out-of-range chunk data, a file write, flush or rename
// failure, an incomplete commit) removes its temp file, marks its progress
// "error" and ends Failed with an err record to the peer. Fails (writing
// nothing more) on a broker, stream read or write failure, a broker "error"
// event, or a read failure of a fetched file.
std::expected<XferOutcome, std::string> receive_xfer(HandedStream& stream, std::string_view endpoint,
                                                     std::string_view peer_hex,
                                                     const std::filesystem::path& transfers_dir,
                                                     const std::filesystem::path& progress_dir);

// Ends the pushes an earlier run left open (a crash, a peer that went away
// mid-push): for each "recv" progress record in `progress_dir` still
// "active", removes the push's temp file below `transfers_dir` and marks the
// record "error". Run before any transfer stream is served.
void sweep_unfinished_pushes(const std::filesystem::path& transfers_dir, const std::filesystem::path& progress_dir);

// The dispatcher's Transfer route: refuses a first record without a valid
// endpoint hosted here, else receive_xfer over <data home>/transfers with
// progress in <scratch/net>/xfer-progress.
StreamOutcome serve_transfer_route(HandedStream& stream, const ServeInput& input, const json::Value& first);

}  // namespace kyt::brain
