/*
 * Turns a BrainRestarts into one JSON object on disk and back; an absent record is expressed as an
 * absent file. Reading is all or nothing: a local record is filled member by member and given up
 * at the first one that is missing or of the wrong kind.
 */
#include "kyt-ipc/brain_restarts.h"

#include <system_error>

#include "kyt-json/json_reader.h"
#include "kyt-json/json_writer.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-store/read_text_file.h"

namespace kyt::daemon {

std::filesystem::path brain_restarts_path_in(const std::filesystem::path& home) { return home / "brain.restarts"; }

void write_brain_restarts(const std::filesystem::path& path, const std::optional<BrainRestarts>& restarts) {
  if (!restarts) {
    // The error_code overload keeps remove from throwing on a filesystem error; a file that is
    // already gone is no error at all.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return;
  }
  json::Value object = json::Value::object();
  object.set("broker_pid", restarts->broker_pid);
  object.set("count", restarts->count);
  object.set("since_ms", restarts->since_ms);
  object.set("last", restarts->last);
  (void)platform::replace_file(path, json::to_string(object));
}

std::optional<BrainRestarts> read_brain_restarts(const std::filesystem::path& path) {
  auto text = store::read_text_file(path, store::kSmallRecordBytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  BrainRestarts out;
  // Pairing each key with a pointer to its field lets the three numbers share one check.
  for (auto [key, field] : {std::pair{"broker_pid", &out.broker_pid}, std::pair{"count", &out.count},
                            std::pair{"since_ms", &out.since_ms}}) {
    const json::Value* member = value->find(key);
    if (member == nullptr || member->kind() != json::Value::Kind::Unsigned) return std::nullopt;
    *field = member->as_u64();
  }
  const json::Value* last = value->find("last");
  if (last == nullptr || !last->is_string()) return std::nullopt;
  out.last = last->as_string();
  return out;
}

}  // namespace kyt::daemon
