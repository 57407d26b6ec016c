#pragma once
// The broker's session operations on its local socket: the requests that
// start, drive, observe and stop hosted sessions, and the replies and events
// that answer them. Each record travels as the payload of an envelope whose
// kind is given beside it.
//
// Reading: object form (keys in any order, unknown keys skipped) or array
// form (fields by position); every field that is not required takes its
// default when absent, in both forms. Writing: keys in declaration order,
// optional fields left out or written as null as noted per field.
//
// Numbers: rows and cols are u16, pid u32, code i32, everything else u64.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kyt-json/json_union.h"
#include "kyt-proto/attach_intent.h"
#include "kyt-proto/envelope.h"

namespace kyt::proto {

// Who minted an operation id. A request with an op_id and no minter counts
// as legacy.
enum class Minter : std::uint8_t { Legacy, Cli, Pump, Rc, Shell, Wake };

inline auto json_schema(json::For<Minter>) {
  return json::enumeration<Minter>({{Minter::Legacy, "legacy"},
                                    {Minter::Cli, "cli"},
                                    {Minter::Pump, "pump"},
                                    {Minter::Rc, "rc"},
                                    {Minter::Shell, "shell"},
                                    {Minter::Wake, "wake"}});
}

// ---- requests ----

// "spawn": start a program under a pseudo-terminal.
struct SpawnReq {
  std::string program;
  std::vector<std::string> args;  // always written
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;                                   // always written
  std::optional<std::string> cwd;                         // left out when none
  std::map<std::string, std::string> env;                 // left out when empty; keys in byte order
  std::optional<std::vector<std::string>> translation_binary;  // left out when none
  std::string adapter;                                    // left out when empty
  std::optional<std::string> install_dir;                 // left out when none
  bool operator==(const SpawnReq&) const = default;
};

inline auto json_schema(json::For<SpawnReq>) {
  return json::record("SpawnReq", json::req("program", &SpawnReq::program), json::def("args", &SpawnReq::args),
                      json::req("rows", &SpawnReq::rows), json::req("cols", &SpawnReq::cols),
                      json::def("endpoint", &SpawnReq::endpoint),
                      json::def("cwd", &SpawnReq::cwd, json::skip_none),
                      json::def("env", &SpawnReq::env, json::skip_default),
                      json::def("translation_binary", &SpawnReq::translation_binary, json::skip_none),
                      json::def("adapter", &SpawnReq::adapter, json::skip_default),
                      json::def("install_dir", &SpawnReq::install_dir, json::skip_none));
}

// "kill": end a hosted session.
struct KillReq {
  std::uint64_t session_id = 0;
  bool operator==(const KillReq&) const = default;
};

inline auto json_schema(json::For<KillReq>) {
  return json::record("KillReq", json::req("session_id", &KillReq::session_id));
}

// "unsubscribe": stop receiving a session's output on this connection.
struct UnsubscribeReq {
  std::uint64_t session_id = 0;
  bool operator==(const UnsubscribeReq&) const = default;
};

inline auto json_schema(json::For<UnsubscribeReq>) {
  return json::record("UnsubscribeReq", json::req("session_id", &UnsubscribeReq::session_id));
}

// "input": bytes for a session's terminal input.
//
// With an `input_id`, the bytes are the piece of one input (an attach's
// piped input, say) that starts at byte `at` of it (0 when left out): the
// session keeps how many of that input's bytes it took and how many of
// those were written to the program, takes only the bytes it does not
// have yet (a piece offered again after a reconnect goes in once), and
// refuses a piece that would leave a gap ("input gap: …"). Its "applied"
// answer then carries both counts.
struct InputReq {
  std::uint64_t session_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;  // left out when none
  std::optional<Minter> minter;        // left out when none
  bool ack = true;                     // true unless explicitly false
  std::optional<std::uint64_t> input_id;  // left out when none
  std::optional<std::uint64_t> at;        // left out when none
  bool operator==(const InputReq&) const = default;
};

inline auto json_schema(json::For<InputReq>) {
  return json::record("InputReq", json::req("session_id", &InputReq::session_id),
                      json::req("data_b64", &InputReq::data_b64),
                      json::def("op_id", &InputReq::op_id, json::skip_none),
                      json::def("minter", &InputReq::minter, json::skip_none), json::def("ack", &InputReq::ack, true),
                      json::def("input_id", &InputReq::input_id, json::skip_none),
                      json::def("at", &InputReq::at, json::skip_none));
}

// "input-progress": how much of input `input_id` the session has; with
// `open`, an input it does not know is begun at its first byte. Answered by
// "input-progress-reply", or "no such session N".
struct InputProgressReq {
  std::uint64_t session_id = 0;
  std::uint64_t input_id = 0;
  bool open = false;
  bool operator==(const InputProgressReq&) const = default;
};

inline auto json_schema(json::For<InputProgressReq>) {
  return json::record("InputProgressReq", json::req("session_id", &InputProgressReq::session_id),
                      json::req("input_id", &InputProgressReq::input_id),
                      json::def("open", &InputProgressReq::open, json::skip_default));
}

// One input's counts in a session: the bytes of it the session took into
// its input queue (`have`, from the input's first byte on) and how many of
// those were written to the program's terminal.
struct InputTally {
  std::uint64_t input_id = 0;
  std::uint64_t have = 0;
  std::uint64_t written = 0;
  bool operator==(const InputTally&) const = default;
};

inline auto json_schema(json::For<InputTally>) {
  return json::record("InputTally", json::req("input_id", &InputTally::input_id), json::req("have", &InputTally::have),
                      json::req("written", &InputTally::written));
}

// "input-progress-reply": `known` tells whether the session knew the input
// before this request (an opened input is known afterwards either way).
struct InputProgressReply {
  std::uint64_t session_id = 0;
  bool known = false;
  InputTally tally;
  bool operator==(const InputProgressReply&) const = default;
};

inline auto json_schema(json::For<InputProgressReply>) {
  return json::record("InputProgressReply", json::req("session_id", &InputProgressReply::session_id),
                      json::req("known", &InputProgressReply::known), json::req("tally", &InputProgressReply::tally));
}

// "resize": change a session's terminal size.
struct ResizeReq {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const ResizeReq&) const = default;
};

