#pragma once
// psyche-custody.json in an endpoint's psyche perch: the id of the psyche
// session this node holds in custody.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-json/json_record.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

struct PsycheCustody {
  std::string session_id;

  // Reads a whole file's text (object or one-element array form).
  static std::expected<PsycheCustody, json::Error> from_json(std::string_view text);
  // {"session_id":"..."} with no white space and no line break.
  std::string to_json() const;

  // The custodied session id of <folder>/psyche-custody.json, trimmed of
  // white space; nullopt when missing, unreadable, undecodable or blank.
  static std::optional<std::string> load(const std::filesystem::path& folder);
  // Creates the folder when missing and replaces the file (durable) with the
  // id exactly as given; the OS error otherwise.
  static StoreResult<void> save(const std::filesystem::path& folder, std::string_view session_id);
  // Same as save.
  static StoreResult<void> write(const std::filesystem::path& folder, std::string_view session_id) {
    return save(folder, session_id);
  }
  // Deletes the file; a file that is not there counts as success.
  static StoreResult<void> clear(const std::filesystem::path& folder);
};

inline auto json_schema(json::For<PsycheCustody>) {
  return json::record("PsycheCustody", json::req("session_id", &PsycheCustody::session_id));
}

// A fresh random version-4 UUID in its 36-character lower-case form.
std::string new_session_uuid();

}  // namespace kyt::store
