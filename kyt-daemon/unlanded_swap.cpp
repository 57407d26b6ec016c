/*
 * Works out why a recorded update is not the build now installed, and words that for the user.
 * unlanded_swap compares the installed file with the kept rollback build and then looks for
 * another data home that installed there. The text functions turn its result into a sentence, and
 * dropped_pending_line joins that sentence with advice on installing the release again.
 */
#include "kyt-daemon/unlanded_swap.h"

#include <system_error>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-daemon/shared_folder.h"
#include "kyt-platform/same_file.h"
#include "kyt-proto/sha256.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

std::string home_text(const HomeInstall& other) {
  return proto::terminal_safe_line(proto::utf8_lossy(other.releases.parent_path().native()));
}

}  // namespace

// Goes from the cheapest evidence to the dearest: is the installed file there, is it the same file
// as the kept build, has it the same content, did another home install it. The returns before that
// last question leave `kind` at its default.
UnlandedSwap unlanded_swap(const fs::path& releases, const AppliedPending& pending) {
  UnlandedSwap why;
  const auto installed = swapped_executable_path(pending.rollback_binary, pending.version);
  if (!installed) return why;
  std::error_code ec;
  if (!fs::exists(*installed, ec)) {
    why.installed_missing = true;
    return why;
  }
  const fs::path kept(pending.rollback_binary);
  if (platform::same_file(*installed, kept)) return why;
  const auto now = proto::file_sha256_hex(*installed);
  // Both hashes must be had for the files to count as equal; an unreadable one leads on to the
  // search for another home.
  if (const auto before = proto::file_sha256_hex(kept); now && before && *now == *before) return why;
  why.other = other_home_that_installed(*installed, releases);
  if (!why.other) {
    why.kind = UnlandedSwap::Kind::Unknown;
    return why;
  }
  // The other home's swap kept the build it replaced: this home's new
  // build when that had landed.
  why.kind = UnlandedSwap::Kind::AnotherHomeInstalled;
  // Say this home installed release 7 over 6 and the other home then installed 8. If the other's
  // way back hashes like our staged 7, ours had landed and was replaced; if it holds 6, ours was
  // not what that swap replaced. When either cannot be read, the weaker AnotherHomeInstalled
  // stands.
  const auto ours = staged_artifact_sha256(releases, pending.version);
  if (const auto back = way_back_of(read_applied_state(why.other->releases)); back && ours) {
    if (const auto held = proto::file_sha256_hex(*back); held && *held == *ours)
      why.kind = UnlandedSwap::Kind::Replaced;
  }
  return why;
}

std::string release_label_in(const fs::path& releases, std::uint64_t version) {
  // The product version belongs to whatever is staged now, so it is used only when that is the
  // release asked for. Release 7 staged as product 1.4.0 reads "v1.4.0 (release 7)", otherwise
  // "release 7".
  if (staged_release_version(releases) == version) {
    if (auto product = staged_product_version(releases))
      return fmt::format("v{} (release {})", proto::terminal_safe_line(*product), version);
  }
  return fmt::format("release {}", version);
}

std::string unlanded_swap_text(const fs::path& releases, const AppliedPending& pending, const UnlandedSwap& why) {
  const std::string label = release_label_in(releases, pending.version);
  switch (why.kind) {
    case UnlandedSwap::Kind::CutShort:
      if (why.installed_missing)
        return fmt::format("the apply of {} ended before it installed the new build \u2014 the previous build lies "
                           "aside at {} until the next `kyt update apply` or daemon start puts it back",
                           label, proto::terminal_safe_line(proto::utf8_lossy(pending.rollback_binary)));
      return fmt::format("the apply of {} ended before it installed the new build \u2014 the previous build is still "
                         "installed",
                         label);
    // This case and the next dereference `why.other`, which unlanded_swap has set before it
    // chooses either kind.
    case UnlandedSwap::Kind::Replaced:
      return fmt::format("{} was installed, but another data home that runs this kyt ({}) installed {} in this "
                         "folder over it before its trial",
                         label, home_text(*why.other), release_label_in(why.other->releases, why.other->version));
    case UnlandedSwap::Kind::AnotherHomeInstalled:
      return fmt::format("{} is not installed: another data home that runs this kyt ({}) installed {} in this "
                         "folder before its trial",
                         label, home_text(*why.other), release_label_in(why.other->releases, why.other->version));
    case UnlandedSwap::Kind::Unknown:
      // Leaves the switch for the text below it, so the function returns a sentence for this kind
      // too.
      break;
  }
  return fmt::format("{} is not installed: the installed kyt is another build, which no data home's update record "
                     "names (put there by hand)",
                     label);
}

// The result carries its own leading punctuation and full stop, so callers append it straight to a
// sentence. A refusal for the shared folder is reported before one from set_aside_refusal, and
// only without either is the apply offered. `over_other` picks the wording for a folder where
// another build now sits.
std::string reinstall_advice(const fs::path& releases, const fs::path& exe, std::uint64_t version, bool over_other) {
  const std::string label = release_label_in(releases, version);
  if (const auto shared = shared_folder_refusal(releases, exe))
    return fmt::format("{} `kyt update apply` of this data home cannot install {}: {}.", over_other ? " \u2014" : ";",
                       label, proto::terminal_safe_line(*shared));
  if (const auto refused = set_aside_refusal(releases, exe, version))
    return fmt::format("{} `kyt update apply` cannot install {} {}now: {}.", over_other ? " \u2014" : ";", label,
                       over_other ? "over it again " : "", proto::terminal_safe_line(*refused));
  if (over_other) return fmt::format(" \u2014 `kyt update apply` would install {} over it again.", label);
  return "; `kyt update apply` installs it.";
}

std::string dropped_pending_line(const fs::path& releases, const DroppedPending& dropped) {
  const std::string label = release_label_in(releases, dropped.pending.version);
  // When no installed path can be derived from the record, the rollback build's own path stands
  // in, so the advice still has a folder to judge.
  const fs::path exe = swapped_executable_path(dropped.pending.rollback_binary, dropped.pending.version)
                           .value_or(fs::path(dropped.pending.rollback_binary));
  const bool cut_short = dropped.why.kind == UnlandedSwap::Kind::CutShort;
  const std::string what = cut_short ? fmt::format("the apply of {} ended before it installed the new build \u2014 the "
                                                   "previous build is installed",
                                                   label)
                                     : unlanded_swap_text(releases, dropped.pending, dropped.why);
  // Only a cut-short apply gets the plain "installs it" advice; for the other kinds a different
  // build is in place, so the advice speaks of installing over it.
  return fmt::format("UPDATE_SETTLED: {}; its trial is dropped{}", what,
                     reinstall_advice(releases, exe, dropped.pending.version, !cut_short));
}

}  // namespace kyt::daemon
