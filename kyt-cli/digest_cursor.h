#pragma once
// The `--after` cursor of `endpoint digest`: an agent that polls keeps the
// highest sequence number it has seen and asks only for what is newer.
#include <cstdint>
#include <optional>

#include "kyt-proto/digest.h"

namespace kyt::cli {

struct DigestCut {
  proto::Digest digest;
  bool predates = false;  // the cursor is older than the window: all of it
};

// The lowest sequence number of the window: over every turn's input_seq and
// every Agent or ToolSprint entry's seq; nullopt when none has one.
std::optional<std::uint64_t> lowest_seq(const proto::Digest& digest);

// The window as seen after `after`. When its lowest sequence number is
// above the cursor, the whole window, marked `predates`. Otherwise, turn by
// turn: a partial turn whole; else its Boundary and Context entries and the
// Agent and ToolSprint entries whose seq is above the cursor, the turn kept
// when its input_seq is above the cursor or such an entry is left.
DigestCut cut_digest_after(const proto::Digest& digest, std::uint64_t after);

}  // namespace kyt::cli
