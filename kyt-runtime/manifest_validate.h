#pragma once
// Turning manifest text into a checked manifest: the reader, then the
// cross-field rules that a reader cannot express, each with its message.
#include <expected>
#include <string>
#include <string_view>

#include "kyt-runtime/manifest.h"
#include "kyt-runtime/toml_errors.h"

namespace kyt::runtime {

// The error of manifest reading and checking.
struct ManifestError {
  enum class Kind { parse, invalid, unknown_profile };
  Kind kind = Kind::invalid;
  TomlError parse_error;  // kind parse: the reader's fault
  std::string text;       // kind invalid: the message; unknown_profile: the profile name

  static ManifestError parse(TomlError e) { return {Kind::parse, std::move(e), {}}; }
  static ManifestError invalid(std::string message) { return {Kind::invalid, {}, std::move(message)}; }
  static ManifestError unknown_profile(std::string name) {
    return {Kind::unknown_profile, {}, std::move(name)};
  }

  // "manifest parse error: {}", "manifest invalid: {}" or
  // "unknown adapter profile '{}'".
  std::string to_string() const;
};

// Success, or Invalid with the message of the first rule that `manifest`
// breaks; later rules are not looked at.
std::expected<void, ManifestError> validate_manifest(const Manifest& manifest);

// The manifest read from `text` with the document reader and validated; a
// reader fault gives Parse, a rule violation Invalid.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text);

}  // namespace kyt::runtime