inline auto json_schema(json::For<ResizeReq>) {
  return json::record("ResizeReq", json::req("session_id", &ResizeReq::session_id),
                      json::req("rows", &ResizeReq::rows), json::req("cols", &ResizeReq::cols));
}

// "subscribe": attach this connection to a session's output.
struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  AttachIntent intent = AttachIntent::Control;  // always written
  std::optional<std::string> by;                // left out when none
  bool operator==(const SubscribeReq&) const = default;
};

inline auto json_schema(json::For<SubscribeReq>) {
  return json::record("SubscribeReq", json::req("session_id", &SubscribeReq::session_id),
                      json::req("from_seq", &SubscribeReq::from_seq),
                      json::def("intent", &SubscribeReq::intent, AttachIntent::Control),
                      json::def("by", &SubscribeReq::by, json::skip_none));
}

// "endpoint-input": text for a hosted endpoint's translation binary.
struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
  bool native = false;  // always written
  bool operator==(const EndpointInputReq&) const = default;
};

inline auto json_schema(json::For<EndpointInputReq>) {
  return json::record("EndpointInputReq", json::req("endpoint", &EndpointInputReq::endpoint),
                      json::req("data_b64", &EndpointInputReq::data_b64),
                      json::def("native", &EndpointInputReq::native));
}

// "adapter-apply": swap an adapter's staged files into place.
struct AdapterApplyReq {
  std::string adapter;
  std::string staging_dir;
  std::string install_dir;
  bool operator==(const AdapterApplyReq&) const = default;
};

