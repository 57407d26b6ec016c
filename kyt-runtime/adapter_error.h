#pragma once
// The error of the adapter registry, loading, profiles and string files.
#include <string>

#include "kyt-runtime/manifest_validate.h"

namespace kyt::runtime {

struct AdapterError {
  enum class Kind {
    io,
    bad_manifest,
    not_registered,
    corrupt_record,
    invalid_profile_name,
    shadows_shipped,
    local_profile_not_found,
    shipped_not_editable,
    invalid_strings_pointer,
    pointer_manifest_missing,
    core_too_old,
    removed_meanwhile,
  };
  Kind kind = Kind::io;
  // io: the error's text; not_registered, corrupt_record, the profile kinds,
  // pointer_manifest_missing, core_too_old, removed_meanwhile: the name or
  // text carried;
  // invalid_strings_pointer: the pointer message.
  std::string text;
  std::string path;        // pointer_manifest_missing: the recorded source_dir
  std::string required;    // core_too_old
  std::string running;     // core_too_old
  ManifestError manifest;  // bad_manifest
  bool not_found = false;  // io: the failure was a missing file or folder

  static AdapterError io(std::string text, bool not_found = false);
  static AdapterError make(Kind kind, std::string text);
  static AdapterError bad(ManifestError e);
  static AdapterError core_too_old_for(std::string name, std::string required, std::string running);
  static AdapterError pointer_missing(std::string name, std::string source_dir);

  // The display text of the variant ("io: ...", "manifest invalid: ...",
  // "adapter not registered: ...", ...).
  std::string to_string() const;
};

}  // namespace kyt::runtime
