/*
 * Turns git's failure texts into single lines of bounded length: a detailed one for the serving
 * machine's log, and a short refusal for the puller that carries only branch names.
 * UnpackedBranchLog::report builds its line with unpacked_line, which gets the reason from
 * git_failure_reason and so from one_line_excerpt, and adds repair steps when the reason points to
 * a damaged object. The set of branch and tip pairs is the only state shared between threads.
 */
#include "kyt-brain/sync_serve_failures.h"

#include <array>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"

namespace kyt::brain {

namespace {

constexpr std::size_t kReasonBytes = 300;

// git speaks of an object it cannot read.
bool names_damaged_object(std::string_view reason) {
  // Matched as case-sensitive pieces of the shortened reason, so a sign that was cut off does not
  // count.
  constexpr std::array<std::string_view, 7> kSigns{"corrupt", "missing", "bad object", "unable to read",
                                                   "inflate", "unable to unpack", "bad packed"};
  for (std::string_view sign : kSigns)
    if (reason.find(sign) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string one_line_excerpt(std::string_view text, std::size_t max) {
  std::string joined;
  std::size_t start = 0;
  // A text ending in a line break gives one last empty piece, which is skipped like any blank
  // line: "a\n\n b\n" becomes "a / b".
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = proto::trim_white_space(text.substr(start, end - start));
    if (!line.empty()) {
      if (!joined.empty()) joined += " / ";
      joined += line;
    }
    start = end + 1;
  }
  // Cleaned before it is measured, because replacing bad bytes or control characters can change
  // the length.
  std::string safe = proto::terminal_safe_line(proto::utf8_lossy(joined));
  if (safe.size() <= max) return safe;
  constexpr std::string_view kCut = "…";
  // The mark takes 3 bytes in UTF-8. With max 10, keep starts at 7; if byte 7 is the second byte
  // of a character, keep drops to 6 and the whole character goes.
  std::size_t keep = max > kCut.size() ? max - kCut.size() : 0;
  // Never inside a character: back off over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(safe[keep]) & 0xC0) == 0x80) --keep;
  safe.resize(keep);
  return safe + std::string(kCut);
}

std::string git_failure_reason(std::string_view failure) {
  std::string_view reason = failure;
  if (std::size_t fatal = failure.find("fatal: "); fatal != std::string_view::npos) {
    reason = failure.substr(fatal);
    reason = reason.substr(0, reason.find('\n'));
  } else if (std::size_t last = proto::trim_white_space(failure).rfind('\n'); last != std::string_view::npos) {
    // The position was found in the trimmed text, so it must be applied to the trimmed text too;
    // leading blanks would shift it otherwise.
    reason = proto::trim_white_space(failure).substr(last + 1);
  }
  return one_line_excerpt(reason, kReasonBytes);
}

std::string unpacked_refusal(std::span<const context::UnpackedBranch> branches) {
  std::string names;
  for (const context::UnpackedBranch& b : branches) {
    if (!names.empty()) names += ", ";
    names += b.name;
  }
  return fmt::format("bundle failed: git cannot pack {} on the serving machine (its daemon log says why)", names);
}

std::string unpacked_line(const std::filesystem::path& seed, const context::UnpackedBranch& branch) {
  const std::string reason = git_failure_reason(branch.failure);
  std::string line = fmt::format("SYNC_SERVE_FAIL:{}:git cannot pack this branch for peers: {}", branch.name, reason);
  if (!names_damaged_object(reason)) return line;
  const std::string at = proto::terminal_safe_line(seed.string());
  return line + fmt::format(
                    "; no peer gets it from this machine until the store is repaired: git -C {0} fsck names the "
                    "damaged objects; delete each damaged loose object's file, then write each object back from a "
                    "machine that holds this branch (there: git -C <its seed> cat-file <type> <id> >obj; here: "
                    "git -C {0} hash-object -w -t <type> --stdin <obj)",
                    at);
}

void UnpackedBranchLog::report(const context::ContextStore& store,
                               std::span<const context::UnpackedBranch> branches) {
  for (const context::UnpackedBranch& b : branches) {
    {
      std::lock_guard lock(mutex_);
      // Looking up and marking are one step under the lock, so of two threads with the same pair
      // only one goes on. A new tip is a new pair and is said again. The lock ends before emit_,
      // which therefore may run in several threads at once.
      if (!said_.emplace(b.name, b.tip).second) continue;
    }
    if (emit_) emit_(unpacked_line(store.seed, b));
  }
}

}  // namespace kyt::brain