inline auto json_schema(json::For<AdapterApplyReq>) {
  return json::record("AdapterApplyReq", json::req("adapter", &AdapterApplyReq::adapter),
                      json::req("staging_dir", &AdapterApplyReq::staging_dir),
                      json::req("install_dir", &AdapterApplyReq::install_dir));
}

// ---- replies and events ----

// "spawned", the answer to "spawn".
struct Spawned {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;  // null when none
  bool operator==(const Spawned&) const = default;
};

inline auto json_schema(json::For<Spawned>) {
  return json::record("Spawned", json::req("session_id", &Spawned::session_id), json::def("pid", &Spawned::pid));
}

// One hosted session, a row of "sessions-reply".
struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;  // null when none
  // Names this run of the program among every run the node hosts: session
  // ids count from 1 again with each broker, this does not repeat.
  std::string run;
  bool operator==(const SessionInfo&) const = default;
};

inline auto json_schema(json::For<SessionInfo>) {
  return json::record("SessionInfo", json::req("session_id", &SessionInfo::session_id),
                      json::def("endpoint", &SessionInfo::endpoint), json::def("resume_seq", &SessionInfo::resume_seq),
                      json::def("controller_by", &SessionInfo::controller_by),
                      json::def("run", &SessionInfo::run, json::skip_default));
}

// "sessions-reply", the answer to "sessions".
struct SessionsReply {
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionsReply&) const = default;
};

inline auto json_schema(json::For<SessionsReply>) {
  return json::record("SessionsReply", json::def("sessions", &SessionsReply::sessions));
}

// "applied", the acknowledgement of an "input" with an op_id and ack.
struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;  // false when the op_id had been applied before
  // For input with an input_id: that input's counts after this piece.
  std::optional<InputTally> tally;  // left out when none
  bool operator==(const AppliedEvent&) const = default;
};

inline auto json_schema(json::For<AppliedEvent>) {
  return json::record("AppliedEvent", json::req("session_id", &AppliedEvent::session_id),
                      json::req("op_id", &AppliedEvent::op_id), json::def("applied_now", &AppliedEvent::applied_now),
                      json::def("tally", &AppliedEvent::tally, json::skip_none));
}

// "endpoint-injected", the answer to "endpoint-input".
struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
  bool spool_deferred = false;
  bool operator==(const EndpointInjected&) const = default;
};

inline auto json_schema(json::For<EndpointInjected>) {
  return json::record("EndpointInjected", json::req("endpoint", &EndpointInjected::endpoint),
                      json::req("delivered", &EndpointInjected::delivered),
                      json::def("spool_deferred", &EndpointInjected::spool_deferred));
}

// "stall-evicts-reply", the answer to "stall-evicts".
struct StallEvictsReply {
  std::uint64_t count = 0;
  std::uint64_t last_ms = 0;
  bool operator==(const StallEvictsReply&) const = default;
};

inline auto json_schema(json::For<StallEvictsReply>) {
  return json::record("StallEvictsReply", json::def("count", &StallEvictsReply::count),
                      json::def("last_ms", &StallEvictsReply::last_ms));
}

// "broker-image-reply", the answer to "broker-image".
struct BrokerImageReply {
  std::string version;
  bool operator==(const BrokerImageReply&) const = default;
};

inline auto json_schema(json::For<BrokerImageReply>) {
  return json::record("BrokerImageReply", json::def("version", &BrokerImageReply::version));
}

// "brain-restarted", the answer to "brain-restart".
struct BrainRestarted {
  bool honored = false;
  bool operator==(const BrainRestarted&) const = default;
};

inline auto json_schema(json::For<BrainRestarted>) {
  return json::record("BrainRestarted", json::def("honored", &BrainRestarted::honored));
}

// "error", the broker's answer to any request that failed.
struct ErrorEvent {
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
};

inline auto json_schema(json::For<ErrorEvent>) {
  return json::record("ErrorEvent", json::req("message", &ErrorEvent::message));
}

