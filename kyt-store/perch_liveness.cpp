#include "kyt-store/home_door.h"
#include "kyt-store/perch_liveness.h"

#include <system_error>

#include "kyt-codec/utf8.h"
#include "kyt-json/json_reader.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/decimal_text.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

constexpr int kReadAttempts = 5;

enum class InfoRead { Value, Absent, Malformed };

struct InfoValue {
  InfoRead outcome = InfoRead::Absent;
  json::Value value;
};

// info.json as a plain JSON value: up to 5 attempts; a missing file ends
// them at once (absent); after 5 failures the outcome is malformed when any
// attempt read text that did not parse, else absent.
InfoValue read_info_value(const fs::path& perch) {
  const fs::path file = perch / "info.json";
  bool parse_failed = false;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = read_text_file(file);
    if (!text) {
      if (text.error().os_error == ENOENT) return {};
      continue;
    }
    if (!proto::utf8_valid(*text)) continue;
    auto v = json::parse(*text);
    if (!v) {
      parse_failed = true;
      continue;
    }
    return {InfoRead::Value, std::move(*v)};
  }
  return {parse_failed ? InfoRead::Malformed : InfoRead::Absent, {}};
}

// The low 32 bits of a non-negative integer `pid`; nullopt otherwise.
std::optional<std::uint32_t> integer_pid(const json::Value& v) {
  const json::Value* pid = v.find("pid");
  if (!pid || pid->kind() != json::Value::Kind::Unsigned) return std::nullopt;
  return static_cast<std::uint32_t>(pid->as_u64());
}

std::optional<std::string> status_of(const json::Value& v) {
  const json::Value* s = v.find("status");
  if (!s || !s->is_string()) return std::nullopt;
  return s->as_string();
}

// The registration time when `started` holds whole Unix seconds.
std::optional<std::uint64_t> started_seconds(const json::Value& v) {
  const json::Value* s = v.find("started");
  if (!s || !s->is_string()) return std::nullopt;
  return parse_u64_decimal(s->as_string());
}

bool process_alive(std::uint32_t pid, std::optional<std::uint64_t> recorded_at) {
  if (pid == 0) return false;
  return recorded_at ? platform::pid_alive_since(pid, *recorded_at) : platform::pid_alive(pid);
}

}  // namespace

std::optional<std::uint32_t> read_perch_pid(const fs::path& perch) {
  const fs::path file = perch / "info.json";
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = read_text_file(file);
    if (!text) continue;
    auto v = json::parse(*text);
    if (!v) continue;
    return integer_pid(*v);
  }
  return std::nullopt;
}

std::optional<std::string> read_info_status(const fs::path& perch) {
  InfoValue info = read_info_value(perch);
  if (info.outcome != InfoRead::Value) return std::nullopt;
  return status_of(info.value);
}

bool perch_is_live(const fs::path& perch) {
  InfoValue info = read_info_value(perch);
  // No record, no listener: what is left of a perch whose record went (a
  // purge cut short) is not an endpoint that runs.
  if (info.outcome == InfoRead::Absent || info.outcome == InfoRead::Malformed) return false;
  if (auto status = status_of(info.value)) return *status == "online";
  if (auto pid = integer_pid(info.value)) return process_alive(*pid, started_seconds(info.value));
  // A text pid (an older record) cannot be checked: it counts as running.
  // A record with no pid at all is damaged and says nothing runs.
  const json::Value* pid = info.value.is_object() ? info.value.find("pid") : nullptr;
  return pid != nullptr && pid->is_string();
}

bool perch_held_by_listener(const fs::path& perch) {
  InfoValue info = read_info_value(perch);
  if (info.outcome != InfoRead::Value || !info.value.is_object()) return false;
  const json::Value* state = info.value.find("state");
  if (!state || !state->is_string() || state->as_string() != "ready_agent") return false;
  const auto pid = integer_pid(info.value);
  return pid && process_alive(*pid, started_seconds(info.value));
}

bool is_unbound(const fs::path& perch) { return read_info_status(perch) == "unbound"; }

bool agent_is_alive(std::string_view name, std::uint32_t pid, const fs::path& root,
                    std::optional<std::uint64_t> recorded_at) {
  if (auto status = read_info_status(nest_perch_path(root, name)))
    return *status == "online" || *status == "unbound";
  return process_alive(pid, recorded_at);
}

bool perch_is_idle(std::string_view id) {
  if (!proto::validate_endpoint_id(id)) return false;
  return home_file_there(idle_marker_path(id));
}

}  // namespace kyt::store
