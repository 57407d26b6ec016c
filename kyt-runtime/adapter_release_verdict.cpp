#include "kyt-runtime/adapter_release_verdict.h"

#include <array>
#include <cstdint>
#include <expected>

#include <fmt/format.h>

#include "kyt-codec/debug_escape.h"
#include "kyt-proto/node_key.h"

namespace kyt::runtime {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a signing key: hexadecimal of either case, 32 bytes, a curve point.
// The error is the text of the Malformed release error.
std::expected<void, std::string> check_signing_key(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(fmt::format("hex length {} is odd", text.size()));
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? text[i] : text[i + 1];
      return std::unexpected(fmt::format("non-hex byte 0x{:02x}", static_cast<unsigned char>(bad)));
    }
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (bytes.size() != 32) return std::unexpected(fmt::format("public key is {} bytes, want 32", bytes.size()));
  std::array<std::uint8_t, 32> key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (auto k = proto::verifying_key_from_bytes(key); !k) return std::unexpected(k.error().message());
  return {};
}

ReleaseVerdict skipped(SkipReason reason) {
  ReleaseVerdict v;
  v.kind = ReleaseVerdict::Kind::skipped;
  v.reason = reason;
  return v;
}

}  // namespace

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
      if (!section.self_verifies) return skipped(SkipReason::UnverifiableDelegated);
      if (!section.command) return skipped(SkipReason::DelegatedMissingCommand);
      ReleaseVerdict v;
      v.kind = ReleaseVerdict::Kind::delegate;
      v.command = *section.command;
      return v;
    }
    case UpdateAvenue::file_pull: {
      if (!section.signing_key) return skipped(SkipReason::FilePullMissingKey);
      if (auto key = check_signing_key(*section.signing_key); !key) {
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