// "output": one chunk of a session's output.
struct OutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const OutputEvent&) const = default;
};

inline auto json_schema(json::For<OutputEvent>) {
  return json::record("OutputEvent", json::req("session_id", &OutputEvent::session_id),
                      json::req("seq", &OutputEvent::seq), json::req("data_b64", &OutputEvent::data_b64));
}

// "size": a session's terminal size changed.
struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const SizeEvent&) const = default;
};

inline auto json_schema(json::For<SizeEvent>) {
  return json::record("SizeEvent", json::req("session_id", &SizeEvent::session_id), json::req("rows", &SizeEvent::rows),
                      json::req("cols", &SizeEvent::cols));
}

// "exit": the hosted program ended.
struct ExitEvent {
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;  // null when unknown
  // The counts of the inputs the session knew when the program ended
  // (left out when none): what was written after that never reached it.
  std::vector<InputTally> inputs;
  bool operator==(const ExitEvent&) const = default;
};

inline auto json_schema(json::For<ExitEvent>) {
  return json::record("ExitEvent", json::req("session_id", &ExitEvent::session_id), json::def("code", &ExitEvent::code),
                      json::def("inputs", &ExitEvent::inputs, json::skip_default));
}

// "displaced": this controller lost control to a take.
struct DisplacedEvent {
  std::uint64_t session_id = 0;
  std::string by;
  bool operator==(const DisplacedEvent&) const = default;
};

inline auto json_schema(json::For<DisplacedEvent>) {
  return json::record("DisplacedEvent", json::req("session_id", &DisplacedEvent::session_id),
                      json::req("by", &DisplacedEvent::by));
}

// "viewer_evicted": this subscriber was removed.
struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
  bool operator==(const ViewerEvictedEvent&) const = default;
};

inline auto json_schema(json::For<ViewerEvictedEvent>) {
  return json::record("ViewerEvictedEvent", json::req("session_id", &ViewerEvictedEvent::session_id));
}

// The outcome of a subscribe, tagged by the key `role` beside session_id.
struct SubscribeController {
  bool operator==(const SubscribeController&) const = default;
};
struct SubscribeViewer {
  bool operator==(const SubscribeViewer&) const = default;
};
struct SubscribeBusyControlled {
  std::string by;  // who holds control
  bool operator==(const SubscribeBusyControlled&) const = default;
};
struct SubscribeTookControl {
  bool operator==(const SubscribeTookControl&) const = default;
};

inline auto json_schema(json::For<SubscribeController>) {
  return json::record<SubscribeController>("SubscribeOutcome::Controller");
}
inline auto json_schema(json::For<SubscribeViewer>) { return json::record<SubscribeViewer>("SubscribeOutcome::Viewer"); }
inline auto json_schema(json::For<SubscribeBusyControlled>) {
  return json::record("SubscribeOutcome::BusyControlled", json::req("by", &SubscribeBusyControlled::by));
}
inline auto json_schema(json::For<SubscribeTookControl>) {
  return json::record<SubscribeTookControl>("SubscribeOutcome::TookControl");
}

struct SubscribeOutcome
    : std::variant<SubscribeController, SubscribeViewer, SubscribeBusyControlled, SubscribeTookControl> {
  using variant::variant;
};

inline auto json_schema(json::For<SubscribeOutcome>) {
  return json::tagged<SubscribeOutcome>("SubscribeOutcome", "role",
                                        {"controller", "viewer", "busy_controlled", "took_control"});
}

// "subscribed", the answer to "subscribe": written as session_id, role and,
// for busy_controlled, by. Read from an object only.
struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
  bool operator==(const SubscribedReply&) const = default;
};

inline auto json_schema(json::For<SubscribedReply>) {
  return json::record("SubscribedReply", json::req("session_id", &SubscribedReply::session_id),
                      json::flatten(&SubscribedReply::outcome));
}

// The "output" event for a chunk of raw output bytes (base64-encoded here).
Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> bytes);

}  // namespace kyt::proto
