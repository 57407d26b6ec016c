/*
 * Chooses the service for a stream from the keys and the "kind" text of its first line; the first
 * test that matches wins, so the order of the tests settles lines that fit several.
 */
#include "kyt-wire/stream_route.h"

#include "kyt-json/json_reader.h"

namespace kyt::wire {

StreamRoute classify_first_line(const json::Value& first) {
  // A value that is not an object has no keys.
  auto has = [&](std::string_view key) { return first.is_object() && first.find(key) != nullptr; };
  const json::Value* kind = first.is_object() ? first.find("kind") : nullptr;
  // A kind that is not a text counts as absent, so {"kind":7,"target":"a","op_id":"b"} still
  // routes to WanMessage.
  if (kind == nullptr || !kind->is_string()) {
    if (has("target") && has("op_id")) return StreamRoute::WanMessage;
    if (has("subnet") && has("instance")) return StreamRoute::RegistryFeed;
    if (has("subnet") && has("node") && has("label")) return StreamRoute::RegistryFeed;
    return StreamRoute::Unknown;
  }
  const std::string& k = kind->as_string();
  if (k == "row") return StreamRoute::NotifFeed;
  if (k == "push" || k == "fetch") return StreamRoute::Transfer;
  if (k == "query" || k == "status_query") return StreamRoute::Release;
  if (k != "request") return StreamRoute::Unknown;
  // Requests share one kind and differ only by keys; a line with both sync_id and session_id goes
  // to Sync.
  if (has("sync_id")) return StreamRoute::Sync;
  if (has("session_id")) return StreamRoute::Attach;
  if (has("endpoint") && has("event")) return StreamRoute::Rest;
  if (has("owner") && has("shell_ref")) return StreamRoute::ShellLink;
  if (has("serve_probe")) return StreamRoute::ServeProbe;
  return StreamRoute::Unknown;
}

StreamRoute classify_first_line(std::string_view first_line) {
  auto value = json::parse(first_line);
  if (!value) return StreamRoute::Unknown;
  return classify_first_line(*value);
}

}  // namespace kyt::wire
