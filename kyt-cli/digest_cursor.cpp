/*
 * Trims a digest to what is newer than a sequence number the reader already has, and reports when
 * the digest starts too late to join up with it.
 */
#include "kyt-cli/digest_cursor.h"

#include <algorithm>
#include <variant>

namespace kyt::cli {

namespace {

// The seq of an Agent or ToolSprint entry; nullopt for the other kinds.
std::optional<std::uint64_t> entry_seq(const proto::DigestEntry& entry) {
  if (const auto* a = std::get_if<proto::DigestAgent>(&entry)) return a->seq;
  if (const auto* t = std::get_if<proto::DigestToolSprint>(&entry)) return t->seq;
  return std::nullopt;
}

bool carries_seq(const proto::DigestEntry& entry) {
  return std::holds_alternative<proto::DigestAgent>(entry) || std::holds_alternative<proto::DigestToolSprint>(entry);
}

}  // namespace

// Covers the turns' inputs as well as their entries; nullopt when nothing carries a seq.
std::optional<std::uint64_t> lowest_seq(const proto::Digest& digest) {
  std::optional<std::uint64_t> low;
  const auto take = [&](std::optional<std::uint64_t> seq) {
    if (seq && (!low || *seq < *low)) low = seq;
  };
  for (const proto::Turn& turn : digest.turns) {
    take(turn.input_seq);
    for (const proto::DigestEntry& e : turn.entries) take(entry_seq(e));
  }
  return low;
}

DigestCut cut_digest_after(const proto::Digest& digest, std::uint64_t after) {
  // Everything numbered is newer than the cursor, so entries between may be missing: the digest is
  // returned whole and flagged. With a lowest seq of 5, after 3 takes this path and after 5 does
  // not.
  if (auto low = lowest_seq(digest); low && *low > after) return DigestCut{digest, true};
  DigestCut cut;
  for (const proto::Turn& turn : digest.turns) {
    // Partial turns are kept uncut, whatever their seqs.
    if (turn.partial) {
      cut.digest.turns.push_back(turn);
      continue;
    }
    proto::Turn kept{turn.input, {}, turn.input_seq, turn.partial};
    bool newer_entry = false;
    for (const proto::DigestEntry& e : turn.entries) {
      if (!carries_seq(e)) {
        kept.entries.push_back(e);
        continue;
      }
      if (auto seq = entry_seq(e); seq && *seq > after) {
        kept.entries.push_back(e);
        newer_entry = true;
      }
    }
    // Entries without a seq stay in a kept turn but cannot keep it by themselves.
    if ((turn.input_seq && *turn.input_seq > after) || newer_entry) cut.digest.turns.push_back(std::move(kept));
  }
  return cut;
}

}  // namespace kyt::cli
