/*
 * Settles what can be said about an update section before there is a release to check, and turns
 * verdicts into text. verify_adapter_release returns at the first condition that decides the
 * matter, so the order of its checks determines which reason is reported. debug() then prints just
 * the field that belongs to the verdict's kind.
 */
#include "kyt-runtime/adapter_release_verdict.h"

#include <array>
#include <cstdint>
#include <expected>

#include <fmt/format.h>

#include "kyt-codec/debug_escape.h"
#include "kyt-proto/release_check.h"

namespace kyt::runtime {
namespace {

ReleaseVerdict skipped(SkipReason reason) {
  ReleaseVerdict v;
  v.kind = ReleaseVerdict::Kind::skipped;
  v.reason = reason;
  return v;
}

}  // namespace

// The enumerator's value is the index, so the names must stay in SkipReason's order:
// GhReleaseManaged is 5 and takes the sixth name.
std::string_view skip_reason_name(SkipReason reason) {
  static constexpr std::array<std::string_view, 6> names{
      "NoAvenue",  "UnverifiableDelegated", "DelegatedMissingCommand", "FilePullMissingKey",
      "NoPayload", "GhReleaseManaged"};
  return names[static_cast<std::size_t>(reason)];
}

std::string ReleaseVerdict::debug() const {
  switch (kind) {
    case Kind::verified:
      return "Verified(" + metadata.debug() + ")";
    case Kind::delegate:
      return "Delegate(" + proto::debug_str(command) + ")";
    case Kind::rejected:
      return "Rejected(" + error.debug() + ")";
    case Kind::skipped:
      break;
  }
  return "Skipped(" + std::string(skip_reason_name(reason)) + ")";
}

ReleaseVerdict verify_adapter_release(const Update& section) {
  switch (section.avenue) {
    case UpdateAvenue::delegated: {
      // Tested before the command, so a section that lacks both reports UnverifiableDelegated.
      if (!section.self_verifies) return skipped(SkipReason::UnverifiableDelegated);
      if (!section.command) return skipped(SkipReason::DelegatedMissingCommand);
      ReleaseVerdict v;
      v.kind = ReleaseVerdict::Kind::delegate;
      v.command = *section.command;
      return v;
    }
    case UpdateAvenue::file_pull: {
      if (!section.signing_key) return skipped(SkipReason::FilePullMissingKey);
      // The parsed key is dropped: parsing only tells a malformed key from a usable one, which
      // still ends in NoPayload below.
      if (auto key = proto::parse_verifying_key_hex(*section.signing_key); !key) {
        ReleaseVerdict v;
        v.kind = ReleaseVerdict::Kind::rejected;
        v.error.error = proto::ReleaseVerifyError::Malformed{key.error()};
        return v;
      }
      return skipped(SkipReason::NoPayload);
    }
    case UpdateAvenue::gh_release:
      break;
  }
  return skipped(SkipReason::GhReleaseManaged);
}

}  // namespace kyt::runtime
