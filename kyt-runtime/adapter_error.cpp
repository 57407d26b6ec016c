/*
 * Builds the errors of adapter work and turns them into the text shown to the user. Each factory
 * sets the kind and the fields that to_string reads for that kind, and leaves the others at their
 * defaults. A manifest fault is kept as a whole ManifestError and is put into words only when
 * to_string runs.
 */
#include "kyt-runtime/adapter_error.h"

#include <fmt/format.h>

namespace kyt::runtime {

// `not_found` travels beside the text so that a caller can tell a missing file from other failures
// without searching the message.
AdapterError AdapterError::io(std::string text, bool not_found) {
  AdapterError e;
  e.kind = Kind::io;
  e.text = std::move(text);
  e.not_found = not_found;
  return e;
}

// Fits the kinds whose message needs `text` alone. bad_manifest, pointer_manifest_missing and
// core_too_old also read `manifest`, `path` or the two versions, which stay empty here, so they
// have factories of their own.
AdapterError AdapterError::make(Kind kind, std::string text) {
  AdapterError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

AdapterError AdapterError::bad(ManifestError m) {
  AdapterError e;
  e.kind = Kind::bad_manifest;
  e.manifest = std::move(m);
  return e;
}

// The adapter's name goes into `text`, the field that the message prints first.
AdapterError AdapterError::core_too_old_for(std::string name, std::string required, std::string running) {
  AdapterError e;
  e.kind = Kind::core_too_old;
  e.text = std::move(name);
  e.required = std::move(required);
  e.running = std::move(running);
  return e;
}

AdapterError AdapterError::pointer_missing(std::string name, std::string source_dir) {
  AdapterError e;
  e.kind = Kind::pointer_manifest_missing;
  e.text = std::move(name);
  e.path = std::move(source_dir);
  return e;
}

std::string AdapterError::to_string() const {
  switch (kind) {
    case Kind::io:
      return "io: " + text;
    case Kind::bad_manifest:
      // A rule violation says "manifest invalid: " itself.
      if (manifest.kind == ManifestError::Kind::invalid) return manifest.to_string();
      return "manifest invalid: " + manifest.to_string();
    case Kind::not_registered:
      return "adapter not registered: " + text;
    case Kind::corrupt_record:
      return "corrupt adapter record: " + text;
    case Kind::invalid_profile_name:
      return fmt::format("invalid profile name '{}' (no ':', path separators, or whitespace)", text);
    case Kind::shadows_shipped:
      return fmt::format("local profile '{}' would shadow a shipped profile of the same name", text);
    case Kind::local_profile_not_found:
      return "local profile not found: " + text;
    case Kind::shipped_not_editable:
      return fmt::format("profile '{}' is shipped (adapter-owned); only local profiles are editable", text);
    case Kind::invalid_strings_pointer:
      return "invalid [strings] file pointer: " + text;
    case Kind::pointer_manifest_missing:
      return fmt::format(
          "adapter '{}' is registered as a pointer but its manifest is not present yet at {} — the adapter's "
          "binary/manifest has not been extracted/downloaded. Complete the install (e.g. re-run the installer or "
          "`kyt adapter add`) so the source tree exists, then retry.",
          text, path);
    case Kind::removed_meanwhile:
      return fmt::format("adapter '{}' was removed while this run went on; it stays removed", text);
    // Breaks out to the return below, so that the function ends in a return whatever the switch
    // does. With no default label, a compiler's switch warning can point out a new kind that has
    // no text yet.
    case Kind::core_too_old:
      break;
  }
  return fmt::format(
      "adapter '{}' requires kyt-core {} or newer, but this machine runs kyt-core {}. Update kyt-core first (`kyt "
      "update`), then retry.",
      text, required, running);
}

}  // namespace kyt::runtime
