#pragma once
// Terminal attach records: the lines of one attach stream. The client sends
// a request, then input and resize records; the serving side sends session,
// output, size, progress, exit, displaced and refused records.
//
// Piped input is one input, named by the request's `input_id` and counted
// in bytes from its first; the input records carry it in order, from byte
// `input_at` of it (0 when left out). The serving side reports in progress
// records how much of it the session has, ends its half after input that
// ended only once all of it was written to the program, and says in the
// exit record how much was written before the program ended. A request
// after a lost connection gives `input_at` (where the session's count last
// stood) and the session takes only what it does not have yet. Peers built before these
// fields leave them out: their end of the stream after input that ended
// says the input is in the session's queue, and their exit record counts
// what went into that queue. A reader that does not know a kind drops its
// line, so a peer built before the refused record reads a refusal as the
// bare end of the stream that it always was, and one built before the
// session record reads a stream without it. Each record is one line of
// compact JSON, the member "kind" first.
//
// Reading (AttachRecord::deserialize, or an AttachLineReader over the
// stream): an object whose "kind" may stand anywhere, or an array whose
// first element is the kind and the rest the fields by position. Unknown
// members are skipped; a repeated field or "kind" fails; integers must be
// JSON integers in range. The request's intent (default control) and
// endpoint_id (default none) may be left out, also at the end of the array
// form; an exit's code may be left out of the object form only.
//
//   AttachLineReader reader;                 // lines capped, see kMaxAttachLine
//   for (AttachRecord& r : reader.feed(bytes)) ...
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-json/json_union.h"
#include "kyt-json/ndjson.h"
#include "kyt-proto/attach_intent.h"

namespace kyt::proto {

struct AttachRequest {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> endpoint_id;  // left out when none, never written as null
  std::optional<std::uint64_t> input_id;   // the client's input, left out when none
  // Set on a request after a lost connection: the byte of the input the
  // client resumes at. The session must know the input then (unless this
  // is 0: nothing of it was confirmed yet).
  std::optional<std::uint64_t> input_at;
  bool operator==(const AttachRequest&) const = default;
};
struct AttachOutput {
  std::uint64_t seq = 0;
  std::string data_b64;  // standard base64, kept as received
  bool operator==(const AttachOutput&) const = default;
};
struct AttachInput {
  std::string data_b64;
  std::uint64_t op_id = 0;
  bool operator==(const AttachInput&) const = default;
};
struct AttachResize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const AttachResize&) const = default;
};
struct AttachSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const AttachSize&) const = default;
};
struct AttachExit {
  std::optional<std::int32_t> code;  // written as null when none
  // The input bytes of this attach that reached the session, when it sent
  // any; left out when none (a peer built before it reads none).
  std::optional<std::uint64_t> delivered;
  // The bytes of the request's input written to the program's terminal
  // before it ended; left out when the request named no input.
  std::optional<std::uint64_t> written;
  bool operator==(const AttachExit&) const = default;
};
struct AttachDisplaced {
  std::string by;
  bool operator==(const AttachDisplaced&) const = default;
};

// The serving side would not (or could no longer) serve the attach: the
// last record before the end of the stream. `delivered` counts the input
// bytes of this attach that reached the session, when any input came.
struct AttachRefused {
  std::string reason;
  std::optional<std::uint64_t> delivered;  // left out when none
  bool operator==(const AttachRefused&) const = default;
};

// The reason of a refusal because the serving node hosts no session of the
// endpoint (or no longer does).
inline constexpr std::string_view kNoLiveSessionHere = "no live session here";

// Which run of the endpoint's program the attach reached: sent once, before
// any output. The text is opaque and differs for every run the node hosts,
// across restarts of its daemon too, so a client that reaches the endpoint
// again after a lost connection can tell a new run (whose output counts
// from 0 again) from the one it had.
struct AttachSession {
  std::string run;
  bool operator==(const AttachSession&) const = default;
};

