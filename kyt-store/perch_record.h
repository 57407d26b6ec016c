#pragma once
// The perch record info.json: who an agent is, which process owns its
// perch, and the marks the command line, broker and brain set while it
// lives. 26 keys in a fixed order, written as compact JSON.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-json/json_record.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

// The recorded process id: a number (what this system writes) or a text
// found in a file, carried through unchanged.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  // The number form, nullopt for the text form.
  std::optional<std::uint32_t> number() const;
  bool operator==(const PidValue&) const = default;
};

}  // namespace kyt::store

// The number form from a JSON integer 0..2^32-1, else the text form from a
// string; anything else fails.
template <>
struct kyt::json::Codec<kyt::store::PidValue> {
  static bool decode(const Value& v, Decoder& d, kyt::store::PidValue& out);
  static Value encode(const kyt::store::PidValue& x);
};

namespace kyt::store {

// The last failure of a psyche turn.
struct PsycheHostError {
  std::string reason;
  std::string ts;  // utc_now_text form
  std::uint32_t attempts = 0;
  bool operator==(const PsycheHostError&) const = default;
};

// The process that last took the perch for a session (a bind or a re-pin of
// a dead owner's perch), recorded under the perch lock: its id and start
// (clock ticks after boot), and when it took it on the boot clock of that
// boot. Another bind finds by it whether a take overlapped it, unmoved by a
// clock step or a file's times.
struct SessionTaker {
  std::string boot_id;
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::uint64_t at_boot_ns = 0;
  // The last process id handed out in the taker's pid namespace at the take,
  // and that namespace: a process with a greater id there started after it.
  std::optional<std::uint32_t> last_pid;
  std::optional<std::uint64_t> pid_ns;
  bool operator==(const SessionTaker&) const = default;
};

// The rest state texts of `rest_state`.
enum class RestState { Active, Dormant, Suspended };
// "active", "dormant" or "suspended".
std::string_view rest_state_text(RestState s);
// The RestState of a text; nullopt for any other text.
std::optional<RestState> parse_rest_state(std::string_view text);

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;  // the endpoint type tag (kyt::proto::EndpointType)
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  bool controlled = false;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<std::string> host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;
  std::optional<std::string> translation_fault;
  std::map<std::string, std::string> read_env;  // ascending byte order of keys
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  std::optional<SessionTaker> taken_by;

  // A fresh record (InfoJson::new): the five required fields, pid in number
  // form, controlled false, everything else absent or empty.
  static InfoJson new_record(std::string id, std::string started, std::uint32_t pid,
                             std::string session_id, std::string state);

  // The compact JSON text: keys in declaration order, absent optional keys
  // and an empty read_env left out, no line break at the end.
  std::string serialize() const;

  // Reads a whole info.json text (object or array form). Fails on a
  // missing required key, a repeated key, a value of the wrong type or
  // width, trailing text; unknown keys are skipped. The error text is the
  // JSON reader's description.
  static std::expected<InfoJson, std::string> deserialize(std::string_view text);

  // Writes the record to <perch>/info.json (durable atomic replace). Takes no
  // lock: callers hold lock_info (perch_store.h). The perch folder must exist.
  static StoreResult<void> write(const std::filesystem::path& perch, const InfoJson& record);

  bool operator==(const InfoJson&) const = default;
};

inline auto json_schema(json::For<PsycheHostError>) {
  return json::record("PsycheHostError", json::req("reason", &PsycheHostError::reason),
                      json::req("ts", &PsycheHostError::ts),
                      json::req("attempts", &PsycheHostError::attempts));
}

// Keys 6-9 are optional (their array elements must be there); keys 10-27
// may also be missing from the end of the array form.
inline auto json_schema(json::For<SessionTaker>) {
  return json::record("SessionTaker", json::req("boot_id", &SessionTaker::boot_id),
                      json::req("pid", &SessionTaker::pid), json::req("start_ticks", &SessionTaker::start_ticks),
                      json::req("at_boot_ns", &SessionTaker::at_boot_ns),
                      json::def("last_pid", &SessionTaker::last_pid, json::skip_none),
                      json::def("pid_ns", &SessionTaker::pid_ns, json::skip_none));
}

inline auto json_schema(json::For<InfoJson>) {
  using json::def;
  using json::opt;
  using json::req;
  using json::skip_default;
  using json::skip_none;
  return json::record(
      "InfoJson", req("id", &InfoJson::id), req("started", &InfoJson::started),
      req("pid", &InfoJson::pid), req("session_id", &InfoJson::session_id),
      req("state", &InfoJson::state), opt("parent_pid", &InfoJson::parent_pid, skip_none),
      opt("cwd", &InfoJson::cwd, skip_none), opt("status", &InfoJson::status, skip_none),
      opt("last_active_ms", &InfoJson::last_active_ms, skip_none),
      def("driven_by", &InfoJson::driven_by, skip_default),
      def("controlled", &InfoJson::controlled),
      def("viewer_count", &InfoJson::viewer_count, skip_default),
      def("rest_state", &InfoJson::rest_state, skip_default),
      def("dormant_since_ms", &InfoJson::dormant_since_ms, skip_default),
      def("auto_suspend_after_ms", &InfoJson::auto_suspend_after_ms, skip_default),
      def("resources", &InfoJson::resources, skip_default),
      def("home_subnet", &InfoJson::home_subnet, skip_default),
      def("adapter", &InfoJson::adapter, skip_default),
      def("psyche_host_error", &InfoJson::psyche_host_error, skip_default),
      def("host_error", &InfoJson::host_error, skip_default),
      def("controllable", &InfoJson::controllable, skip_default),
      def("input_backpressure", &InfoJson::input_backpressure, skip_default),
      def("translation_fault", &InfoJson::translation_fault, skip_default),
      def("read_env", &InfoJson::read_env, skip_default),
      def("agent_id", &InfoJson::agent_id, skip_default),
      def("agent_type", &InfoJson::agent_type, skip_default),
      def("taken_by", &InfoJson::taken_by, skip_default));
}

}  // namespace kyt::store