// How much of the request's input the session has (`have`, counted from
// its first byte) and how much of it was written to the program's terminal
// (`written`); sent as the counts grow.
struct AttachProgress {
  std::uint64_t have = 0;
  std::uint64_t written = 0;
  bool operator==(const AttachProgress&) const = default;
};

// The hosting side offers a request's input to the session one operation
// at a time, of at most this many bytes: past what its last progress said
// the session has, the session holds at most this much more of it.
inline constexpr std::size_t kAttachInputOfferBytes = std::size_t{256} << 10;

inline auto json_schema(json::For<AttachRequest>) {
  return json::record("AttachRecord::Request", json::req("session_id", &AttachRequest::session_id),
                      json::req("from_seq", &AttachRequest::from_seq),
                      json::def("intent", &AttachRequest::intent, AttachIntent::Control),
                      json::def("endpoint_id", &AttachRequest::endpoint_id, json::skip_default),
                      json::def("input_id", &AttachRequest::input_id, json::skip_none),
                      json::def("input_at", &AttachRequest::input_at, json::skip_none));
}
inline auto json_schema(json::For<AttachOutput>) {
  return json::record("AttachRecord::Output", json::req("seq", &AttachOutput::seq),
                      json::req("data_b64", &AttachOutput::data_b64));
}
inline auto json_schema(json::For<AttachInput>) {
  return json::record("AttachRecord::Input", json::req("data_b64", &AttachInput::data_b64),
                      json::req("op_id", &AttachInput::op_id));
}
inline auto json_schema(json::For<AttachResize>) {
  return json::record("AttachRecord::Resize", json::req("rows", &AttachResize::rows),
                      json::req("cols", &AttachResize::cols));
}
inline auto json_schema(json::For<AttachSize>) {
  return json::record("AttachRecord::Size", json::req("rows", &AttachSize::rows), json::req("cols", &AttachSize::cols));
}
inline auto json_schema(json::For<AttachExit>) {
  return json::record("AttachRecord::Exit", json::opt("code", &AttachExit::code),
                      json::def("delivered", &AttachExit::delivered, json::skip_default),
                      json::def("written", &AttachExit::written, json::skip_none));
}
inline auto json_schema(json::For<AttachDisplaced>) {
  return json::record("AttachRecord::Displaced", json::req("by", &AttachDisplaced::by));
}

inline auto json_schema(json::For<AttachRefused>) {
  return json::record("AttachRecord::Refused", json::req("reason", &AttachRefused::reason),
                      json::def("delivered", &AttachRefused::delivered, json::skip_default));
}
inline auto json_schema(json::For<AttachSession>) {
  return json::record("AttachRecord::Session", json::req("run", &AttachSession::run));
}
inline auto json_schema(json::For<AttachProgress>) {
  return json::record("AttachRecord::Progress", json::req("have", &AttachProgress::have),
                      json::req("written", &AttachProgress::written));
}

struct AttachRecord : std::variant<AttachRequest, AttachOutput, AttachInput, AttachResize, AttachSize, AttachExit,
                                   AttachDisplaced, AttachRefused, AttachProgress, AttachSession> {
  using variant::variant;

  // The record held in one line (without its line feed): one JSON value,
  // only JSON white space after it. Returns the record or the decode error.
  static std::expected<AttachRecord, json::Error> deserialize(std::string_view line);
};

inline auto json_schema(json::For<AttachRecord>) {
  return json::tagged<AttachRecord>("AttachRecord", "kind",
                                    {"request", "output", "input", "resize", "size", "exit", "displaced", "refused",
                                     "progress", "session"});
}

// The longest attach line a reader holds. A peer that never ends its line
// cannot make the reader buffer more: the line is dropped whole and reading
// goes on after its line feed.
inline constexpr std::size_t kMaxAttachLine = json::kMaxNdjsonLine;

// The reader of an attach stream: complete lines only, bad lines dropped.
using AttachLineReader = json::NdjsonReader<AttachRecord>;

}  // namespace kyt::proto
